# Privileged operations by root, by uid 1000 and by uid 1000 holding just their capability; Warden's
# ptrace scopes 0 to 2. On a machine of its own, because both last until reboot, ptrace scope 3 and
# a raised securelevel with the operations it refuses.
varno_qemu_test(NAME ktest.uprog_security APPEND "ktest=uprog_security" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.uprog_security_final APPEND "ktest=uprog_security_final" KTEST ALONE TIMEOUT 300)
varno_qemu_test(NAME ktest.securityfs APPEND "ktest=securityfs" KTEST)
varno_qemu_test(NAME ktest.lsm_audit APPEND "ktest=lsm_audit,security_hooks" KTEST)
varno_qemu_test(NAME ktest.keys APPEND "ktest=keys" KTEST)
# Aegis namespace lookup by name: a live child namespace is found with a reference, one whose last
# reference is gone is not found; a profile's interface file opened after the profile's removal is
# refused rather than given its freed record.
varno_qemu_test(NAME ktest.aegis_ns APPEND "ktest=aegis_ns" KTEST)
