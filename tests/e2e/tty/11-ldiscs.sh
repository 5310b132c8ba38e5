# The registered line disciplines: N_TTY is number 0, and empty slots print nothing.
check "ldiscs file" test -r /proc/tty/ldiscs
check_match "n_tty is discipline 0" '^n_tty +0$' cat /proc/tty/ldiscs
check_match "one line per registered discipline" '^1$' sh -c 'wc -l < /proc/tty/ldiscs'
checks_done ldiscs
