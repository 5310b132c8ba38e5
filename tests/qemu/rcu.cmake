# RCU in the running kernel: callbacks after readers, update-and-free stress,
# rcu_barrier, boosting of a blocked reader, idle tracking; on one and on four processors.
varno_qemu_test(NAME ktest.rcu APPEND "ktest=rcu" KTEST TIMEOUT 180)
varno_qemu_test(NAME ktest.rcu_smp4 SMP 4 APPEND "ktest=rcu" KTEST TIMEOUT 300)
# The boot lines of the tree set-up, and the tree dump on request.
varno_qemu_test(NAME rcu.boot_lines SMP 4 APPEND "rcutree.dump_tree=1" ALLOW panic
  EXPECT "Preemptible hierarchical RCU implementation\\."
         "RCU restricting CPUs from NR_CPUS=512 to nr_cpu_ids=4\\."
         "RCU kthread priority: 1\\."
         "RCU: Adjusting geometry for rcu_fanout_leaf=16, nr_cpu_ids=4"
         "rcu_node tree layout dump"
         "0:3 \\^0")
# A leaf fan-out below 2 is refused with a warning and the built-in one is kept.
varno_qemu_test(NAME rcu.fanout_leaf_rejected APPEND "rcutree.rcu_fanout_leaf=1" ALLOW panic warning
  EXPECT "Boot-time adjustment of leaf fanout to 1\\."
         "RCU: Adjusting geometry for rcu_fanout_leaf=1, nr_cpu_ids=1"
         "WARNING: CPU: 0 PID: 0 at kernel/rcu/tree\\.cpp")
