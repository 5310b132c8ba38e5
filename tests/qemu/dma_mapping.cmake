# DMA mapping through the operations tables: the direct table, coherent
# allocation hooks and bouncing through the software IO TLB (a late pool
# of the suite's own), then again with every mapping forced through a
# boot pool of 8 MiB.
varno_qemu_test(NAME ktest.dma_mapping APPEND "ktest=dma_mapping" KTEST)
varno_qemu_test(NAME ktest.dma_mapping_forced APPEND "swiotlb=4096,force ktest=dma_mapping" KTEST
  EXPECT "PCI-DMA: Using software bounce buffering for IO \\(SWIOTLB\\)"
  EXPECT "software IO TLB \\[mem 0x[0-9a-f]+-0x[0-9a-f]+\\] \\(8MB\\) mapped at")
# Memory above 4 GiB: the boot pool is set up by itself and bounces for a 32-bit device.
varno_qemu_test(NAME ktest.dma_mapping_5g MEM 5G APPEND "ktest=dma_mapping" KTEST)
