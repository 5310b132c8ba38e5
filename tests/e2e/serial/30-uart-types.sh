# The 8250 driver's lines: QEMU's two UARTs detected as 16550A at the legacy
# addresses, 0x3E8 without a UART, 8250.nr_uarts=40 cut to 32 lines.
check_match "ttyS0 is a 16550A at 0x3F8, irq 4" '^0: uart:16550A port:000003F8 irq:4 ' \
	cat /proc/tty/driver/serial
check_match "ttyS1 is a 16550A at 0x2F8, irq 3" '^1: uart:16550A port:000002F8 irq:3 ' \
	cat /proc/tty/driver/serial
check_match "no UART at 0x3E8" '^2: uart:unknown port:000003E8 irq:4$' cat /proc/tty/driver/serial
check_match "32 lines" '^32$' sh -c 'grep -c "^[0-9]*: uart:" /proc/tty/driver/serial'
check_match "start-up message" 'Serial: 8250/16550 driver, 32 ports, IRQ sharing enabled' dmesg
check_match "ttyS1 reported" 'ttyS1 at I/O 0x2f8 \(irq = 3, base_baud = 115200\) is a 16550A' dmesg
check_match "sysfs type of ttyS1" '^4$' cat /sys/class/tty/ttyS1/type
checks_done uart-types
