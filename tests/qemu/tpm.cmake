# The TPM core against model TPMs 1.2 and 2.0 behind a driver of the suite's
# own: transport refusals, chip numbers, PCR extend and read by the any-chip
# number, random bytes, start-up, timeouts, withdrawn chips, seal refusals,
# the device file, and the TIS core against a model of its registers.
varno_qemu_test(NAME ktest.tpm APPEND "ktest=tpm" KTEST)
# The minute a response of /dev/tpmN waits for its reader, in guest time.
varno_qemu_test(NAME ktest.tpm_read_timeout APPEND "ktest=tpm_read_timeout" KTEST ICOUNT)
