# Event files: in-kernel cases of the eventfd kernel interface, the descriptor look-ups and the
# descriptor-info lines of eventfd, signalfd and timer files, on one processor and on four.
varno_qemu_test(NAME ktest.fd_events APPEND "ktest=fd_events" KTEST)
varno_qemu_test(NAME ktest.fd_events_smp4 SMP 4 APPEND "ktest=fd_events" KTEST)
