# Real TCP clients on one processor and on four: busybox httpd serving a
# 64 MiB file to twenty wget fetches at once over the loopback device, each
# checked by its md5 (tcp_http/10-fetches.sh), after the system-wide TCP
# settings with their start-up values (tcp_http/05-settings.sh); then busybox
# nc at both ends sending both ways with a half-close (tcp_http/20-nc.sh);
# then busybox ip and ifconfig on the loopback device of a namespace of
# its own (tcp_http/30-links.sh: up, counters, MTU, renaming, an unknown kind),
# and last IPv6 with busybox's tools (tcp_http/40-ipv6.sh: addresses, ping6, the
# same file over [::1] and 127.0.0.1, a mapped address reaching the IPv4
# listener and refused when IPv6 sockets are IPv6-only), with the dummy
# module for a device beside lo; and Debian's iperf3 at both ends over
# 127.0.0.1 and ::1 (tcp_http/50-iperf.sh: TCP with its options, UDP
# without loss, the byte counts of each report, no error counted and no
# socket left).
# About 90 s alone; over four minutes on a loaded host.
find_program(VARNO_IPERF3 iperf3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VARNO_IPERF3)
  message(WARNING "iperf3 missing (scripts/install-deps.sh installs it): no e2e.tcp_http")
  return()
endif()
varno_e2e_check_suite(NAME tcp_http TIMEOUT 600 QEMU_ARGS -m 1G FILES ${VARNO_MODULE_DIR}/dummy.ko:/lib/dummy.ko:644
  HOST_PROGRAMS ${VARNO_IPERF3})
varno_e2e_test(NAME tcp_http_smp4 IMAGE tcp_http SMP 4 TIMEOUT 600 QEMU_ARGS -m 1G
  EXPECT "^E2E: tcp_http settings ok" "^E2E: tcp_http fetches ok" "^E2E: tcp_http nc ok" "^E2E: tcp_http links ok" "^E2E: tcp_http ipv6 ok"
         "^E2E: tcp_http iperf ok"
  REJECT "E2E FAIL")
