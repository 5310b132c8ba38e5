# The PCI core on made-up configuration spaces: BAR sizing, capability
# lists, bus numbers of bridges, broken headers, retry status made visible
# at root ports, DMA aliases freed with a function; the port mechanisms,
# their sanity check and the early dump, the generic accessors, user
# accesses held while a reset blocks them (tests/kernel/pci_config_ktest.cpp).
varno_qemu_test(NAME ktest.pci_config APPEND "ktest=pci_config" KTEST)
# The PM timer's chipset fix-ups on made-up functions; the workaround they
# apply stays for the rest of the boot.
varno_qemu_test(NAME ktest.pci_pm_timer_quirks APPEND "ktest=pci_pm_timer_quirks" KTEST ALONE)
# QEMU's own functions: power states of an e1000e, the e1000's saved
# header and its expansion ROM, also read through its "rom" file by two
# readers at once (tests/kernel/pci_devices_ktest.cpp).
varno_qemu_test(NAME ktest.pci_devices APPEND "ktest=pci_devices" KTEST QEMU_ARGS "-device e1000e")
# MSI and MSI-X on QEMU's functions without drivers: the e1000e's table
# entries checked, masked until used, written back after a loss and shut
# down; the edu device's MSI restored and shut down, the INTx quirk; the
# PCI MSI domain's checks; refusals and the legacy fallback, an nec-usb-xhci's
# block of vectors and a pci-bridge's mask bits; the MSI-X entries of port
# services on the e1000e dressed as a port (tests/kernel/pci_msi_ktest.cpp).
varno_qemu_test(NAME ktest.pci_msi APPEND "ktest=pci_msi" KTEST QEMU_ARGS "-device e1000e -device edu -device nec-usb-xhci -device pci-bridge,chassis_nr=1")
varno_qemu_test(NAME ktest.pci_msi_smp4 SMP 4 APPEND "ktest=pci_msi" KTEST QEMU_ARGS "-device e1000e -device edu -device nec-usb-xhci -device pci-bridge,chassis_nr=1")
# Refusals that warn by design: the older MSI-X call again while the
# e1000e's vectors are in use, and a hotplug slot whose control file
# cannot be made (tests/kernel/pci_msi_ktest.cpp, pci_slots_ktest.cpp).
varno_qemu_test(NAME ktest.pci_warn APPEND "ktest=pci_msi_warn,pci_slots_warn" KTEST ALLOW warning
  QEMU_ARGS "-device e1000e")
# Chipset and device corrections of resources, classes and chipset
# registers on a table of made-up functions: the correction that fires
# and what it changes (tests/kernel/pci_chipset_quirks_ktest.cpp).
varno_qemu_test(NAME ktest.pci_chipset_quirks APPEND "ktest=pci_chipset_quirks" KTEST)
# The "pcieport" driver's run-time power management on q35's root ports,
# one without hot-plug and two with (of the same slot number); the empty
# hot-plug slot's events and user requests by state, its indicators and
# command debug lines, the slot names its messages use, a slot stopped
# with a button press queued; its error-recovery votes and steps, the
# bridges it binds, "pcie_ports=" (tests/kernel/pci_portdrv_ktest.cpp).
varno_qemu_test(NAME ktest.pci_portdrv APPEND "ktest=pci_portdrv" KTEST
  QEMU_ARGS "-M q35 -device pcie-root-port,id=rp1,chassis=1,addr=0x5,hotplug=off -device e1000,bus=rp1 -device pcie-root-port,id=rp2,chassis=2,addr=0x6 -device pcie-root-port,id=rp3,chassis=3,addr=0x7")
# A card in a hot-plug root port: its attention button pressed twice
# within the grace keeps it; enabled again through its slot, the link
# speed it trained at, a memory window placed again for it after the port
# gave its own up (tests/kernel/pci_portdrv_ktest.cpp).
varno_qemu_test(NAME ktest.pci_portdrv_slot APPEND "ktest=pci_portdrv_slot" KTEST
  QEMU_ARGS "-M q35 -device pcie-root-port,id=rp2,chassis=2,addr=0x6,x-speed=5 -device e1000,bus=rp2 -global ICH9-LPC.acpi-pci-hotplug-with-bridge-support=off")
# The period of a polled hot-plug port as "pciehp.pciehp_poll_time" sets it.
varno_qemu_test(NAME ktest.pci_portdrv_poll APPEND "ktest=pci_portdrv_poll pciehp.pciehp_poll_mode=1" KTEST
  QEMU_ARGS "-M q35 -device pcie-root-port,id=rp2,chassis=2,addr=0x6")
# PCI Express registers and error reporting on made-up hierarchies: which
# capability registers each port type has, finding the reporting functions,
# the event ring, recovery steps and link resets, firmware-first entries,
# report and firmware-record texts, the firmware records' ring, the root
# port's service and the port driver's relays
# (tests/kernel/pci_errors_ktest.cpp).
varno_qemu_test(NAME ktest.pci_errors APPEND "ktest=pci_errors" KTEST)
# Vital Product Data behind made-up VPD capabilities: the word handshake,
# the size from the end tag, malformed contents, function 0's memory
# (tests/kernel/pci_vpd_ktest.cpp).
varno_qemu_test(NAME ktest.pci_vpd APPEND "ktest=pci_vpd" KTEST)
# Which devices a root port's PME requester identity wakes, behind a
# PCI Express to PCI bridge (tests/kernel/pci_pme_ktest.cpp).
varno_qemu_test(NAME ktest.pci_pme APPEND "ktest=pci_pme" KTEST)
# Hotplug slots on a made-up bus: control files by operations, unique
# names, refused claims and registrations, debug lines
# (tests/kernel/pci_slots_ktest.cpp).
varno_qemu_test(NAME ktest.pci_slots APPEND "ktest=pci_slots" KTEST)
# Which reset method a made-up function gets, and its configuration
# afterwards (tests/kernel/pci_reset_ktest.cpp).
varno_qemu_test(NAME ktest.pci_reset APPEND "ktest=pci_reset" KTEST)
# Device settings on made-up functions: payload and read request sizes,
# the slowest link, PCI-X read byte counts, cache line size and MWI, a
# managed enable undone on detach and not dropped twice, bus mastering
# stopped at a kexec shutdown
# (tests/kernel/pci_settings_ktest.cpp).
varno_qemu_test(NAME ktest.pci_settings APPEND "ktest=pci_settings" KTEST)
# Virtual functions of made-up SR-IOV functions: the capability, where
# VFs land, enabling and disabling, refusals, the VF count file and the
# state after a reset (tests/kernel/pci_sriov_ktest.cpp).
varno_qemu_test(NAME ktest.pci_sriov APPEND "ktest=pci_sriov" KTEST)
# Link power states on made-up PCI Express hierarchies: exit latencies
# against what endpoints accept, devices that rule them out, the policy
# parameter, states a driver forbids, links going with their last
# function, common-clock retraining (tests/kernel/pci_aspm_ktest.cpp).
varno_qemu_test(NAME ktest.pci_aspm APPEND "ktest=pci_aspm" KTEST)
# IDs written to a PCI driver's "new_id" and "remove_id" files on
# made-up devices, and a device's driver_override written while the bus
# matches it, which two processors race (tests/kernel/pci_dynids_ktest.cpp).
varno_qemu_test(NAME ktest.pci_dynids APPEND "ktest=pci_dynids" KTEST)
varno_qemu_test(NAME ktest.pci_dynids_smp2 SMP 2 APPEND "ktest=pci_dynids" KTEST)
# Downstream Port Containment and Precision Time Measurement on made-up
# ports, the interrupt acknowledged before the port is released, and a
# containment event while the port is being removed
# (tests/kernel/pci_dpc_ptm_ktest.cpp).
varno_qemu_test(NAME ktest.pci_dpc_ptm APPEND "ktest=pci_dpc_ptm" KTEST)
# Bridge windows sized and placed on made-up hierarchies: hotplug
# reserves, a whole pass with the bridge programmed, a BAR of impossible
# alignment (tests/kernel/pci_setup_bus_ktest.cpp).
varno_qemu_test(NAME ktest.pci_setup_bus APPEND "ktest=pci_setup_bus" KTEST)
# HyperTransport interrupts of a made-up function: the indexes its
# capability accepts, the message composed for the line, the writes of
# changed, unchanged, masked and unmasked messages
# (tests/kernel/pci_htirq_ktest.cpp).
varno_qemu_test(NAME ktest.pci_htirq APPEND "ktest=pci_htirq" KTEST)
# The per-device files of QEMU's own functions from user space: port
# access through an I/O BAR's file and its refusals, a memory BAR mapped,
# the lines of the "resource" table, the firmware label files of a made-up
# on-board device list (tests/kernel/pci_sysfs_files_ktest.cpp,
# tests/user/pci_files.c).
varno_qemu_test(NAME ktest.pci_sysfs_files APPEND "ktest=pci_sysfs_files" KTEST)
# The AGP layer on a simulated host bridge (QEMU has none): registration
# and its failures, the GATT falling back to a smaller aperture, memory
# blocks bound and refused, the limits, and /dev/agpgart from user
# programs (tests/kernel/agp_ktest.cpp, tests/user/agpgart.c); the Intel
# variants, the i810 integrated bridge and a G45's translation table on
# made-up functions, QEMU's Intel host bridge left unbound
# (tests/kernel/agp_intel_ktest.cpp).
varno_qemu_test(NAME ktest.agp APPEND "ktest=agp" KTEST)
# The AMD64 bridge driver on a made-up machine of northbridges and AGP
# bridges: the aperture check and its repairs, the GARTs programmed and
# released, the entry format, the NVIDIA and ULi shadow registers, and
# start-up without northbridges (tests/kernel/agp_amd64_ktest.cpp).
varno_qemu_test(NAME ktest.agp_amd64 APPEND "ktest=agp_amd64" KTEST)
# Legacy interrupt routing on pc without IO-APIC routing: the firmware's
# routing table and router, an edu device's routed interrupt, the routers'
# register layouts and the look-up rules on made-up tables and functions
# (tests/kernel/pci_pirq_ktest.cpp).
varno_qemu_test(NAME ktest.pci_pirq APPEND "ktest=pci_pirq noapic pci=noacpi" KTEST QEMU_ARGS "-device edu")
# The x86 resource survey on made-up functions: enabled devices claimed
# before disabled ones, conflicts, immovable BARs, ROMs left decoding;
# where new ranges may start; root-bus window records
# (tests/kernel/pci_survey_ktest.cpp).
varno_qemu_test(NAME ktest.pci_survey APPEND "ktest=pci_survey" KTEST)
# USB host controllers taken over from the firmware: QEMU's UHCI, EHCI and
# xHCI functions stopped with their interrupts off after start-up and
# again after being set running, and the UHCI states that need a reset
# (tests/kernel/usb_handoff_ktest.cpp).
varno_qemu_test(NAME ktest.usb_handoff APPEND "ktest=usb_handoff" KTEST
  QEMU_ARGS "-device piix3-usb-uhci -device usb-ehci -device qemu-xhci")
# A function's state across resets on made-up functions: PCI Express
# controls restored, stored states loaded back, resets of locked devices,
# bus resets, Virtual Channel save buffers
# (tests/kernel/pci_saved_state_ktest.cpp).
varno_qemu_test(NAME ktest.pci_saved_state APPEND "ktest=pci_saved_state" KTEST)
# Chipset corrections for hidden I/O blocks and HT MSI mappings: the PIIX4
# ACPI and SMBus blocks of the pc machine, a made-up CS5536 header, HT MSI
# mapping states (tests/kernel/pci_io_quirks_ktest.cpp).
varno_qemu_test(NAME ktest.pci_io_quirks APPEND "ktest=pci_io_quirks" KTEST)
# Look-ups and allocation over made-up hierarchies: root ports, bus
# numbers, host bridges, BARs holding a range, 64-bit placement above
# 4 GiB, bridge windows behind a window offset, the window a BAR is
# assigned to and 32-bit BARs in windows whose bus addresses are below 4 GiB,
# decoding refused for unclaimed BARs, interrupt pins at the root
# bus (tests/kernel/pci_bus_helpers_ktest.cpp).
varno_qemu_test(NAME ktest.pci_bus_helpers APPEND "ktest=pci_bus_helpers" KTEST)
# The PCI Express payload policies on a made-up root port and endpoint
# (tests/kernel/pci_payload_ktest.cpp).
varno_qemu_test(NAME ktest.pci_payload APPEND "ktest=pci_payload" KTEST)
# Configuration windows: chipset registers and the MMIO configuration MSR
# of a made-up chipset, the family 10h window choice, and windows a host
# bridge adds and removes at run time, on q35 (in use) and pc (not in use)
# (tests/kernel/pci_mmconfig_ktest.cpp).
varno_qemu_test(NAME ktest.pci_mmconfig.q35 APPEND "ktest=pci_mmconfig" KTEST QEMU_ARGS "-M q35")
varno_qemu_test(NAME ktest.pci_mmconfig APPEND "ktest=pci_mmconfig" KTEST)
# The machine rows of the x86 PCI start-up (breadth-first numbering, all
# functions below PCI Express links), the 0xB1 record, and a made-up root
# port scanned with and without "pcie_scan_all" (tests/kernel/pci_x86_dmi_ktest.cpp).
varno_qemu_test(NAME ktest.pci_x86_dmi APPEND "ktest=pci_x86_dmi" KTEST)
# The AMD chipset identification of the USB workarounds, on this machine
# and on made-up SMBus and northbridge functions of each generation; the
# SB800 prefetch bits and the ASMedia write handshake
# (tests/kernel/usb_amd_quirks_ktest.cpp).
varno_qemu_test(NAME ktest.usb_amd_quirks APPEND "ktest=usb_amd_quirks" KTEST)
# Enhanced Allocation entries of a made-up function (fixed ranges, refused
# and malformed entries) and "resource_alignment=" requests by address and
# by IDs (tests/kernel/pci_ea_ktest.cpp).
varno_qemu_test(NAME ktest.pci_ea APPEND "ktest=pci_ea" KTEST)
# Root-bus records from a made-up AMD northbridge: bus ranges, I/O and
# memory windows per link, the configuration window cut out, the default
# link, and the extended 0xCF8 access switch (tests/kernel/pci_amd_bus_ktest.cpp).
varno_qemu_test(NAME ktest.pci_amd_bus APPEND "ktest=pci_amd_bus" KTEST)
# The early chipset quirks over a made-up configuration space: the bus
# walk, each quirk's settings, stolen graphics memory reserved in the
# memory map, the AirPort reset; and pc and q35 themselves, whose devices
# match no row (tests/kernel/early_quirks_ktest.cpp).
varno_qemu_test(NAME ktest.early_quirks APPEND "ktest=early_quirks" KTEST)
varno_qemu_test(NAME ktest.early_quirks.q35 APPEND "ktest=early_quirks" KTEST QEMU_ARGS "-M q35")
# Requests on an open /proc/bus/pci function file (tests/kernel/pci_proc_ktest.cpp).
varno_qemu_test(NAME ktest.pci_proc APPEND "ktest=pci_proc" KTEST)
# The CompactPCI hot-swap core with a test-only controller on a made-up
# bus: slot names, insertion, a repeated INS, the extraction handshake and
# power-off, a poll thread that ended by itself stopped afterwards (freed
# objects are poisoned, so a stop that reached the freed thread would
# fault), ENUM# firing as the event thread unmasks it or while no thread
# runs, a slot's "power" written while its bus is unregistered and read while
# the controller is (tests/kernel/cpci_hotplug_ktest.cpp).
varno_qemu_test(NAME ktest.cpci_hotplug APPEND "slub_debug=P ktest=cpci_hotplug" KTEST)
