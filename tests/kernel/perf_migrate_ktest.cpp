/*
 * A PMU whose counters several processors share (an uncore unit) moves its
 * events when the processor serving them goes: the suite registers a PMU
 * of processor-wide events that records where each operation runs, opens
 * events on one processor, migrates them to another and checks that they
 * left the first (taken off there), arrived on the second (put on there),
 * kept their counts and their disabled state, and that events of other
 * PMUs stayed behind.
 */
#include <varno/ktest.h>
#include <varno/perf_event.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/smp.h>
#include <varno/string.h>

namespace {

/* A type of its own: the other suites' PMUs stay registered. */
constexpr u32 MIG_TYPE = 0x5e2f;

/* Where each event was last put on and taken off, and what it counted. */
struct mig_state {
	int add_cpu = -1, del_cpu = -1;
};

int mig_event_init(struct perf_event *event)
{
	if (event->attr.type != MIG_TYPE)
		return -ENOENT;
	/* Processor-wide only, as an uncore unit's. */
	return event->cpu < 0 ? -EINVAL : 0;
}

mig_state *state_of(struct perf_event *event) { return (mig_state *)event->attr.config; }

int mig_add(struct perf_event *event, int flags)
{
	state_of(event)->add_cpu = (int)smp_processor_id();
	event->hw.state = (flags & PERF_EF_START) ? 0 : PERF_HES_STOPPED;
	return 0;
}

void mig_del(struct perf_event *event, int)
{
	state_of(event)->del_cpu = (int)smp_processor_id();
	/* Each stint on a processor counts 1. */
	atomic64_add(1, &event->count);
}

void mig_start(struct perf_event *event, int) { event->hw.state = 0; }
void mig_stop(struct perf_event *event, int) { event->hw.state = PERF_HES_STOPPED; }
void mig_read(struct perf_event *) {}

constinit struct pmu mig_pmu = {
	.task_ctx_nr = perf_invalid_context,
	.event_init = mig_event_init,
	.add = mig_add,
	.del = mig_del,
	.start = mig_start,
	.stop = mig_stop,
	.read = mig_read,
};

struct perf_event *open_mig(struct ktest *t, int cpu, mig_state *st)
{
	struct perf_event_attr attr = {};
	attr.type = MIG_TYPE;
	attr.size = sizeof(attr);
	attr.config = (u64)(unsigned long)st;
	struct perf_event *e = perf_event_create_kernel_counter(&attr, cpu, nullptr, nullptr, nullptr);
	if (IS_ERR(e)) {
		ktest_fail(t, __FILE__, __LINE__, "open on cpu %d: %ld", cpu, PTR_ERR(e));
		return nullptr;
	}
	return e;
}

void events_move_to_the_new_processor(struct ktest *t)
{
	if (num_online_cpus() < 3) {
		ktest_fail(t, __FILE__, __LINE__, "needs three processors, has %u", num_online_cpus());
		return;
	}
	KTEST_ASSERT(t, !perf_pmu_register(&mig_pmu, "ktest_migrate", (int)MIG_TYPE));
	const int src = 1, dst = 2;
	mig_state st[3];
	struct perf_event *ev[3] = {};
	for (int i = 0; i < 3; i++)
		ev[i] = open_mig(t, src, &st[i]);
	/* A software event on the same processor belongs to another PMU: it stays. */
	struct perf_event_attr sw = {};
	sw.type = PERF_TYPE_SOFTWARE;
	sw.size = sizeof(sw);
	sw.config = PERF_COUNT_SW_CPU_CLOCK;
	struct perf_event *other = perf_event_create_kernel_counter(&sw, src, nullptr, nullptr, nullptr);
	KTEST_ASSERT(t, !IS_ERR(other));
	bool opened = ev[0] && ev[1] && ev[2];
	if (opened) {
		perf_event_disable(ev[2]);
		for (int i = 0; i < 2; i++)
			KTEST_CASE_EQ(t, "on the first processor", st[i].add_cpu, src);
		u64 before = atomic64_read(&ev[0]->count);

		perf_pmu_migrate_context(&mig_pmu, src, dst);

		struct row {
			const char *name;
			int i;
			int state;
			int add_cpu, del_cpu;
		} rows[] = {
			{ "moved and running", 0, PERF_EVENT_STATE_ACTIVE, dst, src },
			{ "second event moved", 1, PERF_EVENT_STATE_ACTIVE, dst, src },
			/* Disabled before the move: still disabled, never put on the new processor. */
			{ "disabled stays disabled", 2, PERF_EVENT_STATE_OFF, -1, src },
		};
		for (const row &r : rows) {
			struct perf_event *e = ev[r.i];
			KTEST_CASE_EQ(t, r.name, e->cpu, dst);
			KTEST_CASE_EQ(t, r.name, (int)e->state, r.state);
			KTEST_CASE_EQ(t, r.name, st[r.i].add_cpu, r.add_cpu == -1 ? src : r.add_cpu);
			KTEST_CASE_EQ(t, r.name, st[r.i].del_cpu, r.del_cpu);
		}
		/* The stint on the first processor is kept. */
		KTEST_EXPECT_EQ(t, atomic64_read(&ev[0]->count), before + 1);
		KTEST_EXPECT_EQ(t, other->cpu, src);
		KTEST_EXPECT_EQ(t, (int)other->state, (int)PERF_EVENT_STATE_ACTIVE);
	}
	for (auto *e : ev)
		if (e)
			perf_event_release_kernel_counter(e);
	perf_event_release_kernel_counter(other);
	/* Released where they ended up. */
	if (opened)
		KTEST_EXPECT_EQ(t, st[0].del_cpu, dst);
	perf_pmu_unregister(&mig_pmu);
}

/*
 * A processor going offline takes its events off: they leave its context
 * (taken off the unit there), stay open, count no more and are released
 * as usual; the processor back online starts without them.
 */
void offline_processor_drops_its_events(struct ktest *t)
{
	const int cpu = 3;
	if (num_online_cpus() < 4) {
		ktest_fail(t, __FILE__, __LINE__, "needs four processors, has %u", num_online_cpus());
		return;
	}
	KTEST_ASSERT(t, !perf_pmu_register(&mig_pmu, "ktest_migrate", (int)MIG_TYPE));
	mig_state st;
	struct perf_event *e = open_mig(t, cpu, &st);
	if (e) {
		KTEST_EXPECT_EQ(t, st.add_cpu, cpu);
		KTEST_EXPECT_EQ(t, (int)e->state, (int)PERF_EVENT_STATE_ACTIVE);
		st.add_cpu = -1;
		KTEST_ASSERT(t, cpu_down(cpu) == 0);
		KTEST_EXPECT_EQ(t, st.del_cpu, cpu);
		KTEST_EXPECT(t, list_empty(&e->event_entry));
		KTEST_EXPECT(t, e->state != PERF_EVENT_STATE_ACTIVE);
		KTEST_EXPECT_EQ(t, cpu_up(cpu), 0);
		/* Back online, the event is not put on again. */
		KTEST_EXPECT_EQ(t, st.add_cpu, -1);
		perf_event_release_kernel_counter(e);
	}
	perf_pmu_unregister(&mig_pmu);
}

} // namespace

KTEST_SUITE(perf_migrate, KTEST_CASE(events_move_to_the_new_processor), KTEST_CASE(offline_processor_drops_its_events));
