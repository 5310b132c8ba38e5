# What the boot loader hands over beside the image survives the boot stage:
# QEMU's -dtb file comes as a setup_data record, which QEMU puts right after
# the image it loaded at 1 MiB. After kernimg that is free memory; after
# kernimg-large (padded as a kernel over 15 MiB would be) it lies where the
# stage moves the kernel to, and must be moved away first. Either way the
# record reaches /sys/kernel/boot_params/setup_data with its bytes intact,
# and the command line and initial RAM disk (the boot itself) do too.
varno_e2e_image(NAME setup_data INIT init/checks.sh
                FILES setup_data/record.txt:/etc/setup-data.txt:644
                      setup_data/check.sh:/etc/e2e.d/50-setup-data.sh:644)
foreach(_k kernimg kernimg-large)
  string(REPLACE "-" "_" _n ${_k})
  varno_e2e_test(NAME setup_data_${_n} IMAGE setup_data KERNEL ${CMAKE_BINARY_DIR}/${_k}
    QEMU_ARGS -dtb ${CMAKE_CURRENT_SOURCE_DIR}/setup_data/record.txt
    EXPECT "^E2E: setup_data intact" "^E2E: args \\[\\]"
    REJECT "E2E FAIL")
endforeach()
