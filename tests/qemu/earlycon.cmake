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
# The hand-over to the 8250 console on the same UART: every log line once,
# in order, from the early console (either kind) and then the real one.
foreach(_h "uart|earlycon=uart,io,0x3f8,115200|uart0" "earlyprintk|earlyprintk=serial|earlyser0")
  string(REPLACE "|" ";" _h "${_h}")
  list(GET _h 0 _n)
  list(GET _h 1 _opt)
  list(GET _h 2 _con)
  add_test(NAME qemu.earlycon.handover_${_n}
    COMMAND ${VARNO_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/console_handover.py --kernel ${VARNO_KERNIMG}
            --log ${VARNO_TEST_LOGS}/earlycon.handover_${_n}.log --early ${_opt} --boot-name ${_con})
  set_tests_properties(qemu.earlycon.handover_${_n} PROPERTIES TIMEOUT 120 LABELS qemu)
endforeach()
