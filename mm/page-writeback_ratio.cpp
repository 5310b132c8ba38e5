/*
 * The position ratio and the estimates throttling rests on.
 *
 * A writer may dirty at its context's dirty_ratelimit times the position
 * ratio: 1.0 with the dirty count at the set-point between the free-run
 * ceiling and the hard limit, rising to 2.0 below and falling to 0 at the
 * limit along a cubic, then scaled by where the context stands against its
 * own share. dirty_ratelimit itself moves towards the rate at which the
 * context's writeback keeps up with its dirtiers. Quantities are pages and
 * ticks; ratios carry RATELIMIT_CALC_SHIFT fraction bits.
 */
#include <varno/atomic.h>
#include <varno/backing-dev.h>
#include <varno/bug.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/spinlock.h>
#include <varno/writeback.h>
#include <varno/trace_events_writeback.h>
#include "page-writeback_internal.h"

DEFINE_TRACE(bdi_dirty_ratelimit);

namespace {

constexpr long RATIO_ONE = 1L << RATELIMIT_CALC_SHIFT;

unsigned long dirty_freerun_ceiling(unsigned long thresh, unsigned long bg_thresh)
{
	return (thresh + bg_thresh) / 2;
}

/*
 * The cubic control line through the set-point: 1.0 at setpoint, 2.0 (the
 * clamp) at and below the free-run ceiling, 0 at limit.
 */
long pos_ratio_polynom(unsigned long setpoint, unsigned long dirty, unsigned long limit)
{
	long long x = (((long long)setpoint - (long long)dirty) << RATELIMIT_CALC_SHIFT) /
		      (long long)((limit - setpoint) | 1);

	/*
	 * The line is at the clamp (2.0) for x >= 1.0 and at 0 for x <= -1.0,
	 * so holding x to +-2.0 changes no result; it keeps the cube in 64
	 * bits when the set-point sits a page or so below the limit
	 * (background threshold next to the threshold) and dirty is far from
	 * both.
	 */
	if (x > 2 * RATIO_ONE)
		x = 2 * RATIO_ONE;
	else if (x < -2 * RATIO_ONE)
		x = -2 * RATIO_ONE;
	long long pos_ratio = x;

	pos_ratio = pos_ratio * x >> RATELIMIT_CALC_SHIFT;
	pos_ratio = pos_ratio * x >> RATELIMIT_CALC_SHIFT;
	pos_ratio += RATIO_ONE;
	if (pos_ratio < 0)
		pos_ratio = 0;
	if (pos_ratio > 2 * RATIO_ONE)
		pos_ratio = 2 * RATIO_ONE;
	return (long)pos_ratio;
}

bool dtc_strictlimit(const struct dirty_throttle_control *dtc)
{
	return dtc->wb->bdi->capabilities & BDI_CAP_STRICT_DIRTY_LIMIT;
}

/* The domain's hard limit drops towards max(thresh, dirty) by 1/32 of the gap per update. */
void update_dirty_limit(struct dirty_throttle_control *dtc)
{
	struct wb_domain *dom = dtc->dom;
	unsigned long thresh = dtc->thresh;
	unsigned long limit = dom->dirty_limit;

	if (limit < thresh) {
		dom->dirty_limit = thresh;
		return;
	}
	thresh = max(thresh, dtc->dirty);
	if (limit > thresh)
		dom->dirty_limit = limit - ((limit - thresh) >> 5);
}

void wb_update_write_bandwidth(struct bdi_writeback *wb, unsigned long elapsed, unsigned long written)
{
	const unsigned long period = BW_PERIOD_TICKS;
	unsigned long avg = wb->avg_write_bandwidth;
	unsigned long old = wb->write_bandwidth;
	u64 bw = (u64)(written - min(written, wb->written_stamp)) * HZ;

	if (unlikely(elapsed > period)) {
		bw /= elapsed;
		avg = (unsigned long)bw;
	} else {
		/* Blend with the previous estimate over one period. */
		bw += (u64)wb->write_bandwidth * (period - elapsed);
		bw /= period;
		/* Follow only a trend the new sample confirms, 1/8 of the way. */
		if (avg > old && old >= (unsigned long)bw)
			avg -= (avg - old) >> 3;
		if (avg < old && old <= (unsigned long)bw)
			avg += (old - avg) >> 3;
	}
	avg = max(avg, 1UL);
	if (wb_has_dirty_io(wb)) {
		long delta = (long)avg - (long)wb->avg_write_bandwidth;
		WARN_ON_ONCE(atomic_long_add_return(delta, &wb->bdi->tot_write_bandwidth) <= 0);
	}
	wb->write_bandwidth = (unsigned long)bw;
	wb->avg_write_bandwidth = avg;
}

} // namespace

extern "C" {

void wb_position_ratio(struct dirty_throttle_control *dtc)
{
	struct bdi_writeback *wb = dtc->wb;
	unsigned long write_bw = wb->avg_write_bandwidth;
	unsigned long freerun = dirty_freerun_ceiling(dtc->thresh, dtc->bg_thresh);
	unsigned long limit = hard_dirty_limit(dtc->dom, dtc->thresh);
	unsigned long setpoint = (freerun + limit) / 2;
	unsigned long dirty = dtc->dirty;
	long long pos_ratio;

	dtc->pos_ratio = 0;
	if (unlikely(dirty >= limit))
		return;

	pos_ratio = pos_ratio_polynom(setpoint, dirty, limit);

	if (unlikely(dtc_strictlimit(dtc))) {
		/*
		 * A strict limit holds each context to its own share: the
		 * context's line is the same cubic over its own thresholds, and
		 * the lower of the two lines wins.
		 */
		unsigned long wb_dirty = dtc->wb_dirty;
		unsigned long wb_thresh = dtc->wb_thresh;

		if (wb_dirty < WB_MIN_DIRTY_PAGES) {
			dtc->pos_ratio = (unsigned long)min(pos_ratio * 2, (long long)2 * RATIO_ONE);
			return;
		}
		if (wb_dirty >= wb_thresh)
			return;
		unsigned long wb_setpoint = dirty_freerun_ceiling(wb_thresh, dtc->wb_bg_thresh);
		if (wb_setpoint == 0 || wb_setpoint == wb_thresh)
			return;
		long long wb_pos_ratio = pos_ratio_polynom(wb_setpoint, wb_dirty, wb_thresh);
		dtc->pos_ratio = (unsigned long)min(pos_ratio, wb_pos_ratio);
		return;
	}

	/*
	 * The context's own linear line: 1.0 at its share of the set-point,
	 * falling to 0 at x_intercept, a span wide enough for 8 seconds of
	 * its writeback; past three quarters of the way it stays at 1/4 so a
	 * context with a stale small share is not stopped outright.
	 */
	unsigned long wb_thresh = dtc->wb_thresh;
	if (wb_thresh > dtc->thresh)
		wb_thresh = dtc->thresh;
	wb_thresh = max(wb_thresh, (limit - dirty) / 8);

	u64 x = ((u64)wb_thresh << 16) / (u32)(dtc->thresh | 1);
	unsigned long wb_setpoint = (unsigned long)((u64)setpoint * x >> 16);
	unsigned long span = (unsigned long)((u64)(dtc->thresh - wb_thresh + 8 * write_bw) * x >> 16);
	unsigned long x_intercept = wb_setpoint + span;

	if (dtc->wb_dirty < x_intercept - span / 4)
		pos_ratio = (long long)((u64)pos_ratio * (x_intercept - dtc->wb_dirty) /
					((x_intercept - wb_setpoint) | 1));
	else
		pos_ratio /= 4;

	/* Reserve area: a context far below half its share speeds up, so it can build a working set. */
	x_intercept = wb_thresh / 2;
	if (dtc->wb_dirty < x_intercept) {
		if (dtc->wb_dirty > x_intercept / 8)
			pos_ratio = (long long)((u64)pos_ratio * x_intercept / (u32)dtc->wb_dirty);
		else
			pos_ratio *= 8;
	}

	dtc->pos_ratio = (unsigned long)pos_ratio;
}

void domain_update_bandwidth(struct dirty_throttle_control *dtc, unsigned long now)
{
	struct wb_domain *dom = dtc->dom;

	/* Checked without the lock first: most callers come too soon. */
	if (time_before(now, dom->dirty_limit_tstamp + BANDWIDTH_INTERVAL))
		return;

	SpinLock guard(dom->lock);
	if (time_after_eq(now, dom->dirty_limit_tstamp + BANDWIDTH_INTERVAL)) {
		update_dirty_limit(dtc);
		dom->dirty_limit_tstamp = now;
	}
}

void wb_update_dirty_ratelimit(struct dirty_throttle_control *dtc, unsigned long dirtied, unsigned long elapsed)
{
	struct bdi_writeback *wb = dtc->wb;
	unsigned long dirty = dtc->dirty;
	unsigned long freerun = dirty_freerun_ceiling(dtc->thresh, dtc->bg_thresh);
	unsigned long limit = hard_dirty_limit(dtc->dom, dtc->thresh);
	unsigned long setpoint = (freerun + limit) / 2;
	unsigned long write_bw = wb->avg_write_bandwidth;
	unsigned long dirty_ratelimit = wb->dirty_ratelimit;
	unsigned long step = 0;

	/*
	 * The rate at which the context's pages were dirtied since the last
	 * estimate. The count can come back below the stamp (pages a writepage
	 * redirtied are taken back off it, and the fast read moves by whole
	 * batches): that is no dirtying at all, not a wrap to a huge rate.
	 */
	unsigned long dirty_rate = (dirtied - min(dirtied, wb->dirtied_stamp)) * HZ / elapsed;

	/* +1 so that a tiny rate can still grow. */
	unsigned long task_ratelimit = (unsigned long)(((u64)dirty_ratelimit * dtc->pos_ratio) >>
						       RATELIMIT_CALC_SHIFT) + 1;

	/*
	 * The rate per task at which the dirtiers would exactly match the
	 * writeback: with N tasks each at task_ratelimit producing dirty_rate,
	 * write_bw / N is what each may have.
	 */
	unsigned long balanced = (unsigned long)((u64)task_ratelimit * write_bw / (u32)(dirty_rate | 1));
	if (unlikely(balanced > write_bw))
		balanced = write_bw;

	if (unlikely(dtc_strictlimit(dtc))) {
		dirty = dtc->wb_dirty;
		if (dtc->wb_dirty < WB_MIN_DIRTY_PAGES)
			setpoint = dtc->wb_dirty + 1;
		else
			setpoint = (dtc->wb_thresh + dtc->wb_bg_thresh) / 2;
	}

	/*
	 * Move only towards what brings dirty to the set-point, and only as
	 * far as all three estimates agree: this damps the noise of each.
	 */
	if (dirty < setpoint) {
		unsigned long x = min(min(wb->balanced_dirty_ratelimit, balanced), task_ratelimit);
		if (dirty_ratelimit < x)
			step = x - dirty_ratelimit;
	} else {
		unsigned long x = max(max(wb->balanced_dirty_ratelimit, balanced), task_ratelimit);
		if (dirty_ratelimit > x)
			step = dirty_ratelimit - x;
	}

	/* Small steps relative to the rate shrink fast; then 1/8 of the rest. */
	unsigned long shift = dirty_ratelimit / (2 * step + 1);
	if (shift < 64)
		step = DIV_ROUND_UP(step >> shift, 8UL);
	else
		step = 0;

	if (dirty_ratelimit < balanced)
		dirty_ratelimit += step;
	else
		dirty_ratelimit -= step;

	wb->dirty_ratelimit = max(dirty_ratelimit, 1UL);
	wb->balanced_dirty_ratelimit = balanced;

	trace_bdi_dirty_ratelimit(wb, dirty_rate, task_ratelimit);
}

void __wb_update_bandwidth(struct dirty_throttle_control *gdtc, struct dirty_throttle_control *mdtc,
			   unsigned long start_time, bool update_ratelimit)
{
	struct bdi_writeback *wb = gdtc->wb;
	unsigned long now = jiffies;
	unsigned long elapsed = now - wb->bw_time_stamp;

	if (elapsed < BANDWIDTH_INTERVAL)
		return;

	unsigned long dirtied = (unsigned long)wb_stat(wb, WB_DIRTIED);
	unsigned long written = (unsigned long)wb_stat(wb, WB_WRITTEN);

	/* Idle for over a second before this writer started: the interval says nothing. */
	if (!(elapsed > HZ && time_before(wb->bw_time_stamp, start_time))) {
		if (update_ratelimit) {
			domain_update_bandwidth(gdtc, now);
			wb_update_dirty_ratelimit(gdtc, dirtied, elapsed);
			if (mdtc) {
				domain_update_bandwidth(mdtc, now);
				wb_update_dirty_ratelimit(mdtc, dirtied, elapsed);
			}
		}
		wb_update_write_bandwidth(wb, elapsed, written);
	}

	wb->dirtied_stamp = dirtied;
	wb->written_stamp = written;
	wb->bw_time_stamp = now;
}

void wb_update_bandwidth(struct bdi_writeback *wb, unsigned long start_time)
{
	struct dirty_throttle_control gdtc = {};

	gdtc.dom = &global_wb_domain;
	gdtc.wb = wb;
	gdtc.wb_completions = &wb->completions;
	__wb_update_bandwidth(&gdtc, nullptr, start_time, false);
}

} // extern "C"
