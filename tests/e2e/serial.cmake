# Serial lines on QEMU's UARTs. One boot of check scripts (serial/) with a
# second serial port and room for 40 lines asked on the command line; and
# boots that move bulk traffic through the second port, checked on the host by
# serial_io.py: what the guest writes arrives in order (1 MiB; the soak,
# cmake -DVARNO_QEMU_SOAK=ON, moves 10 MiB in about five minutes), and
# 128 KiB sent faster than the guest reads arrive whole, the line discipline
# holding the sender off with XOFF.
varno_e2e_check_suite(NAME serial APPEND "8250.nr_uarts=40" QEMU_ARGS -serial null)

varno_e2e_image(NAME serial_io INIT init/serial-io.sh PROGRAMS serial_io)
# The reader takes at most 4 KiB a second, well below what the UART brings in.
set(_serial_runs "serial_tx tx 1048576 300" "serial_rx rx 131072 600")
if(VARNO_QEMU_SOAK)
  list(APPEND _serial_runs "soak.serial_tx tx 10485760 600")
endif()
foreach(_run ${_serial_runs})
  separate_arguments(_run)
  list(GET _run 0 _name)
  list(GET _run 1 _m)
  list(GET _run 2 _bytes)
  list(GET _run 3 _limit)
  math(EXPR _inner "${_limit} - 60")
  add_test(NAME e2e.${_name} COMMAND ${VARNO_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/serial_io.py
    --kernel ${CMAKE_BINARY_DIR}/kernimg --initrd ${VARNO_E2E_IMAGE_serial_io}
    --log ${VARNO_TEST_LOGS}/e2e.${_name}.log --mode ${_m} --bytes ${_bytes} --pause-ms 1000
    --timeout ${_inner})
  set_tests_properties(e2e.${_name} PROPERTIES TIMEOUT ${_limit} LABELS "qemu;e2e")
endforeach()
