/*
 * The DMA block of Intel High Speed UART controllers. It has no device of
 * its own: the UART's driver maps the registers, hands us the window and
 * routes its interrupt here channel by channel. Channels are private slave
 * channels of the DMA engine, on virtual channels; even channels transmit,
 * odd ones receive, and each runs a transfer four hardware slots at a time.
 */
#include <varno/delay.h>
#include <varno/device.h>
#include <varno/device/devres.h>
#include <varno/dma/hsu.h>
#include <varno/dma-mapping.h>
#include <varno/dmaengine.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/io.h>
#include <varno/scatterlist.h>
#include <varno/slab.h>
#include <varno/virt-dma.h>
#include <asm/io.h>

namespace {

constexpr unsigned int HSU_CH_REGS = 64;
constexpr unsigned int HSU_DMA_CHAN_NR_DESC = 4;
constexpr unsigned int HSU_CH_MAX_LEN = 0xffff;

/* Channel registers. */
constexpr unsigned int HSU_CH_SR = 0x00, HSU_CH_CR = 0x04, HSU_CH_DCR = 0x08, HSU_CH_BSR = 0x10,
		       HSU_CH_MTSR = 0x14;
constexpr unsigned int hsu_ch_dxsar(unsigned int i) { return 0x20 + 8 * i; }
constexpr unsigned int hsu_ch_dxtsr(unsigned int i) { return 0x24 + 8 * i; }

constexpr u32 HSU_CH_SR_DESCTO_ANY = 0xfu << 8, HSU_CH_SR_CHE = 1u << 15, HSU_CH_SR_DESCE_ANY = 0xfu << 16,
	      HSU_CH_SR_CDESC_ANY = 3u << 30;
constexpr u32 HSU_CH_CR_CHA = 1u << 0, HSU_CH_CR_CHD = 1u << 1;
constexpr u32 HSU_CH_DCR_CHSOE = 1u << 15, HSU_CH_DCR_CHEI = 1u << 23;
constexpr u32 hsu_ch_dcr_desca(unsigned int i) { return 1u << i; }
constexpr u32 hsu_ch_dcr_chsod(unsigned int i) { return 1u << (8 + i); }
constexpr u32 hsu_ch_dcr_chdi(unsigned int i) { return 1u << (16 + i); }
constexpr u32 hsu_ch_dcr_chtoi(unsigned int i) { return 1u << (24 + i); }

} // namespace

struct hsu_dma_sg {
	dma_addr_t addr;
	unsigned int len;
};

struct hsu_dma_desc {
	struct virt_dma_desc vdesc;
	enum dma_transfer_direction direction;
	struct hsu_dma_sg *sg;
	unsigned int nents;
	size_t length;
	unsigned int active;
	enum dma_status status;
	/* The slots handed over finished while paused: the resume takes the step the interrupt left. */
	bool done_while_paused;
};

struct hsu_dma_chan {
	struct virt_dma_chan vchan;
	void *reg;
	enum dma_transfer_direction direction;
	struct dma_slave_config config;
	struct hsu_dma_desc *desc;
};

struct hsu_dma {
	struct dma_device dma;
	struct hsu_dma_chan *chan;
	unsigned short nr_channels;
};

namespace {

hsu_dma_desc *to_hsu_dma_desc(struct virt_dma_desc *vdesc)
{
	return container_of(vdesc, struct hsu_dma_desc, vdesc);
}

hsu_dma_chan *to_hsu_dma_chan(struct dma_chan *chan)
{
	return container_of(chan, struct hsu_dma_chan, vchan.chan);
}

u32 hsu_chan_readl(struct hsu_dma_chan *hsuc, unsigned int offset)
{
	return readl(static_cast<char *>(hsuc->reg) + offset);
}

void hsu_chan_writel(struct hsu_dma_chan *hsuc, unsigned int offset, u32 value)
{
	writel(value, static_cast<char *>(hsuc->reg) + offset);
}

void hsu_chan_disable(struct hsu_dma_chan *hsuc)
{
	hsu_chan_writel(hsuc, HSU_CH_CR, 0);
}

void hsu_chan_enable(struct hsu_dma_chan *hsuc)
{
	u32 cr = HSU_CH_CR_CHA;

	if (hsuc->direction == DMA_DEV_TO_MEM)
		cr |= HSU_CH_CR_CHD;
	hsu_chan_writel(hsuc, HSU_CH_CR, cr);
}

} // namespace

extern "C" {

/* Programs the next (at most four) entries of the current transfer; lock held. */
void hsu_dma_chan_start(struct hsu_dma_chan *hsuc)
{
	struct dma_slave_config *config = &hsuc->config;
	struct hsu_dma_desc *desc = hsuc->desc;
	u32 bsr, mtsr;

	if (hsuc->direction == DMA_MEM_TO_DEV) {
		bsr = config->dst_maxburst;
		mtsr = config->src_addr_width;
	} else {
		bsr = config->src_maxburst;
		mtsr = config->dst_addr_width;
	}

	hsu_chan_disable(hsuc);
	hsu_chan_writel(hsuc, HSU_CH_DCR, 0);
	hsu_chan_writel(hsuc, HSU_CH_BSR, bsr);
	hsu_chan_writel(hsuc, HSU_CH_MTSR, mtsr);

	u32 dcr = HSU_CH_DCR_CHSOE | HSU_CH_DCR_CHEI;
	const unsigned int count = desc->nents - desc->active < HSU_DMA_CHAN_NR_DESC ? desc->nents - desc->active
										      : HSU_DMA_CHAN_NR_DESC;
	unsigned int i;
	for (i = 0; i < count; i++) {
		hsu_chan_writel(hsuc, hsu_ch_dxsar(i), static_cast<u32>(desc->sg[desc->active].addr));
		hsu_chan_writel(hsuc, hsu_ch_dxtsr(i), desc->sg[desc->active].len);
		dcr |= hsu_ch_dcr_desca(i) | hsu_ch_dcr_chtoi(i);
		desc->active++;
	}
	/* Stop and interrupt after the last slot programmed. */
	dcr |= hsu_ch_dcr_chsod(i - 1) | hsu_ch_dcr_chdi(i - 1);
	hsu_chan_writel(hsuc, HSU_CH_DCR, dcr);
	hsu_chan_enable(hsuc);
}

/* The head of the issued list becomes the current transfer; lock held. */
void hsu_dma_start_transfer(struct hsu_dma_chan *hsuc)
{
	struct virt_dma_desc *vdesc = vchan_next_desc(&hsuc->vchan);

	if (!vdesc) {
		hsuc->desc = nullptr;
		return;
	}
	list_del(&vdesc->node);
	hsuc->desc = to_hsu_dma_desc(vdesc);
	hsu_dma_chan_start(hsuc);
}

/* The slots handed over are done: the next ones, or the transfer completes and the next starts; lock held. */
static void hsu_dma_chan_advance(struct hsu_dma_chan *hsuc)
{
	struct hsu_dma_desc *desc = hsuc->desc;

	if (desc->active < desc->nents) {
		hsu_dma_chan_start(hsuc);
		return;
	}
	vchan_cookie_complete(&desc->vdesc);
	desc->status = DMA_COMPLETE;
	hsu_dma_start_transfer(hsuc);
}

int hsu_dma_get_status(struct hsu_dma_chip *chip, unsigned short nr, u32 *status)
{
	if (nr >= chip->hsu->nr_channels)
		return -EINVAL;

	struct hsu_dma_chan *hsuc = &chip->hsu->chan[nr];
	unsigned long flags;
	spin_lock_irqsave(&hsuc->vchan.lock, flags);
	u32 sr = hsu_chan_readl(hsuc, HSU_CH_SR);
	spin_unlock_irqrestore(&hsuc->vchan.lock, flags);

	sr &= ~(HSU_CH_SR_DESCE_ANY | HSU_CH_SR_CDESC_ANY);
	if (!sr)
		return -EIO;

	/* A descriptor time-out: give the controller a moment before the slots are looked at. */
	if (sr & HSU_CH_SR_DESCTO_ANY)
		udelay(2);
	sr &= ~HSU_CH_SR_DESCTO_ANY;
	*status = sr;
	return sr ? 0 : 1;
}
EXPORT_SYMBOL_GPL(hsu_dma_get_status);

int hsu_dma_do_irq(struct hsu_dma_chip *chip, unsigned short nr, u32 status)
{
	if (nr >= chip->hsu->nr_channels)
		return 0;

	struct hsu_dma_chan *hsuc = &chip->hsu->chan[nr];
	unsigned long flags;
	spin_lock_irqsave(&hsuc->vchan.lock, flags);
	struct hsu_dma_desc *desc = hsuc->desc;
	if (desc) {
		if (status & HSU_CH_SR_CHE) {
			desc->status = DMA_ERROR;
		} else if (desc->status == DMA_PAUSED) {
			/*
			 * Raised just before the pause took the lock: restarting
			 * the channel, or starting the next transfer, would undo
			 * the pause. The resume does it.
			 */
			desc->done_while_paused = true;
		} else {
			hsu_dma_chan_advance(hsuc);
		}
	}
	spin_unlock_irqrestore(&hsuc->vchan.lock, flags);
	return 1;
}
EXPORT_SYMBOL_GPL(hsu_dma_do_irq);

void hsu_dma_desc_free(struct virt_dma_desc *vdesc)
{
	struct hsu_dma_desc *desc = to_hsu_dma_desc(vdesc);

	kfree(desc->sg);
	kfree(desc);
}

struct dma_async_tx_descriptor *hsu_dma_prep_slave_sg(struct dma_chan *chan, struct scatterlist *sgl,
						      unsigned int sg_len, enum dma_transfer_direction direction,
						      unsigned long flags, void *context)
{
	struct hsu_dma_chan *hsuc = to_hsu_dma_chan(chan);
	struct scatterlist *sg;
	unsigned int i;

	/*
	 * A slot's size register holds at most 0xffff bytes: a longer entry
	 * would be cut short by the hardware, and a transfer without entries
	 * would program no slot at all. Both are refused here.
	 */
	if (!sg_len)
		return nullptr;
	for_each_sg(sgl, sg, sg_len, i) {
		if (sg->dma_length > HSU_CH_MAX_LEN)
			return nullptr;
	}

	struct hsu_dma_desc *desc = static_cast<struct hsu_dma_desc *>(kzalloc(sizeof(*desc), GFP_NOWAIT));
	if (!desc)
		return nullptr;
	desc->sg = static_cast<struct hsu_dma_sg *>(kcalloc(sg_len, sizeof(*desc->sg), GFP_NOWAIT));
	if (!desc->sg) {
		kfree(desc);
		return nullptr;
	}

	for_each_sg(sgl, sg, sg_len, i) {
		desc->sg[i].addr = sg->dma_address;
		desc->sg[i].len = sg->dma_length;
		desc->length += sg->dma_length;
	}
	desc->nents = sg_len;
	desc->direction = direction;
	desc->active = 0;
	desc->status = DMA_IN_PROGRESS;
	return vchan_tx_prep(&hsuc->vchan, &desc->vdesc, flags);
}

void hsu_dma_issue_pending(struct dma_chan *chan)
{
	struct hsu_dma_chan *hsuc = to_hsu_dma_chan(chan);
	unsigned long flags;

	spin_lock_irqsave(&hsuc->vchan.lock, flags);
	if (vchan_issue_pending(&hsuc->vchan) && !hsuc->desc)
		hsu_dma_start_transfer(hsuc);
	spin_unlock_irqrestore(&hsuc->vchan.lock, flags);
}

} // extern "C"

namespace {

/* What the hardware has not moved yet: entries not handed over plus what the slots still hold. */
size_t hsu_dma_active_desc_size(struct hsu_dma_chan *hsuc)
{
	struct hsu_dma_desc *desc = hsuc->desc;
	size_t bytes = 0;

	for (unsigned int i = desc->active; i < desc->nents; i++)
		bytes += desc->sg[i].len;
	for (int i = HSU_DMA_CHAN_NR_DESC - 1; i >= 0; i--)
		bytes += hsu_chan_readl(hsuc, hsu_ch_dxtsr(static_cast<unsigned int>(i)));
	return bytes;
}

} // namespace

extern "C" {

enum dma_status hsu_dma_tx_status(struct dma_chan *chan, dma_cookie_t cookie, struct dma_tx_state *state)
{
	struct hsu_dma_chan *hsuc = to_hsu_dma_chan(chan);
	enum dma_status status = dma_cookie_status(chan, cookie, state);

	if (status == DMA_COMPLETE)
		return status;

	unsigned long flags;
	spin_lock_irqsave(&hsuc->vchan.lock, flags);
	struct virt_dma_desc *vdesc = vchan_find_desc(&hsuc->vchan, cookie);
	if (hsuc->desc && cookie == hsuc->desc->vdesc.tx.cookie) {
		dma_set_residue(state, static_cast<u32>(hsu_dma_active_desc_size(hsuc)));
		status = hsuc->desc->status;
	} else if (vdesc) {
		dma_set_residue(state, static_cast<u32>(to_hsu_dma_desc(vdesc)->length));
	}
	spin_unlock_irqrestore(&hsuc->vchan.lock, flags);
	return status;
}

int hsu_dma_slave_config(struct dma_chan *chan, struct dma_slave_config *config)
{
	struct hsu_dma_chan *hsuc = to_hsu_dma_chan(chan);

	if (config->direction != DMA_MEM_TO_DEV && config->direction != DMA_DEV_TO_MEM)
		return -EINVAL;
	hsuc->config = *config;
	return 0;
}

int hsu_dma_pause(struct dma_chan *chan)
{
	struct hsu_dma_chan *hsuc = to_hsu_dma_chan(chan);
	unsigned long flags;

	spin_lock_irqsave(&hsuc->vchan.lock, flags);
	if (hsuc->desc && hsuc->desc->status == DMA_IN_PROGRESS) {
		hsu_chan_disable(hsuc);
		hsuc->desc->status = DMA_PAUSED;
	}
	spin_unlock_irqrestore(&hsuc->vchan.lock, flags);
	return 0;
}

int hsu_dma_resume(struct dma_chan *chan)
{
	struct hsu_dma_chan *hsuc = to_hsu_dma_chan(chan);
	unsigned long flags;

	spin_lock_irqsave(&hsuc->vchan.lock, flags);
	struct hsu_dma_desc *desc = hsuc->desc;
	if (desc && desc->status == DMA_PAUSED) {
		desc->status = DMA_IN_PROGRESS;
		if (desc->done_while_paused) {
			desc->done_while_paused = false;
			hsu_dma_chan_advance(hsuc);
		} else {
			hsu_chan_enable(hsuc);
		}
	}
	spin_unlock_irqrestore(&hsuc->vchan.lock, flags);
	return 0;
}

int hsu_dma_terminate_all(struct dma_chan *chan)
{
	struct hsu_dma_chan *hsuc = to_hsu_dma_chan(chan);
	unsigned long flags;
	LIST_HEAD(head);

	spin_lock_irqsave(&hsuc->vchan.lock, flags);
	hsu_chan_disable(hsuc);
	hsu_chan_writel(hsuc, HSU_CH_DCR, 0);
	if (hsuc->desc) {
		hsu_dma_desc_free(&hsuc->desc->vdesc);
		hsuc->desc = nullptr;
	}
	vchan_get_all_descriptors(&hsuc->vchan, &head);
	spin_unlock_irqrestore(&hsuc->vchan.lock, flags);
	vchan_dma_desc_free_list(&hsuc->vchan, &head);
	return 0;
}

void hsu_dma_free_chan_resources(struct dma_chan *chan)
{
	vchan_free_chan_resources(to_virt_chan(chan));
}

int hsu_dma_probe(struct hsu_dma_chip *chip)
{
	void *addr = static_cast<char *>(chip->regs) + chip->offset;

	struct hsu_dma *hsu = static_cast<struct hsu_dma *>(devm_kzalloc(chip->dev, sizeof(*hsu), GFP_KERNEL));
	if (!hsu)
		return -ENOMEM;
	chip->hsu = hsu;

	/* Every 64 bytes of the window past the offset is a channel. */
	hsu->nr_channels = static_cast<unsigned short>((chip->length - chip->offset) / HSU_CH_REGS);
	hsu->chan = static_cast<struct hsu_dma_chan *>(
		devm_kzalloc(chip->dev, sizeof(*hsu->chan) * hsu->nr_channels, GFP_KERNEL));
	if (!hsu->chan)
		return -ENOMEM;

	INIT_LIST_HEAD(&hsu->dma.channels);
	for (unsigned short i = 0; i < hsu->nr_channels; i++) {
		struct hsu_dma_chan *hsuc = &hsu->chan[i];

		hsuc->vchan.desc_free = hsu_dma_desc_free;
		vchan_init(&hsuc->vchan, &hsu->dma);
		hsuc->direction = (i & 1) ? DMA_DEV_TO_MEM : DMA_MEM_TO_DEV;
		hsuc->reg = static_cast<char *>(addr) + i * HSU_CH_REGS;
	}

	dma_cap_set(DMA_SLAVE, hsu->dma.cap_mask);
	dma_cap_set(DMA_PRIVATE, hsu->dma.cap_mask);
	hsu->dma.device_free_chan_resources = hsu_dma_free_chan_resources;
	hsu->dma.device_prep_slave_sg = hsu_dma_prep_slave_sg;
	hsu->dma.device_issue_pending = hsu_dma_issue_pending;
	hsu->dma.device_tx_status = hsu_dma_tx_status;
	hsu->dma.device_config = hsu_dma_slave_config;
	hsu->dma.device_pause = hsu_dma_pause;
	hsu->dma.device_resume = hsu_dma_resume;
	hsu->dma.device_terminate_all = hsu_dma_terminate_all;

	/* Undefined, 1, 2, 3, 4, 8 and 16 bytes. */
	hsu->dma.src_addr_widths = 0x1011f;
	hsu->dma.dst_addr_widths = 0x1011f;
	hsu->dma.directions = (1u << DMA_MEM_TO_DEV) | (1u << DMA_DEV_TO_MEM);
	hsu->dma.residue_granularity = DMA_RESIDUE_GRANULARITY_BURST;
	hsu->dma.dev = chip->dev;
	dma_set_max_seg_size(hsu->dma.dev, HSU_CH_MAX_LEN);

	const int ret = dma_async_device_register(&hsu->dma);
	if (ret)
		return ret;
	dev_info(chip->dev, "Found HSU DMA, %d channels\n", hsu->nr_channels);
	return 0;
}
EXPORT_SYMBOL_GPL(hsu_dma_probe);

int hsu_dma_remove(struct hsu_dma_chip *chip)
{
	struct hsu_dma *hsu = chip->hsu;

	dma_async_device_unregister(&hsu->dma);
	for (unsigned short i = 0; i < hsu->nr_channels; i++)
		tasklet_kill(&hsu->chan[i].vchan.task);
	return 0;
}
EXPORT_SYMBOL_GPL(hsu_dma_remove);

} // extern "C"
