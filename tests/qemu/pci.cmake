# The PCI core on made-up configuration spaces: BAR sizing, capability
# lists, bus numbers of bridges, broken headers (tests/kernel/pci_config_ktest.cpp).
varno_qemu_test(NAME ktest.pci_config APPEND "ktest=pci_config" KTEST)
