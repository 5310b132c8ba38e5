# Fork, exit and wait in the running kernel: exit codes, wait options, reparenting, vfork, thread groups, leaks.
varno_qemu_test(NAME ktest.fork APPEND "ktest=fork" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.fork_smp4 SMP 4 APPEND "ktest=fork" KTEST TIMEOUT 300)
# With the slab's debug checks, a fork refused after the child's signal struct was made frees it and the child
# unlinked.
varno_qemu_test(NAME ktest.fork_slub_debug APPEND "slub_debug=F ktest=fork" KTEST TIMEOUT 300
  REJECT "still linked on a list")
