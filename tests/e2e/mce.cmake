# Machine checks injected through QEMU's monitor ("mce" command): a corrected
# error is polled and logged, an uncorrected one kills the user process it
# hit, a fatal one panics (tests/e2e/mce_monitor.py).
varno_e2e_image(NAME mce_monitor INIT init/mce-monitor.sh PROGRAMS mcelog_read)
add_test(NAME e2e.mce_monitor COMMAND ${VARNO_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/mce_monitor.py
         --kernel ${CMAKE_BINARY_DIR}/kernimg --initrd ${VARNO_E2E_DIR}/mce_monitor.img
         --log ${VARNO_TEST_LOGS}/e2e.mce_monitor.log)
set_tests_properties(e2e.mce_monitor PROPERTIES TIMEOUT 300 LABELS "qemu;e2e")

# A broadcast machine check on 4 processors meets in the rendezvous and is graded by the first to arrive.
varno_e2e_image(NAME mce_broadcast INIT init/mce-broadcast.sh PROGRAMS mcelog_read)
add_test(NAME e2e.mce_broadcast COMMAND ${VARNO_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/mce_monitor.py --case broadcast
         --kernel ${CMAKE_BINARY_DIR}/kernimg --initrd ${VARNO_E2E_DIR}/mce_broadcast.img
         --log ${VARNO_TEST_LOGS}/e2e.mce_broadcast.log)
set_tests_properties(e2e.mce_broadcast PROPERTIES TIMEOUT 300 LABELS "qemu;e2e")
