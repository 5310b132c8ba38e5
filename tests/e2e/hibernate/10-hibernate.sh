# Hibernation across two boots of one machine whose memory is kept in a
# file: the first boot makes a swap area on a testblk disk in a range of
# memory no kernel uses (memmap=), leaves a marker in its root file system
# and a process that counts, and hibernates ("disk" to /sys/power/state),
# which writes the image and powers off. The second boot names the disk in
# /sys/power/resume: the image is loaded and jumped into, and this script
# goes on in the first boot's shell, after its write to "state", finding
# its marker and its counting process as they were.
mkdir -p /tmp/bdev
mount -t devtmpfs devtmpfs /tmp/bdev 2>/dev/null
B=/tmp/bdev
stage=$(sed -n 's/.*hibstage=\([0-9]\).*/\1/p' /proc/cmdline)
check "insmod testblk in the kept range" insmod /lib/modules/testblk.ko size_mb=64 phys_addr=0x8000000
if [ "$stage" = 1 ]; then
	check "mkswap tb0" mkswap $B/tb0
	check "swapon tb0" swapon $B/tb0
	check_match "disk is offered" "^freeze disk$" cat /sys/power/state
	check_match "shutdown is the default mode" "^\[shutdown\] reboot suspend test_resume $" cat /sys/power/disk
	marker="kept across $(cat /proc/sys/kernel/random/boot_id)"
	echo "$marker" > /tmp/marker
	sh -c 'n=0; while :; do n=$((n + 1)); echo $n > /tmp/count; sleep 1; done' &
	counter=$!
	sleep 2
	echo "E2E: hibernating"
	echo disk > /sys/power/state || fail "hibernation failed"
	# Here again in the kernel the second boot restored.
	echo "E2E: back from the image"
	check_match "the marker survived" "^$marker$" cat /tmp/marker
	check "the counting process survived" kill -0 $counter
	before=$(cat /tmp/count)
	sleep 2
	after=$(cat /tmp/count)
	[ "$after" -gt "$before" ] || fail "the counting process runs on ($before, $after)"
	kill $counter
	check_match "the image's signature was consumed" "^$B/tb0 " cat /proc/swaps
	check "swapoff tb0" swapoff $B/tb0
	checks_done resumed
else
	echo "E2E: resuming from $(cat /sys/block/tb0/dev)"
	cat /sys/block/tb0/dev > /sys/power/resume
	fail "no image was restored"
fi
