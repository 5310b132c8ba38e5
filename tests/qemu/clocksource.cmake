# Clocksources: the tick clocks registered at start-up, the choice at the end
# of boot named in the log, "clocksource=" and the deprecated "clock=" choosing
# by name; the in-kernel suite switches at run time and runs the watchdog.
varno_qemu_test(NAME ktest.clocksource APPEND "ktest=clocksource" KTEST ALONE
  EXPECT "clocksource: refined-jiffies: mask: 0xffffffff max_cycles: 0xffffffff, max_idle_ns: 7645519600211568 ns"
         "clocksource: jiffies: mask: 0xffffffff max_cycles: 0xffffffff, max_idle_ns: 7645041785100000 ns"
         "clocksource: Switched to clocksource (hpet|tsc|acpi_pm|kvm-clock)"
         "clocksource: timekeeping watchdog on CPU[0-9]+: Marking clocksource 'ktest-racing' as unstable because the skew is too large:")
# The boot options, on a plain boot (which ends in the "No working init" panic
# for now): whatever registers later never takes over from the named clock.
varno_qemu_test(NAME clocksource.override APPEND "clocksource=acpi_pm" ALLOW panic
  EXPECT "clocksource: Switched to clocksource acpi_pm" "Kernel panic - not syncing: No working init"
  REJECT "clocksource: Switched to clocksource tsc")
varno_qemu_test(NAME clocksource.clock_pmtmr APPEND "clock=pmtmr" ALLOW panic
  EXPECT "clocksource: clock=pmtmr is deprecated - use clocksource=acpi_pm"
         "clocksource: Switched to clocksource acpi_pm" "Kernel panic - not syncing: No working init"
  REJECT "clocksource: Switched to clocksource tsc")
varno_qemu_test(NAME clocksource.clock_other APPEND "clock=hpet" ALLOW panic
  EXPECT "clocksource: clock= boot option is deprecated - use clocksource=xyz"
         "clocksource: Switched to clocksource hpet" "Kernel panic - not syncing: No working init"
  REJECT "clocksource: Switched to clocksource (tsc|acpi_pm)")
