# MMU notifiers on a real address space: hooks, order, ageing answers and release.
varno_qemu_test(NAME ktest.mmu_notifier APPEND "ktest=mmu_notifier" KTEST)
# What a registered mirror is told by unmapping, mprotect, fork, copy-on-write,
# mremap, the reverse map and huge pages (two pool pages for the huge-page case).
varno_qemu_test(NAME ktest.mmu_notifier_calls APPEND "ktest=mmu_notifier_calls hugepages=4" KTEST)
varno_qemu_test(NAME ktest.mmu_notifier_calls_smp4 SMP 4 APPEND "ktest=mmu_notifier_calls hugepages=4" KTEST)
