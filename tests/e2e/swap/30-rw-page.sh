# A disk whose driver reads and writes a single page at once (testblk's
# rw_page=1): swap goes through it without bios, and the pages still come
# back intact.
B=/tmp/bdev
kb() { awk -v k="$1:" '$1 == k { print $2 }' /proc/meminfo; }
check "rmmod testblk" rmmod testblk
check "insmod testblk with a page operation" insmod /lib/modules/testblk.ko nr_disks=1 size_mb=64 rw_page=1
check "mkswap tb0" mkswap $B/tb0
check "swapon tb0" swapon $B/tb0
free=$(kb MemFree)
check_match "1.5 times the free memory comes back intact" "^swap_e2e: intact$" /bin/swap_e2e touch $((free * 3 / 2))
check "swapoff tb0" swapoff $B/tb0
check "rmmod testblk" rmmod testblk
check_match "the pages went through the driver's page operation" "testblk: [1-9][0-9]* pages through rw_page" dmesg
checks_done rw-page
