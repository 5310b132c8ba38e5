# The ICH9 test adapter's bus through /dev/i2c-N and i2c-tools: the EEPROMs
# answer at 0x50..0x57 and nowhere else, and the bytes one tool reads are
# the bytes the others read.
check "insmod ich9_smbus_test" insmod /lib/modules/ich9_smbus_test.ko
N=$(ls /sys/class/i2c-dev 2>/dev/null | sed -n 's/^i2c-//p' | head -1)
[ -n "$N" ] || fail "no i2c-dev class device"
[ -e /dev/i2c-$N ] || mount -t devtmpfs devtmpfs /dev
check "/dev/i2c-$N is a character node" test -c /dev/i2c-$N
check_match "the class device's number" "^89:$N$" cat /sys/class/i2c-dev/i2c-$N/dev
out=$(i2cdetect -y $N 2>&1)
echo "$out" | sed 's/^/E2E:   | /'
echo "$out" | grep -Eq "^50: 50 51 52 53 54 55 56 57 " || fail "i2cdetect: the EEPROMs at 0x50..0x57"
# Nothing else answers: every other cell is "--" (or "UU", never here).
others=$(echo "$out" | grep -E '^[0-7]0:' | grep -v '^50:' | tr ' ' '\n' | grep -Ec '^[0-7][0-9a-f]$')
[ "$others" = 0 ] || fail "i2cdetect: $others addresses besides the EEPROMs answer"
# q35's EEPROMs hold zeroes: bytes written first give the reads something to tell apart.
check "i2cset byte 0x10 of 0x51" i2cset -y $N 0x51 0x10 0x12 b
check "i2cset byte 0x11 of 0x51" i2cset -y $N 0x51 0x11 0x34 b
check "i2cset byte 0x01 of 0x50" i2cset -y $N 0x50 0x01 0xa5 b
check_match "i2cget reads 0x51's byte back" "^0x12$" i2cget -y $N 0x51 0x10 b
check_match "i2cget reads 0x51's word" "^0x3412$" i2cget -y $N 0x51 0x10 w
check_match "0x52 is left alone" "^0x00$" i2cget -y $N 0x52 0x10 b
check_match "i2cdump shows 0x51's bytes" "^10: 12 34 " i2cdump -y $N 0x51 b
dump=$(i2cdump -y $N 0x50 b 2>&1)
echo "$dump" | head -4 | sed 's/^/E2E:   | /'
echo "$dump" | grep -Eq "^f0: ([0-9a-f]{2} ){16}" || fail "i2cdump: sixteen rows of 0x50's bytes"
b0=$(i2cget -y $N 0x50 0x00 b 2>&1)
b1=$(i2cget -y $N 0x50 0x01 b 2>&1)
w=$(i2cget -y $N 0x50 0x00 w 2>&1)
echo "E2E:   | i2cget 0x50: byte 0 $b0, byte 1 $b1, word 0 $w"
row0=$(echo "$dump" | sed -n 's/^00: \(..\) \(..\) .*/0x\1 0x\2/p')
[ "$row0" = "$b0 $b1" ] || fail "i2cget's bytes ($b0 $b1) are i2cdump's ($row0)"
[ "$w" = "0x${b1#0x}${b0#0x}" ] || fail "i2cget's word ($w) is bytes 1 and 0 ($b1 $b0)"
check_fails "i2cget at an address nobody holds" i2cget -y $N 0x20 0x00 b
checks_done smbus
