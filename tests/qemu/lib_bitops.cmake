varno_qemu_test(NAME ktest.kernel_build.bitops APPEND "ktest=bitops" KTEST)
