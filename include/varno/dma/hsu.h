/*
 * The Intel High Speed UART DMA block: the description a UART driver hands
 * the block's driver, and the calls its interrupt handler makes.
 * The driver is drivers/dma/hsu/hsu.cpp.
 */
#pragma once
#include <varno/types.h>
#include <varno/dmaengine.h>

struct device;
struct hsu_dma;
struct hsu_dma_chan;
struct dma_chan;
struct dma_slave_config;
struct dma_tx_state;
struct scatterlist;
struct virt_dma_desc;
struct dma_async_tx_descriptor;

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

/* The channels' engine operations. */
void hsu_dma_chan_start(struct hsu_dma_chan *hsuc);
void hsu_dma_start_transfer(struct hsu_dma_chan *hsuc);
void hsu_dma_desc_free(struct virt_dma_desc *vdesc);
struct dma_async_tx_descriptor *hsu_dma_prep_slave_sg(struct dma_chan *chan, struct scatterlist *sgl,
						      unsigned int sg_len, enum dma_transfer_direction direction,
						      unsigned long flags, void *context);
void hsu_dma_issue_pending(struct dma_chan *chan);
enum dma_status hsu_dma_tx_status(struct dma_chan *chan, dma_cookie_t cookie, struct dma_tx_state *state);
int hsu_dma_slave_config(struct dma_chan *chan, struct dma_slave_config *config);
int hsu_dma_pause(struct dma_chan *chan);
int hsu_dma_resume(struct dma_chan *chan);
int hsu_dma_terminate_all(struct dma_chan *chan);
void hsu_dma_free_chan_resources(struct dma_chan *chan);
#ifdef __cplusplus
}
#endif
