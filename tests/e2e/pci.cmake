# The PCI hierarchy as the kernel shows it (/sys/bus/pci, /proc/bus/pci)
# against QEMU's own "info pci", on q35 (memory-mapped configuration, a
# PCI Express root port) and on pc (type 1 ports) with 4 processors
# (tests/e2e/pci_info.py).
# Debian's lspci (pciutils) with its libraries and ID list lists the same
# functions, IDs, BARs and capabilities.
set(_pci_files ${VARNO_MODULE_DIR}/pci_msi_test.ko:/lib/pci_msi_test.ko:644)
set(_pci_programs)
if(EXISTS /usr/bin/lspci AND EXISTS /usr/share/misc/pci.ids)
  list(APPEND _pci_files /usr/share/misc/pci.ids:/usr/share/misc/pci.ids:644)
  set(_pci_programs HOST_PROGRAMS /usr/bin/lspci)
else()
  message(WARNING "pciutils missing (scripts/install-deps.sh installs it): the PCI boots run without lspci")
endif()
varno_e2e_image(NAME pci_dump INIT init/pci-dump.sh FILES ${_pci_files} ${_pci_programs})
foreach(shape "q35;1" "pc;4")
  list(GET shape 0 machine)
  list(GET shape 1 smp)
  add_test(NAME e2e.pci_${machine} COMMAND ${VARNO_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/pci_info.py
           --machine ${machine} --smp ${smp}
           --kernel ${CMAKE_BINARY_DIR}/kernimg --initrd ${VARNO_E2E_DIR}/pci_dump.img
           --log ${VARNO_TEST_LOGS}/e2e.pci_${machine}.log)
  set_tests_properties(e2e.pci_${machine} PROPERTIES TIMEOUT 240 LABELS "qemu;e2e")
endforeach()
# Native hotplug in polling mode: the same listing and hotplug cycles on
# q35 with the slots' events read by the poll timer instead of interrupts.
add_test(NAME e2e.pci_q35_pollmode COMMAND ${VARNO_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/pci_info.py
         --machine q35 --smp 1 --timeout 260 --append "pciehp.pciehp_poll_mode=1 pciehp.pciehp_poll_time=1"
         --kernel ${CMAKE_BINARY_DIR}/kernimg --initrd ${VARNO_E2E_DIR}/pci_dump.img
         --log ${VARNO_TEST_LOGS}/e2e.pci_q35_pollmode.log)
set_tests_properties(e2e.pci_q35_pollmode PROPERTIES TIMEOUT 300 LABELS "qemu;e2e")
