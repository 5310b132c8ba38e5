# The platform bus: its devices in sysfs, a device's modalias, and a
# driver override set, read back and cleared through sysfs.
P=/sys/bus/platform/devices
check "platform bus directory" test -d /sys/bus/platform/drivers
check "platform devices directory" test -d /sys/devices/platform
check_match "ls platform devices" '^pcspkr$' ls -1 $P
check_match "pcspkr modalias" '^platform:pcspkr$' cat $P/pcspkr/modalias
check_match "pcspkr uevent" '^MODALIAS=platform:pcspkr$' cat $P/pcspkr/uevent
check "pcspkr lives under /sys/devices/platform" test -d /sys/devices/platform/pcspkr
check_match "override empty" '^\(null\)$' cat $P/pcspkr/driver_override
echo some_driver > $P/pcspkr/driver_override
check_match "override set" '^some_driver$' cat $P/pcspkr/driver_override
echo > $P/pcspkr/driver_override
check_match "override cleared" '^\(null\)$' cat $P/pcspkr/driver_override
checks_done platform
