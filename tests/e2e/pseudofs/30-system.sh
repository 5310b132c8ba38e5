# The system-wide files and the tools that read them: formats by field,
# and the figures that must agree with each other. The boot has 2 CPUs.
D='[0-9]+'
H='[0-9]+\.[0-9][0-9]'

# count <extended regex> <file>: lines of the file matching the expression.
count() {
	grep -Ec -- "$1" "$2"
}

# Processors: one record per online CPU, the same count in /proc/stat and
# in the CPU columns of /proc/interrupts and /proc/softirqs.
ncpu=$(count '^processor	: [0-9]+$' /proc/cpuinfo)
[ "$ncpu" = 2 ] || fail "cpuinfo has $ncpu processor records, not 2"
check_match "cpuinfo vendor" '^vendor_id	: [A-Za-z]+' cat /proc/cpuinfo
check_match "cpuinfo flags" '^flags		: fpu( [a-z0-9_]+)+$' cat /proc/cpuinfo
check_match "cpuinfo bogomips" "^bogomips	: $H\$" cat /proc/cpuinfo
check_match "cpuinfo address sizes" "^address sizes	: $D bits physical, $D bits virtual\$" cat /proc/cpuinfo
[ "$(count '^cpu[0-9]+ ' /proc/stat)" = "$ncpu" ] || fail "/proc/stat cpuN lines differ from cpuinfo"
check_match "stat cpu sum line" "^cpu  $D( $D){9}\$" cat /proc/stat
check_match "stat cpu0 line" "^cpu0 $D( $D){9}\$" cat /proc/stat
check_match "stat intr" "^intr $D( $D)+\$" cat /proc/stat
check_match "stat ctxt" "^ctxt $D\$" cat /proc/stat
check_match "stat btime" "^btime $D\$" cat /proc/stat
check_match "stat processes" "^processes [1-9][0-9]*\$" cat /proc/stat
check_match "stat procs_running" "^procs_running [1-9][0-9]*\$" cat /proc/stat
check_match "stat softirq" "^softirq $D( $D){10}\$" cat /proc/stat
check_match "interrupts header" '^ +CPU0 +CPU1 *$' head -1 /proc/interrupts
check_match "interrupts device row" "^ +$D: +$D +$D +[A-Za-z0-9-]+" cat /proc/interrupts
check_match "interrupts timer row" "^ *LOC: +$D +$D +Local timer interrupts\$" cat /proc/interrupts
check_match "interrupts error row" "^ *ERR: +$D\$" cat /proc/interrupts
check_match "softirqs header" '^ +CPU0 +CPU1 *$' head -1 /proc/softirqs
check_match "softirqs timer" "^ +TIMER: +$D +$D\$" cat /proc/softirqs

# Memory: the kB lines, and free's figures against them.
check_match "meminfo MemTotal" "^MemTotal: +$D kB\$" cat /proc/meminfo
check_match "meminfo Committed_AS" "^Committed_AS: +$D kB\$" cat /proc/meminfo
check_match "meminfo DirectMap" "^DirectMap(4k|2M|1G): +$D kB\$" cat /proc/meminfo
[ "$(count ' kB$' /proc/meminfo)" -ge 35 ] || fail "meminfo has fewer than 35 kB lines"
total=$(sed -n 's/^MemTotal: *\([0-9]*\) kB$/\1/p' /proc/meminfo)
free_kb=$(sed -n 's/^MemFree: *\([0-9]*\) kB$/\1/p' /proc/meminfo)
avail=$(sed -n 's/^MemAvailable: *\([0-9]*\) kB$/\1/p' /proc/meminfo)
[ -n "$total" ] && [ "$free_kb" -le "$total" ] && [ "$avail" -le "$total" ] ||
	fail "meminfo free $free_kb / available $avail above total $total"
check_match "free Mem line" "^Mem: +$D +$D +$D +$D +$D +$D\$" free
ftotal=$(free | sed -n 's/^Mem: *\([0-9]*\) .*/\1/p')
[ "$ftotal" = "$total" ] || fail "free total $ftotal differs from MemTotal $total"
check_match "vmstat line" "^nr_free_pages $D\$" cat /proc/vmstat
[ "$(wc -l < /proc/vmstat)" = 114 ] || fail "vmstat has $(wc -l < /proc/vmstat) lines, not 114"
check_match "buddyinfo zone" "^Node 0, zone +(DMA32|Normal)( +$D){11} *\$" cat /proc/buddyinfo
check_match "zoneinfo zone" '^Node 0, zone +(DMA32|Normal)$' cat /proc/zoneinfo
check_match "zoneinfo pages free" "^  pages free +$D\$" cat /proc/zoneinfo
check_match "pagetypeinfo" "^Node +0, zone +(DMA32|Normal), type +Movable( +$D){11} *\$" cat /proc/pagetypeinfo
check_match "slabinfo version" '^slabinfo - version: 2.1$' head -1 /proc/slabinfo
check_match "slabinfo cache" "^kmalloc-64 +$D +$D +64 +$D +$D : tunables +0 +0 +0 : slabdata +$D +$D +0\$" cat /proc/slabinfo

# Time and load.
check_match "uptime file" "^$H $H\$" cat /proc/uptime
check_match "loadavg file" "^$H $H $H $D/$D $D\$" cat /proc/loadavg
check_match "uptime tool" "up .*load average: $H, $H, $H\$" uptime
check_match "top memory line" "^Mem: ${D}K used, ${D}K free" top -b -n1
check_match "top cpu line" "^CPU: +$D% usr" top -b -n1
check_match "top load line" "^Load average: $H $H $H $D/$D $D" top -b -n1

# The small files.
check_match "version" '^[A-Za-z]+ version [^ ]+ \(.*\) \(.*\) .+' cat /proc/version
check_match "cmdline" 'console=ttyS0' cat /proc/cmdline
check_match "filesystems" '^nodev	proc$' cat /proc/filesystems
check_match "consoles" '^[a-zA-Z]+[0-9]+ +[-R][-W][-U] \(.{6}\)' cat /proc/consoles
check_match "iomem RAM" '^[0-9a-f]{8}-[0-9a-f]{8} : System RAM$' cat /proc/iomem
check_match "ioports" '^[0-9a-f]{4}-[0-9a-f]{4} : ' cat /proc/ioports
check_match "schedstat version" '^version 15$' cat /proc/schedstat
[ "$(count '^cpu[0-9]+ ' /proc/schedstat)" = "$ncpu" ] || fail "schedstat cpu lines differ from cpuinfo"
check_match "irq default affinity" '^[0-9a-f,]+$' cat /proc/irq/default_smp_affinity
check_match "timer_list" '^Timer List Version' cat /proc/timer_list

# /proc/mtrr: a write-combining range added twice (its count rises to 2),
# every row's format, and the range removed by two "disable=" writes.
line="base=0xfd000000 size=0x400000 type=write-combining"
echo "$line" > /proc/mtrr && echo "$line" > /proc/mtrr || fail "mtrr write"
check_match "mtrr rows" "^reg[0-9][0-9]: base=0x[0-9a-f]+000 \\( *$D""MB\\), size= *$D[KM]B, count=$D: [a-z-]+\$" cat /proc/mtrr
check_match "mtrr added twice" "^reg[0-9][0-9]: base=0x0fd000000 \\( 4048MB\\), size=    4MB, count=2: write-combining\$" cat /proc/mtrr
reg=$(sed -n 's/^reg0\{0,1\}\([0-9][0-9]*\): base=0x0fd000000 .*/\1/p' /proc/mtrr)
echo "disable=$reg" > /proc/mtrr && echo "disable=$reg" > /proc/mtrr || fail "mtrr disable"
grep -q "base=0x0fd000000" /proc/mtrr && fail "mtrr range still listed after two disables"
checks_done system
