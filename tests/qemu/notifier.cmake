# Notifier chains in the running kernel: the die chain from real traps, an atomic chain from a hard interrupt.
varno_qemu_test(NAME ktest.notifier APPEND "ktest=notifier" KTEST)
