# Name operations, attribute changes and memory protections in enforcing
# mode: user_t works freely among file_t files but may not create in,
# remove, rename, link or change secret_t ones, nor map memory executable.
S=/sys/fs/sevarno
E=sevarno_e2e
as() { dom=$1; shift; sh -c "echo sys_u:sys_r:$dom > /proc/self/attr/current && $*"; }
D=/tmp/names
mkdir -p $D/open $D/closed
echo s > $D/s
echo s > $D/closed/f
ln -s s $D/link
$E setcon $D/s sys_u:object_r:secret_t > /dev/null
$E setcon $D/closed sys_u:object_r:secret_t > /dev/null

check "enforce" sh -c "echo 1 > $S/enforce"
check "user_t makes a directory" as user_t mkdir $D/open/sub
check "user_t creates a file" as user_t "echo x > $D/open/sub/f"
check "user_t renames it" as user_t mv $D/open/sub/f $D/open/sub/g
check "user_t links it" as user_t ln $D/open/sub/g $D/open/sub/h
check "user_t removes them" as user_t rm $D/open/sub/g $D/open/sub/h
check "user_t removes the directory" as user_t rmdir $D/open/sub
check "user_t reads a symbolic link" as user_t readlink $D/link
check "user_t may look at a secret file" as user_t stat $D/s
check_fails "but not change its mode" as user_t chmod 600 $D/s
check_fails "nor remove it" as user_t rm -f $D/s
check_fails "nor rename it" as user_t mv $D/s $D/t
check_fails "nor link to it" as user_t ln $D/s $D/t
check_fails "nor create in a secret directory" as user_t "echo x > $D/closed/new"
check_fails "nor remove a secret directory" as user_t rmdir $D/closed
check_fails "nor make a device node" as user_t mknod $D/open/n c 1 3
check "all still there" test -e $D/s -a -e $D/closed/f -a ! -e $D/t -a ! -e $D/closed/new
# Other attributes than the label keep the capability rules: another
# security attribute needs sys_admin (which user_t lacks), file capabilities
# need setfcap, which an owner without capabilities lacks in any domain.
echo x > $D/open/own
chown 1000 $D/open/own
check_match "kernel_t sets another security attribute" "^ok$" $E setxattr $D/open/own security.other v
check_match "user_t may not" "^EPERM$" as user_t $E setxattr $D/open/own security.other v
check_match "an owner may not give its file capabilities" "^EPERM$" \
	$E setxattr $D/open/own security.capability v 1000
check_match "kernel_t may map memory executable" "^ok$" $E execmem
check_match "user_t may not" "^EACCES$" as user_t $E execmem
check "permissive again" sh -c "echo 0 > $S/enforce"
check_match "a permissive refusal maps anyway" "^ok$" as user_t $E execmem
checks_done names
