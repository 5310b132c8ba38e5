# The input core and its handlers seen from user space: /proc/bus/input,
# the class "input" with its attributes and uevents, the mouse device's
# nodes answering PS/2 commands, and the keyboard's LEDs as LED class
# devices driving the real keyboard.
D=/tmp/dev-input
mkdir -p $D
mount -t devtmpfs devtmpfs $D 2>/dev/null

# The keyboard and the mouse are bound in the serio worker: wait for both.
for i in $(seq 1 50); do
	grep -q "mouse0" /proc/bus/input/devices 2>/dev/null &&
		grep -q "AT Translated Set 2 keyboard" /proc/bus/input/devices && break
	sleep 0.1
done

K=
for d in /sys/class/input/input*; do
	[ "$(cat $d/name 2>/dev/null)" = "AT Translated Set 2 keyboard" ] && K=$d
done
check "keyboard in the class" test -n "$K"

check_match "devices file names the keyboard" '^N: Name="AT Translated Set 2 keyboard"$' cat /proc/bus/input/devices
check_match "devices file: the keyboard's bus" '^I: Bus=0011 ' cat /proc/bus/input/devices
check_match "devices file: sysfs path" "^S: Sysfs=/devices/platform/i8042/serio0/input/$(basename $K)$" cat /proc/bus/input/devices
check_match "devices file: keyboard event types" '^B: EV=120013$' cat /proc/bus/input/devices
check_match "devices file: LED bridge on the keyboard" '^H: Handlers=(.* )?leds ' cat /proc/bus/input/devices
check_match "devices file: the mouse's node" '^H: Handlers=(.* )?mouse0 ' cat /proc/bus/input/devices
check_match "handlers file: mouse device" '^N: Number=[0-9]+ Name=mousedev Minor=32$' cat /proc/bus/input/handlers
check_match "handlers file: LED bridge" '^N: Number=[0-9]+ Name=leds$' cat /proc/bus/input/handlers

check_match "keyboard bus type" '^0011$' cat $K/id/bustype
check_match "keyboard event types" '^120013$' cat $K/capabilities/ev
check_match "keyboard LEDs" '^7$' cat $K/capabilities/led
check_match "no relative axes" '^0$' cat $K/capabilities/rel
check_match "keyboard properties" '^0$' cat $K/properties
check_match "keyboard module alias" '^input:b0011v[0-9A-F]{4}p[0-9A-F]{4}e[0-9A-F]{4}-e0,1,4,11,14,k' cat $K/modalias
check_match "uevent product" '^PRODUCT=11/' cat $K/uevent
check_match "uevent name" '^NAME="AT Translated Set 2 keyboard"$' cat $K/uevent
check_match "uevent event types" '^EV=120013$' cat $K/uevent
check_match "uevent module alias" '^MODALIAS=input:b0011v' cat $K/uevent

# The mouse device's nodes in /dev/input, and psaux as the mixer's second door.
check_match "mixer node" '^13:63$' cat /sys/class/input/mice/dev
check_match "mice in /dev/input" '^c' ls -l $D/input/mice
check_match "mouse0 is 13,32" '13, *32' ls -l $D/input/mouse0
check_match "psaux is 10,1" '10, *1 ' ls -l $D/psaux
check_match "mixer answers PS/2 commands" '^mice: reset ok$' mice_read probe $D/input
check "mixer probe passes" mice_read probe $D/input

# The keyboard's Caps Lock as an LED class device, driving the keyboard.
L=/sys/class/leds/$(basename $K)::capslock
check "caps lock LED class device" test -d $L
check_match "LED maximum" '^1$' cat $L/max_brightness
check_match "trigger file" 'none' cat $L/trigger
check "LED off" sh -c "echo 0 > $L/brightness"
check "LED on" sh -c "echo 1 > $L/brightness"
check_match "LED reads on" '^1$' cat $L/brightness
check "LED off again" sh -c "echo 0 > $L/brightness"
check_match "LED reads off" '^0$' cat $L/brightness
check_fails "brightness junk" sh -c "echo bright > $L/brightness"
check_fails "unknown trigger" sh -c "echo no-such-trigger > $L/trigger"
check_match "scroll lock LED too" 'scrolllock' ls /sys/class/leds

umount $D 2>/dev/null
checks_done input
