# MMU notifiers on a real address space: hooks, order, ageing answers and release.
varno_qemu_test(NAME ktest.mmu_notifier APPEND "ktest=mmu_notifier" KTEST)
