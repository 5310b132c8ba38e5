# The time-stamp counter: measured and used for the scheduler clock and the
# "tsc" clocksource; the "tsc=" and "notsc" options. The PM timer (port 0x608
# on this machine) is named explicitly: it is the reference that lets the
# calibration succeed when emulation makes the PIT windows too uneven.
varno_qemu_test(NAME ktest.tsc APPEND "pmtmr=608 ktest=tsc" KTEST ICOUNT
  EXPECT "tsc: Detected [0-9]+\\.[0-9][0-9][0-9] MHz processor"
  EXPECT "tsc: (Fast TSC calibration using PIT|PIT calibration matches (HPET|PMTIMER)\\. [0-9] loops|using (HPET|PMTIMER) reference calibration|Using PIT calibration value)"
  EXPECT "clocksource: Switched to clocksource tsc")
varno_qemu_test(NAME ktest.tsc_reliable APPEND "tsc=reliable pmtmr=608 ktest=tsc" KTEST ICOUNT
  EXPECT "clocksource: Switched to clocksource tsc")
varno_qemu_test(NAME ktest.tsc_other_option APPEND "tsc=noirqtime pmtmr=608 ktest=tsc" KTEST ICOUNT)
varno_qemu_test(NAME ktest.notsc APPEND "notsc pmtmr=608 ktest=tsc" KTEST ICOUNT
  EXPECT "tsc: Kernel compiled with CONFIG_X86_TSC, cannot disable TSC completely"
  REJECT "Switched to clocksource tsc")
