# Exclusive opens (each open its own holder): a claimed partition keeps
# the whole disk from another holder but not a sibling partition, a
# claimed whole disk keeps its partitions, and the claims end with the
# opens.
B=/tmp/bdev
X=/bin/bdev_excl_e2e
check_match "the same partition twice: the second is refused" "^0 -16$" $X $B/tb1p1 $B/tb1p1
check_match "a partition, then the whole disk: refused" "^0 -16$" $X $B/tb1p1 $B/tb1
check_match "a partition, then its sibling: both" "^0 0$" $X $B/tb1p1 $B/tb1p2
check_match "the whole disk, then a partition: refused" "^0 -16$" $X $B/tb1 $B/tb1p1
check_match "two siblings, then the whole disk: refused" "^0 0 -16$" $X $B/tb1p1 $B/tb1p2 $B/tb1
check_match "the claims ended with their opens" "^0$" $X $B/tb1
check_match "a claim beside a plain open" "^0$" sh -c "exec 3<$B/tb1p1; $X $B/tb1p1"
checks_done excl
