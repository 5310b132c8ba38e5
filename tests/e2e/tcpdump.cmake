# Debian's tcpdump on packet sockets, four processors: captures with
# filters side by side on lo over a known mix of traffic, their statistics
# against what they printed (tcpdump/10-counts.sh); files written and read
# back, snap length, link headers, nanosecond time stamps, ring versions
# (20-files.sh); the dummy module's device with its promiscuity count,
# directions, the any device and a device brought down and deleted
# (30-dummy.sh); drops of a stopped capture accounted for (40-drops.sh);
# a TCP transfer and 802.1Q tags captured faithfully (45-fidelity.sh);
# tcpdump's programs on a socket of our own, refused programs, the filter
# lock and a capture in a namespace of its own (50-filters.sh,
# pkt_filter_e2e). Debian's ip (for the
# promiscuity count and a second dummy device), strace and socat come
# along. About 70 s alone (most of it the second each version-3 ring
# takes to hand its block over when a capture is stopped).
find_program(VARNO_TCPDUMP tcpdump PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VARNO_TCPDUMP)
  message(WARNING "tcpdump missing (scripts/install-deps.sh installs it): no e2e.tcpdump")
  return()
endif()
find_program(VARNO_STRACE strace PATHS /usr/bin NO_DEFAULT_PATH)
find_program(VARNO_SOCAT socat PATHS /usr/bin NO_DEFAULT_PATH)
find_program(VARNO_IPROUTE ip PATHS /sbin NO_DEFAULT_PATH)
if(NOT VARNO_STRACE OR NOT VARNO_SOCAT OR NOT VARNO_IPROUTE)
  message(WARNING "strace, socat or iproute2 missing (scripts/install-deps.sh installs them): no e2e.tcpdump")
  return()
endif()
varno_e2e_check_suite(NAME tcpdump SMP 4 TIMEOUT 600 QEMU_ARGS -m 1G PROGRAMS pkt_filter_e2e
  FILES ${VARNO_MODULE_DIR}/dummy.ko:/lib/dummy.ko:644 tcpdump/passwd:/etc/passwd:644 tcpdump/group:/etc/group:644
  HOST_PROGRAMS ${VARNO_TCPDUMP} ${VARNO_STRACE} ${VARNO_IPROUTE} ${VARNO_SOCAT})
