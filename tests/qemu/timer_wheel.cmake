# Wheel timers and timed sleeps on the running tick: expiry within the level's
# granularity, cancelling against a running callback, msleep, schedule_timeout
# and usleep_range lasting at least as long as asked. The negative time-out
# case reports itself.
varno_qemu_test(NAME ktest.timer_wheel APPEND "ktest=timer_wheel" KTEST ICOUNT
  EXPECT "schedule_timeout: wrong timeout value ffffffffffffffff")
if(VARNO_QEMU_SOAK)
  # Wheel sleepers on four processors that keep going idle, with high-resolution
  # timers and short-lived threads around them, timers added and tasks woken
  # from other processors, and one sleeper alone on an idle machine: a minute
  # per case.
  varno_qemu_test(NAME soak.timer_idle_stress.smp4 SMP 4
    APPEND "ktest=timer_idle_stress timer_idle_stress=60" KTEST ALONE TIMEOUT 900)
endif()
