# Event files: eventfd counters, signalfd records, timer files and user-fault descriptors, from a user
# program (each part a run of its own, no open file left behind) and in-kernel cases of their kernel
# interfaces and descriptor-info lines, on one processor and on four.
varno_qemu_test(NAME ktest.uprog_fd_events APPEND "ktest=uprog_fd_events" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.uprog_fd_events_smp4 SMP 4 APPEND "ktest=uprog_fd_events" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.fd_events APPEND "ktest=fd_events" KTEST)
varno_qemu_test(NAME ktest.fd_events_smp4 SMP 4 APPEND "ktest=fd_events" KTEST)
