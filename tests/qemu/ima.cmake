# The integrity measurement architecture's rule language: parsing, matching and activating a policy,
# the contents of a policy file, and matching while the active list is switched (four processors).
# A boot of its own: its counting security module frees every audit-rule handle it is given, and a
# shared boot's other test modules hand out handles of their own (static ones, in the IPC suite).
varno_qemu_test(NAME ktest.ima_policy SMP 4 APPEND "ktest=ima_policy" KTEST ALONE)
# Measurement internals: template formats, field data and template digests, the duplicate rule
# of the list, the integrity cache, file digests, and appraisal verdicts over a tmpfs file.
varno_qemu_test(NAME ktest.ima APPEND "ktest=ima" KTEST)
