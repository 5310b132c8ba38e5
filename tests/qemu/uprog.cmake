# User programs (tests/user) started as processes by the in-kernel runner:
# demand-zero memory, fork and copy-on-write, shared anonymous memory, many
# processes and threads, the mmap checks and limits, /dev/mem positions and
# mappings past the physical address space, stack growth and the
# fault codes, a short TLB stress, a child's stops and continuations
# reported to its waiting parent, and a tracer's system-call stops
# (PTRACE_SYSCALL, PTRACE_SYSEMU, steps over a call), a SCHED_FIFO busy loop
# on every processor ended by its own alarm in the time that real-time
# throttling leaves, POSIX clocks and a table of timers on every clock, a
# reaped child's CPU time in its parent's totals, on one processor and on four.
varno_qemu_test(NAME ktest.uprog APPEND "ktest=uprog" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.uprog_smp4 SMP 4 APPEND "ktest=uprog" KTEST TIMEOUT 300)
# The TLB stress soak: a minute on four processors, declared on request
# (cmake -DVARNO_QEMU_SOAK=ON, then ctest -R soak); the boot option
# "uprog_soak=<seconds>" sets its length.
option(VARNO_QEMU_SOAK "Declare the soak tests (long stress runs)" OFF)
if(VARNO_QEMU_SOAK)
  varno_qemu_test(NAME soak.uprog_tlb_stress SMP 4 APPEND "ktest=uprog_soak" KTEST ALONE TIMEOUT 900)
endif()
# The file-name system calls from user programs: paths, the errors of the name
# operations, permissions as other users, renames racing walks and unlinks.
varno_qemu_test(NAME ktest.uprog_vfs APPEND "ktest=uprog_vfs" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.uprog_vfs_smp4 SMP 4 APPEND "ktest=uprog_vfs" KTEST TIMEOUT 300)
if(VARNO_QEMU_SOAK)
  varno_qemu_test(NAME soak.uprog_vfs_race SMP 4 APPEND "ktest=uprog_vfs_soak" KTEST ALONE TIMEOUT 900)
endif()
