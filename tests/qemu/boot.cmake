# The road through start-up, on one and on four processors. Boot ends, for now,
# where the built subsystems end: in the "No working init found." panic.
foreach(smp 1 4)
  varno_qemu_test(NAME boot.smp${smp} SMP ${smp}
    APPEND "debug initcall_debug hello=world"
    ALLOW panic
    EXPECT "^\\[ *[0-9]+\\.[0-9]{6}\\] Varno version "
           "Kernel command line: .*debug initcall_debug hello=world"
           "e820: BIOS-provided physical RAM map:"
           "BIOS-e820: \\[mem 0x0000000000000000-0x[0-9a-f]{16}\\] usable"
           "calling  .* @ 1"
           "initcall .* returned 0 after [0-9]+ usecs"
           "Kernel panic - not syncing: No working init found.  Try passing init= option to kernel."
    REJECT "^[^\\x5b]")
endforeach()

# The start-up suite alone: process 1's processor and node sets are widened
# before the early initcalls, whatever the number of processors.
foreach(smp 1 4)
  varno_qemu_test(NAME ktest.init.smp${smp} SMP ${smp} APPEND "ktest=init" KTEST)
endforeach()

# Every in-kernel suite in one kernel on four processors: the suites' own boots
# run most of them on one processor, so this is where each meets the others
# and several processors. (One processor adds nothing the shared boots of one
# processor do not already run together.) A soak run: 14 minutes on a loaded
# 15-core machine, 18 on two cores, where it alone was a third of the tests'
# time (cmake -DVARNO_QEMU_SOAK=ON).
if(VARNO_QEMU_SOAK)
  varno_qemu_test(NAME soak.ktest_all.smp4 SMP 4 APPEND "ktest=all fbcon=map:9" KTEST TIMEOUT 2400)
endif()
# The suites no boot of their own names: the bug and export tables, printk.
varno_qemu_test(NAME ktest.core_tables APPEND "ktest=bug_tables,export_table,printk" KTEST)

# An exception before the trap handlers exist: the early handler reports it
# with its registers and halts (the harness ends the machine on the report).
varno_qemu_test(NAME boot.early_exception APPEND "ktest_early_fault"
  ALLOW panic STOP_ON "CR0: [0-9a-f]{16}"
  EXPECT "PANIC: early exception 0x0d IP 10:ffffffff8[0-9a-f]+ error 0 cr2 0x"
         "RIP: 0010:ffffffff8[0-9a-f]+ RSP: 0000:ffffffff8[0-9a-f]+"
         "RAX: [0-9a-f]{16} RBX: [0-9a-f]{16}")

# A WARN_ON traps through the invalid-opcode handler: reported and survived.
varno_qemu_test(NAME boot.warn_trap APPEND "ktest=warn_trap ktest_warn_trap" KTEST ALLOW warning
  EXPECT "------------\\[ cut here \\]------------"
         "WARNING: CPU: 0 PID: [0-9]+ at tests/kernel/warn_trap_ktest.cpp:[0-9]+ "
         "---\\[ end trace [0-9a-f]+ \\]---")

# A selected name that no suite has fails the run: reported by name, counted
# as a failure, and the machine ends with the failure status; the named suite
# beside it still runs.
varno_qemu_test(NAME boot.ktest_unknown_suite APPEND "ktest=bitops,no_such_suite" STATUS 3
  EXPECT "ktest: no suite named 'no_such_suite'$"
         "ktest: bitops\\.[a-z0-9_]+ PASS$"
         "ktest: summary passed=[1-9][0-9]* failed=1 "
  REJECT "no suite named 'bitops'" "ktest: bitops\\.[a-z0-9_]+ FAIL")
