# Kernel objects: parent and set references, the one release, names, paths,
# renames and moves (and paths built while they run), the release of a
# child before its parent; sysfs through open/read/write on a mounted instance:
# text, preallocated and binary attributes, page limits, permissions,
# groups with visibility, links, renames and mount points.
varno_qemu_test(NAME ktest.sysfs.kobject APPEND "ktest=kobject" KTEST)
varno_qemu_test(NAME ktest.sysfs.sysfs APPEND "ktest=sysfs" KTEST)
varno_qemu_test(NAME ktest.sysfs.sysfs_smp SMP 4 APPEND "ktest=sysfs" KTEST)
# Failed adds and duplicate files are reported with warnings and undone.
varno_qemu_test(NAME ktest.sysfs.kobject_warn APPEND "ktest=kobject_warn" KTEST ALLOW warning
  EXPECT "kobject_add_internal failed for same with -EEXIST"
         "attempted to be registered with empty name!"
         "tried to init an initialized object")
varno_qemu_test(NAME ktest.sysfs.sysfs_warn APPEND "ktest=sysfs_warn" KTEST ALLOW warning
  EXPECT "sysfs: cannot create duplicate filename '/kernel/ktest_sysfs/value'"
         "sysfs: cannot create duplicate filename '/kernel/ktest_sysfs/grp'")
