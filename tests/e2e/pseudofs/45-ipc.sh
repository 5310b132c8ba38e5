# System V IPC through Debian's IPC tools: ipcmk makes a message
# queue, a segment and a semaphore set, ipcs shows them and the limits,
# nobody (neither owner nor creator) may not remove them, ipcrm removes
# them; the limits through sysctl; the "ipc" namespace link.
for tool in ipcmk ipcs ipcrm; do
	[ -x /usr/bin/$tool ] || fail "$tool missing from the image"
done
check_match "sysvipc files" "^msg$" ls /proc/sysvipc
check_match "kernel.msgmax" "^kernel\.msgmax = 8192$" sysctl kernel.msgmax
check_match "kernel.shmmni" "^kernel\.shmmni = 4096$" sysctl kernel.shmmni
check_match "kernel.sem" "^kernel\.sem = 32000	1024000000	500	32000$" sysctl kernel.sem
check_match "fs.mqueue.queues_max" "^fs\.mqueue\.queues_max = 256$" sysctl fs.mqueue.queues_max
check_match "ipc namespace link" "ipc:\[4026531839\]" readlink /proc/self/ns/ipc

qid=$(ipcmk -Q -p 0600 2>&1 | sed -n 's/^Message queue id: //p')
mid=$(ipcmk -M 10000 -p 0640 2>&1 | sed -n 's/^Shared memory id: //p')
sid=$(ipcmk -S 3 -p 0604 2>&1 | sed -n 's/^Semaphore id: //p')
[ -n "$qid" ] && [ -n "$mid" ] && [ -n "$sid" ] || fail "ipcmk made a queue ($qid), a segment ($mid) and a set ($sid)"
check_match "ipcs lists the queue" "^0x[0-9a-f]+ +$qid +(root|0) +600 +0 +0" ipcs -q
check_match "ipcs lists the segment" "^0x[0-9a-f]+ +$mid +(root|0) +640 +10000 +0" ipcs -m
check_match "ipcs lists the set" "^0x[0-9a-f]+ +$sid +(root|0) +604 +3" ipcs -s
check_match "ipcs shows one segment" "nsems = 3" ipcs -s -i "$sid"
check_match "ipcs -l reads the limits" "max queues system wide = 32000" ipcs -l
check_match "the segment in /proc/sysvipc/shm" "^ *-?[0-9]+ +$mid +640 +10000 " cat /proc/sysvipc/shm

grep -q '^nobody:' /etc/passwd 2>/dev/null || echo 'nobody:x:65534:65534:nobody:/:/bin/sh' >> /etc/passwd
check_fails "nobody removes the queue" su nobody -s /bin/sh -c "ipcrm -q $qid"
check_fails "nobody removes the segment" su nobody -s /bin/sh -c "ipcrm -m $mid"

check "ipcrm removes the queue" ipcrm -q "$qid"
check "ipcrm removes the segment" ipcrm -m "$mid"
check "ipcrm removes the set" ipcrm -s "$sid"
ipcs -q | grep -Eq "^0x[0-9a-f]+ +$qid " && fail "the queue is gone"
ipcs -m | grep -Eq "^0x[0-9a-f]+ +$mid " && fail "the segment is gone"
ipcs -s | grep -Eq "^0x[0-9a-f]+ +$sid " && fail "the set is gone"
[ "$(wc -l < /proc/sysvipc/msg)" = 1 ] || fail "/proc/sysvipc/msg holds the header alone"
checks_done ipc
