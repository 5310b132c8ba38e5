# Per-CPU counters and references on the kernel's segment-based per-CPU access.
varno_qemu_test(NAME ktest.kernel_build.percpu_counter APPEND "ktest=percpu_counter" KTEST)
varno_qemu_test(NAME ktest.kernel_build.percpu_ref APPEND "ktest=percpu_ref" KTEST)
varno_qemu_test(NAME ktest.kernel_build.percpu_ida APPEND "ktest=percpu_ida" KTEST)
varno_qemu_test(NAME ktest.kernel_build.sbitmap APPEND "ktest=sbitmap" KTEST)
