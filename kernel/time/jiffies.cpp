/*
 * The tick-based clocksources: "jiffies", the time-keeper's clock from
 * start-up until a real counter is chosen, and "refined-jiffies", the same
 * counter with the tick length the PIT actually produces.
 */
#include <varno/clocksource.h>
#include <varno/init.h>
#include <varno/jiffies.h>

#include "clocksource_internal.h"

namespace {

/* One tick is 4,000,000 ns; shifted by 8 the multiplier keeps sub-ns precision in 32 bits. */
constexpr u32 JIFFIES_SHIFT = 8;
constexpr u64 NSEC_PER_JIFFY = 1000000000ULL / HZ;

} // namespace

static cycle_t jiffies_read(struct clocksource *cs)
{
	return (cycle_t)jiffies;
}

extern "C" {
struct clocksource clocksource_jiffies = {
	.read = jiffies_read,
	.mask = CLOCKSOURCE_MASK(32),
	.mult = (u32)(NSEC_PER_JIFFY << JIFFIES_SHIFT),
	.shift = JIFFIES_SHIFT,
	.name = "jiffies",
	.rating = 1,
};
}

static struct clocksource refined_jiffies;

extern "C" int __init init_jiffies_clocksource(void)
{
	return __clocksource_register(&clocksource_jiffies);
}
core_initcall(init_jiffies_clocksource);

extern "C" struct clocksource *clocksource_default_clock(void)
{
	return &clocksource_jiffies;
}

extern "C" int register_refined_jiffies(long cycles_per_second)
{
	u64 nsec_per_tick, shift_hz;
	long cycles_per_tick;

	refined_jiffies = clocksource_jiffies;
	refined_jiffies.name = "refined-jiffies";
	refined_jiffies.rating++;

	/* The real tick length, in ns << 8, from the counter's cycles per tick. */
	cycles_per_tick = (cycles_per_second + HZ / 2) / HZ;
	shift_hz = (u64)cycles_per_second << 8;
	shift_hz += (u64)(cycles_per_tick / 2);
	shift_hz /= (u64)cycles_per_tick;

	nsec_per_tick = 1000000000ULL << 8;
	nsec_per_tick += (u32)shift_hz / 2;
	nsec_per_tick /= (u32)shift_hz;

	refined_jiffies.mult = ((u32)nsec_per_tick) << JIFFIES_SHIFT;

	__clocksource_register(&refined_jiffies);
	return 0;
}
