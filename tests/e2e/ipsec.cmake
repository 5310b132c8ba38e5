# Debian's iproute2 driving the IPsec framework as an administrator does, at
# four processors, in network namespaces of their own with both ends on lo
# (the system has no device pair).
find_program(VARNO_IPROUTE_IP ip PATHS /bin NO_DEFAULT_PATH)
find_program(VARNO_SOCAT socat PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VARNO_IPROUTE_IP OR NOT VARNO_SOCAT)
  message(WARNING "iproute2 or socat missing (scripts/install-deps.sh installs them): no e2e.ipsec")
  return()
endif()
varno_e2e_check_suite(NAME ipsec SMP 4 TIMEOUT 600 QEMU_ARGS -m 1G FILES ipsec/protocols:/etc/protocols:644
  HOST_PROGRAMS ${VARNO_IPROUTE_IP} ${VARNO_SOCAT})
