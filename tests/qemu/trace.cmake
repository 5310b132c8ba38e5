# The tracing core: the ring buffer on one and on four processors (writers
# on every CPU against one consuming reader).
varno_qemu_test(NAME ktest.ring_buffer APPEND "ktest=ring_buffer" KTEST)
varno_qemu_test(NAME ktest.ring_buffer_smp4 SMP 4 APPEND "ktest=ring_buffer" KTEST)
# The core's pieces from inside: sequence buffers, tracepoints, filters, the
# dump, event triggers, system-call events, kprobes, and the boot options
# (the function tracer's filters and events switched on at boot among them),
# which need a command line of their own. About 40 s alone; a loaded host
# (each code patch retranslated) has taken it past two minutes.
varno_qemu_test(NAME ktest.trace_core KTEST
  APPEND "ktest=trace_core,trace_trigger,trace_syscalls,kprobes,trace_kprobe,trace_module,trace_stat,ftrace_boot,ftrace,ftrace_module,ftrace_graph,livepatch,mmiotrace ftrace=nop ftrace_filter=ftrace_kt_tar*,ftrace_kt_outer,no_such_function_anywhere ftrace_notrace=ftrace_kt_outer ftrace_graph_filter=ftrace_kt_inner,ftrace_kt_victim ftrace_graph_notrace=ftrace_kt_target trace_buf_size=100K trace_options=nooverwrite,nomarkers,bogus trace_clock=global trace_event=syscalls:sys_enter_getppid,,syscalls:sys_exit_getppid,nosuch:event"
  TIMEOUT 300)
# The tracer "ftrace=" names starts when it registers (after the core is
# up), with the "trace_options=" items applied again; "tracing_thresh=".
# "alloc_snapshot" alone in a second boot: starting a tracer that does not
# use the max buffer frees it again.
varno_qemu_test(NAME ktest.trace_boot_tracer APPEND "ktest=trace_boot_tracer ftrace=blk trace_options=sym-offset,,noannotate tracing_thresh=0x10" KTEST)
varno_qemu_test(NAME ktest.trace_boot_snapshot APPEND "ktest=trace_boot_tracer alloc_snapshot" KTEST)
# Kprobes and the function tracer with four processors: breakpoints and
# call sites written while others run; a spliced raw page's pipe-buffer
# copies taken and dropped on every processor at once.
varno_qemu_test(NAME ktest.kprobes_smp4 SMP 4 APPEND "ktest=kprobes,ftrace,ftrace_module,ftrace_graph,livepatch,mmiotrace,ftrace_perf,trace_core_smp" KTEST)
# The ring buffer of mapped performance events (wrap-around, lost records, pausing) and
# multiplexing on a simulated counter unit; call chains built in the kernel;
# the x86 "cpu" PMU driving simulated counter hardware; the AUX area and address filters;
# the cache-occupancy PMU on simulated monitoring registers; inherited contexts exchanged at a switch.
# Multiplexing's time accounting is exact only under counted instructions.
varno_qemu_test(NAME ktest.perf_ring APPEND "ktest=perf_ring,perf_mux,perf_callchain,perf_x86,perf_aux,perf_addr_filter,perf_cqm,perf_ibs,perf_ibs_hw,perf_exclusive,perf_bts,perf_pt,perf_registry,perf_ctx_swap" KTEST)
# A registration refused for a name already taken keeps none of the per-processor state it made;
# the device add's duplicate-name warning is expected.
varno_qemu_test(NAME ktest.perf_registry_warn APPEND "ktest=perf_registry_warn" KTEST ALLOW warning
  EXPECT "sysfs: cannot create duplicate filename")
varno_qemu_test(NAME ktest.perf_mux_time APPEND "ktest=perf_mux_time" KTEST ICOUNT)
# Events of a PMU shared by several processors moving to another processor (four processors),
# control-group events among them; inherited contexts exchanged between relatives at a switch, on one and on four processors.
varno_qemu_test(NAME ktest.perf_migrate_smp4 SMP 4 APPEND "ktest=perf_migrate,perf_amd_uncore,perf_ctx_swap" KTEST)
# The wake-up latency tracers: a known hold measured through tracefs on one
# and four processors; its upper bound only under counted instructions.
varno_qemu_test(NAME ktest.trace_latency APPEND "ktest=trace_latency,trace_events,trace_events_kmem,trace_events_vmscan,trace_events_pagecache,trace_events_sched,trace_events_x86,trace_events_random,trace_events_net,trace_events_filelock,trace_events_block,trace_events_sock,trace_events_rpm,trace_events_regmap,trace_events_compaction,trace_events_writeback,trace_events_fpu,trace_events_mpx,trace_events_thermal,trace_events_ras,trace_events_cgroup" KTEST)
varno_qemu_test(NAME ktest.trace_latency_smp4 SMP 4 APPEND "ktest=trace_latency,trace_events_x86" KTEST)
varno_qemu_test(NAME ktest.trace_latency_time APPEND "ktest=trace_latency_time,ftrace_graph_time" KTEST ICOUNT)
