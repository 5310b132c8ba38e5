# A TPM 1.2 behind the TIS interface: raw commands through its device node,
# and the status attributes of its class device.
mkdir -p /tmp/dev
mount -t devtmpfs devtmpfs /tmp/dev
check_match "tpm0's device number" "^10:224$" cat /sys/class/tpm/tpm0/dev
check_match "the start-up message" "1\.2 TPM \(device-id 0x1, rev-id 1\)" dmesg
check_match "raw commands through /dev/tpm0" "^tpm_raw: all ok$" /bin/tpm_raw 1.2 /tmp/dev/tpm0
checks_done raw
