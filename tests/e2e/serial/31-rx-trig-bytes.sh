# The receive trigger level of a 16550A: the nearest level not above the
# value written; text that is no number is refused.
f=/sys/class/tty/ttyS1/rx_trig_bytes
check_match "default trigger 8 bytes" '^8$' cat $f
for pair in 5:4 0:1 200:14 14:14 8:8; do
	check "write ${pair%:*}" sh -c "echo ${pair%:*} > $f"
	check_match "write ${pair%:*} reads ${pair#*:}" "^${pair#*:}\$" cat $f
done
check "text refused" sh -c "! echo abc > $f"
check "256 refused" sh -c "! echo 256 > $f"
checks_done rx-trig-bytes
