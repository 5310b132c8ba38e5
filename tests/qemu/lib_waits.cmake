# Library waits, per-task fault state, bottom-half bucket locks and sequence
# locks against the real scheduler and softirqs, on two processors.
varno_qemu_test(NAME ktest.kernel_build.lib_waits SMP 2
  APPEND "ktest=klist_wait,percpu_ida_wait,pagefault_task,rhashtable_bh,seqlock" KTEST)
