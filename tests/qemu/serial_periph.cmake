# The 8250 glue for PCI cards, PnP ports, Fintek SuperIO chips, DMA and the
# DesignWare and Intel MID blocks, against made-up devices. A suite still in
# cmake/pending-sources.txt is not linked, so it has no test yet.
foreach(_suite serial_pci serial_fintek_pnp serial_dma serial_dw_mid)
  if(NOT "${CMAKE_SOURCE_DIR}/tests/kernel/${_suite}_ktest.cpp" IN_LIST VARNO_PENDING_SOURCES)
    varno_qemu_test(NAME ktest.${_suite} APPEND "ktest=${_suite}" KTEST)
  endif()
endforeach()
