# The input layer seen from user space: one boot of busybox with the check
# scripts of input/ (see varno_e2e_check_suite).
# The tracing module holds critical sections for 62-irqsoff.sh.
varno_e2e_check_suite(NAME input TIMEOUT 600 PROGRAMS mice_read rt_sleeper
  FILES ${VARNO_MODULE_DIR}/ktmod_trace.ko:/lib/ktmod_trace.ko:644)

# The PS/2 mouse moved and clicked through QEMU's monitor reaches
# /dev/input/mice and /dev/input/mouse0 (tests/e2e/mice_monitor.py).
varno_e2e_image(NAME mice_monitor INIT init/mice_wait.sh PROGRAMS mice_read)
add_test(NAME e2e.mice_monitor COMMAND ${VARNO_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/mice_monitor.py
         --kernel ${CMAKE_BINARY_DIR}/kernimg --initrd ${VARNO_E2E_DIR}/mice_monitor.img
         --log ${VARNO_TEST_LOGS}/e2e.mice_monitor.log)
set_tests_properties(e2e.mice_monitor PROPERTIES TIMEOUT 240 LABELS "qemu;e2e")
