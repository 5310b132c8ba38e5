# The slab allocator in the kernel: its suite, and a "slub_debug" boot in
# which a planted double free must be reported with the allocator's text.
varno_qemu_test(NAME ktest.mm.slab APPEND "ktest=slab" KTEST)
varno_qemu_test(NAME ktest.mm.slab_debug APPEND "slub_debug ktest=slab_debug" KTEST
  EXPECT "SLUB: HWalign=.*, Order=0-3, MinObjects=0"
         "BUG ktest_df \\(.*\\): Object already free"
         "FIX ktest_df: Object at 0x.* not freed")
