# Serial info, its permission rules, wild pointers, line status, counters and
# the modem-status wait, by root and by an unprivileged user, on ttyS1.
[ -c /dev/ttyS1 ] || mknod /dev/ttyS1 c 4 65
check_match "serial requests on ttyS1" '^serial_ioctl: ok' /bin/serial_ioctl /dev/ttyS1 1 0x2f8 3
checks_done serial-requests
