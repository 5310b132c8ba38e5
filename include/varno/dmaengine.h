/*
 * DMA engine: controllers (dma_device) with their channels, the clients that
 * take channels publicly (shared, spread over the processors per capability)
 * or privately (by mask and filter, or by name through a controller's slave
 * map), the transfer descriptors they prepare and submit, and the unmap
 * records that release a finished transfer's mappings
 * (drivers/dma/dmaengine.cpp).
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/bug.h>
#include <varno/kref.h>
#include <varno/atomic.h>
#include <varno/gfp.h>
#include <varno/device.h>
#include <varno/scatterlist.h>

/* Defines the contract between DMA controllers, which fill in a dma_device table of hooks, and
   clients, which drive one dma_chan at a time. A client obtains a channel, configures it if it
   serves a peripheral, prepares a descriptor, sets the callback, submits it for a cookie and then
   calls dma_async_issue_pending to start the queue. Progress is judged by comparing that cookie
   with the two the channel keeps, the last assigned and the last completed. The cookie helpers at
   the end are for controller drivers, which must serialise their use per channel. */
struct device;

typedef s32 dma_cookie_t;
#define DMA_MIN_COOKIE 1

/* Zero and positive cookies both become 0, so the result can be passed on as an ordinary error
   code. */
static inline int dma_submit_error(dma_cookie_t cookie)
{
	return cookie < 0 ? cookie : 0;
}

struct dma_interleaved_template;
/* Bits reported by the validate operations: a set bit means that the P or Q check failed, so 0
   means the data matched. */
enum sum_check_flags {
	SUM_CHECK_P_RESULT = 1 << 0,
	SUM_CHECK_Q_RESULT = 1 << 1,
};

enum dma_status {
	DMA_COMPLETE,
	DMA_IN_PROGRESS,
	DMA_PAUSED,
	DMA_ERROR,
};

/* The values are bit numbers in dma_cap_mask_t, not masks: DMA_SLAVE is 11, so
   dma_cap_set(DMA_SLAVE, m) sets 0x800. */
enum dma_transaction_type {
	DMA_MEMCPY,
	DMA_XOR,
	DMA_PQ,
	DMA_XOR_VAL,
	DMA_PQ_VAL,
	DMA_MEMSET,
	DMA_MEMSET_SG,
	DMA_INTERRUPT,
	DMA_SG,
	DMA_PRIVATE,
	DMA_ASYNC_TX,
	DMA_SLAVE,
	DMA_CYCLIC,
	DMA_INTERLEAVE,
	DMA_TX_TYPE_END,
};

typedef struct {
	unsigned long bits;
} dma_cap_mask_t;

/* These macros take the mask variable itself, not a pointer, and the setters change it in place.
   dma_cap_zero must come first on a local mask, since set and clear keep the other bits. */
#define dma_cap_zero(mask) ((mask).bits = 0)
#define dma_cap_set(tx, mask) ((mask).bits |= 1UL << (tx))
#define dma_cap_clear(tx, mask) ((mask).bits &= ~(1UL << (tx)))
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

/* Widths are in bytes, but bursts are counted in units of the width: width 4 with dst_maxburst 8
   moves 32 bytes per burst. The address on the peripheral's side is a physical one, hence
   phys_addr_t. */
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

/* The width fields are bit sets indexed by the width in bytes: support for 1 and 4 bytes is (1 <<
   1) | (1 << 4), or 0x12. directions is indexed by dma_transfer_direction in the same way. */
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

/* last is the newest completed cookie and used the newest assigned one; residue is the number of
   bytes still to move. */
struct dma_tx_state {
	dma_cookie_t last;
	dma_cookie_t used;
	u32 residue;
};

/* Descriptor flags. */
enum dma_ctrl_flags {
	DMA_PREP_INTERRUPT = 1 << 0,
	/* The client's word that it no longer needs the descriptor, which lets the controller recycle
	   it. */
	DMA_CTRL_ACK = 1 << 1,
	DMA_PREP_PQ_DISABLE_P = 1 << 2,
	DMA_PREP_PQ_DISABLE_Q = 1 << 3,
	DMA_PREP_CONTINUE = 1 << 4,
	DMA_PREP_FENCE = 1 << 5,
	DMA_CTRL_REUSE = 1 << 6,
};

enum dmaengine_tx_result {
	DMA_TRANS_NOERROR = 0,
	DMA_TRANS_READ_FAILED,
	DMA_TRANS_WRITE_FAILED,
	DMA_TRANS_ABORTED,
};

struct dmaengine_result {
	enum dmaengine_tx_result result;
	u32 residue;
};

/* The mappings of one transfer: to_cnt to the device, then from_cnt from it, then bidi_cnt both ways. */
struct dmaengine_unmap_data {
	u8 map_cnt;
	u8 to_cnt;
	u8 from_cnt;
	u8 bidi_cnt;
	struct device *dev;
	/* Several descriptors may share one record; the mappings are released when the last reference
	   goes through dmaengine_unmap_put. */
	struct kref kref;
	size_t len;
	dma_addr_t addr[];
};

struct dma_chan;
typedef void (*dma_async_tx_callback)(void *param);
typedef void (*dma_async_tx_callback_result)(void *param, const struct dmaengine_result *result);

/* Returned by the prep hooks. The client sets the callback fields between preparing and
   submitting, because the transfer may finish any time after that. Both callback forms receive
   callback_param. */
struct dma_async_tx_descriptor {
	dma_cookie_t cookie;
	unsigned long flags;
	dma_addr_t phys;
	struct dma_chan *chan;
	/* Must be set by the controller, as dmaengine_submit calls it without a test. */
	dma_cookie_t (*tx_submit)(struct dma_async_tx_descriptor *tx);
	int (*desc_free)(struct dma_async_tx_descriptor *tx);
	dma_async_tx_callback callback;
	dma_async_tx_callback_result callback_result;
	void *callback_param;
	struct dmaengine_unmap_data *unmap;
};

struct dma_chan_percpu {
	unsigned long memcpy_count;
	unsigned long bytes_transferred;
};

struct dma_router {
	struct device *dev;
	void (*route_free)(struct device *dev, void *route_data);
};

struct dma_chan_dev;
struct dma_device;

struct dma_chan {
	struct dma_device *device;
	/* The last cookie handed out; together with completed_cookie it tells which transfers are
	   still in flight. */
	dma_cookie_t cookie;
	dma_cookie_t completed_cookie;
	int chan_id;
	struct dma_chan_dev *dev;
	struct list_head device_node; /* in dma_device.channels */
	struct dma_chan_percpu *local;
	int client_count;
	int table_count; /* processors given this public channel by the last rebalance */
	struct dma_router *router;
	void *route_data;
	void *private_; /* the client's */
};

/* The sysfs object of a channel: /sys/class/dma/dma<N>chan<M>. */
struct dma_chan_dev {
	struct dma_chan *chan; /* null once the channel is unregistered */
	/* Embedded rather than pointed to, so this record lives as long as references on the device
	   do, which can be longer than the channel. */
	struct device device;
	int dev_id;
	atomic_t *idr_ref; /* live channel objects of the controller */
};

/* Returns true to take the channel; false makes the search go on with the next candidate. */
typedef bool (*dma_filter_fn)(struct dma_chan *chan, void *filter_param);

/* A named slave channel of a client device: the controller's filter picks it with param. */
struct dma_slave_map {
	const char *devname;
	const char *slave;
	void *param;
};

struct dma_filter {
	dma_filter_fn fn;
	int mapcnt;
	const struct dma_slave_map *map;
};

/* The values are base-2 logarithms: DMAENGINE_ALIGN_16_BYTES is 4 because 1 << 4 is 16. */
enum dmaengine_alignment {
	DMAENGINE_ALIGN_1_BYTE = 0,
	DMAENGINE_ALIGN_2_BYTES = 1,
	DMAENGINE_ALIGN_4_BYTES = 2,
	DMAENGINE_ALIGN_8_BYTES = 3,
	DMAENGINE_ALIGN_16_BYTES = 4,
	DMAENGINE_ALIGN_32_BYTES = 5,
	DMAENGINE_ALIGN_64_BYTES = 6,
};

/* A capability bit in cap_mask promises the prep hook of that kind, so the two have to be set
   together before registration. device_issue_pending and device_tx_status are called below without
   a test and must be present, while config, pause, terminate and synchronize may be left null. */
struct dma_device {
	unsigned int chancnt;
	unsigned int privatecnt;
	struct list_head channels;
	struct list_head global_node;
	struct dma_filter filter;
	dma_cap_mask_t cap_mask;
	unsigned short max_xor;
	unsigned short max_pq;
	enum dmaengine_alignment copy_align;
	enum dmaengine_alignment xor_align;
	enum dmaengine_alignment pq_align;
	enum dmaengine_alignment fill_align;
	int dev_id;
	struct device *dev;
	u32 src_addr_widths;
	u32 dst_addr_widths;
	u32 directions;
	u32 max_burst;
	bool descriptor_reuse;
	enum dma_residue_granularity residue_granularity;

	int (*device_alloc_chan_resources)(struct dma_chan *chan);
	void (*device_free_chan_resources)(struct dma_chan *chan);
	struct dma_async_tx_descriptor *(*device_prep_dma_memcpy)(struct dma_chan *chan, dma_addr_t dst,
								  dma_addr_t src, size_t len, unsigned long flags);
	struct dma_async_tx_descriptor *(*device_prep_dma_xor)(struct dma_chan *chan, dma_addr_t dst,
							       dma_addr_t *src, unsigned int src_cnt, size_t len,
							       unsigned long flags);
	struct dma_async_tx_descriptor *(*device_prep_dma_xor_val)(struct dma_chan *chan, dma_addr_t *src,
								   unsigned int src_cnt, size_t len,
								   enum sum_check_flags *result, unsigned long flags);
	struct dma_async_tx_descriptor *(*device_prep_dma_pq)(struct dma_chan *chan, dma_addr_t *dst,
							      dma_addr_t *src, unsigned int src_cnt,
							      const unsigned char *scf, size_t len, unsigned long flags);
	struct dma_async_tx_descriptor *(*device_prep_dma_pq_val)(struct dma_chan *chan, dma_addr_t *pq,
								  dma_addr_t *src, unsigned int src_cnt,
								  const unsigned char *scf, size_t len,
								  enum sum_check_flags *pqres, unsigned long flags);
	struct dma_async_tx_descriptor *(*device_prep_dma_memset)(struct dma_chan *chan, dma_addr_t dest,
								  int value, size_t len, unsigned long flags);
	struct dma_async_tx_descriptor *(*device_prep_dma_memset_sg)(struct dma_chan *chan,
								     struct scatterlist *sg, unsigned int nents,
								     int value, unsigned long flags);
	struct dma_async_tx_descriptor *(*device_prep_dma_interrupt)(struct dma_chan *chan,
								     unsigned long flags);
	struct dma_async_tx_descriptor *(*device_prep_dma_sg)(struct dma_chan *chan, struct scatterlist *dst_sg,
							      unsigned int dst_nents, struct scatterlist *src_sg,
							      unsigned int src_nents, unsigned long flags);
	struct dma_async_tx_descriptor *(*device_prep_slave_sg)(struct dma_chan *chan, struct scatterlist *sgl,
								unsigned int sg_len,
								enum dma_transfer_direction direction,
								unsigned long flags, void *context);
	struct dma_async_tx_descriptor *(*device_prep_dma_cyclic)(struct dma_chan *chan, dma_addr_t buf_addr,
								  size_t buf_len, size_t period_len,
								  enum dma_transfer_direction direction,
								  unsigned long flags);
	struct dma_async_tx_descriptor *(*device_prep_interleaved_dma)(struct dma_chan *chan,
								       struct dma_interleaved_template *xt,
								       unsigned long flags);
	struct dma_async_tx_descriptor *(*device_prep_dma_imm_data)(struct dma_chan *chan, dma_addr_t dst,
								    u64 data, unsigned long flags);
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
	/* A controller without the hook gives -ENOSYS, which a client can tell apart from a rejected
	   configuration. */
	if (chan->device->device_config)
		return chan->device->device_config(chan, config);
	return -38; /* -ENOSYS */
}

/* One contiguous buffer as a one-entry scatter list (the controller reads only its DMA address and length). */
static inline struct dma_async_tx_descriptor *dmaengine_prep_slave_single(struct dma_chan *chan, dma_addr_t buf,
									  size_t len,
									  enum dma_transfer_direction dir,
									  unsigned long flags)
{
	if (!chan || !chan->device || !chan->device->device_prep_slave_sg)
		return nullptr;
	/* The list lives on this function's stack, so the controller has to take the address and
	   length out of it before its prep hook returns. */
	struct scatterlist sg;
	sg_init_table(&sg, 1);
	sg.dma_address = buf;
	/* The entry's length is an unsigned int, so one buffer must be shorter than 4 GiB. */
	sg.dma_length = (unsigned int)len;
	return chan->device->device_prep_slave_sg(chan, &sg, 1, dir, flags, nullptr);
}

static inline struct dma_async_tx_descriptor *dmaengine_prep_dma_memcpy(struct dma_chan *chan, dma_addr_t dst,
									 dma_addr_t src, size_t len,
									 unsigned long flags)
{
	/* Null stands both for a missing hook and for a controller that could not prepare the
	   transfer; a client needs one test and a fallback such as a CPU copy. */
	if (!chan || !chan->device || !chan->device->device_prep_dma_memcpy)
		return nullptr;
	return chan->device->device_prep_dma_memcpy(chan, dst, src, len, flags);
}

/* Queues the descriptor and returns its cookie, to be tested with dma_submit_error. The hardware
   need not start until dma_async_issue_pending is called. */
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

/* Does not wait: a callback may still be running on return. Buffers and callback data must stay
   valid until dmaengine_synchronize has returned. */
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
	/* When termination fails or is not supported, the wait is skipped and the error returned, so
	   the caller must not assume that the callbacks have ended. */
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
void dma_async_tx_descriptor_init(struct dma_async_tx_descriptor *tx, struct dma_chan *chan);
void dma_run_dependencies(struct dma_async_tx_descriptor *tx);
/* Pairs with dmaengine_put. Clients of the shared public channels hold this while using
   dma_find_channel. */
void dmaengine_get(void);
void dmaengine_put(void);
struct dma_chan *dma_find_channel(enum dma_transaction_type tx_type);
void dma_issue_pending_all(void);
enum dma_status dma_sync_wait(struct dma_chan *chan, dma_cookie_t cookie);
enum dma_status dma_wait_for_async_tx(struct dma_async_tx_descriptor *tx);
struct dmaengine_unmap_data *dmaengine_get_unmap_data(struct device *dev, int nr, gfp_t flags);
void dmaengine_unmap_put(struct dmaengine_unmap_data *unmap);
struct dma_chan *dma_get_slave_channel(struct dma_chan *chan);
struct dma_chan *dma_get_any_slave_channel(struct dma_device *device);
struct dma_chan *dma_request_chan(struct device *dev, const char *name);
struct dma_chan *dma_request_chan_by_mask(const dma_cap_mask_t *mask);
/* The channel named name of dev (through the controllers' slave maps), or null. */
struct dma_chan *dma_request_slave_channel(struct device *dev, const char *name);
/* The first free channel with the capabilities in mask that fn (if given) accepts, or null. */
struct dma_chan *__dma_request_channel(const dma_cap_mask_t *mask, dma_filter_fn fn, void *fn_param);
void dma_release_channel(struct dma_chan *chan);
int dma_get_slave_caps(struct dma_chan *chan, struct dma_slave_caps *caps);
#ifdef __cplusplus
}
#endif

/* Takes the address of mask, so the argument must be a variable; dma_request_chan_by_mask, by
   contrast, is given the pointer. */
#define dma_request_channel(mask, x, y) __dma_request_channel(&(mask), x, y)

/* Helpers for controller drivers: cookies in submission order. */
static inline void dma_cookie_init(struct dma_chan *chan)
{
	/* Equal cookies mean that nothing is in flight. The first dma_cookie_assign after this returns
	   2, since it adds one before storing. */
	chan->cookie = DMA_MIN_COOKIE;
	chan->completed_cookie = DMA_MIN_COOKIE;
}

static inline dma_cookie_t dma_cookie_assign(struct dma_async_tx_descriptor *tx)
{
	struct dma_chan *chan = tx->chan;
	/* Unsigned: past 0x7fffffff the sum wraps instead of overflowing. */
	dma_cookie_t cookie = static_cast<dma_cookie_t>(static_cast<u32>(chan->cookie) + 1U);
	/* Keeps 0 and negative values out, as they mean "no cookie" and "error": after 0x7fffffff the
	   sum is negative as an s32, and numbering starts again at 1. */
	if (cookie < DMA_MIN_COOKIE)
		cookie = DMA_MIN_COOKIE;
	tx->cookie = chan->cookie = cookie;
	return cookie;
}

/* Whether cookie is complete, given the last completed and the last assigned (which may have wrapped). */
static inline enum dma_status dma_async_is_complete(dma_cookie_t cookie, dma_cookie_t last_complete,
						    dma_cookie_t last_used)
{
	/* The usual case, no wrap between the two. With last_complete 5 and last_used 8, cookies 6 to
	   8 are in progress; 5 and below are done, and 9 and above can only be left from before an
	   earlier wrap, so they are done too. */
	if (last_complete <= last_used) {
		if (cookie <= last_complete || cookie > last_used)
			return DMA_COMPLETE;
	} else {
		/* Numbering has wrapped since the last completion. With last_complete 0x7ffffffe and
		   last_used 2, the cookies 0x7fffffff, 1 and 2 are in progress, and those from 3 to
		   0x7ffffffe are done. */
		if (cookie <= last_complete && cookie > last_used)
			return DMA_COMPLETE;
	}
	return DMA_IN_PROGRESS;
}

/* Completes the descriptor's cookie on its channel. */
static inline void dma_cookie_complete(struct dma_async_tx_descriptor *tx)
{
	/* Catches a descriptor that was never submitted or is completed twice, because the cookie is
	   cleared to 0 below. */
	BUG_ON(tx->cookie < DMA_MIN_COOKIE);
	/* Marks every earlier cookie of the channel complete as well, so descriptors have to be
	   completed in submission order. */
	tx->chan->completed_cookie = tx->cookie;
	tx->cookie = 0;
}

/* The cookie's status from the channel's two cookies, reported in state with no residue yet. */
static inline enum dma_status dma_cookie_status(struct dma_chan *chan, dma_cookie_t cookie,
						struct dma_tx_state *state)
{
	const dma_cookie_t used = chan->cookie;
	const dma_cookie_t complete = chan->completed_cookie;
	/* Both cookies are read into locals before this full fence, so later memory accesses cannot be
	   moved ahead of those reads, and the report and the verdict use the same pair of values. */
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	/* state may be null when the caller wants only the status. */
	if (state) {
		state->last = complete;
		state->used = used;
		state->residue = 0;
	}
	return dma_async_is_complete(cookie, complete, used);
}

/* Call it after dma_cookie_status, which resets the residue to 0. A null state is ignored, so a
   controller can pass on its client's pointer untested. */
static inline void dma_set_residue(struct dma_tx_state *state, u32 residue)
{
	if (state)
		state->residue = residue;
}
