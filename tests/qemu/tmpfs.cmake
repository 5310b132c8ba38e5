# tmpfs: options, remounts, statfs, directories, renames, links, preallocation,
# holes, attributes and handles; the internal instance's files, shared
# anonymous areas and seals; the same from user programs. Page counts are
# judged on one processor only.
varno_qemu_test(NAME ktest.tmpfs APPEND "ktest=tmpfs.fs,tmpfs.memfd" KTEST)
varno_qemu_test(NAME ktest.tmpfs_smp4 SMP 4 APPEND "ktest=tmpfs.fs,tmpfs.memfd" KTEST)
varno_qemu_test(NAME ktest.uprog_tmpfs APPEND "ktest=uprog_tmpfs" KTEST TIMEOUT 300)
varno_qemu_test(NAME ktest.uprog_tmpfs_smp4 SMP 4 APPEND "ktest=uprog_tmpfs" KTEST TIMEOUT 300)
