# The TPM 1.2 status attributes, each read sending its command to the TPM,
# their links in the parent device's directory, and the firmware's event
# log under securityfs, replayed against the PCRs.
d=/sys/class/tpm/tpm0
check_match "24 PCRs" "^PCR-23: ([0-9A-F]{2} ){20}$" cat $d/pcrs
check_match "the debug PCR after tpm_raw's extend" "^PCR-16: 78 F1 F4 91 F8 BD 88 98 E0 E3 4E 0B 01 12 9D A0 7F C8 E1 2C $" cat $d/pcrs
check_match "caps" "^TCG version: 1\.2$" cat $d/caps
check_match "caps: manufacturer" "^Manufacturer: 0x[0-9a-f]+$" cat $d/caps
check_match "enabled" "^1$" cat $d/enabled
check_match "active" "^1$" cat $d/active
check_match "owned" "^0$" cat $d/owned
check_match "temp_deactivated" "^0$" cat $d/temp_deactivated
check_match "durations" "^[0-9]+ [0-9]+ [0-9]+ \[(original|adjusted)\]$" cat $d/durations
check_match "timeouts" "^[0-9]+ [0-9]+ [0-9]+ [0-9]+ \[(original|adjusted)\]$" cat $d/timeouts
check "cancel takes a write" sh -c "echo 1 > $d/cancel"
check_match "the legacy link in the parent's directory" "^PCR-00: " cat /sys/devices/platform/tpm_tis/pcrs
mount -t securityfs securityfs /sys/kernel/security
l=/sys/kernel/security/tpm0
check_match "the text log" "^ ?[0-9]+ [0-9a-f]{40} [0-9a-f]{2} \[" cat $l/ascii_bios_measurements
check_match "the binary log replays to the PCRs" "^tpm_raw: log ok$" /bin/tpm_raw log $l/binary_bios_measurements /tmp/dev/tpm0
checks_done sysfs
