/*
 * The line-discipline semaphore and the discipline of a line: readers and
 * writers exclude each other, waits time out and give their place back,
 * queued readers are granted together after a writer; registering,
 * changing (with its fall-back when the new discipline fails to open),
 * hangup and release of a line's discipline.
 */
#include <varno/ktest.h>
#include <varno/tty.h>
#include <varno/tty_ldisc.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/timer.h>
#include <varno/err.h>
#include <varno/errno.h>
#include "ktest_threads.h"
#include "tty_fake.h"

namespace {

using ktest_threads::yield_until;
using namespace tty_fake;

bool usable(void)
{
	return scheduler_running && current != &init_task;
}

long count_of(struct ld_semaphore *sem)
{
	return READ_ONCE(sem->count);
}

/* A thread that takes the semaphore, holds it until told, then releases it. */
struct actor {
	struct ld_semaphore *sem;
	bool write;
	long timeout;
	int result;	/* -1 while waiting, then what down returned */
	bool release;
	bool done;
	struct task_struct *task;
};

int actor_fn(void *data)
{
	auto *a = static_cast<struct actor *>(data);
	int r = a->write ? ldsem_down_write(a->sem, a->timeout) : ldsem_down_read(a->sem, a->timeout);
	WRITE_ONCE(a->result, r);
	if (r) {
		while (!READ_ONCE(a->release))
			schedule_timeout_uninterruptible(1);
		if (a->write)
			ldsem_up_write(a->sem);
		else
			ldsem_up_read(a->sem);
	}
	ktest_threads::set_done(a->done);
	return ktest_threads::park_until_stopped();
}

void actor_start(struct actor *a, struct ld_semaphore *sem, bool write, long timeout)
{
	*a = {sem, write, timeout, -1, false, false, nullptr};
	a->task = kthread_run(actor_fn, a, write ? "ktest-ldsem/w" : "ktest-ldsem/r");
}

void actor_stop(struct actor *a)
{
	WRITE_ONCE(a->release, true);
	yield_until([&] { return ktest_threads::is_done(a->done); });
	kthread_stop(a->task);
}

/* The number of waiters queued on a list, under the wait lock. */
int queued(struct ld_semaphore *sem, bool writers)
{
	RawSpinLockIrqSave guard(sem->wait_lock);
	int n = 0;
	struct list_head *pos;
	list_for_each(pos, writers ? &sem->write_wait : &sem->read_wait)
		n++;
	return n;
}

void ldsem_exclusion_and_trylocks(struct ktest *t)
{
	struct ld_semaphore sem;
	init_ldsem(&sem);

	KTEST_EXPECT_EQ(t, ldsem_down_read(&sem, 1), 1);
	KTEST_EXPECT_EQ(t, ldsem_down_read_trylock(&sem), 1);	/* readers share */
	KTEST_EXPECT_EQ(t, ldsem_down_write_trylock(&sem), 0);
	ldsem_up_read(&sem);
	ldsem_up_read(&sem);
	KTEST_EXPECT_EQ(t, count_of(&sem), 0L);

	KTEST_EXPECT_EQ(t, ldsem_down_write_trylock(&sem), 1);
	KTEST_EXPECT_EQ(t, ldsem_down_read_trylock(&sem), 0);
	KTEST_EXPECT_EQ(t, ldsem_down_write_trylock(&sem), 0);
	ldsem_up_write(&sem);
	KTEST_EXPECT_EQ(t, count_of(&sem), 0L);
}

/* Waits that run out leave the count as it was before they began. */
void ldsem_timeouts_give_back(struct ktest *t)
{
	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	struct ld_semaphore sem;
	init_ldsem(&sem);

	/* A writer waiting behind a reader. */
	KTEST_ASSERT(t, ldsem_down_read(&sem, 1));
	KTEST_EXPECT_EQ(t, ldsem_down_write(&sem, 3), 0);
	KTEST_EXPECT_EQ(t, count_of(&sem), LDSEM_READ_BIAS);
	ldsem_up_read(&sem);

	/* A reader waiting behind a writer. */
	KTEST_ASSERT(t, ldsem_down_write(&sem, 1));
	KTEST_EXPECT_EQ(t, ldsem_down_read(&sem, 3), 0);
	KTEST_EXPECT_EQ(t, count_of(&sem), LDSEM_WRITE_BIAS);
	KTEST_EXPECT_EQ(t, sem.wait_readers, 0u);

	/*
	 * The reader that gave up must not be counted when the next batch
	 * of readers is granted: a queued reader is granted alone, and the
	 * semaphore is free again after it.
	 */
	static struct actor r;
	actor_start(&r, &sem, false, MAX_SCHEDULE_TIMEOUT);
	KTEST_EXPECT(t, yield_until([&] { return queued(&sem, false) == 1; }));
	ldsem_up_write(&sem);
	KTEST_EXPECT(t, yield_until([&] { return READ_ONCE(r.result) == 1; }));
	KTEST_EXPECT_EQ(t, count_of(&sem), LDSEM_READ_BIAS);
	actor_stop(&r);
	KTEST_EXPECT_EQ(t, count_of(&sem), 0L);
	KTEST_EXPECT_EQ(t, ldsem_down_write_trylock(&sem), 1);
	ldsem_up_write(&sem);
}

/*
 * A queued writer keeps new readers out; when it is done, the readers that
 * queued behind it are granted together.
 */
void ldsem_writer_first_readers_batched(struct ktest *t)
{
	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	static struct ld_semaphore sem;
	static struct actor w, r1, r2;
	init_ldsem(&sem);

	KTEST_ASSERT(t, ldsem_down_read(&sem, 1));
	actor_start(&w, &sem, true, MAX_SCHEDULE_TIMEOUT);
	KTEST_EXPECT(t, yield_until([&] { return queued(&sem, true) == 1; }));
	/* a queued writer turns readers away, even with only readers active */
	KTEST_EXPECT_EQ(t, ldsem_down_read_trylock(&sem), 0);

	actor_start(&r1, &sem, false, MAX_SCHEDULE_TIMEOUT);
	actor_start(&r2, &sem, false, MAX_SCHEDULE_TIMEOUT);
	KTEST_EXPECT(t, yield_until([&] { return queued(&sem, false) == 2; }));

	ldsem_up_read(&sem);
	KTEST_EXPECT(t, yield_until([&] { return READ_ONCE(w.result) == 1; }));
	KTEST_EXPECT_EQ(t, READ_ONCE(r1.result), -1);
	KTEST_EXPECT_EQ(t, READ_ONCE(r2.result), -1);

	actor_stop(&w);
	/* both readers hold it at the same time */
	KTEST_EXPECT(t, yield_until([&] { return READ_ONCE(r1.result) == 1 && READ_ONCE(r2.result) == 1; }));
	KTEST_EXPECT_EQ(t, count_of(&sem), 2 * LDSEM_READ_BIAS);
	actor_stop(&r1);
	actor_stop(&r2);
	KTEST_EXPECT_EQ(t, count_of(&sem), 0L);
}

/*
 * A writer that times out lets the readers that queued behind it in at
 * once: they must not wait for the reader that kept the writer out (a
 * reader blocked for input holds its reference for as long as it likes,
 * and a discipline change that gave up after its 5 s would otherwise
 * leave every later write, poll and ioctl of the line stuck behind it).
 */
void ldsem_writer_timeout_frees_queued_readers(struct ktest *t)
{
	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	static struct ld_semaphore sem;
	static struct actor w, r;
	init_ldsem(&sem);

	KTEST_ASSERT(t, ldsem_down_read(&sem, 1));
	actor_start(&w, &sem, true, HZ / 5);
	KTEST_EXPECT(t, yield_until([&] { return queued(&sem, true) == 1; }));
	actor_start(&r, &sem, false, MAX_SCHEDULE_TIMEOUT);
	KTEST_EXPECT(t, yield_until([&] { return queued(&sem, false) == 1; }));

	KTEST_EXPECT(t, yield_until([&] { return READ_ONCE(w.result) == 0; }));
	/* the first reader still holds it; the queued one is granted beside it */
	KTEST_EXPECT(t, yield_until([&] { return READ_ONCE(r.result) == 1; }));
	KTEST_EXPECT_EQ(t, count_of(&sem), 2 * LDSEM_READ_BIAS);
	KTEST_EXPECT_EQ(t, queued(&sem, false), 0);
	/* and new readers are no longer turned away */
	int got = ldsem_down_read_trylock(&sem);
	KTEST_EXPECT_EQ(t, got, 1);
	if (got)
		ldsem_up_read(&sem);

	ldsem_up_read(&sem);
	actor_stop(&r);
	actor_stop(&w);
	KTEST_EXPECT_EQ(t, count_of(&sem), 0L);
	KTEST_EXPECT_EQ(t, ldsem_down_write_trylock(&sem), 1);
	ldsem_up_write(&sem);
}

KTEST_SUITE(tty_ldsem,
	    KTEST_CASE(ldsem_exclusion_and_trylocks),
	    KTEST_CASE(ldsem_timeouts_give_back),
	    KTEST_CASE(ldsem_writer_first_readers_batched),
	    KTEST_CASE(ldsem_writer_timeout_frees_queued_readers));

/* ---- disciplines of a line ---- */

void ldisc_registry(struct ktest *t)
{
	static struct line l;
	discs_register();
	line_init(&l);

	KTEST_EXPECT_EQ(t, tty_register_ldisc(NR_LDISCS, &disc_ops_a), -EINVAL);
	KTEST_EXPECT_EQ(t, tty_register_ldisc(-1, &disc_ops_a), -EINVAL);
	KTEST_EXPECT_EQ(t, disc_ops_a.num, DISC_A);
	KTEST_EXPECT(t, IS_ERR(tty_ldisc_get(&l.tty, NR_LDISCS)));

	KTEST_ASSERT(t, attach(&l, DISC_A) == 0);
	KTEST_EXPECT_EQ(t, disc_ops_a.refcount, 1);
	KTEST_EXPECT_EQ(t, tty_unregister_ldisc(DISC_A), -EBUSY);
	KTEST_EXPECT_EQ(t, tty_unregister_ldisc(NR_LDISCS), -EINVAL);

	/* references: waiting and not waiting, none while halted */
	struct tty_ldisc *ld = tty_ldisc_ref(&l.tty);
	KTEST_EXPECT(t, ld == l.tty.ldisc);
	tty_ldisc_deref(ld);
	KTEST_ASSERT(t, tty_ldisc_lock(&l.tty, 1) == 0);
	KTEST_EXPECT(t, test_bit(TTY_LDISC_HALTED, &l.tty.flags));
	KTEST_EXPECT(t, tty_ldisc_ref(&l.tty) == nullptr);
	tty_ldisc_unlock(&l.tty);
	KTEST_EXPECT(t, !test_bit(TTY_LDISC_HALTED, &l.tty.flags));

	line_done(&l);
	KTEST_EXPECT_EQ(t, disc_ops_a.refcount, 0);
	KTEST_EXPECT_EQ(t, tty_unregister_ldisc(DISC_A), 0);
	KTEST_EXPECT(t, IS_ERR(tty_ldisc_get(&l.tty, DISC_A)));
	discs_unregister();
}

void ldisc_change(struct ktest *t)
{
	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	static struct line l;
	discs_register();
	line_init(&l);
	KTEST_ASSERT(t, attach(&l, DISC_A) == 0);
	struct disc_state *a = &disc_states[0], *b = &disc_states[1];

	/* the same number: nothing closed or reopened */
	KTEST_EXPECT_EQ(t, tty_set_ldisc(&l.tty, DISC_A), 0);
	KTEST_EXPECT_EQ(t, a->opens, 1);
	KTEST_EXPECT_EQ(t, a->closes, 0);

	/* a real change */
	l.tty.disc_data = &l;
	KTEST_EXPECT_EQ(t, tty_set_ldisc(&l.tty, DISC_B), 0);
	KTEST_EXPECT_EQ(t, a->closes, 1);
	KTEST_EXPECT_EQ(t, b->opens, 1);
	KTEST_EXPECT_EQ(t, l.tty.ldisc->ops->num, DISC_B);
	KTEST_EXPECT_EQ(t, l.tty.termios.c_line, DISC_B);
	KTEST_EXPECT(t, l.tty.disc_data == nullptr);
	KTEST_EXPECT(t, test_bit(TTY_LDISC_OPEN, &l.tty.flags));

	/* numbers that can not be had: the current one is reopened and kept */
	const int bad[] = {NR_LDISCS, -1, N_SPEAKUP};
	for (int disc : bad) {
		int opens = b->opens, closes = b->closes;
		KTEST_EXPECT_EQ(t, tty_set_ldisc(&l.tty, disc), -EINVAL);
		KTEST_EXPECT_EQ(t, l.tty.ldisc->ops->num, DISC_B);
		KTEST_EXPECT_EQ(t, b->opens, opens + 1);
		KTEST_EXPECT_EQ(t, b->closes, closes + 1);
	}

	/* the new one fails to open: back to the old one */
	a->open_error = -ENOMEM;
	KTEST_EXPECT_EQ(t, tty_set_ldisc(&l.tty, DISC_A), -ENOMEM);
	KTEST_ASSERT(t, l.tty.ldisc != nullptr);
	KTEST_EXPECT_EQ(t, l.tty.ldisc->ops->num, DISC_B);
	KTEST_EXPECT_EQ(t, l.tty.termios.c_line, DISC_B);
	KTEST_EXPECT_EQ(t, disc_ops_a.refcount, 0);

	/* a hung-up line refuses */
	a->open_error = 0;
	set_bit(TTY_HUPPED, &l.tty.flags);
	KTEST_EXPECT_EQ(t, tty_set_ldisc(&l.tty, DISC_A), -EIO);
	clear_bit(TTY_HUPPED, &l.tty.flags);

	/* a reader holding a reference keeps a change out until the timeout */
	struct tty_ldisc *ld = tty_ldisc_ref_wait(&l.tty);
	KTEST_EXPECT_EQ(t, tty_ldisc_lock(&l.tty, 2), -EBUSY);
	KTEST_EXPECT(t, !test_bit(TTY_LDISC_HALTED, &l.tty.flags));
	tty_ldisc_deref(ld);

	line_done(&l);
	discs_unregister();
}

/*
 * When the old discipline fails to reopen too, the line falls back to
 * N_TTY; a line without any discipline refuses changes.
 */
void ldisc_change_falls_back_to_n_tty(struct ktest *t)
{
	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	struct tty_ldisc *probe = tty_ldisc_get(nullptr, N_TTY);
	if (IS_ERR(probe))
		KTEST_SKIP(t, "N_TTY is not registered");
	tty_ldisc_put(probe);

	static struct line l;
	discs_register();
	line_init(&l);
	KTEST_ASSERT(t, attach(&l, DISC_A) == 0);
	disc_states[0].open_error = -EIO;	/* A will not reopen */
	disc_states[1].open_error = -ENOMEM;	/* B will not open */
	KTEST_EXPECT_EQ(t, tty_set_ldisc(&l.tty, DISC_B), -ENOMEM);
	KTEST_ASSERT(t, l.tty.ldisc != nullptr);
	KTEST_EXPECT_EQ(t, l.tty.ldisc->ops->num, N_TTY);
	KTEST_EXPECT_EQ(t, l.tty.termios.c_line, N_TTY);
	KTEST_EXPECT_EQ(t, disc_ops_a.refcount + disc_ops_b.refcount, 0);
	line_done(&l);

	line_init(&l);
	KTEST_EXPECT_EQ(t, tty_set_ldisc(&l.tty, DISC_A), -EIO);
	line_done(&l);
	discs_unregister();
}

/* Hangup re-attaches a fresh instance (console) or leaves the line without one. */
void ldisc_hangup_and_release(struct ktest *t)
{
	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	static struct line l, peer;
	discs_register();
	struct disc_state *a = &disc_states[0];

	line_init(&l);
	KTEST_ASSERT(t, attach(&l, DISC_A) == 0);
	l.tty.termios.c_line = DISC_A;
	tty_lock(&l.tty);
	tty_ldisc_hangup(&l.tty, true);
	tty_unlock(&l.tty);
	KTEST_EXPECT_EQ(t, a->hangups, 1);
	KTEST_EXPECT_EQ(t, a->flushes, 1);
	KTEST_EXPECT_EQ(t, a->closes, 1);
	KTEST_EXPECT_EQ(t, a->opens, 2);
	KTEST_ASSERT(t, l.tty.ldisc != nullptr);
	KTEST_EXPECT_EQ(t, l.tty.ldisc->ops->num, DISC_A);

	/* a driver that resets its settings at hangup */
	l.driver.flags |= TTY_DRIVER_RESET_TERMIOS;
	l.driver.init_termios.c_cflag = B9600 | CS7 | CREAD;
	tty_lock(&l.tty);
	tty_ldisc_hangup(&l.tty, false);
	tty_unlock(&l.tty);
	KTEST_EXPECT(t, l.tty.ldisc == nullptr);
	KTEST_EXPECT(t, tty_ldisc_ref(&l.tty) == nullptr);
	KTEST_EXPECT_EQ(t, a->closes, 2);
	KTEST_EXPECT_EQ(t, l.tty.termios.c_cflag, tcflag_t(B9600 | CS7 | CREAD));
	KTEST_EXPECT_EQ(t, l.tty.termios.c_ospeed, 9600u);
	KTEST_EXPECT_EQ(t, disc_ops_a.refcount, 0);
	line_done(&l);

	/* final release of a pair kills both */
	line_init(&l);
	line_init(&peer);
	l.tty.link = &peer.tty;
	peer.tty.link = &l.tty;
	KTEST_ASSERT(t, attach(&l, DISC_A) == 0);
	KTEST_ASSERT(t, attach(&peer, DISC_B) == 0);
	tty_ldisc_release(&l.tty);
	KTEST_EXPECT(t, l.tty.ldisc == nullptr && peer.tty.ldisc == nullptr);
	KTEST_EXPECT_EQ(t, disc_states[1].closes, 1);
	KTEST_EXPECT_EQ(t, disc_ops_a.refcount + disc_ops_b.refcount, 0);
	KTEST_EXPECT(t, test_bit(TTY_LDISC_HALTED, &l.tty.flags));
	KTEST_EXPECT(t, test_bit(TTY_LDISC_HALTED, &peer.tty.flags));
	/* the semaphores are free again */
	KTEST_EXPECT_EQ(t, count_of(&l.tty.ldisc_sem), 0L);
	KTEST_EXPECT_EQ(t, count_of(&peer.tty.ldisc_sem), 0L);
	line_done(&l);
	line_done(&peer);
	discs_unregister();
}

KTEST_SUITE(tty_ldisc,
	    KTEST_CASE(ldisc_registry),
	    KTEST_CASE(ldisc_change),
	    KTEST_CASE(ldisc_change_falls_back_to_n_tty),
	    KTEST_CASE(ldisc_hangup_and_release));

} // namespace
