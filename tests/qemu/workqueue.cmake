# Work queues in the running kernel: queueing, cancelling, flushing, worker pools, rescuers;
# the state dump shows a busy queue with a flush barrier behind its running item.
varno_qemu_test(NAME ktest.workqueue APPEND "ktest=workqueue" KTEST
  EXPECT "Showing busy workqueues and worker pools:"
         "workqueue wq_test_show: flags=0x0"
         "pwq [0-9]+: cpus=0 node=0 flags=0x0 nice=0 active=1/256"
         "in-flight: [0-9]+:.* BAR\\([0-9]+\\)"
         "pool [0-9]+: cpus=0 node=0 flags=0x0 nice=0 hung=[0-9]+s workers=[0-9]+"
         "Workqueue: wq_test_show .* \\(wq-desc 7\\)")
# Per-CPU work on every processor, non-reentrance across pools, and a processor going down and up.
varno_qemu_test(NAME ktest.workqueue_smp2 SMP 2 APPEND "ktest=workqueue" KTEST)
varno_qemu_test(NAME ktest.workqueue_smp4 SMP 4 APPEND "ktest=workqueue" KTEST)
# Two NUMA nodes: unbound queues get a link per node.
varno_qemu_test(NAME ktest.workqueue_numa SMP 4 MEM 512M APPEND "ktest=workqueue" KTEST
  QEMU_ARGS "-smp 4,sockets=2,cores=2,threads=1"
            "-object memory-backend-ram,id=m0,size=256M -object memory-backend-ram,id=m1,size=256M"
            "-numa node,nodeid=0,cpus=0-1,memdev=m0" "-numa node,nodeid=1,cpus=2-3,memdev=m1")
# With the slab's debug checks, destroyed queues leave no freed object linked on a list.
varno_qemu_test(NAME ktest.workqueue_slub_debug SMP 4 APPEND "slub_debug=F ktest=workqueue" KTEST
  REJECT "still linked on a list")
# Queueing on a draining queue from outside it warns once and drops the request,
# leaving the item idle: it queues again after the drain and cancels return.
varno_qemu_test(NAME ktest.workqueue_warn APPEND "ktest=workqueue_warn" KTEST ALLOW warning
  EXPECT "WARNING: CPU: [0-9]+ PID: [0-9]+ at .*__queue_work")
