# TCP over IPv4: sequence arithmetic, option parsing, window selection, the
# bind rules and lookups of loopback connections between kernel sockets, the
# user program tcp_sock (listen, accept, connect, echo with half-close,
# errors), and the transmission engine (path-MTU probes over a narrower link,
# window restart after idle, collapsed retransmissions, autocorking, SACK
# shifting, page sends, time-stamp requests, the retransmission walk with its
# forward retransmission, the ECN fallback of a retransmitted SYN, tcp_retries2,
# a long write taking its ACKs between buffers), on one processor and on four.
varno_qemu_test(NAME ktest.net.tcp APPEND "ktest=tcp" KTEST)
varno_qemu_test(NAME ktest.net.tcp.smp4 SMP 4 APPEND "ktest=tcp" KTEST)
