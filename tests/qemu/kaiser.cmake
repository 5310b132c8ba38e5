# Page-table isolation: the decision and its log line, the shadow tables with
# "pti=on", and the user-mode suites on a boot with the shadow tables built.
varno_qemu_test(NAME ktest.kaiser APPEND "ktest=kaiser" KTEST ALONE
  EXPECT "Kernel/User page tables isolation: disabled")
varno_qemu_test(NAME ktest.kaiser.nopti APPEND "nopti ktest=kaiser" KTEST ALONE
  EXPECT "Kernel/User page tables isolation: disabled")
varno_qemu_test(NAME ktest.kaiser.pti_on APPEND "pti=on ktest=kaiser" KTEST ALONE
  EXPECT "Kernel/User page tables isolation: enabled"
  REJECT "Kernel/User page tables isolation: disabled")
varno_qemu_test(NAME ktest.kaiser.intel QEMU_ARGS "-cpu Haswell" APPEND "ktest=kaiser" KTEST ALONE
  EXPECT "Kernel/User page tables isolation: disabled")
