# The PC's screen and keyboard of the run command's system, headless: keys
# typed through QEMU's monitor reach the shells on tty1 and tty2, Alt+F2 and
# Alt+F1 switch, Alt+SysRq+h/t/s act; what the consoles hold (/dev/vcsaN) is
# checked against QEMU's screendump (kept as PNG files beside the log).
if(TARGET initramfs)
  add_test(NAME e2e.vt_screen COMMAND ${VARNO_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/vt_screen.py
           --kernel ${CMAKE_BINARY_DIR}/kernimg --initrd ${VARNO_INITRAMFS}
           --log ${VARNO_TEST_LOGS}/e2e.vt_screen.log)
  set_tests_properties(e2e.vt_screen PROPERTIES TIMEOUT 400 LABELS "qemu;e2e")
endif()
