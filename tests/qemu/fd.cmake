# Descriptor tables (numbers, growth, duplication, close-on-exec, fork's copy, a table shared by threads on four
# processors) and the seek and transfer rules of reads and writes.
varno_qemu_test(NAME ktest.fd APPEND "ktest=fd_table,fd_rw,fd_ioctl" KTEST)
varno_qemu_test(NAME ktest.fd.smp4 SMP 4 APPEND "ktest=fd_table,fd_rw,fd_ioctl" KTEST)
# Vectored, positioned and copying transfers, fallocate, ioctl and their 32-bit forms from a user program.
varno_qemu_test(NAME ktest.uprog_fd_rw APPEND "ktest=uprog_fd_rw" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.uprog_fd_rw.smp4 SMP 4 APPEND "ktest=uprog_fd_rw" KTEST TIMEOUT 300)
# select and poll internals (registration pages, key filtering, the select and poll passes) and epoll internals
# (ready-list order, exclusive wake-ups, a queue freed by its owner, release of a watched file, limits, fdinfo).
varno_qemu_test(NAME ktest.fd_poll APPEND "ktest=fd_poll,fd_epoll" KTEST)
varno_qemu_test(NAME ktest.fd_poll.smp4 SMP 4 APPEND "ktest=fd_poll,fd_epoll" KTEST)
# select, poll and epoll from a user program over pipes, eventfd, timerfd and signalfd, and EPOLLWAKEUP
# dropped for a caller without the right to block suspend (its timed checks under icount on one processor).
varno_qemu_test(NAME ktest.uprog_fd_poll APPEND "ktest=uprog_fd_poll" KTEST ICOUNT TIMEOUT 300)
varno_qemu_test(NAME ktest.uprog_fd_poll.smp4 SMP 4 APPEND "ktest=uprog_fd_poll" KTEST TIMEOUT 300)
