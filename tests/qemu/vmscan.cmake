# Page reclaim in the kernel: its suite on one and on four processors, and the
# reclaim thread under an allocation that runs the machine down to its
# watermarks (in a boot of its own: it eats the memory).
varno_qemu_test(NAME ktest.mm.vmscan APPEND "ktest=vmscan" KTEST MEM 256M)
varno_qemu_test(NAME ktest.mm.vmscan_smp4 SMP 4 APPEND "ktest=vmscan" KTEST MEM 256M)
varno_qemu_test(NAME ktest.mm.vmscan_pressure APPEND "ktest=vmscan_pressure" KTEST MEM 256M TIMEOUT 300)
varno_qemu_test(NAME ktest.mm.vmscan_pressure_smp4 SMP 4 APPEND "ktest=vmscan_pressure" KTEST MEM 256M TIMEOUT 300)
# The reclaim threads on the two-node machine (VARNO_TWO_NODES), whose second
# node has no managed lowest zone: its idle thread takes the long sleep.
varno_qemu_test(NAME ktest.mm.vmscan_nodes SMP 2 APPEND "ktest=vmscan_nodes" KTEST QEMU_ARGS ${VARNO_TWO_NODES})
