# The real-time class and the scheduling policy calls with real threads;
# the throttling case announces the throttle once per boot.
varno_qemu_test(NAME ktest.sched_rt APPEND "ktest=sched_rt" KTEST
  EXPECT "sched: RT throttling activated")
# At four processors the throttling case is skipped (one processor's budget).
varno_qemu_test(NAME ktest.sched_rt_smp4 SMP 4 APPEND "ktest=sched_rt" KTEST)
