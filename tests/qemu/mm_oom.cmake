# Shrinkers, the list_lru and the out-of-memory killer's early exits, on one
# and on four processors (they also run in the shared ktest=all boots).
foreach(smp 1 4)
  varno_qemu_test(NAME ktest.mm_shrinker.smp${smp} SMP ${smp} APPEND "ktest=mm_shrinker,mm_oom" KTEST)
endforeach()
