# Page attributes and ioremap after the switch-over (real page allocator,
# vmalloc areas and kernel page tables).
varno_qemu_test(NAME ktest.kernel_build.mm_cpa APPEND "ktest=mm_cpa" KTEST)
# Refusing RAM warns once by design.
varno_qemu_test(NAME ktest.kernel_build.mm_cpa_warn APPEND "ktest=mm_cpa_warn"
  KTEST EXPECT "ioremap on RAM at 0x[0-9a-f]+ - 0x[0-9a-f]+" ALLOW warning)
