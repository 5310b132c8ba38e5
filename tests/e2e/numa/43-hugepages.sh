# The 2 MiB huge-page pool from its files on the two-node machine: the
# global directory, the per-node directories and the vm sysctl show one
# pool; a node's file sizes only that node, the global file every node.
hp=/sys/kernel/mm/hugepages/hugepages-2048kB
node_hp() {
	echo /sys/devices/system/node/node$1/hugepages/hugepages-2048kB
}
check_match "pool directories" "^hugepages-2048kB$" ls -1 /sys/kernel/mm/hugepages
for f in nr_hugepages nr_overcommit_hugepages free_hugepages resv_hugepages surplus_hugepages \
	nr_hugepages_mempolicy; do
	check_match "global $f" "^[0-9]+$" cat $hp/$f
done
check_match "free_hugepages is read-only" "^-r--r--r-- " ls -l $hp/free_hugepages
check_match "nr_hugepages is writable" "^-rw-r--r-- " ls -l $hp/nr_hugepages
for n in 0 1; do
	check_match "node$n has the pool" "^nr_hugepages$" ls -1 "$(node_hp $n)"
	check_fails "node$n has no reserve file" test -e "$(node_hp $n)/resv_hugepages"
done

old=$(cat $hp/nr_hugepages)
echo 0 > $hp/nr_hugepages
check "node1 takes 2 pages" sh -c "echo 2 > $(node_hp 1)/nr_hugepages"
check_match "node1 has 2" "^2$" cat "$(node_hp 1)/nr_hugepages"
check_match "node0 has none" "^0$" cat "$(node_hp 0)/nr_hugepages"
check_match "node1's pages are free" "^2$" cat "$(node_hp 1)/free_hugepages"
check_match "global total" "^2$" cat $hp/nr_hugepages
check_match "vm sysctl total" "^2$" cat /proc/sys/vm/nr_hugepages
check_match "meminfo total" "^HugePages_Total: +2$" cat /proc/meminfo
check "global write of 4" sh -c "echo 4 > /proc/sys/vm/nr_hugepages"
check_match "global shows 4" "^4$" cat $hp/nr_hugepages
check_match "node0 has its share" "^[1-9]$" cat "$(node_hp 0)/nr_hugepages"
check_fails "junk refused" sh -c "echo many > $hp/nr_hugepages"
check "overcommit by sysctl" sh -c "echo 3 > /proc/sys/vm/nr_overcommit_hugepages"
check_match "overcommit in the directory" "^3$" cat $hp/nr_overcommit_hugepages
echo 0 > /proc/sys/vm/nr_overcommit_hugepages
echo "$old" > $hp/nr_hugepages
checks_done hugepages
