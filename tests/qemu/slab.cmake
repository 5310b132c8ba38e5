# The slab allocator in the kernel: its suite, and a "slub_debug" boot in
# which a planted double free, a write past an object and the free of an
# object still on a list must be reported with the allocator's text.
varno_qemu_test(NAME ktest.mm.slab APPEND "ktest=slab" KTEST)
varno_qemu_test(NAME ktest.mm.slab_debug APPEND "slub_debug ktest=slab_debug" KTEST
  EXPECT "SLUB: HWalign=.*, Order=0-3, MinObjects=0"
         "BUG ktest_df \\(.*\\): Object already free"
         "FIX ktest_df: Object at 0x.* not freed"
         "BUG ktest_rz \\(.*\\): Redzone overwritten"
         "INFO: 0x[0-9a-f]+-0x[0-9a-f]+. First byte 0x42 instead of 0xcc"
         "FIX ktest_rz: Restoring 0x[0-9a-f]+-0x[0-9a-f]+=0xcc"
         "FIX ktest_rz: Object at 0x[0-9a-f]+ not freed"
         "BUG ktest_ln \\(.*\\): Object still linked on a list at offset 8"
         "BUG ktest_ln \\(.*\\): Object still linked on a list at offset 24"
         "BUG ktest_ln \\(.*\\): Object still linked on a list at offset 40"
         "FIX ktest_ln: Object at 0x[0-9a-f]+ not freed")
# Two nodes (VARNO_TWO_NODES, memblock.cmake): an allocation for any node takes
# another node's partial slab as the cache's remote_node_defrag_ratio allows.
varno_qemu_test(NAME ktest.mm.slab_nodes SMP 2 APPEND "ktest=slab_nodes" KTEST QEMU_ARGS ${VARNO_TWO_NODES})
