# Grace-period waits, expedited grace periods, rcu_sync and sleepable RCU in the running kernel.
varno_qemu_test(NAME ktest.rcu_waits APPEND "ktest=rcu_gp,rcu_sync,srcu" KTEST ICOUNT)
varno_qemu_test(NAME ktest.rcu_waits.smp4 SMP 4 APPEND "ktest=rcu_gp,rcu_sync,srcu" KTEST)
# A tree of two levels (two leaves of two CPUs), the fourth CPU held back at boot: it comes up
# for the first time under back-to-back expedited grace periods and takes part in later ones;
# then the expedited wake-up pass wakes every node's waiters for its own grace period even when
# a later one ends while the pass runs.
varno_qemu_test(NAME ktest.rcu_waits.fanout2 SMP 4 APPEND "ktest=rcu_gp rcutree.rcu_fanout_leaf=2 maxcpus=3" KTEST)
