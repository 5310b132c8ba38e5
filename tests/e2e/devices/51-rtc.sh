# The CMOS clock as rtc0: its class directory, /proc/driver/rtc, and
# busybox hwclock reading it and writing the system time back to it.
check "rtc0 in the rtc class" test -d /sys/class/rtc/rtc0
check_match "rtc0 is the CMOS clock" "^rtc_cmos$" cat /sys/class/rtc/rtc0/name
check_match "rtc0 set the system clock" "^1$" cat /sys/class/rtc/rtc0/hctosys
check_match "rtc0 attributes" "since_epoch" ls /sys/class/rtc/rtc0
check_match "rtc0 date" "^20[0-9]{2}-[01][0-9]-[0-3][0-9]$" cat /sys/class/rtc/rtc0/date
check_match "/proc/driver/rtc time" "^rtc_time	: [0-2][0-9]:[0-5][0-9]:[0-5][0-9]$" cat /proc/driver/rtc
check_match "/proc/driver/rtc driver lines" "^batt_status	: okay$" cat /proc/driver/rtc

if [ ! -c /dev/rtc0 ]; then
	mm=$(cat /sys/class/rtc/rtc0/dev)
	mknod /dev/rtc0 c ${mm%:*} ${mm#*:}
fi
check_match "hwclock -r reads the clock" "20[0-9][0-9]" hwclock -r -u -f /dev/rtc0

# hwclock -w writes the system time; read back, the clock agrees within two seconds.
sys=$(date -u +%s)
check "hwclock -w writes the clock" hwclock -w -u -f /dev/rtc0
rtc=$(cat /sys/class/rtc/rtc0/since_epoch)
diff=$((rtc - sys))
[ "$diff" -ge -2 ] && [ "$diff" -le 2 ] || fail "hwclock -w: clock $rtc against system $sys"

# Moved by a day through hwclock -s/-w and back: the clock follows the system time.
check "date set a day ahead" date -u -s "@$((sys + 86400))"
check "hwclock -w a day ahead" hwclock -w -u -f /dev/rtc0
rtc=$(cat /sys/class/rtc/rtc0/since_epoch)
diff=$((rtc - sys - 86400))
[ "$diff" -ge -2 ] && [ "$diff" -le 3 ] || fail "hwclock -w a day ahead: clock $rtc against $((sys + 86400))"
check "hwclock -s back from the clock" hwclock -s -u -f /dev/rtc0
check "date set back" date -u -s "@$(( $(date -u +%s) - 86400 ))"
check "hwclock -w back" hwclock -w -u -f /dev/rtc0

checks_done rtc
