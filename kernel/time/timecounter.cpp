/*
 * Device counters to nanoseconds: each read adds the nanoseconds since the
 * previous one, so a counter that wraps is followed as long as it is read
 * at least once per wrap.
 */
#include <varno/types.h>
#include <varno/export.h>
#include <varno/timecounter.h>

extern "C" {

void timecounter_init(struct timecounter *tc, const struct cyclecounter *cc, u64 start_tstamp)
{
	tc->cc = cc;
	tc->cycle_last = cc->read(cc);
	tc->nsec = start_tstamp;
	tc->mask = (1ULL << cc->shift) - 1;
	tc->frac = 0;
}

/* Nanoseconds since the last call, advancing cycle_last. */
static u64 timecounter_read_delta(struct timecounter *tc)
{
	cycle_t cycle_now = tc->cc->read(tc->cc);
	cycle_t cycle_delta = (cycle_now - tc->cycle_last) & tc->cc->mask;
	u64 ns_offset = cyclecounter_cyc2ns(tc->cc, cycle_delta, tc->mask, &tc->frac);

	tc->cycle_last = cycle_now;
	return ns_offset;
}

u64 timecounter_read(struct timecounter *tc)
{
	tc->nsec += timecounter_read_delta(tc);
	return tc->nsec;
}

/* For a timestamp taken before cycle_last: the fraction counts against it. */
static u64 cc_cyc2ns_backwards(const struct cyclecounter *cc, cycle_t cycles, u64 frac)
{
	u64 ns = (u64)cycles;

	ns = ((ns * cc->mult) - frac) >> cc->shift;
	return ns;
}

u64 timecounter_cyc2time(struct timecounter *tc, cycle_t cycle_tstamp)
{
	u64 delta = (cycle_tstamp - tc->cycle_last) & tc->cc->mask;
	u64 nsec = tc->nsec, frac = tc->frac;

	/*
	 * More than half the counter's range ahead is taken as a timestamp
	 * from before the last read, not one from the far future.
	 */
	if (delta > tc->cc->mask / 2) {
		delta = (tc->cycle_last - cycle_tstamp) & tc->cc->mask;
		nsec -= cc_cyc2ns_backwards(tc->cc, delta, frac);
	} else {
		nsec += cyclecounter_cyc2ns(tc->cc, delta, tc->mask, &frac);
	}
	return nsec;
}

} // extern "C"

EXPORT_SYMBOL(timecounter_init);
EXPORT_SYMBOL(timecounter_read);
EXPORT_SYMBOL(timecounter_cyc2time);
