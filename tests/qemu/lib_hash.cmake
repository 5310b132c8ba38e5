# Hash tables with the kernel's work queue and RCU, FIFOs, sorting and lists.
varno_qemu_test(NAME ktest.kernel_build.rhashtable APPEND "ktest=rhashtable" KTEST)
varno_qemu_test(NAME ktest.kernel_build.kfifo APPEND "ktest=kfifo" KTEST)
varno_qemu_test(NAME ktest.kernel_build.sortlist APPEND "ktest=sortlist" KTEST)
