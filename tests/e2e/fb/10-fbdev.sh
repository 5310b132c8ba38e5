# The VESA frame buffer of the boot's "vga=0x318" mode from user space:
# /proc/fb, the class "graphics" with fb0 and its node, the kernel's report,
# and the user test program on /dev/fb0 (descriptions, mapping, read and
# write at the ends, mode, colour-map and console-map requests, 32-bit
# forms).
check_match "/proc/fb lists the VESA frame buffer" '^0 VESA VGA$' cat /proc/fb
check "graphics class" test -d /sys/class/graphics/fb0
check_match "fb0 is 29:0" '^29:0$' cat /sys/class/graphics/fb0/dev
check_match "fb0 hangs off the boot display's platform device" 'vesa-framebuffer' readlink /sys/class/graphics/fb0/device
check_match "the driver's report" 'fb0: VESA VGA frame buffer device' dmesg
check_match "the mode it took over" 'vesafb: mode is 1024x768x(24|32)' dmesg
mkdir -p /tmp/fbdev
check "mount devtmpfs" mount -t devtmpfs devtmpfs /tmp/fbdev
check_match "devtmpfs node fb0" '^c.* 29, +0 .*fb0$' ls -l /tmp/fbdev/fb0
umount /tmp/fbdev
check_match "fb_dev on fb0" '^fb_dev: passed$' fb_dev 0
checks_done fbdev
