# The kernel page tables: NX reported, the direct map built from the brk
# buffer at start-up, and the in-kernel suite over the live tables.
varno_qemu_test(NAME boot.pgtable APPEND "debug"
  ALLOW panic
  EXPECT "NX \\(Execute Disable\\) protection: active"
         "BRK \\[0x[0-9a-f]{8}, 0x[0-9a-f]{8}\\] PGTABLE"
         "Kernel panic - not syncing: No working init found.")
varno_qemu_test(NAME boot.pgtable.noexec_off APPEND "noexec=off nogbpages"
  ALLOW panic
  EXPECT "NX \\(Execute Disable\\) protection: disabled by kernel command line option"
         "x86/mm: Checked W\\+X mappings: skipped, no-execute protection is not in use."
         "Kernel panic - not syncing: No working init found."
  REJECT "Using GB pages for direct mapping")
varno_qemu_test(NAME ktest.kernel_build.mm_pgtable APPEND "ktest=mm_pgtable" KTEST)
varno_qemu_test(NAME ktest.kernel_build.mm_pgtable.nogbpages APPEND "ktest=mm_pgtable nogbpages" KTEST)
# Above 4 GiB: 1 GiB entries where the processor has them, the PCI hole left out.
varno_qemu_test(NAME ktest.kernel_build.mm_pgtable.5g MEM 5G APPEND "ktest=mm_pgtable" KTEST)

# Kernel page tables after the switch-over: I/O ranges mapped with
# ioremap_page_range, address validity, and the image write-protected and its
# init memory freed at the end of start-up.
varno_qemu_test(NAME ktest.kernel_build.mm_pgtable_pending APPEND "ktest=mm_pgtable_pending" KTEST)
varno_qemu_test(NAME ktest.kernel_build.mm_pgtable_pending.nohugeiomap
  APPEND "ktest=mm_pgtable_pending nohugeiomap" KTEST)
varno_qemu_test(NAME boot.pgtable.rodata APPEND "debug" ALLOW panic
  EXPECT "Write protecting the kernel read-only data: [0-9]+k"
         "Freeing unused kernel memory: [0-9]+K"
         "x86/mm: Checked W\\+X mappings: passed, no W\\+X pages found."
         "Kernel panic - not syncing: No working init found.")
# The finished kernel: text and read-only data refuse writes, data is
# no-execute; a jump into data ends in the page-fault oops (instruction fetch
# from a present page: error 0x11).
varno_qemu_test(NAME ktest.kernel_build.mm_protect APPEND "ktest=mm_protect" KTEST)
varno_qemu_test(NAME boot.mm_protect_exec APPEND "ktest=mm_protect_exec"
  ALLOW oops panic
  EXPECT "Write protecting the kernel read-only data"
         "kernel tried to execute NX-protected page - exploit attempt\\? \\(uid: 0\\)"
         "BUG: unable to handle kernel paging request at ffffffff8[0-9a-f]+$"
         "Oops: 0011 \\[#1\\]"
         "CR2: ffffffff8[0-9a-f]+$")
# The page-table dump's format, regions and line limits, the live tables
# dumped, and the W+X check on the finished kernel; "mm_ptdump_wx" maps two
# writable, executable pages: both are counted and warned about once.
varno_qemu_test(NAME ktest.kernel_build.mm_ptdump APPEND "ktest=mm_ptdump" KTEST)
varno_qemu_test(NAME ktest.kernel_build.mm_ptdump_wx APPEND "ktest=mm_ptdump_wx" KTEST ALLOW warning
  EXPECT "x86/mm: Found insecure W\\+X mapping at address"
         "x86/mm: Checked W\\+X mappings: FAILED, 2 W\\+X pages found.")
