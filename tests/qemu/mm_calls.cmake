# The calls that change or inspect existing mappings (mprotect and the
# protection keys, mremap, madvise, mlock, msync, mincore) in a borrowed
# address space; the boot option sets the initial key rights.
varno_qemu_test(NAME ktest.mm.calls APPEND "ktest=mm_calls" KTEST)
varno_qemu_test(NAME ktest.mm.calls_smp2 SMP 2 APPEND "ktest=mm_calls" KTEST)
varno_qemu_test(NAME ktest.mm.pkru_boot APPEND "init_pkru=0x55555550 ktest=mm_pkru_boot" KTEST)
