# Fork, exit and wait in the running kernel: exit codes, wait options, reparenting, vfork, thread groups, leaks.
varno_qemu_test(NAME ktest.fork APPEND "ktest=fork" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.fork_smp4 SMP 4 APPEND "ktest=fork" KTEST TIMEOUT 300)
