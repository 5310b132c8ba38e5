# Process ids of real kernel threads and task work in the running kernel, on one and on four processors.
varno_qemu_test(NAME ktest.pid APPEND "ktest=pid,task_work" KTEST
  EXPECT "pid_max: default: [0-9]+ minimum: [0-9]+")
varno_qemu_test(NAME ktest.pid.smp4 SMP 4 APPEND "ktest=pid,task_work,capability" KTEST)
