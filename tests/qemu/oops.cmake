# Oops reports, stack dumps, NMI dispatch and the user-memory routines in the
# kernel build.
varno_qemu_test(NAME ktest.kernel_build.uaccess APPEND "ktest=uaccess" KTEST)
varno_qemu_test(NAME ktest.kernel_build.nmi APPEND "ktest=nmi" KTEST ICOUNT)
varno_qemu_test(NAME ktest.kernel_build.dumpstack APPEND "ktest=dumpstack" KTEST)
varno_qemu_test(NAME ktest.kernel_build.dumpstack_opts APPEND "ktest=dumpstack code_bytes=100000 kstack=4"
  KTEST)

# die() on a kernel frame: numbered headers, registers, stack, code, and the
# death of the running task, init, ends the system (a panic under the test
# runner exits QEMU with 5).
varno_qemu_test(NAME oops.die APPEND "ktest=oops_die" ALLOW panic STATUS 5 TIMEOUT 60
  EXPECT "ktest: oops_die reached die"
         "ktest oops: 0004 \\[#1\\] PREEMPT SMP$"
         "ktest oops: 0005 \\[#2\\] PREEMPT SMP$"
         "Call Trace:$"
         "Code: ([0-9a-f]{2} ){43}<[0-9a-f]{2}> "
         "RIP  \\[<[0-9a-f]{16}>\\] "
         " RSP <[0-9a-f]{16}>$"
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x0000000b")

# BUG() traps: the invalid-opcode handler reports the assertion and the oops.
varno_qemu_test(NAME oops.bug APPEND "ktest=oops_bug" ALLOW oops panic STATUS 5 TIMEOUT 60
  EXPECT "ktest: oops_bug reached BUG"
         "kernel BUG at tests/kernel/oops_ktest.cpp:[0-9]+!$"
         "invalid opcode: 0000 \\[#1\\] PREEMPT SMP$"
         "Call Trace:$"
         "Code: ([0-9a-f]{2} ){43}<0f> 0b "
         "Kernel panic - not syncing: Attempted to kill init! exitcode=0x0000000b")

# An oops in a kernel thread other than init kills that thread alone: each
# report names it (and, for code run from its stack, the user it ran as),
# the die chain hears the trap the thread recorded, its stopper gets the
# signal as exit code, and the run ends normally.
varno_qemu_test(NAME oops.task APPEND "ktest=oops_task" ALLOW oops TIMEOUT 60
  EXPECT "ktest: oops_task: BUG in ktest_oops\\[([0-9]+)\\]$[\\s\\S]*kernel BUG at tests/kernel/oops_ktest.cpp:[0-9]+!$[\\s\\S]*invalid opcode: 0000 \\[#1\\] PREEMPT SMP$[\\s\\S]*CPU: [0-9]+ PID: \\1 Comm: ktest_oops"
         "ktest: oops_task: NULL read in ktest_oops\\[[0-9]+\\]$[\\s\\S]*BUG: unable to handle kernel NULL pointer dereference at 0000000000000018$[\\s\\S]*Oops: 0000 \\[#2\\] PREEMPT SMP$"
         "ktest: oops_task: die in ktest_oops\\[[0-9]+\\]$[\\s\\S]*ktest thread oops: 0000 \\[#3\\] PREEMPT SMP$"
         "ktest: oops_task: stack exec in ktest_oops\\[[0-9]+\\]$[\\s\\S]*kernel tried to execute NX-protected page - exploit attempt\\? \\(uid: 1000\\)$[\\s\\S]*Oops: 0011 \\[#4\\] PREEMPT SMP$"
         "ktest: oops_task.thread_oops_ends_the_thread PASS"
  REJECT "Kernel panic")
# A panic while a preempted task holds the console port's lock: the panic's
# own report and the runner's last line still reach the console, no warning.
varno_qemu_test(NAME oops.panic_console APPEND "ktest=panic_console" ALLOW panic STATUS 5 TIMEOUT 60
  EXPECT "Kernel panic - not syncing: ktest: panic while the console port is held"
         "ktest: summary aborted by panic")
