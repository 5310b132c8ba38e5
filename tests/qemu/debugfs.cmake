# debugfs through the VFS: typed files, blobs and arrays, entries created,
# renamed and removed (also while open, and while reads run on other
# processors), mount options and the dynamic debug control file.
varno_qemu_test(NAME ktest.debugfs SMP 4 APPEND "ktest=debugfs" KTEST)
