# NMI-safe printing on real per-CPU data, and scatterlists and I/O iterators
# over real kernel pages (the direct mapping the host build does not have).
varno_qemu_test(NAME ktest.kernel_build.printk_nmi APPEND "ktest=printk_nmi" KTEST)
varno_qemu_test(NAME ktest.kernel_build.sg_iov APPEND "ktest=sg_iov" KTEST)
