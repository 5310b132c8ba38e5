# The interrupt core on the running kernel: boot-time descriptors and the
# in-kernel suite over a software interrupt chip.
varno_qemu_test(NAME ktest.kernel_build.irq_core APPEND "ktest=irq_core" KTEST
  EXPECT "NR_IRQS:33024 nr_irqs:[0-9]+ 16")
# An unbalanced enable_irq warns by design.
varno_qemu_test(NAME ktest.kernel_build.irq_core_warn APPEND "ktest=irq_core_warn"
  KTEST EXPECT "Unbalanced enable for IRQ [0-9]+" ALLOW warning)
# Generic interrupt chips over a register file in memory.
varno_qemu_test(NAME ktest.irq_gc APPEND "ktest=irq_gc" KTEST)
