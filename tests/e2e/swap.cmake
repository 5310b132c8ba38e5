# Swap on a RAM disk with little memory: busybox mkswap and swapon on a
# testblk disk and on a partition, a program touching one and a half times
# the free memory gets every page back intact with swap in use in
# /proc/meminfo and /proc/swaps, and swapoff brings every page back in while
# a program holds them; then zswap in front of the disk, its small pool
# writing back to it. One boot on 1 processor, one on 4 (swap_smp4/ links
# the scripts). Their time grows with the host's load far more than most
# boots' (seven passes over one and a half times the free memory, the last
# zswap one over the free memory and three times the small pool's limit,
# through reclaim on every processor): 30 s alone, 157 s on average in a full run,
# over 400 s once on a two-core machine, 12 minutes with eight processors
# to a host core.
if(NOT VARNO_SFDISK)
  return()
endif()
set(_files ${VARNO_MODULE_DIR}/testblk.ko:/lib/modules/testblk.ko:644)
varno_e2e_check_suite(NAME swap SMP 1 PROGRAMS swap_e2e FILES ${_files} TIMEOUT 900 QEMU_ARGS -m 192M)
varno_e2e_check_suite(NAME swap_smp4 SMP 4 PROGRAMS swap_e2e FILES ${_files} TIMEOUT 900 QEMU_ARGS -m 192M)
