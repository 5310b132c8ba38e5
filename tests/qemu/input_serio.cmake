# The serio bus, the PS/2 protocol and the i8042 on made-up ports and
# devices, and the AT keyboard on QEMU's own i8042 and on made-up ports.
varno_qemu_test(NAME ktest.input.serio APPEND "ktest=serio" KTEST)
varno_qemu_test(NAME ktest.input.atkbd APPEND "ktest=atkbd" KTEST)

# Keys and mouse movements made by QEMU's monitor reach an input handler
# through the real i8042 (tests/qemu/i8042_monitor.py answers the suite).
add_test(NAME qemu.i8042_monitor COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/i8042_monitor.py
         --kernel ${VARNO_KERNIMG} --log ${VARNO_TEST_LOGS}/qemu.i8042_monitor.log)
set_tests_properties(qemu.i8042_monitor PROPERTIES TIMEOUT 240 LABELS "qemu")
