# The integrity measurement architecture's rule language: parsing, matching and activating a policy.
varno_qemu_test(NAME ktest.ima_policy APPEND "ktest=ima_policy" KTEST)
# Measurement internals: template formats, field data and template digests, the duplicate rule
# of the list, the integrity cache, file digests, and appraisal verdicts over a tmpfs file.
varno_qemu_test(NAME ktest.ima APPEND "ktest=ima" KTEST)
