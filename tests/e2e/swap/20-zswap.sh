# zswap in front of the same areas: off by default, switched on through its
# parameters; pages stored compressed, loaded back intact, the rest written
# to the disk when the pool is full, and swapoff empties it all.
B=/tmp/bdev
Z=/sys/module/zswap/parameters
F=/sys/kernel/debug/frontswap
check_match "zswap is off by default" "^N$" cat $Z/enabled
check_match "its compressor is lzo" "^lzo$" cat $Z/compressor
check_match "its pool is zbud" "^zbud$" cat $Z/zpool
check_match "its pool may take 20 percent" "^20$" cat $Z/max_pool_percent
check_fails "an unknown compressor is refused" sh -c "echo nosuch > $Z/compressor"
check_fails "an unknown pool type is refused" sh -c "echo nosuch > $Z/zpool"
check_match "the compressor stays" "^lzo$" cat $Z/compressor
check "the same compressor again" sh -c "echo lzo > $Z/compressor"
check "swapon tb0" swapon $B/tb0
check_match "the kernel logged the area with a frontswap map" "Adding 65532k swap on $B/tb0\..*FS" dmesg
check "switch zswap on" sh -c "echo 1 > $Z/enabled"
stores0=$(cat $F/succ_stores)
free=$(awk '$1 == "MemFree:" { print $2 }' /proc/meminfo)
# Every page put out holds a slot of the one area, compressed or not: ask for
# no more than the free memory and three quarters of the area, which free
# memory grown meanwhile (dropped caches) would otherwise exceed.
swapfree=$(awk '$1 == "SwapFree:" { print $2 }' /proc/meminfo)
want=$((free * 3 / 2))
[ "$want" -gt $((free + swapfree * 3 / 4)) ] && want=$((free + swapfree * 3 / 4))
check_match "1.5 times the free memory, compressible, comes back intact" "^swap_e2e: intact$" \
	/bin/swap_e2e touchz $want
check "zswap stored pages" test "$(cat $F/succ_stores)" -gt "$stores0"
check "and loaded them back" test "$(cat $F/loads)" -gt 0
# Processors leaving and coming back take their compressor and buffer with
# them: pages stored before, while and after come back intact.
C=/sys/devices/system/cpu/cpu1/online
if [ -e $C ]; then
	check "processor 1 off line" sh -c "echo 0 > $C"
	check_match "without it" "^swap_e2e: intact$" /bin/swap_e2e touchz $want
	check "processor 1 back on line" sh -c "echo 1 > $C"
	stores1=$(cat $F/succ_stores)
	check_match "with it again" "^swap_e2e: intact$" /bin/swap_e2e touchz $want
	check "zswap still stores" test "$(cat $F/succ_stores)" -gt "$stores1"
fi
# A small pool fills: its oldest pages go on to the disk. Its limit is its
# share of all memory, measured now, and it holds at most two compressed
# pages in each page of its own: free memory and three times its limit put
# out more than it can hold, with room for the pages it refuses meanwhile
# (no memory for it; those go straight to the disk). The area bounds it as
# above.
check "a pool of 5 percent" sh -c "echo 5 > $Z/max_pool_percent"
total=$(awk '$1 == "MemTotal:" { print $2 }' /proc/meminfo)
free=$(awk '$1 == "MemFree:" { print $2 }' /proc/meminfo)
swapfree=$(awk '$1 == "SwapFree:" { print $2 }' /proc/meminfo)
small=$((free + 3 * (total * 5 / 100)))
[ "$small" -gt $((free + swapfree * 3 / 4)) ] && small=$((free + swapfree * 3 / 4))
check_match "again, with a small pool" "^swap_e2e: intact$" /bin/swap_e2e touchz $small
check "the pool wrote its oldest pages to the disk when full" \
	test "$(cat /sys/kernel/debug/zswap/written_back_pages)" -gt 0
check "switch zswap off" sh -c "echo 0 > $Z/enabled"
check "back to 20 percent" sh -c "echo 20 > $Z/max_pool_percent"
check "swapoff tb0" swapoff $B/tb0
check_match "swapoff left no page stored" "^0$" cat /sys/kernel/debug/zswap/stored_pages
checks_done zswap
