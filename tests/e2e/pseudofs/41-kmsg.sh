# The kernel log: dmesg prints the boot log, /dev/kmsg gives numbered
# records, writes to it become records.
[ -c /dev/kmsg ] || mknod /dev/kmsg c 1 11
check_match "dmesg prints the boot log" "Command line: " dmesg
check_match "a /dev/kmsg record" "^[0-9]+,[0-9]+,[0-9]+,[-c+];" dd if=/dev/kmsg bs=8192 count=1
echo "<5>e2e-kmsg-marker" > /dev/kmsg
check_match "a write becomes a record" "e2e-kmsg-marker" dmesg
check_match "kmsg_ring" "^kmsg_ring: ok$" /bin/kmsg_ring
checks_done kmsg
