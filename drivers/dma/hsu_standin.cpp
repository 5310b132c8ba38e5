/*
 * STAND-IN for the HSU DMA driver until it is built: no block is ever
 * probed, so nothing asks for its status or interrupts.
 */
#include <varno/dma/hsu.h>
#include <varno/errno.h>

extern "C" int hsu_dma_probe(struct hsu_dma_chip *)
{
	return -ENODEV;
}

extern "C" int hsu_dma_remove(struct hsu_dma_chip *)
{
	return 0;
}

extern "C" int hsu_dma_get_status(struct hsu_dma_chip *, unsigned short, u32 *)
{
	return -EINVAL;
}

extern "C" int hsu_dma_do_irq(struct hsu_dma_chip *, unsigned short, u32)
{
	return 0;
}
