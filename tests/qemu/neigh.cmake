# Neighbour tables: a test protocol's table on two test devices; entries,
# the state machine under its timers, collection, flushes, proxy entries,
# cached headers and the neighbour routing-netlink messages.
varno_qemu_test(NAME ktest.net.neigh APPEND "ktest=neigh" KTEST ICOUNT TIMEOUT 240)
# The settings directories of the neighbour parameter records under
# /proc/sys/net/ipv4/neigh and /proc/sys/net/ipv6/neigh: a device's rows
# written and read back (units, ranges, queue length in packets and bytes, a
# new base reachable time), the rows of device and default directories, and
# default values reaching the devices that never set them (and not a device
# given an IPv4 address).
varno_qemu_test(NAME ktest.net.neigh_sysctl APPEND "ktest=neigh_sysctl" KTEST)
