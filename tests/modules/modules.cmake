# The test modules the module suites load (tests/kernel/module_ktest.cpp).
set(_d ${CMAKE_SOURCE_DIR}/tests/modules)
# Exports a function and a variable; text, read-only, read-only-after-init
# and writable data, and a parameter.
varno_module(ktmod_export SOURCES ${_d}/ktmod_export.cpp)
# Uses ktmod_export's function from its initialisation.
varno_module(ktmod_use SOURCES ${_d}/ktmod_use.cpp USES ktmod_export)
# The same, built against a wrong checksum of that function.
varno_module(ktmod_bad_crc SOURCES ${_d}/ktmod_use.cpp USES ktmod_export CORRUPT_CRC ktmod_export_add)
# Built against another layout of the module record (module_layout's checksum).
varno_module(ktmod_bad_layout SOURCES ${_d}/ktmod_unknown.cpp CORRUPT_CRC module_layout)
# Imports a symbol nobody exports.
varno_module(ktmod_unknown SOURCES ${_d}/ktmod_unknown.cpp)
# A 32-bit absolute relocation of a kernel address (does not fit).
varno_module(ktmod_bad_reloc SOURCES ${_d}/ktmod_bad_reloc.cpp)
# ktmod_export under another name: its exports are taken already.
varno_module(ktmod_dup SOURCES ${_d}/ktmod_export.cpp)
# Holds its initialisation until the suite opens a gate it exports.
varno_module(ktmod_slow SOURCES ${_d}/ktmod_slow.cpp)
# Imports from ktmod_slow (and so waits while that one initialises).
varno_module(ktmod_slow_user SOURCES ${_d}/ktmod_slow_user.cpp USES ktmod_slow)
# A PCI driver for QEMU's edu device: one MSI vector, interrupts raised at probe (tests/e2e/pci_info.py).
varno_module(pci_msi_test SOURCES ${_d}/pci_msi_test.cpp)
# RAM disks tb0, tb1 ... on the multi-queue request path, for the block suites.
varno_module(testblk SOURCES ${_d}/testblk.cpp)
# STAND-INs of the data-acquisition framework the 6174 driver imports from.
varno_module(mesura SOURCES ${_d}/mesura.cpp)
varno_module(mesura_6174 SOURCES ${_d}/mesura_6174.cpp)
# A C2 port on simulated lines with a simulated target, for the core class.
varno_module(c2port_test SOURCES ${_d}/c2port_test.cpp USES core)
# An NE2000 board (QEMU's -device ne2k_isa) on the 7319 library.
varno_module(ne2k_test SOURCES ${_d}/ne2k_test.cpp USES 7319)
# Compiled without the indirect-branch thunks and without the "retpoline" key.
varno_module(ktmod_noretpoline SOURCES ${_d}/ktmod_noretpoline.cpp NO_RETPOLINE)
# ktmod_export with another version magic than the kernel's (no "preempt").
varno_module(ktmod_vermagic SOURCES ${_d}/ktmod_export.cpp VERMAGIC "${VARNO_RELEASE} SMP mod_unload modversions ")
# Live patching: a module with a function to replace (and one local name
# twice), two patches stacked on it, a patch naming a function it lacks, a
# patch reaching a variable of it through its own relocations, and a patch
# of a function of the image (the livepatch suite's).
varno_module(ktmod_lp_target SOURCES ${_d}/ktmod_lp_target.cpp ${_d}/ktmod_lp_target_dup.cpp)
varno_module(ktmod_lp_patch SOURCES ${_d}/ktmod_lp_patch.cpp)
varno_module(ktmod_lp_patch2 SOURCES ${_d}/ktmod_lp_patch2.cpp)
varno_module(ktmod_lp_bad SOURCES ${_d}/ktmod_lp_bad.cpp)
varno_module(ktmod_lp_reloc SOURCES ${_d}/ktmod_lp_reloc.cpp)
varno_module(ktmod_lp_image SOURCES ${_d}/ktmod_lp_image.cpp)
# An SMBus adapter for q35's ICH9 controller, for e2e.i2c and i2c-tools.
varno_module(ich9_smbus_test SOURCES ${_d}/ich9_smbus_test.cpp)
# A loop-back SPI controller with a "spidev" slave, for e2e.i2c's spidev checks.
varno_module(spi_loopback_test SOURCES ${_d}/spi_loopback_test.cpp)
# A tracepoint and a trace event of its own, and a function to probe (the tracing suites').
varno_module(ktmod_trace SOURCES ${_d}/ktmod_trace.cpp)
# A quota format and a page-cache file system on a block device, for the disk-quota suite.
varno_module(quotatest SOURCES ${_d}/quotatest.cpp)
