/*
 * Flexible proportions. Every count is aged lazily: the global count is
 * halved once per period at once, a type's own count only when it is next
 * touched, by as many halvings as periods passed since (its period lags the
 * global one). A fraction is the type's aged count over the global one.
 */
#include <varno/flex_proportions.h>
#include <varno/bitops.h>
#include <varno/irqflags.h>
#include <varno/preempt.h>
#include <varno/smp.h>

namespace {

/* Per-type counters fold often: a batch scaled to the processor count. */
inline s32 prop_local_batch()
{
	return (s32)(8 * (1 + __fls(nr_cpu_ids)));
}

/* Age a type's own count by d periods. */
void age_events(struct fprop_local_single *pl, unsigned int d)
{
	pl->events = d < 64 ? pl->events >> d : 0;
}

void age_events(struct fprop_local_percpu *pl, unsigned int d)
{
	if (d < 64) {
		s64 val = percpu_counter_read(&pl->events);
		/* Small counts: the shared total may be mostly error. */
		if (val < (s64)nr_cpu_ids * prop_local_batch())
			val = percpu_counter_sum(&pl->events);
		__percpu_counter_add(&pl->events, (val >> d) - val, prop_local_batch());
	} else {
		percpu_counter_set(&pl->events, 0);
	}
}

s64 local_events(struct fprop_local_single *pl)
{
	return (s64)pl->events;
}

s64 local_events(struct fprop_local_percpu *pl)
{
	return percpu_counter_read_positive(&pl->events);
}

template <typename Local>
void reflect_period(struct fprop_global *p, Local *pl)
{
	unsigned int period = p->period;

	if (READ_ONCE(pl->period) == period)
		return;
	RawSpinLockIrqSave guard(pl->lock);
	/* Someone else may have aged it meanwhile. */
	if (pl->period < period) {
		age_events(pl, period - pl->period);
		pl->period = period;
	}
}

/* Never 0 as a denominator, never a fraction above 1. */
void finish_fraction(s64 num, s64 den, unsigned long *numerator, unsigned long *denominator)
{
	if (den <= num) {
		if (num)
			den = num;
		else
			den = 1;
	}
	*denominator = (unsigned long)den;
	*numerator = (unsigned long)num;
}

template <typename Local>
void fraction(struct fprop_global *p, Local *pl, unsigned long *numerator,
	      unsigned long *denominator)
{
	unsigned int seq;
	s64 num, den;

	do {
		seq = read_seqcount_begin(&p->sequence);
		reflect_period(p, pl);
		num = local_events(pl);
		den = percpu_counter_read_positive(&p->events);
	} while (read_seqcount_retry(&p->sequence, seq));

	finish_fraction(num, den, numerator, denominator);
}

} // namespace

extern "C" {

int fprop_global_init(struct fprop_global *p, gfp_t gfp)
{
	p->period = 0;
	/* With one event a fraction is defined before anything happened. */
	int err = percpu_counter_init(&p->events, 1, gfp);
	if (err)
		return err;
	seqcount_init(&p->sequence);
	return 0;
}

void fprop_global_destroy(struct fprop_global *p)
{
	percpu_counter_destroy(&p->events);
}

bool fprop_new_period(struct fprop_global *p, int periods)
{
	s64 events;
	unsigned long flags;

	local_irq_save(flags);
	events = percpu_counter_sum(&p->events);
	if (events <= 1) {
		local_irq_restore(flags);
		return false;
	}
	preempt_disable();
	write_seqcount_begin(&p->sequence);
	if (periods < 64)
		events -= events >> periods;
	/*
	 * Take the aged part away rather than set the new value: events
	 * counted since the sum was taken stay counted.
	 */
	percpu_counter_add(&p->events, -events);
	p->period += (unsigned int)periods;
	write_seqcount_end(&p->sequence);
	preempt_enable();
	local_irq_restore(flags);
	return true;
}

int fprop_local_init_single(struct fprop_local_single *pl)
{
	pl->events = 0;
	pl->period = 0;
	raw_spin_lock_init(&pl->lock);
	return 0;
}

void fprop_local_destroy_single(struct fprop_local_single *pl) {}

void __fprop_inc_single(struct fprop_global *p, struct fprop_local_single *pl)
{
	reflect_period(p, pl);
	pl->events++;
	percpu_counter_add(&p->events, 1);
}

void fprop_fraction_single(struct fprop_global *p, struct fprop_local_single *pl,
			   unsigned long *numerator, unsigned long *denominator)
{
	fraction(p, pl, numerator, denominator);
}

int fprop_local_init_percpu(struct fprop_local_percpu *pl, gfp_t gfp)
{
	int err = percpu_counter_init(&pl->events, 0, gfp);
	if (err)
		return err;
	pl->period = 0;
	raw_spin_lock_init(&pl->lock);
	return 0;
}

void fprop_local_destroy_percpu(struct fprop_local_percpu *pl)
{
	percpu_counter_destroy(&pl->events);
}

void __fprop_inc_percpu(struct fprop_global *p, struct fprop_local_percpu *pl)
{
	reflect_period(p, pl);
	__percpu_counter_add(&pl->events, 1, prop_local_batch());
	percpu_counter_add(&p->events, 1);
}

void fprop_fraction_percpu(struct fprop_global *p, struct fprop_local_percpu *pl,
			   unsigned long *numerator, unsigned long *denominator)
{
	fraction(p, pl, numerator, denominator);
}

/* Counts the event only while the type's share is at most max_frac / 1024. */
void __fprop_inc_percpu_max(struct fprop_global *p, struct fprop_local_percpu *pl, int max_frac)
{
	if ((unsigned int)max_frac < FPROP_FRAC_BASE) {
		unsigned long numerator, denominator;

		fprop_fraction_percpu(p, pl, &numerator, &denominator);
		if (numerator > ((u64)denominator * (unsigned int)max_frac) >> FPROP_FRAC_SHIFT)
			return;
	} else {
		reflect_period(p, pl);
	}
	__fprop_inc_percpu(p, pl);
}

} // extern "C"
