# The per-process files as busybox's process tools read them: ps, top, and
# the files of the reading process itself, judged by their field formats.
T=$(printf '\t')
check_match "ps header" "^ *PID +USER +COMMAND$" ps
check_match "ps lists init" "^ +1 +[a-z0-9]+ +.*/init$" ps
check_match "ps lists kthreadd in brackets" "^ +2 +[a-z0-9]+ +\[kthreadd\]$" ps
check_match "top header" "PID +PPID +USER +STAT +VSZ +%VSZ" top -b -n1
check_match "top lists init" "^ +1 +0 +[a-z0-9]+ +[RSDTZ]" top -b -n1
check_match "maps line of the program" "^[0-9a-f]{8,}-[0-9a-f]{8,} r-xp [0-9a-f]{8} [0-9a-f]{2}:[0-9a-f]{2} [1-9][0-9]* +/.*busybox$" cat /proc/self/maps
check_match "maps stack line" "^[0-9a-f]{8,}-[0-9a-f]{8,} rw-p 00000000 00:00 0 +\[stack\]$" cat /proc/self/maps
check_match "maps vdso line" " +\[vdso\]$" cat /proc/self/maps
check_match "status name" "^Name:${T}cat$" cat /proc/self/status
check_match "status state" "^State:${T}R \(running\)$" cat /proc/self/status
check_match "status pid" "^Pid:${T}[1-9][0-9]*$" cat /proc/self/status
check_match "status ids" "^Uid:${T}0${T}0${T}0${T}0$" cat /proc/self/status
check_match "status resident size" "^VmRSS:${T} *[1-9][0-9]* kB$" cat /proc/self/status
check_match "status blocked signals" "^SigBlk:${T}[0-9a-f]{16}$" cat /proc/self/status
check_match "status capabilities" "^CapEff:${T}[0-9a-f]{16}$" cat /proc/self/status
check_match "status threads" "^Threads:${T}1$" cat /proc/self/status
check_match "stat line" "^[1-9][0-9]* \(cat\) R [0-9]+ [0-9]+ [0-9]+ " cat /proc/self/stat
check_match "statm counts" "^[1-9][0-9]* [1-9][0-9]* [0-9]+ [0-9]+ 0 [0-9]+ 0$" cat /proc/self/statm
check_match "cmdline" "^cat /proc/self/cmdline $" sh -c "cat /proc/self/cmdline | tr '\\0' ' '"
check_match "environ" "^HOME=" sh -c "cat /proc/self/environ | tr '\\0' '\\n'"
check_match "limits" "^Max open files +[0-9]+ +[0-9]+ +files +$" cat /proc/self/limits
check_match "sched header" "^cat \([1-9][0-9]*, #threads: 1\)$" cat /proc/self/sched
check_match "sched run time" "^se\.sum_exec_runtime +: +[0-9]+\.[0-9]{6}$" cat /proc/self/sched
check_match "sched switches" "^nr_switches +: +[0-9]+$" cat /proc/self/sched
check "sched statistics cleared by a write" sh -c 'echo 0 > /proc/$$/sched'
check_match "fd links" "^l[rwx-]{9} .* 0 -> /dev/console$" ls -l /proc/self/fd
check_match "exe link" "^/.*busybox$" readlink /proc/self/exe
checks_done process
