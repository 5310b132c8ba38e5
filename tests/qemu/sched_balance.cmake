# Load balancing between CPUs: domains of the first build, CPU hogs spread over four CPUs, affinity respected.
varno_qemu_test(NAME ktest.sched_balance_smp4 SMP 4 APPEND "ktest=sched_balance" KTEST)
# Real-time placement, migrate_disable pinning and remote wake-ups on four CPUs.
varno_qemu_test(NAME ktest.sched_smp4 SMP 4 APPEND "ktest=sched_smp" KTEST)
