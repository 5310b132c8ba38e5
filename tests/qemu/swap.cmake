# Swap areas on the suite's own RAM disk: header checks, the slot allocator
# across priorities and device kinds, and count continuation pages; the swap
# cache and its readahead window, page I/O through bios and a driver's page
# path, a swap file's extent map, and swapoff back into the maps.
varno_qemu_test(NAME ktest.swap APPEND "ktest=swap" KTEST)
varno_qemu_test(NAME ktest.swap_smp4 SMP 4 APPEND "ktest=swap" KTEST)
# zbud pages and lists, and the zpool registry over it.
varno_qemu_test(NAME ktest.zbud APPEND "ktest=zbud" KTEST)
# zswap started with a compressor and a pool type it does not have: the defaults instead.
varno_qemu_test(NAME ktest.zswap_defaults APPEND "ktest=zswap_defaults zswap.compressor=nosuch zswap.zpool=nosuch" KTEST)
