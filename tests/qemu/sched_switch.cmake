# Task switching, kernel threads and the idle loop.
varno_qemu_test(NAME ktest.sched_switch APPEND "ktest=sched_switch" KTEST)
# The same with each idle routine forced: polling, and halting.
varno_qemu_test(NAME ktest.sched_switch.idle_poll APPEND "idle=poll ktest=sched_switch" KTEST
  EXPECT "process: using polling idle threads")
varno_qemu_test(NAME ktest.sched_switch.idle_halt APPEND "idle=halt ktest=sched_switch" KTEST)
