# debugfs on /sys/kernel/debug: the dynamic debug control file lists the
# message sites and takes queries; the x86 files read.
D=/sys/kernel/debug
check_match "debugfs top lists dynamic_debug" "^dynamic_debug$" ls $D
check_match "control file header" "^# filename:lineno \[module\]function flags format$" head -1 $D/dynamic_debug/control
check_match "control file lists a site" "^[^ ]+:[0-9]+ \[[^]]+\][^ ]+ =[pflmt_]+ \"" cat $D/dynamic_debug/control
check "control file takes a query" sh -c "echo 'func no_such_function_anywhere +p' > $D/dynamic_debug/control"
check_fails "control file refuses a bad query" sh -c "echo 'nosuchkeyword x +p' > $D/dynamic_debug/control"
check_match "x86 directory" "^x86$" ls $D
check_match "tlb flush ceiling reads a number" "^[0-9]+$" cat $D/x86/tlb_single_page_flush_ceiling
check_match "NMI slow-handler threshold reads its default" "^1000000$" cat $D/x86/nmi_longest_ns
checks_done debugfs
