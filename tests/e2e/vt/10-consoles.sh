# The consoles as terminal lines: their nodes and /dev/tty0 with its
# "active" file, the consoles' tty driver in /proc/tty/drivers, a console
# allocated by its first open with the screen size as its window size and
# resized through the window-size request (the screen device follows; the
# display driver may refuse a size), the parameters, the
# boot display driver in the class "vtconsole", and the boot line that
# names the display.
check_match "tty0 is 4:0" '^4:0$' cat /sys/class/tty/tty0/dev
check_match "tty1 is 4:1" '^4:1$' cat /sys/class/tty/tty1/dev
check_match "tty63 is 4:63" '^4:63$' cat /sys/class/tty/tty63/dev
check_fails "no tty64 console" test -e /sys/class/tty/tty64/active
check_match "foreground console" '^tty1$' cat /sys/class/tty/tty0/active
check_match "consoles' driver line" '^unknown +/dev/tty +4 1-63 console$' cat /proc/tty/drivers
check_match "tty0's line" '^/dev/vc/0 +/dev/vc/0 +4 +0 system:vtmaster$' cat /proc/tty/drivers

[ -c /dev/tty0 ] || mknod /dev/tty0 c 4 0
[ -c /dev/tty7 ] || mknod /dev/tty7 c 4 7
[ -c /dev/vcsa7 ] || mknod /dev/vcsa7 c 7 135
check "write to tty0" sh -c 'printf "" > /dev/tty0'
check_match "a new console has the screen's size" '^25 80$' stty -F /dev/tty7 size
check "resize a console" stty -F /dev/tty7 rows 20 cols 60
check_match "its window size follows" '^20 60$' stty -F /dev/tty7 size
check_match "its screen follows" '^ *20 +60 ' sh -c 'dd if=/dev/vcsa7 bs=4 count=1 2>/dev/null | od -An -tu1'
# A size the display cannot show is refused by its driver: nothing changes.
stty -F /dev/tty7 rows 30 cols 100 2>/dev/null
check_match "a refused size changes nothing" '^20 60$' stty -F /dev/tty7 size
check "resize back" stty -F /dev/tty7 rows 25 cols 80
check_match "and back again" '^25 80$' stty -F /dev/tty7 size

check_match "boot display driver" '^\(S\) .+' cat /sys/class/vtconsole/vtcon0/name
check_match "bound" '^1$' cat /sys/class/vtconsole/vtcon0/bind
check "unbinding the boot driver is accepted" sh -c 'echo 0 > /sys/class/vtconsole/vtcon0/bind'
check_match "and changes nothing" '^1$' cat /sys/class/vtconsole/vtcon0/bind
check_fails "one display driver" test -e /sys/class/vtconsole/vtcon1
check_match "UTF-8 by default" '^1$' cat /sys/module/vt/parameters/default_utf8
check_match "default palette, red" '^0,170,0,170,0,170,0,170,85,255,85,255,85,255,85,255$' cat /sys/module/vt/parameters/default_red
check_match "blank interval in seconds" '^600$' cat /sys/module/kernel/parameters/consoleblank
check_match "boot line of the display" 'Console: (colour|mono) .+ [0-9]+x[0-9]+$' dmesg
checks_done consoles
