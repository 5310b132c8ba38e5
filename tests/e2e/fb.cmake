# Frame buffers from user space: one boot of busybox with the check scripts
# of fb/ (see varno_e2e_check_suite), in the VESA mode 1024x768 that QEMU's
# loader asks the boot code for when the command line says "vga=0x318".
varno_e2e_check_suite(NAME fb APPEND "vga=0x318" PROGRAMS fb_dev)

# A user program draws on /dev/fb0 and QEMU's screen dump shows it.
varno_e2e_image(NAME fb_screen INIT init/fb-screen.sh PROGRAMS fb_dev)
add_test(NAME e2e.fb_screen COMMAND ${VARNO_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/fb_screen.py
         --kernel ${CMAKE_BINARY_DIR}/kernimg --initrd ${VARNO_E2E_DIR}/fb_screen.img
         --log ${VARNO_TEST_LOGS}/e2e.fb_screen.log)
set_tests_properties(e2e.fb_screen PROPERTIES TIMEOUT 300 LABELS "qemu;e2e")
