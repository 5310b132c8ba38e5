# The SMBus of q35 from user space: the test adapter ich9_smbus_test for the
# ICH9 controller, /dev/i2c-N, and Debian's i2c-tools (i2cdetect, i2cget,
# i2cdump, i2cset, with libi2c) on the EEPROMs QEMU places at 0x50..0x57
# (all zero bytes on q35: no memory description is written into them).
# Then the loop-back SPI controller spi_loopback_test and its spidev slave,
# driven by tests/user/spidev.c.
find_program(VARNO_I2CDETECT i2cdetect PATHS /usr/sbin /sbin NO_DEFAULT_PATH)
if(NOT VARNO_I2CDETECT)
  message(WARNING "i2c-tools missing (scripts/install-deps.sh installs it): no e2e.i2c")
  return()
endif()
get_filename_component(_i2c_bin ${VARNO_I2CDETECT} DIRECTORY)
varno_e2e_check_suite(NAME i2c SMP 1
  FILES ${VARNO_MODULE_DIR}/ich9_smbus_test.ko:/lib/modules/ich9_smbus_test.ko:644
        ${VARNO_MODULE_DIR}/spi_loopback_test.ko:/lib/modules/spi_loopback_test.ko:644
  PROGRAMS spidev
  HOST_PROGRAMS ${VARNO_I2CDETECT} ${_i2c_bin}/i2cget ${_i2c_bin}/i2cdump ${_i2c_bin}/i2cset
  QEMU_ARGS -M q35)
