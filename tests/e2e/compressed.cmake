# The same busybox initramfs compressed each of the six ways the kernel
# decodes: each boots and runs /init. Then a compressed archive followed by
# zero padding and a plain one, and a gzip stream cut short.
foreach(_c gzip bzip2 lzma xz lzo lz4)
  varno_e2e_image(NAME ${_c} INIT init/checks.sh COMPRESS ${_c})
  varno_e2e_test(NAME ${_c} IMAGE ${_c}
    EXPECT "^E2E: init ran as pid 1 from /init" "^E2E: shell arithmetic 42")
endforeach()
varno_e2e_image(NAME gzip_then_plain INIT init/checks.sh COMPRESS gzip APPEND second)
varno_e2e_test(NAME gzip_then_plain IMAGE gzip_then_plain
  EXPECT "^E2E: init ran as pid 1 from /init" "^E2E: second archive unpacked")
# A gzip stream cut short: the decompressor's message, and the boot goes on
# (here without /init: the image is small and holds none).
varno_e2e_image(NAME gzip_truncated NO_BUSYBOX FILES init/second-archive.sh:/etc/e2e.d/10-second.sh
                COMPRESS gzip CORRUPT truncate)
varno_e2e_test(NAME gzip_truncated IMAGE gzip_truncated
  PANIC "VFS: Unable to mount root fs on unknown-block\\(0,0\\)"
  EXPECT "Initramfs unpacking failed: read error\\s*$")
