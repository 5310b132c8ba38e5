# The path walk, path names of dentries, permission checks and the task's file-system context.
varno_qemu_test(NAME ktest.vfs.walk APPEND "ktest=vfs.walk" KTEST)
varno_qemu_test(NAME ktest.vfs.walk_smp SMP 4 APPEND "ktest=vfs.walk" KTEST)
