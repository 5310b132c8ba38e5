# Debian's stress-ng memory stressors with swap in use: 384 MiB of memory
# and swap on a testblk RAM disk of 160 MiB, so that the stressors' pages
# (and the root file system's, which lives in memory) go out to swap and
# come back. The rows run as the stressng boot's do (stressng/run-table.sh,
# each with --verify), first with the disk alone, then with zswap in front
# of it and a pool small enough to write its oldest pages on to the disk,
# which swap_e2e then overfills with a fixed amount of its own pages.
# Checked besides each stressor's own result: pages went out and came back
# (/proc/vmstat; zswap's and frontswap's counters for the second part),
# swapoff brings everything back in, and every file of the root file system
# reads as it did before the load.
#
# The boot options are the stressng boot's (stressng_time, stressng_only).
# Left out: swap, which makes a swap file in its directory and needs a file
# system with a block map for it (here only tmpfs: swapon refuses the file
# and its workers end "out of system resources", exit status 3); vm with
# --vm-method all, whose first method makes no bogo operation in a few
# seconds when every pass over its memory goes through swap; shm, whose
# workers grow their own heaps to 40 to 60 MiB each (as they do on the
# build host), and mlock, whose workers each lock up to 80 MiB: four of
# either fill memory and swap, and the out-of-memory killer takes them.
. /etc/stressng-setup.sh
B=/tmp/bdev
mkdir -p $B
mount -t devtmpfs devtmpfs $B || fail "mount devtmpfs on $B"
vmstat() { awk -v k="$1" '$1 == k { print $2 }' /proc/vmstat; }
kb() { awk -v k="$1:" '$1 == k { print $2 }' /proc/meminfo; }
# What the root file system holds, file by file.
rootsums() { find / -xdev -type f -exec md5sum {} + | sort -k 2; }

check "insmod testblk" insmod /lib/modules/testblk.ko nr_disks=1 size_mb=160
check "mkswap tb0" mkswap $B/tb0
check "swapon tb0" swapon $B/tb0
rootsums >/tmp/root.sums
free=$(kb MemFree)
# vm maps the size given over all its instances: one and a half times the
# free memory.
big=$((free * 3 / 2))k
E2E_ON_REQUEST=
E2E_AS_USER=
E2E_BY_COUNT=
E2E_NOFILE=

out0=$(vmstat pswpout)
in0=$(vmstat pswpin)
# The vm rows run for a number of bogo operations, not for a time: on a
# loaded host four seconds were not always enough for its workers to map
# their memory (stress-ng retries a refused mapping every tenth of a
# second; at the end of the time they ended "aborted early, out of system
# resources") or to make one operation. walk-1d's operations are short, at
# the same rate whatever the size: about 40000 a second alone and 5000
# with the host loaded. A pass of rowhammer
# writes its whole share, hammers two words of it and reads it all back;
# it counts 244 bogo operations, whatever the size, and makes none in
# between: 976 operations are one pass of each instance, however long the
# swapping takes.
E2E_TABLE='
vm        --vm-bytes '$big' --vm-method walk-1d --vm-ops 100000
vm        --vm-bytes '$big' --vm-method rowhammer --vm-ops 976
bigheap
pageswap
'
. /etc/stressng-run.sh
check "pages went out to the disk (pswpout)" test "$(vmstat pswpout)" -gt "$out0"
check "and came back (pswpin)" test "$(vmstat pswpin)" -gt "$in0"

Z=/sys/module/zswap/parameters
D=/sys/kernel/debug
check "zswap on" sh -c "echo 1 > $Z/enabled"
check "a pool of 3 percent" sh -c "echo 3 > $Z/max_pool_percent"
stores0=$(cat $D/frontswap/succ_stores)
loads0=$(cat $D/frontswap/loads)
wb0=$(cat $D/zswap/written_back_pages)
E2E_TABLE='
vm        --vm-bytes '$big' --vm-method walk-1d --vm-ops 100000
bigheap
'
. /etc/stressng-run.sh
if [ -z "$E2E_ONLY" ]; then
	# How far the stressors fill the pool in their time depends on the
	# host's speed: then a fixed amount that overfills it. The pool's
	# limit is its share of all memory, and it holds at most two compressed
	# pages in each page of its own: free memory and three times its limit
	# put out more than it can hold, with room for the pages it refuses
	# meanwhile. Every page put out holds a slot of the area, and so do
	# the pages reclaim has unmapped and not yet freed, which on a loaded
	# host were half of what the program held (the out-of-memory killer
	# took it with the area full): first the root file system's pages come
	# back in from the area, which leaves all of it free, and the program
	# asks for no more than three quarters of that beyond free memory.
	check "swapoff tb0 with zswap on" swapoff $B/tb0
	check "swapon tb0 again" swapon $B/tb0
	total=$(kb MemTotal)
	free=$(kb MemFree)
	swapfree=$(kb SwapFree)
	small=$((free + 3 * (total * 3 / 100)))
	[ "$small" -gt $((free + swapfree * 3 / 4)) ] && small=$((free + swapfree * 3 / 4))
	echo "E2E: swap_e2e over $small kB (MemFree $free kB, SwapFree $swapfree kB)"
	check_match "free memory and three times the pool, compressible, come back intact" \
		"^swap_e2e: intact$" /bin/swap_e2e touchz $small
	check "zswap stored pages" test "$(cat $D/frontswap/succ_stores)" -gt "$stores0"
	check "and loaded them" test "$(cat $D/frontswap/loads)" -gt "$loads0"
	check "the full pool wrote its oldest pages to the disk" \
		test "$(cat $D/zswap/written_back_pages)" -gt "$wb0"
fi
check "zswap off" sh -c "echo 0 > $Z/enabled"

cd /
# How much of the root file system the load pushed out (shown, not checked).
echo "E2E: before swapoff: Shmem $(kb Shmem) kB, swap used $(( $(kb SwapTotal) - $(kb SwapFree) )) kB"
check "swapoff tb0" swapoff $B/tb0
check_match "/proc/swaps lists no area" "^1$" sh -c "wc -l < /proc/swaps"
check_match "SwapTotal is 0 again" "^0$" kb SwapTotal
rootsums >/tmp/root.sums.after
check "the root file system's files read as before" cmp -s /tmp/root.sums /tmp/root.sums.after
checks_done stressors
