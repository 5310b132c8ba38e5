# The run command's system: its busybox shell answers commands typed on the
# serial line, through the console's line editing and the shell's own.
if(TARGET initramfs)
  add_test(NAME e2e.shell COMMAND ${VARNO_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/shell_session.py
           --kernel ${CMAKE_BINARY_DIR}/kernimg --initrd ${VARNO_INITRAMFS}
           --log ${VARNO_TEST_LOGS}/e2e.shell.log)
  set_tests_properties(e2e.shell PROPERTIES TIMEOUT 300 LABELS "qemu;e2e")
endif()

# The same system used with job control: ^C, ^Z, jobs, fg, vi and stty -a on
# ttyS0 as the shell's controlling terminal. The console stand-in gives no
# terminal to control, so the test stays disabled while it is built.
if(TARGET initramfs)
  add_test(NAME e2e.shell_jobctl COMMAND ${VARNO_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/shell_jobctl.py
           --kernel ${CMAKE_BINARY_DIR}/kernimg --initrd ${VARNO_INITRAMFS}
           --log ${VARNO_TEST_LOGS}/e2e.shell_jobctl.log)
  set_tests_properties(e2e.shell_jobctl PROPERTIES TIMEOUT 400 LABELS "qemu;e2e")
  if(EXISTS ${CMAKE_SOURCE_DIR}/drivers/tty/console_standin.cpp)
    set_tests_properties(e2e.shell_jobctl PROPERTIES DISABLED TRUE)
  endif()
endif()
