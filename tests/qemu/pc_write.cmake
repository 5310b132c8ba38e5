# Buffered writes, file mapping faults and fault-around, and truncation and
# invalidation, on a file system of the suites' own whose only store is the
# page cache.
varno_qemu_test(NAME ktest.pc.write APPEND "ktest=pc.write,pc.truncate" KTEST)
# The same on four processors: LRU batches on other processors, a truncation thread elsewhere.
varno_qemu_test(NAME ktest.pc.write_smp SMP 4 APPEND "ktest=pc.write,pc.truncate" KTEST)
