# The text console on QEMU's standard VGA: what the boot code reported,
# adapter detection, hardware scrolling with the window's wrap and
# scroll-back, cursor shapes, fonts in plane 2, blanking, resizing,
# attributes; and the dummy console.
varno_qemu_test(NAME ktest.vgacon APPEND "ktest=vgacon" KTEST)
# Booted in VESA mode 0x118 through "vga=", which QEMU's loader hands to the
# boot code: the mode's linear frame buffer in screen_info, and the dummy
# console instead of the text console.
varno_qemu_test(NAME ktest.vgacon_vesa APPEND "vga=0x318 ktest=vgacon_vesa" KTEST)
