# The scheduler clock in the running kernel.
varno_qemu_test(NAME ktest.sched_clock APPEND "ktest=sched_clock" KTEST)
# The deadline class with real threads, root domains and domain building.
varno_qemu_test(NAME ktest.sched_dl APPEND "ktest=sched_dl" KTEST)
varno_qemu_test(NAME ktest.sched_topology APPEND "ktest=sched_topology" KTEST)
varno_qemu_test(NAME ktest.sched_topology_smp4 SMP 4 APPEND "ktest=sched_topology" KTEST)
varno_qemu_test(NAME ktest.sched_dl_smp4 SMP 4 APPEND "ktest=sched_dl" KTEST)
if(VARNO_QEMU_SOAK)
  # The priority-inheritance scenes repeated, on one processor and on four.
  varno_qemu_test(NAME soak.sched_dl_pi APPEND "ktest=sched_dl_soak" KTEST ALONE TIMEOUT 900)
  varno_qemu_test(NAME soak.sched_dl_pi.smp4 SMP 4 APPEND "ktest=sched_dl_soak" KTEST ALONE TIMEOUT 900)
endif()
