# Slab pages freed during reclaim are credited to the reclaiming task.
varno_qemu_test(NAME ktest.mm.slab_reclaim APPEND "ktest=slab_reclaim" KTEST)
varno_qemu_test(NAME ktest.mm.slab_reclaim_smp4 SMP 4 APPEND "ktest=slab_reclaim" KTEST)
