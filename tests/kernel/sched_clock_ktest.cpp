/*
 * The scheduler clock on the running processor: monotonic, advancing, and
 * equal to the raw clock while that is stable; the run queue's reading
 * follows the same filtered clock.
 */
#include <varno/ktest.h>
#include <varno/irqflags.h>
#include <varno/smp.h>
#include <asm/processor.h>
#include <varno/sched/clock.h>
#include <varno/preempt.h>
#include <varno/cpumask.h>
#include "../../kernel/sched/clock_internal.h"

namespace {

void local_clock_is_monotonic(struct ktest *t)
{
	u64 prev = local_clock();
	for (int i = 0; i < 100000; i++) {
		u64 now = local_clock();
		if (now < prev) {
			ktest_fail(t, __FILE__, __LINE__, "went back from %llu to %llu",
				   (unsigned long long)prev, (unsigned long long)now);
			return;
		}
		prev = now;
	}
}

void local_clock_advances(struct ktest *t)
{
	u64 start = local_clock();
	KTEST_EXPECT(t, start != 0);
	/* A clock stuck one tick past its last sample would never get 10 ms further. */
	u64 now = start;
	for (unsigned long spins = 0; now - start < 10000000ULL && spins < 100000000UL; spins++) {
		cpu_relax();
		now = local_clock();
	}
	KTEST_EXPECT(t, now - start >= 10000000ULL);
}

void stable_clock_is_the_raw_clock(struct ktest *t)
{
	if (!sched_clock_stable())
		KTEST_SKIP(t, "clock not stable");
	unsigned long flags;
	local_irq_save(flags);
	u64 raw = sched_clock();
	u64 cpu = sched_clock_cpu((int)raw_smp_processor_id());
	u64 raw2 = sched_clock();
	local_irq_restore(flags);
	KTEST_EXPECT(t, raw <= cpu && cpu <= raw2);
	KTEST_EXPECT(t, running_clock() >= cpu);
}

void tick_keeps_stable_clock_untouched(struct ktest *t)
{
	/* With a stable clock the tick has nothing to sample: reading stays monotonic across it. */
	unsigned long flags;
	local_irq_save(flags);
	u64 before = local_clock();
	sched_clock_tick();
	sched_clock_idle_wakeup_event(0);
	u64 after = local_clock();
	local_irq_restore(flags);
	KTEST_EXPECT(t, after >= before);
}

/*
 * The run queue's reading (sched_clock_cpu_pinned), the general one and
 * local_clock share the processor's filtered clock: taken in turn they never go back, a remote
 * processor's reading through either is coupled the same way, and the pinned
 * reading advances.
 */
void pinned_reading_shares_the_filtered_clock(struct ktest *t)
{
	preempt_disable();
	const int me = (int)raw_smp_processor_id();
	int other = me;
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if ((int)cpu != me && cpu_online(cpu)) {
			other = (int)cpu;
			break;
		}
	}
	struct reader {
		const char *name;
		u64 (*read)(int cpu);
		bool remote;
	};
	static const struct reader readers[] = {
		{ "general", sched_clock_cpu, false },
		{ "pinned", sched_clock_cpu_pinned, false },
		{ "pinned, remote", sched_clock_cpu_pinned, true },
		{ "general, remote", sched_clock_cpu, true },
		{ "local_clock", [](int) { return local_clock(); }, false },
	};
	u64 prev = sched_clock_cpu(me), start = prev;
	for (int i = 0; i < 20000; i++) {
		const struct reader &r = readers[i % ARRAY_SIZE(readers)];
		u64 now = r.read(r.remote ? other : me);
		/* A remote reading is the later of the two processors' clocks. */
		if (now < prev) {
			preempt_enable();
			ktest_fail(t, __FILE__, __LINE__, "%s reading went back from %llu to %llu", r.name,
				   (unsigned long long)prev, (unsigned long long)now);
			return;
		}
		if (!r.remote)
			prev = now;
	}
	u64 now = start;
	for (unsigned long spins = 0; now - start < 10000000ULL && spins < 100000000UL; spins++) {
		cpu_relax();
		now = sched_clock_cpu_pinned(me);
	}
	preempt_enable();
	KTEST_EXPECT(t, now - start >= 10000000ULL);
}

} // namespace

KTEST_SUITE(sched_clock,
	    KTEST_CASE(local_clock_is_monotonic),
	    KTEST_CASE(local_clock_advances),
	    KTEST_CASE(stable_clock_is_the_raw_clock),
	    KTEST_CASE(tick_keeps_stable_clock_untouched),
	    KTEST_CASE(pinned_reading_shares_the_filtered_clock));
