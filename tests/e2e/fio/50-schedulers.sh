# The request-function path: a verifying job runs while the scheduler is
# switched round to every one the disk lists; then a disk that answers
# after 300 us, so that requests stay in flight and merge.
tb_load nr_disks=2 size_mb=64 request_fn=1 queue_depth=4
S=/sys/block/tb0/queue/scheduler
scheds=$(tr -d '[]' < $S)
check_match "the disk lists schedulers" "[a-z]+ [a-z]+" echo $scheds
fio --output=$FO --loops=$FIO_LOOPS --filename=/dev/tb0 --ioengine=libaio --iodepth=16 --direct=1 --size=32M \
	--bssplit=4k/50:64k/50 --rw=randwrite --verify=crc32c --do_verify=1 --verify_fatal=1 \
	--name=sw-direct --name=sw-buffered --ioengine=psync --direct=0 --bs=4k --offset=32M --rw=write \
	</dev/null 2>$FE >/dev/null &
job=$!
n=0
while kill -0 $job 2>/dev/null && [ $n -lt 500 ]; do
	for s in $scheds; do
		echo $s > $S || fail "switch to $s"
	done
	n=$((n + 1))
done
status=0
wait $job || status=$?
check "switched while the job ran" test $n -gt 0
if [ $status -ne 0 ] || grep -q "err= *[1-9-]" $FO; then
	fail "the job under switching schedulers: exit $status"
	fio_show
fi
check "back to the first" sh -c "echo ${scheds%% *} > $S"

tb_load nr_disks=2 size_mb=64 delay_us=300 queues=2
merges() { awk '{ print $2 + $6 }' /sys/block/$1/stat; }
m0=$(merges tb0)
fio_ok "slow disk: buffered sequential writes, verify" --filename=/dev/tb0 --ioengine=psync --direct=0 \
	--bs=4k --size=16M --rw=write --verify=crc32c --do_verify=1 --verify_fatal=1 --name=slow-seq
fio_ok "slow disk: libaio iodepth=32 direct, verify" --filename=/dev/tb0 --ioengine=libaio --iodepth=32 \
	--iodepth_batch_submit=32 --direct=1 --bs=4k --size=16M --rw=write --verify=crc32c --do_verify=1 \
	--verify_fatal=1 --name=slow-aio
check "slow disk: requests merged" test $(merges tb0) -gt $m0
fio_ok "slow disk: random mix, four jobs" --filename=/dev/tb1 --ioengine=libaio --iodepth=32 --direct=1 \
	--bssplit=4k/60:128k/40 --size=8M --offset_increment=16M --numjobs=4 --rw=randwrite \
	--verify=md5 --do_verify=1 --verify_fatal=1 --name=slow-mix
check_match "nothing left in flight" "^ *0 +0$" cat /sys/block/tb0/inflight
checks_done schedulers
