# A stopped task's x86 state through the tracing interfaces: registers,
# TLS descriptors, the LDT, I/O permissions, debug registers and stepping,
# and the process-tracing core.
varno_qemu_test(NAME ktest.x86state.regs APPEND "ktest=x86_regs" KTEST)
varno_qemu_test(NAME ktest.x86state.segments APPEND "ktest=x86_segments" KTEST)
# With page-table isolation on: LDT pages are mapped into the tables user code runs on.
varno_qemu_test(NAME ktest.x86state.segments_pti APPEND "pti=on ktest=x86_segments" KTEST
  EXPECT "Kernel/User page tables isolation: enabled")
# A fifth breakpoint on one processor, and a single step the kernel set on
# itself, warn once each by design.
varno_qemu_test(NAME ktest.x86state.hwbp APPEND "ktest=x86_hwbp" KTEST
  EXPECT "Can't find any breakpoint slot" ALLOW warning)
# An access check naming no credentials warns once by design.
varno_qemu_test(NAME ktest.x86state.ptrace_core APPEND "ktest=ptrace_core" KTEST
  EXPECT "denying ptrace access check without PTRACE_MODE_\\*CREDS" ALLOW warning)
# The same on two processors: tracees and tracers on different processors.
varno_qemu_test(NAME ktest.x86state.smp2 SMP 2 APPEND "ktest=x86_regs,x86_segments,x86_hwbp,ptrace_core" KTEST
  EXPECT "Can't find any breakpoint slot" "denying ptrace access check without PTRACE_MODE_\\*CREDS"
  ALLOW warning)
