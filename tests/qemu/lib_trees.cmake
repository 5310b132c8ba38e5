# Tree containers with the kernel's per-CPU preload pools and local locks.
varno_qemu_test(NAME ktest.kernel_build.trees APPEND "ktest=trees" KTEST)
