# Page isolation and contiguous ranges on blocks the suite owns, and the
# compaction back-off and per-node threads, on one and on four processors.
varno_qemu_test(NAME ktest.mm.page_isolation APPEND "ktest=page_isolation" KTEST)
varno_qemu_test(NAME ktest.mm.page_isolation_smp4 SMP 4 APPEND "ktest=page_isolation" KTEST)
varno_qemu_test(NAME ktest.mm.compaction_ctl APPEND "ktest=compaction_ctl" KTEST)
# Memory fragmented on purpose and mostly held, then an order-9 request and a
# 64 MiB contiguous range through compaction and migration (256 MiB machines).
varno_qemu_test(NAME ktest.mm.compaction APPEND "ktest=compaction" KTEST MEM 256M TIMEOUT 300)
varno_qemu_test(NAME ktest.mm.compaction_smp4 SMP 4 APPEND "ktest=compaction" KTEST MEM 256M TIMEOUT 300)
# Balloon pages: inflate, isolation by compaction, migration through the driver, deflate.
varno_qemu_test(NAME ktest.mm.balloon APPEND "ktest=balloon" KTEST)
varno_qemu_test(NAME ktest.mm.balloon_smp2 SMP 2 APPEND "ktest=balloon" KTEST)
# A 1 GiB pool page at run time comes from the contiguous-range allocator.
varno_qemu_test(NAME ktest.mm.gigantic MEM 3G APPEND "ktest=gigantic hugepagesz=1G hugepages=0" KTEST)
