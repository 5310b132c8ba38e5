/*
 * The simple-work thread: events run once per queueing, in the "kswork"
 * thread, may queue themselves again, and may be queued from the hard
 * interrupt.
 */
#include <varno/swork.h>
#include <varno/hrtimer.h>
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/preempt.h>
#include <varno/string.h>
#include <varno/completion.h>
#include "ktest_threads.h"

namespace {

using ktest_threads::yield_until;

struct counted {
	struct swork_event ev;
	volatile int runs;
	int requeue;		/* times the function queues its own event again */
	bool requeue_ok;
	bool in_kswork;
	bool preemptible_ctx;
};

void counted_fn(struct swork_event *ev)
{
	struct counted *c = container_of(ev, struct counted, ev);
	c->in_kswork = !strcmp(current->comm, "kswork");
	c->preemptible_ctx = preemptible();
	if (c->requeue > 0) {
		c->requeue--;
		c->requeue_ok = swork_queue(ev);
	}
	WRITE_ONCE(c->runs, c->runs + 1);
}

void counted_init(struct counted *c)
{
	memset(c, 0, sizeof(*c));
	INIT_SWORK(&c->ev, counted_fn);
}

/* Waits a little more, so that a run too many would have happened. */
void settle(void)
{
	ktime_t nap = 5 * NSEC_PER_MSEC;
	set_current_state(TASK_UNINTERRUPTIBLE);
	schedule_hrtimeout(&nap, HRTIMER_MODE_REL);
}

/*
 * An event that holds the kswork thread until it is let go: events queued
 * meanwhile stay pending, whichever processor the thread runs on.
 */
struct gate {
	struct swork_event ev;
	struct completion entered;
	struct completion release;
};

void gate_fn(struct swork_event *ev)
{
	struct gate *g = container_of(ev, struct gate, ev);
	complete(&g->entered);
	wait_for_completion(&g->release);
}

void queued_twice_runs_once(struct ktest *t)
{
	KTEST_ASSERT(t, swork_get() == 0);
	struct counted c;
	counted_init(&c);
	struct gate g;
	INIT_SWORK(&g.ev, gate_fn);
	init_completion(&g.entered);
	init_completion(&g.release);

	KTEST_ASSERT(t, swork_queue(&g.ev));
	wait_for_completion(&g.entered);
	bool first = swork_queue(&c.ev);
	bool second = swork_queue(&c.ev);
	complete(&g.release);

	KTEST_EXPECT(t, first);
	KTEST_EXPECT(t, !second);
	KTEST_EXPECT(t, yield_until([&c] { return READ_ONCE(c.runs) >= 1; }));
	settle();
	KTEST_EXPECT_EQ(t, c.runs, 1);
	KTEST_EXPECT(t, c.in_kswork);
	KTEST_EXPECT(t, c.preemptible_ctx);
	/* Idle again: it can be queued anew. */
	KTEST_EXPECT(t, swork_queue(&c.ev));
	KTEST_EXPECT(t, yield_until([&c] { return READ_ONCE(c.runs) >= 2; }));
	swork_put();
}

void event_requeues_itself(struct ktest *t)
{
	KTEST_ASSERT(t, swork_get() == 0);
	struct counted c;
	counted_init(&c);
	c.requeue = 2;
	KTEST_EXPECT(t, swork_queue(&c.ev));
	KTEST_EXPECT(t, yield_until([&c] { return READ_ONCE(c.runs) >= 3; }));
	settle();
	KTEST_EXPECT_EQ(t, c.runs, 3);
	KTEST_EXPECT(t, c.requeue_ok);
	swork_put();
}

struct from_irq {
	struct hrtimer timer;
	struct counted *c;
	bool queued;
};

enum hrtimer_restart queue_from_irq(struct hrtimer *t)
{
	struct from_irq *f = container_of(t, struct from_irq, timer);
	f->queued = swork_queue(&f->c->ev);
	return HRTIMER_NORESTART;
}

void queued_from_hard_interrupt(struct ktest *t)
{
	/* Two users at once share the thread. */
	KTEST_ASSERT(t, swork_get() == 0);
	KTEST_ASSERT(t, swork_get() == 0);
	struct counted c;
	counted_init(&c);
	struct from_irq f;
	hrtimer_init(&f.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	f.timer.function = queue_from_irq;
	f.timer.irqsafe = 1;
	f.c = &c;
	f.queued = false;
	hrtimer_start(&f.timer, 500 * NSEC_PER_USEC, HRTIMER_MODE_REL);
	KTEST_EXPECT(t, yield_until([&c] { return READ_ONCE(c.runs) >= 1; }));
	hrtimer_cancel(&f.timer);
	KTEST_EXPECT(t, f.queued);
	KTEST_EXPECT(t, c.in_kswork);
	swork_put();
	/* One reference left: the thread still serves. */
	KTEST_EXPECT(t, swork_queue(&c.ev));
	KTEST_EXPECT(t, yield_until([&c] { return READ_ONCE(c.runs) >= 2; }));
	swork_put();
}

} // namespace

KTEST_SUITE(swork,
	KTEST_CASE(queued_twice_runs_once),
	KTEST_CASE(event_requeues_itself),
	KTEST_CASE(queued_from_hard_interrupt));
