# The archive built into the image (dev, dev/console, root; gzip): generated
# by tools/gen_builtin_initramfs.py and linked into both images.
set(VARNO_BUILTIN_INITRAMFS_S ${CMAKE_BINARY_DIR}/init/initramfs_data.S)
add_custom_command(OUTPUT ${VARNO_BUILTIN_INITRAMFS_S}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/init
  COMMAND ${VARNO_PYTHON} ${CMAKE_SOURCE_DIR}/tools/gen_builtin_initramfs.py ${VARNO_BUILTIN_INITRAMFS_S}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/gen_builtin_initramfs.py
  COMMENT "Generating the built-in initramfs" VERBATIM)
target_sources(kernel_objs PRIVATE ${VARNO_BUILTIN_INITRAMFS_S})

# The initial RAM file system ./run.sh boots with (QEMU's -initrd): Debian's
# static busybox with its applet links and scripts/initramfs/init as /init,
# archived with `cpio -o -H newc` by tests/e2e/mkinitramfs.py into
# <build>/initramfs.img (target "initramfs"). VARNO_INITRAMFS_COMPRESS
# names the host compressor (none, gzip, bzip2, lzma, xz, lzo, lz4). QEMU
# loads the archive into memory itself, so a compressed one saves nothing
# and costs start-up its decompression (gzip: about 42 M of the 148 M
# instructions to /init for busybox's 2 MB).
set(VARNO_INITRAMFS_COMPRESS "none" CACHE STRING "Compression of the run command's initramfs")
set(VARNO_INITRAMFS ${CMAKE_BINARY_DIR}/initramfs.img)
find_program(VARNO_BUSYBOX busybox PATHS /bin /usr/bin NO_DEFAULT_PATH)
if(VARNO_BUSYBOX)
  add_custom_command(OUTPUT ${VARNO_INITRAMFS}
    COMMAND ${VARNO_PYTHON} ${CMAKE_SOURCE_DIR}/tests/e2e/mkinitramfs.py --out ${VARNO_INITRAMFS}
            --busybox ${VARNO_BUSYBOX} --init ${CMAKE_SOURCE_DIR}/scripts/initramfs/init
            --compress ${VARNO_INITRAMFS_COMPRESS}
    DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/mkinitramfs.py ${CMAKE_SOURCE_DIR}/scripts/initramfs/init
            ${VARNO_BUSYBOX}
    COMMENT "Making the busybox initramfs (${VARNO_INITRAMFS_COMPRESS})" VERBATIM)
  add_custom_target(initramfs ALL DEPENDS ${VARNO_INITRAMFS})
else()
  message(WARNING "busybox not found (scripts/install-deps.sh installs busybox-static): "
                  "no initramfs for ./run.sh")
endif()
