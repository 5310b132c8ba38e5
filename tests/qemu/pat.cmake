# Page-attribute table start-up under TCG's "max" processor (which has PAT):
# the register is programmed with the kernel's value and the layout logged.
varno_qemu_test(NAME boot.pat
  ALLOW panic
  EXPECT "x86/PAT: Configuration \\[0-7\\]: WB  WC  UC- UC  WB  WC  UC- WT  "
  REJECT "x86/PAT: PAT" "WARNING:")
# "nopat": the register is left to the firmware (which leaves the power-on
# value) and the tables follow what it holds.
varno_qemu_test(NAME boot.pat_nopat APPEND "nopat"
  ALLOW panic
  EXPECT "x86/PAT: PAT support disabled."
         "x86/PAT: Configuration \\[0-7\\]: WB  WT  UC- UC  WB  WT  UC- UC  "
  REJECT "x86/PAT: Configuration \\[0-7\\]: WB  WC  UC- UC  WB  WC  UC- WT  ")
varno_qemu_test(NAME ktest.kernel_build.mm_pat APPEND "ktest=mm_pat" KTEST)
# Memory types of PFN mappings and /dev/mem, and the debugfs listing.
varno_qemu_test(NAME ktest.kernel_build.mm_pat_track APPEND "ktest=mm_pat_track" KTEST)
# Memory and DMA pools on the running kernel.
varno_qemu_test(NAME ktest.kernel_build.mm_pools APPEND "ktest=mm_pools" KTEST)

# Page attributes and ioremap after the switch-over (real page allocator,
# vmalloc areas and kernel page tables).
varno_qemu_test(NAME ktest.kernel_build.mm_cpa APPEND "ktest=mm_cpa" KTEST)
# Refusing RAM warns once by design.
varno_qemu_test(NAME ktest.kernel_build.mm_cpa_warn APPEND "ktest=mm_cpa_warn"
  KTEST EXPECT "ioremap on RAM at 0x[0-9a-f]+ - 0x[0-9a-f]+" ALLOW warning)
