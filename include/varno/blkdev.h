/*
 * Request queues, requests, queue limits and the block-device services.
 */
#pragma once
#include <varno/types.h>
#include <varno/pfn_t.h>
#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/mutex.h>
#include <varno/wait.h>
#include <varno/workqueue.h>
#include <varno/kobject.h>
#include <varno/completion.h>
#include <varno/backing-dev-defs.h>
#include <varno/blk_types.h>
#include <varno/bio.h>
#include <varno/genhd.h>
#include <varno/fs.h>
#include <varno/buffer_head.h>
#include <varno/rbtree.h>
#include <varno/timer_types.h>
#include <varno/smp_call.h>
#include <varno/bsg.h>
#include <varno/blk-integrity.h>
#include <varno/percpu-refcount.h>

struct request_queue;
struct blk_trace;
struct request;
struct blk_mq_ops;
struct blk_mq_tag_set;
struct blk_mq_hw_ctx;
struct blk_mq_ctx;
struct elevator_queue;
struct blk_plug;
struct blk_flush_queue;
struct io_cq;

typedef blk_qc_t(make_request_fn_t)(struct request_queue *q, struct bio *bio);
typedef void(softirq_done_fn_t)(struct request *);
typedef void(rq_end_io_fn)(struct request *, int);
typedef void(request_fn_proc)(struct request_queue *q);
typedef int(prep_rq_fn_t)(struct request_queue *, struct request *);
typedef void(unprep_rq_fn_t)(struct request_queue *, struct request *);
typedef int(lld_busy_fn_t)(struct request_queue *);
enum blk_eh_timer_return {
	BLK_EH_NOT_HANDLED = 0,
	BLK_EH_HANDLED = 1,
	BLK_EH_RESET_TIMER = 2,
};
typedef enum blk_eh_timer_return(rq_timed_out_fn_t)(struct request *);

/* Answers of a driver's prep_rq_fn. */
enum { BLKPREP_OK = 0, BLKPREP_KILL = 1, BLKPREP_DEFER = 2, BLKPREP_INVALID = 3 };

/* Kinds of request. */
enum rq_cmd_type_bits { REQ_TYPE_FS = 1, REQ_TYPE_BLOCK_PC = 2, REQ_TYPE_DRV_PRIV = 3 };

/* Requests allocated for a request-function queue, by async 0 / sync 1. */
struct request_list {
	struct request_queue *q;
	struct blkcg_gq *blkg;		/* the control group's entry holding this list */
	int count[2];
	int starved[2];
	struct mempool_s *rq_pool;	/* the list's requests, at least BLKDEV_MIN_RQ kept in reserve */
	wait_queue_head_t wait[2];
	unsigned int flags;
};

#define BLKDEV_MIN_RQ		4
#define BLK_BATCH_REQ		32
#define BLK_BATCH_TIME		(HZ / 50UL)	/* how long a batcher keeps its allowance */
#define BLK_MAX_CDB		16
#define BLK_BOUNCE_ANY		(~0ULL)
#define BLK_BOUNCE_ISA		0xffffffULL	/* the first 16 MiB */
#define BLKDEV_MAX_RQ		128
enum blk_default_limits : unsigned long {
	BLK_MAX_SEGMENTS = 128,
	BLK_SAFE_MAX_SECTORS = 255,
	BLK_DEF_MAX_SECTORS = 2560,
	BLK_MAX_SEGMENT_SIZE = 65536,
	BLK_SEG_BOUNDARY_MASK = 0xFFFFFFFFUL,
};
#define BLK_MAX_MERGE_SCAN	8	/* newest requests of a software queue a bio may join */

struct queue_limits {
	unsigned long bounce_pfn;	/* the highest page frame the device reaches */
	unsigned long seg_boundary_mask;
	unsigned long virt_boundary_mask;
	unsigned int max_hw_sectors;
	unsigned int max_dev_sectors;
	unsigned int max_sectors;
	unsigned int max_segment_size;
	unsigned int physical_block_size;
	unsigned int alignment_offset;
	unsigned int io_min;
	unsigned int io_opt;
	unsigned int max_discard_sectors;
	unsigned int max_hw_discard_sectors;
	unsigned int max_write_same_sectors;
	unsigned int chunk_sectors;	/* no request crosses a multiple of this (a power of two), 0: none */
	unsigned int discard_granularity;
	unsigned int discard_alignment;
	unsigned short logical_block_size;
	unsigned short max_segments;
	unsigned short max_integrity_segments;
	unsigned char misaligned;
	unsigned char discard_misaligned;
	unsigned char cluster;		/* adjacent pages may form one segment */
	unsigned char discard_zeroes_data;
	unsigned char raid_partial_stripes_expensive;
};

/* queue_flags bits. */
enum {
	QUEUE_FLAG_QUEUED = 1,		/* tagged queueing through queue_tags */
	QUEUE_FLAG_STOPPED = 2,
	QUEUE_FLAG_BIDI = 4,		/* takes commands with data in both directions */
	QUEUE_FLAG_DYING = 5,
	QUEUE_FLAG_BYPASS = 6,
	QUEUE_FLAG_NOMERGES = 7,
	QUEUE_FLAG_SAME_COMP = 8,
	QUEUE_FLAG_NONROT = 12,
	QUEUE_FLAG_IO_STAT = 13,
	QUEUE_FLAG_DISCARD = 14,
	QUEUE_FLAG_NOXMERGES = 15,
	QUEUE_FLAG_ADD_RANDOM = 16,
	QUEUE_FLAG_SECERASE = 17,
	QUEUE_FLAG_SAME_FORCE = 18,
	QUEUE_FLAG_DEAD = 19,
	QUEUE_FLAG_INIT_DONE = 20,
	QUEUE_FLAG_NO_SG_MERGE = 21,	/* segments are not merged in scatter lists */
	QUEUE_FLAG_REGISTERED = 22,
	QUEUE_FLAG_POLL = 23,		/* waiters may poll the driver for their completion */
	QUEUE_FLAG_FLUSH_NQ = 25,
	QUEUE_FLAG_DAX = 26,		/* the device's memory can be mapped directly */
};

/* Write-cache behaviour a driver declares (queue flush_flags). */
#define QUEUE_FLUSH_CACHE	REQ_PREFLUSH
#define QUEUE_FLUSH_FUA		REQ_FUA

struct blkcg_gq;
struct throtl_data;

/* The tags of a request-function queue (or of several sharing one host). */
struct blk_queue_tag {
	struct request **tag_index;	/* the request holding each tag */
	unsigned long *tag_map;		/* busy tags */
	int busy;
	int max_depth;			/* tags in use */
	int real_max_depth;		/* size of the arrays */
	atomic_t refcnt;		/* queues sharing the map */
	int alloc_policy;		/* BLK_TAG_ALLOC_FIFO or BLK_TAG_ALLOC_RR */
	int next_tag;			/* round robin: where the next search starts */
};
#define BLK_TAG_ALLOC_FIFO	0
#define BLK_TAG_ALLOC_RR	1

struct request_queue {
	struct list_head queue_head;
	struct request *last_merge;
	struct elevator_queue *elevator;
	make_request_fn_t *make_request_fn;
	softirq_done_fn_t *softirq_done_fn;
	const struct blk_mq_ops *mq_ops;
	unsigned int *mq_map;
	struct blk_mq_ctx *queue_ctx;
	unsigned int nr_queues;
	struct blk_mq_hw_ctx **queue_hw_ctx;
	unsigned int nr_hw_queues;
	void *queuedata;
	unsigned long queue_flags;
	int id;
	struct backing_dev_info *backing_dev_info;
	unsigned long nr_requests;
	unsigned int rq_timeout;
	struct queue_limits limits;
	struct kobject kobj;		/* "queue" under the disk */
	struct mutex sysfs_lock;
	spinlock_t __queue_lock;
	spinlock_t *queue_lock;
	int mq_freeze_depth;
	struct mutex mq_freeze_lock;	/* the depth and the counter's kill or revival, as one step */
	wait_queue_head_t mq_freeze_wq;
	struct percpu_ref q_usage_counter;	/* entered and not yet left; killed while frozen */
	struct list_head requeue_list;
	spinlock_t requeue_lock;
	struct delayed_work requeue_work;	/* puts the requeued requests back on their queues */
	struct blk_mq_tag_set *tag_set;
	struct list_head tag_set_list;
	struct list_head all_q_node;	/* on the list of multi-queue queues a CPU-map rebuild walks */
	struct kobject mq_kobj;		/* "mq" under the disk */
	bool mq_sysfs_init_done;	/* the "mq" directories are registered */
	struct gendisk *disk;		/* registered on, for the queue directory */
	struct bio_set *bio_split;
	unsigned int dma_alignment;
	struct blk_queue_tag *queue_tags;
	struct list_head tag_busy_list;	/* requests holding a tag, newest first */
	gfp_t bounce_gfp;		/* bounce pages; with GFP_DMA for ISA-limited devices */
	unsigned int sg_timeout;	/* packet commands from user space, ticks; 0: the default */
	unsigned int sg_reserved_size;	/* bytes */

	/* The request-function path (absent on multi-queue queues). */
	request_fn_proc *request_fn;
	prep_rq_fn_t *prep_rq_fn;
	unprep_rq_fn_t *unprep_rq_fn;
	lld_busy_fn_t *lld_busy_fn;	/* whether the driver is too busy for more now */
	rq_timed_out_fn_t *rq_timed_out_fn;
	sector_t end_sector;		/* where the last request placed in order ended */
	struct request *boundary_rq;
	unsigned int nr_sorted;		/* requests held by the scheduler */
	unsigned int in_flight[2];	/* started requests at the driver, async / sync */
	int bypass_depth;
	struct request_list root_rl;
	unsigned int nr_rqs[2];
	unsigned int nr_rqs_elvpriv;
	unsigned int request_fn_active;	/* calls of request_fn under way */
	unsigned int nr_congestion_on;	/* a list this full marks its direction congested ... */
	unsigned int nr_congestion_off;	/* ... until it drains below this */
	unsigned int nr_batching;	/* requests a task that had to wait may take past the limit */
	struct device *dev;		/* whose runtime power state the queue follows, or none */
	int rpm_status;			/* enum rpm_status of that device, as the queue sees it */
	unsigned int nr_pending;	/* requests queued or in flight that are not power management's */
	struct timer_list timeout;
	struct work_struct timeout_work;
	struct list_head timeout_list;
	unsigned int flush_flags;	/* QUEUE_FLUSH_CACHE, QUEUE_FLUSH_FUA */
	struct blk_flush_queue *fq;
	struct delayed_work delay_work;	/* a delayed or asynchronous queue run */
	struct blk_trace __rcu *blk_trace; /* block I/O tracing (kernel/trace/blktrace.cpp) */
	int node;			/* memory node of the queue's allocations */
	struct list_head icq_list;	/* scheduler records of I/O contexts (io_cq) */
	/* Block control groups (block/blk-cgroup.cpp) and throttling (blk-throttle.cpp). */
	unsigned long blkcg_pols;	/* policy slots enabled here */
	struct blkcg_gq *root_blkg;
	struct list_head blkg_list;
	struct throtl_data *td;
	/* Packet commands from user space through the queue's bsg node (block/bsg.cpp, bsg-lib.cpp). */
	int (*bsg_job_fn)(struct bsg_job *job);
	int bsg_job_size;
	struct bsg_class_device bsg_dev;
	struct callback_head callback_head;	/* the free after the last reference */
	/* A buffer some devices need after the data of certain commands, and the padding of user copies. */
	unsigned int dma_drain_size;
	void *dma_drain_buffer;
	unsigned int dma_pad_mask;
	bool (*dma_drain_needed)(struct request *rq);
	struct blk_integrity integrity;	/* protection information of the disk, when it keeps any */
};

/* A request: one or more contiguous bios on their way to a driver. */
struct request {
	struct list_head queuelist;
	struct request_queue *q;
	struct blk_mq_ctx *mq_ctx;
	int cpu;
	unsigned int cmd_flags;
	unsigned long atomic_flags;
	unsigned int __data_len;
	sector_t __sector;
	struct bio *bio;
	struct bio *biotail;
	struct hlist_node hash;
	struct gendisk *rq_disk;
	struct hd_struct *part;
	unsigned long start_time;
	u64 start_time_ns;
	u64 io_start_time_ns;
	unsigned short nr_phys_segments;
	unsigned short nr_integrity_segments;
	unsigned short ioprio;		/* the I/O priority of its first bio, the better one at each merge */
	bool pm_counted;		/* queued on a queue that follows its device's power state: in its nr_pending */
	bool rl_sync;			/* counted on its request list's sync side: a clone may take other flags */
	int tag;
	int errors;
	unsigned long deadline;
	struct list_head timeout_list;
	unsigned int timeout;
	struct work_struct work;
	rq_end_io_fn *end_io;
	void *end_io_data;
	struct {
		struct io_cq *icq;
		void *priv[2];
	} elv;				/* the scheduler's per-request data */
	union {
		struct rb_node rb_node;		/* in a scheduler's sector-sorted tree */
		void *completion_data;		/* the driver's, once the request left the scheduler */
	};
	unsigned long fifo_time;	/* a scheduler's deadline, in jiffies */
	unsigned int cmd_type;
	unsigned int resid_len;
	/* A packet command (REQ_TYPE_BLOCK_PC): the command block, its sense answer, retries. */
	unsigned short cmd_len;
	unsigned int extra_len;
	unsigned int sense_len;
	void *sense;
	unsigned char __cmd[BLK_MAX_CDB];
	unsigned char *cmd;
	int retries;
	struct request_list *rl;
	struct call_single_data csd;
	struct list_head ipi_list;	/* on a processor's completion list */
	struct {
		unsigned int seq;
		struct list_head list;
		rq_end_io_fn *saved_end_io;
	} flush;			/* place in the flush sequence */
	struct request *next_rq;
	void *special;			/* the driver's: a bsg job */
};

/* atomic_flags bits. */
enum rq_atomic_flags {
	REQ_ATOM_COMPLETE = 0,	/* completion claimed */
	REQ_ATOM_STARTED,	/* multi-queue: started */
	REQ_ATOM_LATE_COMPLETE,	/* a completion came while the timeout held the claim */
};

static inline unsigned int req_op(const struct request *rq) { return rq->cmd_flags >> REQ_OP_SHIFT; }
static inline sector_t blk_rq_pos(const struct request *rq) { return rq->__sector; }
static inline unsigned int blk_rq_bytes(const struct request *rq) { return rq->__data_len; }
static inline unsigned int blk_rq_sectors(const struct request *rq) { return rq->__data_len >> 9; }
static inline int rq_data_dir(const struct request *rq) { return op_is_write(req_op(rq)) ? 1 : 0; }
static inline bool rq_is_sync(const struct request *rq) { return op_is_sync(rq->cmd_flags); }

#define __rq_for_each_bio(_bio, rq) for (_bio = (rq)->bio; _bio; _bio = _bio->bi_next)
#define rq_for_each_segment(bvl, _rq, _iter) \
	__rq_for_each_bio(_iter.bio, _rq) bio_for_each_segment(bvl, _iter.bio, _iter.iter)
struct req_iterator {
	struct bvec_iter iter;
	struct bio *bio;
};

static inline bool blk_queue_nomerges(const struct request_queue *q)
{
	return q->queue_flags & (1UL << QUEUE_FLAG_NOMERGES);
}
static inline bool blk_queue_bypass(const struct request_queue *q)
{
	return q->queue_flags & (1UL << QUEUE_FLAG_BYPASS);
}
static inline bool blk_queue_noxmerges(const struct request_queue *q)
{
	return q->queue_flags & (1UL << QUEUE_FLAG_NOXMERGES);
}
/* A request the scheduler may still grow. */
static inline bool rq_mergeable(const struct request *rq)
{
	return rq->cmd_type == REQ_TYPE_FS && req_op(rq) != REQ_OP_FLUSH && !(rq->cmd_flags & REQ_NOMERGE_FLAGS);
}
static inline sector_t blk_rq_end_sector(const struct request *rq) { return blk_rq_pos(rq) + blk_rq_sectors(rq); }
static inline bool blk_queue_dead(const struct request_queue *q)
{
	return q->queue_flags & (1UL << QUEUE_FLAG_DEAD);
}
static inline bool blk_bidi_rq(const struct request *rq) { return rq->next_rq != nullptr; }
static inline bool blk_queue_dying(const struct request_queue *q)
{
	return q->queue_flags & (1UL << QUEUE_FLAG_DYING);
}
static inline unsigned short queue_logical_block_size(const struct request_queue *q)
{
	return q && q->limits.logical_block_size ? q->limits.logical_block_size : 512;
}
static inline unsigned short bdev_logical_block_size(struct block_device *bdev)
{
	return queue_logical_block_size(bdev->bd_queue);
}
static inline unsigned int queue_max_sectors(const struct request_queue *q) { return q->limits.max_sectors; }
static inline unsigned int queue_max_hw_sectors(const struct request_queue *q) { return q->limits.max_hw_sectors; }
static inline unsigned short queue_max_segments(const struct request_queue *q) { return q->limits.max_segments; }
static inline struct request_queue *bdev_get_queue(struct block_device *bdev) { return bdev->bd_disk->queue; }
static inline bool blk_queue_discard(const struct request_queue *q) { return q->queue_flags & (1UL << QUEUE_FLAG_DISCARD); }
static inline bool blk_queue_dax(const struct request_queue *q) { return q->queue_flags & (1UL << QUEUE_FLAG_DAX); }
static inline bool blk_queue_secure_erase(const struct request_queue *q)
{
	return q->queue_flags & (1UL << QUEUE_FLAG_SECERASE);
}
/* How far data starting at sector start lies from the natural and the discard alignment, in bytes. */
extern "C" unsigned int queue_limit_alignment_offset(const struct queue_limits *lim, sector_t start);
extern "C" unsigned int queue_limit_discard_alignment(const struct queue_limits *lim, sector_t start);

/* The queue's alignment offset, -1 when what it is stacked on cannot be aligned. */
static inline int queue_alignment_offset(const struct request_queue *q)
{
	if (q->limits.misaligned)
		return -1;
	return (int)q->limits.alignment_offset;
}

static inline int queue_discard_alignment(const struct request_queue *q)
{
	if (q->limits.discard_misaligned)
		return -1;
	return (int)q->limits.discard_alignment;
}

/* A partition's alignment offset; the queue's for the whole disk. */
static inline int bdev_alignment_offset(struct block_device *bdev)
{
	struct request_queue *q = bdev_get_queue(bdev);

	if (!q)
		return 0;
	if (q->limits.misaligned)
		return -1;
	if (bdev != bdev->bd_contains)
		return (int)bdev->bd_part->alignment_offset;
	return (int)q->limits.alignment_offset;
}

/* Where a partition's discardable units start, in bytes; the queue's for the whole disk. */
static inline unsigned int bdev_discard_alignment(struct block_device *bdev)
{
	if (bdev != bdev->bd_contains)
		return bdev->bd_part->discard_alignment;
	return bdev_get_queue(bdev)->limits.discard_alignment;
}

/* Flags of blkdev_issue_discard. */
#define BLKDEV_DISCARD_SECURE	(1 << 0)	/* a secure erase */
#define BLKDEV_DISCARD_ZERO	(1 << 1)	/* the sectors must read back as zeros */
static inline unsigned int block_size(struct block_device *bdev) { return bdev->bd_block_size; }

/* A plug holding this many requests of one queue hands them over before taking another. */
#define BLK_MAX_REQUEST_COUNT 16

/* A task's batch of requests, handed over when the batch ends or the task sleeps. */
struct blk_plug {
	struct list_head list;		/* requests of request-function queues */
	struct list_head mq_list;	/* requests of multi-queue queues */
	struct list_head cb_list;	/* driver callbacks */
	/*
	 * What a merge attempt needs to know of mq_list without walking it
	 * (blk_plug_mq_* in blk_plug.h): the one queue all its requests
	 * belong to (BLK_PLUG_MQ_MIXED once two queues met there; none while
	 * the list is empty, and then the other fields are not set), how many
	 * it holds, and one bit per end and per start sector, hashed into a
	 * set of 256, of every request but the newest. A bit stays set when
	 * its request leaves or grows, so a clear bit proves that no request
	 * but the newest ends (or starts) at a sector; a set one proves
	 * nothing. A full plug's fifteen older requests set at most fifteen
	 * bits of each set: a bio's sector finds its bit set by chance about
	 * once in seventeen tests.
	 */
	struct request_queue *mq_queue;
	unsigned int mq_count;
#define BLK_PLUG_SUMMARY_WORDS 4
	u64 mq_ends[BLK_PLUG_SUMMARY_WORDS], mq_starts[BLK_PLUG_SUMMARY_WORDS];
};

struct blk_plug_cb;
typedef void (*blk_plug_cb_fn)(struct blk_plug_cb *, bool);
struct blk_plug_cb {
	struct list_head list;
	blk_plug_cb_fn callback;
	void *data;
};

struct hd_geometry {
	unsigned char heads;
	unsigned char sectors;
	unsigned short cylinders;
	unsigned long start;
};

struct pr_ops;

struct block_device_operations {
	int (*open)(struct block_device *, fmode_t);
	void (*release)(struct gendisk *, fmode_t);
	int (*rw_page)(struct block_device *, sector_t, struct page *, bool);
	/* A memory-like disk's address and frame of sector: bytes mapped contiguously, or an error. */
	long (*direct_access)(struct block_device *, sector_t, void **, pfn_t *, long);
	int (*ioctl)(struct block_device *, fmode_t, unsigned, unsigned long);
	int (*compat_ioctl)(struct block_device *, fmode_t, unsigned, unsigned long);
	unsigned int (*check_events)(struct gendisk *disk, unsigned int clearing);
	int (*media_changed)(struct gendisk *);
	void (*unlock_native_capacity)(struct gendisk *);
	int (*revalidate_disk)(struct gendisk *);
	int (*getgeo)(struct block_device *, struct hd_geometry *);
	void (*swap_slot_free_notify)(struct block_device *, unsigned long);
	struct module *owner;
	const struct pr_ops *pr_ops;	/* persistent reservations, if the device has them */
};

#define FMODE_EXCL	((fmode_t)0x80)
#define FMODE_NDELAY	((fmode_t)0x40)	/* opened without waiting (O_NDELAY) */
#define FMODE_WRITE_IOCTL	((fmode_t)0x100)	/* opened with access mode 3: ioctls only */

/* Ioctl numbers of the block-device requests. */
constexpr unsigned int BLKROSET = 0x125d, BLKROGET = 0x125e, BLKRRPART = 0x125f, BLKGETSIZE = 0x1260,
		       BLKFLSBUF = 0x1261, BLKRASET = 0x1262, BLKRAGET = 0x1263, BLKFRASET = 0x1264,
		       BLKFRAGET = 0x1265, BLKSECTGET = 0x1267, BLKSSZGET = 0x1268, BLKPG = 0x1269,
		       BLKBSZGET = 0x80081270, BLKBSZSET = 0x40081271, BLKGETSIZE64 = 0x80081272,
		       BLKIOMIN = 0x1278, BLKIOOPT = 0x1279, BLKALIGNOFF = 0x127a, BLKPBSZGET = 0x127b,
		       BLKROTATIONAL = 0x127e, HDIO_GETGEO = 0x0301, BLKDISCARD = 0x1277,
		       BLKDISCARDZEROES = 0x127c, BLKSECDISCARD = 0x127d, BLKZEROOUT = 0x127f;

#ifdef __cplusplus
/*
 * A kobject whose owner waits for its release before freeing it: the
 * release (dm_kobject_release) signals the completion that follows it.
 */
struct dm_kobject_holder {
	struct kobject kobj;
	struct completion completion;
};

extern "C" {
void dm_kobject_release(struct kobject *kobj);
#endif
extern struct workqueue_struct *kblockd_workqueue;
int kblockd_schedule_work(struct work_struct *work);
int kblockd_schedule_work_on(int cpu, struct work_struct *work);
int kblockd_schedule_delayed_work(struct delayed_work *dwork, unsigned long delay);
int kblockd_schedule_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay);

struct request_queue *blk_alloc_queue_node(gfp_t gfp_mask, int node_id);
struct request_queue *blk_alloc_queue(gfp_t gfp_mask);
void blk_cleanup_queue(struct request_queue *q);
bool blk_get_queue(struct request_queue *q);
bool blk_poll(struct request_queue *q, blk_qc_t cookie);
void blk_account_io_completion(struct request *req, unsigned int bytes);
void generic_start_io_acct(int rw, unsigned long sectors, struct hd_struct *part);
void generic_end_io_acct(int rw, struct hd_struct *part, unsigned long start_time);
struct request_list *__blk_queue_next_rl(struct request_list *rl, struct request_queue *q);
unsigned int blk_plug_queued_count(struct request_queue *q);
struct scatterlist;
void blk_recount_segments(struct request_queue *q, struct bio *bio);
void blk_recalc_rq_segments(struct request *rq);
/* Requests a stacking driver clones from its own and hands to a lower queue. */
struct bio_set;
int blk_rq_prep_clone(struct request *rq, struct request *rq_src, struct bio_set *bs, gfp_t gfp_mask,
		      int (*bio_ctr)(struct bio *, struct bio *, void *), void *data);
void blk_rq_unprep_clone(struct request *rq);
int blk_insert_cloned_request(struct request_queue *q, struct request *rq);
void blk_rq_set_mixed_merge(struct request *rq);
int blk_rq_map_sg(struct request_queue *q, struct request *rq, struct scatterlist *sglist);
void blk_put_queue(struct request_queue *q);
void blk_queue_make_request(struct request_queue *q, make_request_fn_t *mfn);
int blk_queue_enter(struct request_queue *q, bool nowait);
void blk_queue_enter_live(struct request_queue *q);
void blk_queue_exit(struct request_queue *q);
void blk_queue_usage_counter_release(struct percpu_ref *ref);
struct device;
void blk_pm_runtime_init(struct request_queue *q, struct device *dev);
int blk_pre_runtime_suspend(struct request_queue *q);
void blk_post_runtime_suspend(struct request_queue *q, int err);
void blk_pre_runtime_resume(struct request_queue *q);
void blk_post_runtime_resume(struct request_queue *q, int err);
void blk_set_runtime_active(struct request_queue *q);
void blk_set_default_limits(struct queue_limits *lim);
void blk_queue_logical_block_size(struct request_queue *q, unsigned short size);
void blk_queue_max_discard_sectors(struct request_queue *q, unsigned int max_discard_sectors);
unsigned int blk_discard_split_sectors(struct request_queue *q, struct bio *bio);
void blk_queue_max_write_same_sectors(struct request_queue *q, unsigned int max_write_same_sectors);
struct bio *next_bio(struct bio *bio, unsigned int nr_pages, gfp_t gfp);
int __blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
			   int flags, struct bio **biop);
int blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
			 unsigned long flags);
int blkdev_issue_write_same(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
			    struct page *page);
int blkdev_issue_zeroout(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
			 bool discard);
struct writeback_control;
int bdev_read_page(struct block_device *bdev, sector_t sector, struct page *page);
int bdev_write_page(struct block_device *bdev, sector_t sector, struct page *page, struct writeback_control *wbc);
/* The discard and zero-out ioctls: a user range {start, length} in bytes. */
int blk_ioctl_discard(struct block_device *bdev, fmode_t mode, unsigned long arg, unsigned long flags);
int blk_ioctl_zeroout(struct block_device *bdev, fmode_t mode, unsigned long arg);
void blk_queue_physical_block_size(struct request_queue *q, unsigned int size);
void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors);
void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments);
void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size);
void blk_queue_flag_set(unsigned int flag, struct request_queue *q);
void blk_queue_flag_clear(unsigned int flag, struct request_queue *q);
void blk_queue_split(struct request_queue *q, struct bio **bio, struct bio_set *bs);
void blk_account_io_start(struct request *rq, bool new_io);
void blk_account_io_done(struct request *rq);
bool blk_update_request(struct request *rq, int error, unsigned int nr_bytes);
void blk_rq_bio_prep(struct request_queue *q, struct request *rq, struct bio *bio);
bool blk_rq_merge_ok(struct request *rq, struct bio *bio);
int blk_try_merge(struct request *rq, struct bio *bio);
bool bio_attempt_back_merge(struct request_queue *q, struct request *req, struct bio *bio);
bool bio_attempt_front_merge(struct request_queue *q, struct request *req, struct bio *bio);
int blk_register_queue(struct gendisk *disk);
void blk_unregister_queue(struct gendisk *disk);
void part_round_stats(int cpu, struct hd_struct *part);

void blk_start_plug(struct blk_plug *plug);
void blk_finish_plug(struct blk_plug *plug);
void blk_flush_plug_list(struct blk_plug *plug, bool from_schedule);
struct blk_plug_cb *blk_check_plugged(blk_plug_cb_fn unplug, void *data, int size);
bool blk_attempt_plug_merge(struct request_queue *q, struct bio *bio, unsigned int *request_count,
			    struct request **same_queue_rq);
void blk_schedule_flush_plug(struct task_struct *tsk);
/* The task holds requests or driver callbacks on a plug. */
bool blk_needs_flush_plug(struct task_struct *tsk);

/* The request-function path (block/blk-sq.cpp, blk-softirq, blk-timeout, blk-flush). */
struct request_queue *blk_init_queue(request_fn_proc *rfn, spinlock_t *lock);
struct request_queue *blk_init_queue_node(request_fn_proc *rfn, spinlock_t *lock, int node_id);
int blk_init_allocated_queue(struct request_queue *q, request_fn_proc *rfn);
void blk_rq_init(struct request_queue *q, struct request *rq);
struct request *blk_get_request(struct request_queue *q, int rw, gfp_t gfp_mask);
int blk_update_nr_requests(struct request_queue *q, unsigned int nr);
void blk_set_stacking_limits(struct queue_limits *lim);
void blk_queue_bounce_limit(struct request_queue *q, u64 max_addr);
void blk_queue_bounce(struct request_queue *q, struct bio **bio);
int init_emergency_isa_pool(void);
void *mempool_alloc_pages_isa(gfp_t gfp_mask, void *data);
void blk_limits_io_min(struct queue_limits *limits, unsigned int min);
void blk_limits_io_opt(struct queue_limits *limits, unsigned int opt);
int bdev_stack_limits(struct queue_limits *t, struct block_device *bdev, sector_t start);
void blk_queue_prep_rq(struct request_queue *q, prep_rq_fn_t *pfn);
void blk_queue_unprep_rq(struct request_queue *q, unprep_rq_fn_t *ufn);
void blk_queue_softirq_done(struct request_queue *q, softirq_done_fn_t *fn);
void blk_queue_rq_timed_out(struct request_queue *q, rq_timed_out_fn_t *fn);
void blk_queue_rq_timeout(struct request_queue *q, unsigned int timeout);
void blk_queue_chunk_sectors(struct request_queue *q, unsigned int chunk_sectors);
void blk_queue_alignment_offset(struct request_queue *q, unsigned int offset);
void blk_queue_io_min(struct request_queue *q, unsigned int min);
void blk_queue_io_opt(struct request_queue *q, unsigned int opt);
void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask);
void blk_queue_virt_boundary(struct request_queue *q, unsigned long mask);
void blk_queue_dma_alignment(struct request_queue *q, int mask);
void blk_queue_update_dma_alignment(struct request_queue *q, int mask);
void blk_queue_dma_pad(struct request_queue *q, unsigned int mask);
void blk_queue_update_dma_pad(struct request_queue *q, unsigned int mask);
int blk_queue_dma_drain(struct request_queue *q, bool (*dma_drain_needed)(struct request *), void *buf,
			unsigned int size);
void blk_queue_flush_queueable(struct request_queue *q, bool queueable);
/* The highest page frames of low memory and of all memory. */
extern unsigned long blk_max_low_pfn, blk_max_pfn;
/* The sectors from sector to the next multiple of the queue's chunk size (the sector limit without chunks). */
unsigned int blk_max_size_offset(struct request_queue *q, sector_t offset);
unsigned int blk_rq_max_sectors(struct request *req);
int ll_back_merge_fn(struct request_queue *q, struct request *req, struct bio *bio);
int ll_front_merge_fn(struct request_queue *q, struct request *req, struct bio *bio);
void blk_sync_queue(struct request_queue *q);
void blk_set_queue_dying(struct request_queue *q);
struct backing_dev_info *blk_get_backing_dev_info(struct block_device *bdev);
int blk_lld_busy(struct request_queue *q);
void blk_queue_lld_busy(struct request_queue *q, lld_busy_fn_t *fn);
void blk_add_request_payload(struct request *rq, struct page *page, int offset, unsigned int len);
void blk_dump_rq_flags(struct request *rq, const char *msg);
void blk_start_queue_async(struct request_queue *q);
unsigned int blk_rq_err_bytes(const struct request *rq);
bool blk_end_request_err(struct request *rq, int error);
void blk_unprep_request(struct request *req);
int blk_queue_init_tags(struct request_queue *q, int depth, struct blk_queue_tag *tags, int alloc);
int blk_queue_resize_tags(struct request_queue *q, int new_depth);
void blk_queue_free_tags(struct request_queue *q);
int blk_queue_start_tag(struct request_queue *q, struct request *rq);
void blk_queue_end_tag(struct request_queue *q, struct request *rq);
struct request *blk_queue_find_tag(struct request_queue *q, int tag);
void blk_queue_invalidate_tags(struct request_queue *q);
struct blk_queue_tag *blk_init_tags(int depth, int alloc_policy);
void blk_free_tags(struct blk_queue_tag *bqt);
void __blk_queue_free_tags(struct request_queue *q);
int blk_stack_limits(struct queue_limits *t, struct queue_limits *b, sector_t start);
void blk_queue_stack_limits(struct request_queue *t, struct request_queue *b);
void disk_stack_limits(struct gendisk *disk, struct block_device *bdev, sector_t offset);
void blk_rq_set_block_pc(struct request *rq);
int blk_rq_append_bio(struct request *rq, struct bio *bio);
/* Pages a caller supplies for copying a user buffer, instead of pages allocated for the copy. */
struct rq_map_data {
	struct page **pages;
	int page_order;		/* each entry is 2^page_order pages */
	int nr_entries;
	unsigned long offset;	/* where the data starts in the first entry; grows as bios are built */
	int null_mapped;	/* nothing is copied to or from user memory */
	int from_user;		/* copy the user's data in even for a read */
};
struct iov_iter;
int blk_rq_map_user(struct request_queue *q, struct request *rq, struct rq_map_data *map_data,
		    void __user *ubuf, unsigned long len, gfp_t gfp_mask);
int blk_rq_map_user_iov(struct request_queue *q, struct request *rq, struct rq_map_data *map_data,
			const struct iov_iter *iter, gfp_t gfp_mask);
int blk_rq_unmap_user(struct bio *bio);
int __blk_rq_unmap_user(struct bio *bio);
int blk_rq_map_kern(struct request_queue *q, struct request *rq, void *kbuf, unsigned int len, gfp_t gfp_mask);
struct bio *bio_map_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp_mask);
struct bio *bio_map_user_iov(struct request_queue *q, const struct iov_iter *iter, gfp_t gfp_mask);
void bio_unmap_user(struct bio *bio);
struct bio *bio_copy_user_iov(struct request_queue *q, struct rq_map_data *map_data, const struct iov_iter *iter,
			      gfp_t gfp_mask);
int bio_uncopy_user(struct bio *bio);
struct bio *bio_copy_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp_mask, int reading);
int blk_execute_rq(struct request_queue *q, struct gendisk *bd_disk, struct request *rq, int at_head);
void blk_execute_rq_nowait(struct request_queue *q, struct gendisk *bd_disk, struct request *rq, int at_head,
			   rq_end_io_fn *done);
int blk_verify_command(unsigned char *cmd, fmode_t has_write_perm);
int scsi_verify_blk_ioctl(struct block_device *bd, unsigned int cmd);
int scsi_cmd_ioctl(struct request_queue *q, struct gendisk *bd_disk, fmode_t mode, unsigned int cmd,
		   void __user *arg);
int scsi_cmd_blk_ioctl(struct block_device *bd, fmode_t mode, unsigned int cmd, void __user *arg);
struct scsi_ioctl_command;
int sg_scsi_ioctl(struct request_queue *q, struct gendisk *disk, fmode_t mode, struct scsi_ioctl_command __user *sic);
void blk_put_request(struct request *req);
void __blk_put_request(struct request_queue *q, struct request *req);
void __blk_run_queue(struct request_queue *q);
void blk_run_queue(struct request_queue *q);
void blk_run_queue_async(struct request_queue *q);
void blk_delay_queue(struct request_queue *q, unsigned long msecs);
void blk_stop_queue(struct request_queue *q);
void blk_start_queue(struct request_queue *q);
void blk_queue_bypass_start(struct request_queue *q);
void blk_queue_bypass_end(struct request_queue *q);
struct request *blk_peek_request(struct request_queue *q);
void blk_start_request(struct request *req);
struct request *blk_fetch_request(struct request_queue *q);
void blk_dequeue_request(struct request *rq);
void blk_requeue_request(struct request_queue *q, struct request *rq);
void blk_finish_request(struct request *req, int error);
bool blk_end_request(struct request *rq, int error, unsigned int nr_bytes);
bool blk_end_request_cur(struct request *rq, int error);
bool __blk_end_request_cur(struct request *rq, int error);
bool __blk_end_request_err(struct request *rq, int error);
void __blk_run_queue_uncond(struct request_queue *q);
void blk_queue_congestion_threshold(struct request_queue *q);
struct io_context;
void ioc_set_batching(struct request_queue *q, struct io_context *ioc);
int __blkdev_driver_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg);
int __blkdev_reread_part(struct block_device *bdev);
int blkdev_reread_part(struct block_device *bdev);
bool blk_update_bidi_request(struct request *rq, int error, unsigned int nr_bytes, unsigned int bidi_bytes);
bool blk_end_bidi_request(struct request *rq, int error, unsigned int nr_bytes, unsigned int bidi_bytes);
bool __blk_end_bidi_request(struct request *rq, int error, unsigned int nr_bytes, unsigned int bidi_bytes);
bool __blk_end_request(struct request *rq, int error, unsigned int nr_bytes);
void blk_end_request_all(struct request *rq, int error);
void __blk_end_request_all(struct request *rq, int error);
int blk_attempt_req_merge(struct request_queue *q, struct request *rq, struct request *next);
void blk_account_io_merge(struct request *req);
void blk_complete_request(struct request *req);
void __blk_complete_request(struct request *req);
void blk_add_timer(struct request *req);
void blk_abort_request(struct request *req);
void blk_delete_timer(struct request *req);
void blk_insert_flush(struct request *rq);
void blk_queue_write_cache(struct request_queue *q, bool wc, bool fua);

/* Block-device files and opening (fs/block_dev.cpp). */
extern const struct file_operations def_blk_fops;
void bdev_cache_init(void);
struct block_device *bdget(dev_t dev);
struct block_device *bdgrab(struct block_device *bdev);
void bdput(struct block_device *bdev);
struct block_device *bd_acquire(struct inode *inode);
void bd_forget(struct inode *inode);
struct block_device *bdget_disk(struct gendisk *disk, int partno);
void bdev_unhash_inode(dev_t dev);
int blkdev_get(struct block_device *bdev, fmode_t mode, void *holder);
struct block_device *blkdev_get_by_path(const char *path, fmode_t mode, void *holder);
struct block_device *blkdev_get_by_dev(dev_t dev, fmode_t mode, void *holder);
void blkdev_put(struct block_device *bdev, fmode_t mode);
bool bdev_read_only(struct block_device *bdev);
int set_blocksize(struct block_device *bdev, int size);
int sb_set_blocksize(struct super_block *sb, int size);
int sync_blockdev(struct block_device *bdev);
struct super_block *freeze_bdev(struct block_device *bdev);
int thaw_bdev(struct block_device *bdev, struct super_block *sb);
void emergency_thaw_all(void);
int fsync_bdev(struct block_device *bdev);
void invalidate_bdev(struct block_device *bdev);
void bd_set_size(struct block_device *bdev, loff_t size);
int blkdev_issue_flush(struct block_device *bdev, gfp_t gfp_mask, sector_t *error_sector);
long blkdev_ioctl(struct block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg);
int blkdev_pr_register(struct block_device *bdev, void __user *arg);
int blkdev_pr_reserve(struct block_device *bdev, void __user *arg);
int blkdev_pr_release(struct block_device *bdev, void __user *arg);
int blkdev_pr_preempt(struct block_device *bdev, void __user *arg, bool abort);
int blkdev_pr_clear(struct block_device *bdev, void __user *arg);
/* A request for direct access: sector and bytes wanted in, address, bytes and frame out. */
struct blk_dax_ctl {
	sector_t sector;
	void *addr;
	long size;
	pfn_t pfn;
};
long bdev_direct_access(struct block_device *bdev, struct blk_dax_ctl *dax);
bool bdev_dax_capable(struct block_device *bdev);
int bd_link_disk_holder(struct block_device *bdev, struct gendisk *disk);
void bd_unlink_disk_holder(struct block_device *bdev, struct gendisk *disk);
int bdev_dax_supported(struct super_block *sb, int blocksize);
void __vfs_msg(struct super_block *sb, const char *prefix, const char *fmt, ...) __printf(3, 4);
struct buffer_head;
int blkdev_get_block(struct inode *inode, u64 iblock, struct buffer_head *bh, int create);
struct block_device *lookup_bdev(const char *pathname);
int ioctl_by_bdev(struct block_device *bdev, unsigned cmd, unsigned long arg);
int sb_min_blocksize(struct super_block *sb, int size);
void kill_bdev(struct block_device *bdev);
int __sync_blockdev(struct block_device *bdev, int wait);
int __invalidate_device(struct block_device *bdev, bool kill_dirty);
void flush_disk(struct block_device *bdev, bool kill_dirty);
void check_disk_size_change(struct gendisk *disk, struct block_device *bdev);
int revalidate_disk(struct gendisk *disk);
int check_disk_change(struct block_device *bdev);
long blkdev_fallocate(struct file *file, int mode, loff_t start, loff_t len);
/* Request lists: the queue's own and one per block control group (blk-sq.cpp). */
int blk_init_rl(struct request_list *rl, struct request_queue *q, gfp_t gfp_mask);
void blk_exit_rl(struct request_list *rl);
void *alloc_request_struct(gfp_t gfp_mask, void *data);
void free_request_struct(void *element, void *data);
/* The same requests from 32-bit programs (block/compat_ioctl.cpp). */
long compat_blkdev_ioctl(struct file *file, unsigned cmd, unsigned long arg);
unsigned long nr_blockdev_pages(void);
void iterate_bdevs(void (*func)(struct block_device *, void *), void *arg);
struct block_device *I_BDEV(struct inode *inode);
bool sb_is_blkdev_sb(struct super_block *sb);

/* A block device and its inode, allocated together by the device file system. */
struct bdev_inode {
	struct block_device bdev;
	struct inode vfs_inode;
};
extern struct super_block *blockdev_superblock;
#ifdef __cplusplus
}
#endif

/*
 * The bodies of I_BDEV() and sb_is_blkdev_sb(), for paths that ask them on
 * every read (the backing device of an inode).
 */
static __always_inline struct block_device *__I_BDEV(struct inode *inode)
{
	return &container_of(inode, struct bdev_inode, vfs_inode)->bdev;
}
static __always_inline bool __sb_is_blkdev_sb(struct super_block *sb)
{
	return sb == blockdev_superblock;
}
