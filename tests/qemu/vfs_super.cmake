# Super blocks and file-system types: sget, counts through mount and unmount,
# the registry, statfs, freezing, remounting, directory cursors and the
# buffer, transaction and attribute files.
varno_qemu_test(NAME ktest.vfs.super APPEND "ktest=vfs.super" KTEST)
# The same on four processors: writers blocked by a freeze and a directory
# read while another processor creates and removes names.
varno_qemu_test(NAME ktest.vfs.super_smp SMP 4 APPEND "ktest=vfs.super" KTEST)
# A forced remount goes on when the file system's remount fails, with a warning.
varno_qemu_test(NAME ktest.vfs.super_warn APPEND "ktest=vfs.super_warn" KTEST ALLOW warning
  EXPECT "forced remount of a supertest fs returned -5")
