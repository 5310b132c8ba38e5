# The shmem page store: lookups in every mode, block limits, hole punches and
# truncation, swap-out and swap-in with their counts; page counts are judged
# on one processor only.
varno_qemu_test(NAME ktest.shmem.store APPEND "ktest=shmem.store" KTEST)
varno_qemu_test(NAME ktest.shmem.store_smp4 SMP 4 APPEND "ktest=shmem.store" KTEST)
