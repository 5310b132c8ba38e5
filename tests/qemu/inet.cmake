# IPv4: the routing table's longest-prefix lookups, request errors and a
# random mix against a plain search; the loopback device's address and
# routes; output routing; and the user program inet_sock (UDP, ping and raw
# ICMP over 127.0.0.1, address and route messages, malformed requests).
varno_qemu_test(NAME ktest.net.inet APPEND "ktest=inet" KTEST)
# The IPv4 packet path: user and received options, malformed packets through
# the receive path, fragmentation, reassembly and its memory limit and
# time-out, and ARP between two namespaces over a link pair of the test's own.
varno_qemu_test(NAME ktest.net.ipv4_paths APPEND "ktest=ipv4_paths" KTEST)
# IPv6: the loopback device's ::1 and its routes, address refusals and
# source selection, a table of malformed packets through the receive path,
# the extension-header walk, neighbour messages, neighbour discovery between
# two namespaces, duplicate address detection (tentative then usable, a
# duplicate found by either side), router advertisements making an address
# and a default route and a table of malformed ones that make nothing, echo
# sockets, /proc/net/snmp6, and the user program
# inet6_sock (UDP, IPv4-mapped peers and raw ICMPv6 over ::1, the address dump).
varno_qemu_test(NAME ktest.net.ipv6 APPEND "ktest=ipv6" KTEST)
# IPsec: the policy and association databases, a transport-mode ESP pair
# between two namespaces over a link pair of the test's own (encrypted on
# the wire, replay refused, clear text refused), blocking and missing
# associations on output, and a table of malformed ESP packets.
varno_qemu_test(NAME ktest.net.xfrm APPEND "ktest=xfrm" KTEST)
