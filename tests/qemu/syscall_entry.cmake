# System-call entry from ring 3 (the user-mode harness of the suites).
varno_qemu_test(NAME ktest.syscall_entry APPEND "ktest=syscall_entry" KTEST)
# With the x32 switch on: x32 numbers run, numbers with upper bits set do not.
varno_qemu_test(NAME ktest.syscall_entry.x32 APPEND "ktest=syscall_entry syscall.x32=1" KTEST
  EXPECT "Enabled x32 syscalls")
varno_qemu_test(NAME ktest.syscall_entry.smp2 SMP 2 APPEND "ktest=syscall_entry" KTEST)
