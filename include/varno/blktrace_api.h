/*
 * Block I/O tracing: the record every traced step of a request or bio
 * leaves, and the trace object a request queue carries
 * (kernel/trace/blktrace.cpp).
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/compiler.h>
#include <varno/list.h>
#include <varno/blkdev.h>
#include <varno/rcupdate.h>

struct device;
struct request_queue;

enum blktrace_cat {
	BLK_TC_READ = 1 << 0,
	BLK_TC_WRITE = 1 << 1,
	BLK_TC_FLUSH = 1 << 2,
	BLK_TC_SYNC = 1 << 3,
	BLK_TC_QUEUE = 1 << 4,
	BLK_TC_REQUEUE = 1 << 5,
	BLK_TC_ISSUE = 1 << 6,
	BLK_TC_COMPLETE = 1 << 7,
	BLK_TC_FS = 1 << 8,
	BLK_TC_PC = 1 << 9,
	BLK_TC_NOTIFY = 1 << 10,
	BLK_TC_AHEAD = 1 << 11,
	BLK_TC_META = 1 << 12,
	BLK_TC_DISCARD = 1 << 13,
	BLK_TC_DRV_DATA = 1 << 14,
	BLK_TC_FUA = 1 << 15,
	BLK_TC_END = 1 << 15,
};

constexpr int BLK_TC_SHIFT = 16;
#define BLK_TC_ACT(act) ((unsigned)(act) << BLK_TC_SHIFT)

enum blktrace_act {
	__BLK_TA_QUEUE = 1,
	__BLK_TA_BACKMERGE,
	__BLK_TA_FRONTMERGE,
	__BLK_TA_GETRQ,
	__BLK_TA_SLEEPRQ,
	__BLK_TA_REQUEUE,
	__BLK_TA_ISSUE,
	__BLK_TA_COMPLETE,
	__BLK_TA_PLUG,
	__BLK_TA_UNPLUG_IO,
	__BLK_TA_UNPLUG_TIMER,
	__BLK_TA_INSERT,
	__BLK_TA_SPLIT,
	__BLK_TA_BOUNCE,
	__BLK_TA_REMAP,
	__BLK_TA_ABORT,
	__BLK_TA_DRV_DATA,
};

enum blktrace_notify {
	__BLK_TN_PROCESS = 0,
	__BLK_TN_TIMESTAMP,
	__BLK_TN_MESSAGE,
};

#define BLK_TA_QUEUE (__BLK_TA_QUEUE | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_BACKMERGE (__BLK_TA_BACKMERGE | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_FRONTMERGE (__BLK_TA_FRONTMERGE | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_GETRQ (__BLK_TA_GETRQ | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_SLEEPRQ (__BLK_TA_SLEEPRQ | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_REQUEUE (__BLK_TA_REQUEUE | BLK_TC_ACT(BLK_TC_REQUEUE))
#define BLK_TA_ISSUE (__BLK_TA_ISSUE | BLK_TC_ACT(BLK_TC_ISSUE))
#define BLK_TA_COMPLETE (__BLK_TA_COMPLETE | BLK_TC_ACT(BLK_TC_COMPLETE))
#define BLK_TA_PLUG (__BLK_TA_PLUG | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_UNPLUG_IO (__BLK_TA_UNPLUG_IO | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_UNPLUG_TIMER (__BLK_TA_UNPLUG_TIMER | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_INSERT (__BLK_TA_INSERT | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_SPLIT (__BLK_TA_SPLIT)
#define BLK_TA_BOUNCE (__BLK_TA_BOUNCE)
#define BLK_TA_REMAP (__BLK_TA_REMAP | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_ABORT (__BLK_TA_ABORT | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_DRV_DATA (__BLK_TA_DRV_DATA | BLK_TC_ACT(BLK_TC_DRV_DATA))

#define BLK_TN_PROCESS (__BLK_TN_PROCESS | BLK_TC_ACT(BLK_TC_NOTIFY))
#define BLK_TN_TIMESTAMP (__BLK_TN_TIMESTAMP | BLK_TC_ACT(BLK_TC_NOTIFY))
#define BLK_TN_MESSAGE (__BLK_TN_MESSAGE | BLK_TC_ACT(BLK_TC_NOTIFY))

constexpr u32 BLK_IO_TRACE_MAGIC = 0x65617407;

/* One record: 48 bytes in CPU order, then pdu_len bytes of payload. */
struct blk_io_trace {
	u32 magic;
	u32 sequence;
	u64 time;
	u64 sector;
	u32 bytes;
	u32 action;
	u32 pid;
	u32 device;
	u32 cpu;
	u16 error;
	u16 pdu_len;
};
static_assert(sizeof(struct blk_io_trace) == 48);
static_assert(__builtin_offsetof(struct blk_io_trace, sector) == 16);
static_assert(__builtin_offsetof(struct blk_io_trace, pdu_len) == 46);

/* The payload of a remap record, big-endian. */
struct blk_io_trace_remap {
	u32 device_from;
	u32 device_to;
	u64 sector_from;
};

enum {
	Blktrace_setup = 1,
	Blktrace_running,
	Blktrace_stopped,
};

/* What the set-up ioctl reads and fills in (the name). */
struct blk_user_trace_setup {
	char name[32];
	u16 act_mask;
	u32 buf_size;
	u32 buf_nr;
	u64 start_lba;
	u64 end_lba;
	u32 pid;
};
static_assert(sizeof(struct blk_user_trace_setup) == 72);
static_assert(__builtin_offsetof(struct blk_user_trace_setup, buf_size) == 36);
static_assert(__builtin_offsetof(struct blk_user_trace_setup, start_lba) == 48);
static_assert(__builtin_offsetof(struct blk_user_trace_setup, pid) == 64);

/* The same from 32-bit callers: 64-bit fields 4-byte aligned. */
struct compat_blk_user_trace_setup {
	char name[32];
	u16 act_mask;
	u32 buf_size;
	u32 buf_nr;
	u64 start_lba __attribute__((aligned(4)));
	u64 end_lba __attribute__((aligned(4)));
	u32 pid;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct compat_blk_user_trace_setup) == 64);
static_assert(__builtin_offsetof(struct compat_blk_user_trace_setup, start_lba) == 44);
static_assert(__builtin_offsetof(struct compat_blk_user_trace_setup, pid) == 60);

struct dentry;
struct rchan;

struct blk_trace {
	int trace_state; /* 0: made through sysfs, records only through the "blk" tracer */
	struct rchan *rchan;
	unsigned long *sequence; /* per CPU */
	char *msg_data;		 /* per CPU, BLK_TN_MAX_MSG bytes each */
	u16 act_mask;
	u64 start_lba;
	u64 end_lba;
	u32 pid;
	u32 dev;
	struct dentry *dir;
	struct dentry *dropped_file;
	struct dentry *msg_file;
	struct list_head running_list;
	atomic_t dropped;
};

constexpr unsigned BLK_TN_MAX_MSG = 128;

#define BLKTRACESETUP 0xC0481273U
#define BLKTRACESETUP32 0xC0401273U
#define BLKTRACESTART 0x1274U
#define BLKTRACESTOP 0x1275U
#define BLKTRACETEARDOWN 0x1276U

struct block_device;
/* The tracing ioctls of a block device (under its bd_mutex). */
int blk_trace_ioctl(struct block_device *bdev, unsigned cmd, char __user *arg);
/* Starts (start non-zero) or stops the queue's trace: -EINVAL without one or from the wrong state. */
int blk_trace_startstop(struct request_queue *q, int start);
int blk_trace_init_sysfs(struct device *dev);
void blk_trace_remove_sysfs(struct device *dev);
void blk_trace_shutdown(struct request_queue *q);
struct request;
/* A driver's data on a request, as a "drv_data" record of the queue's trace. */
extern "C" void blk_add_driver_data(struct request_queue *q, struct request *rq, void *data, size_t len);
/* Operation letters for trace events: op is a REQ_OP_*, op_flags the REQ_* flag bits. */
extern "C" void blk_fill_rwbs(char *rwbs, unsigned int op, unsigned int op_flags);
/* The command bytes of a packet-command request as text (3 characters per byte); empty for others. */
extern "C" void blk_dump_cmd(char *buf, struct request *rq);
/* A text note on a running trace (the schedulers' notes). */
__printf(2, 3) void __trace_note_message(struct blk_trace *bt, const char *fmt, ...);

/*
 * Calls note(bt) with bt the queue's trace, when it has one, inside an RCU
 * read section: a trace's teardown clears q->blk_trace and waits for these
 * sections before it frees the trace. An untraced queue costs the one load
 * of the peek; a traced one a read section per note. The note may block on a
 * lock (the preemptible flavour allows it) but must not sleep.
 */
template <typename Note>
__always_inline void blk_trace_note(struct request_queue *q, Note &&note)
{
	if (likely(!rcu_access_pointer(q->blk_trace)))
		return;
	rcu_read_lock();
	if (struct blk_trace *bt = rcu_dereference(q->blk_trace))
		note(bt);
	rcu_read_unlock();
}
