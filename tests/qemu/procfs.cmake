# The /proc registry (creation, listing order, removal under an open file and under a running read), /proc from
# a user program (process lookups, fd links and fdinfo, exe/cwd/root and ns links, hidepid, another user's links)
# and readers walking every per-process file while processes fork and exit, on one processor and on four; the
# soak walks for a minute on four (cmake -DVARNO_QEMU_SOAK=ON).
varno_qemu_test(NAME ktest.procfs APPEND "ktest=procfs" KTEST)
varno_qemu_test(NAME ktest.procfs.smp4 SMP 4 APPEND "ktest=procfs" KTEST)
varno_qemu_test(NAME ktest.uprog_procfs APPEND "ktest=uprog_procfs" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.uprog_procfs.smp4 SMP 4 APPEND "ktest=uprog_procfs" KTEST TIMEOUT 300)
if(VARNO_QEMU_SOAK)
  varno_qemu_test(NAME soak.uprog_procfs SMP 4 APPEND "ktest=uprog_procfs_soak" KTEST ALONE TIMEOUT 900)
endif()
