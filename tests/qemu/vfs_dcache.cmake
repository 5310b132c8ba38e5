# The dentry cache, its LRU and shrinking, binding and renaming, list_lru and shrinkers.
varno_qemu_test(NAME ktest.vfs.dcache APPEND "ktest=vfs_dcache" KTEST)
varno_qemu_test(NAME ktest.vfs.dcache_smp4 SMP 4 APPEND "ktest=vfs_dcache" KTEST)
varno_qemu_test(NAME ktest.vfs.dcache_warn APPEND "ktest=vfs_dcache_warn" KTEST ALLOW warning)
