# TCP over IPv4: sequence arithmetic, option parsing, window selection, the
# bind rules and lookups of loopback connections between kernel sockets, and
# the user program tcp_sock (listen, accept, connect, echo with half-close,
# errors), on one processor and on four.
varno_qemu_test(NAME ktest.net.tcp APPEND "ktest=tcp" KTEST)
varno_qemu_test(NAME ktest.net.tcp.smp4 SMP 4 APPEND "ktest=tcp" KTEST)
