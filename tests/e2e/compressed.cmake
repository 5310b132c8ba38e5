# The same busybox initramfs compressed each of the six ways the kernel
# decodes: each boots and runs /init. Then a compressed archive followed by
# zero padding and a plain one, and a compressed archive cut short.
option(VARNO_E2E_COMPRESSED "Boot the compressed initramfs images (needs the start-up decompressors)" OFF)
if(VARNO_E2E_COMPRESSED)
  foreach(_c gzip bzip2 lzma xz lzo lz4)
    varno_e2e_image(NAME ${_c} INIT init/checks.sh COMPRESS ${_c})
    varno_e2e_test(NAME ${_c} IMAGE ${_c}
      EXPECT "^E2E: init ran as pid 1 from /init" "^E2E: shell arithmetic 42")
  endforeach()
  varno_e2e_image(NAME gzip_then_plain INIT init/checks.sh COMPRESS gzip APPEND second)
  varno_e2e_test(NAME gzip_then_plain IMAGE gzip_then_plain
    EXPECT "^E2E: init ran as pid 1 from /init" "^E2E: second archive unpacked")
  varno_e2e_image(NAME gzip_truncated INIT init/checks.sh COMPRESS gzip CORRUPT truncate)
  varno_e2e_test(NAME gzip_truncated IMAGE gzip_truncated
    EXPECT "Initramfs unpacking failed: " "^E2E: init ran as pid 1 from /init")
else()
  # Without the decompressors, a compressed image is recognised and named.
  varno_e2e_image(NAME gzip INIT init/checks.sh COMPRESS gzip)
  varno_e2e_test(NAME gzip_not_configured IMAGE gzip
    PANIC "VFS: Unable to mount root fs on unknown-block\\(0,0\\)"
    EXPECT "Initramfs unpacking failed: compression method gzip not configured\\s*$")
endif()
