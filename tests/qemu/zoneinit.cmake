# Zones, nodes and zonelists at boot, for several memory sizes: the zone
# ranges follow the x86 limits (DMA below 16 MiB, DMA32 below 4 GiB, Normal
# above), and the zonelists are built once. "debug" shows the per-node
# totals and memory-map costs printed at debug level.
set(_zi_common
    "^\\[[ 0-9.]+\\] Zone ranges:$"
    "^\\[[ 0-9.]+\\]   DMA      \\[mem 0x0000000000001000-0x0000000000ffffff\\]$"
    "^\\[[ 0-9.]+\\]   Device   empty$"
    "^\\[[ 0-9.]+\\] Movable zone start for each node$"
    "^\\[[ 0-9.]+\\] Early memory node ranges$"
    "^\\[[ 0-9.]+\\]   node   0: \\[mem 0x0000000000001000-0x000000000009efff\\]$"
    "^\\[[ 0-9.]+\\] On node 0 totalpages: [0-9]+$"
    "^\\[[ 0-9.]+\\]   DMA zone: 64 pages used for memmap$"
    "^\\[[ 0-9.]+\\] Built 1 zonelists in Node order, mobility grouping on.  Total pages: [0-9]+$"
    "Kernel panic - not syncing: No working init found.")

varno_qemu_test(NAME boot.zones_128m MEM 128M APPEND "debug" ALLOW panic
  EXPECT ${_zi_common}
         "^\\[[ 0-9.]+\\]   DMA32    \\[mem 0x0000000001000000-0x0000000007f[0-9a-f]{5}\\]$"
         "^\\[[ 0-9.]+\\]   Normal   empty$"
         "^\\[[ 0-9.]+\\]   node   0: \\[mem 0x0000000000100000-0x0000000007f[0-9a-f]{5}\\]$"
         "^\\[[ 0-9.]+\\] Initmem setup node 0 \\[mem 0x0000000000001000-0x0000000007f[0-9a-f]{5}\\]$"
         "^\\[[ 0-9.]+\\] Policy zone: DMA32$"
  REJECT "^\\[[ 0-9.]+\\]   Node 0: 0x")

varno_qemu_test(NAME boot.zones_1g MEM 1G APPEND "debug" ALLOW panic
  EXPECT ${_zi_common}
         "^\\[[ 0-9.]+\\]   DMA32    \\[mem 0x0000000001000000-0x000000003f[0-9a-f]{6}\\]$"
         "^\\[[ 0-9.]+\\]   Normal   empty$"
         "^\\[[ 0-9.]+\\] Policy zone: DMA32$")

# Above 4 GiB QEMU puts the rest of RAM: a Normal zone, and the policy zone with it.
varno_qemu_test(NAME boot.zones_8g MEM 8G TIMEOUT 300 APPEND "debug" ALLOW panic
  EXPECT ${_zi_common}
         "^\\[[ 0-9.]+\\]   DMA32    \\[mem 0x0000000001000000-0x00000000ffffffff\\]$"
         "^\\[[ 0-9.]+\\]   Normal   \\[mem 0x0000000100000000-0x000000023fffffff\\]$"
         "^\\[[ 0-9.]+\\]   node   0: \\[mem 0x0000000100000000-0x000000023fffffff\\]$"
         "^\\[[ 0-9.]+\\] Policy zone: Normal$")

# "mem=" cuts RAM before the zones are sized.
varno_qemu_test(NAME boot.zones_mem_512m MEM 1G APPEND "debug mem=512M" ALLOW panic
  EXPECT ${_zi_common}
         "^\\[[ 0-9.]+\\]   DMA32    \\[mem 0x0000000001000000-0x000000001fffffff\\]$"
         "^\\[[ 0-9.]+\\] Initmem setup node 0 \\[mem 0x0000000000001000-0x000000001fffffff\\]$")

# A movable zone carved from the top of DMA32, 1024-page aligned.
varno_qemu_test(NAME boot.zones_movablecore MEM 1G APPEND "debug movablecore=256M" ALLOW panic
  EXPECT "^\\[[ 0-9.]+\\] Movable zone start for each node$"
         "^\\[[ 0-9.]+\\]   Node 0: 0x00000000[23][0-9a-f][048c]00000$"
         "Kernel panic - not syncing: No working init found.")

# mminit_loglevel: the page-flags layout and the verified zonelists.
varno_qemu_test(NAME boot.zones_mminit_loglevel MEM 128M APPEND "debug mminit_loglevel=4" ALLOW panic
  EXPECT "mminit::pageflags_layout_widths Section 0 Node 6 Zone 3 Lastcpupid 17 Flags 23$"
         "mminit::pageflags_layout_pgshifts Section 0 Node 58 Zone 55 Lastcpupid 38$"
         "mminit::pageflags_layout_usage location: 64 -> 38 layout 38 -> 23 unused 23 -> 0 page-flags$"
         "mminit::memmap_init Initialising map node 0 zone 1 pfns 4096 -> [0-9]+$"
         "mminit::zonelist general 0:DMA32 = 0:DMA32 0:DMA $"
         "mminit::zonelist thisnode 0:DMA = 0:DMA $"
         "Kernel panic - not syncing: No working init found.")

# The in-kernel checks of zones, sections and zonelists, small and large.
varno_qemu_test(NAME ktest.mm.zones MEM 1G APPEND "ktest=mm_zones" KTEST)
varno_qemu_test(NAME ktest.mm.zones_8g MEM 8G TIMEOUT 300 APPEND "ktest=mm_zones" KTEST)
