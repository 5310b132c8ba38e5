# The fault path, copy-on-write, the reverse map and page insertion in borrowed address spaces.
varno_qemu_test(NAME ktest.mm_fault APPEND "ktest=mm_fault" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.mm_fault_smp4 SMP 4 APPEND "ktest=mm_fault" KTEST TIMEOUT 300)
