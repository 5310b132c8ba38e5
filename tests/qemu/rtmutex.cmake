# The priority-inheriting locks with kernel threads on one processor.
varno_qemu_test(NAME ktest.rtmutex APPEND "ktest=rtmutex" KTEST)
# Lock misuse and the chain-depth limit report by design.
varno_qemu_test(NAME ktest.rtmutex_warn APPEND "ktest=rtmutex_warn" KTEST
  EXPECT "rt_mutex_unlock of a lock owned by another task"
         "Maximum lock depth -1 reached task: rtm-dhigh \\([0-9]+\\)"
  ALLOW warning)
# Futexes: wait/wake, requeue, wake-op, PI with boosting, robust lists.
varno_qemu_test(NAME ktest.futex APPEND "ktest=futex" KTEST)
# The same on two processors: waiters, wakers and lock holders run at once.
varno_qemu_test(NAME ktest.futex_smp SMP 2 APPEND "ktest=futex" KTEST)
# A restarted timed wait keeps its first deadline: measured in guest time.
varno_qemu_test(NAME ktest.futex_time APPEND "ktest=futex_time" KTEST ICOUNT)
