# NUMA from user space on the two-node machine (VARNO_TWO_NODES of
# tests/qemu/CMakeLists.txt, repeated here: the e2e tree is configured
# apart): moving pages with move_pages and migrate_pages; automatic NUMA
# balancing moving a process's memory to the node it runs on; cpusets
# confining and moving a process's memory.
set(VARNO_E2E_TWO_NODES "-smp 2,sockets=2,cores=1,threads=1"
  "-object memory-backend-ram,id=m0,size=128M -object memory-backend-ram,id=m1,size=128M"
  "-numa node,nodeid=0,cpus=0,memdev=m0" "-numa node,nodeid=1,cpus=1,memdev=m1"
  "-numa dist,src=0,dst=1,val=21")
varno_e2e_check_suite(NAME numa SMP 2 PROGRAMS numa_move numa_balance cpuset_migrate QEMU_ARGS ${VARNO_E2E_TWO_NODES})
# The switches and balancing again with two processors a node (numa_smp4/ links the scripts).
set(VARNO_E2E_TWO_NODES_SMP4 "-smp 4,sockets=2,cores=2,threads=1"
  "-object memory-backend-ram,id=m0,size=128M -object memory-backend-ram,id=m1,size=128M"
  "-numa node,nodeid=0,cpus=0-1,memdev=m0" "-numa node,nodeid=1,cpus=2-3,memdev=m1"
  "-numa dist,src=0,dst=1,val=21")
varno_e2e_check_suite(NAME numa_smp4 SMP 4 TIMEOUT 600 PROGRAMS numa_balance rt_sleeper QEMU_ARGS ${VARNO_E2E_TWO_NODES_SMP4}
  FILES ${VARNO_MODULE_DIR}/ktmod_trace.ko:/lib/ktmod_trace.ko:644)
# The soak of the function tracer's switching: every function traced and
# untraced in a loop for a minute while a program runs on each processor.
if(VARNO_QEMU_SOAK)
  varno_e2e_test(NAME soak.ftrace_switch IMAGE numa_smp4 SMP 4 TIMEOUT 900 APPEND "ftrace_switch_time=60"
    QEMU_ARGS ${VARNO_E2E_TWO_NODES_SMP4} EXPECT "^E2E: numa_smp4 ftrace ok" REJECT "E2E FAIL")
endif()
