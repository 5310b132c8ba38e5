# Page-table isolation: the decision and its log line, the shadow tables, and
# the ring-3 and exception suites with the CR3 switches of entry and exit.
varno_qemu_test(NAME ktest.kaiser APPEND "ktest=kaiser" KTEST ALONE
  EXPECT "Kernel/User page tables isolation: disabled")
varno_qemu_test(NAME ktest.kaiser.nopti APPEND "nopti ktest=kaiser" KTEST ALONE
  EXPECT "Kernel/User page tables isolation: disabled")
varno_qemu_test(NAME ktest.kaiser.pti_on APPEND "pti=on ktest=kaiser" KTEST ALONE
  EXPECT "Kernel/User page tables isolation: enabled"
  REJECT "Kernel/User page tables isolation: disabled")
# On by default on a processor that is not AMD; Haswell has PCID, "-pcid" takes it away.
varno_qemu_test(NAME ktest.kaiser.intel QEMU_ARGS "-cpu Haswell" APPEND "ktest=kaiser,syscall_entry" KTEST ALONE
  EXPECT "Kernel/User page tables isolation: enabled")
varno_qemu_test(NAME ktest.kaiser.intel_nopcid QEMU_ARGS "-cpu Haswell,-pcid" APPEND "ktest=kaiser,syscall_entry" KTEST
  ALONE EXPECT "Kernel/User page tables isolation: enabled")
varno_qemu_test(NAME ktest.kaiser.intel_nopti QEMU_ARGS "-cpu Haswell" APPEND "nopti ktest=kaiser,syscall_entry" KTEST
  ALONE EXPECT "Kernel/User page tables isolation: disabled")
# Ring-3 code with the CR3 switches on every entry and exit.
varno_qemu_test(NAME ktest.syscall_entry.pti_on APPEND "pti=on ktest=syscall_entry,kaiser" KTEST
  EXPECT "Kernel/User page tables isolation: enabled")
varno_qemu_test(NAME ktest.syscall_entry.pti_on_smp2 SMP 2 APPEND "pti=on ktest=syscall_entry,kaiser" KTEST)
# Exceptions, NMIs (nested too) and a faulting IRET with isolation on.
varno_qemu_test(NAME ktest.traps.pti_on SMP 2 APPEND "pti=on ktest=traps" KTEST)
varno_qemu_test(NAME ktest.syscall_entry.x32.pti_on APPEND "pti=on ktest=syscall_entry syscall.x32=1" KTEST
  EXPECT "Enabled x32 syscalls")
