# Character devices: number ranges, the character map and opens of real
# nodes reaching their drivers; the misc registry.
varno_qemu_test(NAME ktest.chrdev APPEND "ktest=chrdev" KTEST)
varno_qemu_test(NAME ktest.misc APPEND "ktest=misc" KTEST)
# devtmpfs: nodes and their directories follow the devices; what user space
# made or replaced is left alone.
varno_qemu_test(NAME ktest.devtmpfs APPEND "ktest=devtmpfs" KTEST)
# The watchdog device side on a fake watchdog: unregistered while open, the
# record outlives the file's last put of its cdev (freed objects poisoned);
# an open after the unregistration is refused.
varno_qemu_test(NAME ktest.watchdog_dev APPEND "slub_debug=P ktest=watchdog_dev" KTEST)
