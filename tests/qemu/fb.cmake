# Suites of the frame-buffer core alone keep the frame-buffer console off
# their made-up frame buffers with "fbcon=map:9" (no console maps to slot 0).
# The frame-buffer core on made-up frame buffers: slots, replacement of
# firmware frame buffers, modes, panning, blanking, a vetoed unbind, colour
# maps; software drawing against a pixel model at every depth.
varno_qemu_test(NAME ktest.fbmem APPEND "ktest=fbmem fbcon=map:9" KTEST)
varno_qemu_test(NAME ktest.fb_draw APPEND "ktest=fb_draw" KTEST)
# /dev/fb from a user program on a frame buffer in ordinary pages.
varno_qemu_test(NAME ktest.uprog_fb APPEND "ktest=uprog_fb" KTEST TIMEOUT 300)
# The VESA and EFI frame buffers on made-up boot screen descriptions over
# the standard VGA's memory; "off" for vesafb changes nothing, for efifb it
# keeps the driver away. The second boot goes without the page-attribute
# table: vesafb's "mtrr:3" then asks for an MTRR range.
varno_qemu_test(NAME ktest.fb_firmware APPEND "ktest=fb_firmware video=vesafb:off video=efifb:stride:1024" KTEST)
varno_qemu_test(NAME ktest.fb_firmware_efifb_off APPEND "ktest=fb_firmware video=efifb:off nopat" KTEST)
