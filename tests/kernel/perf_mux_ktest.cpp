/*
 * Multiplexing against a simulated counter unit: QEMU's processor model
 * has no performance counters, so this suite registers a PMU of its own
 * with two counters that count nanoseconds while an event holds one. With
 * three events only two count at a time: the rotation timer must give each
 * its turn, enabled time must grow for all and running time only while an
 * event holds a counter, so that count x enabled / running estimates what
 * a counter of its own would have shown. A pinned event that finds no
 * counter goes into error. Frequency mode's periods are checked on their own.
 */
#include <varno/ktest.h>
#include <varno/perf_event.h>
#include <varno/completion.h>
#include <varno/delay.h>
#include <varno/kthread.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/rw.h>
#include "ktest_perf_fd.h"

namespace {

constexpr int SIM_COUNTERS = 2;
constexpr u32 SIM_TYPE = 0x5e1a;

/* The simulated unit: which event holds each counter. */
struct sim_unit {
	raw_spinlock_t lock;
	struct perf_event *holder[SIM_COUNTERS];
	int adds, refusals;
};
constinit sim_unit sim = { .lock = __RAW_SPIN_LOCK_UNLOCKED(sim.lock), .holder = {}, .adds = 0, .refusals = 0 };

void sim_update(struct perf_event *event)
{
	u64 now = local_clock();
	if (!(event->hw.state & PERF_HES_STOPPED))
		atomic64_add((long)(now - event->hw.prev_count), &event->count);
	event->hw.prev_count = now;
}

int sim_event_init(struct perf_event *event)
{
	return event->attr.type == SIM_TYPE ? 0 : -ENOENT;
}

int sim_add(struct perf_event *event, int flags)
{
	RawSpinLockIrqSave guard(sim.lock);
	for (auto &h : sim.holder) {
		if (!h) {
			h = event;
			sim.adds++;
			event->hw.prev_count = local_clock();
			event->hw.state = (flags & PMU_FLAG_START) ? 0 : PERF_HES_STOPPED;
			return 0;
		}
	}
	sim.refusals++;
	return -EAGAIN;
}

void sim_del(struct perf_event *event, int)
{
	RawSpinLockIrqSave guard(sim.lock);
	sim_update(event);
	for (auto &h : sim.holder)
		if (h == event)
			h = nullptr;
}

void sim_start(struct perf_event *event, int)
{
	event->hw.prev_count = local_clock();
	event->hw.state = 0;
}

void sim_stop(struct perf_event *event, int)
{
	sim_update(event);
	event->hw.state = PERF_HES_STOPPED;
}

void sim_read(struct perf_event *event) { sim_update(event); }

constinit struct pmu sim_pmu = {
	.entry = LIST_HEAD_INIT(sim_pmu.entry),
	.dev = nullptr,
	.name = "ktest_sim",
	.type = (int)SIM_TYPE,
	.capabilities = PERF_PMU_CAP_NO_INTERRUPT,
	.task_ctx_nr = perf_hw_context,
	.event_init = sim_event_init,
	.add = sim_add,
	.del = sim_del,
	.start = sim_start,
	.stop = sim_stop,
	.read = sim_read,
};

bool sim_registered;

struct perf_event *open_sim(struct ktest *t, bool pinned)
{
	if (!sim_registered) {
		perf_pmu_register(&sim_pmu, "ktest_sim", (int)SIM_TYPE);
		sim_registered = true;
	}
	struct perf_event_attr attr = {};
	attr.type = SIM_TYPE;
	attr.size = sizeof(attr);
	attr.pinned = pinned;
	struct perf_event *event = perf_event_create_kernel_counter(&attr, -1, current, nullptr, nullptr);
	if (IS_ERR(event)) {
		ktest_fail(t, __FILE__, __LINE__, "open: %ld", PTR_ERR(event));
		return nullptr;
	}
	return event;
}

/*
 * Three events on two counters. The rotation must give each its turn and
 * take each off in turn, and running time must never pass enabled time.
 * Under counted instructions guest time is exact, so the accounting is
 * checked to the nanosecond's neighbourhood too: the count tracks running
 * time, and the running times add up to twice the enabled time. In real
 * time a host stall between the core's clock read and the unit's stretches
 * either by the stall, so those bounds hold only in the counted boot.
 */
void share_check(struct ktest *t, bool exact)
{
	struct perf_event *ev[3];
	u64 start = local_clock();
	for (auto &e : ev) {
		e = open_sim(t, false);
		if (!e)
			return;
	}
	/*
	 * Only two fit: the third waits for the rotation. At first these are
	 * the first two opened; in real time a stall may already have let the
	 * rotation run, which leaves two on all the same.
	 */
	int state[3];
	{
		unsigned long flags;
		local_irq_save(flags);
		for (int i = 0; i < 3; i++)
			state[i] = (int)ev[i]->state;
		local_irq_restore(flags);
	}
	int on = 0;
	for (int s : state)
		on += s == PERF_EVENT_STATE_ACTIVE;
	KTEST_EXPECT_EQ(t, on, 2);
	if (exact) {
		KTEST_EXPECT_EQ(t, state[0], (int)PERF_EVENT_STATE_ACTIVE);
		KTEST_EXPECT_EQ(t, state[1], (int)PERF_EVENT_STATE_ACTIVE);
		KTEST_EXPECT_EQ(t, state[2], (int)PERF_EVENT_STATE_INACTIVE);
	}

	/* Run until every event had its turn and waited one out; never longer than a bound. */
	u64 enabled[3], running[3], count[3];
	bool all_turned = false;
	while (local_clock() - start < 5 * NSEC_PER_SEC) {
		all_turned = true;
		for (int i = 0; i < 3; i++) {
			count[i] = perf_event_read_value(ev[i], &enabled[i], &running[i]);
			all_turned &= running[i] > 0 && running[i] < enabled[i];
			if (running[i] > enabled[i])
				ktest_fail(t, __FILE__, __LINE__, "event %d: running %llu past enabled %llu", i,
					   (unsigned long long)running[i], (unsigned long long)enabled[i]);
		}
		if (all_turned && local_clock() - start > 40 * NSEC_PER_MSEC)
			break;
		cpu_relax();
	}
	KTEST_EXPECT(t, all_turned);
	u64 elapsed = local_clock() - start;
	u64 sum_running = 0, mean_enabled = 0;
	for (int i = 0; i < 3; i++) {
		KTEST_EXPECT(t, enabled[i] <= elapsed);
		sum_running += running[i];
		mean_enabled += enabled[i] / 3;
		if (!exact)
			continue;
		/* The unit counted exactly while the event held a counter: the count tracks running time. */
		u64 diff = count[i] > running[i] ? count[i] - running[i] : running[i] - count[i];
		if (diff > running[i] / 20 + 200 * NSEC_PER_USEC)
			ktest_fail(t, __FILE__, __LINE__, "event %d: count %llu, running %llu", i,
				   (unsigned long long)count[i], (unsigned long long)running[i]);
	}
	/*
	 * Two counters were always busy: the running times add up to twice the
	 * enabled time, less the moments a rotation holds a counter free.
	 */
	u64 want = 2 * mean_enabled;
	u64 off = sum_running > want ? sum_running - want : want - sum_running;
	if (exact && off > want / 8)
		ktest_fail(t, __FILE__, __LINE__, "running %llu against twice enabled %llu",
			   (unsigned long long)sum_running, (unsigned long long)want);
	for (auto *e : ev)
		perf_event_release_kernel_counter(e);
	KTEST_EXPECT(t, !sim.holder[0] && !sim.holder[1]);
}

void three_events_share_two_counters(struct ktest *t) { share_check(t, false); }

/* Exact only under counted instructions: elsewhere (the all-suites boots) the case stands aside. */
void three_events_share_exactly(struct ktest *t)
{
	if (!ktest_named("perf_mux_time"))
		KTEST_SKIP(t, "runs only in its counted-instruction boot");
	share_check(t, true);
}

/* Reads the events of another task (one that sleeps meanwhile), then waits to be stopped. */
struct off_cpu_reader {
	struct perf_event *ev[3];
	u64 enabled[3];
	struct completion done;
};

int off_cpu_reader_fn(void *arg)
{
	auto *r = static_cast<off_cpu_reader *>(arg);
	for (int i = 0; i < 3; i++) {
		u64 running;
		perf_event_read_value(r->ev[i], &r->enabled[i], &running);
	}
	complete(&r->done);
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	return 0;
}

/*
 * Enabled time never runs back: read while the events' task is off the
 * processor, the event then waiting for a counter shows at least the
 * enabled time it showed while the task ran.
 */
void enabled_time_kept_off_cpu(struct ktest *t)
{
	off_cpu_reader r;
	for (auto &e : r.ev) {
		e = open_sim(t, false);
		if (!e)
			return;
	}
	/* Switched out and in again: two events count, the third waits for a counter. */
	msleep(20);
	u64 before[3];
	for (int i = 0; i < 3; i++) {
		u64 running;
		perf_event_read_value(r.ev[i], &before[i], &running);
	}
	init_completion(&r.done);
	/* The reader shares this processor: it reads only while this task is switched out. */
	struct task_struct *tsk = kthread_create(off_cpu_reader_fn, &r, "perf_mux_reader");
	KTEST_ASSERT(t, !IS_ERR(tsk));
	kthread_bind(tsk, smp_processor_id());
	wake_up_process(tsk);
	wait_for_completion(&r.done);
	kthread_stop(tsk);
	static const char *const names[3] = { "first event", "second event", "third event" };
	for (int i = 0; i < 3; i++)
		if (r.enabled[i] < before[i])
			ktest_fail(t, __FILE__, __LINE__, "%s: enabled %llu read off the processor, %llu before", names[i],
				   (unsigned long long)r.enabled[i], (unsigned long long)before[i]);
	for (auto *e : r.ev)
		perf_event_release_kernel_counter(e);
	KTEST_EXPECT(t, !sim.holder[0] && !sim.holder[1]);
}

void pinned_event_without_counter_errs(struct ktest *t)
{
	struct perf_event *ev[3];
	for (auto &e : ev) {
		e = open_sim(t, true);
		if (!e)
			return;
	}
	/* The next switch-in puts the pinned groups on first; the third finds no counter. */
	msleep(1);
	KTEST_EXPECT_EQ(t, (int)ev[0]->state, (int)PERF_EVENT_STATE_ACTIVE);
	KTEST_EXPECT_EQ(t, (int)ev[1]->state, (int)PERF_EVENT_STATE_ACTIVE);
	KTEST_EXPECT_EQ(t, (int)ev[2]->state, (int)PERF_EVENT_STATE_ERROR);
	u64 enabled, running;
	perf_event_read_value(ev[2], &enabled, &running);
	KTEST_EXPECT_EQ(t, running, 0ULL);
	/* A counter freed, the errored event is enabled again and goes on at the next switch-in. */
	perf_event_release_kernel_counter(ev[0]);
	perf_event_enable(ev[2]);
	msleep(1);
	KTEST_EXPECT_EQ(t, (int)ev[2]->state, (int)PERF_EVENT_STATE_ACTIVE);
	perf_event_release_kernel_counter(ev[1]);
	perf_event_release_kernel_counter(ev[2]);
	KTEST_EXPECT(t, !sim.holder[0] && !sim.holder[1]);
}

/*
 * An exclusive group holds the unit alone: it waits while another group
 * counts, keeps every other group off while it counts, and the rotation
 * gives both their turns, never together.
 */
void exclusive_group_holds_the_unit(struct ktest *t)
{
	struct perf_event *other = open_sim(t, false);
	if (!other)
		return;
	struct perf_event_attr attr = {};
	attr.type = SIM_TYPE;
	attr.size = sizeof(attr);
	attr.exclusive = 1;
	struct perf_event *excl = perf_event_create_kernel_counter(&attr, -1, current, nullptr, nullptr);
	if (IS_ERR(excl)) {
		ktest_fail(t, __FILE__, __LINE__, "open exclusive: %ld", PTR_ERR(excl));
		perf_event_release_kernel_counter(other);
		return;
	}
	/* A free counter is not enough: the other group is on. */
	KTEST_EXPECT_EQ(t, (int)other->state, (int)PERF_EVENT_STATE_ACTIVE);
	KTEST_EXPECT_EQ(t, (int)excl->state, (int)PERF_EVENT_STATE_INACTIVE);
	u64 start = local_clock();
	bool both_ran = false, together = false;
	while (!both_ran && local_clock() - start < 5 * NSEC_PER_SEC) {
		unsigned long flags;
		local_irq_save(flags);
		together |= other->state == PERF_EVENT_STATE_ACTIVE && excl->state == PERF_EVENT_STATE_ACTIVE;
		local_irq_restore(flags);
		u64 e1, r1, e2, r2;
		perf_event_read_value(other, &e1, &r1);
		perf_event_read_value(excl, &e2, &r2);
		both_ran = r1 > 0 && r2 > 0;
		cpu_relax();
	}
	KTEST_EXPECT(t, both_ran);
	KTEST_EXPECT(t, !together);
	perf_event_release_kernel_counter(excl);
	perf_event_release_kernel_counter(other);
	KTEST_EXPECT(t, !sim.holder[0] && !sim.holder[1]);
}

/*
 * A context's counts follow its events on and off the unit: frequency-mode
 * events are counted while they are on, the context sits on this
 * processor's list of active contexts exactly while something of it
 * counts, and capability bits tell software events from the unit's.
 */
void context_counts_follow_scheduling(struct ktest *t)
{
	struct perf_event *plain = open_sim(t, false);
	if (!plain)
		return;
	struct perf_event_attr attr = {};
	attr.type = SIM_TYPE;
	attr.size = sizeof(attr);
	attr.freq = 1;
	attr.sample_freq = 1000;
	struct perf_event *freq = perf_event_create_kernel_counter(&attr, -1, current, nullptr, nullptr);
	if (IS_ERR(freq)) {
		ktest_fail(t, __FILE__, __LINE__, "open freq: %ld", PTR_ERR(freq));
		perf_event_release_kernel_counter(plain);
		return;
	}
	struct perf_event_attr sw = {};
	sw.type = PERF_TYPE_SOFTWARE;
	sw.size = sizeof(sw);
	sw.config = PERF_COUNT_SW_DUMMY;
	struct perf_event *soft = perf_event_create_kernel_counter(&sw, -1, current, nullptr, nullptr);
	if (IS_ERR(soft)) {
		ktest_fail(t, __FILE__, __LINE__, "open software: %ld", PTR_ERR(soft));
		perf_event_release_kernel_counter(freq);
		perf_event_release_kernel_counter(plain);
		return;
	}
	KTEST_EXPECT_EQ(t, soft->event_caps & PERF_EV_CAP_SOFTWARE, PERF_EV_CAP_SOFTWARE);
	KTEST_EXPECT_EQ(t, soft->group_caps & PERF_EV_CAP_SOFTWARE, PERF_EV_CAP_SOFTWARE);
	KTEST_EXPECT_EQ(t, plain->group_caps & PERF_EV_CAP_SOFTWARE, 0u);
	KTEST_EXPECT_EQ(t, freq->attach_state & PERF_ATTACH_CONTEXT, PERF_ATTACH_CONTEXT);

	/* Two counters, two unit events: both on, while this task runs here. */
	struct perf_event_context *ctx = freq->ctx;
	struct perf_event_context *sw_ctx = soft->ctx;
	{
		unsigned long flags;
		local_irq_save(flags);
		int active = 0, freq_active = 0;
		raw_spin_lock(&ctx->lock);
		struct perf_event *e;
		list_for_each_entry(e, &ctx->event_list, event_entry) {
			active += e->state == PERF_EVENT_STATE_ACTIVE;
			freq_active += e->state == PERF_EVENT_STATE_ACTIVE && e->attr.freq;
		}
		KTEST_EXPECT_EQ(t, ctx->nr_active, active);
		KTEST_EXPECT_EQ(t, ctx->nr_freq, freq_active);
		KTEST_EXPECT_EQ(t, freq_active, 1);
		KTEST_EXPECT(t, !list_empty(&ctx->active_ctx_list));
		raw_spin_unlock(&ctx->lock);
		KTEST_EXPECT(t, !list_empty(&sw_ctx->active_ctx_list));
		local_irq_restore(flags);
	}
	/* Disabled, the frequency event no longer counts in the context's number. */
	perf_event_disable(freq);
	{
		unsigned long flags;
		local_irq_save(flags);
		KTEST_EXPECT_EQ(t, ctx->nr_freq, 0);
		local_irq_restore(flags);
	}
	perf_event_release_kernel_counter(freq);
	perf_event_release_kernel_counter(plain);
	/* Nothing of the unit's context counts any more: it leaves the list; the software one stays. */
	{
		unsigned long flags;
		local_irq_save(flags);
		KTEST_EXPECT_EQ(t, ctx->nr_active, 0);
		KTEST_EXPECT(t, list_empty(&ctx->active_ctx_list));
		KTEST_EXPECT(t, !list_empty(&sw_ctx->active_ctx_list));
		local_irq_restore(flags);
	}
	perf_event_release_kernel_counter(soft);
	KTEST_EXPECT(t, !sim.holder[0] && !sim.holder[1]);
}

using ktest_perf::BoundHere;
using ktest_perf::event_of;

/*
 * A group installed or enabled while its context is on the processor takes
 * its place in priority order at once: a pinned group, of the task or of
 * the processor, gets a counter a flexible group of the task held, without
 * waiting for the task's next switch.
 */
void pinned_group_takes_its_counter_at_once(struct ktest *t)
{
	BoundHere bound;
	static const struct {
		const char *name;
		bool cpu_wide;
		bool enable; /* opened disabled, then enabled */
	} rows[] = {
		{ "task event installed", false, false },
		{ "task event enabled", false, true },
		{ "processor event installed", true, false },
		{ "processor event enabled", true, true },
	};
	for (const auto &r : rows) {
		struct perf_event *flex[2] = { open_sim(t, false), open_sim(t, false) };
		if (!flex[0] || !flex[1]) {
			for (auto *e : flex)
				if (e)
					perf_event_release_kernel_counter(e);
			return;
		}
		struct perf_event_attr attr = {};
		attr.type = SIM_TYPE;
		attr.size = sizeof(attr);
		attr.pinned = 1;
		attr.disabled = r.enable;
		int cpu = (int)raw_smp_processor_id();
		struct perf_event *pinned = perf_event_create_kernel_counter(&attr, r.cpu_wide ? cpu : -1,
									     r.cpu_wide ? nullptr : current, nullptr, nullptr);
		if (IS_ERR(pinned)) {
			ktest_fail(t, __FILE__, __LINE__, "%s: open: %ld", r.name, PTR_ERR(pinned));
			pinned = nullptr;
		} else if (r.enable) {
			KTEST_CASE_EQ(t, r.name, (int)pinned->state, (int)PERF_EVENT_STATE_OFF);
			perf_event_enable(pinned);
		}
		if (pinned) {
			unsigned long flags;
			local_irq_save(flags);
			int pinned_state = (int)pinned->state;
			int flex_on = (flex[0]->state == PERF_EVENT_STATE_ACTIVE) + (flex[1]->state == PERF_EVENT_STATE_ACTIVE);
			local_irq_restore(flags);
			KTEST_CASE_EQ(t, r.name, pinned_state, (int)PERF_EVENT_STATE_ACTIVE);
			KTEST_CASE_EQ(t, r.name, flex_on, 1);
			perf_event_release_kernel_counter(pinned);
		}
		for (auto *e : flex)
			perf_event_release_kernel_counter(e);
		KTEST_CASE_EQ(t, r.name, !sim.holder[0] && !sim.holder[1], true);
	}
}

/* Opens an event through the system call, in a group when leader is not -1: the descriptor or the error. */
long open_fd(u32 type, u64 config, pid_t pid, int cpu, long leader, bool pinned = false)
{
	struct perf_event_attr attr = {};
	attr.type = type;
	attr.config = config;
	attr.size = sizeof(attr);
	attr.pinned = pinned;
	attr.read_format = PERF_FORMAT_GROUP | PERF_FORMAT_ID;
	return ktest_perf::open_event(&attr, pid, cpu, leader);
}

/*
 * A hardware event that joins a group of software events takes the whole
 * group over to the task's hardware context, where the group then waits
 * for counters like any other: the members keep their order behind the
 * leader, nothing is left in the software context, the group counts there
 * and reads as one, leader first. Later members of either kind join it
 * there. A member that cannot join is refused.
 */
void software_group_moves_to_the_hardware_context(struct ktest *t)
{
	BoundHere bound;
	enum { LEADER, TASK_CLOCK, UNIT, DUMMY, UNIT2, N };
	static const struct {
		u32 type;
		u64 config;
	} members[N] = {
		{ PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CPU_CLOCK },
		{ PERF_TYPE_SOFTWARE, PERF_COUNT_SW_TASK_CLOCK },
		{ SIM_TYPE, 0 },
		{ PERF_TYPE_SOFTWARE, PERF_COUNT_SW_DUMMY },
		{ SIM_TYPE, 0 },
	};
	if (!sim_registered) {
		perf_pmu_register(&sim_pmu, "ktest_sim", (int)SIM_TYPE);
		sim_registered = true;
	}
	/* What the task's contexts held before (events of other cases may remain). */
	auto nr_in = [](int slot) {
		struct perf_event_context *ctx = current->perf_event_ctxp[slot];
		return ctx ? ctx->nr_events : 0;
	};
	const int hw_before = nr_in(perf_hw_context), sw_before = nr_in(perf_sw_context);
	long fd[N];
	struct perf_event *ev[N] = {};
	for (int i = 0; i < N; i++) {
		fd[i] = open_fd(members[i].type, members[i].config, 0, -1, i ? fd[LEADER] : -1);
		if (fd[i] < 0) {
			ktest_fail(t, __FILE__, __LINE__, "member %d: open: %ld", i, fd[i]);
			for (int j = 0; j < i; j++)
				sys_close((unsigned int)fd[j]);
			return;
		}
		ev[i] = event_of(fd[i]);
	}
	struct perf_event_context *hw_ctx = current->perf_event_ctxp[perf_hw_context];
	struct perf_event_context *sw_ctx = current->perf_event_ctxp[perf_sw_context];
	KTEST_ASSERT(t, hw_ctx && sw_ctx);
	for (int i = 0; i < N; i++)
		if (ev[i]->ctx != hw_ctx || ev[i]->group_leader != ev[LEADER])
			ktest_fail(t, __FILE__, __LINE__, "member %d: in context %p with leader %p", i, ev[i]->ctx,
				   ev[i]->group_leader);
	{
		unsigned long flags;
		local_irq_save(flags);
		KTEST_EXPECT_EQ(t, sw_ctx->nr_events, sw_before);
		KTEST_EXPECT_EQ(t, hw_ctx->nr_events, hw_before + (int)N);
		/* The leader waits among the flexible groups; its members follow it in their order. */
		KTEST_EXPECT_EQ(t, list_last_entry(&hw_ctx->flexible_groups, struct perf_event, group_entry), ev[LEADER]);
		int pos = TASK_CLOCK;
		struct perf_event *sib;
		list_for_each_entry(sib, &ev[LEADER]->sibling_list, group_entry) {
			if (pos >= N || sib != ev[pos])
				ktest_fail(t, __FILE__, __LINE__, "sibling %d out of order", pos);
			pos++;
		}
		KTEST_EXPECT_EQ(t, pos, (int)N);
		KTEST_EXPECT_EQ(t, ev[LEADER]->group_caps & PERF_EV_CAP_SOFTWARE, 0u);
		for (int i = 0; i < N; i++)
			if (ev[i]->state != PERF_EVENT_STATE_ACTIVE)
				ktest_fail(t, __FILE__, __LINE__, "member %d: state %d", i, (int)ev[i]->state);
		local_irq_restore(flags);
	}
	/*
	 * Two milliseconds of the clock the members count, with this task kept
	 * on: a wall-time delay is not enough, as the filtered clock of an
	 * unstable TSC stands still while a late tick keeps it at its bound.
	 */
	{
		preempt_disable();
		const u64 start = local_clock();
		while (local_clock() - start < 2 * NSEC_PER_MSEC)
			cpu_relax();
		preempt_enable();
	}
	/* The group's read: the number of members, then each member's value and id, leader first. */
	u64 values[1 + 2 * N] = {};
	long got;
	{
		ktest_user::KernelAccess kernel_buffers;
		got = sys_read((unsigned int)fd[LEADER], (char __user *)values, sizeof(values));
	}
	KTEST_EXPECT_EQ(t, got, (long)sizeof(values));
	KTEST_EXPECT_EQ(t, values[0], (u64)N);
	for (int i = 0; i < N; i++) {
		KTEST_CASE_EQ(t, "id", values[2 + 2 * i], ev[i]->id);
		/* Two milliseconds of this task's time on the clocks and on the unit; the dummy counts nothing. */
		if (i != DUMMY && values[1 + 2 * i] < NSEC_PER_MSEC)
			ktest_fail(t, __FILE__, __LINE__, "member %d counted %llu", i, (unsigned long long)values[1 + 2 * i]);
	}

	/*
	 * Refused: a member named as the leader, a pinned member, and groups
	 * across the task and processor boundary either way.
	 */
	int cpu = (int)raw_smp_processor_id();
	long cpu_leader = open_fd(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CPU_CLOCK, -1, cpu, -1);
	long task_cpu_leader = open_fd(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CPU_CLOCK, 0, cpu, -1);
	KTEST_ASSERT(t, cpu_leader >= 0 && task_cpu_leader >= 0);
	static const struct {
		const char *name;
		int leader; /* 0: the moved group's unit member, 1: its leader, 2: a processor group, 3: a task group on this processor */
		bool cpu_wide;
		bool task_on_cpu;
		bool pinned;
	} refusals[] = {
		{ "a member as leader", 0, false, false, false },
		{ "a pinned member", 1, false, false, true },
		{ "a task event in a processor group", 2, false, true, false },
		{ "a processor event in a task group", 3, true, false, false },
	};
	for (const auto &r : refusals) {
		long leader = r.leader == 0 ? fd[UNIT] : r.leader == 1 ? fd[LEADER] : r.leader == 2 ? cpu_leader : task_cpu_leader;
		long member = open_fd(SIM_TYPE, 0, r.cpu_wide ? -1 : 0, r.cpu_wide || r.task_on_cpu ? cpu : -1, leader,
				      r.pinned);
		if (member >= 0)
			sys_close((unsigned int)member);
		KTEST_CASE_EQ(t, r.name, member, (long)-EINVAL);
	}
	/* The refused software groups stayed where they were. */
	KTEST_EXPECT(t, event_of(task_cpu_leader)->ctx == sw_ctx);
	KTEST_EXPECT(t, event_of(cpu_leader)->ctx->task == nullptr);
	sys_close((unsigned int)task_cpu_leader);
	sys_close((unsigned int)cpu_leader);
	for (int i = N - 1; i >= 0; i--)
		sys_close((unsigned int)fd[i]);
	/* A kernel thread's last reference to a file is released by the worker. */
	flush_delayed_fput();
	KTEST_EXPECT(t, !sim.holder[0] && !sim.holder[1]);
}

/* The period a frequency asks for, and the filtered steps that lead there. */
void frequency_periods(struct ktest *t)
{
	static const struct {
		u64 nsec, count, freq, period;
	} cases[] = {
		{ 4000000, 4000, 1000, 1000 },          /* a million a second at 1000 Hz */
		{ 4000000, 10, 1000, 2 },               /* 2.5 a sample: whole periods only */
		{ 1000000000, 10, 1000, 0 },            /* fewer than one per sample */
		{ 4000000, 1000000000000ULL, 100000, 2500000000ULL }, /* products beyond 64 bits */
		{ 0, 5, 7, 5000000000ULL },             /* no time: the dividend */
	};
	for (const auto &c : cases) {
		u64 got = perf_calculate_period(c.nsec, c.count, c.freq);
		u64 off = got > c.period ? got - c.period : c.period - got;
		if (off > c.period / 100)
			ktest_fail(t, __FILE__, __LINE__, "%llu in %llu ns at %llu Hz: %llu, expected %llu",
				   (unsigned long long)c.count, (unsigned long long)c.nsec, (unsigned long long)c.freq,
				   (unsigned long long)got, (unsigned long long)c.period);
	}

	/* From a period of 1, each tick's re-tuning moves an eighth of the way to 1000, and stays there. */
	static struct perf_event ev;
	memset(&ev, 0, sizeof(ev));
	ev.attr.freq = 1;
	ev.attr.sample_freq = 1000;
	ev.hw.sample_period = 1;
	perf_adjust_period(&ev, 4000000, 4000, false);
	KTEST_EXPECT_EQ(t, ev.hw.sample_period, 1ULL + (999 + 7) / 8);
	for (int i = 0; i < 100; i++)
		perf_adjust_period(&ev, 4000000, 4000, false);
	KTEST_EXPECT(t, ev.hw.sample_period >= 990 && ev.hw.sample_period <= 1010);
	/* A period far longer than the new one is cut short: the next sample comes at once. */
	ev.hw.period_left = -1000000;
	perf_adjust_period(&ev, 4000000, 4000, false);
	KTEST_EXPECT_EQ(t, ev.hw.period_left, 0);
	/* Nothing counted: the period falls, but never below 1. */
	ev.hw.sample_period = 1;
	perf_adjust_period(&ev, 4000000, 0, false);
	KTEST_EXPECT_EQ(t, ev.hw.sample_period, 1ULL);
}

} // namespace

KTEST_SUITE(perf_mux, KTEST_CASE(three_events_share_two_counters), KTEST_CASE(enabled_time_kept_off_cpu),
	    KTEST_CASE(pinned_event_without_counter_errs),
	    KTEST_CASE(exclusive_group_holds_the_unit), KTEST_CASE(context_counts_follow_scheduling),
	    KTEST_CASE(frequency_periods), KTEST_CASE(pinned_group_takes_its_counter_at_once),
	    KTEST_CASE(software_group_moves_to_the_hardware_context));
KTEST_SUITE(perf_mux_time, KTEST_CASE(three_events_share_exactly));
