# Policy lines read back as written; malformed lines are refused one by one
# and leave the policy in force as it was.
K=/sys/kernel/security/kagami

domain_of() {
	exec 3<>$K/domain_policy
	echo "select domain=$1" >&3
	cat <&3
	exec 3>&-
}

D="<kernel> /bin/written"
printf '%s\n' "$D" 'file read/write @TMPK' 'file ioctl /dev/null 0x5401-0x5402' \
	'file mkdir /tmp/k/ 0755' 'file mkchar /dev/x 0666 1 3' 'file rename /tmp/\*/ /tmp/\{\*\}/' \
	'file read /etc/motd task.uid=0 exec.realpath="/bin/busybox"' \
	'file execute /bin/busybox keep' 'task manual_domain_transition <kernel> /bin/other' \
	'network inet stream bind/listen 127.0.0.1-127.0.0.255 1024-65535' 'network inet dgram send @NET 53' \
	'network inet raw send ::1 1' 'network unix stream connect /tmp/\*.sock' 'file mount /dev/sda /mnt/ ext2 0' \
	'misc env LC_\*' 'use_group 2' > $K/domain_policy
expected='<kernel> /bin/written
use_profile 0
use_group 2

file read/write @TMPK
file ioctl /dev/null 0x5401-0x5402
file mkdir /tmp/k/ 0755
file mkchar /dev/x 0666 1 3
file rename /tmp/\*/ /tmp/\{\*\}/
file read /etc/motd task.uid=0 exec.realpath="/bin/busybox"
file execute /bin/busybox keep
task manual_domain_transition <kernel> /bin/other
network inet stream bind/listen 127.0.0.1-127.0.0.255 1024-65535
network inet dgram send @NET 53
network inet raw send ::1 1
network unix stream connect /tmp/\*.sock
file mount /dev/sda /mnt/ ext2 0
misc env LC_\*
'
got=$(domain_of "$D" | grep -v '^#')
[ "$got" = "$(printf '%s' "$expected")" ] || {
	fail "domain policy read back"
	echo "$got" | sed 's/^/E2E:   | /'
}

printf '%s\n' 'path_group TMPK /tmp/k/\*' 'number_group MODES 0644' 'aggregator /usr/bin/tool-\* /usr/bin/tool' \
	'keep_domain <kernel> /bin/kprobe' 'no_initialize_domain /bin/ls from <kernel>' \
	'acl_group 0 file read /tmp/a' 'address_group NET 10.0.0.0-10.0.0.255' > $K/exception_policy
for line in 'path_group TMPK /tmp/k/\*' 'number_group MODES 0644' 'aggregator /usr/bin/tool-\* /usr/bin/tool' \
	'keep_domain any from <kernel> /bin/kprobe' 'no_initialize_domain /bin/ls from <kernel>' \
	'acl_group 0 file read /tmp/a' 'address_group NET 10.0.0.0-10.0.0.255'; do
	cat $K/exception_policy | grep -qxF -- "$line" || fail "exception line read back: $line"
done

# Malformed lines: each refused, none changes what is in force.
before_d=$(domain_of "$D")
before_e=$(cat $K/exception_policy)
printf '%s\n' "$D" 'file read' 'file bogus /a' 'file read a\101' 'file read /tmp/\{x' 'file ioctl /a 10-5' \
	'file mkdir /a 5-' 'file chmod /a 1-2-3' 'file read /a keep' 'file read /a task.uid==0' \
	'file read /a =0' 'file read /a grant_log=yes grant_log=no' 'file read /a exec.argv[0x1]="x"' \
	'use_profile 256' 'file read /a/\{b/c\}/' 'task manual_domain_transition sbin' \
	'delete file read /never/added' 'file mkchar /dev/y 0666 1' 'network inet stream bind 1.2.3.4 65536' \
	'network inet bogus bind 1.2.3.4 1' 'network inet stream fly 1.2.3.4 1' 'network inet stream bind 1.2.3 1' \
	'network inet stream bind 10.0.0.9-10.0.0.1 1' 'misc env A=B' 'misc path X' 'file mount /a /b' > $K/domain_policy
printf '%s\n' 'acl_group 256 file read /tmp/a' 'number_group G @X' 'aggregator bad name' \
	'initialize_domain relative from any' 'address_group N @X' 'address_group N 1.2.3.4-1.2.3.1' \
	'bogus line' > $K/exception_policy
after_d=$(domain_of "$D")
after_e=$(cat $K/exception_policy)
[ "$before_d" = "$after_d" ] || fail "a malformed domain line changed the policy"
[ "$before_e" = "$after_e" ] || fail "a malformed exception line changed the policy"
check_match "the kernel domain survives deletion" "^<kernel>$" sh -c "echo 'delete <kernel>' > $K/domain_policy; cat $K/domain_policy"

# Reading with one-byte reads gives the same text.
check "one-byte reads" sh -c "[ \"\$(dd if=$K/exception_policy bs=1 2>/dev/null)\" = \"\$(cat $K/exception_policy)\" ]"
checks_done readback
