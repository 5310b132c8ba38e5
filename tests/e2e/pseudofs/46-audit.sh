# Audit rules through Debian's auditctl: a watch, a system-call, a
# directory-tree and an executable rule are added, listed and deleted; the
# records of the calls they select, read from the audit socket by audit_nl,
# carry their keys, calls and paths.
ctl=/usr/sbin/auditctl
[ -x $ctl ] || fail "auditctl missing from the image"
mkdir -p /tmp/aw
check "auditctl adds a watch" $ctl -w /tmp/aw/file -p wa -k e2ew
check "auditctl adds a system-call rule" $ctl -a always,exit -F arch=b64 -S mkdir -S mkdirat -F key=e2es
check_fails "auditctl adds the watch twice" $ctl -w /tmp/aw/file -p wa -k e2ew
check_fails "auditctl watches a relative path" $ctl -w aw/file -p wa
check_match "auditctl lists the watch" "^-w /tmp/aw/file -p wa -k e2ew$" $ctl -l
check_match "auditctl lists the system-call rule" "^-a always,exit -F arch=b64 -S mkdir,mkdirat -F key=e2es$" $ctl -l

records=$(audit_nl --run 'echo x > /tmp/aw/file; mkdir /tmp/aw/d')
expect_record() {
	echo "$records" | grep -Eq -- "$2" || {
		fail "$1: no record matches /$2/"
		echo "$records" | head -8 | sed 's/^/E2E:   | /'
	}
}
expect_record "the watched file's creation" '^type=1300 .* success=yes .* key="e2ew"'
expect_record "the watched file's path" '^type=1302 .*name="/tmp/aw/file" inode=[0-9]+ .*nametype=CREATE'
expect_record "the selected call" '^type=1300 .*arch=c000003e syscall=(83|258) success=yes exit=0 .* key="e2es"'
expect_record "the made directory's path" '^type=1302 .*name="/tmp/aw/d" inode=[0-9]+ .*mode=040755 .*nametype=CREATE'
expect_record "the working directory" '^type=1307 .*cwd="/"'

# A directory-tree rule and an executable rule.
mkdir -p /tmp/at/sub
check "auditctl adds a tree rule" $ctl -a always,exit -F dir=/tmp/at -F perm=w -k e2et
check "auditctl adds an executable rule" $ctl -a always,exit -F arch=b64 -S getcwd -F exe=/bin/busybox -k e2ex
# auditctl shows a tree rule in the form of a watch.
check_match "auditctl lists the tree rule" "^-w /tmp/at -p w -k e2et$" $ctl -l
check_match "auditctl lists the executable rule" "^-a always,exit -F arch=b64 -S getcwd -F exe=/bin/busybox -F key=e2ex$" $ctl -l
records=$(audit_nl --run 'echo y > /tmp/at/sub/f; cd /tmp && pwd -P')
expect_record "a file below the tree" '^type=1300 .* key="e2et"'
expect_record "its path" '^type=1302 .*name="/tmp/at/sub/f" .*nametype=CREATE'
expect_record "the program's call" '^type=1300 .*syscall=79 success=yes .*exe="/bin/busybox" key="e2ex"'
rm -rf /tmp/at
check_match "the tree rule went with its directory" "^-a always,exit -F arch=b64 -S getcwd" $ctl -l
$ctl -l | grep -q '^-w /tmp/at ' && fail "the tree rule outlived its directory"

# A rename names the entry it makes as created, with the moved file's inode.
mkdir -p /tmp/ar
echo z > /tmp/ar/old
check "auditctl adds a rename rule" $ctl -a always,exit -F arch=b64 -S rename -S renameat -S renameat2 -k e2er
records=$(audit_nl --run 'mv /tmp/ar/old /tmp/ar/new')
expect_record "the rename call" '^type=1300 .* success=yes .* key="e2er"'
expect_record "the renamed file's new path" '^type=1302 .*name="/tmp/ar/new" inode=[0-9]+ .*nametype=CREATE'
rm -rf /tmp/ar

check "auditctl deletes the watch" $ctl -W /tmp/aw/file -p wa -k e2ew
check_fails "auditctl deletes it again" $ctl -W /tmp/aw/file -p wa -k e2ew
check "auditctl deletes every rule" $ctl -D
check_match "no rules left" "^No rules" $ctl -l
rm -rf /tmp/aw
checks_done audit
