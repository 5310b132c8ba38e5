# The run loop of the stress-ng boots, sourced by their stressor scripts
# after they set:
#   E2E_TABLE       the stressors, one a line: name, then options of its own
#                   (a name may come on several lines, each run in turn)
#   E2E_T, E2E_ONLY the run length and the stressng_only list
#   E2E_ON_REQUEST, E2E_AS_USER, E2E_BY_COUNT, E2E_NOFILE, E2E_INSTANCES
#                   " name name " lists (E2E_NOFILE " name:limit ",
#                   E2E_INSTANCES " name:count "; E2E_BY_COUNT takes
#                   " name:ops " for ops a second of run time instead of
#                   50; a row whose options give --<name>-ops N runs for
#                   N), may be empty
# and the user "stress" exists when E2E_AS_USER names any. Each row runs in
# the current directory, with four instances unless E2E_INSTANCES says.
E2E_N=0
E2E_BAD='(: (fail|error):|unsuccessful|skipp|not implemented|untrustworthy|verif.*(fail|error|mismatch))'
E2E_RAN=0
E2E_TAINTED=0
# --log-lockless: stress-ng guards its messages with a lock of its own in
# shared memory, taken for every message (also the debug ones it does not
# print) and taken over by a process that finds it held for more than half a
# second. A takeover leaves the lock's hold count off by one, so no release
# frees it again: every later message of that run waits until half a second
# after the one before. Two processes logging at the same moment, one of them
# preempted between claiming the lock and counting its hold, trip this now and
# then on a loaded guest. "wait" then ended with 0 bogo operations in 1.00 s
# and still "successful": its waiters, runners and killers each log before
# they start their work, and they waited out the whole run. Other stressors
# lose half a second for each instance started after the break ("kill" ran
# 1.23 s of its 2). The option leaves the lock out; lines of different
# processes may then interleave, which the checks below do not mind.
while read -r name opts; do
	[ -n "$name" ] || continue
	if [ -n "$E2E_ONLY" ]; then
		case ",$E2E_ONLY," in *,"$name",*) ;; *) continue ;; esac
	else
		case "$E2E_ON_REQUEST" in *" $name "*) continue ;; esac
	fi
	# The least number of bogo operations to make and the time limit; a
	# stressor that hangs is killed well after its time and reported. A row
	# whose own options give --<name>-ops N runs for N operations, like the
	# stressors of E2E_BY_COUNT.
	least=
	case " $opts " in
	*" --$name-ops "*) least=${opts#*--$name-ops }; least=${least%% *} ;;
	esac
	case "$E2E_BY_COUNT" in
	*" $name "* | *" $name:"*)
		if [ -z "$least" ]; then
			per_s=50
			case "$E2E_BY_COUNT" in *" $name:"*) per_s=${E2E_BY_COUNT#* $name:}; per_s=${per_s%% *} ;; esac
			least=$((E2E_T * per_s))
			opts="$opts --$name-ops $least"
		fi
		;;
	esac
	if [ -n "$least" ]; then
		t=$((E2E_T * 30))
		kill_after=$((t * 2 + 60))
		echo "E2E: stress-ng $name for $least bogo operations (at most ${t}s)"
	else
		least=1
		t=$E2E_T
		kill_after=$((E2E_T * 4 + 60))
		echo "E2E: stress-ng $name for ${E2E_T}s"
	fi
	inst=4
	case "$E2E_INSTANCES" in *" $name:"*) inst=${E2E_INSTANCES#* $name:}; inst=${inst%% *} ;; esac
	cmd="stress-ng --$name $inst $opts --verify --metrics-brief --log-lockless -t ${t}s"
	nofile=$(ulimit -H -n)
	case "$E2E_NOFILE" in *" $name:"*) nofile=${E2E_NOFILE#* $name:}; nofile=${nofile%% *} ;; esac
	case "$E2E_AS_USER" in
	*" $name "*) out=$(ulimit -n "$nofile" && timeout -s KILL $kill_after su -s /bin/sh stress -c "$cmd" 2>&1) ;;
	*) out=$(ulimit -n "$nofile" && timeout -s KILL $kill_after $cmd 2>&1) ;;
	esac
	rc=$?
	echo "$out"
	tainted=$(cat /proc/sys/kernel/tainted)
	if [ "$tainted" != "$E2E_TAINTED" ]; then
		fail "stress-ng $name: the kernel's taint went from $E2E_TAINTED to $tainted"
		E2E_TAINTED=$tainted
	elif [ $rc -ne 0 ]; then
		fail "stress-ng $name: exit status $rc"
	elif ! echo "$out" | grep -q "\] successful run completed"; then
		fail "stress-ng $name: no successful run reported"
	elif echo "$out" | grep -Eiq "$E2E_BAD"; then
		fail "stress-ng $name: $(echo "$out" | grep -Ei "$E2E_BAD" | head -1)"
	elif ! echo "$out" | awk -v n="$name" -v least=$least '$4 == n && $5 ~ /^[0-9]+$/ && $5 >= least { ok = 1 } END { exit !ok }'; then
		# A stressor whose calls all fail may still end "successfully".
		if [ "$least" -eq 1 ]; then
			fail "stress-ng $name: no bogo operations"
		else
			fail "stress-ng $name: fewer than $least bogo operations in ${t}s"
		fi
	else
		echo "E2E: stress-ng $name passed"
		E2E_N=$((E2E_N + 1))
	fi
	E2E_RAN=$((E2E_RAN + 1))
done <<EOT
$E2E_TABLE
EOT
[ "$E2E_RAN" -gt 0 ] && [ "$E2E_N" -eq "$E2E_RAN" ] && echo "E2E: stress-ng $E2E_N stressors passed"
