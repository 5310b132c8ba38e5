# The ISA DMA channel registry, /proc/dma and the 8237 resume hook; the race
# for one channel is run on four processors too. The text-address tests run
# during start-up and again once init memory is freed.
varno_qemu_test(NAME ktest.isa_dma APPEND "ktest=isa_dma,kernel_text,kernel_text_running" KTEST)
varno_qemu_test(NAME ktest.isa_dma_smp4 SMP 4 APPEND "ktest=isa_dma" KTEST)
