# Fill the machine. Cached dentries are given back first; then the killer
# chooses the hog, the largest process left eligible: a larger one holding
# 100 MiB is protected by oom_score_adj -1000, and an idle one stays too.
# The hog's memory returns, and the protected process's memory is intact.
field() { echo "$1" | awk -v k="$2" '{ for (i = 1; i < NF; i++) if ($i == k) print $(i + 1) }'; }

find /sys /proc/sys > /dev/null 2>&1
sleep 1000 &
idle=$!
rm -f /tmp/held
/bin/oom_hog hold 100 -1000 /tmp/held > /tmp/hold.out 2>&1 &
holder=$!
n=0
while [ ! -e /tmp/held ] && [ $n -lt 120 ]; do sleep 1; n=$((n + 1)); done
check "the holder filled its 100 MiB" [ -e /tmp/held ]
check_match "the protected holder scores 0" "^0$" cat /proc/$holder/oom_score
before=$(/bin/oom_hog stat)
echo "E2E: oom before: $before"

# The free-page count without a fork: right after the kill, a fork may still
# be refused (the committed-memory guess counts free pages) until the reaper's
# last reference has given the victim's memory back.
free_now() { while read k v u; do if [ "$k" = MemFree: ]; then FREE=$v; return; fi; done < /proc/meminfo; }
f0=$(field "$before" MemFree)

/bin/oom_hog hog > /tmp/hog.out 2>&1 &
hog=$!
wait $hog
rc=$?
n=0
free_now
while [ "$FREE" -lt $((f0 - 16384)) ] && [ $n -lt 100000 ]; do free_now; n=$((n + 1)); done
sleep 2
after=$(/bin/oom_hog stat)
echo "E2E: oom after: $after (hog status $rc)"
check "the hog died of SIGKILL (status $rc)" [ "$rc" -eq 137 ]
check_match "the kill report names the hog" \
	"Out of memory: Kill process $hog \(oom_hog\) score [0-9]+ or sacrifice child" dmesg
check_match "the killed line gives its sizes" \
	"Killed process $hog \(oom_hog\) total-vm:[0-9]+kB, anon-rss:[0-9]+kB, file-rss:[0-9]+kB, shmem-rss:[0-9]+kB" dmesg
check_match "the report says who invoked the killer" "invoked oom-killer: gfp_mask=0x[0-9a-f]+\(.*\), nodemask=.*, order=[0-9]+, oom_score_adj=-?[0-9]+" dmesg
check_match "the task dump has its header" \
	"\[ pid \]   uid  tgid total_vm      rss nr_ptes nr_pmds swapents oom_score_adj name" dmesg
check_match "the task dump lists the protected holder" "\[ *$holder\] +0 +$holder .* -1000 oom_hog" dmesg
check "the protected holder lives" kill -0 $holder
check "the idle process lives" kill -0 $idle
d0=$(field "$before" dentries)
d1=$(field "$after" dentries)
check "cached dentries were reclaimed ($d0 -> $d1)" [ "$d1" -lt "$d0" ]
f1=$(field "$after" MemFree)
check "the hog's memory came back (MemFree $f0 -> $f1 kB)" [ "$f1" -ge $((f0 - 16384)) ]
kill -USR1 $holder
wait $holder
check_match "the protected holder's memory is intact" "^oom_hog: hold intact$" cat /tmp/hold.out
kill $idle
wait $idle 2>/dev/null
checks_done kill
