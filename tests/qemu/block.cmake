# The multi-queue request path from the inside: splitting and chaining,
# the merge window, plug merges, tag exhaustion; the bsg job library,
# kernel buffers on packet requests, scatter lists and queue references.
varno_qemu_test(NAME ktest.blk_mq APPEND "ktest=blk_mq,bsg_lib" KTEST)
# On four processors too: the hardware queues under CPU hot-plug, and the
# races of completion and timeout across processors.
varno_qemu_test(NAME ktest.blk_mq_smp4 SMP 4 APPEND "ktest=blk_mq,bsg_lib" KTEST)
# A stacked driver's advance of a bio's protection data past its end warns
# once and stops at the end.
varno_qemu_test(NAME ktest.blk_mq_warn APPEND "ktest=blk_mq_warn" KTEST ALLOW warning
  EXPECT "Attempted to advance past end of bvec iter")
# The request path as a driver sees it: clean reused requests, the drain
# segment and residual, the driver's flush request, depth halving of a tag
# set, runs on the context's own processors, plugged inserts traced.
varno_qemu_test(NAME ktest.blk_mq_path APPEND "ktest=blk_mq_path" KTEST)
varno_qemu_test(NAME ktest.blk_mq_path_smp4 SMP 4 APPEND "ktest=blk_mq_path" KTEST)
# Ending the legacy tag of a request that holds none is a BUG, never a
# write before the tag map.
varno_qemu_test(NAME boot.blk_tag_bug APPEND "ktest=blk_tag_bug" ALLOW oops panic
  EXPECT "kernel BUG at block/blk-tag.cpp:[0-9]+!"
         "invalid opcode: 0000 \\[#1\\]"
  REJECT "ktest: blk_tag_bug.end_tag_of_untagged_request_dies (PASS|FAIL)")
# A prepared request's waiter on a slow device is no hung task (alone: the
# detector's period is cut to a second meanwhile).
varno_qemu_test(NAME ktest.blk_exec_hung APPEND "ktest=blk_exec_hung" KTEST ALONE TIMEOUT 180)
# Request-function queues and their I/O schedulers: the "scheduler" file,
# switching under a writer, the dispatch sweep, merges, deadline's batches
# and expiry, requeue, timeouts and the flush/FUA step sequences; block
# throttling's budgets on a clock of the suite's own; the io controller's
# policy slots and counters.
varno_qemu_test(NAME ktest.elevator APPEND "ktest=elevator,blk_throttle,blkcg" KTEST ICOUNT TIMEOUT 300)
# A switch whose new scheduler cannot have its directory (the name is taken,
# which sysfs warns about) gives the queue its old scheduler back.
varno_qemu_test(NAME ktest.elevator_warn APPEND "ktest=elevator_warn" KTEST ALLOW warning
  EXPECT "cannot create duplicate filename '/ktest-elvq/iosched'")
# The boot option "elevator=": the scheduler it names is registered as the
# default and every new queue's; a name no scheduler has, cut to 15
# characters, is reported and cfq is used.
varno_qemu_test(NAME ktest.elevator_option KTEST
  APPEND "ktest=elevator_option elevator=deadline ktest_elevator_want=deadline"
  EXPECT "io scheduler deadline registered \\(default\\)")
varno_qemu_test(NAME ktest.elevator_option_unknown KTEST
  APPEND "ktest=elevator_option elevator=noopnoopnoopnoopnoop ktest_elevator_want=cfq"
  EXPECT "I/O scheduler noopnoopnoopnoo not found")
# The block-device file's cache on buffer heads, on the suite's own RAM disk:
# block reads and the lookup caches, partial writes, readahead gathered into
# few bios, an inode's buffers, bios cut at the device's end, fallocate and
# a capacity change.
varno_qemu_test(NAME ktest.bdev_buffer APPEND "ktest=bdev_buffer" KTEST)
varno_qemu_test(NAME ktest.bdev_buffer_smp4 SMP 4 APPEND "ktest=bdev_buffer" KTEST)
