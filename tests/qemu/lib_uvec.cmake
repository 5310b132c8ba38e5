# Importing user I/O vectors and the checksumming iterator copies through the
# real user-access routines, with a faulting guard page behind "user memory".
varno_qemu_test(NAME ktest.kernel_build.iov_import APPEND "ktest=iov_import" KTEST)
