# Local APIC and APIC driver choice. Without firmware tables parsed yet, the
# boot CPU is set up as on a uniprocessor at the default address. QEMU 7.2's
# TCG offers no x2APIC (a "+x2apic" request is dropped), so the x2APIC runs
# check whichever mode the processor gives: the suite asserts the driver
# that mode requires.
varno_qemu_test(NAME ktest.kernel_build.apic APPEND "ktest=apic" KTEST
  QEMU_ARGS "-cpu max")
varno_qemu_test(NAME ktest.kernel_build.apic_x2apic APPEND "ktest=apic" KTEST
  QEMU_ARGS "-cpu max,+x2apic")
varno_qemu_test(NAME ktest.kernel_build.apic_x2apic_phys APPEND "ktest=apic x2apic_phys" KTEST
  QEMU_ARGS "-cpu max,+x2apic")

# An xAPIC machine with few CPUs stays on the flat driver it starts with.
varno_qemu_test(NAME boot.apic_flat APPEND "apic=verbose"
  ALLOW panic QEMU_ARGS "-cpu max,-x2apic"
  EXPECT "mapped APIC to ffffffffff5fd000 \\(        fee00000\\)"
         "enabled ExtINT on CPU#0"
         "Kernel panic - not syncing: No working init found."
  REJECT "Switched APIC routing" "x2apic enabled" "x2apic:" "LAPIC pending interrupts"
         "ESR value before")
# "nox2apic" removes the feature before any decision: x2APIC is never turned on.
varno_qemu_test(NAME boot.apic_nox2apic APPEND "nox2apic"
  ALLOW panic QEMU_ARGS "-cpu max,+x2apic"
  EXPECT "Kernel panic - not syncing: No working init found."
  REJECT "x2apic: IRQ remapping" "Switched APIC routing" "x2apic enabled")
# "disableapic": the boot processor's APIC feature is gone, so SMP set-up stays
# on one processor and leaves the APIC alone.
varno_qemu_test(NAME boot.apic_disabled APPEND "disableapic"
  ALLOW panic
  EXPECT "smpboot: SMP disabled"
         "Kernel panic - not syncing: No working init found."
  REJECT "x86: Booting SMP configuration:" "BIOS bug, local APIC")
# Unknown option values are refused with their messages and change nothing.
varno_qemu_test(NAME boot.apic_bad_options APPEND "apic=loud apic_extnmi=some"
  ALLOW panic
  EXPECT "APIC Verbosity level loud not recognised use apic=verbose or apic=debug"
         "Unknown external NMI delivery mode `some' ignored"
         "Kernel panic - not syncing: No working init found.")
