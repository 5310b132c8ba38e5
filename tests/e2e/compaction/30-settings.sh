# The compaction settings: defaults, range checks, and a refused write leaves the value alone.
V=/proc/sys/vm
check_match "extfrag_threshold default" "^500$" cat $V/extfrag_threshold
check_fails "extfrag_threshold 1001 refused" sh -c "echo 1001 > $V/extfrag_threshold"
check_fails "extfrag_threshold -1 refused" sh -c "echo -1 > $V/extfrag_threshold"
check_fails "extfrag_threshold text refused" sh -c "echo many > $V/extfrag_threshold"
check_match "extfrag_threshold kept" "^500$" cat $V/extfrag_threshold
check "extfrag_threshold 1000" sh -c "echo 1000 > $V/extfrag_threshold"
check_match "extfrag_threshold set" "^1000$" cat $V/extfrag_threshold
check "extfrag_threshold back" sh -c "echo 500 > $V/extfrag_threshold"
check_match "compact_unevictable_allowed default" "^1$" cat $V/compact_unevictable_allowed
check_fails "compact_unevictable_allowed 2 refused" sh -c "echo 2 > $V/compact_unevictable_allowed"
check "compact_unevictable_allowed 0" sh -c "echo 0 > $V/compact_unevictable_allowed"
check_match "compact_unevictable_allowed set" "^0$" cat $V/compact_unevictable_allowed
check "compact_unevictable_allowed back" sh -c "echo 1 > $V/compact_unevictable_allowed"
check_match "compact_memory write-only" "^--w-------" ls -l $V/compact_memory
checks_done settings
