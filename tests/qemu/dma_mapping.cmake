# DMA mapping through the operations tables: the direct table, coherent
# allocation hooks and bouncing through the software IO TLB (a late pool
# of the suite's own), then again with every mapping forced through a
# boot pool of 8 MiB.
# Each boot also checks what the boot-time detect walk chose for it.
varno_qemu_test(NAME ktest.dma_mapping APPEND "ktest=dma_mapping,iommu_detect" KTEST)
varno_qemu_test(NAME ktest.dma_mapping_forced APPEND "swiotlb=4096,force ktest=dma_mapping,iommu_detect" KTEST
  EXPECT "PCI-DMA: Using software bounce buffering for IO \\(SWIOTLB\\)"
  EXPECT "software IO TLB \\[mem 0x[0-9a-f]+-0x[0-9a-f]+\\] \\(8MB\\) mapped at")
# Memory above 4 GiB: the boot pool is set up by itself and bounces for a 32-bit device;
# managed coherent buffers of a 32-bit device stay below 4 GiB.
varno_qemu_test(NAME ktest.dma_mapping_5g MEM 5G APPEND "ktest=dma_mapping,dmam,iommu_detect" KTEST)
# Bouncing switched off: detection stops at the override without setting up
# a pool, and a buffer beyond a device's mask is refused with a warning.
varno_qemu_test(NAME ktest.dma_mapping_noforce APPEND "swiotlb=noforce ktest=iommu_detect" KTEST
  EXPECT "ktest: iommu_detect.noforce_never_bounces PASS")
# Fences: callbacks, waits (signalled from another thread), wait-for-any and
# fence arrays; reservation objects; dma-buf with an exporter of the suite's own;
# on one processor and on four. The IOMMU core against a driver of the suite's own; the DMA
# engine core with memcpy engines of its own; the HSU DMA block over a register
# window the suite plays the hardware on; an AMD L3 leaf's private files over a
# northbridge of the suite's own.
varno_qemu_test(NAME ktest.fence APPEND "ktest=fence,reservation,dma_buf,iommu_core,dmaengine,hsu_dma,amd_l3_cache" KTEST)
varno_qemu_test(NAME ktest.fence_smp4 SMP 4 APPEND "ktest=fence,reservation,dma_buf,iommu_core,dmaengine,hsu_dma" KTEST)
# The IOMMU core's warnings: a device already in a group offered at registration,
# detaching what cannot be detached, a unit whose name is taken and a link made twice.
varno_qemu_test(NAME ktest.iommu_core_warn APPEND "ktest=iommu_core_warn" KTEST ALLOW warning)
# VT-d on QEMU's emulated unit with an edu device doing DMA through it: data
# both ways, a blocked and reported DMA to an unmapped address, an unmanaged
# domain, groups and unit attributes; on one processor and on four.
# The unit remaps interrupts too: the IO-APIC's pins and the edu device's MSI
# go through its table (QEMU offers no extended interrupt mode without KVM, so
# the table holds xAPIC destinations).
varno_qemu_test(NAME ktest.intel_iommu APPEND "intel_iommu=on ktest=intel_iommu,intel_irq_remap,intel_svm" KTEST
  QEMU_ARGS "-M q35,kernel-irqchip=split" "-device intel-iommu,intremap=on" "-device edu"
  EXPECT "DMAR: dmar0: Using Queued invalidation"
  EXPECT "DMAR-IR: IOAPIC id 0 under DRHD base  0xfed90000 IOMMU 0"
  EXPECT "DMAR-IR: Enabled IRQ remapping in xapic mode"
  EXPECT "DMAR: Intel\\(R\\) Virtualization Technology for Directed I/O")
varno_qemu_test(NAME ktest.intel_iommu_smp4 SMP 4 APPEND "intel_iommu=on ktest=intel_iommu,intel_irq_remap,intel_svm" KTEST
  QEMU_ARGS "-M q35,kernel-irqchip=split" "-device intel-iommu,intremap=on" "-device edu"
  EXPECT "DMAR-IR: Enabled IRQ remapping in xapic mode")
# The same with "iommu=pt": devices start in the identity domain with pass-through
# context entries; the edu device reaches 32 bits (beyond 1 GiB: the 28 bits of the
# other cases cannot reach all memory, so the device leaves the identity domain).
# Remapped interrupts there go without source-ID checks ("intremap=nosid").
varno_qemu_test(NAME ktest.intel_iommu_pt MEM 1G APPEND "iommu=pt intel_iommu=on intremap=nosid ktest=intel_iommu,intel_irq_remap,intel_svm" KTEST
  QEMU_ARGS "-M q35,kernel-irqchip=split" "-device intel-iommu,intremap=on" "-device edu,dma_mask=0xffffffff"
  EXPECT "DMAR: Hardware identity mapping for device 0000:00:03.0")
# The same with a unit without pass-through: the identity domain gets page
# tables of its own and follows memory hot-plug.
varno_qemu_test(NAME ktest.intel_iommu_pt_tables MEM 1G APPEND "iommu=pt intel_iommu=on ktest=intel_iommu" KTEST
  QEMU_ARGS "-M q35,kernel-irqchip=split" "-device intel-iommu,intremap=on,pt=off" "-device edu,dma_mask=0xffffffff"
  EXPECT "DMAR: Software identity mapping for device 0000:00:03.0")
# The same machine without "intel_iommu=on": the table is parsed, remapping
# stays off and the edu device's DMA reaches memory untranslated.
varno_qemu_test(NAME ktest.intel_iommu_default APPEND "ktest=intel_iommu" KTEST
  QEMU_ARGS "-M q35,kernel-irqchip=split" "-device intel-iommu,intremap=on" "-device edu"
  EXPECT "DMAR: Host address width" "ktest: intel_iommu.remapping_stays_off_without_the_option PASS"
  REJECT "DMAR: Intel\\(R\\) Virtualization Technology for Directed I/O")
# A unit with device-IOTLB support and a device with ATS behind a PCIe root
# port: the device's ATS is switched on with its first mapping.
varno_qemu_test(NAME ktest.intel_iommu_dev_iotlb APPEND "intel_iommu=on ktest=intel_iommu" KTEST
  QEMU_ARGS "-M q35,kernel-irqchip=split" "-device intel-iommu,intremap=on,device-iotlb=on" "-device edu"
            "-device pcie-root-port,id=rp1,chassis=1" "-device virtio-rng-pci,bus=rp1,ats=on,disable-legacy=on"
  EXPECT "DMAR: dmar0: Using Queued invalidation")
# A unit that walks four levels as well as three ("aw-bits=48"; the others
# walk three): domains 48 bits wide, and a domain cut down to three levels
# (as a 39-bit unit leaves it) walked by this unit from its own top.
varno_qemu_test(NAME ktest.intel_iommu_aw48 APPEND "intel_iommu=on ktest=intel_iommu" KTEST
  QEMU_ARGS "-M q35,kernel-irqchip=split" "-device intel-iommu,intremap=on,aw-bits=48" "-device edu"
  EXPECT "ktest: intel_iommu.narrower_domain_is_walked_from_its_own_top PASS")
# Reserved regions the firmware got wrong, for a device that already has its
# domain: each is refused with its firmware warning (and backtrace), and the
# domain stays with the device and its mappings.
varno_qemu_test(NAME ktest.intel_iommu_rmrr APPEND "intel_iommu=on ktest=intel_iommu_rmrr" KTEST ALLOW warning
  QEMU_ARGS "-M q35,kernel-irqchip=split" "-device intel-iommu,intremap=on" "-device edu"
  EXPECT "Your BIOS is broken; RMRR ends before it starts!")
# AMD-Vi on QEMU's emulated IOMMU with an edu device doing DMA through it:
# data both ways, blocked DMA, the event log's reports, lazy unmapping, the
# IO page tables and the command ring; on one processor and on four.
# The IVRS records are printed ("amd_iommu_dump"); a command-line I/O APIC
# entry overrides the table's, a malformed HPET entry is refused, and an
# ACPI device named on the command line is added to the map under its id.
# A second edu device sits behind a PCIe-to-PCI bridge, whose secondary bus
# QEMU lists as an alias range (printed with the id its requests carry).
# The IOMMU remaps interrupts too (QEMU lists the I/O APIC in its IVRS
# table): the I/O APIC's pins and the edu device's MSI go through 128-bit
# entries (QEMU has no guest virtual-APIC mode).
varno_qemu_test(NAME ktest.amd_iommu APPEND "amd_iommu=fullflush amd_iommu_dump ivrs_ioapic[0]=00:14.0 ivrs_hpet[0]=junk ivrs_acpihid[00:14.5]=AMDI0020:0 ktest=amd_iommu,amd_irq_remap" KTEST
  QEMU_ARGS "-M q35" "-device amd-iommu" "-device edu"
            "-device pcie-root-port,id=rp1,chassis=1" "-device pcie-pci-bridge,id=br1,bus=rp1" "-device edu,bus=br1,addr=3"
  EXPECT "AMD-Vi:   DEV_ALIAS_RANGE\t\t\t devid: 02:00.0 flags: 00 devid_to: 02:00.0"
  EXPECT "AMD-Vi: Command-line override present for IOAPIC id 0 - ignoring"
  EXPECT "AMD-Vi: Invalid command line: ivrs_hpet\\[0\\]=junk"
  EXPECT "AMD-Vi:cmd, add hid:AMDI0020, uid:0, rdevid:160"
  EXPECT "AMD-Vi:   DEV_SELECT\t\t\t devid: 00:04.0 flags: 00"
  EXPECT "AMD-Vi: Found IOMMU at 0000:00:03.0 cap 0x40"
  EXPECT "AMD-Vi: Extended features \\(0x[0-9a-f]+\\):"
  EXPECT "AMD-Vi: Interrupt remapping enabled"
  EXPECT "AMD-Vi: IO/TLB flush on unmap enabled")
# Lazy unmapping (the default), on four processors, with memory above
# 4 GiB: the bounce buffer switched on at boot goes off with the IOMMU, and
# devices it does not handle fall back to the direct operations.
varno_qemu_test(NAME ktest.amd_iommu_smp4 SMP 4 APPEND "ktest=amd_iommu,amd_irq_remap" KTEST
  QEMU_ARGS "-M q35" "-m 5G" "-device amd-iommu" "-device edu"
  EXPECT "AMD-Vi: Lazy IO/TLB flushing enabled"
  EXPECT "AMD-Vi: Interrupt remapping enabled")
# A device with ATS behind a PCIe root port: ATS is switched on while the
# device is in a domain, and its own IOTLB is invalidated with the IOMMU's.
varno_qemu_test(NAME ktest.amd_iommu_dev_iotlb APPEND "ktest=amd_iommu" KTEST
  QEMU_ARGS "-M q35" "-device amd-iommu" "-device edu"
            "-device pcie-root-port,id=rp1,chassis=1" "-device virtio-rng-pci,bus=rp1,ats=on,disable-legacy=on"
  EXPECT "AMD-Vi: Lazy IO/TLB flushing enabled")
# The IVRS walks on made-up malformed tables next to QEMU's: blocks past the
# table or shorter than their header, zero-length blocks, cut-off device
# entries and memory definitions for ids past the tables (the walks warn).
varno_qemu_test(NAME ktest.amd_ivrs_warn APPEND "ktest=amd_ivrs_warn" KTEST ALLOW warning
  QEMU_ARGS "-M q35" "-device amd-iommu")
# AMD-Vi start-up failing after the IOMMU API is registered (no MSI for the
# IOMMU's interrupt, no interrupt remapping): what the API still reaches is
# kept; freed objects are poisoned so a read of one shows.
varno_qemu_test(NAME ktest.amd_iommu_fail APPEND "pci=nomsi intremap=off slub_debug=P ktest=amd_iommu_fail" KTEST
  QEMU_ARGS "-M q35" "-device amd-iommu")
# 32-bit remapping entries ("amd_iommu_intr=legacy"), on two processors.
varno_qemu_test(NAME ktest.amd_irq_remap_legacy SMP 2 APPEND "amd_iommu_intr=legacy ktest=amd_irq_remap" KTEST
  QEMU_ARGS "-M q35" "-device amd-iommu" "-device edu"
  EXPECT "AMD-Vi: Interrupt remapping enabled")
# A DMAR table (added from the initial RAM disk) shorter than its fixed part
# is refused where it is found: neither the boot-time detection nor the
# parse for interrupt remapping walks records from beyond its end.
execute_process(COMMAND ${VARNO_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/dmar_initrd.py
                ${CMAKE_CURRENT_BINARY_DIR}/dmar_short.cpio)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/dmar_initrd.py
             ${CMAKE_CURRENT_SOURCE_DIR}/acpi_initrd.py)
varno_qemu_test(NAME boot.dmar_short_table ALLOW panic
  INITRD ${CMAKE_CURRENT_BINARY_DIR}/dmar_short.cpio
  EXPECT "ACPI: Table Upgrade: install \\[DMAR-VARNO -SHORTDMR\\]$"
         "DMAR: \\[Firmware Bug\\]: DMAR table of 40 bytes is shorter than its 48-byte header$"
         "Kernel panic - not syncing: No working init found."
  REJECT "DMAR: Host address width" "DMAR: No DMAR devices found")

# VT-d decisions that need no unit, on made-up PCI trees: the audio device's
# isochronous unit (firmware that gave it no TLB space gets the audio device
# identity-mapped, with a firmware warning and backtrace), the words of
# "intel_iommu=", the chipset quirks (the QuickData engine behind the wrong
# unit warns too), and the DMAR device scopes with the lookups built on them.
# Runs of pages mapped into I/O page tables of domains no unit walks; mapping
# over a set entry warns each time.
varno_qemu_test(NAME ktest.intel_iommu_warn APPEND "ktest=intel_iommu_warn,dmar_scope,intel_iommu_pte" KTEST ALLOW warning
  EXPECT "DMA routed to ISOCH DMAR unit but no TLB space")
