# Counting semaphores with sleeping waiters: hand-over order, interrupted and timed-out waits.
varno_qemu_test(NAME ktest.semaphore APPEND "ktest=semaphore" KTEST)
