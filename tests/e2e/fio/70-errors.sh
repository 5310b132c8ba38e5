# Direct I/O that breaks the disk's alignment fails with EINVAL and
# touches nothing: a buffer one byte off a page, an offset off the
# sector, a 512-byte transfer on a disk of 4096-byte sectors; what was
# written before still verifies. Then discards, on a disk that takes them.
tb_load nr_disks=2 size_mb=64 sector_size=4096 discard=1
V="--verify=crc32c --verify_fatal=1"
fio_ok "the pattern written" --filename=/dev/tb0 --ioengine=psync --direct=1 --bs=64k --size=8M \
	--rw=write $V --do_verify=1 --name=pattern
for e in psync libaio:--iodepth=4 pvsync2; do
	eng=${e%%:*}
	extra=
	[ "$eng" != "$e" ] && extra=${e#*:}
	for rw in write read; do
		fio_err "$eng: direct $rw from a buffer a byte off" 22 --filename=/dev/tb0 --ioengine=$eng $extra \
			--direct=1 --bs=64k --size=1M --iomem_align=1 --rw=$rw --name=badbuf
		fio_err "$eng: direct $rw at an offset off the sector" 22 --filename=/dev/tb0 --ioengine=$eng $extra \
			--direct=1 --bs=4k --size=1M --offset=512 --rw=$rw --name=badoff
		fio_err "$eng: direct 512-byte $rw on 4096-byte sectors" 22 --filename=/dev/tb0 --ioengine=$eng $extra \
			--direct=1 --bs=512 --size=1M --rw=$rw --name=small
	done
done
fio_ok "the pattern is intact" --filename=/dev/tb0 --ioengine=psync --direct=1 --bs=64k --size=8M \
	--rw=write $V --verify_only=1 --name=pattern
fio_ok "4096-byte sectors: 4k direct random, verify" --filename=/dev/tb1 --ioengine=libaio --iodepth=16 \
	--direct=1 --bs=4k --size=8M --rw=randwrite $V --do_verify=1 --name=big-sector
check_match "the disk takes discards" "^[1-9]" cat /sys/block/tb1/queue/discard_max_bytes
fio_ok "trim" --filename=/dev/tb1 --ioengine=psync --bs=64k --size=8M --rw=trim --name=trim
check_match "trimmed blocks read as zeroes" "^0+$" sh -c \
	"dd if=/dev/tb1 bs=64k count=128 iflag=direct 2>/dev/null | od -An -tx1 -v | tr -d ' \n' | tr -s 0"
fio_ok "trimwrite, verify" --filename=/dev/tb1 --ioengine=libaio --iodepth=8 --direct=1 --bs=64k --size=8M \
	--rw=trimwrite $V --do_verify=1 --name=trimwrite
fio_ok "write with trims, trimmed blocks verified as zeroes" --filename=/dev/tb1 --ioengine=psync --direct=1 \
	--bs=4k --size=4M --rw=write $V --do_verify=1 --trim_percentage=50 --trim_backlog=8 \
	--trim_verify_zero=1 --name=trimverify
checks_done errors
