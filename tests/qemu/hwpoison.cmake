# Memory errors on free frames: retired from the buddy and the per-processor
# lists alike, and given back by unpoisoning; a repeated report on a frame in
# use keeps no reference of its caller's.
varno_qemu_test(NAME ktest.hwpoison APPEND "ktest=hwpoison" KTEST)
varno_qemu_test(NAME ktest.hwpoison_smp4 SMP 4 APPEND "ktest=hwpoison" KTEST)
