# Interval timers, POSIX clocks and timers, CPU-time and alarm timers (timing: single CPU under icount).
varno_qemu_test(NAME ktest.ptime APPEND "ktest=ptime" KTEST ICOUNT TIMEOUT 300)
