# Packet sockets: a socket bound while its device is down, brought up, down
# and unregistered under it; sends against the MTU and a stopped driver
# queue; and the user program packet_sock (creation rights, binding, frames
# through lo in both directions, datagram sockets, protocol binding, filters,
# statistics, options, memberships, ioctls, /proc/net/packet, send errors and
# SOCK_PACKET).
varno_qemu_test(NAME ktest.net.packet APPEND "ktest=packet" KTEST)
varno_qemu_test(NAME ktest.net.packet_smp4 SMP 4 APPEND "ktest=packet" KTEST)
# A version-3 receive ring of more than 65536 blocks (256 MiB), on a machine large enough for it.
varno_qemu_test(NAME ktest.net.packet_large MEM 1G APPEND "ktest=packet_large" KTEST)
