# Softirqs, tasklets and interrupt work in the running kernel.
varno_qemu_test(NAME ktest.softirq APPEND "ktest=softirq" KTEST)
varno_qemu_test(NAME ktest.irq_work APPEND "ktest=irq_work" KTEST)
# Interrupt domains and affinity over the real descriptors.
varno_qemu_test(NAME ktest.irqdomain APPEND "ktest=irqdomain" KTEST)
# Timer softirqs raised from hard interrupts while the timer thread keeps going to sleep: every
# piece of work handed out must be done within a bound, on one processor and on four; on four
# also tasklet enables racing the runner that found the tasklet disabled: no due run may be lost.
varno_qemu_test(NAME ktest.softirq_stress APPEND "ktest=softirq_stress" KTEST)
varno_qemu_test(NAME ktest.softirq_stress.smp4 SMP 4 APPEND "ktest=softirq_stress" KTEST)
