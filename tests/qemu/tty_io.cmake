# The terminal core with a loopback driver: registration and nodes, open and
# release counts and the tty's lifetime, hangup of blocked readers, writers
# and pollers, ioctl errors, controlling terminals and job control.
varno_qemu_test(NAME ktest.tty_io APPEND "ktest=tty_io" KTEST)
varno_qemu_test(NAME ktest.tty_io_smp4 SMP 4 APPEND "ktest=tty_io" KTEST)
