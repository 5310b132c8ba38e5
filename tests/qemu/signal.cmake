# Signals in the running kernel: queues, delivery order, job control, group exit, the signal calls, the freezer, frames.
varno_qemu_test(NAME ktest.signal APPEND "ktest=signal" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.signal_smp4 SMP 4 APPEND "ktest=signal" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.signal_frame APPEND "ktest=signal_frame" KTEST TIMEOUT 300)
