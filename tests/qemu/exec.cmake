# Program execution from user programs: execve/execveat failures (missing, not executable, unknown formats,
# argument limits, busy files, bad pointers, nesting of scripts, the 32-bit entries).
varno_qemu_test(NAME ktest.uprog_exec_errors APPEND "ktest=uprog_exec_errors" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.uprog_exec_errors_smp4 SMP 4 APPEND "ktest=uprog_exec_errors" KTEST TIMEOUT 300)
# Booted with "no_file_caps": programs carrying file capabilities (valid or malformed) run without them.
varno_qemu_test(NAME ktest.uprog_exec_run.no_file_caps APPEND "ktest=uprog_exec_run no_file_caps" KTEST TIMEOUT 300)
