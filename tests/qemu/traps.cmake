# Exceptions and their entry: every vector raised on purpose reaches its
# handler and resumes at its fix-up; the NMI entry and its nesting protocol;
# the /proc/interrupts rows.
varno_qemu_test(NAME ktest.traps APPEND "ktest=traps" KTEST)
varno_qemu_test(NAME ktest.traps.smp4 SMP 4 APPEND "ktest=traps" KTEST)
# Device and system vectors through the common interrupt path and the interrupt stack.
varno_qemu_test(NAME ktest.irq_entry APPEND "ktest=irq_entry" KTEST)

# A kernel page fault nothing fixes up ends in the page-fault oops.
varno_qemu_test(NAME boot.traps_oops APPEND "ktest=traps_oops" ALLOW oops panic
  EXPECT "ktest: suite traps_oops"
         "BUG: unable to handle kernel NULL pointer dereference at 0000000000000010$"
         "IP:"
         "PGD 0 $"
         "Oops: 0000 \\[#1\\]"
         "RIP: 0010:"
         "CR2: 0000000000000010$"
  REJECT "ktest: traps_oops.unfixed_kernel_fault_oopses (PASS|FAIL)")

# BUG() reports its site through the invalid-opcode handler and dies.
varno_qemu_test(NAME boot.traps_bug APPEND "ktest=traps_bug" ALLOW oops panic
  EXPECT "------------\\[ cut here \\]------------"
         "kernel BUG at tests/kernel/traps_ktest.cpp:[0-9]+!"
         "invalid opcode: 0000 \\[#1\\]"
  REJECT "ktest: traps_bug.bug_dies (PASS|FAIL)")

# A fault while delivering an exception is a double fault: reported and fatal.
varno_qemu_test(NAME boot.traps_double_fault APPEND "ktest=traps_double_fault" ALLOW panic
  EXPECT "PANIC: double fault, error_code: 0x0$"
         "RIP: 0010:"
         "Kernel panic - not syncing: Machine halted."
  REJECT "ktest: traps_double_fault.unusable_stack_double_faults (PASS|FAIL)")

# A kernel thread that runs off its stack hits the guard page below it: the
# double fault names that thread's stack and the oops kills it.
varno_qemu_test(NAME boot.traps_stack_overflow APPEND "ktest=traps_stack_overflow" ALLOW oops panic
  EXPECT "ktest: overflowing the stack [0-9a-f]+\\.\\.([0-9a-f]+)$[\\s\\S]*BUG: stack guard page was hit at [0-9a-f]+ \\(stack is [0-9a-f]+\\.\\.\\1\\)$"
         "kernel stack overflow \\(double-fault\\): 0000 \\[#1\\]"
  REJECT "PANIC: double fault"
         "ktest: traps_stack_overflow.task_stack_overflow_is_reported (PASS|FAIL)")
# A read of the guard page below the stack: the page fault reports the
# overflow (from an exception stack) instead of a plain paging-request oops.
varno_qemu_test(NAME boot.traps_stack_guard APPEND "ktest=traps_stack_guard" ALLOW oops panic
  EXPECT "ktest: reading below the stack [0-9a-f]+\\.\\.([0-9a-f]+)$[\\s\\S]*BUG: stack guard page was hit at [0-9a-f]+ \\(stack is [0-9a-f]+\\.\\.\\1\\)$"
         "kernel stack overflow \\(page fault\\): 0000 \\[#1\\]"
  REJECT "unable to handle kernel paging request"
         "ktest: traps_stack_guard.task_stack_guard_read_is_reported (PASS|FAIL)")
