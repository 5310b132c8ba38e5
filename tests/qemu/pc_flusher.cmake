# Inode dirtying and the flusher on a counting file system of the suite's own:
# the order of the inode lists, slices requeued for the next round, one write
# per inode in a pass, the periodic flush after the expire interval, the waits
# of sync, syncfs, fsync and fdatasync, timestamp-only dirt, write errors
# reported once. The expiry case depends on time: one processor under icount.
varno_qemu_test(NAME ktest.pc.flusher APPEND "ktest=pc.flusher" KTEST ICOUNT TIMEOUT 240)
# The same on four processors: the flusher's worker and the case on different processors.
varno_qemu_test(NAME ktest.pc.flusher_smp SMP 4 APPEND "ktest=pc.flusher" KTEST TIMEOUT 180)
