# Kernel sources that many host tests and benchmarks link, named once here.
set(VARNO_LIB ${CMAKE_SOURCE_DIR}/lib)
# Host versions of the allocator, RCU, per-CPU data, work queues and local locks.
set(VARNO_HOST_COMMON ${CMAKE_SOURCE_DIR}/tests/host/common)

# The string library, with host versions of the architecture's block copy, move and fill.
set(VARNO_STRING_SRCS ${VARNO_LIB}/string.cpp ${VARNO_LIB}/ctype.cpp ${VARNO_HOST_COMMON}/mem_host.cpp)
# The format engine with the escapes and UUIDs it prints through.
set(VARNO_FORMAT_SRCS ${VARNO_LIB}/vsprintf.cpp ${VARNO_LIB}/string_helpers.cpp
    ${VARNO_LIB}/uuid.cpp ${VARNO_STRING_SRCS}
    ${VARNO_HOST_COMMON}/format_services_host.cpp)
# Bitmaps, bit searches and bit counts.
set(VARNO_BITMAP_SRCS ${VARNO_LIB}/bitmap.cpp ${VARNO_LIB}/find_bit.cpp ${VARNO_LIB}/hweight.cpp)
# Number parsing and command-line options.
set(VARNO_CMDLINE_SRCS ${VARNO_LIB}/kstrtox.cpp ${VARNO_LIB}/cmdline.cpp)
# The kernel log with its consoles, rate limits and stack dumps.
set(VARNO_PRINTK_SRCS ${CMAKE_SOURCE_DIR}/kernel/printk/printk.cpp
    ${CMAKE_SOURCE_DIR}/kernel/printk/console.cpp ${VARNO_HOST_COMMON}/console_drivers_host.cpp
    ${VARNO_HOST_COMMON}/console_sysfs_host.cpp
    ${VARNO_CMDLINE_SRCS} ${VARNO_LIB}/ratelimit.cpp ${VARNO_LIB}/debug_locks.cpp
    ${VARNO_LIB}/dump_stack.cpp ${VARNO_HOST_COMMON}/vmcoreinfo_host.cpp ${VARNO_FORMAT_SRCS})
