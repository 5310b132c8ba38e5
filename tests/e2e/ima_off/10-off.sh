# Measurement that cannot start (no "wp512" transform in this kernel) stays
# off: no securityfs files, and the hooks, mknod's included, let everything
# through.
mount -t securityfs securityfs /sys/kernel/security 2>/dev/null
check_match "the missing algorithm is named" "ima: Can not allocate wp512 \(reason: -2\)" dmesg
check "no measurement files" test ! -e /sys/kernel/security/ima
check_match "a regular file made by mknod" "^ima_list: all ok$" /bin/ima_list mknod /tmp/by-mknod
check "... is there" test -f /tmp/by-mknod
echo data > /tmp/by-mknod
check "... and opens" grep -q data /tmp/by-mknod
checks_done off
