/*
 * The scheduler clock on the running processor: monotonic, advancing, and
 * equal to the raw clock while that is stable.
 */
#include <varno/ktest.h>
#include <varno/irqflags.h>
#include <varno/smp.h>
#include <asm/processor.h>
#include <varno/sched/clock.h>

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

} // namespace

KTEST_SUITE(sched_clock,
	    KTEST_CASE(local_clock_is_monotonic),
	    KTEST_CASE(local_clock_advances),
	    KTEST_CASE(stable_clock_is_the_raw_clock),
	    KTEST_CASE(tick_keeps_stable_clock_untouched));
