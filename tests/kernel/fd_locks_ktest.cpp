/*
 * File locks through their kernel interface: the bound of the deadlock
 * walk, the listing of one descriptor's locks and of every held lock with
 * its waiters, the unqueueing of a waiter, the asynchronous-notification
 * lists, a read lease on a stacked file, and (fd_locks_warn) a lease no
 * lock manager could break.
 */
#include <varno/fs.h>
#include <varno/fcntl.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/dcache.h>
#include <varno/filelock.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/kdev_t.h>
#include <varno/kernel.h>
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include "ktest_child.h"
#include "ktest_vfs.h"
#include "ktest_fd_common.h"

namespace {

using ktest_child::KernelAccess;

const char *const PATH = "/fd_locks_ktest";

/* Room for the show routine's lines. */
using SeqBuf = ktest_fd::SeqBuf<2048>;

/* A regular file of the root file system, removed again at the end of the case. */
class TestFile {
public:
	explicit TestFile(struct ktest *t) : t_(t)
	{
		f_ = filp_open(PATH, O_CREAT | O_RDWR | O_TRUNC, 0600);
		KTEST_EXPECT_EQ(t, IS_ERR(f_), false);
		if (IS_ERR(f_))
			f_ = nullptr;
	}
	~TestFile()
	{
		if (f_)
			filp_close(f_, current->files);
		KernelAccess ka;
		KTEST_EXPECT_EQ(t_, do_unlinkat(AT_FDCWD, PATH), 0L);
	}
	TestFile(const TestFile &) = delete;
	TestFile &operator=(const TestFile &) = delete;
	struct file *f() const { return f_; }

private:
	struct ktest *t_;
	struct file *f_;
};

struct file_lock *posix_request(struct file *f, void *owner, loff_t start, loff_t end, unsigned char type,
				unsigned int flags = 0)
{
	struct file_lock *fl = locks_alloc_lock();

	if (!fl)
		return nullptr;
	fl->fl_owner = owner;
	fl->fl_pid = current->tgid;
	fl->fl_file = f;
	fl->fl_flags = FL_POSIX | flags;
	fl->fl_type = type;
	fl->fl_start = start;
	fl->fl_end = end;
	return fl;
}

/* Applies a request that must not wait and frees it: its result. */
int posix_apply(struct file *f, void *owner, loff_t start, loff_t end, unsigned char type)
{
	struct file_lock *fl = posix_request(f, owner, start, end, type);
	int err;

	if (!fl)
		return -ENOMEM;
	err = posix_lock_file(f, fl, nullptr);
	locks_free_lock(fl);
	return err;
}

/*
 * Owner i holds byte i and waits for byte i + 1 (owner i + 1's); then the
 * last owner asks for byte 0. The walk follows at most 11 links: a longer
 * chain is queued as an ordinary wait.
 */
struct ChainCase {
	int owners;
	int want;
};

const ChainCase chain_cases[] = {
	{ 2, -EDEADLK },
	{ 3, -EDEADLK },
	{ 12, -EDEADLK },
	{ 13, 1 /* queued */ },
	{ 14, 1 },
};

void deadlock_chain(struct ktest *t)
{
	TestFile tf(t);
	struct file *f = tf.f();
	static char owners[16];

	if (!f)
		return;
	for (const ChainCase &c : chain_cases) {
		struct file_lock *waiters[16] = {};
		struct file_lock *last;
		int n = c.owners;

		for (int i = 0; i < n; i++)
			KTEST_EXPECT_EQ(t, posix_apply(f, &owners[i], i, i, F_WRLCK), 0);
		for (int i = 0; i + 1 < n; i++) {
			waiters[i] = posix_request(f, &owners[i], i + 1, i + 1, F_WRLCK, FL_SLEEP);
			KTEST_EXPECT_EQ(t, posix_lock_file(f, waiters[i], nullptr), 1);
		}
		last = posix_request(f, &owners[n - 1], 0, 0, F_WRLCK, FL_SLEEP);
		int got = posix_lock_file(f, last, nullptr);
		if (got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "chain of %d owners: %d, want %d", n, got, c.want);
		if (got == 1)
			KTEST_EXPECT_EQ(t, posix_unblock_lock(last), 0);
		KTEST_EXPECT_EQ(t, posix_unblock_lock(last), -ENOENT);
		locks_free_lock(last);
		for (int i = 0; i + 1 < n; i++) {
			KTEST_EXPECT_EQ(t, posix_unblock_lock(waiters[i]), 0);
			locks_free_lock(waiters[i]);
		}
		for (int i = 0; i < n; i++)
			KTEST_EXPECT_EQ(t, posix_apply(f, &owners[i], 0, FL_OFFSET_MAX, F_UNLCK), 0);
	}
}

/* The text of the whole lock list, read through its sequential-file walk. */
void read_lock_list(char *out, size_t size)
{
	struct file lf = {};
	size_t used = 0;

	out[0] = 0;
	if (proc_locks_operations.open(nullptr, &lf))
		return;
	auto *m = static_cast<struct seq_file *>(lf.private_data);
	m->size = 4096;
	m->buf = static_cast<char *>(kmalloc(m->size, GFP_KERNEL));
	if (m->buf) {
		loff_t pos = 0;
		for (void *v = m->op->start(m, &pos); v; v = m->op->next(m, v, &pos)) {
			m->count = 0;
			m->op->show(m, v);
			if (used + m->count < size) {
				memcpy(out + used, m->buf, m->count);
				used += m->count;
			}
		}
		m->op->stop(m, nullptr);
	}
	out[used] = 0;
	proc_locks_operations.release(nullptr, &lf);
}

/*
 * One descriptor's lines list its flock lock, then its record locks in list
 * order, then its lease, numbered from 1; the whole list shows a waiter under
 * the lock it waits for, with that lock's id and " ->".
 */
void listing(struct ktest *t)
{
	TestFile tf(t);
	struct file *f = tf.f();
	struct file_lock *fl, *waiter;
	static char other_owner;
	char want[512], where[64];

	if (!f)
		return;
	struct inode *inode = file_inode(f);
	snprintf(where, sizeof(where), "%d %02x:%02x:%ld", current->tgid, MAJOR(inode->i_sb->s_dev),
		 MINOR(inode->i_sb->s_dev), (long)inode->i_ino);

	fl = locks_alloc_lock();
	fl->fl_file = f;
	fl->fl_owner = f;
	fl->fl_pid = current->tgid;
	fl->fl_flags = FL_FLOCK;
	fl->fl_type = F_WRLCK;
	fl->fl_end = FL_OFFSET_MAX;
	KTEST_EXPECT_EQ(t, locks_lock_inode_wait(inode, fl), 0);
	locks_free_lock(fl);
	KTEST_EXPECT_EQ(t, posix_apply(f, current->files, 20, FL_OFFSET_MAX, F_RDLCK), 0);
	KTEST_EXPECT_EQ(t, posix_apply(f, current->files, 0, 9, F_WRLCK), 0);
	/* Another owner's lock on the same file is not this descriptor's. */
	KTEST_EXPECT_EQ(t, posix_apply(f, &other_owner, 12, 13, F_RDLCK), 0);

	SeqBuf s;
	show_fd_locks(s.m(), f, current->files);
	snprintf(want, sizeof(want),
		 "lock:\t1: FLOCK  ADVISORY  WRITE %s 0 EOF\n"
		 "lock:\t2: POSIX  ADVISORY  WRITE %s 0 9\n"
		 "lock:\t3: POSIX  ADVISORY  READ  %s 20 EOF\n",
		 where, where, where);
	if (strcmp(s.text(), want))
		ktest_fail(t, __FILE__, __LINE__, "fdinfo lines:\n%s\nwant:\n%s", s.text(), want);

	/* A waiter for [5, 5] is listed under the write lock [0, 9]. */
	waiter = posix_request(f, &other_owner, 5, 5, F_WRLCK, FL_SLEEP);
	KTEST_EXPECT_EQ(t, posix_lock_file(f, waiter, nullptr), 1);
	char *text = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
	if (text) {
		read_lock_list(text, 4096);
		char held[128], queued[128];
		snprintf(held, sizeof(held), ": POSIX  ADVISORY  WRITE %s 0 9\n", where);
		const char *h = strstr(text, held);
		KTEST_EXPECT_EQ(t, h != nullptr, true);
		if (h) {
			/* The id in front of the held line, and the waiter's line after it with the same id. */
			const char *line = h;
			while (line > text && line[-1] != '\n')
				line--;
			size_t idlen = (size_t)(h - line);
			const char *next = h + strlen(held);
			KTEST_EXPECT_EQ(t, strncmp(next, line, idlen), 0);
			snprintf(queued, sizeof(queued), " -> POSIX  ADVISORY  WRITE %s 5 5\n", where);
			if (strncmp(next + idlen, ":", 1) || strncmp(next + idlen + 1, queued, strlen(queued)))
				ktest_fail(t, __FILE__, __LINE__, "lock list:\n%s", text);
		}
		kfree(text);
	}
	KTEST_EXPECT_EQ(t, posix_unblock_lock(waiter), 0);
	KTEST_EXPECT_EQ(t, posix_unblock_lock(waiter), -ENOENT);
	locks_free_lock(waiter);

	/* The last close removes the descriptor's flock lock; the process's record locks go with its close. */
	KTEST_EXPECT_EQ(t, posix_apply(f, &other_owner, 0, FL_OFFSET_MAX, F_UNLCK), 0);
}

/*
 * A read lease on a file of a stacking file system: the writers that count
 * are those of the underlying file that the dentry's d_real gives.
 */
constinit struct dentry *stacked_lower;

struct dentry *stacked_real(struct dentry *, const struct inode *, unsigned int)
{
	return stacked_lower;
}

void read_lease_counts_underlying_writers(struct ktest *t)
{
	static const char UPPER[] = "/fd_locks_ktest_upper";
	TestFile lower(t); /* open for writing: its inode has a writer */

	if (!lower.f())
		return;
	struct file *upper = filp_open(UPPER, O_CREAT | O_RDONLY, 0600);
	KTEST_ASSERT(t, !IS_ERR(upper));
	struct dentry *d = upper->f_path.dentry;

	/* On its own the file has no writer: the lease is granted. */
	KTEST_EXPECT_EQ(t, fcntl_setlease(0, upper, F_RDLCK), 0);
	KTEST_EXPECT_EQ(t, fcntl_setlease(0, upper, F_UNLCK), 0);

	static struct dentry_operations stacked_ops;
	const struct dentry_operations *saved_op = d->d_op;
	stacked_ops = saved_op ? *saved_op : dentry_operations{};
	stacked_ops.d_real = stacked_real;
	stacked_lower = lower.f()->f_path.dentry;
	spin_lock(&d->d_lock);
	d->d_op = &stacked_ops;
	d->d_flags |= D_HAS_REAL_OP;
	spin_unlock(&d->d_lock);
	int err = fcntl_setlease(0, upper, F_RDLCK);
	spin_lock(&d->d_lock);
	d->d_flags &= ~D_HAS_REAL_OP;
	d->d_op = saved_op;
	spin_unlock(&d->d_lock);
	KTEST_EXPECT_EQ(t, err, -EAGAIN);
	if (!err)
		fcntl_setlease(0, upper, F_UNLCK);
	struct file_lock_context *ctx = locks_inode_context(file_inode(upper));
	KTEST_EXPECT(t, !ctx || list_empty(&ctx->flc_lease));

	filp_close(upper, current->files);
	KernelAccess ka;
	KTEST_EXPECT_EQ(t, do_unlinkat(AT_FDCWD, UPPER), 0L);
}

/* Adding, re-adding under another descriptor and removing a file from a notification list. */
void fasync_lists(struct ktest *t)
{
	TestFile tf(t);
	struct file *f = tf.f();
	struct fasync_struct *list = nullptr;

	if (!f)
		return;
	KTEST_EXPECT_EQ(t, fasync_helper(3, f, 1, &list), 1);
	KTEST_EXPECT_EQ(t, (f->f_flags & FASYNC) != 0, true);
	KTEST_EXPECT_EQ(t, fasync_helper(7, f, 1, &list), 0);
	KTEST_EXPECT_EQ(t, list != nullptr && list->fa_next == nullptr, true);
	KTEST_EXPECT_EQ(t, list ? list->fa_fd : -1, 7);
	KTEST_EXPECT_EQ(t, fasync_helper(7, f, 0, &list), 1);
	KTEST_EXPECT_EQ(t, list == nullptr, true);
	KTEST_EXPECT_EQ(t, (f->f_flags & FASYNC) != 0, false);
	KTEST_EXPECT_EQ(t, fasync_helper(7, f, 0, &list), 0);
	/* An empty list sends nothing and takes no lock. */
	kill_fasync(&list, SIGIO, FASYNC_POLL_IN);
}

/*
 * The band a queued I/O signal carries for each poll reason: the six
 * reasons' own bits, all ones for any other code of the poll class,
 * code 0 included. The signal is blocked while it is sent, so the test
 * thread's ignored handler does not drop it.
 */
void sigio_bands(struct ktest *t)
{
	TestFile tf(t);
	struct file *f = tf.f();
	struct fasync_struct *list = nullptr;

	if (!f)
		return;
	const int sig = SIGRTMIN + 2;
	/* dequeue_signal takes the signals to leave alone: every one but ours. */
	sigset_t others, saved;
	sigfillset(&others);
	sigdelset(&others, sig);
	spin_lock_irq(&current->sighand->siglock);
	saved = current->blocked;
	sigaddset(&current->blocked, sig);
	spin_unlock_irq(&current->sighand->siglock);

	KTEST_EXPECT_EQ(t, fasync_helper(5, f, 1, &list), 1);
	KTEST_EXPECT_EQ(t, f_setown(f, (unsigned long)task_tgid_vnr(current), 1), 0);
	f->f_owner.signum = sig;

	static const struct {
		int reason;
		long band;
	} cases[] = {
		{ __SI_POLL | 1, 0x41 }, { __SI_POLL | 2, 0x304 }, { __SI_POLL | 6, 0x18 },
		{ __SI_POLL | 0, ~0L },	 { __SI_POLL | 7, ~0L },   { __SI_POLL | 0xffff, ~0L },
	};
	for (const auto &c : cases) {
		kill_fasync(&list, SIGIO, c.reason);
		siginfo_t info = {};
		spin_lock_irq(&current->sighand->siglock);
		int got = dequeue_signal(current, &others, &info);
		spin_unlock_irq(&current->sighand->siglock);
		KTEST_EXPECT_EQ(t, got, sig);
		KTEST_EXPECT_EQ(t, info.si_code, c.reason);
		KTEST_EXPECT_EQ(t, info.si_band, c.band);
		KTEST_EXPECT_EQ(t, info.si_fd, 5);
	}

	f_delown(f);
	KTEST_EXPECT_EQ(t, fasync_helper(5, f, 0, &list), 1);
	spin_lock_irq(&current->sighand->siglock);
	current->blocked = saved;
	recalc_sigpending();
	spin_unlock_irq(&current->sighand->siglock);
}

/*
 * F_SETFL's refusals: append may not change on an append-only inode (the
 * other bits still may), no-access-time needs the owner or CAP_FOWNER, and
 * direct I/O needs a mapping that can do it. A refused call changes nothing.
 */
void setfl_refusals(struct ktest *t)
{
	TestFile tf(t);
	struct file *f = tf.f();

	if (!f)
		return;
	struct inode *inode = file_inode(f);
	const unsigned int base = f->f_flags & ~SETFL_MASK;

	inode->i_flags |= IFL_APPEND;
	KTEST_EXPECT_EQ(t, setfl(3, f, O_APPEND), -EPERM);
	KTEST_EXPECT_EQ(t, f->f_flags & SETFL_MASK, 0u);
	KTEST_EXPECT_EQ(t, setfl(3, f, O_NONBLOCK), 0);
	KTEST_EXPECT_EQ(t, f->f_flags, base | O_NONBLOCK);
	inode->i_flags &= ~IFL_APPEND;
	KTEST_EXPECT_EQ(t, setfl(3, f, O_APPEND), 0);
	inode->i_flags |= IFL_APPEND;
	KTEST_EXPECT_EQ(t, setfl(3, f, 0), -EPERM);
	KTEST_EXPECT_EQ(t, setfl(3, f, O_APPEND | O_NONBLOCK), 0);
	KTEST_EXPECT_EQ(t, f->f_flags, base | O_APPEND | O_NONBLOCK);
	inode->i_flags &= ~IFL_APPEND;
	KTEST_EXPECT_EQ(t, setfl(3, f, 0), 0);

	{
		/* Another user without CAP_FOWNER: no O_NOATIME on root's file. */
		struct cred *cred = prepare_creds();
		KTEST_ASSERT(t, cred);
		cred->fsuid = KUIDT_INIT(1000);
		cap_lower(&cred->cap_effective, CAP_FOWNER);
		const struct cred *old = override_creds(cred);
		int noatime = setfl(3, f, O_NOATIME);
		revert_creds(old);
		put_cred(cred);
		KTEST_EXPECT_EQ(t, noatime, -EPERM);
		KTEST_EXPECT_EQ(t, f->f_flags & O_NOATIME, 0u);
	}
	KTEST_EXPECT_EQ(t, setfl(3, f, O_NOATIME), 0);
	KTEST_EXPECT_EQ(t, f->f_flags & O_NOATIME, (unsigned int)O_NOATIME);

	/* A mapping without a direct-I/O routine refuses O_DIRECT. */
	struct address_space *mapping = f->f_mapping;
	if (mapping && mapping->a_ops && mapping->a_ops->direct_IO) {
		static const struct address_space_operations no_direct = {};
		const struct address_space_operations *saved = mapping->a_ops;
		mapping->a_ops = &no_direct;
		KTEST_EXPECT_EQ(t, setfl(3, f, O_DIRECT), -EINVAL);
		mapping->a_ops = saved;
		KTEST_EXPECT_EQ(t, setfl(3, f, O_DIRECT), 0);
	} else {
		KTEST_EXPECT_EQ(t, setfl(3, f, O_DIRECT), -EINVAL);
	}
	KTEST_EXPECT_EQ(t, setfl(3, f, 0), 0);
	KTEST_EXPECT_EQ(t, f->f_flags, base);
}

/*
 * A lease whose lock manager has no way to break it is refused with
 * -ENOLCK (and a warning, once): the record stays the caller's and the
 * file gets no lease. Warns by design: run by name only.
 */
void lease_without_break(struct ktest *t)
{
	if (!ktest_named("fd_locks_warn"))
		KTEST_SKIP(t, "warns by design: run it by name");

	TestFile tf(t);
	struct file *f = tf.f();
	static const struct lock_manager_operations no_break = {};

	if (!f)
		return;
	static const unsigned char types[] = { F_RDLCK, F_WRLCK };
	for (unsigned char type : types) {
		struct file_lock *fl = locks_alloc_lock();
		KTEST_ASSERT(t, fl);
		fl->fl_owner = f;
		fl->fl_pid = current->tgid;
		fl->fl_file = f;
		fl->fl_flags = FL_LEASE;
		fl->fl_type = type;
		fl->fl_end = FL_OFFSET_MAX;
		fl->fl_lmops = &no_break;
		void *priv = nullptr;
		struct file_lock *taken = fl;
		KTEST_EXPECT_EQ(t, vfs_setlease(f, type, &taken, &priv), -ENOLCK);
		KTEST_EXPECT(t, taken == fl);
		struct file_lock_context *ctx = locks_inode_context(file_inode(f));
		KTEST_EXPECT(t, !ctx || list_empty(&ctx->flc_lease));
		locks_free_lock(fl);
	}
}

} // namespace

KTEST_SUITE(fd_locks, KTEST_CASE(deadlock_chain), KTEST_CASE(listing), KTEST_CASE(fasync_lists),
	    KTEST_CASE(sigio_bands), KTEST_CASE(read_lease_counts_underlying_writers),
	    KTEST_CASE(setfl_refusals));
KTEST_SUITE(fd_locks_warn, KTEST_CASE(lease_without_break));
