/*
 * Windowed min/max filter. Besides the best sample it keeps the best of the
 * second quarter and of the second half of the window, so when the best
 * expires a good replacement is already at hand: three samples instead of a
 * window's worth. The steps are in line in win_minmax.h.
 */
#include <varno/win_minmax.h>

extern "C" {

u32 minmax_running_max(struct minmax *m, u32 win, u32 t, u32 meas)
{
	return minmax_running_max_inline(m, win, t, meas);
}

u32 minmax_running_min(struct minmax *m, u32 win, u32 t, u32 meas)
{
	return minmax_running_min_inline(m, win, t, meas);
}

} // extern "C"
