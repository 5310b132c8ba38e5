# Address-space lifetime, the page-table copy and teardown, fork through the
# fault path, and the user TLB flush under readers on every other processor;
# without page-table isolation (off by default on the emulated AMD processor) and with it.
varno_qemu_test(NAME ktest.mm.space APPEND "ktest=mm_space" KTEST)
varno_qemu_test(NAME ktest.mm.space_pti APPEND "ktest=mm_space pti=on" KTEST)
varno_qemu_test(NAME ktest.mm.space_smp2 SMP 2 APPEND "ktest=mm_space" KTEST)
varno_qemu_test(NAME ktest.mm.space_fork APPEND "ktest=mm_space_fork" KTEST)
varno_qemu_test(NAME ktest.mm.space_fork_smp4 SMP 4 APPEND "ktest=mm_space_fork" KTEST)
varno_qemu_test(NAME ktest.mm.space_smp4 SMP 4 APPEND "ktest=mm_space_smp" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.mm.space_smp4_pti SMP 4 APPEND "ktest=mm_space_smp pti=on" KTEST TIMEOUT 300)
# The report of a bad page-table entry: what it names (it taints the kernel
# and turns lock debugging off, so a boot of its own).
varno_qemu_test(NAME ktest.mm.bad_pte APPEND "ktest=mm_bad_pte" KTEST ALONE)
