# Softirqs, tasklets and interrupt work in the running kernel.
varno_qemu_test(NAME ktest.softirq APPEND "ktest=softirq" KTEST)
varno_qemu_test(NAME ktest.irq_work APPEND "ktest=irq_work" KTEST)
# Interrupt domains and affinity over the real descriptors.
varno_qemu_test(NAME ktest.irqdomain APPEND "ktest=irqdomain" KTEST)
