# The block layer seen from user space: testblk's RAM disks, partition tables
# made by sfdisk and sgdisk (whole-disk images, gzip-compressed: mostly
# zeroes), data through the page cache and O_DIRECT. One boot on 1
# processor, one on 4 (block_smp4/ links the scripts).
find_program(VARNO_SFDISK sfdisk PATHS /sbin /usr/sbin)
find_program(VARNO_SGDISK sgdisk PATHS /sbin /usr/sbin)
if(NOT VARNO_SFDISK OR NOT VARNO_SGDISK)
  message(WARNING "sfdisk or sgdisk missing (scripts/install-deps.sh installs fdisk and gdisk): "
                  "no block suite")
  return()
endif()
# The images are unpacked in the guest by Debian's gzip when the build machine
# has it: busybox's runs its inflate in a helper process behind a pipe, and a
# 64 MiB image takes it more than twice as long.
find_program(VARNO_GZIP gzip PATHS /bin NO_DEFAULT_PATH)
set(_gzip "")
if(VARNO_GZIP)
  set(_gzip HOST_PROGRAMS ${VARNO_GZIP})
endif()
set(_bt ${VARNO_E2E_DIR}/block-tables)
set(_tables msdos gpt gpt-badalt gpt-badprimary gpt-small msdos-overlap msdos-beyond msdos-loop msdos-emptyloop ldm ldm-badtoc ldm-badprivhead)
set(_outs "")
set(_files ${VARNO_MODULE_DIR}/testblk.ko:/lib/modules/testblk.ko:644)
foreach(t ${_tables})
  list(APPEND _outs ${_bt}/${t}.img.gz)
  list(APPEND _files ${_bt}/${t}.img.gz:/lib/block-tables/${t}.img.gz:644)
endforeach()
add_custom_command(OUTPUT ${_outs}
  COMMAND ${CMAKE_COMMAND} -E env PATH=/usr/sbin:/sbin:/usr/bin:/bin
          ${VARNO_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/block_tables.py ${_bt} 64
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/block_tables.py ${CMAKE_CURRENT_SOURCE_DIR}/ldm_image.py
  COMMENT "Making the partition-table images" VERBATIM)
varno_e2e_check_suite(NAME block SMP 1 TIMEOUT 600 PROGRAMS blkdev_direct_e2e blkdev_aio_e2e blktrace_e2e blkdev_compat_m32 blkpg_e2e bdev_excl_e2e pr_e2e sg_io_e2e bsg_e2e blk_poll_e2e blkcg_e2e FILES ${_files} ${_gzip} QEMU_ARGS "-m 512M")
varno_e2e_check_suite(NAME block_smp4 SMP 4 TIMEOUT 600 PROGRAMS blkdev_direct_e2e blkdev_aio_e2e blktrace_e2e blkdev_compat_m32 blkpg_e2e bdev_excl_e2e pr_e2e sg_io_e2e bsg_e2e blk_poll_e2e blkcg_e2e FILES ${_files} ${_gzip} QEMU_ARGS "-m 512M")
# The "gpt" option (GUID tables found without a protective MBR, and from the
# alternate header when the primary is bad) changes every scan: a boot of its own.
varno_e2e_check_suite(NAME block_gpt SMP 1 TIMEOUT 300 APPEND "gpt" FILES ${_files} ${_gzip} QEMU_ARGS "-m 256M")
