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
# The crypto core (registry, lookup, templates, the crypto manager) with the generic digests, HMAC, AES and
# CRC-T10DIF: the host services it runs on, and its own sources compiled as the kernel compiles them.
set(VARNO_CRYPTO_HOST_SRCS
    ${VARNO_HOST_COMMON}/rcu_host.cpp ${VARNO_HOST_COMMON}/rwsem_host.cpp
    ${VARNO_HOST_COMMON}/percpu_host.cpp ${VARNO_HOST_COMMON}/slab_host.cpp
    ${VARNO_HOST_COMMON}/srcu_deps_host.cpp ${VARNO_HOST_COMMON}/workqueue_host.cpp
    ${VARNO_HOST_COMMON}/module_refs_host.cpp ${VARNO_HOST_COMMON}/printk_host.cpp
    ${VARNO_HOST_COMMON}/log_lines_host.cpp)
set(VARNO_CRYPTO_KERNEL_SRCS
    ${CMAKE_SOURCE_DIR}/crypto/api.cpp ${CMAKE_SOURCE_DIR}/crypto/algapi.cpp
    ${CMAKE_SOURCE_DIR}/crypto/algboss.cpp ${CMAKE_SOURCE_DIR}/crypto/shash.cpp
    ${CMAKE_SOURCE_DIR}/crypto/cipher.cpp ${CMAKE_SOURCE_DIR}/crypto/compress.cpp
    ${CMAKE_SOURCE_DIR}/crypto/md5.cpp ${CMAKE_SOURCE_DIR}/crypto/sha1_generic.cpp
    ${CMAKE_SOURCE_DIR}/crypto/sha256_generic.cpp ${CMAKE_SOURCE_DIR}/crypto/sha512_generic.cpp
    ${CMAKE_SOURCE_DIR}/crypto/aes_generic.cpp
    ${CMAKE_SOURCE_DIR}/crypto/hmac.cpp ${CMAKE_SOURCE_DIR}/crypto/crct10dif_generic.cpp
    ${VARNO_LIB}/sha1.cpp ${VARNO_LIB}/md5.cpp
    ${CMAKE_SOURCE_DIR}/kernel/notifier.cpp ${CMAKE_SOURCE_DIR}/kernel/rcu/srcu.cpp
    ${VARNO_BITMAP_SRCS} ${VARNO_LIB}/kstrtox.cpp ${VARNO_FORMAT_SRCS} ${VARNO_LIB}/list_debug.cpp
    ${CMAKE_SOURCE_DIR}/tests/host/crypto/crypto_env.cpp)
