/*
 * Inherited task contexts exchanged at a switch: a parent and the children
 * it forked with inherited counters, all bound to one processor, hand a
 * token round a ring. The children's contexts are copies of the parent's,
 * so a switch between two children exchanges their contexts instead of
 * taking the events off the counters and on again. The counter unit here is
 * simulated: it counts the work units the running task reports, exactly,
 * like a hardware counter counting the instructions of whoever runs.
 *
 * What must hold while the contexts travel: the top-level counts are the
 * family's exact sums; an inherit_stat counter read in whichever context a
 * task holds shows that task's own count and times; the parent keeps its
 * own context; a context that stopped being a copy (an event added after
 * the fork, a group left out of the inheritance) is never exchanged, and
 * its counts stay its task's.
 */
#include <varno/ktest.h>
#include <varno/perf_event.h>
#include <varno/completion.h>
#include <varno/delay.h>
#include <varno/kthread.h>
#include <varno/mutex.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/sched/affinity.h>
#include <varno/sched/clock.h>
#include <varno/cpumask.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include "ktest_child.h"
#include "ktest_perf_fd.h"
#include "../../kernel/events/internal.h"

/* A table case's failed expectation, named by the case. */
#define CASE_EXPECT(t, name, cond)                                                                  \
	do {                                                                                        \
		if (!(cond))                                                                        \
			ktest_fail((t), __FILE__, __LINE__, "%s: expected %s", (name), #cond);    \
	} while (0)

namespace {

constexpr u32 UNIT_TYPE = 0x5e3a;
constexpr int UNIT_COUNTERS = 8;

/* The simulated unit: which event holds each counter, and on which processor. */
struct unit_state {
	raw_spinlock_t lock;
	struct perf_event *holder[UNIT_COUNTERS];
	int cpu[UNIT_COUNTERS];
	int adds;
};
constinit unit_state unit = { .lock = __RAW_SPIN_LOCK_UNLOCKED(unit.lock), .holder = {}, .cpu = {}, .adds = 0 };

/* Events of the unit made and torn down: copies, top-level events, copies torn down after a top-level one. */
struct unit_life {
	atomic_t copies_made, copies_gone, tops_gone, copies_after_top;
};
constinit unit_life life = {};

void unit_destroy(struct perf_event *event)
{
	if (!event->parent) {
		atomic_inc(&life.tops_gone);
		return;
	}
	atomic_inc(&life.copies_gone);
	if (atomic_read(&life.tops_gone))
		atomic_inc(&life.copies_after_top);
}

int unit_event_init(struct perf_event *event)
{
	if (event->attr.type != UNIT_TYPE)
		return -ENOENT;
	if (event->parent)
		atomic_inc(&life.copies_made);
	event->destroy = unit_destroy;
	return 0;
}

int unit_add(struct perf_event *event, int flags)
{
	RawSpinLockIrqSave guard(unit.lock);
	for (int i = 0; i < UNIT_COUNTERS; i++) {
		if (!unit.holder[i]) {
			unit.holder[i] = event;
			unit.cpu[i] = (int)smp_processor_id();
			unit.adds++;
			event->hw.state = (flags & PMU_FLAG_START) ? 0 : PERF_HES_STOPPED;
			return 0;
		}
	}
	return -EAGAIN;
}

void unit_del(struct perf_event *event, int)
{
	RawSpinLockIrqSave guard(unit.lock);
	for (auto &h : unit.holder)
		if (h == event)
			h = nullptr;
}

void unit_start(struct perf_event *event, int) { event->hw.state = 0; }
void unit_stop(struct perf_event *event, int) { event->hw.state = PERF_HES_STOPPED; }
/* The count is kept current by unit_work: nothing to fetch. */
void unit_read(struct perf_event *) {}

constinit struct pmu unit_pmu = {
	.entry = LIST_HEAD_INIT(unit_pmu.entry),
	.dev = nullptr,
	.name = "ktest_swap",
	.type = (int)UNIT_TYPE,
	.capabilities = PERF_PMU_CAP_NO_INTERRUPT,
	.task_ctx_nr = perf_hw_context,
	.event_init = unit_event_init,
	.add = unit_add,
	.del = unit_del,
	.start = unit_start,
	.stop = unit_stop,
	.read = unit_read,
};
bool unit_registered;

/* The running task did n units of work: every counter on this processor that runs counts them. */
void unit_work(u64 n)
{
	RawSpinLockIrqSave guard(unit.lock);
	for (int i = 0; i < UNIT_COUNTERS; i++) {
		struct perf_event *h = unit.holder[i];
		if (h && unit.cpu[i] == (int)smp_processor_id() && !(h->hw.state & PERF_HES_STOPPED))
			atomic64_add((long)n, &h->count);
	}
}

int unit_adds()
{
	RawSpinLockIrqSave guard(unit.lock);
	return unit.adds;
}

struct perf_event *open_unit(struct ktest *t, bool inherit, bool inherit_stat)
{
	if (!unit_registered) {
		KTEST_EXPECT_EQ(t, perf_pmu_register(&unit_pmu, "ktest_swap", (int)UNIT_TYPE), 0);
		unit_registered = true;
	}
	struct perf_event_attr attr = {};
	attr.type = UNIT_TYPE;
	attr.size = sizeof(attr);
	attr.inherit = inherit;
	attr.inherit_stat = inherit_stat;
	struct perf_event *event = perf_event_create_kernel_counter(&attr, -1, current, nullptr, nullptr);
	if (IS_ERR(event)) {
		ktest_fail(t, __FILE__, __LINE__, "open: %ld", PTR_ERR(event));
		return nullptr;
	}
	return event;
}

/* The hardware context a task holds now. */
struct perf_event_context *hw_ctx_of(struct task_struct *task)
{
	unsigned long flags;
	local_irq_save(flags);
	struct perf_event_context *ctx = READ_ONCE(task->perf_event_ctxp[perf_hw_context]);
	local_irq_restore(flags);
	return ctx;
}

/* The event of ctx that counts for top (top itself or its copy there). */
struct perf_event *member_of(struct perf_event_context *ctx, struct perf_event *top)
{
	struct perf_event *found = nullptr;
	RawSpinLockIrqSave guard(ctx->lock);
	struct perf_event *e;
	list_for_each_entry(e, &ctx->event_list, event_entry)
		if (e == top || e->parent == top)
			found = e;
	return found;
}

struct values {
	u64 count, enabled, running;
};

/* One event's own values: a copy reads alone; the top-level event's are the family's less its copies'. */
values own_values(struct perf_event *e, struct perf_event *top)
{
	values v;
	v.count = perf_event_read_value(e, &v.enabled, &v.running);
	if (e != top)
		return v;
	MutexGuard guard(top->child_mutex);
	struct perf_event *c;
	list_for_each_entry(c, &top->child_list, child_entry) {
		values cv;
		cv.count = perf_event_read_value(c, &cv.enabled, &cv.running);
		v.count -= cv.count;
		v.enabled -= cv.enabled;
		v.running -= cv.running;
	}
	return v;
}

/* A ring of tasks on one processor: member i waits for its turn, works, and passes the token on. */
constexpr int MAX_MEMBERS = 4;
struct ring {
	int members;
	int rounds;
	struct completion turn[MAX_MEMBERS];
	struct completion ready;
	struct task_struct *task[MAX_MEMBERS];
	u64 work[MAX_MEMBERS];
	unsigned int delay_us[MAX_MEMBERS];
	/* Run by member 1 before it announces itself: opens a counter of its own (0 = nothing). */
	int (*child_setup)(struct ring *r);
	struct perf_event *child_event;
};

struct member_arg {
	struct ring *r;
	int index;
};

int member_main(void *p)
{
	auto *a = static_cast<member_arg *>(p);
	struct ring *r = a->r;
	int i = a->index;
	r->task[i] = current;
	int setup = r->child_setup && i == 1 ? r->child_setup(r) : 0;
	complete(&r->ready);
	for (int round = 0; round < r->rounds; round++) {
		wait_for_completion(&r->turn[i]);
		unit_work(r->work[i]);
		/*
		 * Busy on the clock the contexts' times are kept in, not to be
		 * switched out meanwhile: the task's context is on for all of it.
		 */
		preempt_disable();
		for (u64 start = local_clock(); local_clock() - start < r->delay_us[i] * NSEC_PER_USEC;)
			cpu_relax();
		preempt_enable();
		complete(&r->turn[(i + 1) % r->members]);
	}
	/* The member that opened its own event releases it, once. */
	if (i == 1 && r->child_event)
		perf_event_release_kernel_counter(r->child_event);
	do_exit(setup ? 1 << 8 : 0);
}

/* The suite's thread and its children stay on the processor it runs on now. */
using ktest_perf::BoundHere;

void ring_init(struct ring *r, int members, int rounds)
{
	memset(r, 0, sizeof(*r));
	r->members = members;
	r->rounds = rounds;
	for (auto &c : r->turn)
		init_completion(&c);
	init_completion(&r->ready);
	r->task[0] = current;
}

/* Starts members 1.. as children of the current task (they inherit its counters); false on failure. */
bool ring_start(struct ktest *t, struct ring *r, member_arg *args, pid_t *pids)
{
	for (int i = 1; i < r->members; i++) {
		args[i] = { r, i };
		pids[i] = kernel_thread(member_main, &args[i], CLONE_FS | CLONE_FILES | SIGCHLD);
		if (pids[i] <= 0) {
			ktest_fail(t, __FILE__, __LINE__, "kernel_thread: %d", pids[i]);
			return false;
		}
	}
	for (int i = 1; i < r->members; i++)
		wait_for_completion(&r->ready);
	return true;
}

void ring_reap(struct ktest *t, struct ring *r, pid_t *pids)
{
	ktest_child::KernelAccess ka;
	for (int i = 1; i < r->members; i++) {
		int status = -1;
		KTEST_EXPECT_EQ(t, kernel_wait4(pids[i], &status, 0, nullptr), pids[i]);
		KTEST_EXPECT_EQ(t, status, 0);
	}
}

/*
 * Member 0, holding the token, waits until every other member is asleep.
 * A member that handed the token on is often preempted by the woken one
 * before it gets to its own wait: several of them may still be on the
 * run queue when the token comes back, and should member 0 be switched
 * out meanwhile, they run on to their waits, a switch from one child to
 * the next exchanging their contexts under member 0's reads.
 */
void ring_settle(struct ring *r)
{
	for (int i = 1; i < r->members; i++)
		wait_task_inactive(r->task[i], 0);
}

/* Member 0's turn: hands the token on and waits for it to come back. */
void ring_pass(struct ring *r)
{
	complete(&r->turn[1]);
	wait_for_completion(&r->turn[0]);
}

/*
 * The parent and three children with copies of its context pass the
 * token round; the children stay on the processor for a while each turn. The
 * children's contexts are copies of one context: a switch from one child
 * to the next exchanges them, while the parent's own context (which holds
 * the top-level counters) stays with it. At each of the parent's turns,
 * with the others asleep: the family's sums are exact, each task's
 * inherit_stat counter shows its own work and its own times, and the
 * children's contexts have been seen to change hands.
 */
void relatives_exchange_contexts(struct ktest *t)
{
	constexpr int ROUNDS = 40, N = 4, BUSY_US = 300;
	BoundHere bound;
	u64 opened = local_clock();
	struct perf_event *plain = open_unit(t, true, false);
	struct perf_event *stat = open_unit(t, true, true);
	if (!plain || !stat) {
		if (plain)
			perf_event_release_kernel_counter(plain);
		return;
	}
	struct perf_event_context *own_ctx = hw_ctx_of(current);
	static struct ring r;
	ring_init(&r, N, ROUNDS);
	r.work[0] = 1, r.work[1] = 10, r.work[2] = 100, r.work[3] = 1000;
	r.delay_us[1] = r.delay_us[2] = r.delay_us[3] = BUSY_US;
	member_arg args[N];
	pid_t pids[N] = {};
	if (!ring_start(t, &r, args, pids)) {
		perf_event_release_kernel_counter(stat);
		perf_event_release_kernel_counter(plain);
		return;
	}
	/* The children's contexts are copies of the parent's, made at its present generation. */
	struct perf_event_context *first_held[N];
	for (int i = 0; i < N; i++) {
		first_held[i] = hw_ctx_of(r.task[i]);
		struct perf_event_context *c = first_held[i];
		if (i == 0)
			KTEST_EXPECT(t, c == own_ctx);
		else
			KTEST_EXPECT(t, c && c->parent_ctx == own_ctx && c->parent_gen == own_ctx->generation);
	}
	bool moved = false;
	u64 last_enabled[N] = {};
	for (int round = 0; round < ROUNDS; round++) {
		unit_work(r.work[0]);
		/* No context changes hands while the contexts and counts are read. */
		ring_settle(&r);
		KTEST_EXPECT(t, hw_ctx_of(current) == own_ctx);
		for (int i = 1; i < N; i++)
			moved |= hw_ctx_of(r.task[i]) != first_held[i];
		u64 done[N], family = 0, sum_enabled = 0;
		for (int i = 0; i < N; i++) {
			done[i] = (u64)(i == 0 ? round + 1 : round) * r.work[i];
			family += done[i];
		}
		u64 e, run;
		KTEST_EXPECT_EQ(t, perf_event_read_value(plain, &e, &run), family);
		KTEST_EXPECT_EQ(t, perf_event_read_value(stat, &e, &run), family);
		for (int i = 0; i < N; i++) {
			struct perf_event_context *held = hw_ctx_of(r.task[i]);
			struct perf_event *m = held ? member_of(held, stat) : nullptr;
			if (!m) {
				ktest_fail(t, __FILE__, __LINE__, "task %d holds no copy of the counter", i);
				continue;
			}
			values v = own_values(m, stat);
			KTEST_EXPECT_EQ(t, v.count, done[i]);
			/* The unit always has room: the counter ran whenever it was enabled. */
			KTEST_EXPECT_EQ(t, v.running, v.enabled);
			KTEST_EXPECT(t, v.enabled >= last_enabled[i]);
			last_enabled[i] = v.enabled;
			sum_enabled += v.enabled;
			/* Each child's times hold at least its busy time of each of its turns. */
			if (i > 0 && v.enabled < (u64)round * r.delay_us[i] * NSEC_PER_USEC)
				ktest_fail(t, __FILE__, __LINE__, "round %d: task %d enabled for %llu ns (count %llu)", round,
					   i, (unsigned long long)v.enabled, (unsigned long long)v.count);
		}
		/* One processor: no two of them were enabled at the same moment. */
		KTEST_EXPECT(t, sum_enabled <= local_clock() - opened);
		ring_pass(&r);
	}
	ring_reap(t, &r, pids);
	/* A switch straight from one child to the next exchanged their contexts. */
	KTEST_EXPECT(t, moved);
	/* Every child left with a copy, folded in: the sums stay exact and no copy is left. */
	u64 family = 0;
	for (int i = 0; i < N; i++)
		family += (u64)ROUNDS * r.work[i];
	u64 e, run;
	KTEST_EXPECT_EQ(t, perf_event_read_value(plain, &e, &run), family);
	KTEST_EXPECT_EQ(t, perf_event_read_value(stat, &e, &run), family);
	KTEST_EXPECT(t, run <= e);
	{
		MutexGuard guard(stat->child_mutex);
		KTEST_EXPECT(t, list_empty(&stat->child_list));
	}
	perf_event_release_kernel_counter(stat);
	perf_event_release_kernel_counter(plain);
}

/* A counter the child opens on itself after the fork. */
int child_opens_own(struct ring *r)
{
	struct perf_event_attr attr = {};
	attr.type = UNIT_TYPE;
	attr.size = sizeof(attr);
	struct perf_event *e = perf_event_create_kernel_counter(&attr, -1, current, nullptr, nullptr);
	if (IS_ERR(e))
		return 1;
	r->child_event = e;
	return 0;
}

enum class change { child_adds_after_fork, group_not_inherited };

struct unequal_case {
	const char *what;
	change how;
};

/*
 * The parent and two children whose contexts are not copies of one
 * context at one generation pass the token: each keeps its own context,
 * every switch takes the counters off and puts them on again, and a
 * counter of one task counts only that task's work.
 */
void unequal_contexts_stay(struct ktest *t)
{
	static const unequal_case cases[] = {
		{ "a child adds an event after the fork", change::child_adds_after_fork },
		{ "a group without inherit", change::group_not_inherited },
	};
	constexpr int ROUNDS = 20, N = 3;
	BoundHere bound;
	for (const auto &c : cases) {
		struct perf_event *family_ev = open_unit(t, true, false);
		struct perf_event *own = c.how == change::group_not_inherited ? open_unit(t, false, false) : nullptr;
		if (!family_ev)
			return;
		static struct ring r;
		ring_init(&r, N, ROUNDS);
		r.work[0] = 1, r.work[1] = 10, r.work[2] = 100;
		if (c.how == change::child_adds_after_fork)
			r.child_setup = child_opens_own;
		member_arg args[N];
		pid_t pids[N] = {};
		if (!ring_start(t, &r, args, pids))
			return;
		/* From here on no context changes hands: which each task holds now, it keeps. */
		struct perf_event_context *held[N];
		for (int i = 0; i < N; i++)
			held[i] = hw_ctx_of(r.task[i]);
		bool all = held[0] && held[1] && held[2];
		if (!all) {
			ktest_fail(t, __FILE__, __LINE__, "%s: contexts %p %p %p", c.what, held[0], held[1], held[2]);
		} else {
			/* The child that opened its own event holds a copy no more; without inherit, none was made. */
			CASE_EXPECT(t, c.what, held[1]->parent_ctx == nullptr);
			if (c.how == change::group_not_inherited)
				CASE_EXPECT(t, c.what, held[2]->parent_ctx == nullptr);
			unsigned long flags;
			local_irq_save(flags);
			raw_spin_lock(&held[1]->lock);
			raw_spin_lock_nested(&held[2]->lock, 1);
			CASE_EXPECT(t, c.what, !context_equiv(held[1], held[2]));
			CASE_EXPECT(t, c.what, !context_equiv(held[2], held[1]));
			raw_spin_unlock(&held[2]->lock);
			raw_spin_unlock(&held[1]->lock);
			local_irq_restore(flags);
		}
		int adds_before = unit_adds();
		bool stayed = true;
		for (int round = 0; round < ROUNDS; round++) {
			unit_work(r.work[0]);
			for (int i = 0; i < N; i++)
				stayed &= hw_ctx_of(r.task[i]) == held[i];
			u64 e, run;
			KTEST_CASE_EQ(t, c.what, perf_event_read_value(family_ev, &e, &run),
				      (u64)(round + 1) * r.work[0] + (u64)round * (r.work[1] + r.work[2]));
			if (own)
				KTEST_CASE_EQ(t, c.what, perf_event_read_value(own, &e, &run), (u64)(round + 1) * r.work[0]);
			if (r.child_event)
				KTEST_CASE_EQ(t, c.what, perf_event_read_value(r.child_event, &e, &run),
					      (u64)round * r.work[1]);
			ring_pass(&r);
		}
		int adds = unit_adds() - adds_before;
		ring_reap(t, &r, pids);
		CASE_EXPECT(t, c.what, stayed);
		/* Every switch puts the next task's counters on: at least one add for each of them. */
		if (adds < N * ROUNDS)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d adds over %d rounds", c.what, adds, ROUNDS);
		u64 e, run;
		KTEST_CASE_EQ(t, c.what, perf_event_read_value(family_ev, &e, &run),
			      (u64)ROUNDS * (r.work[0] + r.work[1] + r.work[2]));
		if (own)
			perf_event_release_kernel_counter(own);
		perf_event_release_kernel_counter(family_ev);
	}
}

/* This processor's task context of a slot, as the running task sees it. */
struct perf_event_context *cpu_task_ctx(struct pmu *pmu, int slot)
{
	preempt_disable();
	struct perf_event_context *ctx = per_cpu_ptr(pmu->pmu_cpu_context, smp_processor_id())->task_ctx[slot];
	preempt_enable();
	return ctx;
}

struct perf_event *task_clock_of(struct task_struct *task)
{
	struct perf_event_attr attr = {};
	attr.type = PERF_TYPE_SOFTWARE;
	attr.size = sizeof(attr);
	attr.config = PERF_COUNT_SW_TASK_CLOCK;
	return perf_event_create_kernel_counter(&attr, -1, task, nullptr, nullptr);
}

/*
 * The processor's task context of a slot is the running task's while that
 * task has events there: a task switched to without any has none, a
 * disable leaves the context on, an exited task's context is gone from
 * it, and the last event's removal takes the context off.
 */
void task_ctx_follows_its_task(struct ktest *t)
{
	BoundHere bound;
	struct perf_event *e = task_clock_of(current);
	KTEST_ASSERT(t, !IS_ERR(e));
	struct pmu *pmu = e->pmu;
	struct perf_event_context *own = e->ctx;
	const int slot = pmu->task_ctx_nr;
	KTEST_ASSERT(t, slot >= 0 && slot < perf_nr_task_contexts);
	KTEST_EXPECT_EQ(t, cpu_task_ctx(pmu, slot), own);

	/* A child on this processor without counters of its own: 0 when it sees no task context while it runs. */
	auto bare_child = [&] {
		struct perf_event_context *seen = cpu_task_ctx(pmu, slot);
		return seen == nullptr ? 0 : seen == own ? 1 : 2;
	};
	struct perf_event *child_ev = nullptr;
	struct perf_event_context *child_ctx = nullptr;
	/* A child that opens its own and exits: 0 when its context was this processor's while it ran. */
	auto counting_child = [&] {
		struct perf_event *c = task_clock_of(current);
		if (IS_ERR(c))
			return 3;
		child_ev = c;
		child_ctx = c->ctx;
		return cpu_task_ctx(pmu, slot) == c->ctx ? 0 : 1;
	};
	static const struct {
		const char *what;
		int disabled; /* the event is off while the child runs */
	} rows[] = { { "counting", 0 }, { "disabled", 1 } };
	for (const auto &r : rows) {
		if (r.disabled)
			perf_event_disable(e);
		KTEST_CASE_EQ(t, r.what, cpu_task_ctx(pmu, slot), own);
		KTEST_CASE_EQ(t, r.what, ktest_child::run_in_child(bare_child), 0);
		KTEST_CASE_EQ(t, r.what, cpu_task_ctx(pmu, slot), own);
		if (r.disabled) {
			perf_event_enable(e);
			KTEST_CASE_EQ(t, r.what, (int)e->state, (int)PERF_EVENT_STATE_ACTIVE);
		}
	}
	KTEST_EXPECT_EQ(t, ktest_child::run_in_child(counting_child), 0);
	KTEST_EXPECT(t, child_ctx != nullptr && child_ctx != own);
	KTEST_EXPECT_EQ(t, cpu_task_ctx(pmu, slot), own);
	if (child_ev) {
		/* The exit took the child's context down: nothing of it is on any processor. */
		KTEST_EXPECT_EQ(t, (long)(unsigned long)child_ctx->task, (long)(unsigned long)EXITED_TASK_MARK);
		KTEST_EXPECT_EQ(t, child_ctx->is_active, 0);
		unsigned int cpu;
		for_each_online_cpu(cpu)
			KTEST_EXPECT(t, per_cpu_ptr(pmu->pmu_cpu_context, cpu)->task_ctx[slot] != child_ctx);
		perf_event_release_kernel_counter(child_ev);
	}
	/* The last event gone, the context is off this processor too. */
	perf_event_release_kernel_counter(e);
	KTEST_EXPECT_EQ(t, cpu_task_ctx(pmu, slot), (struct perf_event_context *)nullptr);
}

/*
 * An event whose overflow asked for a disable (its limit reached) that is
 * switched out before the deferred work ran is off from that switch on: it
 * does not come back when its task runs again.
 */
void pending_disable_lands_at_switch_out(struct ktest *t)
{
	BoundHere bound;
	struct perf_event *e = task_clock_of(current);
	KTEST_ASSERT(t, !IS_ERR(e));
	KTEST_EXPECT_EQ(t, (int)e->state, (int)PERF_EVENT_STATE_ACTIVE);
	unsigned long flags;
	local_irq_save(flags);
	WRITE_ONCE(e->pending_disable, 1);
	local_irq_restore(flags);
	msleep(2);
	KTEST_EXPECT_EQ(t, (int)e->state, (int)PERF_EVENT_STATE_OFF);
	KTEST_EXPECT_EQ(t, READ_ONCE(e->pending_disable), 0);
	perf_event_release_kernel_counter(e);
}

long child_count(struct perf_event *event)
{
	long n = 0;
	mutex_lock(&event->child_mutex);
	struct perf_event *c;
	list_for_each_entry(c, &event->child_list, child_entry)
		n++;
	mutex_unlock(&event->child_mutex);
	return n;
}

/*
 * A fork that fails after the inheritance: the child (a task that never
 * ran, here one never made visible) got a copy of each inheritable event
 * in a clone of the parent's context; freeing them leaves no copy on the
 * top-level event's list and gives back every reference the copies took.
 */
void failed_fork_gives_back_the_copies(struct ktest *t)
{
	struct perf_event_attr attr = {};
	attr.type = PERF_TYPE_SOFTWARE;
	attr.size = sizeof(attr);
	attr.config = PERF_COUNT_SW_TASK_CLOCK;
	attr.inherit = 1;
	struct perf_event *top = perf_event_create_kernel_counter(&attr, -1, current, nullptr, nullptr);
	KTEST_ASSERT(t, !IS_ERR(top));
	const int slot = top->pmu->task_ctx_nr;
	const int refs = atomic_read(&top->refcount), ctx_refs = atomic_read(&top->ctx->refcount);
	auto *child = (struct task_struct *)kzalloc(sizeof(struct task_struct), GFP_KERNEL);
	KTEST_ASSERT(t, child);
	/* The fork's own reference: each copy holds one more on its task. */
	atomic_set(&child->usage, 1);

	KTEST_EXPECT_EQ(t, perf_event_init_task(child), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&child->usage), 2);
	struct perf_event_context *cctx = child->perf_event_ctxp[slot];
	KTEST_EXPECT(t, cctx != nullptr);
	KTEST_EXPECT_EQ(t, child_count(top), 1L);
	KTEST_EXPECT_EQ(t, atomic_read(&top->refcount), refs + 1);
	if (cctx) {
		/* Every group was copied: a clone, holding a reference on the parent's context. */
		KTEST_EXPECT_EQ(t, cctx->parent_ctx, top->ctx);
		KTEST_EXPECT_EQ(t, atomic_read(&top->ctx->refcount), ctx_refs + 1);
		KTEST_EXPECT_EQ(t, cctx->nr_events, 1);
	}

	perf_event_free_task(child);
	for (int n = 0; n < perf_nr_task_contexts; n++)
		KTEST_CASE_EQ(t, "slot left", child->perf_event_ctxp[n], (struct perf_event_context *)nullptr);
	KTEST_EXPECT_EQ(t, child_count(top), 0L);
	KTEST_EXPECT_EQ(t, atomic_read(&top->refcount), refs);
	KTEST_EXPECT_EQ(t, atomic_read(&child->usage), 1);
	/* The clone's reference on the parent's context goes with the clone, after a grace period at most. */
	rcu_barrier();
	KTEST_EXPECT_EQ(t, atomic_read(&top->ctx->refcount), ctx_refs);
	kfree(child);
	perf_event_release_kernel_counter(top);
}

int quick_child(void *) { do_exit(0); }

struct closer_arg {
	struct perf_event *event;
	struct completion go, done;
};

int closer_main(void *data)
{
	auto *a = (struct closer_arg *)data;
	wait_for_completion(&a->go);
	perf_event_release_kernel_counter(a->event);
	complete(&a->done);
	return 0;
}

/* Forks children that exit at once, letting the closer go before the go_at-th; 0 when all ran and were reaped. */
int fork_burst(struct completion *go, int go_at)
{
	constexpr int FORKS = 48;
	pid_t pids[FORKS];
	int started = 0, reaped = 0;
	for (int i = 0; i < FORKS; i++) {
		if (i == go_at)
			complete(go);
		pids[i] = kernel_thread(quick_child, nullptr, CLONE_FS | CLONE_FILES | SIGCHLD);
		if (pids[i] > 0)
			started++;
	}
	ktest_child::KernelAccess ka;
	for (int i = 0; i < FORKS; i++) {
		int status = -1;
		if (pids[i] > 0 && kernel_wait4(pids[i], &status, 0, nullptr) == pids[i])
			reaped++;
	}
	return started == FORKS && reaped == FORKS ? 0 : 1;
}

/*
 * The top-level event closed by another task while children that exit at
 * once are forked, by the event's own task or by a child holding a copy
 * (whose fork walks that copy's context while the release takes the copy
 * out of it): each copy is either made before the release and torn down
 * (by the release or its task's exit), or never made; the top-level event
 * goes once, after every copy. Each row runs a few rounds, the closer
 * starting at a different point of the forks' work each time.
 */
void release_races_fork_and_exit(struct ktest *t)
{
	constexpr int ROUNDS = 4;
	static const struct {
		const char *name;
		bool from_child;
	} rows[] = { { "forks by the event's task", false }, { "forks by a child holding a copy", true } };
	static closer_arg arg;
	for (const auto &row : rows) {
		for (int round = 0; round < ROUNDS; round++) {
			struct perf_event *top = open_unit(t, true, false);
			KTEST_ASSERT(t, top);
			memset(&life, 0, sizeof(life));
			arg.event = top;
			init_completion(&arg.go);
			init_completion(&arg.done);
			struct task_struct *closer = kthread_run(closer_main, &arg, "ktest_closer");
			KTEST_ASSERT(t, !IS_ERR(closer));
			const int go_at = 4 + 11 * round;
			int ret = row.from_child ? ktest_child::run_in_child([go_at] { return fork_burst(&arg.go, go_at); })
						 : fork_burst(&arg.go, go_at);
			CASE_EXPECT(t, row.name, ret == 0);
			wait_for_completion(&arg.done);
			CASE_EXPECT(t, row.name, atomic_read(&life.copies_made) > 0);
			CASE_EXPECT(t, row.name, atomic_read(&life.copies_gone) == atomic_read(&life.copies_made));
			CASE_EXPECT(t, row.name, atomic_read(&life.tops_gone) == 1);
			CASE_EXPECT(t, row.name, atomic_read(&life.copies_after_top) == 0);
		}
	}
}

/* Holds an event's context mutex for a while, as a slow opener of another event would. */
struct holder_arg {
	struct perf_event *event;
	struct completion held;
};

int holder_main(void *data)
{
	auto *a = (struct holder_arg *)data;
	struct perf_event_context *ctx = perf_event_ctx_lock_nested(a->event, 0);
	complete(&a->held);
	msleep(20);
	perf_event_ctx_unlock(a->event, ctx);
	return 0;
}

/*
 * A processor-wide switch listener is on its processor's side-band list
 * from its allocation; while its opener waits for the context's mutex the
 * opener's own switches on that processor walk the list. The listener is
 * skipped until it is in its context, and is installed whole afterwards.
 */
void half_built_switch_listener_is_skipped(struct ktest *t)
{
	BoundHere bound;
	int cpu = raw_smp_processor_id();
	struct perf_event_attr attr = {};
	attr.type = PERF_TYPE_SOFTWARE;
	attr.size = sizeof(attr);
	attr.config = PERF_COUNT_SW_DUMMY;
	struct perf_event *anchor = perf_event_create_kernel_counter(&attr, cpu, nullptr, nullptr, nullptr);
	KTEST_ASSERT(t, !IS_ERR(anchor));
	static holder_arg arg;
	arg.event = anchor;
	init_completion(&arg.held);
	struct task_struct *holder = kthread_run(holder_main, &arg, "ktest_holder");
	KTEST_ASSERT(t, !IS_ERR(holder));
	wait_for_completion(&arg.held);
	attr.context_switch = 1;
	struct perf_event *listener = perf_event_create_kernel_counter(&attr, cpu, nullptr, nullptr, nullptr);
	KTEST_EXPECT(t, !IS_ERR(listener));
	if (!IS_ERR(listener)) {
		KTEST_EXPECT(t, listener->ctx == anchor->ctx);
		KTEST_EXPECT(t, listener->state >= PERF_EVENT_STATE_INACTIVE);
		msleep(2); /* switches with the listener in place */
		perf_event_release_kernel_counter(listener);
	}
	perf_event_release_kernel_counter(anchor);
}

} // namespace

KTEST_SUITE(perf_ctx_swap, KTEST_CASE(relatives_exchange_contexts), KTEST_CASE(unequal_contexts_stay),
	    KTEST_CASE(task_ctx_follows_its_task), KTEST_CASE(failed_fork_gives_back_the_copies),
	    KTEST_CASE(release_races_fork_and_exit), KTEST_CASE(half_built_switch_listener_is_skipped),
	    KTEST_CASE(pending_disable_lands_at_switch_out));
