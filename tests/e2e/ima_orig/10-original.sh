# The original template ("ima_template=ima", no TPM): SHA-1 digests alone,
# names in a 256-byte area of the template digest, and the binary records
# without a data length (checked by tests/user/ima_list.c).
mount -t securityfs securityfs /sys/kernel/security 2>/dev/null
I=/sys/kernel/security/ima
A=$I/ascii_runtime_measurements
check_match "the boot aggregate" "^10 [0-9a-f]{40} ima 0{40} boot_aggregate$" head -n 1 $A
mkdir -p /ima-data
echo original > /ima-data/f
cat /ima-data/f >/dev/null
h=$(sha1sum /ima-data/f | cut -d' ' -f1)
check "a file's bare sha1 digest" grep -q "^10 [0-9a-f]\{40\} ima $h /ima-data/f$" $A
check_match "the binary records" "^ima_list: all ok$" /bin/ima_list $I/binary_runtime_measurements - ima
checks_done original
