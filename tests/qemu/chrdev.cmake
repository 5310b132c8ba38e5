# Character devices: number ranges, the character map and opens of real
# nodes reaching their drivers; the misc registry.
varno_qemu_test(NAME ktest.chrdev APPEND "ktest=chrdev" KTEST)
