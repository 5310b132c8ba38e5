# Descriptors from user programs: limits and duplication rules, also through the 32-bit entry, and random
# descriptor calls from four threads for a few seconds, on one processor and on four; the soak runs them for
# a minute on four (cmake -DVARNO_QEMU_SOAK=ON; the boot option "uprog_soak=<seconds>" sets its length).
varno_qemu_test(NAME ktest.uprog_fd APPEND "ktest=uprog_fd" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.uprog_fd_smp4 SMP 4 APPEND "ktest=uprog_fd" KTEST TIMEOUT 300)
if(VARNO_QEMU_SOAK)
  varno_qemu_test(NAME soak.uprog_fd SMP 4 APPEND "ktest=uprog_fd_soak" KTEST ALONE TIMEOUT 900)
endif()
