# Serial lines on QEMU's UARTs. One boot of check scripts (serial/) with a
# second serial port and room for 40 lines asked on the command line; and two
# boots that move bulk traffic through the second port, checked on the host by
# serial_io.py: 10 MiB written by the guest arrive in order, and 128 KiB sent
# faster than the guest reads arrive whole, the line discipline holding the
# sender off with XOFF.
varno_e2e_check_suite(NAME serial APPEND "8250.nr_uarts=40" QEMU_ARGS -serial null)

varno_e2e_image(NAME serial_io INIT init/serial-io.sh PROGRAMS serial_io)
# The reader takes at most 4 KiB a second, well below what the UART brings in.
foreach(_m tx rx)
  if(_m STREQUAL "tx")
    set(_bytes 10485760)
  else()
    set(_bytes 131072)
  endif()
  add_test(NAME e2e.serial_${_m} COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/serial_io.py
    --kernel ${CMAKE_BINARY_DIR}/kernimg --initrd ${VARNO_E2E_IMAGE_serial_io}
    --log ${VARNO_TEST_LOGS}/e2e.serial_${_m}.log --mode ${_m} --bytes ${_bytes} --pause-ms 1000 --timeout 540)
  set_tests_properties(e2e.serial_${_m} PROPERTIES TIMEOUT 600 LABELS "qemu;e2e")
endforeach()
