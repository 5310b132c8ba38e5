# Kernel threads, kthreadd and kthread workers on one and on four processors.
varno_qemu_test(NAME ktest.kthread APPEND "ktest=kthread" KTEST)
varno_qemu_test(NAME ktest.kthread_smp4 SMP 4 APPEND "ktest=kthread" KTEST)
