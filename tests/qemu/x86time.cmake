# The PC's clock hardware at boot. QEMU's pc machine has an HPET at
# 0xfed00000 with legacy routing, a PM timer at port 0x608 and a CMOS clock.
varno_qemu_test(NAME ktest.x86time APPEND "ktest=x86time,hpet,lapic_timer" KTEST ICOUNT
  EXPECT "ACPI: PM-Timer IO Port: 0x608" "ACPI: HPET id: 0x[0-9a-f]+ base: 0xfed00000"
         "clocksource: hpet: mask: 0xffffffff " "clocksource: acpi_pm: mask: 0xffffff ")
# The registers and the legacy clock event device's message, at debug level.
varno_qemu_test(NAME ktest.x86time_hpet_verbose APPEND "ktest=hpet hpet=verbose loglevel=8" KTEST ICOUNT
  EXPECT "hpet: hpet_enable\\([0-9]+\\):" "hpet: ID: 0x[0-9a-f]+, PERIOD: 0x[0-9a-f]+"
         "hpet: T0: CFG_l: 0x[0-9a-f]+, CFG_h: 0x[0-9a-f]+" "hpet: T2 ROUTE_l: 0x[0-9a-f]+"
         "hpet clockevent registered")
# Without the HPET the PIT drives interrupt 0; the HPET is neither clock source nor device.
varno_qemu_test(NAME ktest.x86time_nohpet APPEND "ktest=x86time,hpet,lapic_timer nohpet" KTEST ICOUNT
  EXPECT "clocksource: acpi_pm: mask: 0xffffff "
  REJECT "clocksource: hpet:" "hpet clockevent registered")
varno_qemu_test(NAME ktest.x86time_hpet_disable APPEND "ktest=x86time,hpet hpet=disable,verbose" KTEST ICOUNT
  REJECT "clocksource: hpet:" "hpet: ID:")
# "pmtmr=" moves the PM timer; a port with no timer behind it fails the check.
varno_qemu_test(NAME ktest.x86time_pmtmr APPEND "ktest=x86time pmtmr=608" KTEST ICOUNT
  EXPECT "PMTMR IOPort override: 0x0608 -> 0x0608" "clocksource: acpi_pm: mask: 0xffffff ")
varno_qemu_test(NAME ktest.x86time_pmtmr_bogus APPEND "ktest=x86time pmtmr=1234" KTEST ICOUNT
  EXPECT "PMTMR IOPort override: 0x0608 -> 0x1234"
         "PM-Timer failed consistency check  \\(0xffffff\\) - aborting\\."
  REJECT "clocksource: acpi_pm:")
varno_qemu_test(NAME ktest.x86time_pmtmr_junk APPEND "ktest=x86time pmtmr=zz" KTEST ICOUNT
  EXPECT "clocksource: acpi_pm: mask: 0xffffff "
  REJECT "PMTMR IOPort override")
# A trusted PM timer registers as usual.
varno_qemu_test(NAME ktest.x86time_acpi_pm_good APPEND "ktest=x86time acpi_pm_good" KTEST ICOUNT
  EXPECT "clocksource: acpi_pm: mask: 0xffffff "
  REJECT "PM-Timer Bug")
# Without the local APIC timer the HPET keeps the tick on one CPU.
varno_qemu_test(NAME ktest.lapic_timer_off APPEND "ktest=x86time,lapic_timer noapictimer" KTEST ICOUNT
  EXPECT "Disabling APIC timer")
# The calibration's verbose account; the PM timer vouches for it under QEMU.
varno_qemu_test(NAME ktest.lapic_timer_calibration APPEND "ktest=lapic_timer apic=verbose" KTEST ICOUNT
  EXPECT "calibrating APIC timer \\.\\.\\." "\\.\\.\\. lapic delta = [0-9]+"
         "\\.\\.\\. PM-Timer delta = [0-9]+" "\\.\\.\\.\\.\\. calibration result: [0-9]+")
# The HPET's per-CPU channels signalling by MSI: QEMU's HPET offers them with
# "msi" on and more than three channels, and the kernel uses them only when
# the local APIC timers stop in deep idle (no ARAT).
set(_hpet_msi_args "-cpu max,-arat -global hpet.msi=on -global hpet.timers=8")
varno_qemu_test(NAME ktest.hpet_msi APPEND "ktest=hpet_msi" KTEST QEMU_ARGS ${_hpet_msi_args}
  EXPECT "HPET: 8 timers in total, 1 timers will be used for per-cpu timer")
varno_qemu_test(NAME ktest.hpet_msi_smp4 SMP 4 APPEND "ktest=hpet_msi" KTEST QEMU_ARGS ${_hpet_msi_args}
  EXPECT "HPET: 8 timers in total, 4 timers will be used for per-cpu timer")
# Through a system sleep the tick channel's message is written again and it ticks on.
varno_qemu_test(NAME ktest.hpet_msi_resume APPEND "ktest=tk_suspend,hpet_msi" KTEST ALONE QEMU_ARGS ${_hpet_msi_args})
