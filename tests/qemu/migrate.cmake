# Page migration: anonymous, shared and page-cache pages moved with their
# contents, mappings and cache slots; the per-page outcomes and non-LRU
# movable pages. On the two-node machine every move crosses nodes.
varno_qemu_test(NAME ktest.migrate APPEND "ktest=migrate" KTEST)
varno_qemu_test(NAME ktest.migrate_two_nodes SMP 2 APPEND "ktest=migrate" KTEST QEMU_ARGS ${VARNO_TWO_NODES})
# The scheduler core's task moves and swaps, and the preferred node, on three processors.
# Its running-task exchange needs two processors to itself and a third to watch from:
# never in a shared boot.
varno_qemu_test(NAME ktest.sched_numa SMP 3 APPEND "ktest=sched_numa" KTEST ALONE)
# move_pages on huge pages from a user program, with a pool on both nodes.
varno_qemu_test(NAME ktest.uprog_numa_move_two_nodes SMP 2 APPEND "ktest=uprog_numa_move hugepages=8" KTEST
  QEMU_ARGS ${VARNO_TWO_NODES})
