# TCP over IPv4: sequence arithmetic, option parsing, window selection, the
# bind rules and lookups of loopback connections between kernel sockets, the
# user program tcp_sock (listen, accept, connect, echo with half-close,
# errors), and the transmission engine (path-MTU probes over a narrower link,
# window restart after idle, collapsed retransmissions, autocorking, SACK
# shifting, page sends, time-stamp requests, the retransmission walk with its
# forward retransmission, the ECN fallback of a retransmitted SYN, tcp_retries2,
# a long write taking its ACKs between buffers), IP options carried by
# connections (the socket's own, a SYN's reversed, with SYN cookies, a
# received source route followed back), ICMP errors about a SYN-ACK ending
# its request, on one processor and on four.
varno_qemu_test(NAME ktest.net.tcp APPEND "ktest=tcp" KTEST)
varno_qemu_test(NAME ktest.net.tcp.smp4 SMP 4 APPEND "ktest=tcp" KTEST)
# A TIME-WAIT record made for a socket that lost its bind bucket, and a
# congestion control's record larger than the room TCP_CC_INFO copies from,
# warn by design: those cases have a boot of their own.
varno_qemu_test(NAME ktest.net.tcp_warn APPEND "ktest=tcp_warn" KTEST ALLOW warning)
# "thash_entries=" sizes the established hash exactly (no automatic bound),
# and the bind hash follows it; both sizes show in the boot log.
varno_qemu_test(NAME boot.thash_entries APPEND "thash_entries=4096" ALLOW panic
  EXPECT "^\\[[ 0-9.]+\\] TCP established hash table entries: 4096 \\(order: 3, 32768 bytes\\)$"
         "^\\[[ 0-9.]+\\] TCP bind hash table entries: 4096 \\(order: [0-9]+, [0-9]+ bytes\\)$"
         "^\\[[ 0-9.]+\\] TCP: Hash tables configured \\(established 4096 bind 4096\\)$"
         "Kernel panic - not syncing: No working init found.")
# The soak's long lossy transfer: 64 MiB over a link losing one data frame in
# 20, checked byte by byte, with the retransmission counters of the
# namespace's /proc/net/snmp and /proc/net/netstat moving, on one processor
# and on four (about a minute each under TCG).
if(VARNO_QEMU_SOAK)
  varno_qemu_test(NAME soak.tcp_loss APPEND "ktest=tcp_loss_soak" KTEST ALONE TIMEOUT 900)
  varno_qemu_test(NAME soak.tcp_loss.smp4 SMP 4 APPEND "ktest=tcp_loss_soak" KTEST ALONE TIMEOUT 900)
endif()
# CUBIC's boot settings that leave it no curve (a decrease factor of one, no
# scale) are refused with a message, and Reno stays the default.
varno_qemu_test(NAME boot.tcp_cubic_bad_settings APPEND "tcp_cubic.beta=1024 tcp_cubic.bic_scale=0" ALLOW panic
  EXPECT "^\\[[ 0-9.]+\\] tcp_cubic: beta=1024 out of range \\(0 to 1023\\)$"
         "^\\[[ 0-9.]+\\] tcp_cubic: bic_scale=0 out of range \\(above 0\\)$"
         "Kernel panic - not syncing: No working init found."
  REJECT "cubic set as default congestion control")
