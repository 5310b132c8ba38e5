# Processor devices: the cpu subsystem's directories and root files, CPU 1
# taken off line through its "online" file and back (its uevents reach a
# listener on the uevent netlink socket), its topology and cache directories following it; the
# node and memory-block directories; the frequency-scaling directory without a driver.
C=/sys/devices/system/cpu

check_match "cpu directories listed" '^cpu0$' ls $C
check_match "cpu1 listed" '^cpu1$' ls $C
check_match "online mask" '^0-1$' cat $C/online
check_match "possible mask" '^0-1$' cat $C/possible
check_match "kernel_max" '^511$' cat $C/kernel_max
check_match "modalias" '^cpu:type:x86,ven[0-9A-F]{4}fam[0-9A-F]{4}mod[0-9A-F]{4}:feature:' cat $C/modalias
check_match "vulnerabilities" '.' cat $C/vulnerabilities/meltdown
check_match "cache leaf level" '^[1-3]$' cat $C/cpu0/cache/index0/level
check_match "cache leaf size" '^[0-9]+K$' cat $C/cpu0/cache/index0/size
check_match "topology core id" '^[0-9]+$' cat $C/cpu1/topology/core_id
check_match "node of cpu0" '^0$' cat /sys/devices/system/node/online
check_match "node cpulist" '^0-1$' cat /sys/devices/system/node/node0/cpulist
check_match "node meminfo" '^Node 0 MemTotal: +[0-9]+ kB$' cat /sys/devices/system/node/node0/meminfo
check_match "memory block size" '^[0-9a-f]+$' cat /sys/devices/system/memory/block_size_bytes
check_match "memory block state" '^online$' cat /sys/devices/system/memory/memory0/state
# Frequency scaling: its directory is there, but QEMU offers no scaling driver, so no policy.
check "cpufreq directory" test -d $C/cpufreq
check_fails "no policy without a scaling driver" test -e $C/cpufreq/policy0
check_fails "no cpufreq link without a policy" test -e $C/cpu0/cpufreq

# A listener on the uevent netlink socket logs the environment of every event.
cat > /tmp/hotplug-log.sh <<'EOS'
#!/bin/sh
env >> /tmp/uevents.log
echo --- >> /tmp/uevents.log
EOS
chmod +x /tmp/hotplug-log.sh
: > /tmp/uevents.log
uevent /tmp/hotplug-log.sh &
listener=$!
for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
	grep -q '^[0-9a-f]* *15 *[0-9]* *00000001' /proc/net/netlink && break
	sleep 0.1
done

check "cpu1 off line" sh -c "echo 0 > $C/cpu1/online"
check_match "cpu1 online file" '^0$' cat $C/cpu1/online
check_match "online mask without cpu1" '^0$' cat $C/online
check_match "offline mask" '^1$' cat $C/offline
check_fails "cpu1 in /proc/cpuinfo" grep -q '^processor[[:space:]]*: 1$' /proc/cpuinfo
check_fails "cpu1 topology gone" test -e $C/cpu1/topology/core_id
check_fails "cpu1 cache gone" test -e $C/cpu1/cache/index0/level
i=0
while [ $i -lt 50 ] && ! grep -q '^ACTION=offline$' /tmp/uevents.log; do
	sleep 0.1
	i=$((i + 1))
done
check_match "offline uevent" '^ACTION=offline$' cat /tmp/uevents.log
check_match "offline uevent path" '^DEVPATH=/devices/system/cpu/cpu1$' cat /tmp/uevents.log

check "cpu1 on line" sh -c "echo 1 > $C/cpu1/online"
check_match "cpu1 online again" '^1$' cat $C/cpu1/online
check_match "online mask with cpu1" '^0-1$' cat $C/online
check_match "cpu1 in /proc/cpuinfo" '^processor[[:space:]]*: 1$' cat /proc/cpuinfo
check_match "cpu1 topology back" '^[0-9]+$' cat $C/cpu1/topology/core_id
check_match "cpu1 cache back" '^[1-3]$' cat $C/cpu1/cache/index0/level
i=0
while [ $i -lt 50 ] && ! grep -q '^ACTION=online$' /tmp/uevents.log; do
	sleep 0.1
	i=$((i + 1))
done
check_match "online uevent" '^ACTION=online$' cat /tmp/uevents.log
kill $listener

checks_done cpu
