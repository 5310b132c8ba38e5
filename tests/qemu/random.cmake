# The entropy pools and the generator (private fixture pools), and getrandom
# with the random sysctl files from a user program.
varno_qemu_test(NAME ktest.random APPEND "ktest=random" KTEST)
varno_qemu_test(NAME ktest.random_smp2 SMP 2 APPEND "ktest=random" KTEST)
varno_qemu_test(NAME ktest.uprog_random APPEND "ktest=uprog_random" KTEST TIMEOUT 300)
