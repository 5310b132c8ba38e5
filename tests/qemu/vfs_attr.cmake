# Attributes: stat of each kind of file and the user records, notify_change
# and the utime family, directory records and their resumption while names
# go, extended-attribute name spaces and limits, and POSIX ACLs.
varno_qemu_test(NAME ktest.vfs.attr APPEND "ktest=vfs.attr" KTEST)
# The same on four processors.
varno_qemu_test(NAME ktest.vfs.attr_smp SMP 4 APPEND "ktest=vfs.attr" KTEST)
