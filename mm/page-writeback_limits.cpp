/*
 * Dirty limits and the throttling of writers.
 *
 * Of all dirtyable memory (free pages above the reserves plus file pages)
 * at most vm_dirty_ratio per cent (or vm_dirty_bytes) may be dirty; above
 * dirty_background_ratio the flushers start writing. A domain (the whole
 * system, or a memory cgroup) splits its threshold among writeback contexts
 * by their share of recently completed writes. A writer checks in every
 * few pages and sleeps long enough to dirty no faster than its context's
 * rate scaled by the position ratio (mm/page-writeback_ratio.cpp).
 */
#include <varno/sysctl.h>
#include <varno/backing-dev.h>
#include <varno/bug.h>
#include <varno/cpuhotplug.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/memcontrol.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/prio.h>
#include <varno/signal.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <varno/vmstat.h>
#include <varno/writeback.h>
#include <varno/blkdev.h>
#include <varno/math64.h>
#include "page-writeback_internal.h"
#include <varno/trace_events_writeback.h>

DEFINE_TRACE(global_dirty_state);
DEFINE_TRACE(balance_dirty_pages);

extern "C" {

/* ---- settings ---- */

int dirty_background_ratio = 10;
unsigned long dirty_background_bytes;
int vm_dirty_ratio = 20;
unsigned long vm_dirty_bytes;
unsigned int dirty_writeback_interval = 5 * 100;
unsigned int dirty_expire_interval = 30 * 100;
unsigned int dirtytime_expire_interval = 12 * 60 * 60;
int laptop_mode;
int block_dump;
long ratelimit_pages = 32;
unsigned int bdi_min_ratio;
struct wb_domain global_wb_domain;

DEFINE_PER_CPU(int, dirty_throttle_leaks);

} // extern "C"

namespace {

/* Pages a task may dirty between checks while its context is over its limit. */
constexpr int DIRTY_EXCEEDED_RATELIMIT = 8;
/* A writer sleeping less than this often would rather dirty more pages per check. */
constexpr long DIRTY_POLL_THRESH = 32;

unsigned long ilog2_ul(unsigned long v) { return v ? __fls(v) : 0; }

/* n / d rounded up, without the wrap of n + d - 1 that a byte setting near the top would take. */
constexpr unsigned long div_round_up_ul(unsigned long n, unsigned long d)
{
	return n / d + (n % d != 0);
}

/* A task that writes for others (or a real-time one) gets a higher limit. */
bool dirty_limit_boosted(struct task_struct *tsk)
{
	return (tsk->flags & PF_LIGHT_THROTTLE) || rt_prio(tsk->prio);
}

unsigned long node_dirtyable_memory(struct pglist_data *pgdat)
{
	unsigned long nr_pages = 0;

	for (int z = 0; z < MAX_NR_ZONES; z++) {
		struct zone *zone = pgdat->node_zones + z;
		if (!populated_zone(zone))
			continue;
		nr_pages += zone_page_state(zone, NR_FREE_PAGES);
	}
	nr_pages -= min(nr_pages, pgdat->totalreserve_pages);
	nr_pages += node_page_state(pgdat, NR_INACTIVE_FILE);
	nr_pages += node_page_state(pgdat, NR_ACTIVE_FILE);
	return nr_pages;
}

unsigned long wp_next_time(unsigned long cur_time)
{
	cur_time += VM_COMPLETIONS_PERIOD_LEN;
	/* 0 means "timer idle". */
	return cur_time ? cur_time : 1;
}

/* Ages the domain's completions by the periods that passed. */
void writeout_period(unsigned long t)
{
	auto *dom = reinterpret_cast<struct wb_domain *>(t);
	long miss = (long)(jiffies - dom->period_time) / VM_COMPLETIONS_PERIOD_LEN;

	if (fprop_new_period(&dom->completions, (int)miss + 1)) {
		dom->period_time = wp_next_time(dom->period_time + (unsigned long)miss * VM_COMPLETIONS_PERIOD_LEN);
		mod_timer(&dom->period_timer, dom->period_time);
	} else {
		/* At most one event this period: let the timer idle until the next completion. */
		dom->period_time = 0;
	}
}

/* A context's min and max ratios, scaled by its part of the device's bandwidth. */
void wb_min_max_ratio(struct bdi_writeback *wb, unsigned long *minp, unsigned long *maxp)
{
	unsigned long this_bw = wb->avg_write_bandwidth;
	long tot = atomic_long_read(&wb->bdi->tot_write_bandwidth);
	unsigned long min_ratio = wb->bdi->min_ratio;
	unsigned long max_ratio = wb->bdi->max_ratio;

	if (tot > 0 && this_bw < (unsigned long)tot) {
		if (min_ratio)
			min_ratio = min_ratio * this_bw / (unsigned long)tot;
		if (max_ratio < 100)
			max_ratio = max_ratio * this_bw / (unsigned long)tot;
	}
	*minp = min_ratio;
	*maxp = max_ratio;
}

} // namespace

extern "C" void wb_dirty_limits(struct dirty_throttle_control *dtc)
{
	struct bdi_writeback *wb = dtc->wb;

	dtc->wb_thresh = __wb_calc_thresh(dtc);
	dtc->wb_bg_thresh = dtc->thresh ? mul_u64_u64_div_u64_sat(dtc->wb_thresh, dtc->bg_thresh, dtc->thresh) : 0;

	/*
	 * With a small share the per-processor error of the fast reads could
	 * exceed the share itself and stall or free-run the writer: sum exactly.
	 */
	if (dtc->wb_thresh < 2 * wb_stat_error(wb))
		dtc->wb_dirty = (unsigned long)(wb_stat_sum(wb, WB_RECLAIMABLE) + wb_stat_sum(wb, WB_WRITEBACK));
	else
		dtc->wb_dirty = (unsigned long)(wb_stat(wb, WB_RECLAIMABLE) + wb_stat(wb, WB_WRITEBACK));
}

namespace {

/* A memory cgroup's dirtyable memory: its file pages plus what it could still take of the clean rest. */
void mdtc_calc_avail(struct dirty_throttle_control *mdtc, unsigned long filepages, unsigned long headroom)
{
	struct dirty_throttle_control *gdtc = mdtc->gdtc;
	unsigned long global_clean = gdtc->avail - min(gdtc->avail, gdtc->dirty);
	unsigned long clean = filepages - min(filepages, mdtc->dirty);
	unsigned long other_clean = global_clean - min(global_clean, clean);

	mdtc->avail = filepages + min(headroom, other_clean);
}

struct dirty_throttle_control gdtc_init(struct bdi_writeback *wb)
{
	struct dirty_throttle_control dtc = {};
	dtc.dom = &global_wb_domain;
	dtc.wb = wb;
	dtc.wb_completions = &wb->completions;
	return dtc;
}

struct dirty_throttle_control mdtc_init(struct bdi_writeback *wb, struct dirty_throttle_control *gdtc)
{
	struct dirty_throttle_control dtc = {};
	dtc.dom = mem_cgroup_wb_domain(wb);
	dtc.gdtc = gdtc;
	dtc.wb = wb;
	dtc.wb_completions = &wb->memcg_completions;
	return dtc;
}

/* Fill a memory-cgroup control's domain numbers. */
void mdtc_fill(struct dirty_throttle_control *mdtc, bool add_writeback)
{
	unsigned long filepages, headroom, writeback;

	mem_cgroup_wb_stats(mdtc->wb, &filepages, &headroom, &mdtc->dirty, &writeback);
	if (add_writeback)
		mdtc->dirty += writeback;
	mdtc_calc_avail(mdtc, filepages, headroom);
	domain_dirty_limits(mdtc);
}

inline unsigned long dirty_freerun_ceiling(unsigned long thresh, unsigned long bg_thresh)
{
	return (thresh + bg_thresh) / 2;
}

/* Below the free-run ceiling a writer checks in after about sqrt(distance to thresh) pages. */
unsigned long dirty_poll_interval(unsigned long dirty, unsigned long thresh)
{
	if (thresh > dirty)
		return 1UL << (ilog2_ul(thresh - dirty) >> 1);
	return 1;
}

/* The longest sleep: about the time the device needs to write what the context has dirty. */
long wb_max_pause(struct bdi_writeback *wb, unsigned long wb_dirty)
{
	unsigned long bw = wb->avg_write_bandwidth;
	unsigned long t = wb_dirty / (1 + bw / 32);

	t++;
	return (long)min(t, (unsigned long)MAX_PAUSE);
}

/*
 * The shortest sleep worth taking, and how many pages the writer may dirty
 * before the next check: short sleeps cost wake-ups, long ones make the
 * dirty count swing; aim for about 10ms per check, more when the device is
 * much faster than the rate (many concurrent writers).
 */
long wb_min_pause(struct bdi_writeback *wb, long max_pause, unsigned long task_ratelimit,
		  unsigned long dirty_ratelimit, int *nr_dirtied_pause)
{
	long hi = (long)ilog2_ul(wb->avg_write_bandwidth);
	long lo = (long)ilog2_ul(dirty_ratelimit);
	long t = 2;
	long pages;

	if (hi > lo)
		t += (hi - lo) * (10 * HZ) / 1024;
	t = min(t, 1 + max_pause / 2);
	pages = (long)(dirty_ratelimit * (unsigned long)t / 256);

	if (pages < DIRTY_POLL_THRESH) {
		t = max_pause;
		pages = (long)(dirty_ratelimit * (unsigned long)t / 256);
		if (pages > DIRTY_POLL_THRESH) {
			pages = DIRTY_POLL_THRESH;
			t = HZ * DIRTY_POLL_THRESH / (long)dirty_ratelimit;
		}
	}

	if ((unsigned long)(HZ * pages) / (task_ratelimit + 1) > (unsigned long)max_pause) {
		t = max_pause;
		pages = (long)(task_ratelimit * (unsigned long)t / 256);
	}

	*nr_dirtied_pause = (int)pages;
	return pages >= DIRTY_POLL_THRESH ? 1 + t / 2 : t;
}

inline bool wb_writeback_running(struct bdi_writeback *wb)
{
	return test_bit(WB_writeback_running, &wb->state);
}

/* The judged values of a control: its domain's, or with a strict limit the context's own. */
struct judged {
	unsigned long dirty, thresh, bg_thresh;
};

judged judge(struct dirty_throttle_control *dtc, bool strictlimit)
{
	if (strictlimit) {
		wb_dirty_limits(dtc);
		return {dtc->wb_dirty, dtc->wb_thresh, dtc->wb_bg_thresh};
	}
	return {dtc->dirty, dtc->thresh, dtc->bg_thresh};
}

/*
 * Sleep the writer of pages_dirtied pages until its context and domains
 * can take them at the rate their writeback sustains; start background
 * writeback when it is due.
 */
void balance_dirty_pages(struct address_space *mapping, struct bdi_writeback *wb, unsigned long pages_dirtied)
{
	struct dirty_throttle_control gdtc_stor = gdtc_init(wb);
	struct dirty_throttle_control mdtc_stor = mdtc_init(wb, &gdtc_stor);
	struct dirty_throttle_control *const gdtc = &gdtc_stor;
	struct dirty_throttle_control *const mdtc = mdtc_valid(&mdtc_stor) ? &mdtc_stor : nullptr;
	struct task_struct *tsk = current;
	unsigned long nr_reclaimable = 0;
	bool dirty_exceeded = false;
	const bool strictlimit = wb->bdi->capabilities & BDI_CAP_STRICT_DIRTY_LIMIT;
	const unsigned long start_time = jiffies;

	for (;;) {
		unsigned long now = jiffies;

		nr_reclaimable = global_node_page_state(NR_FILE_DIRTY) + global_node_page_state(NR_UNSTABLE_NFS);
		gdtc->avail = global_dirtyable_memory();
		gdtc->dirty = nr_reclaimable + global_node_page_state(NR_WRITEBACK);
		domain_dirty_limits(gdtc);
		judged g = judge(gdtc, strictlimit);
		judged m = {};
		if (mdtc) {
			mdtc_fill(mdtc, true);
			m = judge(mdtc, strictlimit);
		}

		/* Comfortably below the limits: run free, and come back after a while. */
		if (g.dirty <= dirty_freerun_ceiling(g.thresh, g.bg_thresh) &&
		    (!mdtc || m.dirty <= dirty_freerun_ceiling(m.thresh, m.bg_thresh))) {
			unsigned long intv = dirty_poll_interval(g.dirty, g.thresh);
			if (mdtc)
				intv = min(intv, dirty_poll_interval(m.dirty, m.thresh));
			tsk->dirty_paused_when = now;
			tsk->nr_dirtied = 0;
			tsk->nr_dirtied_pause = (int)intv;
			break;
		}

		if (unlikely(!wb_writeback_running(wb)))
			wb_start_background_writeback(wb);

		struct dirty_throttle_control *sdtc = gdtc;
		if (!strictlimit)
			wb_dirty_limits(gdtc);
		dirty_exceeded = gdtc->wb_dirty > gdtc->wb_thresh && (gdtc->dirty > gdtc->thresh || strictlimit);
		wb_position_ratio(gdtc);
		if (mdtc) {
			if (!strictlimit)
				wb_dirty_limits(mdtc);
			dirty_exceeded |= mdtc->wb_dirty > mdtc->wb_thresh && (mdtc->dirty > mdtc->thresh || strictlimit);
			wb_position_ratio(mdtc);
			if (mdtc->pos_ratio < gdtc->pos_ratio)
				sdtc = mdtc;
		}

		if (dirty_exceeded && !wb->dirty_exceeded)
			wb->dirty_exceeded = 1;

		if (time_after(now, wb->bw_time_stamp + BANDWIDTH_INTERVAL)) {
			SpinLock guard(wb->list_lock);
			__wb_update_bandwidth(gdtc, mdtc, start_time, true);
		}

		unsigned long dirty_ratelimit = wb->dirty_ratelimit;
		unsigned long task_ratelimit = (unsigned long)(((u64)dirty_ratelimit * sdtc->pos_ratio) >>
							       RATELIMIT_CALC_SHIFT);
		long max_pause = wb_max_pause(wb, sdtc->wb_dirty);
		int nr_dirtied_pause;
		long min_pause = wb_min_pause(wb, max_pause, task_ratelimit, dirty_ratelimit, &nr_dirtied_pause);
		long period, pause;

		if (unlikely(task_ratelimit == 0)) {
			period = max_pause;
			pause = max_pause;
		} else {
			period = (long)(HZ * pages_dirtied / task_ratelimit);
			pause = period;
			if (tsk->dirty_paused_when)
				pause -= (long)(now - tsk->dirty_paused_when);
			if (pause < min_pause) {
				/* No sleep is taken: the event shows none, or how far ahead the writer is. */
				trace_balance_dirty_pages(wb, sdtc->thresh, sdtc->bg_thresh, sdtc->dirty, sdtc->wb_thresh,
							  sdtc->wb_dirty, dirty_ratelimit, task_ratelimit, pages_dirtied,
							  (unsigned long)period, min(pause, 0L), start_time);
				/*
				 * Paid up already. More than a second behind (an idle
				 * writer): start counting afresh instead of running free
				 * until the debt is used up.
				 */
				if (pause < -HZ) {
					tsk->dirty_paused_when = now;
					tsk->nr_dirtied = 0;
				} else if (period) {
					tsk->dirty_paused_when += (unsigned long)period;
					tsk->nr_dirtied = 0;
				} else if (tsk->nr_dirtied_pause <= (int)pages_dirtied) {
					tsk->nr_dirtied_pause += (int)pages_dirtied;
				}
				break;
			}
			if (unlikely(pause > max_pause)) {
				/* Sleep at most max_pause now and carry the rest over. */
				now += (unsigned long)min(pause - max_pause, max_pause);
				pause = max_pause;
			}
		}

		trace_balance_dirty_pages(wb, sdtc->thresh, sdtc->bg_thresh, sdtc->dirty, sdtc->wb_thresh, sdtc->wb_dirty,
					  dirty_ratelimit, task_ratelimit, pages_dirtied, (unsigned long)period, pause,
					  start_time);
		__set_current_state(TASK_KILLABLE);
		io_schedule_timeout(pause);

		tsk->dirty_paused_when = now + (unsigned long)pause;
		tsk->nr_dirtied = 0;
		tsk->nr_dirtied_pause = nr_dirtied_pause;

		if (task_ratelimit)
			break;
		/* At rate 0 wait for the context to drain, not for other contexts to. */
		if (sdtc->wb_dirty <= wb_stat_error(wb))
			break;
		if (fatal_signal_pending(tsk))
			break;
	}

	if (!dirty_exceeded && wb->dirty_exceeded)
		wb->dirty_exceeded = 0;

	if (wb_writeback_running(wb))
		return;
	/* Laptop mode leaves the disk asleep until something else spins it up. */
	if (laptop_mode)
		return;
	if (nr_reclaimable > gdtc->bg_thresh)
		wb_start_background_writeback(wb);
}

int page_writeback_cpu_online(unsigned int cpu)
{
	writeback_set_ratelimit();
	return 0;
}

} // namespace

extern "C" {

/* ---- sysctl handlers ---- */

int dirty_background_ratio_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (ret == 0 && write)
		dirty_background_bytes = 0;
	return ret;
}

int dirty_background_bytes_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	if (ret == 0 && write)
		dirty_background_ratio = 0;
	return ret;
}

int dirty_ratio_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int old_ratio = vm_dirty_ratio;
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (ret == 0 && write && vm_dirty_ratio != old_ratio) {
		/* The byte count goes first: while set, it would still be the limit the recompute reads. */
		vm_dirty_bytes = 0;
		writeback_set_ratelimit();
	}
	return ret;
}

int dirty_bytes_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	unsigned long old_bytes = vm_dirty_bytes;
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	if (ret == 0 && write && vm_dirty_bytes != old_bytes) {
		writeback_set_ratelimit();
		vm_dirty_ratio = 0;
	}
	return ret;
}

/* Any input succeeds; what cannot be read as a number leaves the interval as it was. */
int dirty_writeback_centisecs_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp,
				      loff_t *ppos)
{
	proc_dointvec(table, write, buffer, lenp, ppos);
	return 0;
}

/* ---- limits ---- */

unsigned long global_dirtyable_memory(void)
{
	unsigned long x = global_page_state(NR_FREE_PAGES);

	x -= min(x, totalreserve_pages);
	x += global_node_page_state(NR_INACTIVE_FILE);
	x += global_node_page_state(NR_ACTIVE_FILE);
	return x + 1; /* never 0 */
}

bool mdtc_valid(const struct dirty_throttle_control *dtc) { return dtc->dom != nullptr; }

void domain_dirty_limits(struct dirty_throttle_control *dtc)
{
	const unsigned long avail = dtc->avail;
	struct dirty_throttle_control *gdtc = dtc->gdtc;
	unsigned long bytes = vm_dirty_bytes;
	unsigned long bg_bytes = dirty_background_bytes;
	/* Ratios in units of 1/PAGE_SIZE, so byte settings convert without loss. */
	unsigned long ratio = (unsigned long)vm_dirty_ratio * PAGE_SIZE / 100;
	unsigned long bg_ratio = (unsigned long)dirty_background_ratio * PAGE_SIZE / 100;
	unsigned long thresh, bg_thresh;

	/* A memory cgroup takes byte settings as their share of global dirtyable memory. */
	if (gdtc) {
		unsigned long global_avail = gdtc->avail;
		if (bytes)
			ratio = min(div_round_up_ul(bytes, global_avail), PAGE_SIZE);
		if (bg_bytes)
			bg_ratio = min(div_round_up_ul(bg_bytes, global_avail), PAGE_SIZE);
		bytes = bg_bytes = 0;
	}

	if (bytes)
		thresh = div_round_up_ul(bytes, PAGE_SIZE);
	else
		thresh = (unsigned long)((u64)ratio * avail / PAGE_SIZE);
	if (bg_bytes)
		bg_thresh = div_round_up_ul(bg_bytes, PAGE_SIZE);
	else
		bg_thresh = (unsigned long)((u64)bg_ratio * avail / PAGE_SIZE);

	if (bg_thresh >= thresh)
		bg_thresh = thresh / 2;
	if (dirty_limit_boosted(current)) {
		unsigned long extra = global_wb_domain.dirty_limit / 32;
		bg_thresh += bg_thresh / 4 + extra;
		thresh += thresh / 4 + extra;
	}
	dtc->thresh = thresh;
	dtc->bg_thresh = bg_thresh;

	if (!gdtc)
		trace_global_dirty_state(bg_thresh, thresh);
}

void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty)
{
	struct dirty_throttle_control gdtc = {};

	gdtc.dom = &global_wb_domain;
	gdtc.avail = global_dirtyable_memory();
	domain_dirty_limits(&gdtc);
	*pbackground = gdtc.bg_thresh;
	*pdirty = gdtc.thresh;
}

bool node_dirty_ok(struct pglist_data *pgdat)
{
	unsigned long node_memory = node_dirtyable_memory(pgdat);
	unsigned long limit;

	if (vm_dirty_bytes)
		limit = mul_u64_u64_div_u64_sat(div_round_up_ul(vm_dirty_bytes, PAGE_SIZE), node_memory,
				   global_dirtyable_memory());
	else
		limit = (unsigned long)vm_dirty_ratio * node_memory / 100;
	if (dirty_limit_boosted(current))
		limit += limit / 4;

	unsigned long nr = node_page_state(pgdat, NR_FILE_DIRTY) + node_page_state(pgdat, NR_UNSTABLE_NFS) +
			   node_page_state(pgdat, NR_WRITEBACK);
	return nr <= limit;
}

/* ---- domains and writeout proportions ---- */

int wb_domain_init(struct wb_domain *dom, gfp_t gfp)
{
	memset(dom, 0, sizeof(*dom));
	spin_lock_init(&dom->lock);
	__setup_timer(&dom->period_timer, writeout_period, (unsigned long)dom, TIMER_DEFERRABLE);
	dom->dirty_limit_tstamp = jiffies;
	return fprop_global_init(&dom->completions, gfp);
}

void wb_domain_exit(struct wb_domain *dom)
{
	del_timer_sync(&dom->period_timer);
	fprop_global_destroy(&dom->completions);
}

void wb_domain_writeout_inc(struct wb_domain *dom, struct fprop_local_percpu *completions,
			    unsigned int max_prop_frac)
{
	__fprop_inc_percpu_max(&dom->completions, completions, (int)max_prop_frac);
	/* The first completion since the domain went idle starts its aging again. */
	if (unlikely(!dom->period_time)) {
		dom->period_time = wp_next_time(jiffies);
		mod_timer(&dom->period_timer, dom->period_time);
	}
}

void __wb_writeout_inc(struct bdi_writeback *wb)
{
	unsigned int max_prop_frac = wb->bdi->max_prop_frac;

	__inc_wb_stat(wb, WB_WRITTEN);
	wb_domain_writeout_inc(&global_wb_domain, &wb->completions, max_prop_frac);
	struct wb_domain *cgdom = mem_cgroup_wb_domain(wb);
	if (cgdom)
		wb_domain_writeout_inc(cgdom, &wb->memcg_completions, max_prop_frac);
}

void wb_writeout_inc(struct bdi_writeback *wb)
{
	unsigned long flags;

	local_irq_save(flags);
	__wb_writeout_inc(wb);
	local_irq_restore(flags);
}

unsigned long __wb_calc_thresh(struct dirty_throttle_control *dtc)
{
	struct wb_domain *dom = dtc->dom;
	unsigned long thresh = dtc->thresh;
	unsigned long numerator = 0, denominator = 1;
	unsigned long wb_min_ratio, wb_max_ratio;

	fprop_fraction_percpu(&dom->completions, dtc->wb_completions, &numerator, &denominator);
	if (!denominator) {
		numerator = 0;
		denominator = 1;
	}

	/* The devices' guaranteed minimums come off the top; the rest goes by share. */
	u64 wb_thresh = (u64)thresh * (100 - bdi_min_ratio) / 100;
	wb_thresh = mul_u64_u64_div_u64_sat(wb_thresh, numerator, denominator);

	wb_min_max_ratio(dtc->wb, &wb_min_ratio, &wb_max_ratio);
	wb_thresh += (u64)thresh * wb_min_ratio / 100;
	u64 cap = (u64)thresh * wb_max_ratio / 100;
	if (wb_thresh > cap)
		wb_thresh = cap;
	return (unsigned long)wb_thresh;
}

unsigned long wb_calc_thresh(struct bdi_writeback *wb, unsigned long thresh)
{
	struct dirty_throttle_control gdtc = gdtc_init(wb);

	gdtc.thresh = thresh;
	return __wb_calc_thresh(&gdtc);
}

int bdi_set_min_ratio(struct backing_dev_info *bdi, unsigned int min_ratio)
{
	int ret = 0;

	spin_lock_bh(&bdi_lock);
	if (min_ratio > bdi->max_ratio) {
		ret = -EINVAL;
	} else {
		unsigned int delta = min_ratio - bdi->min_ratio; /* wraps when lowering */
		if (bdi_min_ratio + delta < 100) {
			bdi_min_ratio += delta;
			bdi->min_ratio += delta;
		} else {
			ret = -EINVAL;
		}
	}
	spin_unlock_bh(&bdi_lock);
	return ret;
}

int bdi_set_max_ratio(struct backing_dev_info *bdi, unsigned int max_ratio)
{
	int ret = 0;

	if (max_ratio > 100)
		return -EINVAL;

	spin_lock_bh(&bdi_lock);
	if (bdi->min_ratio > max_ratio) {
		ret = -EINVAL;
	} else {
		bdi->max_ratio = max_ratio;
		bdi->max_prop_frac = (FPROP_FRAC_BASE * max_ratio) / 100;
	}
	spin_unlock_bh(&bdi_lock);
	return ret;
}

bool wb_over_bg_thresh(struct bdi_writeback *wb)
{
	struct dirty_throttle_control gdtc_stor = gdtc_init(wb);
	struct dirty_throttle_control mdtc_stor = mdtc_init(wb, &gdtc_stor);
	struct dirty_throttle_control *const gdtc = &gdtc_stor;
	struct dirty_throttle_control *const mdtc = mdtc_valid(&mdtc_stor) ? &mdtc_stor : nullptr;

	gdtc->avail = global_dirtyable_memory();
	gdtc->dirty = global_node_page_state(NR_FILE_DIRTY) + global_node_page_state(NR_UNSTABLE_NFS);
	domain_dirty_limits(gdtc);

	if (gdtc->dirty > gdtc->bg_thresh)
		return true;
	if ((unsigned long)wb_stat(wb, WB_RECLAIMABLE) > wb_calc_thresh(gdtc->wb, gdtc->bg_thresh))
		return true;

	if (mdtc) {
		mdtc_fill(mdtc, false);
		if (mdtc->dirty > mdtc->bg_thresh)
			return true;
		if ((unsigned long)wb_stat(wb, WB_RECLAIMABLE) > wb_calc_thresh(mdtc->wb, mdtc->bg_thresh))
			return true;
	}
	return false;
}

void writeback_set_ratelimit(void)
{
	struct wb_domain *dom = &global_wb_domain;
	unsigned long background_thresh, dirty_thresh;

	global_dirty_limits(&background_thresh, &dirty_thresh);
	dom->dirty_limit = dirty_thresh;
	ratelimit_pages = (long)(dirty_thresh / (num_online_cpus() * 32));
	if (ratelimit_pages < 16)
		ratelimit_pages = 16;
}

void page_writeback_init(void)
{
	BUG_ON(wb_domain_init(&global_wb_domain, GFP_KERNEL));

	cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "mm/writeback:online", page_writeback_cpu_online, nullptr);
	cpuhp_setup_state(CPUHP_MM_WRITEBACK_DEAD, "mm/writeback:dead", nullptr, page_writeback_cpu_online);
}

void dirty_throttle_leaks_add(int nr)
{
	this_cpu_add(dirty_throttle_leaks, nr);
}

/* ---- the per-page entry ---- */

void balance_dirty_pages_ratelimited(struct address_space *mapping)
{
	struct inode *inode = mapping->host;
	struct backing_dev_info *bdi = inode_to_bdi(inode);
	struct bdi_writeback *wb = nullptr;
	struct task_struct *tsk = current;

	if (!bdi_cap_account_dirty(bdi))
		return;

	if (inode_cgwb_enabled(inode))
		wb = wb_get_create_current(bdi, GFP_KERNEL);
	if (!wb)
		wb = &bdi->wb;

	int ratelimit = tsk->nr_dirtied_pause;
	if (wb->dirty_exceeded)
		ratelimit = min(ratelimit, DIRTY_EXCEEDED_RATELIMIT);

	preempt_disable();
	/*
	 * Many short-lived writers on one processor would each stay under
	 * their own allowance; the processor's count forces a check for them.
	 */
	int *p = this_cpu_ptr(&bdp_ratelimits);
	if (tsk->nr_dirtied >= ratelimit)
		*p = 0;
	else if (unlikely(*p >= ratelimit_pages)) {
		*p = 0;
		ratelimit = 0;
	}
	/* Charge what exited writers left unpaid to whoever dirties here next. */
	p = this_cpu_ptr(&dirty_throttle_leaks);
	if (*p > 0 && tsk->nr_dirtied < ratelimit) {
		int nr_pages_dirtied = min(*p, ratelimit - tsk->nr_dirtied);
		*p -= nr_pages_dirtied;
		tsk->nr_dirtied += nr_pages_dirtied;
	}
	preempt_enable();

	if (unlikely(tsk->nr_dirtied >= ratelimit))
		balance_dirty_pages(mapping, wb, (unsigned long)tsk->nr_dirtied);

	wb_put(wb);
}

/* ---- laptop mode ---- */

void laptop_io_completion(struct backing_dev_info *info)
{
	mod_timer(&info->laptop_mode_wb_timer, jiffies + (unsigned long)laptop_mode);
}

/*
 * The disk went idle laptop_mode ticks ago after some I/O: write all dirty
 * data now, while it is still spinning. The block layer sets the timer up
 * with its request queue as data; a device without a queue has none and
 * is never armed.
 */
void laptop_mode_timer_fn(unsigned long data)
{
	auto *q = reinterpret_cast<struct request_queue *>(data);
	if (!q)
		return;
	struct backing_dev_info *bdi = q->backing_dev_info;
	long nr_pages = (long)(global_node_page_state(NR_FILE_DIRTY) + global_node_page_state(NR_UNSTABLE_NFS));
	struct bdi_writeback *wb;

	if (!bdi_has_dirty_io(bdi))
		return;

	rcu_read_lock();
	list_for_each_entry_rcu(wb, &bdi->wb_list, bdi_node)
		if (wb_has_dirty_io(wb))
			wb_start_writeback(wb, nr_pages, true, WB_REASON_LAPTOP_TIMER);
	rcu_read_unlock();
}

void laptop_sync_completion(void)
{
	struct backing_dev_info *bdi;

	rcu_read_lock();
	list_for_each_entry_rcu(bdi, &bdi_list, bdi_list)
		del_timer(&bdi->laptop_mode_wb_timer);
	rcu_read_unlock();
}

} // extern "C"
