/*
 * Native asynchronous I/O: contexts with a completion ring mapped into the
 * owner's memory, requests that run through the files' read_iter and
 * write_iter with a completion callback, and the events they leave in the
 * ring. Files that can cancel a queued request register a cancel function
 * with kiocb_set_cancel_fn().
 */
#pragma once
#include <varno/types.h>
#include <varno/fs.h>
#include <varno/rw.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/spinlock.h>
#include <varno/wait.h>
#include <varno/completion.h>
#include <varno/percpu-refcount.h>
#include <varno/rcupdate.h>
#include <varno/swork.h>
#include <uapi/varno/aio_abi.h>

struct mm_struct;
struct kioctx;
struct eventfd_ctx;
struct compat_iovec;

/* The ring header at the start of the mapping; events follow it. */
#define AIO_RING_MAGIC			0xa10a10a1
#define AIO_RING_COMPAT_FEATURES	1
#define AIO_RING_INCOMPAT_FEATURES	0

struct aio_ring {
	unsigned id;   /* index in the owner's context table */
	unsigned nr;   /* event slots */
	unsigned head; /* next event to consume; the program may advance it */
	unsigned tail; /* one past the last event written */
	unsigned magic;
	unsigned compat_features;
	unsigned incompat_features;
	unsigned header_length;
	struct io_event io_events[];
};

/* Ring pages a context keeps inside itself before it needs an array. */
#define AIO_RING_PAGES 8
/* Events per ring page (the header takes the first slot of page 0). */
#define AIO_EVENTS_PER_PAGE	(PAGE_SIZE / sizeof(struct io_event))
#define AIO_EVENTS_FIRST_PAGE	((PAGE_SIZE - sizeof(struct aio_ring)) / sizeof(struct io_event))

/* The ceiling on requests (doubled count) of one context. */
#define AIO_MAX_NR_EVENTS	0x10000000U
#define AIO_MAX_REQS		8388608U

struct kioctx_table {
	struct callback_head rcu;
	unsigned nr;
	struct kioctx *table[];
};

struct kioctx_cpu {
	unsigned reqs_available;
};

struct ctx_rq_wait {
	struct completion comp;
	atomic_t count;
};

struct kioctx {
	struct percpu_ref users;
	atomic_t dead;
	struct percpu_ref reqs;
	unsigned long user_id;
	struct kioctx_cpu *cpu;
	unsigned req_batch;
	unsigned max_reqs;
	unsigned nr_events;
	unsigned long mmap_base;
	unsigned long mmap_size;
	struct page **ring_pages;
	long nr_pages;
	struct swork_event free_work;
	struct ctx_rq_wait *rq_wait;

	/* Each group below on its own cache line: submitters, cancellers, readers, completers. */
	alignas(64) atomic_t reqs_available;

	alignas(64) spinlock_t ctx_lock;
	struct list_head active_reqs;

	alignas(64) struct mutex ring_lock;
	wait_queue_head_t wait;

	alignas(64) unsigned tail;
	unsigned completed_events;
	spinlock_t completion_lock;

	struct page *internal_pages[AIO_RING_PAGES];
	struct file *aio_ring_file;
	unsigned id;
	/* Lookups may still hold the context's address: it is freed after a grace period. */
	struct callback_head free_rcu;
};

typedef int (kiocb_cancel_fn)(struct kiocb *);

/* One request in flight. */
struct aio_kiocb {
	struct kiocb common;
	struct kioctx *ki_ctx;
	kiocb_cancel_fn *ki_cancel;
	struct iocb __user *ki_user_iocb;
	u64 ki_user_data;
	struct list_head ki_list;
	struct eventfd_ctx *ki_eventfd;
};

/* ki_flags: the request is a write (its freeze protection is released at completion). */
#ifndef IOCB_WRITE
#define IOCB_WRITE 0x40
#endif

/* ki_cancel of a request already cancelled. */
#define KIOCB_CANCELLED ((kiocb_cancel_fn *)(~0UL))

/* The system-wide count of reserved events (doubled), and its ceiling. */
extern unsigned long aio_nr;
extern unsigned long aio_max_nr;

#ifdef __cplusplus
extern "C" {
#endif
void exit_aio(struct mm_struct *mm);
void kiocb_set_cancel_fn(struct kiocb *req, kiocb_cancel_fn *cancel);
void aio_complete(struct kiocb *kiocb, long res, long res2);

struct kioctx *lookup_ioctx(unsigned long ctx_id);
int kill_ioctx(struct mm_struct *mm, struct kioctx *ctx, struct ctx_rq_wait *wait);
bool get_reqs_available(struct kioctx *ctx);
void put_reqs_available(struct kioctx *ctx, unsigned nr);
void refill_reqs_available(struct kioctx *ctx, unsigned head, unsigned tail);
void aio_nr_sub(unsigned nr);

long do_io_submit(aio_context_t ctx_id, long nr, struct iocb __user *__user *iocbpp, bool compat);

long sys_io_setup(unsigned nr_events, aio_context_t __user *ctxp);
long sys_io_destroy(aio_context_t ctx);
long sys_io_submit(aio_context_t ctx_id, long nr, struct iocb __user *__user *iocbpp);
long sys_io_getevents(aio_context_t ctx_id, long min_nr, long nr, struct io_event __user *events,
		      struct timespec __user *timeout);
long sys_io_cancel(aio_context_t ctx_id, struct iocb __user *iocb, struct io_event __user *result);

long compat_sys_io_setup(unsigned nr_reqs, u32 __user *ctx32p);
long compat_sys_io_getevents(u32 ctx_id, s32 min_nr, s32 nr, struct io_event __user *events,
			     struct compat_timespec __user *timeout);
long compat_sys_io_submit(u32 ctx_id, int nr, u32 __user *iocb);
#ifdef __cplusplus
}
#endif
