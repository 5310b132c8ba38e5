# Block sizes from one sector to a megabyte and a mix of them, direct and
# buffered, then a megabyte at a time through a queue that takes 64 KiB
# requests, so every one is split.
V="--verify=crc32c --do_verify=1 --verify_fatal=1"
for bs in 512 4k 64k 128k 1M; do
	for direct in 1 0; do
		fio_ok "bs=$bs direct=$direct write, verify" --filename=/dev/tb0 --ioengine=libaio --iodepth=4 \
			--direct=$direct --size=8M --bs=$bs --rw=write $V --name=bs-$bs-$direct
	done
	fio_ok "bs=$bs random, verify" --filename=/dev/tb1 --ioengine=psync --direct=1 --size=8M --bs=$bs \
		--rw=randwrite $V --name=rbs-$bs
done
for direct in 1 0; do
	fio_ok "bssplit mix direct=$direct" --filename=/dev/tb0 --ioengine=libaio --iodepth=16 --direct=$direct \
		--size=16M --bssplit=512/10:4k/40:64k/30:128k/10:1M/10 --rw=randwrite $V --name=mix-$direct
done
check "max_sectors_kb takes 64" sh -c "echo 64 > /sys/block/tb0/queue/max_sectors_kb"
fio_ok "1M writes split at 64k, verify" --filename=/dev/tb0 --ioengine=libaio --iodepth=8 --direct=1 \
	--size=16M --bs=1M --rw=write $V --name=split
check "max_sectors_kb back to 1024" sh -c "echo 1024 > /sys/block/tb0/queue/max_sectors_kb"
checks_done sizes
