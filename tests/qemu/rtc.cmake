# The RTC class on a fake clock: names, alarm completion, the timer queue and
# its events, periodic-event rules, a clock gone under its holder, the character device's frequency
# limit and close, wakealarm writes, CMOS port access under rtc_lock.
varno_qemu_test(NAME ktest.rtc APPEND "ktest=rtc" KTEST)
# /dev/rtc0 on QEMU's CMOS clock: an alarm two seconds ahead wakes a reader; setting the system
# clock takes CAP_SYS_TIME through every call that sets it.
varno_qemu_test(NAME ktest.uprog_rtc APPEND "ktest=uprog_rtc" KTEST TIMEOUT 300)
