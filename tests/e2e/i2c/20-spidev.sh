# The loop-back SPI controller's "spidev" slave from user space: the
# transfers and the bad-message table of tests/user/spidev.c, then the
# device gone with its module.
check "insmod spi_loopback_test" insmod /lib/modules/spi_loopback_test.ko
S=$(ls /sys/class/spidev 2>/dev/null | head -1)
check_match "a spidev class device" "^spidev[0-9]+\.0$" echo "$S"
out=$(/bin/spidev "$S" 2>&1)
echo "$out" | sed 's/^/E2E:   | /'
echo "$out" | grep -q "^spidev: passed$" || fail "spidev program"
check "rmmod spi_loopback_test" rmmod spi_loopback_test
check_fails "the class device goes with the slave" test -e /sys/class/spidev/$S
checks_done spidev
