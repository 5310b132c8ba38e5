# The IB700 card fed for four seconds with a 2-second timeout, then closed
# with the magic character: the machine keeps running, and the class
# device shows the watchdog stopped again.
mknod /tmp/watchdog c 10 130
check_match "fed and closed, the machine survives" "^wdt_feed: survived$" /bin/wdt_feed feed /tmp/watchdog 4
check_match "the watchdog's identity" "^IB700 WDT$" cat /sys/class/watchdog/watchdog0/identity
check_match "stopped after the magic close" "^inactive$" cat /sys/class/watchdog/watchdog0/state
check_match "/proc/misc lists the watchdog" "^130 watchdog$" cat /proc/misc
checks_done fed
