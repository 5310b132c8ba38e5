# The frame-buffer console's boot option and cursor shapes.
varno_qemu_test(NAME ktest.fbcon_option APPEND "ktest=fbcon_option" KTEST)
