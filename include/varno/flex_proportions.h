/*
 * Flexible proportions: which share of a stream of events each event type
 * produced, with old events aging away by halving once per period. Used to
 * split a limit among producers in proportion to their recent activity.
 */
#pragma once
#include <varno/types.h>
#include <varno/gfp.h>
#include <varno/percpu_counter.h>
#include <varno/seqlock.h>
#include <varno/spinlock.h>

/* Fractions are given in units of 1/1024. */
#define FPROP_FRAC_SHIFT 10
#define FPROP_FRAC_BASE  (1UL << FPROP_FRAC_SHIFT)

struct fprop_global {
	struct percpu_counter events; /* of all types, aged; starts at 1 */
	unsigned int period;          /* periods elapsed */
	seqcount_t sequence;          /* lets readers see events and period together */
};

struct fprop_local_single {
	unsigned long events; /* this type's aged events */
	unsigned int period;  /* global period the count reflects */
	raw_spinlock_t lock;
};

struct fprop_local_percpu {
	struct percpu_counter events;
	unsigned int period;
	raw_spinlock_t lock;
};

#ifdef __cplusplus
extern "C" {
#endif

int fprop_global_init(struct fprop_global *p, gfp_t gfp);
void fprop_global_destroy(struct fprop_global *p);
bool fprop_new_period(struct fprop_global *p, int periods);

int fprop_local_init_single(struct fprop_local_single *pl);
void fprop_local_destroy_single(struct fprop_local_single *pl);
void __fprop_inc_single(struct fprop_global *p, struct fprop_local_single *pl);
void fprop_fraction_single(struct fprop_global *p, struct fprop_local_single *pl,
			   unsigned long *numerator, unsigned long *denominator);

int fprop_local_init_percpu(struct fprop_local_percpu *pl, gfp_t gfp);
void fprop_local_destroy_percpu(struct fprop_local_percpu *pl);
void __fprop_inc_percpu(struct fprop_global *p, struct fprop_local_percpu *pl);
void __fprop_inc_percpu_max(struct fprop_global *p, struct fprop_local_percpu *pl, int max_frac);
void fprop_fraction_percpu(struct fprop_global *p, struct fprop_local_percpu *pl,
			   unsigned long *numerator, unsigned long *denominator);

#ifdef __cplusplus
}
#endif
