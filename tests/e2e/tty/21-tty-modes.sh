# The settings requests on a pseudo-terminal slave (tests/user/tty_modes.c),
# through the devpts instance that 20-pty.sh mounted on /dev/pts.
check_match "settings requests on a pty" '^tty_modes: ok$' /bin/tty_modes /dev/ptmx
checks_done tty-modes
