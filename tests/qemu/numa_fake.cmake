# NUMA emulation: "numa=fake=2" splits the one node of a machine without
# affinity tables into two, each with its node data and zone lists; over
# two physical nodes "numa=fake=4" hands the emulated ids out in turn, so
# emulated node 1 lies on the second physical node.
varno_qemu_test(NAME boot.numa_fake_2 SMP 2 MEM 512M APPEND "numa=fake=2" ALLOW panic
  EXPECT "^\\[[ 0-9.]+\\] Faking node 0 at \\[mem 0x0000000000000000-0x[0-9a-f]+\\] \\([0-9]+MB\\)$"
         "^\\[[ 0-9.]+\\] Faking node 1 at \\[mem 0x[0-9a-f]+-0x000000001ffdffff\\] \\([0-9]+MB\\)$"
         "NODE_DATA\\(0\\) allocated"
         "NODE_DATA\\(1\\) allocated"
         "Built 2 zonelists"
         "Kernel panic - not syncing: No working init found."
  REJECT "Faking node 2" "disabling emulation")
varno_qemu_test(NAME boot.numa_fake_4_two_nodes SMP 2 APPEND "numa=fake=4" ALLOW panic
  QEMU_ARGS ${VARNO_TWO_NODES}
  EXPECT "^\\[[ 0-9.]+\\] Faking node 0 at \\[mem 0x0000000000000000-0x0000000003ffffff\\] \\(64MB\\)$"
         "^\\[[ 0-9.]+\\] Faking node 1 at \\[mem 0x0000000008000000-0x000000000bffffff\\] \\(64MB\\)$"
         "^\\[[ 0-9.]+\\] Faking node 2 at \\[mem 0x0000000004000000-0x0000000007ffffff\\] \\(64MB\\)$"
         "^\\[[ 0-9.]+\\] Faking node 3 at \\[mem 0x000000000c000000-0x000000000ffdffff\\] \\([0-9]+MB\\)$"
         "NODE_DATA\\(3\\) allocated"
         "Built 4 zonelists"
         "Kernel panic - not syncing: No working init found."
  REJECT "disabling emulation")
