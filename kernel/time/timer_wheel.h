/*
 * The timer wheel's geometry and per-CPU bases, shared by kernel/time/timer.cpp
 * and its tests.
 *
 * Nine levels of 64 buckets. Level n counts in steps of 8^n jiffies and takes
 * the timers whose distance from the base clock lies in its range, so a timer
 * is filed once and never cascaded: one far in the future fires late by up
 * to its level's step, which is what buys constant-time arm and cancel.
 */
#pragma once
#include <varno/timer.h>
#include <varno/jiffies.h>
#include <varno/spinlock.h>
#include <varno/swait.h>

namespace timer_wheel {

constexpr unsigned int LVL_CLK_SHIFT = 3;
constexpr unsigned long LVL_CLK_DIV = 1UL << LVL_CLK_SHIFT;
constexpr unsigned long LVL_CLK_MASK = LVL_CLK_DIV - 1;
constexpr unsigned int LVL_BITS = 6;
constexpr unsigned long LVL_SIZE = 1UL << LVL_BITS;
constexpr unsigned long LVL_MASK = LVL_SIZE - 1;
constexpr unsigned int LVL_DEPTH = 9;
constexpr unsigned int WHEEL_SIZE = LVL_SIZE * LVL_DEPTH;

constexpr unsigned int lvl_shift(unsigned int n) { return n * LVL_CLK_SHIFT; }
constexpr unsigned long lvl_gran(unsigned int n) { return 1UL << lvl_shift(n); }
/* First distance (expires - clk) that level n takes; level 0 starts at 0. */
constexpr unsigned long lvl_start(unsigned int n)
{
	return n ? (LVL_SIZE - 1) << ((n - 1) * LVL_CLK_SHIFT) : 0;
}
constexpr unsigned int lvl_offs(unsigned int n) { return n * LVL_SIZE; }

/* Distances at or beyond this do not fit: they are filed at WHEEL_TIMEOUT_MAX. */
constexpr unsigned long WHEEL_TIMEOUT_CUTOFF = lvl_start(LVL_DEPTH);
constexpr unsigned long WHEEL_TIMEOUT_MAX = WHEEL_TIMEOUT_CUTOFF - lvl_gran(LVL_DEPTH - 1);
/* next_expiry of a base with nothing pending: clk plus this. */
constexpr unsigned long NEXT_TIMER_MAX_DELTA = (1UL << 30) - 1;

static_assert(WHEEL_TIMEOUT_CUTOFF == TIMER_WHEEL_CAPACITY);
static_assert(WHEEL_TIMEOUT_MAX == 0x3e000000UL);
static_assert(WHEEL_SIZE <= (TIMER_ARRAYMASK >> TIMER_ARRAYSHIFT) + 1);
/* calc_wheel_index() finds a level from the distance's highest bit on this layout. */
static_assert(LVL_BITS == 6 && LVL_CLK_SHIFT == 3 && lvl_start(1) == 63);

enum { BASE_STD = 0, BASE_DEF = 1, NR_BASES = 2 };

/* Bucket of expires at level lvl: adding a step first rounds it up. */
constexpr unsigned int calc_index(unsigned long expires, unsigned int lvl)
{
	expires = (expires + lvl_gran(lvl)) >> lvl_shift(lvl);
	return lvl_offs(lvl) + (unsigned int)(expires & LVL_MASK);
}

/*
 * Level 1 to LVL_DEPTH - 2 takes the distances from lvl_start(lvl) =
 * 63 << 3 (lvl - 1) up to the next level's start: their highest set bit
 * (fls, 6 to 27) is the 6th to the 9th above 3 (lvl - 1). So fls names the
 * level or the one above it, and one comparison with the named level's
 * start tells which. Both come from this table, indexed by fls.
 */
struct fls_level_table {
	unsigned long start[32];
	unsigned char lvl[32];
};

constexpr fls_level_table make_fls_level_table()
{
	fls_level_table t{};
	for (unsigned int fls = 6; fls < 32; fls++) {
		unsigned int lvl = (fls - 6) / LVL_CLK_SHIFT + 1;
		t.lvl[fls] = (unsigned char)lvl;
		t.start[fls] = lvl_start(lvl);
	}
	return t;
}

inline constexpr fls_level_table fls_levels = make_fls_level_table();

static_assert(64 - __builtin_clzl(lvl_start(LVL_DEPTH - 1) - 1) < 32, "every middle distance has an entry");
/* The first middle distance, lvl_start(1) = 63, has its highest bit at 6. */
static_assert(64 - __builtin_clzl(lvl_start(1)) == 6 && fls_levels.lvl[6] == 1 &&
	      fls_levels.start[6] == lvl_start(1));

/*
 * The bucket a timer expiring at expires goes to when the base clock is clk.
 * A timer always fires at the first bucket boundary strictly after expires,
 * never before it.
 */
constexpr unsigned int calc_wheel_index(unsigned long expires, unsigned long clk)
{
	unsigned long delta = expires - clk;

	if (delta < lvl_start(1))
		return calc_index(expires, 0);
	/* Levels 1 to LVL_DEPTH - 2: by the highest bit (fls_levels above). */
	if (delta < lvl_start(LVL_DEPTH - 1)) {
		unsigned int fls = 64 - (unsigned int)__builtin_clzl(delta);
		unsigned int lvl = fls_levels.lvl[fls] - (delta < fls_levels.start[fls] ? 1 : 0);
		return calc_index(expires, lvl);
	}
	/* Already due: the next pass of this base picks it up. */
	if ((long)delta < 0)
		return (unsigned int)(clk & LVL_MASK);
	if (delta >= WHEEL_TIMEOUT_CUTOFF)
		expires = clk + WHEEL_TIMEOUT_MAX;
	return calc_index(expires, LVL_DEPTH - 1);
}

/*
 * Distance in buckets from position start of one level's pending word to the
 * next set bit, wrapping round the level; -1 if the level is empty.
 */
constexpr int next_pending_in_level(unsigned long word, unsigned int start)
{
	unsigned long ahead = word & (~0UL << start);

	if (ahead)
		return __builtin_ctzl(ahead) - (int)start;
	if (word)
		return __builtin_ctzl(word) + (int)LVL_SIZE - (int)start;
	return -1;
}

/* Whether no bucket of any level holds a timer. */
constexpr bool wheel_is_empty(const unsigned long *pending_map)
{
	unsigned long any = 0;

	for (unsigned int lvl = 0; lvl < LVL_DEPTH; lvl++)
		any |= pending_map[lvl];
	return !any;
}

/*
 * The earliest jiffy at which a pending bucket is due, searching every level
 * from clk; clk + NEXT_TIMER_MAX_DELTA when nothing is pending. One 64-bit word
 * per level, so the search is nine bit scans.
 */
constexpr unsigned long next_pending_expiry(const unsigned long *pending_map, unsigned long clk)
{
	unsigned long next = clk + NEXT_TIMER_MAX_DELTA;
	unsigned long c = clk;

	for (unsigned int lvl = 0; lvl < LVL_DEPTH; lvl++) {
		int pos = next_pending_in_level(pending_map[lvl], (unsigned int)(c & LVL_MASK));
		if (pos >= 0) {
			unsigned long tmp = (c + (unsigned long)pos) << lvl_shift(lvl);
			if (time_before(tmp, next))
				next = tmp;
		}
		/*
		 * The next level's bucket for "now" is the one after c's own
		 * when c is part-way through a step: its current one has
		 * already been collected.
		 */
		unsigned long adj = (c & LVL_CLK_MASK) ? 1 : 0;
		c = (c >> LVL_CLK_SHIFT) + adj;
	}
	return next;
}

} // namespace timer_wheel

/* One wheel. Each CPU has a standard and a deferrable one. */
struct timer_base {
	raw_spinlock_t lock;
	struct timer_list *running_timer;
	struct swait_queue_head wait_for_running_timer;
	unsigned long clk;
	unsigned long next_expiry;
	unsigned int cpu;
	bool migration_enabled;
	bool nohz_active;
	bool is_idle;
	bool must_forward_clk;
	unsigned long pending_map[timer_wheel::LVL_DEPTH];
	struct hlist_head vectors[timer_wheel::WHEEL_SIZE];
};

static_assert(sizeof(unsigned long) * 8 == timer_wheel::LVL_SIZE,
	      "one pending word per level");

#ifdef __cplusplus
extern "C" {
#endif
/* The TIMER_SOFTIRQ handler. */
struct softirq_action;
void run_timer_softirq(struct softirq_action *h);
#ifdef __cplusplus
}
#endif

/* The wheel pair of a CPU (tests reach the bases through it). */
struct timer_base *timer_cpu_bases(unsigned int cpu);
