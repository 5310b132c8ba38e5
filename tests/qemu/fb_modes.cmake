# The console is kept off these suites' made-up frame buffers ("fbcon=map:9").
# Frame buffers: the attribute files of the class device read and written
# through sysfs, and deferred I/O with a process writing through a mapping
# of /dev/fb (with the system-memory read and write at the memory's edges).
varno_qemu_test(NAME ktest.fb.sysfs APPEND "ktest=fbsysfs fbcon=map:9" KTEST)
varno_qemu_test(NAME ktest.fb.defio APPEND "ktest=fb_defio fbcon=map:9" KTEST)
# The flush runs on another processor than the writing process.
varno_qemu_test(NAME ktest.fb.defio_smp4 SMP 4 APPEND "ktest=fb_defio fbcon=map:9" KTEST)
