# Device power management: runtime PM on test devices (two processors),
# the autosuspend delay (timing: single CPU under icount), QoS requests
# (their misuse warns by design), wakeup sources and system-core operations,
# the "power" sysfs files, and the system-sleep phases over a small device
# tree (they take every registered device through a sleep cycle: own boot);
# generic PM domains and PM clocks on the suites' own domains and devices.
varno_qemu_test(NAME ktest.pm.runtime SMP 2 APPEND "ktest=pm_runtime" KTEST)
varno_qemu_test(NAME ktest.pm.autosuspend APPEND "ktest=pm_autosuspend" KTEST ICOUNT TIMEOUT 300)
varno_qemu_test(NAME ktest.pm.qos APPEND "ktest=pm_qos" KTEST ALLOW warning)
# Its suspend that gets through runs the time-keeper's operations too: a boot of its own.
varno_qemu_test(NAME ktest.pm.wakeup APPEND "ktest=pm_wakeup" KTEST ALONE)
varno_qemu_test(NAME ktest.pm.sysfs APPEND "ktest=pm_sysfs" KTEST)
# The CMOS clock (rtc0) through the same phases: its alarm kept, the time asleep it measures.
varno_qemu_test(NAME ktest.pm.sleep SMP 2 APPEND "ktest=pm_sleep,rtc_sleep" KTEST ALONE)
varno_qemu_test(NAME ktest.pm.domain APPEND "ktest=pm_domain" KTEST)
# Its domain's members suspended and resumed from four processors at once.
varno_qemu_test(NAME ktest.pm.domain_smp4 SMP 4 APPEND "ktest=pm_domain" KTEST)
