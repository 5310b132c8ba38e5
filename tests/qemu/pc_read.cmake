# Buffered reads, readahead windows and markers, the readahead and fadvise
# calls, end of file, holes and read errors, on a counting file system of the
# suite's own.
varno_qemu_test(NAME ktest.pc.read APPEND "ktest=pc.read" KTEST)
# The same on four processors: the LRU batches of other processors and a reader that moves.
varno_qemu_test(NAME ktest.pc.read_smp SMP 4 APPEND "ktest=pc.read" KTEST)
