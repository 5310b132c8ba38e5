# The "mq" directories of tb0 (one hardware queue): the queue serves every
# processor, one cpuN directory each; the tag summary, the dispatch
# histogram and the poll counters; nr_requests within the tag depth, also
# changed while direct writes run, with every written block read back.
B=/tmp/bdev
Q=/sys/block/tb0/mq/0
last=$(($(nproc) - 1))
cpus=$(seq -s ', ' 0 $last)
check_match "mq/0/cpu_list lists every processor" "^$cpus$" cat $Q/cpu_list
for c in $(seq 0 $last); do
	check "mq/0/cpu$c exists" test -d $Q/cpu$c
done
check_match "a processor's dispatched: sync and async" "^[0-9]+ [0-9]+$" cat $Q/cpu0/dispatched
check_match "a processor's rq_list" "^CTX pending:$" cat $Q/cpu0/rq_list
check_match "the tag summary" "^nr_tags=64, reserved_tags=0, bits_per_word=[0-9]+$" cat $Q/tags
check_match "all tags free when idle" "^nr_free=64, nr_reserved=0$" cat $Q/tags
check_match "the histogram's last line" "^ +32\+	[0-9]+$" cat $Q/dispatched
check_match "the histogram has seven lines" "^7$" sh -c "wc -l < $Q/dispatched"
check_match "nothing pending" "^HCTX pending:$" cat $Q/pending
check "io_poll takes any write" sh -c "echo x > $Q/io_poll"
check_match "io_poll counters" "^considered=0, invoked=0, success=0$" cat $Q/io_poll
R=/sys/block/tb0/queue/nr_requests
check_match "nr_requests is the tag depth" "^64$" cat $R
check "nr_requests takes 2" sh -c "echo 2 > $R"
check_match "and makes it 4" "^4$" cat $R
check_match "4 tags usable" "^nr_free=4, nr_reserved=0$" cat $Q/tags
check_fails "nr_requests above the tag depth is refused" sh -c "echo 65 > $R"
check_fails "nr_requests of 5000000000 is refused" sh -c "echo 5000000000 > $R"
dd if=$B/urandom of=/tmp/mqrand bs=1M count=16 2>/dev/null
check "16 MiB of random data to write" test "$(stat -c %s /tmp/mqrand)" = 16777216
dd if=/tmp/mqrand of=$B/tb0 bs=64k oflag=direct 2>/dev/null &
writer=$!
for n in 8 64 4 32 16 64 4; do
	echo $n > $R
done
wait $writer
check "nr_requests back to 64" sh -c "echo 64 > $R"
check_match "the writes under changing depths all read back" "^$(md5sum < /tmp/mqrand | cut -d' ' -f1)" \
	sh -c "dd if=$B/tb0 bs=1M count=16 iflag=direct 2>/dev/null | md5sum"
rm -f /tmp/mqrand
checks_done mq
