# The IB700 watchdog card of QEMU: fed and closed with the magic character,
# the machine keeps running; started and starved, the card resets it (QEMU
# runs with -no-reboot, so the reset powers it off: the log must end after
# "starving" without "survived").
varno_e2e_check_suite(NAME watchdog PROGRAMS wdt_feed TIMEOUT 120
  QEMU_ARGS -device ib700)
varno_e2e_image(NAME watchdog_starve INIT init/watchdog-starve.sh PROGRAMS wdt_feed)
add_test(NAME e2e.watchdog_starve COMMAND ${VARNO_PYTHON} ${VARNO_QEMU_RUN} --kernel ${CMAKE_BINARY_DIR}/kernimg
  --initrd ${VARNO_E2E_DIR}/watchdog_starve.img --smp 1 --timeout 120
  --append "${VARNO_E2E_APPEND}" --log ${VARNO_TEST_LOGS}/e2e.watchdog_starve.log
  --qemu-arg=-device --qemu-arg=ib700 --expect-power-off
  --expect "^wdt_feed: starving$" --reject "^wdt_feed: survived" --reject "E2E: end")
set_tests_properties(e2e.watchdog_starve PROPERTIES TIMEOUT 120 LABELS "qemu;e2e")
