# NUMA balancing's decisions: scan-period adaptation, placement passes, the
# page-migration filter, groups, and the move toward the preferred node; on
# one node (no NUMA domain) and on the two-node machine, where the move runs
# in its own boot.
varno_qemu_test(NAME ktest.numa_balance APPEND "ktest=numa_balance" KTEST)
# Its move toward the preferred node needs both processors to itself: never in a shared boot.
varno_qemu_test(NAME ktest.numa_balance_two_nodes SMP 2 APPEND "ktest=numa_balance" KTEST ALONE QEMU_ARGS ${VARNO_TWO_NODES})
