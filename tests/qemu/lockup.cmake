# Lockup detectors and RCU CPU stall warnings; the report tests run on 1 and on 4 CPUs. The
# hard-lockup detector has no performance counters to run on yet and switches itself off.
varno_qemu_test(NAME ktest.watchdog APPEND "ktest=watchdog,rcu_stall" KTEST ALONE
  EXPECT "NMI watchdog: disabled \\(cpu0\\): hardware events not enabled$"
         "NMI watchdog: Shutting down hard lockup detector on all cpus$")
varno_qemu_test(NAME ktest.watchdog.smp4 SMP 4 APPEND "ktest=watchdog,rcu_stall" KTEST ALONE)
varno_qemu_test(NAME ktest.watchdog_options KTEST
  APPEND "ktest=watchdog softlockup_panic=1 softlockup_all_cpu_backtrace=1 hardlockup_all_cpu_backtrace=1 nmi_watchdog=panic")
varno_qemu_test(NAME ktest.watchdog_nmi_off APPEND "ktest=watchdog nmi_watchdog=0 nosoftlockup" KTEST
  REJECT "NMI watchdog: disabled")
varno_qemu_test(NAME ktest.watchdog_off APPEND "ktest=watchdog nowatchdog" KTEST REJECT "NMI watchdog:")

# A CPU spinning with preemption off past a 2-second threshold: one report, taint L.
foreach(n 1 4)
  varno_qemu_test(NAME softlockup.smp${n} SMP ${n} APPEND "ktest=softlockup" KTEST ALONE
    EXPECT "NMI watchdog: BUG: soft lockup - CPU#[0-9]+ stuck for [0-9]+s! \\[.+:[0-9]+\\]$"
    REJECT "(?s)BUG: soft lockup.*BUG: soft lockup")

  # A reader spinning with preemption off holds the preemptible grace period past a 3-second
  # timeout: its CPU reports itself, or (when the reader was switched out inside its section
  # before it began to spin) the report lists the queued reader. Then a switched-out reader
  # holds an expedited grace period past the timeout.
  varno_qemu_test(NAME rcu_stall.smp${n} SMP ${n} APPEND "ktest=rcu_stall rcupdate.rcu_cpu_stall_timeout=3" KTEST ALONE
    EXPECT "INFO: rcu_preempt (self-detected stall on CPU|detected stalls on CPUs/tasks:)$"
           "\t([0-9]+-\\.\\.\\.: \\([0-9]+ (ticks this GP|GPs behind)\\) idle=[0-9a-f]{3}/[0-9a-f]+/-?[0-9]+ softirq=[0-9]+/[0-9]+ fqs=-?[0-9]+ |Tasks blocked on level-0 rcu_node \\(CPUs [0-9]+-[0-9]+\\): P[0-9]+)$"
           "\t( \\(t=[0-9]+ jiffies g=-?[0-9]+ c=-?[0-9]+ q=[0-9]+\\)|\\(detected by [0-9]+, t=[0-9]+ jiffies, g=-?[0-9]+, c=-?[0-9]+, q=[0-9]+\\))$"
           "INFO: rcu_preempt detected expedited stalls on CPUs/tasks: \\{ P[0-9]+ \\} [0-9]+ jiffies s: [0-9]+ root: 0x0/T$"
           "blocking rcu_node structures:$")
endforeach()
