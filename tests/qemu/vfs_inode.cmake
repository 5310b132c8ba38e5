# The inode cache: get-or-create races, eviction and the LRU, timestamps,
# privilege stripping, the bad inode and anonymous-inode files.
varno_qemu_test(NAME ktest.vfs.inode APPEND "ktest=vfs.inode" KTEST)
# The same on four processors: the creators and waiters of one inode run at once.
varno_qemu_test(NAME ktest.vfs.inode_smp SMP 4 APPEND "ktest=vfs.inode" KTEST)
# A link count dropped once too often stays at 0, with a warning.
varno_qemu_test(NAME ktest.vfs.inode_warn APPEND "ktest=vfs.inode_warn" KTEST ALLOW warning
  EXPECT "WARNING: .* at fs/inode.cpp:[0-9]+ drop_nlink")
