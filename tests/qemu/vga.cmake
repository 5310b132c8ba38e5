# The VGA arbiter with made-up display adapters behind bridges of their own
# and on the root bus, and the text protocol of its device file.
# The machine has no display adapter of its own, so the made-up ones are all there is.
# Four processors, so that two writers of one file really race.
varno_qemu_test(NAME ktest.vgaarb SMP 4 APPEND "ktest=vgaarb" KTEST QEMU_ARGS "-vga none")
# The VGA switcheroo with a made-up platform handler and made-up graphics and
# audio clients; giving back a display data channel never taken warns by
# design, so that case has a boot of its own.
varno_qemu_test(NAME ktest.vga_switcheroo APPEND "ktest=vga_switcheroo" KTEST)
varno_qemu_test(NAME ktest.vga_switcheroo_warn APPEND "ktest=vga_switcheroo_warn" KTEST ALLOW warning)
