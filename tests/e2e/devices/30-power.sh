# The "power" directory of devices, steered from user space, and the list
# of wakeup sources in debugfs.
wq=/sys/devices/virtual/workqueue/writeback/power
check "power directory" test -d $wq
for d in $(find /sys/devices -type d -name power | head -20); do
	check_match "runtime status of $d" "^(unsupported|active|suspended|suspending|resuming|error)$" cat $d/runtime_status
done

# Runtime PM is disabled for this device; "on" forbids runtime suspend, "auto" allows it again.
check_match "initially allowed" "^auto$" cat $wq/control
check_match "disabled device" "^disabled$" cat $wq/runtime_enabled
check "control takes on" sh -c "echo on > $wq/control"
check_match "control reads on" "^on$" cat $wq/control
check_match "disabled and forbidden" "^disabled & forbidden$" cat $wq/runtime_enabled
check_fails "control refuses other words" sh -c "echo On > $wq/control"
check "control takes auto" sh -c "echo auto > $wq/control"
check_match "control reads auto" "^auto$" cat $wq/control
check_match "no usage left" "^0$" cat $wq/runtime_usage

# Autosuspend is not in use: its delay is not readable; "async" takes two words.
check_fails "autosuspend delay without autosuspend" cat $wq/autosuspend_delay_ms
check "async enabled" sh -c "echo enabled > $wq/async"
check_match "async reads enabled" "^enabled$" cat $wq/async
check "async disabled" sh -c "echo disabled > $wq/async"
check_fails "async refuses other words" sh -c "echo yes > $wq/async"

check_match "wakeup sources header" "^name[[:space:]]+active_count[[:space:]]+event_count" cat /sys/kernel/debug/wakeup_sources
check_match "deleted sources line" "^deleted" cat /sys/kernel/debug/wakeup_sources
checks_done power
