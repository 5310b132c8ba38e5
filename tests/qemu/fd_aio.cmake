# Asynchronous I/O from a user program: contexts and their limits, the ring read and consumed from the mapping,
# plain and vectored transfers on tmpfs, every call's errors, eventfd notification, a moved ring, a ring
# whose pages migrate (to the other node on the two-node machine below), io_destroy
# and exit with requests in flight; nothing left behind (files, reserved events; pages on one processor).
varno_qemu_test(NAME ktest.uprog_fd_aio APPEND "ktest=uprog_fd_aio" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.uprog_fd_aio_smp4 SMP 4 APPEND "ktest=uprog_fd_aio" KTEST TIMEOUT 300)
# The 32-bit forms of fcntl locks, select, pselect6, ppoll, the aio calls, getdents, old_readdir, the time calls
# and open, made through "int $0x80" on records below 4 GiB; and an i386 program on the C library (its start-up,
# fork and threads, TLS, the 32-bit signal, interval and POSIX timer, clock and move_pages calls).
varno_qemu_test(NAME ktest.uprog_fd_compat APPEND "ktest=uprog_fd_compat" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.uprog_fd_compat_smp4 SMP 4 APPEND "ktest=uprog_fd_compat" KTEST TIMEOUT 300)
# Requests that stay queued until completed from elsewhere (a fixture file): io_cancel, cancellation at teardown,
# io_destroy waiting for a request in flight; ring pages moved by migration with events in them.
varno_qemu_test(NAME ktest.fd_aio APPEND "ktest=fd_aio" KTEST)
varno_qemu_test(NAME ktest.fd_aio.smp4 SMP 4 APPEND "ktest=fd_aio" KTEST)
# On the two-node machine migration moves the ring's pages to the other node: from the kernel
# (fd_aio) and with move_pages from the program (uprog_fd_aio).
varno_qemu_test(NAME ktest.fd_aio_two_nodes SMP 2 APPEND "ktest=fd_aio" KTEST QEMU_ARGS ${VARNO_TWO_NODES})
varno_qemu_test(NAME ktest.uprog_fd_aio_two_nodes SMP 2 APPEND "ktest=uprog_fd_aio" KTEST TIMEOUT 300
  QEMU_ARGS ${VARNO_TWO_NODES})
