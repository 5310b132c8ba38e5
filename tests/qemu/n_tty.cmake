# The default line discipline on a fake terminal: canonical editing and its
# echoes, signal and flow-control characters, input mapping, break and parity
# marks, reads with MIN and TIME (timed checks under icount on one
# processor), output processing, echo discarding, throttling, poll, the
# queue-length ioctls, and terminal input auditing.
varno_qemu_test(NAME ktest.n_tty APPEND "ktest=n_tty" KTEST ICOUNT)
varno_qemu_test(NAME ktest.n_tty_smp4 SMP 4 APPEND "ktest=n_tty" KTEST)
