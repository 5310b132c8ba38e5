/*
 * Asynchronous I/O with a request that stays queued: a fixture file whose
 * read_iter registers a cancel function and answers "queued", so the
 * request completes only when the case (or a helper thread) calls
 * aio_complete, as a device finishing its I/O would. No file of this system
 * does that, so the user program cannot reach these paths: io_cancel,
 * cancellation at teardown, and io_destroy waiting for a request in flight.
 * The ring's pages are also moved by page migration while events sit in
 * them, as compaction or a move between nodes would. The calls run in a fresh address space and descriptor table of the
 * case's own.
 */
#include <varno/aio.h>
#include <varno/anon_inodes.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/migrate.h>
#include <varno/mm_inline.h>
#include <varno/nodemask.h>
#include <varno/uio.h>
#include <varno/vmscan.h>
#include <varno/vmstat.h>
#include "ktest_mm_space.h"
#include "ktest_user_page.h"

namespace {

/* Runs a case on a fresh descriptor table of its own, put back afterwards. */
class OwnTable {
public:
	OwnTable()
	{
		int err = 0;
		old_ = current->files;
		files_ = dup_fd(&empty_, &err);
		if (files_) {
			task_lock(current);
			current->files = files_;
			task_unlock(current);
		}
	}
	~OwnTable()
	{
		if (!files_)
			return;
		task_lock(current);
		current->files = old_;
		task_unlock(current);
		put_files_struct(files_);
	}
	OwnTable(const OwnTable &) = delete;
	OwnTable &operator=(const OwnTable &) = delete;
	bool ok() const { return files_ != nullptr; }

private:
	static struct files_struct empty_;
	struct files_struct *old_ = nullptr;
	struct files_struct *files_ = nullptr;
};

struct files_struct OwnTable::empty_ = {
	.count = ATOMIC_INIT(1),
	.resize_in_progress = false,
	.resize_wait = __WAIT_QUEUE_HEAD_INITIALIZER(OwnTable::empty_.resize_wait),
	.fdt = &OwnTable::empty_.fdtab,
	.fdtab = { NR_OPEN_DEFAULT, &OwnTable::empty_.fd_array[0], OwnTable::empty_.close_on_exec_init,
		   OwnTable::empty_.open_fds_init, OwnTable::empty_.full_fds_bits_init, {} },
	.file_lock = __SPIN_LOCK_UNLOCKED(OwnTable::empty_.file_lock),
	.next_fd = 0,
	.close_on_exec_init = {},
	.open_fds_init = {},
	.full_fds_bits_init = {},
	.fd_array = {},
};

/* What the fixture file saw: the queued request and the calls of its cancel function. */
struct Queued {
	struct kiocb *req;
	atomic_t cancels;
	atomic_t completed;
	/* The cancel function takes its time, and notes a completion that overtook it. */
	bool slow_cancel;
	atomic_t completed_during_cancel;
};
Queued queued;

int queued_cancel(struct kiocb *req)
{
	/* Called under the context's ctx_lock: completion must come later, from elsewhere. */
	atomic_inc(&queued.cancels);
	if (queued.slow_cancel) {
		mdelay(50);
		if (atomic_read(&queued.completed))
			atomic_inc(&queued.completed_during_cancel);
	}
	return 0;
}

ssize_t queued_read_iter(struct kiocb *req, struct iov_iter *)
{
	queued.req = req;
	kiocb_set_cancel_fn(req, queued_cancel);
	return -EIOCBQUEUED;
}

const struct file_operations queued_fops = { .read_iter = queued_read_iter };

void complete_queued(long res)
{
	struct kiocb *req = queued.req;
	queued.req = nullptr;
	atomic_inc(&queued.completed);
	aio_complete(req, res, 0);
}

/* Everything a case needs in user memory: the identifier, one control block, its pointer, events. */
struct UserArea {
	aio_context_t ctx;
	struct iocb *cbp;
	struct iocb cb;
	struct io_event ev[4];
	char buf[64];
};

class Fixture {
public:
	Fixture()
	{
		queued = {};
		if (!space_.ok() || !table_.ok())
			return;
		unsigned long a = space_.map(0, PAGE_SIZE, PROT_READ | PROT_WRITE);
		if (IS_ERR_VALUE(a))
			return;
		u_ = reinterpret_cast<UserArea __user *>(a);
		fd_ = anon_inode_getfd("aio_queued", &queued_fops, nullptr, O_RDWR);
		if (fd_ < 0)
			return;
		struct iocb cb = {};
		cb.aio_lio_opcode = IOCB_CMD_PREAD;
		cb.aio_fildes = (u32)fd_;
		cb.aio_buf = (u64)(unsigned long)u_->buf;
		cb.aio_nbytes = sizeof(u_->buf);
		cb.aio_data = 0x5eed;
		struct iocb *cbp = &u_->cb;
		aio_context_t zero = 0;
		if (copy_to_user(&u_->cb, &cb, sizeof(cb)) || copy_to_user(&u_->cbp, &cbp, sizeof(cbp)) ||
		    copy_to_user(&u_->ctx, &zero, sizeof(zero)))
			return;
		if (sys_io_setup(4, &u_->ctx) || copy_from_user(&ctx_, &u_->ctx, sizeof(ctx_)))
			return;
		ready_ = true;
	}
	~Fixture()
	{
		if (fd_ >= 0)
			__close_fd(current->files, (unsigned)fd_);
	}
	Fixture(const Fixture &) = delete;
	Fixture &operator=(const Fixture &) = delete;

	bool ready() const { return ready_; }
	aio_context_t ctx() const { return ctx_; }
	long submit() { return sys_io_submit(ctx_, 1, &u_->cbp); }
	long cancel() { return sys_io_cancel(ctx_, &u_->cb, u_->ev); }
	/* Events collected with a zero timeout, the first one copied to *ev. */
	long collect(struct io_event *ev)
	{
		struct timespec zero = {};
		long n;
		{
			ktest_user::KernelAccess kernel; /* the timeout lives on this stack */
			n = sys_io_getevents(ctx_, 0, 4, u_->ev, &zero);
		}
		if (n > 0 && copy_from_user(ev, u_->ev, sizeof(*ev)))
			return -EFAULT;
		return n;
	}
	struct iocb __user *user_cb() const { return &u_->cb; }
	/* The ring header and the event in slot i, read through the program's mapping. */
	bool read_ring(struct aio_ring *hdr, unsigned i, struct io_event *ev) const
	{
		auto __user *ring = reinterpret_cast<const char __user *>(ctx_);
		return !copy_from_user(hdr, ring, sizeof(*hdr)) &&
		       !copy_from_user(ev, ring + sizeof(*hdr) + i * sizeof(*ev), sizeof(*ev));
	}

private:
	ktest_mm::Space space_;
	OwnTable table_;
	UserArea __user *u_ = nullptr;
	int fd_ = -1;
	aio_context_t ctx_ = 0;
	bool ready_ = false;
};

/* A request completed later, from outside the submitter: its event then arrives with the result given. */
void queued_completion(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.ready());
	KTEST_EXPECT_EQ(t, f.submit(), 1L);
	KTEST_ASSERT(t, queued.req != nullptr);
	struct io_event ev = {};
	KTEST_EXPECT_EQ(t, f.collect(&ev), 0L);
	complete_queued(42);
	KTEST_EXPECT_EQ(t, f.collect(&ev), 1L);
	KTEST_EXPECT_EQ(t, ev.res, 42LL);
	KTEST_EXPECT_EQ(t, ev.data, 0x5eedULL);
	KTEST_EXPECT_EQ(t, ev.obj, (u64)(unsigned long)f.user_cb());
	/* Completed: nothing left to cancel. */
	KTEST_EXPECT_EQ(t, f.cancel(), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, sys_io_destroy(f.ctx()), 0L);
	KTEST_EXPECT_EQ(t, atomic_read(&queued.cancels), 0);
}

/* io_cancel runs the cancel function once; the event still arrives through the ring. */
void cancel_once(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.ready());
	KTEST_EXPECT_EQ(t, f.submit(), 1L);
	KTEST_ASSERT(t, queued.req != nullptr);
	KTEST_EXPECT_EQ(t, f.cancel(), (long)-EINPROGRESS);
	KTEST_EXPECT_EQ(t, f.cancel(), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, atomic_read(&queued.cancels), 1);
	complete_queued(-ECANCELED);
	struct io_event ev = {};
	KTEST_EXPECT_EQ(t, f.collect(&ev), 1L);
	KTEST_EXPECT_EQ(t, ev.res, (long long)-ECANCELED);
	KTEST_EXPECT_EQ(t, f.cancel(), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, sys_io_destroy(f.ctx()), 0L);
	/* The teardown found nothing more to cancel. */
	KTEST_EXPECT_EQ(t, atomic_read(&queued.cancels), 1);
}

/* The device side: waits (generously) for the teardown's cancel, then completes the request. */
int completer(void *)
{
	for (int i = 0; i < 1000 && atomic_read(&queued.cancels) == 0; i++)
		msleep(10);
	complete_queued(-ECANCELED);
	return 0;
}

/*
 * io_destroy with a request in flight: the teardown cancels it, and the
 * call returns only once it has completed (the program's buffers are free
 * again). The reserved events are given back.
 */
void destroy_waits_for_requests(struct ktest *t)
{
	unsigned long reserved = READ_ONCE(aio_nr);
	{
		Fixture f;
		KTEST_ASSERT(t, f.ready());
		KTEST_EXPECT(t, READ_ONCE(aio_nr) > reserved);
		KTEST_EXPECT_EQ(t, f.submit(), 1L);
		KTEST_ASSERT(t, queued.req != nullptr);
		struct task_struct *th = kthread_run(completer, nullptr, "aio_completer");
		KTEST_ASSERT(t, !IS_ERR(th));
		KTEST_EXPECT_EQ(t, sys_io_destroy(f.ctx()), 0L);
		KTEST_EXPECT_EQ(t, atomic_read(&queued.completed), 1);
		KTEST_EXPECT_EQ(t, atomic_read(&queued.cancels), 1);
		KTEST_EXPECT_EQ(t, sys_io_destroy(f.ctx()), (long)-EINVAL);
	}
	KTEST_EXPECT_EQ(t, READ_ONCE(aio_nr), reserved);
}

/* The device side, eager: completes the request as soon as it leaves the context's cancellable list. */
int completer_on_unlink(void *)
{
	auto *req = container_of(queued.req, struct aio_kiocb, common);
	for (int i = 0; i < 5000 && !list_empty_careful(&req->ki_list); i++)
		msleep(1);
	complete_queued(-ECANCELED);
	return 0;
}

/*
 * The teardown's cancellation and a completion of the same request: the
 * request stays on the context's list until its cancel function has
 * returned, so the completion (which unlinks it under ctx_lock) cannot free
 * it while the cancel function still works on it.
 */
void teardown_cancel_before_completion(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.ready());
	KTEST_EXPECT_EQ(t, f.submit(), 1L);
	KTEST_ASSERT(t, queued.req != nullptr);
	queued.slow_cancel = true;
	struct task_struct *th = kthread_run(completer_on_unlink, nullptr, "aio_completer");
	KTEST_ASSERT(t, !IS_ERR(th));
	KTEST_EXPECT_EQ(t, sys_io_destroy(f.ctx()), 0L);
	KTEST_EXPECT_EQ(t, atomic_read(&queued.cancels), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&queued.completed), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&queued.completed_during_cancel), 0);
}

/*
 * A lookup that read the context from the table just before io_destroy
 * cleared the slot is still about to take its reference: the context must
 * not be freed while such an RCU reader can hold its address. The ring
 * file's pages lose their context (private_data) when the context is freed.
 */
void free_waits_for_lookups(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.ready());
	struct kioctx *ctx = lookup_ioctx(f.ctx());
	KTEST_ASSERT(t, ctx != nullptr);
	struct file *ring_file = get_file(ctx->aio_ring_file);
	struct address_space *mapping = ring_file->f_mapping;
	percpu_ref_put(&ctx->users);
	/* The ring stays mapped (the space goes at the end): the kill below must not sleep. */
	ctx->mmap_size = 0;

	bool freed_under_reader = false;
	rcu_read_lock();
	struct kioctx_table *table = rcu_dereference(current->mm->ioctx_table);
	KTEST_EXPECT(t, table && rcu_dereference(table->table[ctx->id]) == ctx);
	KTEST_EXPECT_EQ(t, kill_ioctx(current->mm, ctx, nullptr), 0);
	for (int i = 0; i < 1000 && !freed_under_reader; i++) {
		mdelay(1);
		freed_under_reader = READ_ONCE(mapping->private_data) == nullptr;
	}
	rcu_read_unlock();
	KTEST_EXPECT(t, !freed_under_reader);

	/* Once the readers are gone the context is freed. */
	for (int i = 0; i < 500 && READ_ONCE(mapping->private_data); i++)
		msleep(10);
	KTEST_EXPECT(t, READ_ONCE(mapping->private_data) == nullptr);
	fput(ring_file);
}

/* A ceiling on reserved events so high that twice it does not fit in 64 bits still lets contexts in. */
void huge_event_ceiling(struct ktest *t)
{
	const unsigned long saved = READ_ONCE(aio_max_nr);
	const unsigned long reserved = READ_ONCE(aio_nr);
	static const unsigned long ceilings[] = { 1UL << 63, ~0UL, (1UL << 63) + 7 };
	for (unsigned long ceiling : ceilings) {
		WRITE_ONCE(aio_max_nr, ceiling);
		{
			Fixture f;
			KTEST_EXPECT(t, f.ready());
			if (f.ready())
				KTEST_EXPECT_EQ(t, sys_io_destroy(f.ctx()), 0L);
		}
		KTEST_EXPECT_EQ(t, READ_ONCE(aio_nr), reserved);
	}
	WRITE_ONCE(aio_max_nr, saved);
}

/* Migration targets: on another node when the machine has one. */
struct page *ring_target(struct page *page, unsigned long, int **)
{
	int nid = next_node(page_to_nid(page), node_states[N_MEMORY]);
	if (nid >= MAX_NUMNODES)
		nid = first_memory_node;
	return __alloc_pages_node(nid, GFP_HIGHUSER_MOVABLE | __GFP_THISNODE, 0);
}

/* Moves one ring page as compaction or move_pages would: 0 when it moved, else the pages left. */
int migrate_ring_page(struct page *page)
{
	LIST_HEAD(list);
	migrate_prep();
	if (isolate_lru_page(page))
		return -EBUSY;
	list_add_tail(&page->lru, &list);
	mod_node_page_state(page_pgdat(page), (enum node_stat_item)(NR_ISOLATED_ANON + page_is_file_cache(page)), 1);
	const int left = migrate_pages(&list, ring_target, nullptr, 0, MIGRATE_SYNC, MR_COMPACTION);
	if (left)
		putback_movable_pages(&list);
	return left;
}

/*
 * A ring page moves with an unread event in it: the context writes later
 * completions to the new page, the program reads both events through its
 * mapping, and io_getevents reads them from the new page too. While a
 * reader holds the ring the page stays where it is.
 */
void ring_page_migration(struct ktest *t)
{
	Fixture f;
	KTEST_ASSERT(t, f.ready());
	KTEST_EXPECT_EQ(t, f.submit(), 1L);
	KTEST_ASSERT(t, queued.req != nullptr);
	complete_queued(7);

	struct kioctx *ctx = lookup_ioctx(f.ctx());
	KTEST_ASSERT(t, ctx != nullptr);
	struct page *old = ctx->ring_pages[0];
	const int old_nid = page_to_nid(old);

	/* A reader holds the ring: every pass finds it busy and the page stays. */
	mutex_lock(&ctx->ring_lock);
	KTEST_EXPECT_EQ(t, migrate_ring_page(old), 1);
	mutex_unlock(&ctx->ring_lock);
	KTEST_EXPECT(t, ctx->ring_pages[0] == old);

	KTEST_EXPECT_EQ(t, migrate_ring_page(old), 0);
	struct page *moved = ctx->ring_pages[0];
	KTEST_EXPECT(t, moved != old);
	KTEST_EXPECT(t, find_get_page(ctx->aio_ring_file->f_mapping, 0) == moved);
	put_page(moved); /* find_get_page's reference */
	if (num_node_state(N_MEMORY) > 1)
		KTEST_EXPECT(t, page_to_nid(moved) != old_nid);

	struct aio_ring hdr = {};
	struct io_event ev = {};
	KTEST_ASSERT(t, f.read_ring(&hdr, 0, &ev));
	KTEST_EXPECT_EQ(t, hdr.magic, AIO_RING_MAGIC);
	KTEST_EXPECT_EQ(t, hdr.nr, ctx->nr_events);
	KTEST_EXPECT_EQ(t, hdr.head, 0U);
	KTEST_EXPECT_EQ(t, hdr.tail, 1U);
	KTEST_EXPECT_EQ(t, ev.data, 0x5eedULL);
	KTEST_EXPECT_EQ(t, ev.res, 7LL);

	/* A completion after the move lands in the new page. */
	KTEST_EXPECT_EQ(t, f.submit(), 1L);
	KTEST_ASSERT(t, queued.req != nullptr);
	complete_queued(8);
	KTEST_ASSERT(t, f.read_ring(&hdr, 1, &ev));
	KTEST_EXPECT_EQ(t, hdr.tail, 2U);
	KTEST_EXPECT_EQ(t, ev.data, 0x5eedULL);
	KTEST_EXPECT_EQ(t, ev.res, 8LL);
	percpu_ref_put(&ctx->users);

	KTEST_EXPECT_EQ(t, f.collect(&ev), 2L);
	KTEST_EXPECT_EQ(t, ev.res, 7LL);
	KTEST_EXPECT_EQ(t, sys_io_destroy(f.ctx()), 0L);
}

} // namespace

KTEST_SUITE(fd_aio, KTEST_CASE(queued_completion), KTEST_CASE(cancel_once), KTEST_CASE(destroy_waits_for_requests),
	    KTEST_CASE(ring_page_migration),
	    KTEST_CASE(teardown_cancel_before_completion), KTEST_CASE(free_waits_for_lookups),
	    KTEST_CASE(huge_event_ceiling));
