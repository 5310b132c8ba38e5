# The console keyboard's requests on a console that is not in the foreground
# (tests/user/kbd_ioctl.c), and the system-request key through its files:
# the mask in kernel.sysrq and /proc/sysrq-trigger.
[ -c /dev/tty3 ] || mknod /dev/tty3 c 4 3
check_match "keyboard requests on tty3" '^kbd_ioctl: ok$' /bin/kbd_ioctl /dev/tty3

check_match "sysrq mask is a number" '^[0-9]+$' cat /proc/sys/kernel/sysrq
old=$(cat /proc/sys/kernel/sysrq)
check "sysrq mask writable" sh -c 'echo 0 > /proc/sys/kernel/sysrq'
check_match "sysrq mask reads back" '^0$' cat /proc/sys/kernel/sysrq
echo "$old" > /proc/sys/kernel/sysrq

check_match "sysrq-trigger is write-only" '^200$' stat -c '%a' /proc/sysrq-trigger
check "help through the trigger file" sh -c 'echo h > /proc/sysrq-trigger'
check_match "help line in the log" 'sysrq: SysRq : HELP : loglevel\(0-9\) reboot\(b\) crash\(c\)' dmesg
# The trigger file ignores the mask: with everything off, "s" still syncs.
echo 0 > /proc/sys/kernel/sysrq
check "sync through the trigger file" sh -c 'echo s > /proc/sysrq-trigger'
echo "$old" > /proc/sys/kernel/sysrq
sleep 1
check_match "emergency sync ran" 'Emergency Sync complete' dmesg
checks_done keyboard
