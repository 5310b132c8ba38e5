/*
 * HPET blocks handed to the HPET character device: the registers, the
 * comparators' interrupts and those the platform keeps for itself.
 */
#pragma once
#include <varno/types.h>
#include <uapi/varno/hpet.h>

#define HPET_MAX_TIMERS 32

struct hpet_data {
	unsigned long hd_phys_address;
	void *hd_address;	/* the mapped registers */
	unsigned short hd_nirqs;	/* number of comparators */
	unsigned int hd_state;		/* bit n: comparator n is the platform's */
	unsigned int hd_irq[HPET_MAX_TIMERS];
};

static inline void hpet_reserve_timer(struct hpet_data *hd, int timer)
{
	hd->hd_state |= 1u << timer;
}

extern "C" {
/* Registers a block: 0, or -ENOMEM / -ENODEV; a block registered already is ignored. */
int hpet_alloc(struct hpet_data *hdp);
}
