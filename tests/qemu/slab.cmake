# The slab allocator in the kernel: its suite, and a "slub_debug" boot in
# which a planted double free and a write past an object must be reported
# with the allocator's text.
varno_qemu_test(NAME ktest.mm.slab APPEND "ktest=slab" KTEST)
varno_qemu_test(NAME ktest.mm.slab_debug APPEND "slub_debug ktest=slab_debug" KTEST
  EXPECT "SLUB: HWalign=.*, Order=0-3, MinObjects=0"
         "BUG ktest_df \\(.*\\): Object already free"
         "FIX ktest_df: Object at 0x.* not freed"
         "BUG ktest_rz \\(.*\\): Redzone overwritten"
         "INFO: 0x[0-9a-f]+-0x[0-9a-f]+. First byte 0x42 instead of 0xcc"
         "FIX ktest_rz: Restoring 0x[0-9a-f]+-0x[0-9a-f]+=0xcc"
         "FIX ktest_rz: Object at 0x[0-9a-f]+ not freed")
