# What every socat case uses: the data files with their md5s, socat run with
# its diagnostics (-d -d) kept per case and shown when the case fails, and
# the socket counters before the first case (90-leftovers.sh compares).
check "lo up" ip link set lo up
# The cases' ports (47104-49151) are kept from the ephemeral range: a
# client's port of an earlier case, left in TIME-WAIT, refuses a later
# case's listener on that port.
check "the cases' ports reserved" sh -c 'echo 47104-49151 > /proc/sys/net/ipv4/ip_local_reserved_ports'
check_match "the reserved ports" "^47104-49151$" cat /proc/sys/net/ipv4/ip_local_reserved_ports
SC=/tmp/sc
rm -rf $SC
mkdir -p $SC
[ -c /dev/urandom ] || mknod $SC/urandom c 1 9
rnd=$([ -c /dev/urandom ] && echo /dev/urandom || echo $SC/urandom)
check "16 MiB for one way" dd if=$rnd of=$SC/big.a bs=1M count=16
check "16 MiB for the other" dd if=$rnd of=$SC/big.b bs=1M count=16
check "1 MiB" dd if=$rnd of=$SC/mid bs=64k count=16
check "3000 bytes, one datagram" dd if=$rnd of=$SC/small bs=1000 count=3
: > $SC/empty
sum_of() { md5sum < $1 | cut -d' ' -f1; }
sum_a=$(sum_of $SC/big.a)
sum_b=$(sum_of $SC/big.b)
sum_mid=$(sum_of $SC/mid)
sum_small=$(sum_of $SC/small)
sum_empty=$(sum_of $SC/empty)

# sc <case> <socat arguments...>: socat with its diagnostics in
# $SC/<case>.log, bounded to two minutes. Started in the background with
# `sc_bg`, its pid is in SCPID (busybox's timeout runs the program in its
# own process), and it keeps the caller's standard input (an asynchronous
# command's is /dev/null before its own redirections). Every side that still
# waits for an answer after its peer's EOF (a client, a listener whose program
# or relay answers) is given -t 30: socat's default of half a second for that
# answer is too short on a loaded host, where the program may not have started.
sc() {
	l=$1
	shift
	timeout 120 socat -d -d "$@" 2>>$SC/$l.log
}
sc_bg() {
	l=$1
	shift
	exec 7<&0
	timeout 120 socat -d -d "$@" 2>>$SC/$l.log <&7 7<&- &
	SCPID=$!
	exec 7<&-
}
# sc_show <case>: the last of its diagnostics, under a failed check.
sc_show() {
	grep -v ' [ID] ' $SC/$1.log 2>/dev/null | tail -n 12 | sed 's/^/E2E:   | /'
}
# sc_status <what> <case> <status> [want]: socat's exit status (0 unless told).
sc_status() {
	[ "$3" = "${4:-0}" ] || {
		fail "$1: socat exits with status ${4:-0}, not $3"
		sc_show $2
	}
}
# sc_sum <what> <case> <file> <md5>: what arrived.
sc_sum() {
	got=$(sum_of $3)
	[ "$got" = "$4" ] || {
		fail "$1: md5 $got of $(wc -c < $3) bytes, want $4"
		sc_show $2
		return 1
	}
}
# sc_show_warnings <case>: a listener's warnings, errors and exits (its
# forked children's among them), under a client's failed check.
sc_show_warnings() {
	grep -E ' [WE] |exit\(' $SC/$1.log 2>/dev/null | tail -n 40 | sed 's/^/E2E:   | /'
}
# sc_wait <case> <extended regex>: until the case's diagnostics show the line
# (a listener "listening on", a receiver "receiving on").
sc_wait() {
	i=0
	while ! grep -Eq "$2" $SC/$1.log 2>/dev/null; do
		i=$((i + 1))
		[ $i -lt 1000 ] || {
			fail "$1: socat prints /$2/"
			sc_show $1
			e2e_tasks
			return 1
		}
		sleep 0.01
	done
}
# sc_log <what> <case> <extended regex>: a line of the case's diagnostics.
sc_log() {
	grep -Eq -- "$3" $SC/$2.log 2>/dev/null || {
		fail "$1: socat prints /$3/"
		sc_show $2
	}
}

# snmp_get <file under /proc/net> <table> <name>: a counter of a two-line
# table (/proc/net/snmp, netstat) or of a name-value list (snmp6, table "-").
snmp_get() {
	awk -v t="$2:" -v n="$3" '
		t == "-:" && $1 == n { print $2; exit }
		$1 == t && !h { for (i = 2; i <= NF; i++) if ($i == n) c = i; h = 1; next }
		$1 == t && h { print $c; exit }' /proc/net/$1
}
# The error counters loopback traffic leaves alone (90-leftovers.sh): a
# header, address, checksum or buffer error, a datagram to no port dropped
# for want of room, a TCP segment refused or an abort for want of memory.
sc_err_counters="snmp Ip InHdrErrors
snmp Ip InAddrErrors
snmp Ip InDiscards
snmp Ip OutDiscards
snmp Tcp InErrs
snmp Tcp InCsumErrors
snmp Udp InErrors
snmp Udp RcvbufErrors
snmp Udp SndbufErrors
snmp Udp InCsumErrors
netstat IpExt InCsumErrors
netstat TcpExt TCPAbortOnMemory
netstat TcpExt TCPAbortFailed
netstat TcpExt ListenOverflows
netstat TcpExt ListenDrops
netstat TcpExt TCPBacklogDrop
snmp6 - Ip6InHdrErrors
snmp6 - Ip6InDiscards
snmp6 - Udp6InErrors
snmp6 - Udp6RcvbufErrors
snmp6 - Udp6InCsumErrors"
sc_errs() {
	echo "$sc_err_counters" | while read f t n; do
		echo "$f $t $n $(snmp_get $f $t $n)"
	done
}
sc_errs_before=$(sc_errs)
# sc_errs_note <part>: the error counters that moved since the last note
# (or the setup), each on a line of its own: when the leftovers check finds
# a counter moved, these lines name the part of the cases that moved it.
sc_errs_last=$sc_errs_before
sc_errs_note() {
	sc_errs_now=$(sc_errs)
	[ "$sc_errs_now" = "$sc_errs_last" ] || {
		echo "$sc_errs_last" > $SC/errs.last
		echo "$sc_errs_now" | awk -v s="$E2E_SUITE" -v p="$1" '
			NR == FNR { was[$1 " " $2 " " $3] = $4; next }
			was[$1 " " $2 " " $3] != $4 {
				print "E2E: " s " " p " moved " $1 " " $2 " " $3 " from " was[$1 " " $2 " " $3] " to " $4
			}' $SC/errs.last -
		rm -f $SC/errs.last
	}
	sc_errs_last=$sc_errs_now
}
# sc_sockets: what /proc/net/sockstat and sockstat6 count in use, orphaned
# and charged (TIME-WAIT records are not sockets).
sc_sockets() {
	awk '$1 == "sockets:" { print "sockets used", $3 }
		$1 == "TCP:" { print "TCP inuse", $3; print "TCP orphan", $5; print "TCP mem", $11 }
		$1 == "UDP:" { print "UDP inuse", $3; print "UDP mem", $5 }
		$1 == "TCP6:" || $1 == "UDP6:" || $1 == "RAW:" || $1 == "RAW6:" { print $1, "inuse", $3 }' \
		/proc/net/sockstat /proc/net/sockstat6
}
sc_sockets_before=$(sc_sockets)
sc_unix_before=$(tail -n +2 /proc/net/unix | wc -l)
check_match "unix sockets in /proc/net/unix" "^[0-9]+$" echo "$sc_unix_before"
checks_done setup
