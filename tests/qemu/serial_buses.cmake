# The I2C core on a fake adapter: numbering, names, binding and detection,
# deletion order, limits, retries, SMBus emulation with its packet check,
# the adapter's new_device/delete_device files, an adapter out of reach while
# it is deleted.
varno_qemu_test(NAME ktest.i2c APPEND "ktest=i2c" KTEST)
# The SPI core on a fake queued controller: numbering, the board table,
# slave set-up, binding, validation, the runner's chip select and
# time-outs, the bus lock, scratch and bounce buffers, queue stop and start,
# controllers that cannot be powered or prepared.
varno_qemu_test(NAME ktest.spi APPEND "ktest=spi" KTEST)
# The GPIO core on fake chips: the number space, requests, values, emulated
# single-ended lines, arrays, removal under holders, number-based requests,
# the debugfs listing.
varno_qemu_test(NAME ktest.gpio APPEND "ktest=gpio" KTEST)
# The PHY framework: counted calls, lookups, ids, managed PHYs.
varno_qemu_test(NAME ktest.phy APPEND "ktest=phy" KTEST)
# Pin control on a fake controller: registration checks, GPIO ranges and
# chips claiming their pins, ownership through states, configuration and
# its generic dump, handles from maps, hogs, the device core's states, the
# debugfs files and the configuration command; threads racing a last put, a
# range removal, a release and an unregistration at the core's mutexes.
varno_qemu_test(NAME ktest.pinctrl APPEND "ktest=pinctrl" KTEST)
# The Intel pin controllers (community core with its Broxton, APL and
# Sunrisepoint tables, Baytrail, Cherryview) on register windows lent by
# the VGA frame buffer: pad registers written for functions, lines,
# configuration and interrupt types, demultiplexed interrupts, suspend.
varno_qemu_test(NAME ktest.pinctrl_intel APPEND "ktest=pinctrl_intel" KTEST)
# The sideband mailbox on a recorded fake host bridge: bound IDs, register
# sequences of reads, writes and read-modify-writes, failed accesses.
varno_qemu_test(NAME ktest.iosf_mbi APPEND "ktest=iosf_mbi" KTEST)
# The Atom power management controller on a fake Cherryview platform
# controller: register access, wake sources, power-off install, debugfs.
varno_qemu_test(NAME ktest.pmc_atom APPEND "ktest=pmc_atom" KTEST)
