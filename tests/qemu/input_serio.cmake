# The serio bus, the PS/2 protocol and the i8042 on made-up ports and
# devices, and the AT keyboard on QEMU's own i8042 and on made-up ports.
varno_qemu_test(NAME ktest.input.serio APPEND "ktest=serio" KTEST)
varno_qemu_test(NAME ktest.input.atkbd APPEND "ktest=atkbd" KTEST)

# Keys and mouse movements made by QEMU's monitor reach an input handler
# through the real i8042 (tests/qemu/i8042_monitor.py answers the suite).
add_test(NAME qemu.i8042_monitor COMMAND ${VARNO_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/i8042_monitor.py
         --kernel ${VARNO_KERNIMG} --log ${VARNO_TEST_LOGS}/qemu.i8042_monitor.log)
set_tests_properties(qemu.i8042_monitor PROPERTIES TIMEOUT 240 LABELS "qemu")

# Scancode set 3 asked for on the command line: made-up keyboards that take
# it and that stay in set 2.
varno_qemu_test(NAME ktest.input.atkbd_set3 APPEND "ktest=atkbd_set3 atkbd.set=3" KTEST)

# The i8042's boot options, each on a machine of its own (the serio suite
# runs as the payload; the verdict is the boot log's ports and devices).
varno_qemu_test(NAME ktest.input.i8042_direct APPEND "ktest=serio i8042.direct=1" KTEST ALONE
  EXPECT "input: AT Raw Set 2 keyboard as /devices/platform/i8042/serio0/input/input")
varno_qemu_test(NAME ktest.input.i8042_noaux APPEND "ktest=serio i8042.noaux=1" KTEST ALONE
  EXPECT "serio: i8042 KBD port at 0x60,0x64 irq 1"
         "input: AT Translated Set 2 keyboard as /devices/platform/i8042/serio0/input/input"
  REJECT "serio: i8042 AUX port" "Mouse as")
# The AUX port is then the first port registered: serio0.
varno_qemu_test(NAME ktest.input.i8042_nokbd APPEND "ktest=serio i8042.nokbd=1" KTEST ALONE
  EXPECT "serio: i8042 AUX port at 0x60,0x64 irq 12" "Mouse as /devices/platform/i8042/serio0/input/input"
  REJECT "serio: i8042 KBD port" "keyboard as")
varno_qemu_test(NAME ktest.input.i8042_reset_nopnp
  APPEND "ktest=serio i8042.reset i8042.nopnp=1 i8042.debug=1 loglevel=8" KTEST ALONE
  EXPECT "i8042: PNP detection disabled" "i8042: \\[[0-9]+\\] aa -> i8042 \\(command\\)"
         "i8042: \\[[0-9]+\\] 55 <- i8042 \\(return\\)"
         "input: AT Translated Set 2 keyboard as /devices/platform/i8042/serio0/input/input"
  REJECT "PNP: No PS/2 controller found")
# A keyboard that is never written to is not probed: no command reaches it.
varno_qemu_test(NAME ktest.input.i8042_dumbkbd APPEND "ktest=serio i8042.dumbkbd=1 i8042.debug=1 loglevel=8"
  KTEST ALONE
  EXPECT "input: AT Translated Set 2 keyboard as /devices/platform/i8042/serio0/input/input"
  REJECT "-> i8042 \\(kbd-data\\)")
