# The attribute files of fb0's class device on the VESA frame buffer: what
# they show of the boot mode, choosing the listed mode by its line, and the
# refusals that reach the writer (a size without its height, a mode that is
# not listed, blanking and the backlight curve on a frame buffer that has
# neither).
d=/sys/class/graphics/fb0
for f in bits_per_pixel blank console cursor mode modes pan virtual_size name stride rotate state bl_curve; do
	check "fb0 has $f" test -f $d/$f
done
check_match "name" '^VESA VGA$' cat $d/name
check_match "depth of the boot mode" '^(24|32)$' cat $d/bits_per_pixel
check_match "stride" '^(3072|4096)$' cat $d/stride
check_match "virtual size" '^1024,768$' cat $d/virtual_size
check_match "pan offsets" '^0,0$' cat $d/pan
check_match "rotation" '^0$' cat $d/rotate
check_match "running" '^0$' cat $d/state
check_match "the boot mode is listed" '^U:1024x768p-[0-9]+$' cat $d/modes
line=$(head -n 1 $d/modes)
check "choose the listed mode" sh -c "echo '$line' > $d/mode"
check_match "the chosen mode" "^$line\$" cat $d/mode
check_fails "a mode that is not listed" sh -c "echo U:1x1p-1 > $d/mode"
check_fails "a virtual size without its height" sh -c "echo 1024 > $d/virtual_size"
# vesafb cannot change its mode: the request is taken and nothing changes.
check "a virtual size the driver keeps" sh -c "echo 2048,2048 > $d/virtual_size"
check_match "virtual size unchanged" '^1024,768$' cat $d/virtual_size
check_fails "blanking without the driver's support" sh -c "echo 1 > $d/blank"
check_fails "backlight curve without a backlight" cat $d/bl_curve
checks_done fb-sysfs
