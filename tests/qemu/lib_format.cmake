# The format engine in the kernel build, with the objects its pointer extensions print.
varno_qemu_test(NAME ktest.kernel_build.format APPEND "ktest=format,format_objects" KTEST)
