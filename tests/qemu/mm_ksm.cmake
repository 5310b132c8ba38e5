# Same-page merging: merging, copy-on-write, unmerge, fork and memory removal in borrowed address spaces.
varno_qemu_test(NAME ktest.mm_ksm APPEND "ktest=mm_ksm" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.mm_ksm_smp4 SMP 4 APPEND "ktest=mm_ksm" KTEST TIMEOUT 300)
# On two nodes: the unstable trees per node, switched to one tree and back in mid-scan.
varno_qemu_test(NAME ktest.mm_ksm_two_nodes SMP 2 APPEND "ktest=mm_ksm" KTEST TIMEOUT 300 QEMU_ARGS ${VARNO_TWO_NODES})
# The same from a user program that drives ksmd through /sys/kernel/mm/ksm.
varno_qemu_test(NAME ktest.uprog_ksm APPEND "ktest=uprog_ksm" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.uprog_ksm_smp4 SMP 4 APPEND "ktest=uprog_ksm" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.uprog_ksm_two_nodes SMP 2 APPEND "ktest=uprog_ksm" KTEST TIMEOUT 300 QEMU_ARGS ${VARNO_TWO_NODES})
