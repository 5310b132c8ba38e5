# The page cache of one mapping: insertion, lookups and removal with their
# counts, shadow entries, the page lock and page waits, tags, holes, and the
# writeback waits with the mapping's error bits; a caller's misuse of the
# creating lookup warns by design, and so does a direct write to a
# memory-like disk that gets fresh blocks inside the file (bdev_buffer_warn).
varno_qemu_test(NAME ktest.pc.cache APPEND "ktest=pc.cache,bdev_buffer_warn" KTEST ALLOW warning)
# Four processors: lock-free lookups racing removal, lock contention from all of them.
varno_qemu_test(NAME ktest.pc.cache_smp SMP 4 APPEND "ktest=pc.cache" KTEST ALLOW warning)
