# The input core on made-up devices (events, batches, filters, grabs,
# autorepeat, keymaps, suspend, minors, module alias, multi-touch, force
# feedback, the mouse-button emulation's switch), the mouse device and the
# LED class with its triggers.
varno_qemu_test(NAME ktest.input.core APPEND "ktest=input" KTEST)
varno_qemu_test(NAME ktest.input.mousedev APPEND "ktest=mousedev" KTEST)
varno_qemu_test(NAME ktest.input.leds APPEND "ktest=leds" KTEST)
