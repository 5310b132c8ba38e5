# The start-up decompressors and their libraries built with the kernel's flags.
varno_qemu_test(NAME ktest.kernel_build.decompress APPEND "ktest=decompress" KTEST)
