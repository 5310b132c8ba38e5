/*
 * The Intel High Speed UART DMA block: the description a UART driver hands
 * the block's driver, and the calls its interrupt handler makes.
 *
 * STAND-IN until the HSU DMA driver is built: probing a block fails with
 * -ENODEV, so its UARTs run by program (drivers/dma/hsu_standin.cpp).
 */
#pragma once
#include <varno/types.h>

struct device;
struct hsu_dma;

struct hsu_dma_chip {
	struct device *dev;
	int irq;
	void *regs;
	unsigned int length;
	unsigned int offset; /* of the channel registers */
	struct hsu_dma *hsu;
};

/* The filter parameter of one channel: the controller's device and the channel number. */
struct hsu_dma_slave {
	struct device *dma_dev;
	int chan_id;
};

#ifdef __cplusplus
extern "C" {
#endif
int hsu_dma_probe(struct hsu_dma_chip *chip);
int hsu_dma_remove(struct hsu_dma_chip *chip);
/* > 0: an event without descriptor (handled); 0: *status is valid; < 0: nothing. */
int hsu_dma_get_status(struct hsu_dma_chip *chip, unsigned short nr, u32 *status);
int hsu_dma_do_irq(struct hsu_dma_chip *chip, unsigned short nr, u32 status);
#ifdef __cplusplus
}
#endif
