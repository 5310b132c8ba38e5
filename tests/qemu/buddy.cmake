# The page allocator in the kernel: its suite on one and on four processors.
varno_qemu_test(NAME ktest.mm.page_alloc APPEND "ktest=page_alloc" KTEST)
varno_qemu_test(NAME ktest.mm.page_alloc_smp4 SMP 4 APPEND "ktest=page_alloc" KTEST)
# What the slow path reads of the allocating task, on one processor and on two
# (where the reclaiming task also moves).
varno_qemu_test(NAME ktest.mm.page_alloc_task APPEND "ktest=page_alloc_task" KTEST)
varno_qemu_test(NAME ktest.mm.page_alloc_task_smp2 SMP 2 APPEND "ktest=page_alloc_task" KTEST)
