# Checksums, pseudo-random numbers, interrupt polling and proportions in the kernel build.
varno_qemu_test(NAME ktest.kernel_build.sums_checksum APPEND "ktest=sums_checksum" KTEST)
varno_qemu_test(NAME ktest.kernel_build.prandom APPEND "ktest=prandom" KTEST)
varno_qemu_test(NAME ktest.kernel_build.irq_poll APPEND "ktest=irq_poll" KTEST)
varno_qemu_test(NAME ktest.kernel_build.fprop APPEND "ktest=fprop" KTEST)
