/*
 * User-fault descriptors: a monitor thread takes over missing-page faults in
 * ranges of its own anonymous memory. A thread touching such a page queues
 * a message on the context and sleeps; the monitor reads the message, fills
 * the page (copy or zero page) and the fill wakes the faulting threads of its
 * range, whose retried fault then finds the page.
 *
 * Queues: fault_pending_wqh holds faults not yet read, fault_wqh those read
 * and not yet woken; the pending queue's lock guards both. fd_wqh holds the
 * monitor's readers and pollers; its lock is taken before the pending one.
 * A fault waiter lives on the faulting thread's stack: a waker takes it off
 * its queue only when its wake-up succeeded, otherwise the thread does.
 */
#include <varno/userfaultfd_k.h>
#include <varno/anon_inodes.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/file.h>
#include <varno/gup.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/mempolicy.h>
#include <varno/mm.h>
#include <varno/mm_tables.h>
#include <varno/mman.h>
#include <varno/poll.h>
#include <varno/rw.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/sched/signal.h>
#include <varno/security.h>
#include <varno/seq_file.h>
#include <varno/seqlock.h>
#include <varno/slab.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>

static_assert(UFFD_API_IOCTLS == 0x8000000000000003ULL);
static_assert(UFFD_API_RANGE_IOCTLS == 0x1c);
static_assert(offsetof(struct uffd_msg, arg.pagefault.address) == 16);
static_assert(sizeof(struct uffdio_api) == 24 && sizeof(struct uffdio_register) == 32);
static_assert(sizeof(struct uffdio_copy) == 40 && sizeof(struct uffdio_zeropage) == 32);

enum userfaultfd_state {
	UFFD_STATE_WAIT_API = 0,
	UFFD_STATE_RUNNING = 1,
};

struct userfaultfd_ctx {
	wait_queue_head_t fault_pending_wqh;
	wait_queue_head_t fault_wqh;
	wait_queue_head_t fd_wqh;
	seqcount_t refile_seq;
	atomic_t refcount;
	unsigned int flags;
	enum userfaultfd_state state;
	bool released;
	struct mm_struct *mm;
};

struct userfaultfd_wait_queue {
	struct uffd_msg msg;
	wait_queue_t wq;
	struct userfaultfd_ctx *ctx;
	bool waken;
};

struct userfaultfd_wake_range {
	unsigned long start;
	unsigned long len; /* 0: every fault */
};

static struct kmem_cache *userfaultfd_ctx_cachep;

namespace {

constexpr struct vm_userfaultfd_ctx kNoUffdCtx = { nullptr };
constexpr unsigned long kUffdFlags = VM_UFFD_MISSING | VM_UFFD_WP;

void userfaultfd_ctx_get(struct userfaultfd_ctx *ctx)
{
	/* Only ever taken beside another reference (the file's, through a registered area). */
	BUG_ON(atomic_inc_return(&ctx->refcount) < 2);
}

void userfaultfd_ctx_put(struct userfaultfd_ctx *ctx)
{
	if (atomic_dec_and_test(&ctx->refcount)) {
		BUG_ON(!list_empty(&ctx->fault_pending_wqh.task_list));
		BUG_ON(!list_empty(&ctx->fault_wqh.task_list));
		BUG_ON(!list_empty(&ctx->fd_wqh.task_list));
		mmdrop(ctx->mm);
		kmem_cache_free(userfaultfd_ctx_cachep, ctx);
	}
}

/* An area has a context exactly when it carries one of the tracking flags. */
void check_area(struct vm_area_struct *vma)
{
	BUG_ON(!!vma->vm_userfaultfd_ctx.ctx ^ !!(vma->vm_flags & kUffdFlags));
}

int userfaultfd_wake_function(wait_queue_t *wq, unsigned int mode, int, void *key)
{
	const auto *range = static_cast<const struct userfaultfd_wake_range *>(key);
	auto *uwq = container_of(wq, struct userfaultfd_wait_queue, wq);
	unsigned long address = (unsigned long)uwq->msg.arg.pagefault.address;

	if (range->len && (address < range->start || address - range->start >= range->len))
		return 0;
	WRITE_ONCE(uwq->waken, true);
	int ret = wake_up_state(static_cast<struct task_struct *>(wq->private_data), mode);
	/* Woken once: off the queue. A thread not asleep yet sees waken and takes itself off. */
	if (ret)
		list_del_init(&wq->task_list);
	return ret;
}

struct uffd_msg userfault_msg(unsigned long address, unsigned int flags, unsigned long reason)
{
	struct uffd_msg msg;

	memset(&msg, 0, sizeof(msg));
	msg.event = UFFD_EVENT_PAGEFAULT;
	msg.arg.pagefault.address = address;
	if (flags & FAULT_FLAG_WRITE)
		msg.arg.pagefault.flags |= UFFD_PAGEFAULT_FLAG_WRITE;
	if (reason & VM_UFFD_WP)
		msg.arg.pagefault.flags |= UFFD_PAGEFAULT_FLAG_WP;
	return msg;
}

/* Whether the page is still missing: any level absent, or an empty last entry. */
bool userfaultfd_must_wait(struct userfaultfd_ctx *ctx, unsigned long address)
{
	struct mm_struct *mm = ctx->mm;

	BUG_ON(!rwsem_is_locked(&mm->mmap_sem));
	pgd_t *pgd = pgd_offset(mm, address);
	if (!pgd_present(*pgd))
		return true;
	pud_t *pud = pud_offset(pgd, address);
	if (!pud_present(*pud))
		return true;
	pmd_t *pmd = pmd_offset(pud, address);
	pmd_t pmdval = *pmd;
	barrier();
	if (!pmd_present(pmdval))
		return true;
	if (pmd_large(pmdval))
		return false;
	pte_t *pte = pte_offset_map(pmd, address);
	/* Accessed and dirty bits alone do not make a page. */
	bool ret = pte_none(pte_mkold(pte_mkclean(*pte)));
	pte_unmap(pte);
	return ret;
}

void __wake_userfault(struct userfaultfd_ctx *ctx, struct userfaultfd_wake_range *range)
{
	SpinLockIrq guard(ctx->fault_pending_wqh.lock);
	if (waitqueue_active(&ctx->fault_pending_wqh))
		__wake_up_locked_key(&ctx->fault_pending_wqh, TASK_NORMAL, range);
	if (waitqueue_active(&ctx->fault_wqh))
		__wake_up_locked_key(&ctx->fault_wqh, TASK_NORMAL, range);
}

void wake_userfault(struct userfaultfd_ctx *ctx, struct userfaultfd_wake_range *range)
{
	unsigned int seq;
	bool need_wakeup;

	/* The filled page tables must be visible before the queues are looked at without the lock. */
	smp_mb();
	/* A read moving a fault between the queues leaves both empty for a moment: look again then. */
	do {
		seq = read_seqcount_begin(&ctx->refile_seq);
		need_wakeup = waitqueue_active(&ctx->fault_pending_wqh) || waitqueue_active(&ctx->fault_wqh);
	} while (read_seqcount_retry(&ctx->refile_seq, seq));
	if (need_wakeup)
		__wake_userfault(ctx, range);
}

int userfaultfd_release(struct inode *, struct file *file)
{
	struct userfaultfd_ctx *ctx = static_cast<struct userfaultfd_ctx *>(file->private_data);
	struct mm_struct *mm = ctx->mm;
	struct userfaultfd_wake_range range = { 0, 0 };

	/* Set before the write lock: faults that already passed the check are flushed by taking it. */
	WRITE_ONCE(ctx->released, true);
	if (mmget_not_zero(mm)) {
		down_write(&mm->mmap_sem);
		struct vm_area_struct *prev = nullptr;
		for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
			check_area(vma);
			if (vma->vm_userfaultfd_ctx.ctx != ctx) {
				prev = vma;
				continue;
			}
			unsigned long new_flags = vma->vm_flags & ~kUffdFlags;
			prev = vma_merge(mm, prev, vma->vm_start, vma->vm_end, new_flags, vma->anon_vma, vma->vm_file,
					 vma->vm_pgoff, vma_policy(vma), kNoUffdCtx);
			if (prev)
				vma = prev;
			else
				prev = vma;
			vma->vm_flags = new_flags;
			vma->vm_userfaultfd_ctx = kNoUffdCtx;
		}
		up_write(&mm->mmap_sem);
		mmput(mm);
	}

	spin_lock_irq(&ctx->fault_pending_wqh.lock);
	__wake_up_locked_key(&ctx->fault_pending_wqh, TASK_NORMAL, &range);
	__wake_up_locked_key(&ctx->fault_wqh, TASK_NORMAL, &range);
	spin_unlock_irq(&ctx->fault_pending_wqh.lock);

	__wake_up(&ctx->fd_wqh, TASK_NORMAL, 0, (void *)(unsigned long)POLLHUP);
	userfaultfd_ctx_put(ctx);
	return 0;
}

/* The oldest unread fault (the tail: faults are queued at the head); the pending lock is held. */
struct userfaultfd_wait_queue *find_userfault(struct userfaultfd_ctx *ctx)
{
	BUG_ON(!spin_is_locked(&ctx->fault_pending_wqh.lock));
	if (!waitqueue_active(&ctx->fault_pending_wqh))
		return nullptr;
	wait_queue_t *wq = list_last_entry(&ctx->fault_pending_wqh.task_list, wait_queue_t, task_list);
	return container_of(wq, struct userfaultfd_wait_queue, wq);
}

unsigned int userfaultfd_poll(struct file *file, poll_table *wait)
{
	struct userfaultfd_ctx *ctx = static_cast<struct userfaultfd_ctx *>(file->private_data);

	poll_wait(file, &ctx->fd_wqh, wait);
	switch (READ_ONCE(ctx->state)) {
	case UFFD_STATE_WAIT_API:
		return POLLERR;
	case UFFD_STATE_RUNNING:
		/* A blocking reader could be left waiting by a fault woken between poll and read. */
		if (!(file->f_flags & O_NONBLOCK))
			return POLLERR;
		/* Pairs with the barrier-free queueing of a fault before it wakes fd_wqh. */
		smp_mb();
		return waitqueue_active(&ctx->fault_pending_wqh) ? POLLIN : 0;
	}
	WARN_ON_ONCE(1);
	return POLLERR;
}

/* One message: moves the oldest pending fault to the read queue. 0, -EAGAIN or -ERESTARTSYS. */
ssize_t userfaultfd_ctx_read(struct userfaultfd_ctx *ctx, bool no_wait, struct uffd_msg *msg)
{
	ssize_t ret;
	wait_queue_t wait;

	init_waitqueue_entry(&wait, current);
	spin_lock_irq(&ctx->fd_wqh.lock);
	__add_wait_queue(&ctx->fd_wqh, &wait);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		spin_lock(&ctx->fault_pending_wqh.lock);
		struct userfaultfd_wait_queue *uwq = find_userfault(ctx);
		if (uwq) {
			/* Both queues are briefly empty here: wakers look again while the count is odd. */
			write_seqcount_begin(&ctx->refile_seq);
			list_del(&uwq->wq.task_list);
			__add_wait_queue(&ctx->fault_wqh, &uwq->wq);
			write_seqcount_end(&ctx->refile_seq);
			*msg = uwq->msg;
			spin_unlock(&ctx->fault_pending_wqh.lock);
			ret = 0;
			break;
		}
		spin_unlock(&ctx->fault_pending_wqh.lock);
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		if (no_wait) {
			ret = -EAGAIN;
			break;
		}
		spin_unlock_irq(&ctx->fd_wqh.lock);
		schedule();
		spin_lock_irq(&ctx->fd_wqh.lock);
	}
	__remove_wait_queue(&ctx->fd_wqh, &wait);
	__set_current_state(TASK_RUNNING);
	spin_unlock_irq(&ctx->fd_wqh.lock);
	return ret;
}

ssize_t userfaultfd_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	struct userfaultfd_ctx *ctx = static_cast<struct userfaultfd_ctx *>(file->private_data);
	bool no_wait = file->f_flags & O_NONBLOCK;
	ssize_t ret = 0;
	struct uffd_msg msg;

	if (READ_ONCE(ctx->state) == UFFD_STATE_WAIT_API)
		return -EINVAL;
	for (;;) {
		if (count < sizeof(msg))
			return ret ? ret : -EINVAL;
		ssize_t one = userfaultfd_ctx_read(ctx, no_wait, &msg);
		if (one < 0)
			return ret ? ret : one;
		if (copy_to_user(buf, &msg, sizeof(msg)))
			return ret ? ret : -EFAULT;
		ret += sizeof(msg);
		buf += sizeof(msg);
		count -= sizeof(msg);
		/* Only the first message is waited for. */
		no_wait = true;
	}
}

int validate_range(struct mm_struct *mm, u64 start, u64 len)
{
	u64 task_size = mm->task_size;

	if ((start & ~PAGE_MASK) || (len & ~PAGE_MASK) || !len)
		return -EINVAL;
	if (start < mmap_min_addr || start >= task_size || len > task_size - start)
		return -EINVAL;
	return 0;
}

/* Checks every area overlapping [start, end) from vma on: none with its own operations, none of another context. */
int check_areas(struct userfaultfd_ctx *ctx, struct vm_area_struct *vma, unsigned long end, bool other_ctx_busy)
{
	for (struct vm_area_struct *cur = vma; cur && cur->vm_start < end; cur = cur->vm_next) {
		check_area(cur);
		if (cur->vm_ops)
			return -EINVAL;
		if (other_ctx_busy && cur->vm_userfaultfd_ctx.ctx && cur->vm_userfaultfd_ctx.ctx != ctx)
			return -EBUSY;
	}
	return 0;
}

/*
 * Gives the parts of the areas inside [start, end) the flags set_flags (after
 * clearing kUffdFlags) and the context new_ctx: merged with their neighbours
 * where possible, split at the range's ends otherwise. Areas for which skip()
 * holds are left alone. The map lock is held for writing.
 */
template <typename Skip>
int retag_areas(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev, unsigned long start,
		unsigned long end, unsigned long set_flags, struct vm_userfaultfd_ctx new_ctx, Skip skip)
{
	int ret = 0;

	if (vma->vm_start < start)
		prev = vma;
	do {
		if (skip(vma)) {
			prev = vma;
			start = vma->vm_end;
			vma = vma->vm_next;
			continue;
		}
		unsigned long vma_end = min(end, vma->vm_end);
		unsigned long new_flags = (vma->vm_flags & ~kUffdFlags) | set_flags;
		if (start < vma->vm_start)
			start = vma->vm_start;
		struct vm_area_struct *merged =
			vma_merge(mm, prev, start, vma_end, new_flags, vma->anon_vma, vma->vm_file,
				  vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT), vma_policy(vma), new_ctx);
		if (merged) {
			vma = merged;
		} else {
			if (vma->vm_start < start) {
				ret = split_vma(mm, vma, start, 1);
				if (ret)
					break;
			}
			if (vma->vm_end > end) {
				ret = split_vma(mm, vma, end, 0);
				if (ret)
					break;
			}
		}
		vma->vm_flags = new_flags;
		vma->vm_userfaultfd_ctx = new_ctx;
		prev = vma;
		start = vma->vm_end;
		vma = vma->vm_next;
	} while (vma && vma->vm_start < end);
	return ret;
}

/*
 * Checks the range [start, start + len) of the context's map and retags the
 * areas inside it (see check_areas and retag_areas) under the map lock.
 */
template <typename Skip>
int retag_range(struct userfaultfd_ctx *ctx, u64 ustart, u64 ulen, bool other_ctx_busy, unsigned long set_flags,
		struct vm_userfaultfd_ctx new_ctx, Skip skip)
{
	struct mm_struct *mm = ctx->mm;
	int ret = validate_range(mm, ustart, ulen);
	if (ret)
		return ret;
	unsigned long start = ustart, end = start + ulen;

	if (!mmget_not_zero(mm))
		return -ENOMEM;
	down_write(&mm->mmap_sem);
	struct vm_area_struct *prev;
	struct vm_area_struct *vma = find_vma_prev(mm, start, &prev);
	if (!vma)
		ret = -ENOMEM;
	else if (vma->vm_start >= end)
		ret = -EINVAL;
	else
		ret = check_areas(ctx, vma, end, other_ctx_busy);
	if (!ret)
		ret = retag_areas(mm, vma, prev, start, end, set_flags, new_ctx, skip);
	up_write(&mm->mmap_sem);
	mmput(mm);
	return ret;
}

int userfaultfd_register(struct userfaultfd_ctx *ctx, unsigned long arg)
{
	auto *user_reg = reinterpret_cast<struct uffdio_register __user *>(arg);
	struct uffdio_register reg;

	if (copy_from_user(&reg, user_reg, sizeof(reg) - sizeof(u64)))
		return -EFAULT;
	if (!reg.mode || (reg.mode & ~(UFFDIO_REGISTER_MODE_MISSING | UFFDIO_REGISTER_MODE_WP)))
		return -EINVAL;
	/* Write-protect tracking is not offered. */
	if (reg.mode & UFFDIO_REGISTER_MODE_WP)
		return -EINVAL;
	unsigned long vm_flags = VM_UFFD_MISSING;
	int ret = retag_range(ctx, reg.range.start, reg.range.len, true, vm_flags, (struct vm_userfaultfd_ctx){ ctx },
			      [ctx, vm_flags](struct vm_area_struct *v) {
				      return v->vm_userfaultfd_ctx.ctx == ctx && (v->vm_flags & vm_flags) == vm_flags;
			      });
	if (!ret && put_user((u64)UFFD_API_RANGE_IOCTLS, &user_reg->ioctls))
		ret = -EFAULT;
	return ret;
}

int userfaultfd_unregister(struct userfaultfd_ctx *ctx, unsigned long arg)
{
	struct uffdio_range range;

	if (copy_from_user(&range, reinterpret_cast<const void __user *>(arg), sizeof(range)))
		return -EFAULT;
	/* Faults already waiting in the range stay asleep until a wake or a fill. */
	return retag_range(ctx, range.start, range.len, false, 0, kNoUffdCtx,
			   [](struct vm_area_struct *v) { return v->vm_userfaultfd_ctx.ctx == nullptr; });
}

int userfaultfd_wake(struct userfaultfd_ctx *ctx, unsigned long arg)
{
	struct uffdio_range uffdio_wake;

	if (copy_from_user(&uffdio_wake, reinterpret_cast<const void __user *>(arg), sizeof(uffdio_wake)))
		return -EFAULT;
	int ret = validate_range(ctx->mm, uffdio_wake.start, uffdio_wake.len);
	if (ret)
		return ret;
	struct userfaultfd_wake_range range = { (unsigned long)uffdio_wake.start, (unsigned long)uffdio_wake.len };
	wake_userfault(ctx, &range);
	return 0;
}

/* After a fill of want bytes at dst that filled filled (> 0): wakes unless asked not to; 0 or -EAGAIN. */
int fill_done(struct userfaultfd_ctx *ctx, u64 dst, u64 want, ssize_t filled, bool dontwake)
{
	if (!dontwake) {
		struct userfaultfd_wake_range range = { (unsigned long)dst, (unsigned long)filled };
		wake_userfault(ctx, &range);
	}
	return (u64)filled == want ? 0 : -EAGAIN;
}

int userfaultfd_copy(struct userfaultfd_ctx *ctx, unsigned long arg)
{
	auto *user_copy = reinterpret_cast<struct uffdio_copy __user *>(arg);
	struct uffdio_copy uc;

	if (copy_from_user(&uc, user_copy, sizeof(uc) - sizeof(s64)))
		return -EFAULT;
	int ret = validate_range(ctx->mm, uc.dst, uc.len);
	if (ret)
		return ret;
	if (uc.src + uc.len <= uc.src || (uc.mode & ~UFFDIO_COPY_MODE_DONTWAKE))
		return -EINVAL;

	ssize_t filled = -EINVAL;
	if (mmget_not_zero(ctx->mm)) {
		filled = mcopy_atomic(ctx->mm, (unsigned long)uc.dst, (unsigned long)uc.src, (unsigned long)uc.len);
		mmput(ctx->mm);
	}
	if (put_user((s64)filled, &user_copy->copy))
		return -EFAULT;
	if (filled < 0)
		return (int)filled;
	BUG_ON(!filled);
	return fill_done(ctx, uc.dst, uc.len, filled, uc.mode & UFFDIO_COPY_MODE_DONTWAKE);
}

int userfaultfd_zeropage(struct userfaultfd_ctx *ctx, unsigned long arg)
{
	auto *user_zp = reinterpret_cast<struct uffdio_zeropage __user *>(arg);
	struct uffdio_zeropage zp;

	if (copy_from_user(&zp, user_zp, sizeof(zp) - sizeof(s64)))
		return -EFAULT;
	int ret = validate_range(ctx->mm, zp.range.start, zp.range.len);
	if (ret)
		return ret;
	if (zp.mode & ~UFFDIO_ZEROPAGE_MODE_DONTWAKE)
		return -EINVAL;

	ssize_t filled = -EINVAL;
	if (mmget_not_zero(ctx->mm)) {
		filled = mfill_zeropage(ctx->mm, (unsigned long)zp.range.start, (unsigned long)zp.range.len);
		mmput(ctx->mm);
	}
	if (put_user((s64)filled, &user_zp->zeropage))
		return -EFAULT;
	if (filled < 0)
		return (int)filled;
	BUG_ON(!filled);
	return fill_done(ctx, zp.range.start, zp.range.len, filled, zp.mode & UFFDIO_ZEROPAGE_MODE_DONTWAKE);
}

int userfaultfd_api(struct userfaultfd_ctx *ctx, unsigned long arg)
{
	auto *buf = reinterpret_cast<struct uffdio_api __user *>(arg);
	struct uffdio_api api;

	if (ctx->state != UFFD_STATE_WAIT_API)
		return -EINVAL;
	if (copy_from_user(&api, buf, sizeof(api)))
		return -EFAULT;
	if (api.api != UFFD_API || api.features != UFFD_API_FEATURES) {
		memset(&api, 0, sizeof(api));
		if (copy_to_user(buf, &api, sizeof(api)))
			return -EFAULT;
		return -EINVAL;
	}
	api.features = UFFD_API_FEATURES;
	api.ioctls = UFFD_API_IOCTLS;
	if (copy_to_user(buf, &api, sizeof(api)))
		return -EFAULT;
	WRITE_ONCE(ctx->state, UFFD_STATE_RUNNING);
	return 0;
}

long userfaultfd_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct userfaultfd_ctx *ctx = static_cast<struct userfaultfd_ctx *>(file->private_data);

	if (cmd != UFFDIO_API && READ_ONCE(ctx->state) == UFFD_STATE_WAIT_API)
		return -EINVAL;
	switch (cmd) {
	case UFFDIO_API:
		return userfaultfd_api(ctx, arg);
	case UFFDIO_REGISTER:
		return userfaultfd_register(ctx, arg);
	case UFFDIO_UNREGISTER:
		return userfaultfd_unregister(ctx, arg);
	case UFFDIO_WAKE:
		return userfaultfd_wake(ctx, arg);
	case UFFDIO_COPY:
		return userfaultfd_copy(ctx, arg);
	case UFFDIO_ZEROPAGE:
		return userfaultfd_zeropage(ctx, arg);
	default:
		return -EINVAL;
	}
}

void userfaultfd_show_fdinfo(struct seq_file *m, struct file *f)
{
	struct userfaultfd_ctx *ctx = static_cast<struct userfaultfd_ctx *>(f->private_data);
	unsigned long pending = 0, total = 0;
	wait_queue_t *wq;

	spin_lock_irq(&ctx->fault_pending_wqh.lock);
	list_for_each_entry(wq, &ctx->fault_pending_wqh.task_list, task_list) {
		pending++;
		total++;
	}
	list_for_each_entry(wq, &ctx->fault_wqh.task_list, task_list)
		total++;
	spin_unlock_irq(&ctx->fault_pending_wqh.lock);
	seq_printf(m, "pending:\t%lu\ntotal:\t%lu\nAPI:\t%llx:%x:%llx\n", pending, total,
		   (unsigned long long)UFFD_API, (unsigned int)UFFD_API_FEATURES,
		   (unsigned long long)(UFFD_API_IOCTLS | UFFD_API_RANGE_IOCTLS));
}

void init_once_userfaultfd_ctx(void *mem)
{
	auto *ctx = static_cast<struct userfaultfd_ctx *>(mem);

	init_waitqueue_head(&ctx->fault_pending_wqh);
	init_waitqueue_head(&ctx->fault_wqh);
	init_waitqueue_head(&ctx->fd_wqh);
	seqcount_init(&ctx->refile_seq);
}

} // namespace

constinit const struct file_operations userfaultfd_fops = {
	.llseek = noop_llseek,
	.read = userfaultfd_read,
	.poll = userfaultfd_poll,
	.unlocked_ioctl = userfaultfd_ioctl,
	.compat_ioctl = userfaultfd_ioctl,
	.release = userfaultfd_release,
	.show_fdinfo = userfaultfd_show_fdinfo,
};

int handle_userfault(struct fault_env *fe, unsigned long reason)
{
	struct mm_struct *mm = fe->vma->vm_mm;
	struct userfaultfd_ctx *ctx = fe->vma->vm_userfaultfd_ctx.ctx;
	int ret = VM_FAULT_SIGBUS;

	BUG_ON(!rwsem_is_locked(&mm->mmap_sem));
	if (!ctx)
		return ret;
	BUG_ON(ctx->mm != mm);
	BUG_ON(reason & ~kUffdFlags);
	/*
	 * A closing file: release sets the flag before it takes the map lock to
	 * take the areas back, so a fault can still find the area registered,
	 * one whose earlier attempt was woken by the close or that began just
	 * before it. A fault from user mode goes back there and is taken again,
	 * which finds the area taken back once the release has had the lock; a
	 * bus error would kill a thread whose monitor did nothing wrong. The
	 * kernel's own accesses get the bus error (their call fails): some keep
	 * the map lock across their retries and must not loop here against the
	 * release that waits for it.
	 */
	if (unlikely(READ_ONCE(ctx->released)))
		return (fe->flags & FAULT_FLAG_USER) ? VM_FAULT_NOPAGE : ret;
	if (current->flags & PF_EXITING)
		return ret;
	/* A fault that cannot drop the map lock cannot wait for the monitor. */
	if (unlikely(!(fe->flags & FAULT_FLAG_ALLOW_RETRY))) {
		BUG_ON(fe->flags & FAULT_FLAG_RETRY_NOWAIT);
		return ret;
	}
	ret = VM_FAULT_RETRY;
	if (fe->flags & FAULT_FLAG_RETRY_NOWAIT)
		return ret;

	userfaultfd_ctx_get(ctx);
	struct userfaultfd_wait_queue uwq;
	init_waitqueue_func_entry(&uwq.wq, userfaultfd_wake_function);
	uwq.wq.private_data = current;
	uwq.msg = userfault_msg(fe->address, fe->flags, reason);
	uwq.ctx = ctx;
	uwq.waken = false;

	/* A fault from user mode may go back there to take a signal; others wait for fatal ones only. */
	bool return_to_userland =
		(fe->flags & (FAULT_FLAG_USER | FAULT_FLAG_KILLABLE)) == (FAULT_FLAG_USER | FAULT_FLAG_KILLABLE);
	long state = return_to_userland ? TASK_INTERRUPTIBLE : TASK_KILLABLE;
	auto interrupted = [return_to_userland] {
		return return_to_userland ? signal_pending(current) : fatal_signal_pending(current);
	};

	/*
	 * Queued first, checked after: a fill completing in between is seen by
	 * the check or wakes us. The state's full barrier orders the queueing
	 * before the page-table reads, as the filler's barrier orders its
	 * page-table update before its lockless look at the queues; without it
	 * both could miss the other.
	 */
	spin_lock_irq(&ctx->fault_pending_wqh.lock);
	__add_wait_queue(&ctx->fault_pending_wqh, &uwq.wq);
	set_current_state(state);
	spin_unlock_irq(&ctx->fault_pending_wqh.lock);

	bool must_wait = userfaultfd_must_wait(ctx, fe->address);
	up_read(&mm->mmap_sem);

	if (likely(must_wait && !READ_ONCE(ctx->released) && !interrupted())) {
		__wake_up(&ctx->fd_wqh, TASK_NORMAL, 1, (void *)(unsigned long)POLLIN);
		for (;;) {
			set_current_state(state);
			if (READ_ONCE(uwq.waken) || READ_ONCE(ctx->released) || interrupted())
				break;
			schedule();
			ret |= VM_FAULT_MAJOR;
		}
	}
	__set_current_state(TASK_RUNNING);

	if (return_to_userland && signal_pending(current) && !fatal_signal_pending(current)) {
		/* Back to user space for the signal; the fault path expects the map lock again. */
		down_read(&mm->mmap_sem);
		ret = VM_FAULT_NOPAGE;
	}

	/* Not woken (or woken before it slept): still on a queue. */
	spin_lock_irq(&ctx->fault_pending_wqh.lock);
	if (!list_empty(&uwq.wq.task_list))
		list_del_init(&uwq.wq.task_list);
	spin_unlock_irq(&ctx->fault_pending_wqh.lock);

	userfaultfd_ctx_put(ctx);
	return ret;
}

SYSCALL_DEFINE1(userfaultfd, int, flags)
{
	BUG_ON(!current->mm);
	int fd = get_unused_fd_flags((unsigned int)flags & UFFD_SHARED_FCNTL_FLAGS);
	if (fd < 0)
		return fd;

	long err = -EINVAL;
	if (flags & ~UFFD_SHARED_FCNTL_FLAGS)
		goto out_fd;
	{
		err = -ENOMEM;
		auto *ctx = static_cast<struct userfaultfd_ctx *>(kmem_cache_alloc(userfaultfd_ctx_cachep, GFP_KERNEL));
		if (!ctx)
			goto out_fd;
		atomic_set(&ctx->refcount, 1);
		ctx->flags = (unsigned int)flags;
		ctx->state = UFFD_STATE_WAIT_API;
		ctx->released = false;
		ctx->mm = current->mm;
		/* The structure stays while the context does; its users may go earlier. */
		mmgrab(ctx->mm);

		struct file *file = anon_inode_getfile("[userfaultfd]", &userfaultfd_fops, ctx,
						       O_RDWR | (flags & UFFD_SHARED_FCNTL_FLAGS));
		if (IS_ERR(file)) {
			mmdrop(ctx->mm);
			kmem_cache_free(userfaultfd_ctx_cachep, ctx);
			err = PTR_ERR(file);
			goto out_fd;
		}
		fd_install((unsigned int)fd, file);
		return fd;
	}
out_fd:
	put_unused_fd((unsigned int)fd);
	return err;
}

static int __init userfaultfd_init(void)
{
	userfaultfd_ctx_cachep = kmem_cache_create("userfaultfd_ctx_cache", sizeof(struct userfaultfd_ctx), 0,
						   SLAB_HWCACHE_ALIGN | SLAB_PANIC, init_once_userfaultfd_ctx);
	return 0;
}
fs_initcall(userfaultfd_init);
