# The integrity measurement architecture's rule language: parsing, matching and activating a policy,
# the contents of a policy file, and matching while the active list is switched (four processors).
# With the IPC security suite after it, whose test module hands out static audit-rule handles: the
# counting module's hooks see those rules too and must neither match nor free them.
varno_qemu_test(NAME ktest.ima_policy SMP 4 APPEND "ktest=ima_policy,ipc_security" KTEST ALONE)
# Measurement internals: template formats, field data and template digests, the duplicate rule
# of the list, the integrity cache, file digests, and appraisal verdicts over a tmpfs file.
varno_qemu_test(NAME ktest.ima APPEND "ktest=ima" KTEST)
