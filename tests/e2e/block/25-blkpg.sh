# Partition requests on tb0 (its table is cleared by now): added partitions
# appear in /proc/partitions and sysfs with their nodes, an overlap of one
# sector is refused and an adjacent extent taken, a resize keeps the start,
# an open partition is not deleted, and bad requests fail.
B=/tmp/bdev
M=1048576
P="/bin/blkpg_e2e $B/tb0"
check_match "add tb0p1: 4 MiB at 1 MiB" "^0$" $P add 1 $M $((4 * M))
check_match "/proc/partitions lists tb0p1" "^ +[0-9]+ +[0-9]+ +4096 tb0p1$" cat /proc/partitions
check_match "tb0p1 starts at sector 2048" "^2048$" cat /sys/block/tb0/tb0p1/start
check "tb0p1 has its node" test -b $B/tb0p1
check_match "an extent sharing tb0p1's last sector is refused" "^-16$" $P add 2 $((5 * M - 512)) $M
check_match "the adjacent extent is taken" "^0$" $P add 2 $((5 * M)) $M
check_match "a partition number in use is refused" "^-16$" $P add 2 $((10 * M)) $M
check_match "a resize that moves the start is refused" "^-22$" $P resize 2 $((6 * M)) $M
check_match "a resize over tb0p2 is refused" "^-16$" $P resize 1 $M $((4 * M + 512))
check_match "tb0p2 grows to 2 MiB and 1000 bytes" "^0$" $P resize 2 $((5 * M)) $((2 * M + 1000))
check_match "its size in sectors is rounded down" "^4097$" cat /sys/block/tb0/tb0p2/size
check_match "a missing partition is not deleted" "^-6$" $P del 3 0 0
check_match "an unknown operation is refused" "^-22$" $P bad 1 0 0
check_match "partition number 0 is refused" "^-22$" $P add 0 $((20 * M)) $M
check_match "a partition's node takes no requests" "^-22$" /bin/blkpg_e2e $B/tb0p1 add 3 $((20 * M)) $M
check_match "an open partition is not deleted" "^-16$" sh -c "exec 3<$B/tb0p1; $P del 1 0 0"
check_match "delete tb0p1" "^0$" $P del 1 0 0
check_fails "/proc/partitions no longer lists tb0p1" grep -q tb0p1 /proc/partitions
check_match "delete tb0p2" "^0$" $P del 2 0 0
check_fails "nor tb0p2" grep -q tb0p2 /proc/partitions
checks_done blkpg
