# Successful execs from user programs: arguments and environment, task name, close-on-exec descriptors,
# signal handlers, set-ID identities, scripts and nested scripts, execveat, the 32-bit entry, exec from a
# non-leader thread.
varno_qemu_test(NAME ktest.uprog_exec_run APPEND "ktest=uprog_exec_run" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.uprog_exec_run_smp4 SMP 4 APPEND "ktest=uprog_exec_run" KTEST TIMEOUT 300)
