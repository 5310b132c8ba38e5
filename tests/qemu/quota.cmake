# Disk quotas on the test module's file system: usage, limits, grace periods and
# their netlink warnings, chown, on/off/suspend/resume, reservations, the record
# cache and its counters, the reporting commands and their permissions.
varno_qemu_test(NAME ktest.quota APPEND "ktest=quota" KTEST)
