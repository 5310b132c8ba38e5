# Every engine fio has for a block device, through the page cache and
# around it, sequential and random writes each read back and verified;
# "sync" also with an fsync after every 8 writes.
V="--verify=crc32c --do_verify=1 --verify_fatal=1"
for e in psync pvsync pvsync2 libaio:--iodepth=8 posixaio:--iodepth=8 mmap sync:--fsync=8; do
	eng=${e%%:*}
	extra=
	[ "$eng" != "$e" ] && extra=${e#*:}
	for direct in 0 1; do
		# mmap maps the disk's pages: no direct form
		[ $eng = mmap ] && [ $direct = 1 ] && continue
		fio_ok "$eng direct=$direct write, verify" --filename=/dev/tb0 --ioengine=$eng $extra \
			--direct=$direct --size=4M --bs=4k --rw=write $V --name=w-$eng-$direct
		fio_ok "$eng direct=$direct randwrite, verify" --filename=/dev/tb1 --ioengine=$eng $extra \
			--direct=$direct --size=4M --bs=16k --rw=randwrite --verify=md5 --do_verify=1 \
			--verify_fatal=1 --name=rw-$eng-$direct
	done
done
checks_done engines
