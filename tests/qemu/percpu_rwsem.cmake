# Per-CPU rw-semaphores with real readers and writers, on one CPU and on four.
varno_qemu_test(NAME ktest.percpu_rwsem APPEND "ktest=percpu_rwsem" KTEST)
varno_qemu_test(NAME ktest.percpu_rwsem_smp4 SMP 4 APPEND "ktest=percpu_rwsem" KTEST)
