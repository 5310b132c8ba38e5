# Load balancing between CPUs: domains of the first build, CPU hogs spread over four CPUs, affinity respected.
varno_qemu_test(NAME ktest.sched_balance_smp4 SMP 4 APPEND "ktest=sched_balance" KTEST)
