/*
 * DMA engine: slave channels of DMA controllers that client drivers request,
 * configure, and feed with single-segment transfers.
 *
 * STAND-IN until the DMA engine core is built: controllers register a
 * dma_device with its channels and operations; a client finds a channel by
 * its name through the controller's slave map, or by a filter. Only what the
 * serial drivers use is here (drivers/dma/dmaengine_standin.cpp).
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>

struct device;

typedef s32 dma_cookie_t;
#define DMA_MIN_COOKIE 1

static inline int dma_submit_error(dma_cookie_t cookie)
{
	return cookie < 0 ? cookie : 0;
}

enum dma_status {
	DMA_COMPLETE,
	DMA_IN_PROGRESS,
	DMA_PAUSED,
	DMA_ERROR,
};

enum dma_transaction_type {
	DMA_MEMCPY,
	DMA_PRIVATE,
	DMA_SLAVE,
	DMA_CYCLIC,
	DMA_TX_TYPE_END,
};

typedef struct {
	unsigned long bits;
} dma_cap_mask_t;

#define dma_cap_zero(mask) ((mask).bits = 0)
#define dma_cap_set(tx, mask) ((mask).bits |= 1UL << (tx))
#define dma_has_cap(tx, mask) (((mask).bits >> (tx)) & 1)

enum dma_transfer_direction {
	DMA_MEM_TO_MEM,
	DMA_MEM_TO_DEV,
	DMA_DEV_TO_MEM,
	DMA_DEV_TO_DEV,
	DMA_TRANS_NONE,
};

enum dma_slave_buswidth {
	DMA_SLAVE_BUSWIDTH_UNDEFINED = 0,
	DMA_SLAVE_BUSWIDTH_1_BYTE = 1,
	DMA_SLAVE_BUSWIDTH_2_BYTES = 2,
	DMA_SLAVE_BUSWIDTH_4_BYTES = 4,
	DMA_SLAVE_BUSWIDTH_8_BYTES = 8,
};

struct dma_slave_config {
	enum dma_transfer_direction direction;
	phys_addr_t src_addr;
	phys_addr_t dst_addr;
	enum dma_slave_buswidth src_addr_width;
	enum dma_slave_buswidth dst_addr_width;
	u32 src_maxburst;
	u32 dst_maxburst;
	bool device_fc;
	unsigned int slave_id;
};

/* How finely a channel reports the residue of a running transfer. */
enum dma_residue_granularity {
	DMA_RESIDUE_GRANULARITY_DESCRIPTOR = 0,
	DMA_RESIDUE_GRANULARITY_SEGMENT = 1,
	DMA_RESIDUE_GRANULARITY_BURST = 2,
};

struct dma_slave_caps {
	u32 src_addr_widths;
	u32 dst_addr_widths;
	u32 directions;
	u32 max_burst;
	bool cmd_pause;
	bool cmd_terminate;
	enum dma_residue_granularity residue_granularity;
	bool descriptor_reuse;
};

struct dma_tx_state {
	dma_cookie_t last;
	dma_cookie_t used;
	u32 residue;
};

/* Descriptor flags. */
enum dma_ctrl_flags {
	DMA_PREP_INTERRUPT = 1 << 0,
	DMA_CTRL_ACK = 1 << 1,
};

struct dma_chan;
typedef void (*dma_async_tx_callback)(void *param);

struct dma_async_tx_descriptor {
	dma_cookie_t cookie;
	unsigned long flags;
	struct dma_chan *chan;
	dma_cookie_t (*tx_submit)(struct dma_async_tx_descriptor *tx);
	dma_async_tx_callback callback;
	void *callback_param;
};

struct dma_device;

struct dma_chan {
	struct dma_device *device;
	struct list_head device_node; /* in dma_device.channels */
	dma_cookie_t cookie;
	dma_cookie_t completed_cookie;
	int chan_id;
	int client_count; /* 1 while a client holds the channel */
	void *private_;   /* set by a client's filter */
};

typedef bool (*dma_filter_fn)(struct dma_chan *chan, void *filter_param);

/* A named slave channel of a client device: the controller's filter picks it with param. */
struct dma_slave_map {
	const char *devname;
	const char *slave;
	void *param;
};

struct dma_device {
	struct list_head global_node;
	struct list_head channels;
	struct device *dev;
	dma_cap_mask_t cap_mask;
	u32 src_addr_widths;
	u32 dst_addr_widths;
	u32 directions;
	u32 max_burst;
	enum dma_residue_granularity residue_granularity;
	/* Named channels: filter_fn(chan, map[i].param) accepts the channel for map[i]. */
	const struct dma_slave_map *filter_map;
	int filter_map_cnt;
	dma_filter_fn filter_fn;

	int (*device_alloc_chan_resources)(struct dma_chan *chan);
	void (*device_free_chan_resources)(struct dma_chan *chan);
	struct dma_async_tx_descriptor *(*device_prep_slave_single)(struct dma_chan *chan, dma_addr_t buf,
								    size_t len,
								    enum dma_transfer_direction dir,
								    unsigned long flags);
	int (*device_config)(struct dma_chan *chan, struct dma_slave_config *config);
	int (*device_pause)(struct dma_chan *chan);
	int (*device_resume)(struct dma_chan *chan);
	int (*device_terminate_all)(struct dma_chan *chan);
	void (*device_synchronize)(struct dma_chan *chan);
	enum dma_status (*device_tx_status)(struct dma_chan *chan, dma_cookie_t cookie,
					    struct dma_tx_state *txstate);
	void (*device_issue_pending)(struct dma_chan *chan);
};

static inline int dmaengine_slave_config(struct dma_chan *chan, struct dma_slave_config *config)
{
	if (chan->device->device_config)
		return chan->device->device_config(chan, config);
	return -38; /* -ENOSYS */
}

static inline struct dma_async_tx_descriptor *dmaengine_prep_slave_single(struct dma_chan *chan, dma_addr_t buf,
									  size_t len,
									  enum dma_transfer_direction dir,
									  unsigned long flags)
{
	if (!chan || !chan->device || !chan->device->device_prep_slave_single)
		return nullptr;
	return chan->device->device_prep_slave_single(chan, buf, len, dir, flags);
}

static inline dma_cookie_t dmaengine_submit(struct dma_async_tx_descriptor *desc)
{
	return desc->tx_submit(desc);
}

static inline void dma_async_issue_pending(struct dma_chan *chan)
{
	chan->device->device_issue_pending(chan);
}

static inline int dmaengine_pause(struct dma_chan *chan)
{
	if (chan->device->device_pause)
		return chan->device->device_pause(chan);
	return -38;
}

static inline int dmaengine_terminate_async(struct dma_chan *chan)
{
	if (chan->device->device_terminate_all)
		return chan->device->device_terminate_all(chan);
	return -38;
}

static inline void dmaengine_synchronize(struct dma_chan *chan)
{
	if (chan->device->device_synchronize)
		chan->device->device_synchronize(chan);
}

/* Terminates and waits until no callback of the channel runs any more (may sleep). */
static inline int dmaengine_terminate_sync(struct dma_chan *chan)
{
	int ret = dmaengine_terminate_async(chan);
	if (ret)
		return ret;
	dmaengine_synchronize(chan);
	return 0;
}

static inline enum dma_status dmaengine_tx_status(struct dma_chan *chan, dma_cookie_t cookie,
						  struct dma_tx_state *state)
{
	return chan->device->device_tx_status(chan, cookie, state);
}

#ifdef __cplusplus
extern "C" {
#endif
int dma_async_device_register(struct dma_device *device);
void dma_async_device_unregister(struct dma_device *device);
/* The channel named name of dev (through the controllers' slave maps), or null. */
struct dma_chan *dma_request_slave_channel(struct device *dev, const char *name);
/* The first free channel with the capabilities in mask that fn (if given) accepts, or null. */
struct dma_chan *__dma_request_channel(const dma_cap_mask_t *mask, dma_filter_fn fn, void *fn_param);
void dma_release_channel(struct dma_chan *chan);
int dma_get_slave_caps(struct dma_chan *chan, struct dma_slave_caps *caps);
#ifdef __cplusplus
}
#endif

#define dma_request_channel(mask, x, y) __dma_request_channel(&(mask), x, y)

/* Helpers for controller drivers: cookies in submission order. */
static inline void dma_cookie_init(struct dma_chan *chan)
{
	chan->cookie = DMA_MIN_COOKIE;
	chan->completed_cookie = DMA_MIN_COOKIE;
}

static inline dma_cookie_t dma_cookie_assign(struct dma_async_tx_descriptor *tx)
{
	struct dma_chan *chan = tx->chan;
	dma_cookie_t cookie = chan->cookie + 1;
	if (cookie < DMA_MIN_COOKIE)
		cookie = DMA_MIN_COOKIE;
	tx->cookie = chan->cookie = cookie;
	return cookie;
}
