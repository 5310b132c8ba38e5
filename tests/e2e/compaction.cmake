# Compaction from user space: the vm settings, the all-node and per-node
# triggers and the counters they move, and the per-node threads.
varno_e2e_check_suite(NAME compaction SMP 2)
