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
# Integrity measurement with the TPM 2.0: the built-in "tcb" rules over a ramfs
# root (tmpfs is excluded by those rules), the list checked against the files'
# sha256sum and replayed to PCR 10 by tests/user/ima_list.c, and policy loading.
varno_e2e_check_suite(NAME ima PROGRAMS ima_list TIMEOUT 120 NO_WATCHER
  APPEND "tpm_tis.force=1 ima_policy=tcb rootfstype=ramfs"
  QEMU_ARGS ${_tpm_qemu_args}
  WRAP ${VARNO_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/swtpm_serve.py --tpm2 --)
# The measurement boot options without a TPM.
varno_e2e_check_suite(NAME ima_opts PROGRAMS ima_list TIMEOUT 120 NO_WATCHER
  APPEND "ima_policy=tcb rootfstype=ramfs ima_template_fmt=d-ng|n-ng|sig ima_hash=sha1")
# File digests with sha512 and the TPM 2.0.
varno_e2e_check_suite(NAME ima_sha512 PROGRAMS ima_list TIMEOUT 120 NO_WATCHER
  APPEND "tpm_tis.force=1 ima_policy=tcb rootfstype=ramfs ima_hash=sha512"
  QEMU_ARGS ${_tpm_qemu_args}
  WRAP ${VARNO_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/swtpm_serve.py --tpm2 --)
# Measurement that cannot start: a hash algorithm this kernel lacks.
varno_e2e_check_suite(NAME ima_off PROGRAMS ima_list TIMEOUT 120 NO_WATCHER APPEND "ima_policy=tcb ima_hash=wp512")
# The original template, whose digests stay SHA-1.
varno_e2e_check_suite(NAME ima_orig PROGRAMS ima_list TIMEOUT 120 NO_WATCHER APPEND "ima_policy=tcb rootfstype=ramfs ima_template=ima")
