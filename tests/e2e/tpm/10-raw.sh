# A TPM 2.0 behind the TIS interface: chip 0 is the misc number 10:224, it
# answers raw commands through its device node, and it has none of the
# TPM 1.2 status attributes.
mkdir -p /tmp/dev
mount -t devtmpfs devtmpfs /tmp/dev
check_match "tpm0's device number" "^10:224$" cat /sys/class/tpm/tpm0/dev
check_match "the start-up message" "2\.0 TPM \(device-id 0x1, rev-id 1\)" dmesg
check_match "raw commands through /dev/tpm0" "^tpm_raw: all ok$" /bin/tpm_raw 2 /tmp/dev/tpm0
check "a TPM 2.0 has no pcrs file" test ! -e /sys/class/tpm/tpm0/pcrs
check "a TPM 2.0 has no event log" test ! -e /sys/kernel/security/tpm0
checks_done raw
