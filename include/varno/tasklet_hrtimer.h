/*
 * A high-resolution timer whose expiry function runs in a tasklet: the
 * timer's own expiry only schedules the tasklet on the high-priority list,
 * and the tasklet calls the user's function, re-arming the timer at its
 * stored expiry when the function asks for a restart.
 */
#pragma once
#include <varno/hrtimer.h>
#include <varno/interrupt.h>

struct tasklet_hrtimer {
	struct hrtimer timer;
	struct tasklet_struct tasklet;
	enum hrtimer_restart (*function)(struct hrtimer *);
};

#ifdef __cplusplus
extern "C" {
#endif
void tasklet_hrtimer_init(struct tasklet_hrtimer *ttimer, enum hrtimer_restart (*function)(struct hrtimer *),
			  clockid_t which_clock, enum hrtimer_mode mode);
#ifdef __cplusplus
}
#endif
