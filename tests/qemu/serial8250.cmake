# The 8250 port driver on a register model of each UART kind (type detection,
# divisors, line control, termios programming, RS-485 direction control) and
# the machine's legacy ports, with a second QEMU serial port at 0x2F8.
varno_qemu_test(NAME ktest.serial8250 APPEND "ktest=serial8250" KTEST QEMU_ARGS "-serial null")
