# The page allocator in the kernel: its suite on one and on four processors.
varno_qemu_test(NAME ktest.mm.page_alloc APPEND "ktest=page_alloc" KTEST)
varno_qemu_test(NAME ktest.mm.page_alloc_smp4 SMP 4 APPEND "ktest=page_alloc" KTEST)
