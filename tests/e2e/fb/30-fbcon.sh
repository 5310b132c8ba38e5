# The frame-buffer console on the VESA frame buffer of "vga=0x318": it takes
# the consoles over at 128x48 cells (1024x768 with the 8x16 font), text
# written to tty1 lands in its screen, and the fbcon class device's files
# answer and take a stop and restart of the cursor blink.
check_match "the console switched to the frame buffer" 'Console: switching to colour frame buffer device 128x48' dmesg
check "fbcon class device" test -d /sys/class/graphics/fbcon
check_match "rotate reads 0" '^0$' cat /sys/class/graphics/fbcon/rotate
check_match "the cursor blinks" '^1$' cat /sys/class/graphics/fbcon/cursor_blink
echo 0 > /sys/class/graphics/fbcon/cursor_blink
check_match "blinking stopped" '^0$' cat /sys/class/graphics/fbcon/cursor_blink
echo 1 > /sys/class/graphics/fbcon/cursor_blink
check_match "blinking restarted" '^1$' cat /sys/class/graphics/fbcon/cursor_blink
mkdir -p /tmp/fbcon
check "mount devtmpfs" mount -t devtmpfs devtmpfs /tmp/fbcon
check_match "vcsa1 says 48 rows of 128 columns" '^ *48 +128' sh -c 'head -c 2 /tmp/fbcon/vcsa1 | od -An -tu1'
echo "FBCON-E2E-MARK" > /tmp/fbcon/tty1
check_match "text written to tty1 is on its screen" 'FBCON-E2E-MARK' cat /tmp/fbcon/vcs1
umount /tmp/fbcon
checks_done fbcon
