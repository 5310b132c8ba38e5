# Classes and the small top-level directories.
for d in class firmware hypervisor bus devices; do
	check "/sys/$d" test -d /sys/$d
done
check_match "backing-device class" "^bdi$" ls /sys/class
checks_done classes
