# Terminals seen from user space: one boot of busybox with the check
# scripts of tty/ (see varno_e2e_check_suite).
varno_e2e_check_suite(NAME tty PROGRAMS pty_e2e tty_modes)
