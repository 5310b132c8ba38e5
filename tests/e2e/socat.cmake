# Debian's socat as client and server of every socket kind it opens, four
# processors: unix streams, datagrams and seqpacket at paths and abstract
# names, a fork listener with twenty clients at once and its path options,
# 16 MiB each way, half-close and EOF each way (socat/10-unix.sh); TCP and
# UDP over 127.0.0.1 and ::1 with the socket options socat sets, a reset by
# linger=0, a fixed source port twice, a refused connect, a datagram's
# control messages and IPv4 peers of IPv6 sockets (socat/20-inet.sh); relays
# between a unix socket and TCP, pipes, programs and a pseudo-terminal
# (socat/30-relays.sh); connects, sends and binds refused with their errors
# (socat/40-errors.sh); no socket left and no error counted at the end
# (socat/90-leftovers.sh). Each case checks the md5 of
# what arrives and socat's exit status, and shows socat's -d -d
# diagnostics when it fails.
find_program(VARNO_SOCAT socat PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VARNO_SOCAT)
  message(WARNING "socat missing (scripts/install-deps.sh installs it): no e2e.socat")
  return()
endif()
varno_e2e_check_suite(NAME socat SMP 4 TIMEOUT 300 QEMU_ARGS -m 1G HOST_PROGRAMS ${VARNO_SOCAT})
