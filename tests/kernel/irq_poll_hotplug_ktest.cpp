/*
 * Interrupt polling across a processor going away: instances scheduled on
 * a processor that is being taken down, after its softirq thread has
 * parked, are polled on the processor that ran the "dead" step, and the
 * processor polls its own again once it is back. Block completions left
 * on such a processor are finished the same way.
 */
#include <varno/blkdev.h>
#include <varno/slab.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/irq_poll.h>
#include <varno/ktest.h>
#include <varno/kthread.h>
#include <varno/percpu.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/smp.h>
#include "ktest_threads.h"

extern "C" {
DECLARE_PER_CPU(struct task_struct *, ksoftirqd);
}

namespace {

constexpr int INSTANCES = 3;
constexpr int ATTEMPTS = 5;

struct hp_state {
	struct irq_poll iop[INSTANCES];
	volatile int done_cpu[INSTANCES]; /* -1 until polled */
	volatile int queued_cpu;
	volatile int ipi_ret;
	volatile int watcher_done;
	int victim;
	smp_call_func_t queue_fn;	/* run on the victim once its softirq thread parked */
};
constinit hp_state hp = {};

int hp_poll(struct irq_poll *iop, int budget)
{
	const int i = (int)(iop - hp.iop);

	WRITE_ONCE(hp.done_cpu[i], (int)raw_smp_processor_id());
	irq_poll_complete(iop);
	return 0;
}

/* In the victim's interrupt: the way a driver's handler schedules its polls. */
void hp_queue_polls(void *)
{
	hp.queued_cpu = (int)raw_smp_processor_id();
	for (auto &iop : hp.iop)
		irq_poll_sched(&iop);
}

void hp_reset(void)
{
	for (int i = 0; i < INSTANCES; i++) {
		irq_poll_init(&hp.iop[i], 4, hp_poll);
		hp.done_cpu[i] = -1;
	}
	hp.queued_cpu = -1;
	hp.ipi_ret = 1;
	hp.watcher_done = 0;
	hp.queue_fn = hp_queue_polls;
}

bool hp_all_done(void)
{
	for (int i = 0; i < INSTANCES; i++)
		if (READ_ONCE(hp.done_cpu[i]) < 0)
			return false;
	return true;
}

bool victim_softirqd_parked(void)
{
	struct task_struct *ks = per_cpu(ksoftirqd, hp.victim);

	return READ_ONCE(ks->state) == TASK_PARKED && !READ_ONCE(ks->on_cpu);
}

/*
 * Runs beside cpu_down(): once the victim's softirq thread has parked, the
 * polls scheduled there can only be run by whoever takes them over.
 * ipi_ret is 0 when they were scheduled on the victim, -ENXIO when it was
 * already offline.
 */
int hp_watcher(void *)
{
	if (ktest_threads::yield_until(victim_softirqd_parked, 20000000000ULL))
		hp.ipi_ret = smp_call_function_single(hp.victim, hp.queue_fn, nullptr, 1);
	else
		hp.ipi_ret = -ETIMEDOUT;
	WRITE_ONCE(hp.watcher_done, 1);
	return ktest_threads::park_until_stopped();
}

/*
 * Takes the victim down while a watcher bound to this processor queues
 * the work on it as its softirq thread parks; false when the watcher
 * could not start or the victim would not go down.
 */
bool victim_down_watched(struct ktest *t, int self, const char *name)
{
	struct task_struct *watcher = kthread_create(hp_watcher, nullptr, "%s", name);

	if (IS_ERR(watcher))
		return false;
	kthread_bind(watcher, (unsigned int)self);
	wake_up_process(watcher);
	if (cpu_down((unsigned int)hp.victim)) {
		kthread_stop(watcher);
		return false;
	}
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return READ_ONCE(hp.watcher_done) != 0; }));
	kthread_stop(watcher);
	KTEST_EXPECT(t, hp.ipi_ret == 0 || hp.ipi_ret == -ENXIO);
	return true;
}

int other_online_cpu(void)
{
	int cpu;

	for_each_online_cpu(cpu)
		if (cpu != (int)raw_smp_processor_id())
			return cpu;
	return -1;
}

void polls_of_a_dead_cpu_finish_here(struct ktest *t)
{
	if (!ktest_named("irq_poll_hotplug"))
		KTEST_SKIP(t, "takes a processor down: run it by name");
	hp.victim = other_online_cpu();
	if (hp.victim < 0)
		KTEST_SKIP(t, "needs a second processor");
	const int self = (int)raw_smp_processor_id();
	bool taken_over = false;

	/* The window between the park and the processor's end is short: try a few times. */
	for (int attempt = 0; attempt < ATTEMPTS && !taken_over; attempt++) {
		hp_reset();
		KTEST_ASSERT(t, victim_down_watched(t, self, "ktest-iopoll"));

		if (hp.ipi_ret == 0) {
			taken_over = true;
			KTEST_EXPECT_EQ(t, hp.queued_cpu, hp.victim);
			KTEST_EXPECT(t, ktest_threads::yield_until(hp_all_done));
			/*
			 * All on the one processor that ran the take-down's dead
			 * callbacks: the caller's, which the take-down lets move to
			 * any processor but the victim.
			 */
			for (int i = 0; i < INSTANCES; i++) {
				KTEST_EXPECT(t, hp.done_cpu[i] != hp.victim);
				KTEST_EXPECT_EQ(t, hp.done_cpu[i], hp.done_cpu[0]);
				KTEST_EXPECT_EQ(t, hp.iop[i].state, 0UL);
			}
			KTEST_EXPECT(t, list_empty(per_cpu_ptr(&blk_cpu_iopoll, hp.victim)));
		}
		KTEST_ASSERT(t, cpu_up((unsigned int)hp.victim) == 0);
	}
	KTEST_EXPECT(t, taken_over);

	/* Back online, the processor polls what its interrupts schedule. */
	hp_reset();
	KTEST_EXPECT_EQ(t, smp_call_function_single(hp.victim, hp_queue_polls, nullptr, 1), 0);
	KTEST_EXPECT(t, ktest_threads::yield_until(hp_all_done));
	for (int i = 0; i < INSTANCES; i++)
		KTEST_EXPECT_EQ(t, hp.done_cpu[i], hp.victim);
}

/* Requests completed through the block softirq, of a queue that only notes where each one finished. */
struct request_queue *bq;
struct request *breqs;

void blk_note_done(struct request *rq)
{
	WRITE_ONCE(hp.done_cpu[rq - breqs], (int)raw_smp_processor_id());
}

/* In the victim's interrupt: a driver signalling its completions. */
void hp_complete_requests(void *)
{
	hp.queued_cpu = (int)raw_smp_processor_id();
	for (int i = 0; i < INSTANCES; i++)
		__blk_complete_request(&breqs[i]);
}

void block_completions_of_a_dead_cpu_finish_here(struct ktest *t)
{
	if (!ktest_named("irq_poll_hotplug"))
		KTEST_SKIP(t, "takes a processor down: run it by name");
	hp.victim = other_online_cpu();
	if (hp.victim < 0)
		KTEST_SKIP(t, "needs a second processor");
	bq = static_cast<struct request_queue *>(kzalloc(sizeof(*bq), GFP_KERNEL));
	breqs = static_cast<struct request *>(kcalloc(INSTANCES, sizeof(*breqs), GFP_KERNEL));
	KTEST_ASSERT(t, bq && breqs);
	bq->softirq_done_fn = blk_note_done;
	const int self = (int)raw_smp_processor_id();
	bool taken_over = false;

	for (int attempt = 0; attempt < ATTEMPTS && !taken_over; attempt++) {
		hp_reset();
		hp.queue_fn = hp_complete_requests;
		for (int i = 0; i < INSTANCES; i++) {
			breqs[i].q = bq;
			breqs[i].cpu = -1;	/* no submitter noted: the signalling processor's list */
			INIT_LIST_HEAD(&breqs[i].ipi_list);
		}
		KTEST_ASSERT(t, victim_down_watched(t, self, "ktest-blkdone"));

		if (hp.ipi_ret == 0) {
			taken_over = true;
			KTEST_EXPECT_EQ(t, hp.queued_cpu, hp.victim);
			KTEST_EXPECT(t, ktest_threads::yield_until(hp_all_done));
			/* All finished, once each, on the processor that ran the dead callbacks. */
			for (int i = 0; i < INSTANCES; i++) {
				KTEST_EXPECT(t, hp.done_cpu[i] != hp.victim);
				KTEST_EXPECT_EQ(t, hp.done_cpu[i], hp.done_cpu[0]);
				KTEST_EXPECT(t, list_empty(&breqs[i].ipi_list));
			}
		} else {
			/* Never queued: the victim was gone before the call reached it. */
			KTEST_EXPECT_EQ(t, hp.queued_cpu, -1);
		}
		KTEST_ASSERT(t, cpu_up((unsigned int)hp.victim) == 0);
	}
	KTEST_EXPECT(t, taken_over);
	kfree(breqs);
	kfree(bq);
}

} // namespace

KTEST_SUITE(irq_poll_hotplug, KTEST_CASE(polls_of_a_dead_cpu_finish_here),
	    KTEST_CASE(block_completions_of_a_dead_cpu_finish_here));
