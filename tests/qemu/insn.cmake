# The instruction decoder over assembler samples and the kernel's own text.
varno_qemu_test(NAME ktest.kernel_build.insn APPEND "ktest=insn" KTEST)
