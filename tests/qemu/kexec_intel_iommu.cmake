# A capture kernel on a machine whose VT-d unit the crashed kernel left
# translating: it copies the old root and context tables instead of turning
# translation off, so the crashed kernel's DMA stays confined; the devices
# it then maps itself replace their copied entries and carry data through
# the unit (the VT-d suite runs in the capture kernel). The unit's interrupt
# remapping stays on too: its table is copied and stays live. The capture
# kernel gets 128 MiB: the suite maps 2 MiB blocks, and in 96 MiB whether one
# was left whole turned on the image's layout.
varno_qemu_test(NAME kexec_crash_intel_iommu MEM 512M INITRD ${VARNO_KEXEC_CPIO}
  APPEND "intel_iommu=on ktest=kexec_crash_iommu crashkernel=128M" TIMEOUT 240 ALLOW panic warning
  QEMU_ARGS "-M q35,kernel-irqchip=split" "-device intel-iommu,intremap=on" "-device edu"
  EXPECT "ktest: suite kexec_crash_iommu \\(1 cases\\)"
         "Command line: elfcorehdr=0x[0-9a-f]+ earlyprintk=serial console=ttyS0 panic=-1 intel_iommu=on ktest=kexec_crash_second,intel_iommu"
         "DMAR: Translation already enabled - trying to copy translation structures"
         "DMAR: Copied translation tables from previous kernel for dmar0"
         "DMAR-IR: Copied IR table for dmar0 from previous kernel"
         "ktest: intel_iommu.mapped_buffers_carry_data_both_ways PASS"
         "ktest: kexec_crash_second.kexec_crash_second_boot PASS"
  REJECT "FAIL" "Translation was enabled for dmar0 but we are not in kdump mode"
         "DMAR-IR: IRQ remapping was enabled on dmar0 but we are not in kdump mode"
         "DMAR-IR: Failed to copy IR table for dmar0 from previous kernel")

# A plain kexec reboot on the same machine: the second kernel finds the unit
# still translating, but it is no crash-dump kernel, so it switches
# translation off and starts from tables of its own (with the warning), and
# the VT-d suite runs there. Interrupt remapping is switched off likewise and
# starts again from an empty table of its own.
varno_qemu_test(NAME kexec_reboot_intel_iommu MEM 512M INITRD ${VARNO_KEXEC_CPIO}
  APPEND "intel_iommu=on ktest=kexec_reboot_iommu" TIMEOUT 240 ALLOW warning
  QEMU_ARGS "-M q35,kernel-irqchip=split" "-device intel-iommu,intremap=on" "-device edu"
  EXPECT "kexec_core: Starting new kernel$"
         "Command line: earlyprintk=serial console=ttyS0 panic=-1 intel_iommu=on ktest=kexec_second,intel_iommu kexec_marker=second-boot"
         "DMAR: Translation was enabled for dmar0 but we are not in kdump mode"
         "DMAR-IR: IRQ remapping was enabled on dmar0 but we are not in kdump mode"
         "DMAR-IR: Failed to copy IR table for dmar0 from previous kernel"
         "ktest: intel_iommu.mapped_buffers_carry_data_both_ways PASS"
         "ktest: kexec_second.kexec_second_boot PASS"
  REJECT "FAIL" "Translation already enabled - trying to copy" "Copied IR table for" "${VARNO_KEXEC_OTHER_WARNING}")
