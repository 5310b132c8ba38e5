# The page cache and the disk agree: buffered writes reach the disk (read
# back around the cache), and with the disk held open, so that its cache
# lives on between runs, a direct write is seen by a buffered read that
# follows and dirty buffered data by a direct read. On a disk with a
# volatile write cache every fsync sends a flush.
tb_load nr_disks=2 size_mb=64 queues=4 write_cache=1
O="--filename=/dev/tb1 --ioengine=psync --bs=4k --size=4M --verify=crc32c --verify_fatal=1"
fio_ok "buffered write, fsync at the end" $O --direct=0 --rw=randwrite --end_fsync=1 --name=wb
fio_ok "and around the cache it verifies" $O --direct=1 --rw=randwrite --verify_only=1 --name=wb
exec 9</dev/tb1
fio_ok "buffered write into the cache" $O --direct=0 --rw=write --name=c1
fio_ok "a direct write over it" $O --direct=1 --rw=write --randseed=7 --name=c2
fio_ok "a buffered read sees the direct write" $O --direct=0 --rw=write --randseed=7 --verify_only=1 --name=c2
fio_ok "buffered write, left dirty" $O --direct=0 --rw=randwrite --randseed=9 --name=c3
fio_ok "a direct read sees the dirty data" $O --direct=1 --rw=randwrite --randseed=9 --verify_only=1 --name=c3
fio_ok "mmap writes" $O --ioengine=mmap --rw=write --randseed=11 --name=c4
fio_ok "a direct read sees them" $O --direct=1 --rw=write --randseed=11 --verify_only=1 --name=c4
exec 9<&-
f0=$(cat /sys/module/testblk/parameters/flushes)
fio_ok "sync with fsync=8" --filename=/dev/tb0 --ioengine=sync --fsync=8 --bs=4k --size=1M --rw=write \
	--verify=crc32c --do_verify=1 --verify_fatal=1 --name=fsync
f1=$(cat /sys/module/testblk/parameters/flushes)
s=$(fio_issued s)
check "fio issued fsyncs" test "$s" -gt 0
check "each of fio's fsyncs sent a flush" test $((f1 - f0)) -ge "$s"
checks_done cache
