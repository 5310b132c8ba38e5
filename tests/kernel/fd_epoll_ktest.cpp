/*
 * epoll internals over files of our own: ready-list order and the
 * level-triggered re-queue behind what was reported, exclusive wake-ups
 * stopping after the first instance that can use them, a queue freed by its
 * owner (POLLFREE), watches going with the final release of their file,
 * the per-user watch limit and the fdinfo lines.
 */
#include <varno/eventpoll.h>
#include <varno/anon_inodes.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/kernel.h>
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/sched/user.h>
#include <varno/seq_file.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <asm/uaccess.h>
#include "ktest_poll_files.h"
#include "../../fs/eventpoll_internal.h"
#include "ktest_fd_common.h"

namespace {

using ktest_poll::EventFile;
using ktest_poll::EventFiles;
using ktest_poll::queued;
using ktest_poll::wake_key;

/* Kernel buffers pass as user memory for the calls made in this scope. */
class KernelDs {
public:
	KernelDs() : old_(get_fs()) { set_fs(KERNEL_DS); }
	~KernelDs() { set_fs(old_); }
	KernelDs(const KernelDs &) = delete;
	KernelDs &operator=(const KernelDs &) = delete;

private:
	mm_segment_t old_;
};

/* An epoll instance in a descriptor of the current task, with descriptors for the files it watches. */
class Instance {
public:
	explicit Instance(struct ktest *t) : t_(t)
	{
		epfd_ = (int)sys_epoll_create1(0);
		if (epfd_ >= 0) {
			file_ = fget((unsigned int)epfd_);
			ep_ = (struct eventpoll *)file_->private_data;
		}
	}
	~Instance()
	{
		for (int i = 0; i < nfds_; i++)
			sys_close((unsigned int)fds_[i]);
		if (file_)
			fput(file_);
		if (epfd_ >= 0)
			sys_close((unsigned int)epfd_);
		flush_delayed_fput();
	}
	Instance(const Instance &) = delete;
	Instance &operator=(const Instance &) = delete;

	bool ok() const { return ep_ != nullptr; }
	struct eventpoll *ep() const { return ep_; }
	struct file *file() const { return file_; }
	int epfd() const { return epfd_; }

	int fd_for(EventFiles &files, EventFile *ev)
	{
		int fd = files.install(ev);
		if (fd >= 0 && nfds_ < (int)ARRAY_SIZE(fds_))
			fds_[nfds_++] = fd;
		return fd;
	}
	/* Drops one of our descriptors early (as close would). */
	void close_fd(int fd)
	{
		for (int i = 0; i < nfds_; i++)
			if (fds_[i] == fd) {
				sys_close((unsigned int)fd);
				fds_[i] = fds_[--nfds_];
				return;
			}
	}

	long ctl(int op, int fd, u32 events, u64 data)
	{
		struct epoll_event ev = { .events = events, .data = data };
		KernelDs ds;
		return sys_epoll_ctl(epfd_, op, fd, &ev);
	}
	long wait(struct epoll_event *evs, int max, int timeout = 0)
	{
		KernelDs ds;
		return sys_epoll_wait(epfd_, evs, max, timeout);
	}
	int watches() const
	{
		int n = 0;
		for (struct rb_node *p = rb_first(&ep_->rbr); p; p = rb_next(p))
			n++;
		return n;
	}

private:
	struct ktest *t_;
	int epfd_ = -1;
	struct file *file_ = nullptr;
	struct eventpoll *ep_ = nullptr;
	int fds_[EventFiles::MAX] = {};
	int nfds_ = 0;
};

/* The data of each ready watch, in ready-list order. */
int ready_order(struct eventpoll *ep, u64 *out, int max)
{
	int n = 0;
	struct epitem *epi;
	unsigned long flags;

	spin_lock_irqsave(&ep->lock, flags);
	list_for_each_entry(epi, &ep->rdllist, rdllink) {
		if (n < max)
			out[n] = epi->event.data;
		n++;
	}
	spin_unlock_irqrestore(&ep->lock, flags);
	return n;
}

void make_ready(EventFile *ev, unsigned int mask)
{
	WRITE_ONCE(ev->mask, mask);
	wake_key(&ev->rq, mask);
}

/*
 * Watches join the ready list in wake-up order; a wait takes from the front
 * and level-triggered watches go back behind the rest, so a small maxevents
 * still reaches every ready watch in turn.
 */
void ready_list_order(struct ktest *t)
{
	EventFiles files(t);
	Instance in(t);
	KTEST_ASSERT(t, in.ok());
	EventFile *ev[4];
	for (int i = 0; i < 4; i++) {
		ev[i] = files.make(0);
		KTEST_ASSERT(t, ev[i]);
		int fd = in.fd_for(files, ev[i]);
		KTEST_ASSERT(t, fd >= 0);
		KTEST_EXPECT_EQ(t, in.ctl(EPOLL_CTL_ADD, fd, EPOLLIN, (u64)i), 0);
		/* Registered once, asked for what the watch wants plus error and hang-up. */
		KTEST_EXPECT_EQ(t, ev[i]->registrations, 1);
		KTEST_EXPECT_EQ(t, ev[i]->last_key, (unsigned long)(EPOLLIN | EPOLLERR | EPOLLHUP));
	}
	static const int woken[4] = { 2, 0, 3, 1 };
	for (int i : woken)
		make_ready(ev[i], POLLIN);
	/* A second wake-up of a ready watch does not move it. */
	make_ready(ev[2], POLLIN);

	u64 order[8];
	KTEST_EXPECT_EQ(t, ready_order(in.ep(), order, 8), 4);
	for (int i = 0; i < 4; i++)
		KTEST_EXPECT_EQ(t, order[i], (u64)woken[i]);

	static const int waits[3][2] = { { 2, 0 }, { 3, 1 }, { 2, 0 } };
	for (const auto &w : waits) {
		struct epoll_event got[2] = {};
		KTEST_EXPECT_EQ(t, in.wait(got, 2), 2);
		for (int j = 0; j < 2; j++) {
			u64 data = got[j].data;
			u32 events = got[j].events;
			KTEST_EXPECT_EQ(t, data, (u64)w[j]);
			KTEST_EXPECT_EQ(t, events, (u32)EPOLLIN);
		}
	}
	/* A watch no longer ready is dropped when met, not reported. */
	make_ready(ev[0], 0);
	make_ready(ev[2], 0);
	struct epoll_event got[4] = {};
	KTEST_EXPECT_EQ(t, in.wait(got, 4), 2);
	KTEST_EXPECT_EQ(t, ready_order(in.ep(), order, 8), 2);
}

/* A stand-in for a task in epoll_wait: counts the wake-ups that reach it. */
struct FakeWaiter {
	wait_queue_t wait;
	int woken;
};

int fake_wake(wait_queue_t *wait, unsigned int, int, void *)
{
	container_of(wait, FakeWaiter, wait)->woken++;
	return 1;
}

/*
 * Three instances watch one file with the exclusive bit, each with a
 * waiter: a wake-up the first can use stops there; one it cannot judge
 * (both directions) goes on to all. Without the bit every instance wakes.
 */
void exclusive_wakeups(struct ktest *t)
{
	static const struct {
		u32 events;
		unsigned long key;
		int woken[3];
	} rows[] = {
		{ EPOLLEXCLUSIVE | EPOLLIN, POLLIN, { 1, 0, 0 } },
		{ EPOLLEXCLUSIVE | EPOLLIN, 0, { 1, 0, 0 } },
		{ EPOLLEXCLUSIVE | EPOLLIN, POLLIN | POLLOUT, { 1, 1, 1 } },
		{ EPOLLEXCLUSIVE | EPOLLOUT, POLLOUT, { 1, 0, 0 } },
		{ EPOLLEXCLUSIVE | EPOLLIN, POLLOUT, { 0, 0, 0 } },
		{ EPOLLIN, POLLIN, { 1, 1, 1 } },
	};

	for (const auto &r : rows) {
		EventFiles files(t);
		EventFile *ev = files.make(0);
		KTEST_ASSERT(t, ev);
		Instance a(t), b(t), c(t);
		Instance *ins[3] = { &a, &b, &c };
		FakeWaiter w[3];
		for (int i = 0; i < 3; i++) {
			KTEST_ASSERT(t, ins[i]->ok());
			int fd = ins[i]->fd_for(files, ev);
			KTEST_ASSERT(t, fd >= 0);
			KTEST_EXPECT_EQ(t, ins[i]->ctl(EPOLL_CTL_ADD, fd, r.events, (u64)i), 0);
			init_waitqueue_func_entry(&w[i].wait, fake_wake);
			w[i].wait.flags |= WQ_FLAG_EXCLUSIVE;
			w[i].woken = 0;
			spin_lock_irq(&ins[i]->ep()->lock);
			__add_wait_queue(&ins[i]->ep()->wq, &w[i].wait);
			spin_unlock_irq(&ins[i]->ep()->lock);
		}
		WRITE_ONCE(ev->mask, (unsigned int)(r.key ? r.key : POLLIN));
		wake_key(&ev->rq, r.key);
		for (int i = 0; i < 3; i++) {
			if (w[i].woken != r.woken[i])
				ktest_fail(t, __FILE__, __LINE__, "events %#x key %#lx: instance %d woken %d times",
					   r.events, r.key, i, w[i].woken);
			spin_lock_irq(&ins[i]->ep()->lock);
			__remove_wait_queue(&ins[i]->ep()->wq, &w[i].wait);
			spin_unlock_irq(&ins[i]->ep()->lock);
		}
	}

	/* The exclusive bit is for adds of plain files only. */
	EventFiles files(t);
	EventFile *ev = files.make(0);
	Instance a(t), b(t);
	KTEST_ASSERT(t, ev && a.ok() && b.ok());
	int fd = a.fd_for(files, ev);
	KTEST_EXPECT_EQ(t, a.ctl(EPOLL_CTL_ADD, fd, EPOLLEXCLUSIVE | EPOLLIN | EPOLLONESHOT, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, a.ctl(EPOLL_CTL_ADD, fd, EPOLLEXCLUSIVE | EPOLLIN | EPOLLPRI, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, a.ctl(EPOLL_CTL_ADD, b.epfd(), EPOLLEXCLUSIVE | EPOLLIN, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, a.ctl(EPOLL_CTL_ADD, fd, EPOLLEXCLUSIVE | EPOLLIN | EPOLLET | EPOLLWAKEUP, 0), 0);
	KTEST_EXPECT_EQ(t, a.ctl(EPOLL_CTL_MOD, fd, EPOLLIN, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, a.ctl(EPOLL_CTL_MOD, fd, EPOLLEXCLUSIVE | EPOLLIN, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, a.ctl(EPOLL_CTL_DEL, fd, 0, 0), 0);
}

/*
 * The owner of a wait queue about to free it wakes it with POLLFREE: the
 * watch leaves the queue at once and its later removal does not touch it.
 */
void queue_freed_by_owner(struct ktest *t)
{
	EventFiles files(t);
	EventFile *ev = files.make(0, true);
	Instance in(t);
	KTEST_ASSERT(t, ev && in.ok());
	int fd = in.fd_for(files, ev);
	KTEST_EXPECT_EQ(t, in.ctl(EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLOUT, 7), 0);
	KTEST_EXPECT_EQ(t, queued(&ev->rq), 1);
	KTEST_EXPECT_EQ(t, queued(&ev->wq), 1);

	wake_key(&ev->rq, POLLFREE | POLLHUP);
	KTEST_EXPECT_EQ(t, queued(&ev->rq), 0);
	struct epitem *epi = rb_entry(rb_first(&in.ep()->rbr), struct epitem, rbn);
	int cleared = 0;
	struct eppoll_entry *pwq;
	list_for_each_entry(pwq, &epi->pwqlist, llink)
		cleared += pwq->whead == nullptr;
	KTEST_EXPECT_EQ(t, cleared, 1);

	/* Poison the freed queue: removal must not touch it. */
	ev->rq.task_list.next = ev->rq.task_list.prev = nullptr;
	KTEST_EXPECT_EQ(t, in.ctl(EPOLL_CTL_DEL, fd, 0, 0), 0);
	KTEST_EXPECT_EQ(t, queued(&ev->wq), 0);
	INIT_LIST_HEAD(&ev->rq.task_list);
}

/*
 * A watch stays while any descriptor still refers to its file and goes
 * with the file's final release, from every instance watching it; the
 * user's watch count comes back.
 */
void watched_file_release(struct ktest *t)
{
	struct user_struct *user = current_user();
	const long watches = atomic_long_read(&user->epoll_watches);
	EventFiles files(t);
	EventFile *ev = files.make(POLLIN);
	Instance a(t), b(t);
	KTEST_ASSERT(t, ev && a.ok() && b.ok());
	int fd1 = a.fd_for(files, ev), fd2 = a.fd_for(files, ev), fd3 = b.fd_for(files, ev);
	KTEST_ASSERT(t, fd1 >= 0 && fd2 >= 0 && fd3 >= 0);
	/* The same file under two descriptors: two watches. */
	KTEST_EXPECT_EQ(t, a.ctl(EPOLL_CTL_ADD, fd1, EPOLLIN, 1), 0);
	KTEST_EXPECT_EQ(t, a.ctl(EPOLL_CTL_ADD, fd2, EPOLLIN, 2), 0);
	KTEST_EXPECT_EQ(t, a.ctl(EPOLL_CTL_ADD, fd1, EPOLLIN, 1), -EEXIST);
	KTEST_EXPECT_EQ(t, b.ctl(EPOLL_CTL_ADD, fd3, EPOLLIN, 3), 0);
	KTEST_EXPECT_EQ(t, atomic_long_read(&user->epoll_watches), watches + 3);
	KTEST_EXPECT_EQ(t, queued(&ev->rq), 3);

	a.close_fd(fd1);
	a.close_fd(fd2);
	b.close_fd(fd3);
	flush_delayed_fput();
	/* The set still holds the file: every watch stays and still reports. */
	KTEST_EXPECT_EQ(t, a.watches(), 2);
	KTEST_EXPECT_EQ(t, b.watches(), 1);
	struct epoll_event got[4] = {};
	KTEST_EXPECT_EQ(t, a.wait(got, 4), 2);

	files.put(ev);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, files.released(), 1);
	KTEST_EXPECT_EQ(t, a.watches(), 0);
	KTEST_EXPECT_EQ(t, b.watches(), 0);
	KTEST_EXPECT(t, list_empty(&a.ep()->rdllist));
	KTEST_EXPECT_EQ(t, atomic_long_read(&user->epoll_watches), watches);
	KTEST_EXPECT_EQ(t, a.wait(got, 4), 0);
}

/* An add beyond the user's allowance fails with -ENOSPC and leaves nothing behind. */
void user_watch_limit(struct ktest *t)
{
	const long saved = max_user_watches;
	struct user_struct *user = current_user();
	const long watches = atomic_long_read(&user->epoll_watches);
	EventFiles files(t);
	EventFile *ev1 = files.make(POLLIN), *ev2 = files.make(POLLIN);
	Instance in(t);
	KTEST_ASSERT(t, ev1 && ev2 && in.ok());
	int fd1 = in.fd_for(files, ev1), fd2 = in.fd_for(files, ev2);

	max_user_watches = watches + 1;
	KTEST_EXPECT_EQ(t, in.ctl(EPOLL_CTL_ADD, fd1, EPOLLIN, 1), 0);
	KTEST_EXPECT_EQ(t, in.ctl(EPOLL_CTL_ADD, fd2, EPOLLIN, 2), -ENOSPC);
	KTEST_EXPECT_EQ(t, queued(&ev2->rq), 0);
	KTEST_EXPECT_EQ(t, in.watches(), 1);
	KTEST_EXPECT_EQ(t, in.ctl(EPOLL_CTL_DEL, fd1, 0, 0), 0);
	KTEST_EXPECT_EQ(t, in.ctl(EPOLL_CTL_ADD, fd2, EPOLLIN, 2), 0);
	max_user_watches = saved;
	KTEST_EXPECT(t, saved > 0);
}

/* Room for the show routine's lines. */
using SeqBuf = ktest_fd::SeqBuf<512>;

/* One line per watch in tree order (file, then descriptor), with its events and data. */
void fdinfo_lines(struct ktest *t)
{
	EventFiles files(t);
	EventFile *ev = files.make(0);
	Instance in(t);
	KTEST_ASSERT(t, ev && in.ok());
	int fd1 = in.fd_for(files, ev), fd2 = in.fd_for(files, ev);
	KTEST_ASSERT(t, fd1 >= 0 && fd2 > fd1);
	KTEST_EXPECT_EQ(t, in.ctl(EPOLL_CTL_ADD, fd2, EPOLLOUT | EPOLLET, 0xfeedfacecafebeefULL), 0);
	KTEST_EXPECT_EQ(t, in.ctl(EPOLL_CTL_ADD, fd1, EPOLLIN, 5), 0);

	SeqBuf s;
	eventpoll_fops.show_fdinfo(s.m(), in.file());
	char want[256];
	snprintf(want, sizeof(want),
		 "tfd: %8d events: %8x data: %16llx\ntfd: %8d events: %8x data: %16llx\n", fd1,
		 EPOLLIN | EPOLLERR | EPOLLHUP, 5ULL, fd2, EPOLLOUT | EPOLLET | EPOLLERR | EPOLLHUP,
		 0xfeedfacecafebeefULL);
	KTEST_EXPECT_STREQ(t, s.text(), want);
}

/* The 32-bit signal-set form: its own size, then the same wait; the caller's mask comes back. */
void compat_pwait_sigset(struct ktest *t)
{
	EventFiles files(t);
	EventFile *ev = files.make(POLLIN);
	Instance in(t);
	KTEST_ASSERT(t, ev && in.ok());
	int fd = in.fd_for(files, ev);
	KTEST_EXPECT_EQ(t, in.ctl(EPOLL_CTL_ADD, fd, EPOLLIN, 9), 0);

	static const struct {
		compat_size_t size;
		bool null_set;
		long want;
	} rows[] = {
		{ 8, false, 1 },
		{ 16, false, -EINVAL },
		{ 4, false, -EINVAL },
		{ 16, true, 1 },
	};
	const sigset_t blocked = current->blocked;
	for (const auto &r : rows) {
		compat_sigset_t set = {};
		struct epoll_event got[2] = {};
		KernelDs ds;
		long ret = compat_sys_epoll_pwait(in.epfd(), got, 2, 0, r.null_set ? nullptr : &set, r.size);
		KTEST_EXPECT_EQ(t, ret, r.want);
		if (ret == 1) {
			u64 data = got[0].data;
			KTEST_EXPECT_EQ(t, data, 9ULL);
		}
		KTEST_EXPECT_EQ(t, current->blocked.sig[0], blocked.sig[0]);
	}
}

/*
 * A file whose poll runs a step of the case once, when armed, from inside
 * the poll of whoever polls it: here the scan of a nested instance's ready
 * list while an add that checks the topology is under way.
 */
struct PollGate {
	void (*step)(void *);
	void *arg;
	struct file *file;
};

unsigned int gate_poll(struct file *f, poll_table *)
{
	auto *gate = static_cast<PollGate *>(f->private_data);
	void (*step)(void *) = gate->step;

	gate->step = nullptr;
	if (step)
		step(gate->arg);
	return POLLIN;
}

constinit const struct file_operations gate_fops = {
	.poll = gate_poll,
};

struct CloseMidAdd {
	EventFiles *files;
	EventFile *x;
	Instance *c;
	int xfd;
	int released_meanwhile;
};

/* Under the add: x leaves c and its every reference here goes. */
void close_mid_add(void *arg)
{
	auto *s = static_cast<CloseMidAdd *>(arg);
	KernelDs ds;

	s->c->ctl(EPOLL_CTL_DEL, s->xfd, 0, 0);
	s->c->close_fd(s->xfd);
	s->files->put(s->x);
	flush_delayed_fput();
	s->released_meanwhile = s->files->released();
}

/*
 * The files an add collects for its wake-path check are held until the
 * check is done: one that leaves its instance and is closed meanwhile is
 * released after the add, not while it is still on the check list.
 */
void check_list_holds_its_files(struct ktest *t)
{
	EventFiles files(t);
	EventFile *x = files.make(0);
	Instance a(t), b(t), c(t);
	KTEST_ASSERT(t, x && a.ok() && b.ok() && c.ok());
	int xfd = c.fd_for(files, x);
	KTEST_ASSERT(t, xfd >= 0);
	KTEST_EXPECT_EQ(t, c.ctl(EPOLL_CTL_ADD, xfd, EPOLLIN, 1), 0);
	KTEST_EXPECT_EQ(t, b.ctl(EPOLL_CTL_ADD, c.epfd(), EPOLLIN, 2), 0);

	PollGate gate = {};
	gate.file = anon_inode_getfile("poll_gate", &gate_fops, &gate, O_RDWR);
	KTEST_ASSERT(t, !IS_ERR(gate.file));
	int gfd = get_unused_fd_flags(O_RDWR);
	KTEST_ASSERT(t, gfd >= 0);
	fd_install((unsigned int)gfd, get_file(gate.file));
	/* Ready: it sits on b's ready list, and a's add of b polls it. */
	KTEST_EXPECT_EQ(t, b.ctl(EPOLL_CTL_ADD, gfd, EPOLLIN, 3), 0);

	CloseMidAdd step = { &files, x, &c, xfd, -1 };
	gate.arg = &step;
	gate.step = close_mid_add;
	/* b holds c, which held x: the add's loop check collects x. */
	KTEST_EXPECT_EQ(t, a.ctl(EPOLL_CTL_ADD, b.epfd(), EPOLLIN, 4), 0);
	KTEST_EXPECT(t, gate.step == nullptr);
	KTEST_EXPECT_EQ(t, step.released_meanwhile, 0);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, files.released(), 1);

	sys_close((unsigned int)gfd);
	fput(gate.file);
	flush_delayed_fput();
}

} // namespace

KTEST_SUITE(fd_epoll, KTEST_CASE(ready_list_order), KTEST_CASE(exclusive_wakeups), KTEST_CASE(queue_freed_by_owner),
	    KTEST_CASE(watched_file_release), KTEST_CASE(user_watch_limit), KTEST_CASE(fdinfo_lines),
	    KTEST_CASE(compat_pwait_sigset),
	    KTEST_CASE(check_list_holds_its_files));
