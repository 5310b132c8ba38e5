# The kernel log reports a program that dies of a trap or of a bad signal
# frame, and names the mapping that holds its instruction.
MAP=' in [^ ]+\[[0-9a-f]+\+[0-9a-f]+\]$'
check_match "trap_report ud2" "^trap_report: ok$" /bin/trap_report ud2
check_match "an invalid opcode names its mapping" \
	"traps: trap_report\[[0-9]+\] trap invalid opcode ip:[0-9a-f]+ sp:[0-9a-f]+ error:0$MAP" dmesg
check_match "trap_report sigreturn" "^trap_report: ok$" /bin/trap_report sigreturn
check_match "a bad signal frame names its mapping" \
	"trap_report\[[0-9]+\] bad frame in rt_sigreturn frame:[0-9a-fx]+ ip:[0-9a-f]+ sp:[0-9a-f]+ orax:[0-9a-f]+$MAP" dmesg
checks_done trap-reports
