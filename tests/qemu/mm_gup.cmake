# Pinning and walking user pages, copies between address spaces, frame vectors, userfault fills and
# shared futex keys, in borrowed address spaces.
varno_qemu_test(NAME ktest.mm_gup APPEND "ktest=mm_gup" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.mm_gup_smp4 SMP 4 APPEND "ktest=mm_gup" KTEST TIMEOUT 300)
