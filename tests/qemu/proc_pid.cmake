# The per-process /proc files from user programs: status, stat and statm fields against what the program knows,
# the attribute files, maps and smaps lines after mmap, mprotect and munmap, pagemap and soft-dirty bits, mem,
# environ, cmdline and auxv (long arguments, another user's refusal, a target that exits while being read), and
# the SwapPss of a swap slot a forked child shares.
varno_qemu_test(NAME ktest.uprog_proc APPEND "ktest=uprog_proc" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.uprog_proc_smp4 SMP 4 APPEND "ktest=uprog_proc" KTEST TIMEOUT 300)
