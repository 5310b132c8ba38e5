/*
 * Windowed min/max filter. Besides the best sample it keeps the best of the
 * second quarter and of the second half of the window, so when the best
 * expires a good replacement is already at hand: three samples instead of a
 * window's worth.
 */
#include <varno/win_minmax.h>

namespace {

u32 minmax_subwin_update(struct minmax *m, u32 win, const struct minmax_sample *val)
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
u32 running(struct minmax *m, u32 win, u32 t, u32 meas, Better at_least_as_good)
{
	struct minmax_sample val = { t, meas };

	if (at_least_as_good(val.v, m->s[0].v) || val.t - m->s[2].t > win)
		return minmax_reset(m, t, meas);

	if (at_least_as_good(val.v, m->s[1].v))
		m->s[2] = m->s[1] = val;
	else if (at_least_as_good(val.v, m->s[2].v))
		m->s[2] = val;

	return minmax_subwin_update(m, win, &val);
}

} // namespace

extern "C" {

u32 minmax_running_max(struct minmax *m, u32 win, u32 t, u32 meas)
{
	return running(m, win, t, meas, [](u32 a, u32 b) { return a >= b; });
}

u32 minmax_running_min(struct minmax *m, u32 win, u32 t, u32 meas)
{
	return running(m, win, t, meas, [](u32 a, u32 b) { return a <= b; });
}

} // extern "C"
