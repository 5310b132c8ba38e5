/*
 * Running minimum or maximum of a measurement over a sliding time window,
 * kept in three samples: the best, and the best of the later parts of the
 * window to take over when the best ages out.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>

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
/*
 * The running update's steps, in line for a caller that takes a sample on
 * every packet (TCP's round-trip minimum); lib/win_minmax.cpp gives them
 * their external names.
 */
static __always_inline u32 minmax_subwin_update_inline(struct minmax *m, u32 win, const struct minmax_sample *val)
{
	u32 dt = val->t - m->s[0].t;

	if (dt > win) {
		/* The best left the window: promote the second and third choices. */
		m->s[0] = m->s[1];
		m->s[1] = m->s[2];
		m->s[2] = *val;
		if (val->t - m->s[0].t > win) {
			m->s[0] = m->s[1];
			m->s[1] = m->s[2];
			m->s[2] = *val;
		}
	} else if (m->s[1].t == m->s[0].t && dt > win / 4) {
		/* No second choice yet: take one from the second quarter. */
		m->s[2] = m->s[1] = *val;
	} else if (m->s[2].t == m->s[1].t && dt > win / 2) {
		/* No third choice yet: take one from the second half. */
		m->s[2] = *val;
	}
	return m->s[0].v;
}

template <typename Better>
static __always_inline u32 minmax_running_inline(struct minmax *m, u32 win, u32 t, u32 meas, Better at_least_as_good)
{
	struct minmax_sample val = { t, meas };

	if (at_least_as_good(val.v, m->s[0].v) || val.t - m->s[2].t > win)
		return minmax_reset(m, t, meas);

	if (at_least_as_good(val.v, m->s[1].v))
		m->s[2] = m->s[1] = val;
	else if (at_least_as_good(val.v, m->s[2].v))
		m->s[2] = val;

	return minmax_subwin_update_inline(m, win, &val);
}

static __always_inline u32 minmax_running_min_inline(struct minmax *m, u32 win, u32 t, u32 meas)
{
	return minmax_running_inline(m, win, t, meas, [](u32 a, u32 b) { return a <= b; });
}

static __always_inline u32 minmax_running_max_inline(struct minmax *m, u32 win, u32 t, u32 meas)
{
	return minmax_running_inline(m, win, t, meas, [](u32 a, u32 b) { return a >= b; });
}

extern "C" {
#endif

u32 minmax_running_max(struct minmax *m, u32 win, u32 t, u32 meas);
u32 minmax_running_min(struct minmax *m, u32 win, u32 t, u32 meas);

#ifdef __cplusplus
}
#endif
