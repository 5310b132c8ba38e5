# The LRU batches (filling, draining, activation, rotation, deactivation, release) and refault distances.
varno_qemu_test(NAME ktest.pc.lru APPEND "ktest=pc_lru" KTEST)
varno_qemu_test(NAME ktest.pc.lru_smp4 SMP 4 APPEND "ktest=pc_lru" KTEST)
