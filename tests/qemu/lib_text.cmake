# Number and option parsing, pointer formats and user copies in the kernel build.
varno_qemu_test(NAME ktest.kernel_build.text APPEND "ktest=text" KTEST)
