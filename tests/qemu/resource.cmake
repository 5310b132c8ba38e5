# The resource trees after start-up: the memory root's size, the kernel image inside the
# firmware's RAM, the queries, and the "reserve=" option.
varno_qemu_test(NAME ktest.kernel_build.resource APPEND "ktest=resource reserve=0x3f8,8" KTEST)
