# /proc/tty/driver/serial and the port attributes of the line devices.
[ -c /dev/ttyS1 ] || mknod /dev/ttyS1 c 4 65
check "write to ttyS1" sh -c 'printf "x" > /dev/ttyS1'
check_match "proc header" '^serinfo:1\.0 driver revision:$' cat /proc/tty/driver/serial
check_match "ttyS1 with statistics" '^1: uart:16550A port:000002F8 irq:3 tx:[1-9][0-9]* rx:[0-9]+' \
	cat /proc/tty/driver/serial
# QEMU has no UART at the third legacy address: the line shows no statistics.
check_match "ttyS2 without hardware" '^2: uart:unknown port:000003E8 irq:4$' \
	cat /proc/tty/driver/serial
for a in "type:4" "line:1" "port:0x2F8" "irq:3" "xmit_fifo_size:16" "uartclk:1843200" \
	 "close_delay:50" "closing_wait:3000" "custom_divisor:0" "io_type:0" \
	 "iomem_base:0x0" "iomem_reg_shift:0"; do
	n=${a%%:*}
	v=${a#*:}
	check_match "ttyS1 $n" "^$v\$" cat /sys/class/tty/ttyS1/$n
done
check_match "ttyS1 flags" '^0x[0-9A-F]+$' cat /sys/class/tty/ttyS1/flags
checks_done proc-sysfs
