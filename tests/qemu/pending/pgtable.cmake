# Kernel page tables after the switch-over: I/O ranges mapped with
# ioremap_page_range, address validity, and the image write-protected and its
# init memory freed at the end of start-up.
varno_qemu_test(NAME ktest.kernel_build.mm_pgtable_pending APPEND "ktest=mm_pgtable_pending" KTEST)
varno_qemu_test(NAME ktest.kernel_build.mm_pgtable_pending.nohugeiomap
  APPEND "ktest=mm_pgtable_pending nohugeiomap" KTEST)
varno_qemu_test(NAME boot.pgtable.rodata APPEND "debug" ALLOW panic
  EXPECT "Write protecting the kernel read-only data: [0-9]+k"
         "Freeing unused kernel memory: [0-9]+K"
         "Kernel panic - not syncing: No working init found.")
