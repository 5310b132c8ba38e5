# File locks: the bound of the deadlock walk, the lock listing (one descriptor's lines, every held lock with its
# waiters) and the asynchronous-notification lists in the kernel; from a user program, record locks that merge,
# split and wait, deadlock between processes, flock and open-file-description locks, which close drops which
# lock, leases broken by openers (the waiting opener listed) and by the break time, mandatory locks on a "mand"
# mount, O_ASYNC signals with F_SETOWN and F_SETSIG, the fcntl flag commands and an error table; no open file or
# held lock left behind by any run.
varno_qemu_test(NAME ktest.fd_locks APPEND "ktest=fd_locks" KTEST)
varno_qemu_test(NAME ktest.fd_locks.smp4 SMP 4 APPEND "ktest=fd_locks" KTEST)
varno_qemu_test(NAME ktest.uprog_fd_locks APPEND "ktest=uprog_fd_locks" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.uprog_fd_locks_smp4 SMP 4 APPEND "ktest=uprog_fd_locks" KTEST TIMEOUT 300)
# A lease record without a break operation is refused with -ENOLCK and warns: a boot of its own.
varno_qemu_test(NAME ktest.fd_locks_warn APPEND "ktest=fd_locks_warn" KTEST ALLOW warning)
