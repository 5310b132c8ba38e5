# Virtual consoles: the display-driver registry and binding, allocation and
# resizing, scrolling, erasing and attributes of the screen image, the
# kernel-message console and the consoles' tty driver with /dev/tty0.
varno_qemu_test(NAME ktest.vt APPEND "ktest=vt" KTEST)
varno_qemu_test(NAME ktest.vt_smp4 SMP 4 APPEND "ktest=vt" KTEST)
# Switching, repaint and blanking with a recording display driver that takes
# over every console (its own boot).
varno_qemu_test(NAME ktest.vt_switch APPEND "ktest=vt_switch" KTEST)
