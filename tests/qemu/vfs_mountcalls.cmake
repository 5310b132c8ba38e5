# The mount system calls (the flag word, remount rules, bind, move, change of
# propagation, option pages, pivot_root), propagation between peers and
# slaves, copied mount namespaces and namespace files, file handles encoded,
# decoded and reconnected.
varno_qemu_test(NAME ktest.vfs.mountcalls APPEND "ktest=vfs.mountcalls,vfs.propagation,vfs.mntns,vfs.fhandle" KTEST)
# The same on four processors.
varno_qemu_test(NAME ktest.vfs.mountcalls_smp SMP 4 APPEND "ktest=vfs.mountcalls,vfs.propagation,vfs.mntns,vfs.fhandle" KTEST)
