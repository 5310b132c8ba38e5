# Character devices: number ranges, the character map and opens of real
# nodes reaching their drivers; the misc registry.
varno_qemu_test(NAME ktest.chrdev APPEND "ktest=chrdev" KTEST)
varno_qemu_test(NAME ktest.misc APPEND "ktest=misc" KTEST)
# devtmpfs: nodes and their directories follow the devices; what user space
# made or replaced is left alone.
varno_qemu_test(NAME ktest.devtmpfs APPEND "ktest=devtmpfs" KTEST)
