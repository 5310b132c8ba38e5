# Memory policies: the task-policy call, interleave choices, rebinding and
# shared-policy ranges on one node; placement of pages by policy on the
# two-node machine (VARNO_TWO_NODES, CMakeLists.txt), where the boot task's
# interleave over both nodes is set up and reset again; its two processors
# also race a shared-policy split against updates of the same range.
varno_qemu_test(NAME ktest.mempolicy APPEND "ktest=mempolicy" KTEST)
varno_qemu_test(NAME ktest.mempolicy_two_nodes SMP 2 APPEND "ktest=mempolicy,mempolicy_placement" KTEST
  QEMU_ARGS ${VARNO_TWO_NODES})
# Start-up on two nodes: the boot task interleaves over both (failing, it
# would say so) and automatic NUMA balancing is off unless the option says.
varno_qemu_test(NAME boot.mempolicy_two_nodes SMP 2 ALLOW panic QEMU_ARGS ${VARNO_TWO_NODES}
  EXPECT "mempolicy: Disabling automatic NUMA balancing. Configure with numa_balancing= or the kernel.numa_balancing sysctl$"
         "Kernel panic - not syncing: No working init found."
  REJECT "interleaving failed" "Unable to parse numa_balancing=")
varno_qemu_test(NAME boot.mempolicy_balancing_enable SMP 2 APPEND "numa_balancing=enable" ALLOW panic
  QEMU_ARGS ${VARNO_TWO_NODES}
  EXPECT "Kernel panic - not syncing: No working init found."
  REJECT "interleaving failed" "automatic NUMA balancing" "Unable to parse numa_balancing=")
varno_qemu_test(NAME boot.mempolicy_balancing_bad APPEND "numa_balancing=maybe" ALLOW panic
  EXPECT "mempolicy: Unable to parse numa_balancing=$" "Kernel panic - not syncing: No working init found.")
# mbind and get_mempolicy on areas of a real address space; on two nodes the
# faulted pages follow the areas' policies.
varno_qemu_test(NAME ktest.mempolicy_range APPEND "ktest=mempolicy_range" KTEST)
varno_qemu_test(NAME ktest.mempolicy_range_two_nodes SMP 2 APPEND "ktest=mempolicy_range,mempolicy_range_placement"
  KTEST QEMU_ARGS ${VARNO_TWO_NODES})
# Huge pages by policy on two nodes: faults bound to a node, the pool grown on the writer's policy nodes
# or through one node's own count.
varno_qemu_test(NAME ktest.hugetlb_policy_two_nodes SMP 2 APPEND "ktest=hugetlb_policy hugepages=8" KTEST
  QEMU_ARGS ${VARNO_TWO_NODES})
