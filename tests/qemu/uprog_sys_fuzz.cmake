# Random system calls with random arguments from unprivileged processes for a few seconds, on one processor
# and on four, with isolation off and on; the soak runs them for a minute on four (cmake -DVARNO_QEMU_SOAK=ON;
# the boot option "uprog_soak=<seconds>" sets its length).
varno_qemu_test(NAME ktest.uprog_sys_fuzz APPEND "ktest=uprog_sys_fuzz" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.uprog_sys_fuzz_smp4 SMP 4 APPEND "ktest=uprog_sys_fuzz" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.uprog_sys_fuzz_pti SMP 4 APPEND "ktest=uprog_sys_fuzz pti=on" KTEST TIMEOUT 300)
if(VARNO_QEMU_SOAK)
  varno_qemu_test(NAME soak.uprog_sys_fuzz SMP 4 APPEND "ktest=uprog_sys_fuzz_soak" KTEST ALONE TIMEOUT 900)
endif()
