# The measurement list under "ima_policy=tcb" on a ramfs root (tmpfs is
# never measured) with a TPM 2.0: files read by root, programs run and
# executable mappings are listed with the sha256 of their content, once per
# content, violations are listed and counted, and the list replays to PCR 10
# (tests/user/ima_list.c).
mount -t securityfs securityfs /sys/kernel/security 2>/dev/null
mkdir -p /tmp/dev
mount -t devtmpfs devtmpfs /tmp/dev
I=/sys/kernel/security/ima
A=$I/ascii_runtime_measurements
count() { cat $I/runtime_measurements_count; }

# measured <path>: the list holds the file's current sha256 under its name (blanks as "_").
measured() {
	h=$(sha256sum "$1" | cut -d' ' -f1)
	n=$(echo "$1" | tr ' ' _)
	grep -q "^10 [0-9a-f]\{40\} ima-ng sha256:$h $n\$" $A
}

check_match "the boot aggregate is first" "^10 [0-9a-f]{40} ima-ng sha1:[0-9a-f]{40} boot_aggregate$" head -n 1 $A
check_match "file modes" "^-r--r----- .* ascii_runtime_measurements$" ls -l $I
check_match "the policy file is write-only" "^--w------- .* policy$" ls -l $I
check "a program run is measured" measured /bin/busybox

mkdir -p /ima-data
echo first > /ima-data/one
cat /ima-data/one >/dev/null
check "a file read by root is measured" measured /ima-data/one
c1=$(count)
cat /ima-data/one >/dev/null
check "an unchanged file is not measured twice" test "$(count)" = "$c1"
echo second >> /ima-data/one
cat /ima-data/one >/dev/null
check "a changed file is measured again" measured /ima-data/one
check "one entry more after the change" test "$(count)" = "$((c1 + 1))"
check "the first content's entry stays" grep -q "sha256:$(echo first | sha256sum | cut -d' ' -f1) /ima-data/one$" $A

# Mappings made by user 1000: the tcb rules measure executable ones only, and not the user's reads.
echo mapped-exec > /ima-data/map-exec
echo mapped-read > /ima-data/map-read
check_match "an executable mapping" "^ima_list: all ok$" /bin/ima_list map exec /ima-data/map-exec
check_match "a read-only mapping" "^ima_list: all ok$" /bin/ima_list map read /ima-data/map-read
check "an executable mapping is measured" grep -q " /ima-data/map-exec$" $A
check_fails "a user's read and non-executable mapping are not" grep -q " /ima-data/map-read$" $A

echo blank > "/ima-data/a b"
cat "/ima-data/a b" >/dev/null
check "a blank in a name becomes an underscore" measured "/ima-data/a b"
echo tmp > /tmp/not-measured
cat /tmp/not-measured >/dev/null
check_fails "tmpfs files are not measured" grep -q "/tmp/not-measured" $A

# Reading a file held open for writing, and writing a file open for reading.
v0=$(cat $I/violations)
echo w > /ima-data/two
exec 3>>/ima-data/two
cat /ima-data/two >/dev/null
exec 3>&-
check "a reader beside a writer is a violation" test "$(cat $I/violations)" = "$((v0 + 1))"
check_match "a violation's entry is zeros" "^10 0{40} ima-ng sha1:0{40} /ima-data/two$" cat $A
exec 4</ima-data/one
echo third >> /ima-data/one
exec 4<&-
check "a writer beside a measured reader is a violation" test "$(cat $I/violations)" = "$((v0 + 2))"

# Asynchronous hashing from a size on, with buffers of a chosen size (4 MiB at most).
M=/sys/module/ima/parameters
check_fails "a buffer of 8M is refused" sh -c "echo 8M > $M/ahash_bufsize"
check "a buffer of 5000 bytes" sh -c "echo 5000 > $M/ahash_bufsize"
check "... is rounded to two pages" test "$(cat $M/ahash_bufsize)" = 8192
check "a buffer of 4M" sh -c "echo 4M > $M/ahash_bufsize"
check "... is taken whole" test "$(cat $M/ahash_bufsize)" = 4194304
echo 8192 > $M/ahash_bufsize
echo 1 > $M/ahash_minsize
dd if=/dev/zero bs=1k count=100 2>/dev/null | tr '\0' a > /ima-data/big
cat /ima-data/big >/dev/null
check "a file hashed asynchronously" measured /ima-data/big
echo 0 > $M/ahash_minsize

check "the count is the number of lines" test "$(wc -l < $A)" = "$(count)"
check "the count read at offset 1" test "$(dd if=$I/runtime_measurements_count bs=1 skip=1 2>/dev/null)" = "$(count | cut -c2-)"
check_match "the binary list replays to PCR 10" "^ima_list: all ok$" /bin/ima_list $I/binary_runtime_measurements /tmp/dev/tpm0
check "the checking program was measured" measured /bin/ima_list
checks_done measure
