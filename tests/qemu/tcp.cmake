# TCP over IPv4: sequence arithmetic, option parsing, window selection, the
# bind rules and lookups of loopback connections between kernel sockets, the
# user program tcp_sock (listen, accept, connect, echo with half-close,
# errors), and the transmission engine (path-MTU probes over a narrower link,
# window restart after idle, collapsed retransmissions, autocorking, SACK
# shifting, page sends, time-stamp requests), on one processor and on four.
varno_qemu_test(NAME ktest.net.tcp APPEND "ktest=tcp" KTEST)
varno_qemu_test(NAME ktest.net.tcp.smp4 SMP 4 APPEND "ktest=tcp" KTEST)
