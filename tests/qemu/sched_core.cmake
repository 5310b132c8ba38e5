# The scheduler core with real threads: sleep and wake-up, wake queues,
# preemption held off by preempt_disable, the switch and statistics
# counters, the scheduling a forked child inherits, the dump of blocked
# threads.
varno_qemu_test(NAME ktest.sched_core APPEND "ktest=sched_core" KTEST)
# A thread that sleeps with preemption disabled is reported, and runs on; a
# migrate_enable without its migrate_disable warns and changes nothing.
varno_qemu_test(NAME ktest.sched_atomic APPEND "ktest=sched_atomic" KTEST ALONE
  EXPECT "BUG: scheduling while atomic: ktest-atomic-s/[0-9]+/0x00000002"
         "BUG: scheduling while atomic: ktest-atomic-m/[0-9]+/0x[0-9a-f]+"
         "Preemption disabled at:"
         "WARNING: .* at kernel/sched/affinity.cpp:[0-9]+ migrate_enable"
  ALLOW warning)
