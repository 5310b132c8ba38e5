# Everyday busybox commands compared with the build machine: one table
# (bbtable/table.sh) runs in the guest under Debian's busybox-static on two
# processors and, at test time, with the same busybox binary in a scratch
# directory here; bbtable.py compares the outputs case by case, masking the
# fields that differ between any two machines (times, process ids, inode and
# block numbers, directory sizes). The loopback device's cases run in a
# network namespace of their own on both sides.
varno_e2e_image(NAME busybox_table INIT bbtable/init.sh
                FILES bbtable/table.sh:/etc/bbtable/table.sh:755
                      bbtable/passwd:/etc/passwd:644 bbtable/group:/etc/group:644)
add_test(NAME e2e.busybox_table COMMAND ${VARNO_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/bbtable.py
         --kernel ${CMAKE_BINARY_DIR}/kernimg --initrd ${VARNO_E2E_IMAGE_busybox_table}
         --table ${CMAKE_CURRENT_SOURCE_DIR}/bbtable/table.sh --busybox ${VARNO_BUSYBOX}
         --work ${VARNO_E2E_DIR}/busybox_table --log ${VARNO_TEST_LOGS}/e2e.busybox_table.log
         --smp 2 --timeout 540)
set_tests_properties(e2e.busybox_table PROPERTIES TIMEOUT 600 LABELS "qemu;e2e")
