# Platform and guest pieces QEMU does not offer (a vSMP box, KVM's
# asynchronous page faults, machines on the ACPI black-lists), tried on
# made-up hardware state; and the ACPI run-time services on QEMU's tables.
varno_qemu_test(NAME ktest.vsmp SMP 2 APPEND "ktest=vsmp" KTEST)
varno_qemu_test(NAME ktest.kvm_apf.cpu1 APPEND "ktest=kvm_apf" KTEST)
varno_qemu_test(NAME ktest.kvm_apf SMP 2 APPEND "ktest=kvm_apf" KTEST)
varno_qemu_test(NAME ktest.kvm_apf.cpu4 SMP 4 APPEND "ktest=kvm_apf" KTEST)
varno_qemu_test(NAME ktest.acpi_dmi APPEND "ktest=acpi_dmi" KTEST)
# The SMBIOS/DMI reader on QEMU's tables with a system manufacturer, product and serial of our own
# (/sys/class/dmi/id, /sys/firmware/dmi), and matching, walks and event logs on made-up tables.
varno_qemu_test(NAME ktest.dmi APPEND "ktest=dmi" KTEST
  QEMU_ARGS "-smbios type=1,manufacturer=VarnoTest,product=Box,serial=S42")
varno_qemu_test(NAME ktest.acpi_services SMP 2 APPEND "ktest=acpi_services" KTEST)
varno_qemu_test(NAME ktest.acpi_services.pic APPEND "ktest=acpi_services noapic" KTEST)
# Native C-states: the hints exist on Intel processors only.
varno_qemu_test(NAME ktest.acpi_cstate SMP 2 APPEND "ktest=acpi_cstate" KTEST)
varno_qemu_test(NAME ktest.acpi_cstate.intel SMP 2 APPEND "ktest=acpi_cstate" KTEST
  QEMU_ARGS "-cpu max,vendor=GenuineIntel")
