# The initial root file system's unpacker on archives built in the kernel,
# and the root device names.
varno_qemu_test(NAME ktest.initramfs APPEND "ktest=initramfs" KTEST)
varno_qemu_test(NAME ktest.do_mounts APPEND "ktest=do_mounts" KTEST)
