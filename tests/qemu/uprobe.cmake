# User probes: the instruction analysis table, and a program that probes its
# own functions through tracefs uprobe_events and perf_event_open (records,
# return probes, fork, removal, copy-on-write), on one processor and on four.
varno_qemu_test(NAME ktest.uprobe APPEND "ktest=uprobe_analysis,uprobe" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.uprobe_smp4 SMP 4 APPEND "ktest=uprobe_analysis,uprobe" KTEST TIMEOUT 300)
# The same with x32 calls switched on, where an x32 program is loaded and its
# out-of-line page lies below 4 GiB (off, the program is refused).
varno_qemu_test(NAME ktest.uprobe_x32 APPEND "ktest=uprobe syscall.x32=1" KTEST TIMEOUT 300)
