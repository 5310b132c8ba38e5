# Back traces of every processor through NMIs (other processors kept busy, one of them with
# interrupts off; SysRq-l through /proc/sysrq-trigger), the memory report, on 1 and 4 processors.
foreach(n 1 4)
  # Its exact-placement case needs every processor to itself: never in a shared boot.
  varno_qemu_test(NAME ktest.nmi_backtrace.smp${n} SMP ${n} APPEND "ktest=nmi_backtrace" KTEST ALONE)
endforeach()

# A soft lockup with the all-processor option: the other processors answer through NMIs.
varno_qemu_test(NAME softlockup.all_cpus.smp4 SMP 4 APPEND "ktest=softlockup softlockup_all_cpu_backtrace=1"
  KTEST ALONE
  EXPECT "NMI watchdog: BUG: soft lockup - CPU#[0-9]+ stuck for [0-9]+s! \\[.+:[0-9]+\\]$"
         "Sending NMI from CPU [0-9]+ to CPUs [0-9,-]+:$"
         "NMI backtrace for cpu [0-9]+( skipped: idling at pc 0x[0-9a-f]+)?$")
