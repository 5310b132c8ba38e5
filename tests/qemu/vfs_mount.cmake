# The mount tree: mounting, crossing and stacking, bind and recursive bind,
# the clone flags' locks and propagation links,
# busy, lazy and expiring unmounts, read-only switching under writers, pins,
# and the release of the last reference.
varno_qemu_test(NAME ktest.vfs.mount APPEND "ktest=vfs.mount" KTEST)
# The same on four processors: mntput racing lockless lookups, writers racing
# the read-only switch.
varno_qemu_test(NAME ktest.vfs.mount_smp SMP 4 APPEND "ktest=vfs.mount" KTEST)
