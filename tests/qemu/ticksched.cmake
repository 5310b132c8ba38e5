# Tickless idle in the running kernel: the idle tick rate with the default
# (tickless) and with "nohz=off" (periodic in idle), idle-time accounting,
# jiffies across idle periods and a deep-idle broadcast round trip, in
# high-resolution and in low-resolution tickless mode.
# Registered once the suite is linked (not on cmake/pending-sources.txt).
if(NOT ${CMAKE_SOURCE_DIR}/tests/kernel/ticksched_ktest.cpp IN_LIST VARNO_PENDING_SOURCES)
varno_qemu_test(NAME ktest.ticksched APPEND "ktest=ticksched" KTEST ICOUNT)
varno_qemu_test(NAME ktest.ticksched_nohz_off APPEND "ktest=ticksched nohz=off" KTEST ICOUNT)
# Without high resolution the tick device's own handler drives the tickless tick.
varno_qemu_test(NAME ktest.ticksched_lowres APPEND "ktest=ticksched highres=off" KTEST ICOUNT)
endif()
