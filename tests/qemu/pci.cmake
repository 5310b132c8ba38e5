# The PCI core on made-up configuration spaces: BAR sizing, capability
# lists, bus numbers of bridges, broken headers (tests/kernel/pci_config_ktest.cpp).
varno_qemu_test(NAME ktest.pci_config APPEND "ktest=pci_config" KTEST)
# QEMU's own functions: power states of an e1000e, the e1000's saved
# header and its expansion ROM (tests/kernel/pci_devices_ktest.cpp).
varno_qemu_test(NAME ktest.pci_devices APPEND "ktest=pci_devices" KTEST QEMU_ARGS "-device e1000e")
