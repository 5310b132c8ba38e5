# Counters, fragments and exact allocations on one and on four processors.
foreach(smp 1 4)
  varno_qemu_test(NAME ktest.mm_vmstat.smp${smp} SMP ${smp} APPEND "ktest=mm_vmstat" KTEST)
endforeach()

# The boot memory test: every pattern once over the free memory, nothing bad.
varno_qemu_test(NAME boot.memtest MEM 128M APPEND "memtest" ALLOW panic
  EXPECT "^\\[[ 0-9.]+\\] early_memtest: # of tests: 17$"
         "^\\[[ 0-9.]+\\]   0x[0-9a-f]{16} - 0x[0-9a-f]{16} pattern 5641524e4f726c7a$"
         "^\\[[ 0-9.]+\\]   0x[0-9a-f]{16} - 0x[0-9a-f]{16} pattern 0000000000000000$"
  REJECT "bad mem addr")
