# Load balancing between CPUs: domains of the first build, CPU hogs spread over four CPUs, affinity respected,
# an all-pinned pass backing off and leaving the level above imbalanced, a grouped buddy kept as cache-hot,
# balance intervals that saturate. Two packages of two cores, so that the lowest level has a parent.
varno_qemu_test(NAME ktest.sched_balance_smp4 SMP 4 APPEND "ktest=sched_balance" KTEST
  QEMU_ARGS "-smp 4,sockets=2,cores=2,threads=1")
# Real-time placement, migrate_disable pinning and remote wake-ups on four CPUs.
varno_qemu_test(NAME ktest.sched_smp4 SMP 4 APPEND "ktest=sched_smp" KTEST)
