#!/bin/busybox sh
# A fallback first program in an image whose busybox has no applet links.
echo "E2E: fallback init ran as pid $$ from $0"
echo "E2E: end"
while :; do /bin/busybox sleep 1000; done
