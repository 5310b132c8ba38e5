# Terminals seen from user space: one boot of busybox with the check scripts
# of tty/ (see varno_e2e_check_suite).
varno_e2e_check_suite(NAME tty SMP 2 PROGRAMS tty_modes)
