# The x86 memory, checksum, MSR and delay primitives in the kernel build.
varno_qemu_test(NAME ktest.kernel_build.prims_mem APPEND "ktest=prims_mem" KTEST)
varno_qemu_test(NAME ktest.kernel_build.prims_csum APPEND "ktest=prims_csum" KTEST)
varno_qemu_test(NAME ktest.kernel_build.prims_msr APPEND "ktest=prims_msr" KTEST)
varno_qemu_test(NAME ktest.kernel_build.prims_msr_smp4 SMP 4 APPEND "ktest=prims_msr" KTEST)
varno_qemu_test(NAME ktest.kernel_build.prims_delay APPEND "ktest=prims_delay" KTEST ICOUNT)
