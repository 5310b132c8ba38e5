# Polled direct I/O on tb0 (testblk poll=1: a served request waits for its
# submitter's poll): high-priority reads are found by polling, counted in
# the hardware queue's io_poll; with queue/io_poll off they are not polled
# at all; a driver that cannot poll refuses io_poll.
B=/tmp/bdev
Q=/sys/block/tb0/mq/0/io_poll
check "insmod testblk with polled completions" insmod /lib/modules/testblk.ko nr_disks=1 size_mb=16 poll=1
check_match "polling is on" "^1$" cat /sys/block/tb0/queue/io_poll
check "the counters start at 0" sh -c "echo 0 > $Q"
check_match "32 polled reads come back intact" "^blk_poll_e2e: ok$" /bin/blk_poll_e2e $B/tb0 32
check_match "the reads were found by polling" "^considered=[1-9][0-9]*, invoked=[1-9][0-9]*, success=[1-9][0-9]*$" cat $Q
check "io_poll off" sh -c "echo 0 > /sys/block/tb0/queue/io_poll && echo 0 > $Q"
check_match "without polling the reads still end" "^blk_poll_e2e: ok$" /bin/blk_poll_e2e $B/tb0 8
check_match "and nothing was polled" "^considered=0, invoked=0, success=0$" cat $Q
check "rmmod testblk" rmmod testblk
check "insmod testblk without polling" insmod /lib/modules/testblk.ko nr_disks=1 size_mb=4
check_fails "io_poll is refused" sh -c "echo 1 > /sys/block/tb0/queue/io_poll"
check "rmmod testblk" rmmod testblk
checks_done poll
