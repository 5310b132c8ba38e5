# Machine checks: grading, the record pool, the log and the poller (in-kernel suite "mce"), on 1 and 4
# processors; the "mce" boot options in a boot of their own.
varno_qemu_test(NAME ktest.mce APPEND "ktest=mce" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.mce_smp4 SMP 4 APPEND "ktest=mce" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.mce_options APPEND "ktest=mce_options mce=2,500000 mce=dont_log_ce mce=foo" KTEST
  EXPECT "mce: mce argument foo ignored. Please use /sys" TIMEOUT 300)
