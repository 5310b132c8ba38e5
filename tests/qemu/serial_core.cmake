# The serial core against a fake UART: lines and ports, start-up and hang-up,
# the transmit ring, termios and modem lines, flow control, speed helpers and
# option grammars.
varno_qemu_test(NAME ktest.serial_core APPEND "ktest=serial_core" KTEST)
# Writes after the final close and carrier queries without a port warn.
varno_qemu_test(NAME ktest.serial_core_warn APPEND "ktest=serial_core_warn" KTEST ALLOW warning)
