# Debian's iproute2 (ip, ss, genl) on four processors, each script in a
# network namespace of its own where it changes things: links of the dummy
# module with their detailed, statistics and JSON listings and a monitor in
# the background (iproute/10-links.sh); IPv4 and IPv6 addresses with their
# lifetimes (iproute/20-addrs.sh); routes in several tables with metrics,
# rules, neighbours, neighbour tables, multicast addresses and a batch
# (iproute/30-routes.sh); named namespaces (iproute/40-netns.sh); and ss over
# real sockets of every family, with TCP's metrics over generic netlink
# (iproute/50-sockets.sh).
find_program(VARNO_IPROUTE_IP ip PATHS /bin NO_DEFAULT_PATH)
find_program(VARNO_IPROUTE_SS ss PATHS /bin NO_DEFAULT_PATH)
find_program(VARNO_IPROUTE_GENL genl PATHS /usr/sbin NO_DEFAULT_PATH)
find_program(VARNO_SOCAT socat PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VARNO_IPROUTE_IP OR NOT VARNO_IPROUTE_SS OR NOT VARNO_IPROUTE_GENL OR NOT VARNO_SOCAT)
  message(WARNING "iproute2 or socat missing (scripts/install-deps.sh installs them): no e2e.iproute")
  return()
endif()
varno_e2e_check_suite(NAME iproute SMP 4 TIMEOUT 300 FILES ${VARNO_MODULE_DIR}/dummy.ko:/lib/dummy.ko:644
  HOST_PROGRAMS ${VARNO_IPROUTE_IP} ${VARNO_IPROUTE_SS} ${VARNO_IPROUTE_GENL} ${VARNO_SOCAT})
