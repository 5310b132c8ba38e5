# Backing devices: registration and their files, batched context counters,
# congestion waits, attaching inodes to contexts, foreign-inode detection
# and control-group contexts.
varno_qemu_test(NAME ktest.pc.bdi APPEND "ktest=pc.bdi" KTEST)
# The same on four processors: counters batched on each, racing first dirtiers.
varno_qemu_test(NAME ktest.pc.bdi_smp SMP 4 APPEND "ktest=pc.bdi" KTEST)
