# Buses and subsystems: /sys/bus with its per-bus sets and control files,
# subsystem roots under /sys/devices, and the links between them.
check_match "buses listed" "^workqueue$" ls /sys/bus
check_match "container subsystem listed" "^container$" ls /sys/bus
check "bus devices set" test -d /sys/bus/workqueue/devices
check "bus drivers set" test -d /sys/bus/workqueue/drivers
check_match "automatic probing on" "^1$" cat /sys/bus/workqueue/drivers_autoprobe
check "bus uevent file takes an action" sh -c 'echo change > /sys/bus/workqueue/uevent'
check "bus uevent file ignores unknown names" sh -c 'echo bogus > /sys/bus/workqueue/uevent'
check_fails "drivers_probe of no device" sh -c 'echo no_such_device > /sys/bus/workqueue/drivers_probe'
check "system subsystem root" test -d /sys/devices/system/container
check "virtual subsystem root" test -d /sys/devices/virtual/workqueue
check "work queue device" test -f /sys/devices/virtual/workqueue/writeback/per_cpu
check_match "bus link to the device" "devices/virtual/workqueue/writeback$" \
	readlink /sys/bus/workqueue/devices/writeback
check_match "device link to its bus" "bus/workqueue$" \
	readlink /sys/devices/virtual/workqueue/writeback/subsystem
check_match "global unbound mask on the root device" "^[0-9a-f,]+$" \
	cat /sys/devices/virtual/workqueue/cpumask
checks_done buses
