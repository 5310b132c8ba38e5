# Swap on testblk's RAM disks: mkswap and swapon on a whole disk and on a
# partition, /proc/swaps and /proc/meminfo; one and a half times the free
# memory written and read back intact; pages held by a process pushed out
# to swap and brought back by swapoff, still intact.
mkdir -p /tmp/bdev
mount -t devtmpfs devtmpfs /tmp/bdev
B=/tmp/bdev
kb() { awk -v k="$1:" '$1 == k { print $2 }' /proc/meminfo; }
check "insmod testblk" insmod /lib/modules/testblk.ko nr_disks=2 size_mb=64
check "a partition table on tb1" /bin/swap_e2e mbr $B/tb1 2048 98304
check "re-read tb1's table" blockdev --rereadpt $B/tb1
check "tb1p1 appears" test -b $B/tb1p1
check "mkswap tb0" mkswap $B/tb0
check "mkswap tb1p1" mkswap $B/tb1p1
check_match "/proc/swaps starts empty" "^Filename[[:space:]]+Type[[:space:]]+Size[[:space:]]+Used[[:space:]]+Priority$" cat /proc/swaps
check "swapon tb0" swapon $B/tb0
check "swapon at priority 5 (SWAPON_PREFER) tb1p1" /bin/swap_e2e swapon $B/tb1p1 0x8005
check_match "an unknown swapon flag is refused" "errno 22" /bin/swap_e2e swapon $B/tb1p1 0x80000
check_fails "swapon tb0 twice" swapon $B/tb0
check_match "/proc/swaps lists tb0 at priority -1" "^$B/tb0 +partition	65532	0	-1$" cat /proc/swaps
check_match "/proc/swaps lists tb1p1 at priority 5" "^$B/tb1p1 +partition	49148	0	5$" cat /proc/swaps
check_match "SwapTotal adds both areas" "^114680$" kb SwapTotal
check_match "SwapFree is all of it" "^114680$" kb SwapFree
check_match "the kernel logged the areas" "Adding 65532k swap on $B/tb0\.  Priority:-1 extents:1 across:65532k SS" dmesg

free=$(kb MemFree)
out=$(/bin/swap_e2e touch $((free * 3 / 2)))
echo "$out" | grep -q "^swap_e2e: intact$" || fail "1.5 times the free memory comes back intact: $out"
total=$(echo "$out" | sed -n 's/^swap_e2e: SwapTotal \([0-9]*\) SwapFree \([0-9]*\)$/\1/p')
sfree=$(echo "$out" | sed -n 's/^swap_e2e: SwapTotal \([0-9]*\) SwapFree \([0-9]*\)$/\2/p')
check "swap was in use while the memory was held" test "${sfree:-0}" -lt "${total:-0}"
check_match "pages went out and came back (/proc/vmstat)" "^pswpin [1-9]" cat /proc/vmstat
check_match "pswpout counts the writes" "^pswpout [1-9]" cat /proc/vmstat

# A holder's pages, pushed out by a second program, come back with swapoff.
free=$(kb MemFree)
rm -f /tmp/ready
/bin/swap_e2e hold $((free * 6 / 10)) /tmp/ready > /tmp/hold.out 2>&1 &
holder=$!
i=0
while [ ! -e /tmp/ready ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
check "the holder filled its memory" test -e /tmp/ready
check_match "the second program's memory comes back intact" "^swap_e2e: intact$" /bin/swap_e2e touch $((free * 9 / 10))
used=$(awk 'NR > 1 { u += $4 } END { print u + 0 }' /proc/swaps)
check "the holder's pages are in swap (/proc/swaps)" test "$used" -gt 0
check "SwapFree is below SwapTotal" test "$(kb SwapFree)" -lt "$(kb SwapTotal)"
check "swapoff tb1p1" swapoff $B/tb1p1
check "swapoff tb0" swapoff $B/tb0
check_fails "swapoff of an area no longer on" swapoff $B/tb0
check_match "/proc/swaps lists no area" "^1$" sh -c "wc -l < /proc/swaps"
check_match "SwapTotal is 0 again" "^0$" kb SwapTotal
kill -USR1 $holder
wait $holder
check_match "the holder's memory is intact after swapoff" "^swap_e2e: intact$" cat /tmp/hold.out
check "swapon again after swapoff" swapon $B/tb0
check "and off" swapoff $B/tb0
checks_done swap
