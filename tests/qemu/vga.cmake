# The VGA arbiter with made-up display adapters behind bridges of their own
# and on the root bus, and the text protocol of its device file.
varno_qemu_test(NAME ktest.vgaarb APPEND "ktest=vgaarb" KTEST)
