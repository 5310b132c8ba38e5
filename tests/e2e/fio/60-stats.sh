# The disk's statistics against what fio says it did: a direct 4k job on a
# disk that answers at once (nothing merges) moves the read and write
# counts by fio's issued counts and the sectors by eight times as many;
# /proc/diskstats shows the same numbers as the disk's stat file.
tb_load nr_disks=2 size_mb=64 queues=4
st() { cat /sys/block/tb0/stat; }
field() { echo "$1" | awk -v f=$2 '{ print $f }'; }
s0=$(st)
fio_ok "direct 4k write then verify" --loops=1 --filename=/dev/tb0 --ioengine=psync --direct=1 --bs=4k --size=8M \
	--rw=randwrite --verify=crc32c --do_verify=1 --verify_fatal=1 --name=stat
s1=$(st)
r=$(fio_issued r)
w=$(fio_issued w)
check "fio issued writes" test "$w" -gt 0
check "fio issued reads (the verify)" test "$r" -gt 0
check_match "reads completed moved by fio's reads" "^$r$" echo $(($(field "$s1" 1) - $(field "$s0" 1)))
check_match "sectors read moved by 8 per read" "^$((r * 8))$" echo $(($(field "$s1" 3) - $(field "$s0" 3)))
check_match "writes completed moved by fio's writes" "^$w$" echo $(($(field "$s1" 5) - $(field "$s0" 5)))
check_match "sectors written moved by 8 per write" "^$((w * 8))$" echo $(($(field "$s1" 7) - $(field "$s0" 7)))
check_match "no merges" "^0 0$" echo $(($(field "$s1" 2) - $(field "$s0" 2))) $(($(field "$s1" 6) - $(field "$s0" 6)))
check_match "nothing in flight" "^0$" field "$s1" 9
check_match "/proc/diskstats agrees with the stat file" "^$(echo $s1)$" \
	awk '$3 == "tb0" { for (i = 4; i <= NF; i++) printf "%s%s", $i, i < NF ? " " : "\n" }' /proc/diskstats
checks_done stats
