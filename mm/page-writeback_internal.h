/*
 * Shared between the dirty-page, throttling and bandwidth files of
 * mm/page-writeback*: per-processor dirtying counters and the helpers the
 * throttling loop and the estimates both use.
 */
#pragma once
#include <varno/percpu.h>
#include <varno/writeback.h>

struct bdi_writeback;


/* Writeback domains are aged in periods of this many ticks (3 seconds). */
#define VM_COMPLETIONS_PERIOD_LEN (3 * HZ)
/* Bandwidth is estimated no more often than this (ticks). */
#define BANDWIDTH_INTERVAL (HZ / 5)
/* Longest single throttling sleep (ticks). */
#define MAX_PAUSE (HZ / 5)
/* Writeback bandwidth is averaged over this many ticks. */
#define BW_PERIOD_TICKS 1024
/* Dirty pages a strict-limit context may always have. */
#define WB_MIN_DIRTY_PAGES 8

extern "C" {
/* Pages dirtied on this processor since it last forced a throttling check. */
DECLARE_PER_CPU(int, bdp_ratelimits);
/* Pages dirtied by exited tasks, not yet charged to a live writer. */
DECLARE_PER_CPU(int, dirty_throttle_leaks);

/* Count a completed page write with interrupts already off. */
void __wb_writeout_inc(struct bdi_writeback *wb);
/* The global domain's dirtyable memory, pages (never 0). */
unsigned long global_dirtyable_memory(void);
void domain_dirty_limits(struct dirty_throttle_control *dtc);
unsigned long __wb_calc_thresh(struct dirty_throttle_control *dtc);
/* The context's share of the control's thresholds, and its dirty and under-writeback pages. */
void wb_dirty_limits(struct dirty_throttle_control *dtc);
bool mdtc_valid(const struct dirty_throttle_control *dtc);
}

/* The limit a domain's dirty count is judged against: the hard limit may lag above thresh. */
static inline unsigned long hard_dirty_limit(struct wb_domain *dom, unsigned long thresh)
{
	return thresh > dom->dirty_limit ? thresh : dom->dirty_limit;
}
