#!/bin/sh
# /init of the frame-buffer screen test: the user test program checks
# /dev/fb0 and leaves the screen in two colours, the left half in the
# colour of the boot option "fbcolor=" (the kernel hands it over as the
# variable fbcolor), the right half in its complement.
mount -t proc proc /proc
mount -t devtmpfs devtmpfs /dev
/bin/fb_dev 0 "${fbcolor:-0xff0000}"
echo "E2E: fb screen drawn"
while :; do sleep 1000; done
