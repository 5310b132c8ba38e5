# The crypto API: /proc/crypto with every self-test passed, templates built on demand, failed
# self-tests and better implementations, the compressor and cipher front ends, spawns and verdicts
# racing removals, re-registration of a listed record, the request queue and hash size limits.
varno_qemu_test(NAME ktest.crypto APPEND "ktest=crypto" KTEST)
# The AEAD kind and its IV-generator base, the self-test procedures of AEADs, the shared default
# random-number generator, and the public-key and key-agreement kinds, over the suite's own algorithms.
varno_qemu_test(NAME ktest.crypto_aead APPEND "ktest=crypto_aead" KTEST)
