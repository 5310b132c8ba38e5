# Task switching, kernel threads and the idle loop.
varno_qemu_test(NAME ktest.sched_switch APPEND "ktest=sched_switch" KTEST)
# The same with each idle routine forced: polling, and halting.
varno_qemu_test(NAME ktest.sched_switch.idle_poll APPEND "idle=poll ktest=sched_switch" KTEST
  EXPECT "process: using polling idle threads")
varno_qemu_test(NAME ktest.sched_switch.idle_halt APPEND "idle=halt ktest=sched_switch" KTEST)
# A stray disable of forced polling: warned once, and the processor still enters idle states.
varno_qemu_test(NAME ktest.sched_idle_warn APPEND "ktest=sched_idle_warn" KTEST ALLOW warning
  EXPECT "WARNING: CPU: [0-9]+ PID: [0-9]+ at kernel/sched/idle.cpp")
