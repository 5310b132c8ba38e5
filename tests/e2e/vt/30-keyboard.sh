# The console keyboard's requests on a console that is not in the foreground
# (tests/user/kbd_ioctl.c), the keyboard's Caps Lock LED, and the
# system-request key through its files: the mask in kernel.sysrq and
# /proc/sysrq-trigger.
[ -c /dev/tty3 ] || mknod /dev/tty3 c 4 3
check_match "keyboard requests on tty3" '^kbd_ioctl: ok$' /bin/kbd_ioctl /dev/tty3

# The AT keyboard's Caps Lock LED (through the input LED bridge) follows the
# foreground console's flag.
[ -c /dev/tty1 ] || mknod /dev/tty1 c 4 1
led=$(ls -d /sys/class/leds/*::capslock 2>/dev/null | head -n 1)
check "a Caps Lock LED exists" test -n "$led"
if [ -n "$led" ]; then
	check_match "it is bound to kbd-capslock" '\[kbd-capslock\]' cat "$led/trigger"
	check_match "it follows the Caps Lock flag" '^kbd_ioctl: leds ok$' \
		/bin/kbd_ioctl /dev/tty1 leds "$led/brightness"
fi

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
