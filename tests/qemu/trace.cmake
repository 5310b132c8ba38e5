# The tracing core: the ring buffer on one and on four processors (writers
# on every CPU against one consuming reader).
varno_qemu_test(NAME ktest.ring_buffer APPEND "ktest=ring_buffer" KTEST)
varno_qemu_test(NAME ktest.ring_buffer_smp4 SMP 4 APPEND "ktest=ring_buffer" KTEST)
# The core's pieces from inside: sequence buffers, tracepoints, filters, the
# dump, event triggers, system-call events, kprobes, and the boot options,
# which need a command line of their own.
varno_qemu_test(NAME ktest.trace_core KTEST
  APPEND "ktest=trace_core,trace_trigger,trace_syscalls,kprobes,trace_kprobe,trace_stat ftrace=nop trace_buf_size=100K trace_options=nooverwrite,nomarkers,bogus trace_clock=global")
# Kprobes with four processors: breakpoints written while others run.
varno_qemu_test(NAME ktest.kprobes_smp4 SMP 4 APPEND "ktest=kprobes" KTEST)
# The ring buffer of mapped performance events: wrap-around, lost records, pausing.
varno_qemu_test(NAME ktest.perf_ring APPEND "ktest=perf_ring" KTEST)
