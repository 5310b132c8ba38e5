# The hypervisor console over a fake back end: console output, tty lines,
# polled input and its interval, hang-ups, console slots.
varno_qemu_test(NAME ktest.hvc_console APPEND "ktest=hvc_console" KTEST)
