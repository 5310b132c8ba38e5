# The serial core's requests, proc file and port attributes on QEMU's
# UARTs: one boot of check scripts (serial_core/) with a second serial port.
varno_e2e_check_suite(NAME serial_core PROGRAMS serial_ioctl QEMU_ARGS -serial null)
