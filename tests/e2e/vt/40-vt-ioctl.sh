# The virtual-terminal requests (tests/user/vt_ioctl.c): state queries,
# switching, events, process-controlled switching, graphics mode, resizing,
# deallocation and the permission rules. The program finds the consoles'
# nodes, which come and go with the consoles, in a devtmpfs mount of its own.
mkdir -p /tmp/vtdev
mount -t devtmpfs devtmpfs /tmp/vtdev
check_match "virtual-terminal requests" '^vt_ioctl: ok$' /bin/vt_ioctl /tmp/vtdev
umount /tmp/vtdev
checks_done vt-ioctl
