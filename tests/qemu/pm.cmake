# Device power management: runtime PM on test devices (two processors),
# the autosuspend delay (timing: single CPU under icount), QoS requests
# (their misuse warns by design), wakeup sources and system-core operations,
# the "power" sysfs files, and the system-sleep phases over a small device
# tree (they take every registered device through a sleep cycle: own boot);
# generic PM domains and PM clocks on the suites' own domains and devices.
varno_qemu_test(NAME ktest.pm.runtime SMP 2 APPEND "ktest=pm_runtime" KTEST)
varno_qemu_test(NAME ktest.pm.autosuspend APPEND "ktest=pm_autosuspend" KTEST ICOUNT TIMEOUT 300)
# Two processors: flags read on one while a request is updated on the other.
varno_qemu_test(NAME ktest.pm.qos SMP 2 APPEND "ktest=pm_qos" KTEST ALLOW warning)
# Its suspend that gets through runs the time-keeper's operations too: a boot of its own.
varno_qemu_test(NAME ktest.pm.wakeup APPEND "ktest=pm_wakeup" KTEST ALONE)
varno_qemu_test(NAME ktest.pm.sysfs APPEND "ktest=pm_sysfs" KTEST)
# The CMOS clock (rtc0) through the same phases: its alarm kept, the time asleep it measures.
# Without the HPET, whose emulation of the clock interrupts 64 times a second
# while an alarm is armed: one of those in the no-interrupt phase is a wake-up
# and ends the sleep (on a loaded host that phase is long enough to catch one).
varno_qemu_test(NAME ktest.pm.sleep SMP 2 APPEND "ktest=pm_sleep,rtc_sleep hpet=disable" KTEST ALONE)
varno_qemu_test(NAME ktest.pm.domain APPEND "ktest=pm_domain" KTEST)
# Its domain's members suspended and resumed from four processors at once.
varno_qemu_test(NAME ktest.pm.domain_smp4 SMP 4 APPEND "ktest=pm_domain" KTEST)
# The CPU idle framework with the suite's own driver (every processor idles
# through it while registered), the governors' arithmetic, and the system
# QoS classes with their character devices.
varno_qemu_test(NAME ktest.cpuidle APPEND "ktest=cpuidle" KTEST)
varno_qemu_test(NAME ktest.cpuidle_smp4 SMP 4 APPEND "ktest=cpuidle" KTEST)
# The same with the writable governor file of "cpuidle_sysfs_switch".
varno_qemu_test(NAME ktest.cpuidle_switch APPEND "ktest=cpuidle cpuidle_sysfs_switch" KTEST)
# The Intel MWAIT idle driver's tables and state choice (the driver itself
# does not load under QEMU, which reports no MWAIT sub-states).
varno_qemu_test(NAME ktest.intel_idle APPEND "ktest=intel_idle" KTEST)
# System suspend itself (tasks frozen, every device through the phases,
# suspend-to-idle woken by the CMOS clock and by a timer): a boot of its own.
# Without the HPET the clock's own alarm interrupt wakes the machine (the
# HPET's emulation of the clock interrupts 64 times a second while an alarm
# is armed, and each of those would end the sleep at once).
varno_qemu_test(NAME ktest.pm.suspend SMP 2 APPEND "ktest=pm_suspend hpet=disable" KTEST ALONE)
# Thermal zones, cooling devices and governors on the suite's own sensors and fans.
varno_qemu_test(NAME ktest.thermal APPEND "ktest=thermal" KTEST)
# The power-supply class with the suite's own battery and mains adapter.
varno_qemu_test(NAME ktest.power_supply APPEND "ktest=power_supply" KTEST)
# The power-capping class with the suite's own control type and zones.
varno_qemu_test(NAME ktest.powercap APPEND "ktest=powercap" KTEST)
# The hardware-monitoring class with the suite's own chip, and the thermal zones' mirror.
varno_qemu_test(NAME ktest.hwmon APPEND "ktest=hwmon" KTEST)
# Device frequency scaling with the suite's own governors and device.
varno_qemu_test(NAME ktest.devfreq APPEND "ktest=devfreq" KTEST)
# CPU frequency scaling with the suite's own simulated frequency control
# (processors taken offline and back on four).
varno_qemu_test(NAME ktest.cpufreq APPEND "ktest=cpufreq" KTEST)
varno_qemu_test(NAME ktest.cpufreq_smp4 SMP 4 APPEND "ktest=cpufreq" KTEST)
# The same with freed objects poisoned: a governor's tunables freed under a
# holder of their directory read back as poison.
varno_qemu_test(NAME ktest.cpufreq_slub_poison APPEND "slub_debug=P ktest=cpufreq" KTEST)
# The Intel P-state driver against the suite's simulated registers.
varno_qemu_test(NAME ktest.intel_pstate APPEND "ktest=intel_pstate" KTEST)
varno_qemu_test(NAME ktest.intel_pstate_smp4 SMP 4 APPEND "ktest=intel_pstate" KTEST)
# Hibernation: the frame bitmaps, the image loader's checks, and the files
# and snapshot device from a program; the same program with hibernation
# switched off; and a whole hibernation in the test_resume mode on a swap
# disk of the suite's own (every device and task through it: its own boot).
varno_qemu_test(NAME ktest.hibernate APPEND "ktest=hibernate_bitmap,hibernate_image,hibernate_swap,hibernate_files" KTEST)
varno_qemu_test(NAME ktest.hibernate.off APPEND "ktest=hibernate_off nohibernate" KTEST ALONE)
varno_qemu_test(NAME ktest.hibernate.off_option APPEND "ktest=hibernate_off hibernate=no" KTEST ALONE)
# "resume=" at start-up (no image on a device that is not there), and the same after "noresume".
varno_qemu_test(NAME ktest.hibernate.resume_option APPEND "ktest=hibernate_resume_opt resume=254:7 hibresume=254:7" KTEST ALONE)
varno_qemu_test(NAME ktest.hibernate.noresume_option APPEND "ktest=hibernate_resume_opt noresume resume=254:7 hibresume=0:0" KTEST ALONE)
varno_qemu_test(NAME ktest.hibernate.restore APPEND "ktest=hibernate_restore no_console_suspend" KTEST ALONE MEM 512M TIMEOUT 600)
# The same on four processors: three compression threads, and the secondary
# processors taken down for the copy and for the jump back into the image.
varno_qemu_test(NAME ktest.hibernate.restore_smp4 SMP 4 APPEND "ktest=hibernate_restore no_console_suspend" KTEST ALONE MEM 512M TIMEOUT 600)
# A restore abandoned when a device refuses the quiesce: every device through it (its own boot).
varno_qemu_test(NAME ktest.hibernate.quiesce APPEND "ktest=hibernate_quiesce" KTEST ALONE)
# A program's own hibernation through /dev/snapshot: the image read, written back and jumped into.
varno_qemu_test(NAME ktest.hibernate.device APPEND "ktest=hibernate_device no_console_suspend" KTEST ALONE MEM 512M TIMEOUT 600
  EXPECT "snapshot_cycle: image read" "snapshot_cycle: image written")
# The boot processor's sleep glue: "acpi_sleep=" words, the extra-MSR quirk's
# list, processor 0's veto, the scheduler clock's state, the secondary
# processors parked for a resume (tests/kernel/x86_sleep_ktest.cpp).
varno_qemu_test(NAME ktest.x86_sleep APPEND "ktest=x86_sleep" KTEST)
varno_qemu_test(NAME ktest.x86_sleep_smp4 SMP 4 APPEND "ktest=x86_sleep" KTEST)
