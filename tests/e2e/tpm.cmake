# QEMU's TIS interface (-device tpm-tis at 0xfed40000) with Debian's swtpm as
# the TPM behind it, started and removed again by swtpm_serve.py: e2e.tpm with
# a TPM 2.0, e2e.tpm12 with a TPM 1.2. The platform device comes from
# "tpm_tis.force" (the ACPI device is not enumerated). tests/user/tpm_raw.c
# sends raw commands through /dev/tpm0 and checks the answers and refusals.
set(_tpm_qemu_args -chardev socket,id=chrtpm,path=@SWTPM_SOCK@ -tpmdev emulator,id=tpm0,chardev=chrtpm
  -device tpm-tis,tpmdev=tpm0)
varno_e2e_check_suite(NAME tpm PROGRAMS tpm_raw TIMEOUT 120 APPEND "tpm_tis.force=1"
  QEMU_ARGS ${_tpm_qemu_args}
  WRAP ${VARNO_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/swtpm_serve.py --tpm2 --)
varno_e2e_check_suite(NAME tpm12 PROGRAMS tpm_raw TIMEOUT 120 APPEND "tpm_tis.force=1"
  QEMU_ARGS ${_tpm_qemu_args}
  WRAP ${VARNO_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/swtpm_serve.py --)
