# Mappings of user address spaces through mmap, munmap and brk in a borrowed
# address space: the area tree and its gaps, merging and splitting, the
# errors and limits, committed memory, layout and free-range searches, stack
# growth, shared anonymous memory across fork, file and special mappings.
varno_qemu_test(NAME ktest.mm.mmap APPEND "ktest=mm_mmap" KTEST)
varno_qemu_test(NAME ktest.mm.mmap_smp2 SMP 2 APPEND "ktest=mm_mmap" KTEST)
varno_qemu_test(NAME ktest.mm.mmap_smp4 SMP 4 APPEND "ktest=mm_mmap" KTEST)
# The stack guard gap set at boot (64 pages), and a malformed value that keeps the default.
varno_qemu_test(NAME ktest.mm.mmap_guard_gap APPEND "ktest=mm_mmap stack_guard_gap=64" KTEST)
varno_qemu_test(NAME ktest.mm.mmap_guard_gap_bad APPEND "ktest=mm_mmap stack_guard_gap=64k" KTEST)
