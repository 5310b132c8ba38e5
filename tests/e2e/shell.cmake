# The run command's system: its busybox shell answers commands typed on the
# serial line, through the console's line editing and the shell's own.
if(TARGET initramfs)
  add_test(NAME e2e.shell COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/shell_session.py
           --kernel ${CMAKE_BINARY_DIR}/kernimg --initrd ${VARNO_INITRAMFS}
           --log ${VARNO_TEST_LOGS}/e2e.shell.log)
  set_tests_properties(e2e.shell PROPERTIES TIMEOUT 300 LABELS "qemu;e2e")
endif()
