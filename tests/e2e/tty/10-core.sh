# The terminal core from user space: the driver table in /proc/tty, the
# "tty" class with /dev/tty and /dev/console, their devtmpfs nodes, and
# /dev/tty refusing a process without a controlling terminal.
check "proc tty directory" test -d /proc/tty
check "per-driver proc directory" test -d /proc/tty/driver
check "driver table readable" cat /proc/tty/drivers
# The fixed nodes head the table once any driver is registered.
if [ -n "$(cat /proc/tty/drivers)" ]; then
	check_match "driver table: /dev/tty" '^/dev/tty +/dev/tty +5 +0 system:/dev/tty$' cat /proc/tty/drivers
	check_match "driver table: /dev/console" '^/dev/console +/dev/console +5 +1 system:console$' cat /proc/tty/drivers
	check_match "driver table: /dev/ptmx" '^/dev/ptmx +/dev/ptmx +5 +2 system$' cat /proc/tty/drivers
	check_match "driver table: /dev/vc/0" '^/dev/vc/0 +/dev/vc/0 +4 +0 system:vtmaster$' cat /proc/tty/drivers
fi

check "tty class" test -d /sys/class/tty
check_match "class device tty is 5:0" '^5:0$' cat /sys/class/tty/tty/dev
check_match "class device console is 5:1" '^5:1$' cat /sys/class/tty/console/dev
check "console's active file" test -r /sys/class/tty/console/active
check "active file reads" cat /sys/class/tty/console/active
check_fails "active file is read-only" sh -c 'echo x > /sys/class/tty/console/active'

# The nodes: /dev/tty for everyone, /dev/console with the default mode.
mkdir -p /tmp/ttydev
check "mount devtmpfs" mount -t devtmpfs devtmpfs /tmp/ttydev
check "/dev/tty is a character node" test -c /tmp/ttydev/tty
check_match "/dev/tty node 5:0 mode 0666" '^5:0 666$' stat -c '%t:%T %a' /tmp/ttydev/tty
check "/dev/console is a character node" test -c /tmp/ttydev/console
check_match "/dev/console node 5:1 mode 0600" '^5:1 600$' stat -c '%t:%T %a' /tmp/ttydev/console

# This shell has no controlling terminal: /dev/tty is ENXIO.
check_match "/dev/tty without a controlling terminal" 'No such device or address' \
	sh -c 'cat /tmp/ttydev/tty'
umount /tmp/ttydev
checks_done core
