/*
 * Running minimum or maximum of a measurement over a sliding time window,
 * kept in three samples: the best, and the best of the later parts of the
 * window to take over when the best ages out.
 */
#pragma once
#include <varno/types.h>

struct minmax_sample {
	u32 t; /* caller's time unit */
	u32 v;
};

struct minmax {
	struct minmax_sample s[3];
};

static inline u32 minmax_get(const struct minmax *m)
{
	return m->s[0].v;
}

static inline u32 minmax_reset(struct minmax *m, u32 t, u32 meas)
{
	struct minmax_sample val = { t, meas };

	m->s[2] = m->s[1] = m->s[0] = val;
	return m->s[0].v;
}

#ifdef __cplusplus
extern "C" {
#endif

u32 minmax_running_max(struct minmax *m, u32 win, u32 t, u32 meas);
u32 minmax_running_min(struct minmax *m, u32 win, u32 t, u32 meas);

#ifdef __cplusplus
}
#endif
