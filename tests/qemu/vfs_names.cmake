# Open files and the name operations: the errors of open, mkdir, mknod,
# symlink, link, unlink, rmdir and rename, sticky directories, write access,
# temporary files, link bodies, the release of the last file reference and
# the open-file limit; renames racing unlinks and lookups for two seconds.
varno_qemu_test(NAME ktest.vfs.names APPEND "ktest=vfs.names" KTEST)
# The same on four processors: the race runs its threads at once.
varno_qemu_test(NAME ktest.vfs.names_smp SMP 4 APPEND "ktest=vfs.names" KTEST)
# The race for five minutes (cmake -DVARNO_QEMU_SOAK=ON, then ctest -R soak);
# "vfs_names_soak=<seconds>" sets its length.
if(VARNO_QEMU_SOAK)
  varno_qemu_test(NAME soak.vfs_names SMP 4 APPEND "ktest=vfs.names vfs_names_soak=300" KTEST ALONE
                  TIMEOUT 900)
endif()
