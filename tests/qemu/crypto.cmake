# The crypto API: /proc/crypto with every self-test passed, templates built on demand, failed
# self-tests and better implementations, the compressor and cipher front ends.
varno_qemu_test(NAME ktest.crypto APPEND "ktest=crypto" KTEST)
