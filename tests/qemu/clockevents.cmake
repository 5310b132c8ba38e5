# The tick in the running kernel: the boot CPU's tick device and do-timer
# duty, jiffies at 250 per second, tick accounting, and a CPU-bound fair
# thread preempted by the tick alone; once with the one-shot tick of
# high-resolution timers, once with the periodic tick handler.
varno_qemu_test(NAME ktest.clockevents APPEND "ktest=clockevents" KTEST ICOUNT TIMEOUT 180)
varno_qemu_test(NAME ktest.clockevents_periodic APPEND "ktest=clockevents highres=off nohz=off" KTEST ICOUNT
  TIMEOUT 180)
