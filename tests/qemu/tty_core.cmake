# The terminal core's own pieces on hand-built lines: the line-discipline semaphore and the discipline of a
# line (registry, change with its fall-backs, hangup, release), settings and their requests, flip buffers
# (flags, bursts beyond the limit, stalls, flush, exclusive users, a pseudo terminal's two writers into
# its partner, a reader restarting the stopped receive path) and ports (blocking open, close, hangup).
varno_qemu_test(NAME ktest.tty_core APPEND "ktest=tty_ldsem,tty_ldisc,tty_termios,tty_flip,tty_port" KTEST)
varno_qemu_test(NAME ktest.tty_core_smp4 SMP 4 APPEND "ktest=tty_ldsem,tty_ldisc,tty_termios,tty_flip,tty_port" KTEST)
