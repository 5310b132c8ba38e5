# Memory-type range registers under TCG's "max" processor: the firmware's
# settings are read and printed at start-up (SeaBIOS leaves write-back as the
# default with the PCI hole above 2 GiB uncachable), and the clean-up leaves a
# write-back default alone.
varno_qemu_test(NAME boot.mtrr APPEND "debug enable_mtrr_cleanup mtrr_cleanup_debug"
  ALLOW panic
  EXPECT "MTRR default type: write-back"
         "MTRR fixed ranges enabled:"
         "  00000-9FFFF write-back"
         "MTRR variable ranges enabled:"
         "  0 base [0-9A-F]*80000000 mask [0-9A-F]*80000000 uncachable"
         "  1 disabled"
         "Kernel panic - not syncing: No working init found."
  REJECT "MTRR: Disabled" "original variable MTRRs" "(^|[^-])BIOS bug" "MTRR: CPU [0-9]+: Writing MSR")
# Register access, lookup and a full register rewrite on the real processor.
varno_qemu_test(NAME ktest.kernel_build.mtrr APPEND "ktest=mtrr" KTEST)
# The binary commands of /proc/mtrr: ranges added, read and removed, a file's
# ranges removed at close, and the refusals (which print warnings by design);
# the text commands' longest line and the refusals of "disable=".
varno_qemu_test(NAME ktest.mtrr_ioctl APPEND "ktest=mtrr_ioctl" KTEST ALONE)
# Threads on every processor adding through one shared /proc/mtrr file at
# once, and the listing read while ranges are added and removed.
varno_qemu_test(NAME ktest.mtrr_shared_file SMP 4 APPEND "ktest=mtrr_shared_file" KTEST)
