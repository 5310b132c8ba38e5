# ramfs: mounts and options, separate instances, names and links, data in
# the page cache and unmounts that free it (page counts judged on one
# processor).
varno_qemu_test(NAME ktest.ramfs APPEND "ktest=ramfs" KTEST)
varno_qemu_test(NAME ktest.ramfs_smp4 SMP 4 APPEND "ktest=ramfs" KTEST)

# tracefs: created files and directories, the internal mount's uses,
# recursive removal, instance directories, the options of the shared super
# block; a second instances directory is refused with a warning.
varno_qemu_test(NAME ktest.tracefs APPEND "ktest=tracefs" KTEST)
varno_qemu_test(NAME ktest.tracefs_smp4 SMP 4 APPEND "ktest=tracefs" KTEST)
varno_qemu_test(NAME ktest.tracefs_warn APPEND "ktest=tracefs_warn" KTEST ALONE ALLOW warning
  EXPECT "WARNING: .*tracefs")

# Relay channels: per-processor buffers written on each processor, reads in
# order, the full ring with and without overwriting, the late files.
varno_qemu_test(NAME ktest.relay APPEND "ktest=relay" KTEST)
varno_qemu_test(NAME ktest.relay_smp4 SMP 4 APPEND "ktest=relay" KTEST)

# padata: ordered serial steps of objects processed in parallel, refused
# submissions, mask changes and a CPU leaving the parallel mask.
varno_qemu_test(NAME ktest.padata APPEND "ktest=padata" KTEST)
varno_qemu_test(NAME ktest.padata_smp4 SMP 4 APPEND "ktest=padata" KTEST)

# pstore with an in-memory test back end: registration, compression, a
# forced dump turned into a file by the polling work, unlink erasing the
# record, records that do not decompress or are reported twice, function
# traces, and the mount option.
varno_qemu_test(NAME ktest.pstore APPEND "ktest=pstore" KTEST)
varno_qemu_test(NAME ktest.pstore_smp4 SMP 4 APPEND "ktest=pstore" KTEST)
