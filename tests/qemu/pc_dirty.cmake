# Dirty pages and the writeback of one mapping on a counting file system of
# the suite's own (counters per step, the walk's order, ranges, stops and
# waits, errors reported once), dirty thresholds and the sysctl handlers,
# device ratios, the position ratio and the bandwidth estimates, and a fast
# writer held at the dirty limit. The writer's pauses depend on time: one
# processor under icount.
varno_qemu_test(NAME ktest.pc.dirty APPEND "ktest=pc.dirty" KTEST ICOUNT TIMEOUT 240)
# Four processors: counters batched on each, the flusher and completions elsewhere.
varno_qemu_test(NAME ktest.pc.dirty_smp SMP 4 APPEND "ktest=pc.dirty" KTEST TIMEOUT 240)
