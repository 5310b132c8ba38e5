# adjtimex: refused requests change nothing, and a frequency offset changes the
# rate of the real-time clock against the raw clock by the amount asked.
varno_qemu_test(NAME ktest.ntp APPEND "ktest=ntp" KTEST ICOUNT TIMEOUT 180)
