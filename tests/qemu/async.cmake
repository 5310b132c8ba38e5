# Asynchronous function calls on the unbound work queue.
varno_qemu_test(NAME ktest.async APPEND "ktest=async" KTEST)
