# Identity, group and process-attribute calls, prctl and the 32-bit entries, called from in-kernel suites.
varno_qemu_test(NAME ktest.ident APPEND "ktest=ident" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.sysattr APPEND "ktest=sysattr" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.sysattr_smp4 SMP 4 APPEND "ktest=sysattr,ident" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.prctl APPEND "ktest=prctl" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.compat APPEND "ktest=compat" KTEST TIMEOUT 300)
