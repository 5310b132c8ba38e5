# The "earlycon" boot option and the early 8250 console, judged on the serial
# log (the first UART, which the early printk console shares).
varno_qemu_test(NAME earlycon.uart_io APPEND "earlycon=uart,io,0x3f8,115200" ALLOW panic
  EXPECT "earlycon: uart0 at I/O port 0x3f8 \\(options '115200'\\)"
         "bootconsole \\[uart0\\] enabled")
# The digits of the kind's name are the index; without a speed the UART is
# left as it was set up.
varno_qemu_test(NAME earlycon.uart8250 APPEND "earlycon=uart8250,io,0x3f8" ALLOW panic
  EXPECT "earlycon: uart8250 at I/O port 0x3f8 \\(options ''\\)"
         "bootconsole \\[uart8250\\] enabled")
# Unknown kinds and a second early console are passed over without complaint.
varno_qemu_test(NAME earlycon.ignored
  APPEND "earlycon=nosuch,io,0x3f8 earlycon=ns16550a,io,0x3f8,115200n8 earlycon=uart,io,0x2f8"
  ALLOW panic
  EXPECT "earlycon: ns16550a0 at I/O port 0x3f8 \\(options '115200n8'\\)"
  REJECT "at I/O port 0x2f8" "earlycon: nosuch" "Malformed early option")
