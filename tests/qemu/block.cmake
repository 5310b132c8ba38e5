# The multi-queue request path from the inside: splitting and chaining,
# the merge window, plug merges, tag exhaustion.
varno_qemu_test(NAME ktest.blk_mq APPEND "ktest=blk_mq" KTEST)
