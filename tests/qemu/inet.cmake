# IPv4: the routing table's longest-prefix lookups, request errors and a
# random mix against a plain search; the loopback device's address and
# routes; output routing; and the user program inet_sock (UDP, ping and raw
# ICMP over 127.0.0.1, address and route messages, malformed requests).
varno_qemu_test(NAME ktest.net.inet APPEND "ktest=inet" KTEST)
