# The scheduler clock in the running kernel.
varno_qemu_test(NAME ktest.sched_clock APPEND "ktest=sched_clock" KTEST)
# The deadline class with real threads, root domains and domain building.
varno_qemu_test(NAME ktest.sched_dl APPEND "ktest=sched_dl" KTEST)
varno_qemu_test(NAME ktest.sched_topology APPEND "ktest=sched_topology" KTEST)
varno_qemu_test(NAME ktest.sched_topology_smp4 SMP 4 APPEND "ktest=sched_topology" KTEST)
# Four nodes of one processor each at six distinct distances, three of them
# in node 0's row, with scheduler debugging, which scans every row: the NUMA
# levels stay within their table of one distance per node.
varno_qemu_test(NAME ktest.sched_topology_numa4 SMP 4 MEM 512M APPEND "sched_debug ktest=sched_topology" KTEST
  QEMU_ARGS "-smp 4,sockets=4,cores=1,threads=1"
  "-object memory-backend-ram,id=m0,size=128M -object memory-backend-ram,id=m1,size=128M"
  "-object memory-backend-ram,id=m2,size=128M -object memory-backend-ram,id=m3,size=128M"
  "-numa node,nodeid=0,cpus=0,memdev=m0 -numa node,nodeid=1,cpus=1,memdev=m1"
  "-numa node,nodeid=2,cpus=2,memdev=m2 -numa node,nodeid=3,cpus=3,memdev=m3"
  "-numa dist,src=0,dst=1,val=20 -numa dist,src=0,dst=2,val=30 -numa dist,src=0,dst=3,val=40"
  "-numa dist,src=1,dst=2,val=50 -numa dist,src=1,dst=3,val=60 -numa dist,src=2,dst=3,val=70"
  EXPECT "ERROR: Node-0 not representative")
# "isolcpus=": a processor isolated from the first build (a take-down of
# another processor takes none of its real-time tasks), and a list with a
# number out of range refused whole.
varno_qemu_test(NAME ktest.sched_topology_isolcpus SMP 4 APPEND "isolcpus=3 ktest=sched_topology" KTEST)
varno_qemu_test(NAME ktest.sched_topology_isolcpus_bad SMP 4 APPEND "isolcpus=2,9999 ktest=sched_topology" KTEST
  EXPECT "sched: Error, all isolcpus= values must be between 0 and 4$")
varno_qemu_test(NAME ktest.sched_dl_smp4 SMP 4 APPEND "ktest=sched_dl" KTEST)
if(VARNO_QEMU_SOAK)
  # The priority-inheritance scenes repeated, on one processor and on four.
  varno_qemu_test(NAME soak.sched_dl_pi APPEND "ktest=sched_dl_soak" KTEST ALONE TIMEOUT 900)
  varno_qemu_test(NAME soak.sched_dl_pi.smp4 SMP 4 APPEND "ktest=sched_dl_soak" KTEST ALONE TIMEOUT 900)
endif()
