# Console 4 through its screen-memory devices (tests/user/vt_screen.c): the
# escape-sequence table read back from /dev/vcsa4, the devices' header and
# odd positions, writes that move the cursor, poll after an update, a
# console that does not exist (9), and selection and paste with console 4
# made foreground for the purpose. Then the class "vc" and its nodes.
[ -c /dev/tty4 ] || mknod /dev/tty4 c 4 4
[ -c /dev/vcs4 ] || mknod /dev/vcs4 c 7 4
[ -c /dev/vcsa4 ] || mknod /dev/vcsa4 c 7 132
[ -c /dev/vcsa9 ] || mknod /dev/vcsa9 c 7 137
check_match "screen devices of tty4" '^vt_screen: ok$' /bin/vt_screen 4 9

check "class vc" test -d /sys/class/vc
check_match "vcs is 7:0" '^7:0$' cat /sys/class/vc/vcs/dev
check_match "vcsa is 7:128" '^7:128$' cat /sys/class/vc/vcsa/dev
check_match "vcs1 is 7:1" '^7:1$' cat /sys/class/vc/vcs1/dev
check_match "vcsa1 is 7:129" '^7:129$' cat /sys/class/vc/vcsa1/dev
# Console 4 was allocated by the open above: its devices appeared.
check_match "vcsa4 is 7:132" '^7:132$' cat /sys/class/vc/vcsa4/dev
check_fails "no devices of an unallocated console" test -e /sys/class/vc/vcs9
# The foreground console's text through /dev/vcs: its size is rows times columns.
[ -c /dev/vcs ] || mknod /dev/vcs c 7 0
[ -c /dev/vcsa ] || mknod /dev/vcsa c 7 128
size=$(wc -c < /dev/vcs)
hdr=$(dd if=/dev/vcsa bs=2 count=1 2>/dev/null | od -An -tu1 | tr -s ' ')
rows=$(echo $hdr | cut -d' ' -f1)
cols=$(echo $hdr | cut -d' ' -f2)
check_match "vcs size is rows x columns" "^$((rows * cols))\$" echo "$size"
checks_done screen
