# 6174 loads on the framework stand-ins it imports from (modules.dep
# brings them in) and unloads; a refused driver registration fails its load
# and leaves it out. Its attach and I/O run in the in-kernel suite mod_6174.
S=/sys/module/mesura/parameters
check "modprobe 6174" modprobe 6174
check_match "6174 uses mesura_6174 and mesura" "^mesura_6174 [0-9]+ 1 6174" cat /proc/modules
check_match "6174 uses mesura" "^mesura [0-9]+ [12] .*6174" cat /proc/modules
check "rmmod 6174" rmmod 6174
check "registration refused from now" sh -c "echo -16 > $S/fail_register"
check_fails "6174 refused with it" modprobe 6174
check_fails "6174 not loaded" grep -q "^6174 " /proc/modules
check "registration allowed again" sh -c "echo 0 > $S/fail_register"
check "modprobe 6174 again" modprobe 6174
check "modprobe -r 6174" modprobe -r 6174
check_fails "6174 gone" grep -q "^6174 " /proc/modules
checks_done 6174
