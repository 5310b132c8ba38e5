/*
 * Asynchronous I/O requests: io_submit turns control blocks into reads and
 * writes through the files' read_iter and write_iter with aio_complete as
 * the completion callback; aio_complete writes the event into the ring,
 * signals an eventfd if asked, and wakes io_getevents; io_cancel reaches
 * files that registered a cancel function.
 *
 * Ordering with the program: an event is written before the tail that
 * publishes it (write barrier), and readers read the tail before the events
 * (read barrier). The program may write head at any time, so every use of
 * head is reduced modulo nr_events.
 */
#include <varno/blkdev.h>
#include <varno/blk_plug.h>
#include <varno/spinlock_rt_inline.h>
#include <varno/aio.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/compat.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/eventfd.h>
#include <varno/export.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/highmem.h>
#include <varno/hrtimer.h>
#include <varno/kernel.h>
#include <varno/ktime.h>
#include <varno/irqflags.h>
#include <varno/mm.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock_rt_inline.h>
#include <varno/syscalls.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include "aio_internal.h"
#include "read_write_inline.h"
#include "fget_inline.h"

/*
 * The free-slot tokens: each processor keeps a batch of them, so a request
 * takes one without touching the shared count. Here, beside their callers,
 * so that the submission and the completion take them in line.
 */
extern "C" {

} // extern "C"

/* get_reqs_available's body, in line in the first try of every submission. */
static __always_inline bool get_reqs_available_inline(struct kioctx *ctx)
{
	bool ret = false;
	unsigned long flags;

	local_irq_save(flags);
	struct kioctx_cpu *kcpu = this_cpu_ptr(ctx->cpu);
	if (!kcpu->reqs_available) {
		int old, avail = atomic_read(&ctx->reqs_available);
		do {
			if (avail < (int)ctx->req_batch)
				goto out;
			old = avail;
			avail = atomic_cmpxchg(&ctx->reqs_available, avail, avail - (int)ctx->req_batch);
		} while (avail != old);
		kcpu->reqs_available += ctx->req_batch;
	}
	ret = true;
	kcpu->reqs_available--;
out:
	local_irq_restore(flags);
	return ret;
}

extern "C" {

bool get_reqs_available(struct kioctx *ctx)
{
	return get_reqs_available_inline(ctx);
}

void put_reqs_available(struct kioctx *ctx, unsigned nr)
{
	unsigned long flags;

	local_irq_save(flags);
	struct kioctx_cpu *kcpu = this_cpu_ptr(ctx->cpu);
	kcpu->reqs_available += nr;
	while (kcpu->reqs_available >= ctx->req_batch * 2) {
		kcpu->reqs_available -= ctx->req_batch;
		atomic_add((int)ctx->req_batch, &ctx->reqs_available);
	}
	local_irq_restore(flags);
}

void refill_reqs_available(struct kioctx *ctx, unsigned head, unsigned tail)
{
	/* The program can write head; clamp it. */
	head %= ctx->nr_events;
	unsigned events_in_ring;
	if (head <= tail)
		events_in_ring = tail - head;
	else
		events_in_ring = ctx->nr_events - (head - tail);

	unsigned completed = ctx->completed_events;
	if (events_in_ring < completed)
		completed -= events_in_ring;
	else
		completed = 0;

	if (!completed)
		return;

	ctx->completed_events -= completed;
	put_reqs_available(ctx, completed);
}

} // extern "C"

namespace {

/* Where slot `pos` of the ring lies: its page and its index within that page. */
inline void ring_slot(unsigned pos, unsigned *page, unsigned *index)
{
	pos += AIO_EVENTS_OFFSET;
	*page = pos / AIO_EVENTS_PER_PAGE;
	*index = pos % AIO_EVENTS_PER_PAGE;
}

/* A request with a free-slot token, or NULL when the ring has no room or memory is short. */
struct aio_kiocb *aio_get_req(struct kioctx *ctx)
{
	if (!get_reqs_available_inline(ctx)) {
		/* Events the program consumed by moving head give their tokens back here. */
		spin_lock_irq(&ctx->completion_lock);
		if (ctx->completed_events) {
			auto *ring = static_cast<struct aio_ring *>(kmap_atomic(ctx->ring_pages[0]));
			unsigned head = READ_ONCE(ring->head);
			kunmap_atomic(ring);
			refill_reqs_available(ctx, head, ctx->tail);
		}
		spin_unlock_irq(&ctx->completion_lock);
		if (!get_reqs_available(ctx))
			return nullptr;
	}

	auto *req = static_cast<struct aio_kiocb *>(kmem_cache_alloc(aio_kiocb_cachep, GFP_KERNEL));
	if (unlikely(!req)) {
		put_reqs_available(ctx, 1);
		return nullptr;
	}
	/*
	 * The request starts out zeroed: the fields the submission sets before
	 * anything reads them (the file, the position, the completion, the
	 * flags, the user's iocb and data) are set there, once; the others are
	 * cleared here.
	 */
	req->common.private_ = nullptr;
	req->ki_cancel = nullptr;
	req->ki_eventfd = nullptr;

	percpu_ref_get(&ctx->reqs);
	INIT_LIST_HEAD(&req->ki_list);
	req->ki_ctx = ctx;
	return req;
}

void kiocb_free(struct aio_kiocb *req)
{
	if (req->common.ki_filp)
		fput(req->common.ki_filp);
	if (req->ki_eventfd)
		eventfd_ctx_put(req->ki_eventfd);
	kmem_cache_free(aio_kiocb_cachep, req);
}

/* Restart codes cannot be honoured for a batch of asynchronous requests. */
inline long aio_ret(long ret)
{
	switch (ret) {
	case -ERESTARTSYS:
	case -ERESTARTNOINTR:
	case -ERESTARTNOHAND:
	case -ERESTART_RESTARTBLOCK:
		return -EINTR;
	default:
		return ret;
	}
}

/* The iterator over the request's memory, in line in the read and write submissions. */
__always_inline long aio_setup_rw(int rw, const struct iocb *iocb, struct iovec **iovec, bool vectored, bool compat,
		  struct iov_iter *iter)
{
	void __user *buf = reinterpret_cast<void __user *>((unsigned long)iocb->aio_buf);
	size_t len = (size_t)iocb->aio_nbytes;

	if (!vectored) {
		long ret = import_single_range_inline(rw, buf, len, *iovec, iter);
		*iovec = nullptr;
		return ret;
	}
	/* The entry count in full: one past 32 bits must not pass as a small vector. */
	if (unlikely(len > UIO_MAXIOV))
		return -EINVAL;
	if (compat)
		return compat_import_iovec(rw, static_cast<const struct compat_iovec __user *>(buf),
					   (unsigned)len, UIO_FASTIOV, iovec, iter);
	return import_iovec(rw, static_cast<const struct iovec __user *>(buf), (unsigned)len, UIO_FASTIOV,
			    iovec, iter);
}

/* Delivers a result the file gave synchronously; -EIOCBQUEUED means it will call aio_complete itself. */
long aio_rw_ret(struct kiocb *req, long ret)
{
	if (ret == -EIOCBQUEUED)
		return ret;
	req->ki_complete(req, aio_ret(ret), 0);
	return 0;
}

__always_inline long aio_read(struct kiocb *req, const struct iocb *iocb, bool vectored, bool compat)
{
	struct iovec inline_vecs[UIO_FASTIOV], *iovec = inline_vecs;
	struct iov_iter iter;
	struct file *file = req->ki_filp;

	if (unlikely(!(file->f_mode & FM_READ)))
		return -EBADF;
	if (unlikely(!file->f_op->read_iter))
		return -EINVAL;

	long ret = aio_setup_rw(READ, iocb, &iovec, vectored, compat, &iter);
	if (ret)
		return ret;
	ret = rw_inline::verify_area(READ, file, &req->ki_pos, iov_iter_count(&iter));
	if (!ret)
		ret = aio_rw_ret(req, file->f_op->read_iter(req, &iter));
	if (iovec)	/* null unless the vector was allocated */
		kfree(iovec);
	return ret;
}

long aio_write(struct kiocb *req, const struct iocb *iocb, bool vectored, bool compat)
{
	struct iovec inline_vecs[UIO_FASTIOV], *iovec = inline_vecs;
	struct iov_iter iter;
	struct file *file = req->ki_filp;

	if (unlikely(!(file->f_mode & FM_WRITE)))
		return -EBADF;
	if (unlikely(!file->f_op->write_iter))
		return -EINVAL;

	long ret = aio_setup_rw(WRITE, iocb, &iovec, vectored, compat, &iter);
	if (ret)
		return ret;
	ret = rw_inline::verify_area(WRITE, file, &req->ki_pos, iov_iter_count(&iter));
	if (!ret) {
		/* Released by aio_complete, which may run in another context. */
		req->ki_flags |= IOCB_WRITE;
		if (S_ISREG(file_inode(file)->i_mode))
			__sb_start_write(file_inode(file)->i_sb, SB_FREEZE_WRITE, true);
		ret = aio_rw_ret(req, file->f_op->write_iter(req, &iter));
	}
	if (iovec)	/* null unless the vector was allocated */
		kfree(iovec);
	return ret;
}

/* user_iocb's 64 bytes passed the user range check (fetch_iocb copied iocb from there). */
long io_submit_one(struct kioctx *ctx, struct iocb __user *user_iocb, const struct iocb *iocb, bool compat)
{
	if (unlikely(iocb->aio_reserved1 || iocb->aio_reserved2)) {
		pr_debug("EINVAL: reserve field set\n");
		return -EINVAL;
	}
	/* The byte count must not look negative to a signed size. */
	if (unlikely((long long)iocb->aio_nbytes < 0)) {
		pr_debug("EINVAL: overflow check\n");
		return -EINVAL;
	}

	struct aio_kiocb *req = aio_get_req(ctx);
	if (unlikely(!req))
		return -EAGAIN;

	long ret;
	req->common.ki_filp = fget_counted(iocb->aio_fildes, FM_PATH);	/* fget, in line */
	if (unlikely(!req->common.ki_filp)) {
		ret = -EBADF;
		goto out_put_req;
	}
	req->common.ki_pos = iocb->aio_offset;
	req->common.ki_complete = aio_complete;
	req->common.ki_flags = rw_inline::request_flags(req->common.ki_filp);

	if (iocb->aio_flags & IOCB_FLAG_RESFD) {
		struct eventfd_ctx *ev = eventfd_ctx_fdget((int)iocb->aio_resfd);
		if (IS_ERR(ev)) {
			ret = PTR_ERR(ev);
			goto out_put_req;
		}
		req->ki_eventfd = ev;
		req->common.ki_flags |= IOCB_EVENTFD;
	}

	/* The block's range was checked when it was copied in (fetch_iocb): the store needs only its fault test. */
	if (unlikely(__put_user(0U, &user_iocb->aio_key))) {
		pr_debug("EFAULT: aio_key\n");
		ret = -EFAULT;
		goto out_put_req;
	}
	req->ki_user_iocb = user_iocb;
	req->ki_user_data = iocb->aio_data;

	{
		struct file *file = get_file(req->common.ki_filp);
		const unsigned int op = iocb->aio_lio_opcode;
		switch (op) {
		case IOCB_CMD_PREAD:
		case IOCB_CMD_PREADV:
			/* One call site for both reads, so that the read's body is in line here. */
			ret = aio_read(&req->common, iocb, op == IOCB_CMD_PREADV, compat);
			break;
		case IOCB_CMD_PWRITE:
			ret = aio_write(&req->common, iocb, false, compat);
			break;
		case IOCB_CMD_PWRITEV:
			ret = aio_write(&req->common, iocb, true, compat);
			break;
		default:
			pr_debug("invalid aio operation %d\n", iocb->aio_lio_opcode);
			ret = -EINVAL;
			break;
		}
		fput(file);
	}

	if (ret && ret != -EIOCBQUEUED)
		goto out_put_req;
	return 0;

out_put_req:
	put_reqs_available(ctx, 1);
	percpu_ref_put(&ctx->reqs);
	kiocb_free(req);
	return ret;
}

/* Copies up to nr events out of the ring; the count, or -EFAULT with the ring unchanged. */
long aio_read_events_ring(struct kioctx *ctx, struct io_event __user *event, long nr)
{
	long ret = 0;

	mutex_lock(&ctx->ring_lock);

	auto *ring = static_cast<struct aio_ring *>(kmap_atomic(ctx->ring_pages[0]));
	unsigned head = READ_ONCE(ring->head);
	unsigned tail = READ_ONCE(ring->tail);
	kunmap_atomic(ring);

	/* The events up to tail are seen once tail is. */
	smp_rmb();

	pr_debug("h%u t%u m%u\n", head, tail, ctx->nr_events);

	if (head == tail)
		goto out;

	head %= ctx->nr_events;
	tail %= ctx->nr_events;

	while (ret < nr) {
		long avail = (long)((head <= tail ? tail : ctx->nr_events) - head);
		if (head == tail)
			break;

		unsigned pg, idx;
		ring_slot(head, &pg, &idx);
		avail = min_t(long, avail, nr - ret);
		avail = min_t(long, avail, (long)(AIO_EVENTS_PER_PAGE - idx));

		auto *ev = static_cast<struct io_event *>(kmap(ctx->ring_pages[pg]));
		unsigned long copy_ret = copy_to_user(event + ret, ev + idx, sizeof(*ev) * (size_t)avail);
		kunmap(ctx->ring_pages[pg]);

		if (unlikely(copy_ret)) {
			ret = -EFAULT;
			goto out;
		}

		ret += avail;
		head += (unsigned)avail;
		head %= ctx->nr_events;
	}

	ring = static_cast<struct aio_ring *>(kmap_atomic(ctx->ring_pages[0]));
	WRITE_ONCE(ring->head, head);
	kunmap_atomic(ring);

	pr_debug("%li  h%u t%u\n", ret, head, tail);
out:
	mutex_unlock(&ctx->ring_lock);
	return ret;
}

/* One attempt: true when it is time to stop waiting (enough events, or an error). */
bool aio_read_events(struct kioctx *ctx, long min_nr, long nr, struct io_event __user *event, long *i)
{
	long ret = aio_read_events_ring(ctx, event + *i, nr - *i);

	if (ret > 0)
		*i += ret;

	if (unlikely(atomic_read(&ctx->dead)))
		ret = -EINVAL;

	if (!*i)
		*i = ret;

	return ret < 0 || *i >= min_nr;
}

long read_events(struct kioctx *ctx, long min_nr, long nr, struct io_event __user *event, ktime_t until)
{
	long ret = 0;

	/*
	 * No limit waits for ever; a zero limit makes one attempt. Otherwise
	 * sleep on ctx->wait with an absolute monotonic deadline, so that
	 * early wake-ups do not stretch the total wait.
	 */
	if (until == 0) {
		aio_read_events(ctx, min_nr, nr, event, &ret);
		return ret;
	}

	ktime_t deadline = 0;
	if (until != KTIME_MAX)
		deadline = ktime_add_safe(ktime_get(), until);

	bool timed_out = false;
	for (;;) {
		unsigned seen_tail = READ_ONCE(ctx->tail);
		if (aio_read_events(ctx, min_nr, nr, event, &ret))
			break;
		if (timed_out || signal_pending(current))
			break;

		DEFINE_WAIT(wait);
		prepare_to_wait(&ctx->wait, &wait, TASK_INTERRUPTIBLE);
		/* A completion between the attempt and the enqueue must not be slept through. */
		if (READ_ONCE(ctx->tail) == seen_tail && !atomic_read(&ctx->dead) && !signal_pending(current)) {
			if (until == KTIME_MAX) {
				schedule();
			} else {
				ktime_t expires = deadline;
				if (!schedule_hrtimeout_range(&expires, current->timer_slack_ns, HRTIMER_MODE_ABS))
					timed_out = true;
			}
		}
		finish_wait(&ctx->wait, &wait);
	}
	return ret;
}

/*
 * The 64-byte control block copied in as its eight words, under one range
 * check and in one opening of the user-access window: a fault in any of
 * them fails the copy, as it fails copy_from_user; without the string move
 * of the block copy, every submission's fixed-size record is eight loads.
 */
__always_inline bool fetch_iocb(struct iocb *dst, const struct iocb __user *src)
{
	static_assert(sizeof(struct iocb) == 8 * sizeof(u64));
	if (unlikely(!access_ok(VERIFY_READ, src, sizeof(*src))))
		return false;

	const u64 __user *from = reinterpret_cast<const u64 __user *>(src);
	u64 words[8];
	int err = 0;
	user_access_begin();
#pragma GCC unroll 8
	for (unsigned int k = 0; k < 8; k++)
		err |= __uaccess_get_in_window(&words[k], from + k);
	user_access_end();
	__builtin_memcpy(dst, words, sizeof(words));
	return !err;
}

} // namespace

int kiocb_cancel(struct aio_kiocb *kiocb)
{
	/* Only one caller may run the cancel function, and never once it is marked cancelled. */
	kiocb_cancel_fn *cancel = AtomicRef(kiocb->ki_cancel).load();
	do {
		if (!cancel || cancel == KIOCB_CANCELLED)
			return -EINVAL;
	} while (!AtomicRef(kiocb->ki_cancel).compare_exchange(cancel, KIOCB_CANCELLED));

	return cancel(&kiocb->common);
}

extern "C" {

void kiocb_set_cancel_fn(struct kiocb *iocb, kiocb_cancel_fn *cancel)
{
	struct aio_kiocb *req = container_of(iocb, struct aio_kiocb, common);
	struct kioctx *ctx = req->ki_ctx;

	SpinLockIrqSave guard(ctx->ctx_lock);
	if (list_empty(&req->ki_list))
		list_add(&req->ki_list, &ctx->active_reqs);
	req->ki_cancel = cancel;
}
EXPORT_SYMBOL(kiocb_set_cancel_fn);

void aio_complete(struct kiocb *kiocb, long res, long res2)
{
	struct aio_kiocb *iocb = container_of(kiocb, struct aio_kiocb, common);
	struct kioctx *ctx = iocb->ki_ctx;

	/* A synchronous request never comes here. */
	BUG_ON(is_sync_kiocb(kiocb));

	if (kiocb->ki_flags & IOCB_WRITE) {
		struct file *file = kiocb->ki_filp;
		if (S_ISREG(file_inode(file)->i_mode))
			__sb_end_write(file_inode(file)->i_sb, SB_FREEZE_WRITE);
	}

	if (!list_empty_careful(&iocb->ki_list)) {
		SpinLockIrqSave guard(ctx->ctx_lock);
		list_del_init(&iocb->ki_list);
	}

	/*
	 * Completions may come from any context; completion_lock serialises
	 * the tail; its uncontended turns are in line, the owner exchange
	 * alone for a completion that runs pinned already (inside a queue run).
	 */
	const bool pinned = rt_spin_lock_maybe_pinned_inline(&ctx->completion_lock);

	unsigned tail = ctx->tail;
	unsigned pg, idx;
	ring_slot(tail, &pg, &idx);

	/*
	 * The ring pages are written through their direct-map addresses, with
	 * no atomic mapping: this system has no high memory, and under
	 * completion_lock no migration replaces a ring page.
	 */
	auto *ev_page = static_cast<struct io_event *>(page_address(ctx->ring_pages[pg]));
	struct io_event *event = ev_page + idx;
	event->obj = (u64)(unsigned long)iocb->ki_user_iocb;
	event->data = iocb->ki_user_data;
	event->res = res;
	event->res2 = res2;

	pr_debug("%p[%u]: %p: %p %llx %lx %lx\n", ctx, tail, iocb, iocb->ki_user_iocb,
		 (unsigned long long)iocb->ki_user_data, res, res2);

	if (++tail >= ctx->nr_events)
		tail = 0;

	/* The event is visible before the tail that publishes it. */
	smp_wmb();

	ctx->tail = tail;

	auto *ring = static_cast<struct aio_ring *>(page_address(ctx->ring_pages[0]));
	unsigned head = READ_ONCE(ring->head);
	WRITE_ONCE(ring->tail, tail);

	ctx->completed_events++;
	if (ctx->completed_events > 1)
		refill_reqs_available(ctx, head, tail);
	rt_spin_unlock_maybe_pinned_inline(&ctx->completion_lock, pinned);

	pr_debug("added to ring %p at [%u]\n", iocb, tail);

	if (iocb->ki_eventfd)
		eventfd_signal(iocb->ki_eventfd, 1);

	kiocb_free(iocb);

	/* Orders the tail update against a waiter's enqueue in read_events. */
	smp_mb();

	if (waitqueue_active(&ctx->wait))
		wake_up(&ctx->wait);

	percpu_ref_put(&ctx->reqs);
}
EXPORT_SYMBOL(aio_complete);

long do_io_submit(aio_context_t ctx_id, long nr, struct iocb __user *__user *iocbpp, bool compat)
{
	if (unlikely(nr < 0))
		return -EINVAL;

	if (unlikely(nr > LONG_MAX / (long)sizeof(*iocbpp)))
		nr = LONG_MAX / (long)sizeof(*iocbpp);

	if (unlikely(!access_ok(VERIFY_READ, iocbpp, (unsigned long)nr * sizeof(*iocbpp))))
		return -EFAULT;

	struct kioctx *ctx = lookup_ioctx(ctx_id);
	if (unlikely(!ctx)) {
		pr_debug("EINVAL: invalid context id\n");
		return -EINVAL;
	}

	/* The batch's block I/O reaches the devices together. */
	struct blk_plug plug;
	blk_start_plug_inline(&plug);
	long i, ret = 0;
	for (i = 0; i < nr; i++) {
		struct iocb __user *user_iocb;
		struct iocb tmp;

		if (unlikely(__get_user(user_iocb, iocbpp + i))) {
			ret = -EFAULT;
			break;
		}
		if (unlikely(!fetch_iocb(&tmp, user_iocb))) {
			ret = -EFAULT;
			break;
		}
		ret = io_submit_one(ctx, user_iocb, &tmp, compat);
		if (ret)
			break;
	}
	blk_finish_plug_inline(&plug);

	percpu_ref_put(&ctx->users);
	return i ? i : ret;
}

SYSCALL_DEFINE3(io_submit, aio_context_t, ctx_id, long, nr, struct iocb __user *__user *, iocbpp)
{
	return do_io_submit(ctx_id, nr, iocbpp, false);
}

SYSCALL_DEFINE3(io_cancel, aio_context_t, ctx_id, struct iocb __user *, iocb, struct io_event __user *, result)
{
	(void)result; /* the event of a cancelled request still arrives through the ring */
	u32 key;
	if (unlikely(get_user(key, &iocb->aio_key)))
		return -EFAULT;

	struct kioctx *ctx = lookup_ioctx(ctx_id);
	if (unlikely(!ctx))
		return -EINVAL;

	long ret = -EINVAL;
	spin_lock_irq(&ctx->ctx_lock);
	if (key == 0) {
		struct aio_kiocb *kiocb;
		list_for_each_entry(kiocb, &ctx->active_reqs, ki_list) {
			if (kiocb->ki_user_iocb == iocb) {
				ret = kiocb_cancel(kiocb);
				break;
			}
		}
	}
	spin_unlock_irq(&ctx->ctx_lock);

	if (!ret)
		ret = -EINPROGRESS;

	percpu_ref_put(&ctx->users);
	return ret;
}

SYSCALL_DEFINE5(io_getevents, aio_context_t, ctx_id, long, min_nr, long, nr, struct io_event __user *, events,
		struct timespec __user *, timeout)
{
	struct kioctx *ioctx = lookup_ioctx(ctx_id);
	if (unlikely(!ioctx))
		return -EINVAL;

	long ret = -EINVAL;
	if (likely(min_nr <= nr && min_nr >= 0)) {
		ktime_t until = KTIME_MAX;
		struct timespec ts;
		if (timeout) {
			if (unlikely(copy_from_user(&ts, timeout, sizeof(ts)))) {
				ret = -EFAULT;
				goto out;
			}
			/*
			 * Past about 292 years the limit is no limit, and so is a
			 * nanosecond count that carries the sum past the range. A
			 * negative limit has already passed: one attempt, as for 0
			 * (read_events' saturating deadline would make it endless).
			 */
			if (ts.tv_sec < 0) {
				until = 0;
			} else if (ts.tv_sec < 9223372036LL) {
				s64 ns;
				if (__builtin_add_overflow(ts.tv_sec * (s64)NSEC_PER_SEC, (s64)ts.tv_nsec, &ns))
					ns = KTIME_MAX;
				until = ns < 0 ? 0 : ns;
			}
		}
		ret = read_events(ioctx, min_nr, nr, events, until);
		if (!ret && signal_pending(current))
			ret = -EINTR;
	}
out:
	percpu_ref_put(&ioctx->users);
	return ret;
}

} // extern "C"
