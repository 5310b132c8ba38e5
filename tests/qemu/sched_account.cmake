# Tick accounting into the task and per-processor counters, the adjusted user/system split.
varno_qemu_test(NAME ktest.sched_account APPEND "ktest=sched_account" KTEST ICOUNT)
