# Boot memory with "memblock=debug" (any value holding "debug" switches it on):
# the edits and zeroed allocations are logged with their callers, and the
# firmware map's ranges are dumped once they are in.
varno_qemu_test(NAME boot.memblock_debug APPEND "memblock=xdebugx" ALLOW panic
  EXPECT "memblock_add: \\[0x00000000100000-0x[0-9a-f]+\\] flags 0x0 [A-Za-z_][A-Za-z0-9_.]*\\+0x[0-9a-f]+/0x[0-9a-f]+$"
         "memblock_reserve: \\[0x00000000000000-0x0000000000ffff\\] flags 0x0 [A-Za-z_][A-Za-z0-9_.]*\\+0x[0-9a-f]+/0x[0-9a-f]+$"
         "^\\[[ 0-9.]+\\] MEMBLOCK configuration:$"
         "^\\[[ 0-9.]+\\]  memory size = 0x[0-9a-f]+ reserved size = 0x[0-9a-f]+$"
         "^\\[[ 0-9.]+\\]  memory.cnt  = 0x2$"
         "^\\[[ 0-9.]+\\]  memory\\[0x0\\]\t\\[0x00000000001000-0x0000000009efff\\], 0x9e000 bytes flags: 0x0$"
         "^\\[[ 0-9.]+\\]  reserved.cnt  = 0x[0-9a-f]+$"
         "memblock_virt_alloc_try_nid: [0-9]+ bytes align=0x[0-9a-f]+ nid=-1 from=0x0 max_addr=0x0 [A-Za-z_][A-Za-z0-9_.]*\\+0x[0-9a-f]+/0x[0-9a-f]+$"
         "memblock_virt_alloc_try_nid_nopanic: [0-9]+ bytes align=0x[0-9a-f]+ nid=[-0-9]+ from=0x[0-9a-f]+ max_addr=0x[0-9a-f]+ [A-Za-z_][A-Za-z0-9_.]*\\+0x[0-9a-f]+/0x[0-9a-f]+$"
         "Kernel panic - not syncing: No working init found.")
# Without the option boot memory stays silent.
varno_qemu_test(NAME boot.memblock_quiet APPEND "memblock=quiet" ALLOW panic
  EXPECT "Kernel panic - not syncing: No working init found."
  REJECT "MEMBLOCK configuration" "memblock_add:" "memblock_virt_alloc_try_nid")

# NUMA set-up (the two-node machine VARNO_TWO_NODES, CMakeLists.txt).
# Two nodes: processors and memory of both are read, node 0's two ranges
# around the legacy hole merge, both nodes get their node data, and boot
# memory carries the node ids.
varno_qemu_test(NAME boot.numa_two_nodes SMP 2 APPEND "memblock=debug loglevel=8" ALLOW panic
  QEMU_ARGS ${VARNO_TWO_NODES}
  EXPECT "SRAT: PXM 0 -> APIC 0x00 -> Node 0$"
         "SRAT: PXM 1 -> APIC 0x01 -> Node 1$"
         "ACPI: SRAT: Node 1 PXM 1 \\[mem 0x08000000-0x0fffffff\\]$"
         "NUMA: Node 0 \\[mem 0x00000000-0x0009ffff\\] \\+ \\[mem 0x00100000-0x07ffffff\\] -> \\[mem 0x00000000-0x07ffffff\\]$"
         "NUMA: Initialized distance table, cnt=2$"
         "NODE_DATA\\(0\\) allocated \\[mem 0x0[0-7][0-9a-f]+-0x07ffffff\\]$"
         "NODE_DATA\\(1\\) allocated \\[mem 0x0[89a-f][0-9a-f]+-0x0[89a-f][0-9a-f]+\\]$"
         " memory\\[0x2\\]\t\\[0x00000008000000-0x0000000ffdffff\\], 0x7fe0000 bytes on node 1 flags: 0x0$"
         "Kernel panic - not syncing: No working init found."
  REJECT "No NUMA configuration found" "NUMA turned off" "SRAT not used" "    NODE_DATA")
# A node smaller than 4 MiB gets no node data and stays offline.
varno_qemu_test(NAME boot.numa_tiny_node SMP 2 ALLOW panic
  QEMU_ARGS "-object memory-backend-ram,id=m0,size=254M -object memory-backend-ram,id=m1,size=2M"
            "-numa node,nodeid=0,cpus=0,memdev=m0" "-numa node,nodeid=1,cpus=1,memdev=m1"
  EXPECT "ACPI: SRAT: Node 1 PXM 1 \\[mem 0x0fe00000-0x0fffffff\\]$"
         "NODE_DATA\\(0\\) allocated"
         "Kernel panic - not syncing: No working init found."
  REJECT "NODE_DATA\\(1\\)")
# "numa=off" (and a machine without affinity tables) fall back to one node over all memory.
varno_qemu_test(NAME boot.numa_off SMP 2 APPEND "numa=off" ALLOW panic QEMU_ARGS ${VARNO_TWO_NODES}
  EXPECT "^\\[[ 0-9.]+\\] NUMA turned off$"
         "^\\[[ 0-9.]+\\] Faking a node at \\[mem 0x0000000000000000-0x000000000ffdffff\\]$"
         "NODE_DATA\\(0\\) allocated"
         "Kernel panic - not syncing: No working init found."
  REJECT "SRAT:" "NODE_DATA\\(1\\)")
varno_qemu_test(NAME boot.numa_none ALLOW panic
  EXPECT "^\\[[ 0-9.]+\\] No NUMA configuration found$"
         "^\\[[ 0-9.]+\\] Faking a node at \\[mem 0x0000000000000000-0x000000000ffdffff\\]$"
         "Kernel panic - not syncing: No working init found.")
# "numa=noacpi" ignores the affinity tables.
varno_qemu_test(NAME boot.numa_noacpi SMP 2 APPEND "numa=noacpi" ALLOW panic QEMU_ARGS ${VARNO_TWO_NODES}
  EXPECT "^\\[[ 0-9.]+\\] No NUMA configuration found$"
         "Kernel panic - not syncing: No working init found."
  REJECT "SRAT:")

# The live registry and node set-up at the end of start-up, on one node and on two.
varno_qemu_test(NAME ktest.kernel_build.mm_memblock APPEND "ktest=mm_memblock" KTEST)
varno_qemu_test(NAME ktest.kernel_build.mm_memblock_two_nodes SMP 2 APPEND "ktest=mm_memblock" KTEST
  QEMU_ARGS ${VARNO_TWO_NODES})
# Each processor of the two nodes is on its own node (from its APIC id and the
# affinity table), also the second one.
varno_qemu_test(NAME ktest.numa_cpu_nodes SMP 2 APPEND "ktest=numa_cpu_nodes" KTEST QEMU_ARGS ${VARNO_TWO_NODES})
