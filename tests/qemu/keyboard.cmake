# The console keyboard: key sequences through its input handler on a console
# of the suite's own, dead keys, Braille chords, the keyboard requests; the
# bell, repeat rate, LED triggers and the system-request filter on a made-up
# keyboard of the input core; the system-request actions, mask and trigger file.
varno_qemu_test(NAME ktest.keyboard APPEND "ktest=keyboard" KTEST)
varno_qemu_test(NAME ktest.keyboard_input APPEND "ktest=keyboard_input" KTEST)
varno_qemu_test(NAME ktest.sysrq APPEND "ktest=sysrq" KTEST)
# SysRq "n" from interrupt context: every user task back to normal scheduling
# (changes the scheduling of every user task, so a boot of its own).
varno_qemu_test(NAME ktest.sysrq_rtnice APPEND "ktest=sysrq_rtnice" KTEST)
