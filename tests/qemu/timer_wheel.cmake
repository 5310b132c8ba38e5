# Wheel timers and timed sleeps on the running tick: expiry within the level's
# granularity, cancelling against a running callback, msleep, schedule_timeout
# and usleep_range lasting at least as long as asked. The negative time-out
# case reports itself.
varno_qemu_test(NAME ktest.timer_wheel APPEND "ktest=timer_wheel" KTEST ICOUNT
  EXPECT "schedule_timeout: wrong timeout value ffffffffffffffff")
