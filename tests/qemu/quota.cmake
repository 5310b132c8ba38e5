# Disk quotas on the test module's file system: usage, limits, grace periods and
# their netlink warnings, chown, on/off/suspend/resume, reservations, the record
# cache and its counters, the reporting commands and their permissions.
varno_qemu_test(NAME ktest.quota APPEND "ktest=quota" KTEST)
varno_qemu_test(NAME ktest.quota_smp4 SMP 4 APPEND "ktest=quota" KTEST)
