# The system-wide /proc files: formats, per-CPU lines and columns, meminfo's sums against the page counters,
# slabinfo and schedstat layouts, fragmentation indices, addresses hidden from unprivileged iomem readers.
varno_qemu_test(NAME ktest.proc_sysfiles APPEND "ktest=proc_sysfiles" KTEST)
varno_qemu_test(NAME ktest.proc_sysfiles.smp2 SMP 2 APPEND "ktest=proc_sysfiles" KTEST)
# Kernel profiling: tick profiling at 4-byte granularity, read and cleared through /proc/profile.
varno_qemu_test(NAME ktest.proc_profile APPEND "profile=2 ktest=proc_profile" KTEST)
# A "profile=" shift wider than the text: one counter, a 32-bit step word, no hit out of bounds.
varno_qemu_test(NAME ktest.proc_profile_wide_shift APPEND "profile=40 ktest=proc_profile" KTEST)
