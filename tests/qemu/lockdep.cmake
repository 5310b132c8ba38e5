# Lock guards and lockdep_assert_held() on the running test image.
varno_qemu_test(NAME ktest.lockdep APPEND "ktest=lockdep" KTEST)
varno_qemu_test(NAME ktest.lockdep_smp4 SMP 4 APPEND "ktest=lockdep" KTEST)
# An assertion on a lock the caller does not hold warns, naming the lock and the line.
varno_qemu_test(NAME ktest.lockdep_warn APPEND "ktest=lockdep_warn" KTEST
  EXPECT "WARNING: CPU: [0-9]+ PID: [0-9]+ at tests/kernel/lockdep_ktest.cpp:[0-9]+"
         "lock &test_raw_lock is not held"
         "lock &test_mutex is not held"
  ALLOW warning)
