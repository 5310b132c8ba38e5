find_program(VARNO_TCPDUMP tcpdump PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VARNO_TCPDUMP)
  message(WARNING "tcpdump missing (scripts/install-deps.sh installs it): no e2e.tcpdump")
  return()
endif()
find_program(VARNO_STRACE strace PATHS /usr/bin NO_DEFAULT_PATH)
varno_e2e_check_suite(NAME tcpdump SMP 4 TIMEOUT 600 QEMU_ARGS -m 1G PROGRAMS pkt_filter_e2e
  FILES ${VARNO_MODULE_DIR}/dummy.ko:/lib/dummy.ko:644 tcpdump/passwd:/etc/passwd:644 tcpdump/group:/etc/group:644
  HOST_PROGRAMS ${VARNO_TCPDUMP} ${VARNO_STRACE} /sbin/ip /usr/bin/socat)
