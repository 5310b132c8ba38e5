# Neighbour tables: a test protocol's table on two test devices; entries,
# the state machine under its timers, collection, flushes, proxy entries,
# cached headers and the neighbour routing-netlink messages.
varno_qemu_test(NAME ktest.net.neigh APPEND "ktest=neigh" KTEST ICOUNT TIMEOUT 240)
