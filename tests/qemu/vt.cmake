# Virtual consoles: the display-driver registry and binding, allocation and
# resizing, scrolling, erasing and attributes of the screen image, the
# kernel-message console and the consoles' tty driver with /dev/tty0.
varno_qemu_test(NAME ktest.vt APPEND "ktest=vt" KTEST)
varno_qemu_test(NAME ktest.vt_smp4 SMP 4 APPEND "ktest=vt" KTEST)
# Switching, repaint and blanking with a recording display driver that takes
# over every console (its own boot).
varno_qemu_test(NAME ktest.vt_switch APPEND "ktest=vt_switch" KTEST)
# Kernel messages drawn on the foreground console and on a console they are
# redirected to (the "tty" console is enabled by console=tty1).
varno_qemu_test(NAME ktest.vt_kmsg APPEND "ktest=vt_kmsg console=tty1 console=ttyS0" KTEST)
# The same with red zones and poisoning around every allocation: resizing
# and freeing consoles must stay inside their buffers.
varno_qemu_test(NAME ktest.vt_redzone APPEND "slub_debug=FZ ktest=vt,vt_switch" KTEST)
