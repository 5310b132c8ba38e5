# What is written to a line goes out through the transmitter and is counted.
[ -c /dev/ttyS1 ] || mknod /dev/ttyS1 c 4 65
check "raw line" stty -F /dev/ttyS1 raw 115200
check "write" sh -c 'printf "0123456789" > /dev/ttyS1'
check_match "ttyS1 sent 10 bytes" '^1: uart:16550A port:000002F8 irq:3 tx:10 rx:0' \
	cat /proc/tty/driver/serial
checks_done counters
