# The pseudo file systems mount by their type names.
check_match "proc mounted" "^proc /proc proc " cat /proc/mounts
check_match "sysfs mounted" "^sysfs /sys sysfs " cat /proc/mounts
check_match "debugfs mounted" "^debugfs /sys/kernel/debug debugfs " cat /proc/mounts
check_match "tracefs mounted" "^tracefs /sys/kernel/tracing tracefs " cat /proc/mounts
check_match "mount lists proc" "^proc on /proc type proc " mount
checks_done mounts
