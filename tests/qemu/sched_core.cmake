# The scheduler core with real threads: sleep and wake-up, wake queues,
# preemption held off by preempt_disable, the switch counter.
varno_qemu_test(NAME ktest.sched_core APPEND "ktest=sched_core" KTEST)
