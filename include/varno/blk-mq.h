/*
 * The multi-queue request path: tag sets, hardware contexts, per-processor
 * software queues and the driver's operations.
 */
#pragma once
#include <varno/blkdev.h>
#include <varno/cpumask.h>
#include <varno/sbitmap.h>
#include <varno/kobject.h>

/*
 * The tags of one hardware index: reserved tags are 0 .. nr_reserved_tags - 1
 * (bits of breserved_tags), normal tags follow (bit n of bitmap_tags is tag
 * n + nr_reserved_tags).
 */
struct blk_mq_tags {
	unsigned int nr_tags;
	/* With nr_reserved_tags 2, tag 1 is bit 1 of breserved_tags, while tag 7 is bit 5 of
	   bitmap_tags. Take the offset off before touching a normal tag's bit, or a different tag is
	   changed. */
	unsigned int nr_reserved_tags;
	atomic_t active_queues;		/* contexts marked BLK_MQ_S_TAG_ACTIVE */
	struct sbitmap_queue bitmap_tags;
	struct sbitmap_queue breserved_tags;
	struct request **rqs;
	struct list_head page_list;
};

struct blk_mq_hw_ctx {
	spinlock_t lock;		/* guards dispatch */
	struct list_head dispatch;
	unsigned long state;		/* BLK_MQ_S_* */
	struct work_struct run_work;
	struct delayed_work delay_work;
	struct hlist_node cpuhp_dead;	/* instance of the CPU-dead hotplug state */
	struct cpumask cpumask;
	int next_cpu;
	/* Runs still to go on next_cpu before the work moves to another processor of cpumask; a full
	   batch is BLK_MQ_CPU_WORK_BATCH, 8 runs. */
	int next_cpu_batch;
	unsigned long flags;		/* BLK_MQ_F_* */
	void *driver_data;
	struct request_queue *queue;
	unsigned long *ctx_map;		/* software queues with requests, by index_hw */
	unsigned int nr_ctx;
	struct blk_mq_ctx **ctxs;
	struct blk_mq_tags *tags;
	struct blk_flush_queue *fq;	/* flush sequencing of this context's requests */
	unsigned long queued;
	unsigned long run;
	unsigned long dispatched[7];
	unsigned int numa_node;
	unsigned int queue_num;
	int nr_active;
	atomic_t wait_index;		/* the next tag wait queue to sleep on */
	unsigned long poll_considered;
	unsigned long poll_invoked;
	unsigned long poll_success;
	/* Embedded rather than pointed to, so the context's memory has to stay until the last
	   reference to this kobject is dropped. */
	struct kobject kobj;		/* "mq/N" */
};

/* Each software queue has its own lock, so work on the rq_list of one processor does not contend
   with that of another. The queue is known by two numbers: cpu, and index_hw, its bit in the
   ctx_map of its hardware context. */
struct blk_mq_ctx {
	spinlock_t lock;		/* guards rq_list and rq_merged */
	struct list_head rq_list;
	unsigned int cpu;
	unsigned int index_hw;
	unsigned long rq_dispatched[2];
	unsigned long rq_merged;
	unsigned long rq_completed[2];
	struct request_queue *queue;
	struct kobject kobj;		/* "mq/N/cpuM" */
};

struct blk_mq_queue_data {
	struct request *rq;
	struct list_head *list;
	bool last;
};

struct blk_mq_ops {
	int (*queue_rq)(struct blk_mq_hw_ctx *, const struct blk_mq_queue_data *);
	enum blk_eh_timer_return (*timeout)(struct request *, bool);
	int (*poll)(struct blk_mq_hw_ctx *, unsigned int);
	softirq_done_fn_t *complete;
	int (*init_hctx)(struct blk_mq_hw_ctx *, void *, unsigned int);
	void (*exit_hctx)(struct blk_mq_hw_ctx *, unsigned int);
	int (*init_request)(void *data, struct request *, unsigned int, unsigned int, unsigned int);
	void (*exit_request)(void *data, struct request *, unsigned int, unsigned int);
	int (*reinit_request)(void *data, struct request *);
	int (*map_queues)(struct blk_mq_tag_set *set);
};

/* What a driver fills in once and may share among several request queues. The sharing queues are
   linked on tag_list through their tag_set_list, under tag_list_lock, and draw on the same tags. */
struct blk_mq_tag_set {
	unsigned int *mq_map;
	const struct blk_mq_ops *ops;
	unsigned int nr_hw_queues;
	unsigned int queue_depth;
	unsigned int reserved_tags;
	/* Has to cover the whole driver payload: blk_mq_rq_to_pdu() only computes an address and
	   cannot tell when a driver writes past these bytes. */
	unsigned int cmd_size;		/* driver bytes after each request */
	int numa_node;
	unsigned int timeout;
	unsigned int flags;		/* BLK_MQ_F_*, with the allocation policy in BLK_MQ_F_ALLOC_POLICY */
	void *driver_data;
	/* Indexed by hardware queue; each entry is the tag space of that one index, so the same tag
	   number can be in use on two hardware queues at once. */
	struct blk_mq_tags **tags;
	struct mutex tag_list_lock;
	struct list_head tag_list;
};

enum {
	BLK_MQ_RQ_QUEUE_OK = 0,
	BLK_MQ_RQ_QUEUE_BUSY = 1,
	BLK_MQ_RQ_QUEUE_ERROR = 2,

	/* The BLK_MQ_F_ values up to BLK_MQ_F_NO_SCHED are masks, to be or-ed into flags as they are. */
	BLK_MQ_F_SHOULD_MERGE = 1 << 0,
	BLK_MQ_F_TAG_SHARED = 1 << 1,
	BLK_MQ_F_SG_MERGE = 1 << 2,
	BLK_MQ_F_DEFER_ISSUE = 1 << 4,
	BLK_MQ_F_BLOCKING = 1 << 5,
	BLK_MQ_F_NO_SCHED = 1 << 6,
	/* Position and width of a field inside flags, not masks. The policy is (flags >> 8) & 1:
	   BLK_TAG_ALLOC_RR, 1, is stored as 0x100 and BLK_TAG_ALLOC_FIFO as 0. A new flag must stay
	   clear of bit 8. */
	BLK_MQ_F_ALLOC_POLICY_START_BIT = 8,
	BLK_MQ_F_ALLOC_POLICY_BITS = 1,

	/* Bit numbers for the state word, unlike the BLK_MQ_F_ masks above. Used as a mask,
	   BLK_MQ_S_STOPPED would be 0 and never match; its mask is 1 << 0. */
	BLK_MQ_S_STOPPED = 0,
	BLK_MQ_S_TAG_ACTIVE = 1,

	/* Tags below this limit fit the 16 bits that a unique tag and a blk_qc_t cookie leave for
	   them. Raising it beyond 65536 would let tags spill into the queue number. */
	BLK_MQ_MAX_DEPTH = 10240,

	/* Work runs on one CPU of a context's mask this many times before moving on. */
	BLK_MQ_CPU_WORK_BATCH = 8,

	/* Separate bits, so a caller can ask for both at once with the value 3. */
	BLK_MQ_REQ_NOWAIT = 1,
	BLK_MQ_REQ_RESERVED = 2,

	BLK_MQ_UNIQUE_TAG_BITS = 16,
	BLK_MQ_UNIQUE_TAG_MASK = (1 << BLK_MQ_UNIQUE_TAG_BITS) - 1,
};

/* 0 is a real tag, so failure needs another value: all 32 bits set. BLK_MQ_TAG_MAX is one less,
   4294967294, which keeps the failure value out of the valid range. Compare before using a tag as
   an index. */
#define BLK_MQ_TAG_FAIL	4294967295U
#define BLK_MQ_TAG_MIN	1U
#define BLK_MQ_TAG_MAX	(BLK_MQ_TAG_FAIL - 1)

/* What a tag allocation works with; ctx and hctx follow the task when it sleeps and moves. */
struct blk_mq_alloc_data {
	struct request_queue *q;
	unsigned int flags;
	/* Read ctx and hctx from here again after blk_mq_get_tag(). Copies taken before the call may
	   name the queues of a processor the task has since left, and the tag would then be given back
	   to the wrong context. */
	struct blk_mq_ctx *ctx;
	struct blk_mq_hw_ctx *hctx;
};

/* Callbacks of the two busy walks. The walk over one queue also hands over the hardware context;
   the walk over a tag set hands over the request alone. The void pointer is the priv given to the
   walk. */
typedef void(busy_iter_fn)(struct blk_mq_hw_ctx *, struct request *, void *, bool);
typedef void(busy_tag_iter_fn)(struct request *, void *, bool);

/* Undoes the packing queue << 16 | tag: 0x00030005 is tag 5 of hardware queue 3. The argument is
   unsigned, so the shift brings in zeros even for queue numbers with the top bit set. */
static inline unsigned int blk_mq_unique_tag_to_hwq(u32 unique_tag) { return unique_tag >> BLK_MQ_UNIQUE_TAG_BITS; }
static inline unsigned int blk_mq_unique_tag_to_tag(u32 unique_tag) { return unique_tag & BLK_MQ_UNIQUE_TAG_MASK; }
#ifdef __cplusplus
extern "C" {
#endif
struct cpumask;
void blk_mq_disable_hotplug(void);
void blk_mq_enable_hotplug(void);
void blk_mq_queue_reinit(struct request_queue *q, const struct cpumask *online_mask);
int blk_mq_hctx_notify_dead(unsigned int cpu, struct hlist_node *node);
int blk_mq_init(void);
bool blk_mq_can_queue(struct blk_mq_hw_ctx *hctx);
void blk_mq_delay_queue(struct blk_mq_hw_ctx *hctx, unsigned long msecs);
void blk_mq_wake_waiters(struct request_queue *q);
#ifdef __cplusplus
}
#endif

/* Both halves are needed: a context may have no software queues feeding it, or may have no tags.
   Either way it cannot carry requests, so check this before following hctx->tags. */
static inline bool blk_mq_hw_queue_mapped(struct blk_mq_hw_ctx *hctx) { return hctx->nr_ctx && hctx->tags; }


/* The payload starts right behind the request, one sizeof(struct request) further on, in the
   cmd_size bytes allocated with it. With a cmd_size of 0 the pointer is one past the end and must
   not be dereferenced. */
static inline void *blk_mq_rq_to_pdu(struct request *rq) { return rq + 1; }
/* Exact inverse of blk_mq_rq_to_pdu(). It needs the start of the payload: a pointer to a member
   further in gives an address that is no request. */
static inline struct request *blk_mq_rq_from_pdu(void *pdu) { return (struct request *)pdu - 1; }

#ifdef __cplusplus
extern "C" {
#endif
int blk_mq_alloc_tag_set(struct blk_mq_tag_set *set);
void blk_mq_free_tag_set(struct blk_mq_tag_set *set);
struct request_queue *blk_mq_init_queue(struct blk_mq_tag_set *set);
struct request *blk_mq_alloc_request(struct request_queue *q, int rw, unsigned int flags);
void blk_mq_free_request(struct request *rq);
void blk_mq_free_hctx_request(struct blk_mq_hw_ctx *hctx, struct request *rq);
void blk_mq_start_request(struct request *rq);
void blk_mq_end_request(struct request *rq, int error);
void __blk_mq_end_request(struct request *rq, int error);
void blk_mq_complete_request(struct request *rq, int error);
void blk_mq_requeue_request(struct request *rq);
void blk_mq_add_to_requeue_list(struct request *rq, bool at_head);
void blk_mq_kick_requeue_list(struct request_queue *q);
void blk_mq_delay_kick_requeue_list(struct request_queue *q, unsigned long msecs);
void blk_mq_cancel_requeue_work(struct request_queue *q);
void blk_mq_abort_requeue_list(struct request_queue *q);
void blk_mq_rq_timed_out(struct request *req, bool reserved);
void blk_mq_insert_request(struct request *rq, bool at_head, bool run_queue, bool async);
void blk_mq_run_hw_queue(struct blk_mq_hw_ctx *hctx, bool async);
void blk_mq_run_hw_queues(struct request_queue *q, bool async);
void blk_mq_stop_hw_queue(struct blk_mq_hw_ctx *hctx);
void blk_mq_stop_hw_queues(struct request_queue *q);
void blk_mq_start_hw_queue(struct blk_mq_hw_ctx *hctx);
void blk_mq_start_hw_queues(struct request_queue *q);
void blk_mq_start_stopped_hw_queues(struct request_queue *q, bool async);
/* Freezes nest through the queue's mq_freeze_depth, so each one needs its own
   blk_mq_unfreeze_queue() before requests can enter again. */
void blk_mq_freeze_queue(struct request_queue *q);
void blk_mq_unfreeze_queue(struct request_queue *q);
void blk_freeze_queue(struct request_queue *q);
blk_qc_t blk_mq_make_request(struct request_queue *q, struct bio *bio);
blk_qc_t blk_sq_make_request(struct request_queue *q, struct bio *bio);
int blk_mq_request_started(struct request *rq);
struct request *blk_mq_tag_to_rq(struct blk_mq_tags *tags, unsigned int tag);
void blk_mq_free_queue(struct request_queue *q);
struct request_queue *blk_mq_init_allocated_queue(struct blk_mq_tag_set *set, struct request_queue *q);
void blk_mq_release(struct request_queue *q);
void blk_mq_flush_plug_list(struct blk_plug *plug, bool from_schedule);
struct request *blk_mq_alloc_request_hctx(struct request_queue *q, int rw, unsigned int flags,
					  unsigned int hctx_idx);
void blk_mq_freeze_queue_start(struct request_queue *q);
void blk_mq_freeze_queue_wait(struct request_queue *q);
int blk_mq_update_nr_requests(struct request_queue *q, unsigned int nr);

/* Tags (blk-mq-tag.cpp). */
struct blk_mq_tags *blk_mq_init_tags(unsigned int total_tags, unsigned int reserved_tags, int node,
				     int alloc_policy);
void blk_mq_free_tags(struct blk_mq_tags *tags);
unsigned int blk_mq_get_tag(struct blk_mq_alloc_data *data);
void blk_mq_put_tag(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx, unsigned int tag);
bool __blk_mq_tag_busy(struct blk_mq_hw_ctx *hctx);
void __blk_mq_tag_idle(struct blk_mq_hw_ctx *hctx);
bool blk_mq_has_free_tags(struct blk_mq_tags *tags);
void blk_mq_tag_wakeup_all(struct blk_mq_tags *tags, bool include_reserve);
int blk_mq_tag_update_depth(struct blk_mq_tags *tags, unsigned int tdepth);
void blk_mq_queue_tag_busy_iter(struct request_queue *q, busy_iter_fn *fn, void *priv);
void blk_mq_tagset_busy_iter(struct blk_mq_tag_set *tagset, busy_tag_iter_fn *fn, void *priv);
/* The hardware queue goes in the upper 16 bits and the tag in the lower, which makes the number
   unique across the hardware queues; blk_mq_unique_tag_to_hwq() and blk_mq_unique_tag_to_tag()
   take it apart. */
u32 blk_mq_unique_tag(struct request *rq);
int blk_mq_reinit_tagset(struct blk_mq_tag_set *set);
ssize_t blk_mq_tag_sysfs_show(struct blk_mq_tags *tags, char *page);

/* Processor maps and the "mq" directories (blk-mq-cpumap.cpp, blk-mq-sysfs.cpp). */
int blk_mq_map_queues(struct blk_mq_tag_set *set);
void blk_mq_update_nr_hw_queues(struct blk_mq_tag_set *set, int nr_hw_queues);
int __blk_mq_map_queues(unsigned int *map, unsigned int nr_queues, unsigned int nr_ids,
			const struct cpumask *online, const unsigned int *first_sibling);
struct pci_dev;
int blk_mq_pci_map_queues(struct blk_mq_tag_set *set, struct pci_dev *pdev);
int blk_mq_hw_queue_to_node(unsigned int *mq_map, unsigned int index);
void blk_mq_sysfs_init(struct request_queue *q);
void blk_mq_hctx_kobj_init(struct blk_mq_hw_ctx *hctx);
int blk_mq_register_dev(struct device *dev, struct request_queue *q);
void blk_mq_unregister_dev(struct device *dev, struct request_queue *q);
int blk_mq_sysfs_register(struct request_queue *q);
void blk_mq_sysfs_unregister(struct request_queue *q);
#ifdef __cplusplus
}
#endif
