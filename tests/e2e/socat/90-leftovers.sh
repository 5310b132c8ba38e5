# After every case: no socket of socat's left (the unix sockets listed in
# /proc/net/unix, the sockets of every kind counted in /proc/net/sockstat
# and sockstat6, none of TCP's orphaned or still charged for memory; only
# TIME-WAIT records may remain), and no error counter of /proc/net/snmp,
# snmp6 and netstat moved: loopback delivers every packet whole, and every
# receiver here had the room for what it was sent.
i=0
while { [ "$(sc_sockets)" != "$sc_sockets_before" ] ||
	[ "$(tail -n +2 /proc/net/unix | wc -l)" != "$sc_unix_before" ]; } && [ $i -lt 500 ]; do
	i=$((i + 1))
	sleep 0.01
done
now=$(sc_sockets)
[ "$now" = "$sc_sockets_before" ] || {
	fail "the sockets counted in /proc/net/sockstat are back where they were"
	echo "$sc_sockets_before" > $SC/sockets.before
	echo "$now" | diff $SC/sockets.before - | sed 's/^/E2E:   | /'
}
left=$(tail -n +2 /proc/net/unix | wc -l)
[ "$left" = "$sc_unix_before" ] || {
	fail "unix sockets in /proc/net/unix: $left, $sc_unix_before before"
	tail -n +2 /proc/net/unix | sed 's/^/E2E:   | /'
}
grep -q "$SC" /proc/net/unix && fail "a unix socket at a path under $SC is left"
# Connections of the cases' ports (all within 47104-49151: B800-BFFF) but
# listeners and TIME-WAIT.
open=$(cat /proc/net/tcp /proc/net/tcp6 | awk 'NR > 1 && $4 != "06" && $4 != "0A" { print }' |
	grep -E ':B[89A-F][0-9A-F]{2} ')
[ -z "$open" ] || {
	fail "no TCP connection of the cases left open"
	echo "$open" | sed 's/^/E2E:   | /'
}
errs=$(sc_errs)
[ "$errs" = "$sc_errs_before" ] || {
	fail "no error counted in /proc/net/snmp, snmp6 and netstat"
	echo "$sc_errs_before" > $SC/errs.before
	echo "$errs" | diff $SC/errs.before - | sed 's/^/E2E:   | /'
}
rm -rf $SC
checks_done leftovers
