# "ima_hash=sha512" with a TPM 2.0: file digests are 64-byte sha512 digests
# named in each d-ng field, while the template digests that go to PCR 10
# stay sha1 (the boot aggregate too), and the binary list replays to the
# register (tests/user/ima_list.c).
mount -t securityfs securityfs /sys/kernel/security 2>/dev/null
mkdir -p /tmp/dev
mount -t devtmpfs devtmpfs /tmp/dev
I=/sys/kernel/security/ima
A=$I/ascii_runtime_measurements

measured() {
	h=$(sha512sum "$1" | cut -d' ' -f1)
	grep -q "^10 [0-9a-f]\{40\} ima-ng sha512:$h $1\$" $A
}

check_match "sha512 self-tests passed" "^selftest +: passed" sh -c "grep -A4 '^driver *: sha512-generic' /proc/crypto"
check_match "the boot aggregate stays sha1" "^10 [0-9a-f]{40} ima-ng sha1:[0-9a-f]{40} boot_aggregate$" head -n 1 $A
check "a program run is measured with sha512" measured /bin/busybox
mkdir -p /ima-data
echo sixty-four > /ima-data/f
cat /ima-data/f >/dev/null
check "a file read by root is measured with sha512" measured /ima-data/f
check_fails "no file digest of another length" sh -c "grep -v boot_aggregate $A | grep -qv ' sha512:[0-9a-f]\{128\} '"
check_match "the binary list replays to PCR 10" "^ima_list: all ok$" /bin/ima_list $I/binary_runtime_measurements /tmp/dev/tpm0
checks_done sha512
