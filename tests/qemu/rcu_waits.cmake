# Grace-period waits, expedited grace periods, rcu_sync and sleepable RCU in the running kernel.
varno_qemu_test(NAME ktest.rcu_waits APPEND "ktest=rcu_gp,rcu_sync,srcu" KTEST ICOUNT)
varno_qemu_test(NAME ktest.rcu_waits.smp4 SMP 4 APPEND "ktest=rcu_gp,rcu_sync,srcu" KTEST)
