# Page-cache stress from a user program: writers, readers, truncaters and
# mappers on the same files, on one processor and on four; the soak runs it
# for a minute on four (cmake -DVARNO_QEMU_SOAK=ON; the boot option
# "uprog_soak=<seconds>" sets its length).
varno_qemu_test(NAME ktest.uprog_pc APPEND "ktest=uprog_pc" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.uprog_pc_smp4 SMP 4 APPEND "ktest=uprog_pc" KTEST TIMEOUT 300)
if(VARNO_QEMU_SOAK)
  varno_qemu_test(NAME soak.uprog_pc SMP 4 APPEND "ktest=uprog_pc_soak" KTEST ALONE TIMEOUT 900)
endif()
