# The boot options without a TPM: "ima_template_fmt=" names the fields and
# the template column, "ima_hash=sha1" the file digests (after the format,
# which it would otherwise fix to ima-ng); nothing is extended, and the boot
# aggregate is zeros.
mount -t securityfs securityfs /sys/kernel/security 2>/dev/null
I=/sys/kernel/security/ima
A=$I/ascii_runtime_measurements
F='d-ng|n-ng|sig'
check_match "TPM bypass" "ima: No TPM chip found, activating TPM-bypass!" dmesg
check_match "the boot aggregate, zeros, with an empty signature field" \
	"^10 [0-9a-f]{40} d-ng\|n-ng\|sig sha1:0{40} boot_aggregate $" head -n 1 $A
mkdir -p /ima-data
echo content > /ima-data/f
cat /ima-data/f >/dev/null
h=$(sha1sum /ima-data/f | cut -d' ' -f1)
check "files are hashed with sha1 under the format's name" grep -q "^10 [0-9a-f]\{40\} $F sha1:$h /ima-data/f $" $A
check_match "the binary list under the format" "^ima_list: all ok$" /bin/ima_list $I/binary_runtime_measurements - "$F"
checks_done options
