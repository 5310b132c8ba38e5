# The display periphery: the backlight class with a made-up driver and two
# made-up frame buffers, and the HDMI InfoFrame library. An invalid
# backlight type warns by design: that case has a boot of its own. The
# frame-buffer console is kept off the made-up frame buffers ("fbcon=map:9").
varno_qemu_test(NAME ktest.backlight APPEND "ktest=backlight fbcon=map:9" KTEST)
varno_qemu_test(NAME ktest.backlight_warn APPEND "ktest=backlight_warn fbcon=map:9" KTEST ALLOW warning)
varno_qemu_test(NAME ktest.hdmi APPEND "ktest=hdmi" KTEST)
# The MIPI DSI bus with a made-up host controller and panel driver.
varno_qemu_test(NAME ktest.mipi_dsi APPEND "ktest=mipi_dsi" KTEST)
