/*
 * Rate estimators: a counter record turned into a smoothed byte and packet
 * rate. One timer per averaging interval (a quarter second to eight
 * seconds) serves every estimator of that interval; the averages are kept
 * scaled by 32 and moved by shifts only. Estimators are found by the pair
 * of records they serve, through a tree ordered by the counter record.
 */
#include <net/gen_stats.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/netlink.h>
#include <varno/rbtree.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/rtnetlink.h>
#include <varno/rwlock.h>
#include <varno/slab.h>
#include <varno/timer.h>
#include <varno/errno.h>

// Turns growing byte and packet counters into smoothed rates on a timer. An estimator sits in two
// structures at once: the list of its interval, which est_timer walks under RCU, and the tree,
// which lookups walk under est_tree_lock. Adding and removing take est_tree_lock, which keeps the
// two in step. est_lock guards the counter pointer that a removal clears while a timer may be
// running, and the entry itself is freed only after an RCU grace period, since the timer may still
// be standing on it.
struct gen_estimator {
	struct list_head list;
	struct gnet_stats_basic_packed *bstats; /* null once removed: a running timer skips it */
	struct gnet_stats_rate_est64 *rate_est;
	spinlock_t *stats_lock;
	seqcount_t *running;
	// Weight of a new sample, as a shift: with 3, a tick moves the average an eighth of the way to
	// the sample.
	int ewma_log;
	u32 last_packets;
	unsigned long avpps;
	u64 last_bytes;
	u64 avbps;
	struct rcu_head e_rcu;
	struct rb_node node;
	struct gnet_stats_basic_cpu *cpu_bstats;
};

struct gen_estimator_head {
	struct timer_list timer;
	struct list_head list;
};

namespace {

constexpr int EST_INTERVALS = 6; /* exponents -2 .. 3 */
/* A quarter second in ticks, rounded down. */
constexpr unsigned long EST_BASE_TICKS = HZ / 4;

// Zeroed at start. gen_new_estimator sets up a slot's list and timer on first use; a null timer
// function marks a slot not yet set up.
constinit struct gen_estimator_head elist[EST_INTERVALS];
constinit struct rb_root est_root = RB_ROOT;
DEFINE_SPINLOCK(est_tree_lock);
DEFINE_RWLOCK(est_lock);

// With HZ at 250 the base is 62 ticks, so index 2 gives 248 and index 5 gives 1984, slightly under
// one and eight seconds.
unsigned long period_of(int idx) { return EST_BASE_TICKS << idx; }

void est_timer(unsigned long arg)
{
	int idx = (int)arg;
	struct gen_estimator *e;

	rcu_read_lock();
	list_for_each_entry_rcu(e, &elist[idx].list, list) {
		if (e->stats_lock)
			spin_lock(e->stats_lock);
		// Held for the whole sample, so bstats cannot be cleared between the test and the last
		// use. Once gen_kill_estimator returns, the timer touches neither record of the pair.
		read_lock(&est_lock);
		if (e->bstats) {
			struct gnet_stats_basic_packed b = {};
			__gnet_stats_copy_basic(e->running, &b, e->cpu_bstats, e->bstats);

			// The shift gives bytes per second times 32 for any interval: 1000 bytes in a quarter
			// second (index 0) become 128000, which is 4000 times 32.
			u64 brate = (b.bytes - e->last_bytes) << (7 - idx);
			e->last_bytes = b.bytes;
			// With ewma_log 3, an average of 0 and a sample of 32000, the average becomes 4000 and
			// the published rate (4000 + 15) >> 5, or 125.
			e->avbps += (brate >> e->ewma_log) - (e->avbps >> e->ewma_log);
			WRITE_ONCE(e->rate_est->bps, (e->avbps + 15) >> 5);

			/* The 32-bit difference is right across a wrap of the counter. */
			u64 prate = (u64)(u32)(b.packets - e->last_packets) << (7 - idx);
			e->last_packets = b.packets;
			e->avpps += (unsigned long)((prate >> e->ewma_log) - (e->avpps >> e->ewma_log));
			WRITE_ONCE(e->rate_est->pps, (u64)((e->avpps + 15) >> 5));
		}
		read_unlock(&est_lock);
		if (e->stats_lock)
			spin_unlock(e->stats_lock);
	}
	// An empty list lets the timer lapse; the next gen_new_estimator for this interval arms it
	// again.
	if (!list_empty(&elist[idx].list))
		mod_timer(&elist[idx].timer, jiffies + period_of(idx));
	rcu_read_unlock();
}

/* The tree's order: by counter record, then by result record. */
int compare(const struct gnet_stats_basic_packed *bstats, const struct gnet_stats_rate_est64 *rate_est,
	    const struct gen_estimator *e)
{
	if ((unsigned long)bstats != (unsigned long)e->bstats)
		return (unsigned long)bstats < (unsigned long)e->bstats ? -1 : 1;
	if ((unsigned long)rate_est != (unsigned long)e->rate_est)
		return (unsigned long)rate_est < (unsigned long)e->rate_est ? -1 : 1;
	return 0;
}

void insert_node(struct gen_estimator *est)
{
	struct rb_node **p = &est_root.rb_node, *parent = nullptr;

	while (*p) {
		parent = *p;
		auto *e = rb_entry(parent, struct gen_estimator, node);
		// An equal pair goes left, so the tree can hold several estimators for one pair.
		p = compare(est->bstats, est->rate_est, e) > 0 ? &parent->rb_right : &parent->rb_left;
	}
	rb_link_node(&est->node, parent, p);
	rb_insert_color(&est->node, &est_root);
}

/* An estimator of the pair, any of them; call under est_tree_lock. */
struct gen_estimator *find(const struct gnet_stats_basic_packed *bstats,
			   const struct gnet_stats_rate_est64 *rate_est)
{
	struct rb_node *p = est_root.rb_node;

	while (p) {
		auto *e = rb_entry(p, struct gen_estimator, node);
		int c = compare(bstats, rate_est, e);
		if (!c)
			return e;
		p = c > 0 ? p->rb_right : p->rb_left;
	}
	return nullptr;
}

} // namespace

extern "C" {

int gen_new_estimator(struct gnet_stats_basic_packed *bstats, struct gnet_stats_basic_cpu *cpu_bstats,
		      struct gnet_stats_rate_est64 *rate_est, spinlock_t *stats_lock, seqcount_t *running,
		      struct nlattr *opt)
{
	if (nla_len(opt) < (int)sizeof(struct tc_estimator))
		return -EINVAL;
	const auto *parm = (const struct tc_estimator *)nla_data(opt);
	// Keeps the index computed below within 0 to 5, the bounds of elist.
	if (parm->interval < -2 || parm->interval > 3)
		return -EINVAL;

	// Allocated before the spinlock is taken, because GFP_KERNEL may sleep.
	auto *est = (struct gen_estimator *)kzalloc(sizeof(struct gen_estimator), GFP_KERNEL);
	if (!est)
		return -ENOBUFS;

	struct gnet_stats_basic_packed b = {};
	// The present counts are the baseline; without them the first sample would take all earlier
	// traffic for a burst.
	__gnet_stats_copy_basic(running, &b, cpu_bstats, bstats);

	int idx = parm->interval + 2;
	est->bstats = bstats;
	est->rate_est = rate_est;
	est->stats_lock = stats_lock;
	est->running = running;
	est->ewma_log = parm->ewma_log;
	est->last_bytes = b.bytes;
	// The average continues from the rate already in the result record: 1000 is stored as 32000,
	// which the timer's rounding turns back into 1000.
	est->avbps = rate_est->bps << 5;
	est->last_packets = b.packets;
	est->avpps = (unsigned long)(rate_est->pps << 5);
	est->cpu_bstats = cpu_bstats;

	spin_lock_bh(&est_tree_lock);
	if (!elist[idx].timer.function) {
		INIT_LIST_HEAD(&elist[idx].list);
		setup_timer(&elist[idx].timer, est_timer, (unsigned long)idx);
	}
	// Tested before the add below, so only the first estimator of an interval arms the timer.
	// Arming it again for later ones would push back the tick that the others wait for.
	if (list_empty(&elist[idx].list))
		mod_timer(&elist[idx].timer, jiffies + period_of(idx));
	// The timer may visit the entry as soon as it is linked, so its fields must be filled in by
	// now.
	list_add_rcu(&est->list, &elist[idx].list);
	insert_node(est);
	spin_unlock_bh(&est_tree_lock);
	return 0;
}
EXPORT_SYMBOL(gen_new_estimator);

void gen_kill_estimator(struct gnet_stats_basic_packed *bstats, struct gnet_stats_rate_est64 *rate_est)
{
	struct gen_estimator *e;

	spin_lock_bh(&est_tree_lock);
	// Repeats until no duplicate of the pair is left.
	while ((e = find(bstats, rate_est))) {
		// Erased before bstats is cleared: the tree is ordered by that field, and changing it in a
		// linked node would mislead later searches.
		rb_erase(&e->node, &est_root);
		write_lock(&est_lock);
		e->bstats = nullptr;
		write_unlock(&est_lock);
		list_del_rcu(&e->list);
		kfree_rcu(e, e_rcu);
	}
	spin_unlock_bh(&est_tree_lock);
}
EXPORT_SYMBOL(gen_kill_estimator);

int gen_replace_estimator(struct gnet_stats_basic_packed *bstats, struct gnet_stats_basic_cpu *cpu_bstats,
			  struct gnet_stats_rate_est64 *rate_est, spinlock_t *stats_lock, seqcount_t *running,
			  struct nlattr *opt)
{
	// The old estimator goes before the new options are checked, so an error return leaves the
	// pair with none.
	gen_kill_estimator(bstats, rate_est);
	return gen_new_estimator(bstats, cpu_bstats, rate_est, stats_lock, running, opt);
}
EXPORT_SYMBOL(gen_replace_estimator);

bool gen_estimator_active(const struct gnet_stats_basic_packed *bstats,
			  const struct gnet_stats_rate_est64 *rate_est)
{
	ASSERT_RTNL();
	spin_lock_bh(&est_tree_lock);
	bool res = find(bstats, rate_est) != nullptr;
	spin_unlock_bh(&est_tree_lock);
	return res;
}
EXPORT_SYMBOL(gen_estimator_active);

} // extern "C"
