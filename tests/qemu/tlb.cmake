# The TLB shoot-down between processors: a changed kernel entry is dropped by
# the others for the address space they run, and only for that one.
varno_qemu_test(NAME ktest.mm.tlb_smp2 SMP 2 APPEND "ktest=mm_tlb" KTEST)
varno_qemu_test(NAME ktest.mm.tlb_smp4 SMP 4 APPEND "ktest=mm_tlb" KTEST)
