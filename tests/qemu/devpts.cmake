# devpts: mount options and their display, remounts, terminal numbers under
# an instance's max and the shared limit with its reserve, the numbered
# nodes and finding the instance behind a ptmx.
varno_qemu_test(NAME ktest.devpts APPEND "ktest=devpts" KTEST)
varno_qemu_test(NAME ktest.devpts_smp4 SMP 4 APPEND "ktest=devpts" KTEST)
