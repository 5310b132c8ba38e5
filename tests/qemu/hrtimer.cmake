# High-resolution timers and sleeps with real threads and the timer
# interrupt; the simple-work thread rides along (the clock-set work uses it).
varno_qemu_test(NAME ktest.hrtimer APPEND "ktest=hrtimer,swork" KTEST ICOUNT
  EXPECT "hrtimer: irq-safe timers late by median" "hrtimer: soft timers late by median")
# With high resolution turned off the tick keeps running the timers.
varno_qemu_test(NAME ktest.hrtimer_lowres APPEND "highres=off ktest=hrtimer" KTEST ICOUNT
  EXPECT "hrtimer: CPU 0 in low-resolution mode")
