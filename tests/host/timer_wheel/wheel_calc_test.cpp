/*
 * The wheel's arithmetic: which bucket a timer lands in, at which jiffy that
 * bucket comes due, and the search for the next due bucket.
 */
#include <gtest/gtest.h>

#include "timer_env.h"

using namespace timer_wheel;

namespace {

/* Clocks the tables run at: start-up, just before the 32-bit and the 64-bit wrap. */
constexpr unsigned long CLOCKS[] = { 0, 0xfffedb08UL, 0xffffffffUL - 5, ~0UL - 1000 };

/* The first jiffy after expires at which a level-lvl bucket comes round. */
unsigned long due_jiffy(unsigned long expires, unsigned int lvl)
{
	return ((expires + lvl_gran(lvl)) >> lvl_shift(lvl)) << lvl_shift(lvl);
}

struct LevelCase {
	unsigned long delta;
	unsigned int level;
};

/* Each level's first and last distance. */
const LevelCase LEVELS[] = {
	{ 0, 0 },         { 1, 0 },          { 62, 0 },         { 63, 1 },
	{ 503, 1 },       { 504, 2 },        { 4031, 2 },       { 4032, 3 },
	{ 32255, 3 },     { 32256, 4 },      { 258047, 4 },     { 258048, 5 },
	{ 2064383, 5 },   { 2064384, 6 },    { 16515071, 6 },   { 16515072, 7 },
	{ 132120575, 7 }, { 132120576, 8 },  { 0x3effffffUL, 8 },
};

TEST(WheelIndex, LevelOfEachDistance)
{
	for (unsigned long clk : CLOCKS)
		for (const LevelCase &c : LEVELS) {
			unsigned int idx = calc_wheel_index(clk + c.delta, clk);
			EXPECT_EQ(idx / LVL_SIZE, c.level) << "clk " << clk << " delta " << c.delta;
			EXPECT_LT(idx, WHEEL_SIZE);
		}
}

/* The level by its definition: the last whose first distance is not beyond delta. */
unsigned int level_by_starts(unsigned long delta)
{
	unsigned int lvl = 0;
	while (lvl + 1 < LVL_DEPTH && delta >= lvl_start(lvl + 1))
		lvl++;
	return lvl;
}

/*
 * The level is found by the distance's highest bit: every highest bit up to
 * the wheel's end, at the power of two, just below it and just above it.
 */
TEST(WheelIndex, LevelAtEveryHighestBit)
{
	for (unsigned long clk : CLOCKS)
		for (unsigned int bit = 0; bit < 30; bit++)
			for (unsigned long delta : { (1UL << bit) - 1, 1UL << bit, (1UL << bit) + 1 }) {
				if (delta >= WHEEL_TIMEOUT_CUTOFF)
					continue;
				unsigned int idx = calc_wheel_index(clk + delta, clk);
				EXPECT_EQ(idx / LVL_SIZE, level_by_starts(delta)) << "clk " << clk << " delta " << delta;
			}
}

TEST(WheelIndex, BucketIsRoundedUpExpiry)
{
	for (unsigned long clk : CLOCKS)
		for (const LevelCase &c : LEVELS) {
			unsigned long expires = clk + c.delta;
			unsigned int idx = calc_wheel_index(expires, clk);
			unsigned long due = due_jiffy(expires, c.level);
			/* The bucket's position within its level is the due jiffy's. */
			EXPECT_EQ(idx % LVL_SIZE, (due >> lvl_shift(c.level)) & LVL_MASK)
				<< "clk " << clk << " delta " << c.delta;
			EXPECT_TRUE(time_after(due, expires));
			EXPECT_LE(due - expires, lvl_gran(c.level));
		}
}

TEST(WheelIndex, EdgeOfLevelZero)
{
	const unsigned long clk = 0xfffedb08UL;
	EXPECT_EQ(calc_wheel_index(clk + 62, clk), (clk + 62 + 1) & 63);
	EXPECT_EQ(calc_wheel_index(clk + 63, clk), 64 + (((clk + 63 + 8) >> 3) & 63));
}

TEST(WheelIndex, PastExpiryGoesToTheCurrentBucket)
{
	for (unsigned long clk : CLOCKS)
		for (unsigned long back : { 1UL, 2UL, 64UL, 100000UL, 1UL << 40 })
			EXPECT_EQ(calc_wheel_index(clk - back, clk), clk & 63) << back;
}

TEST(WheelIndex, TooFarIsClampedToTheWheelsEnd)
{
	for (unsigned long clk : CLOCKS) {
		unsigned int at_max = calc_index(clk + WHEEL_TIMEOUT_MAX, LVL_DEPTH - 1);
		for (unsigned long delta : { 0x3f000000UL, 0x3f000001UL, 0x7fffffffUL, 1UL << 50 })
			EXPECT_EQ(calc_wheel_index(clk + delta, clk), at_max) << delta;
	}
}

TEST(WheelIndex, GranularityDoublesByEight)
{
	const unsigned long expected[] = { 1, 8, 64, 512, 4096, 32768, 262144, 2097152, 16777216 };
	for (unsigned int lvl = 0; lvl < LVL_DEPTH; lvl++)
		EXPECT_EQ(lvl_gran(lvl), expected[lvl]);
}

struct PendingCase {
	unsigned long word;
	unsigned int start;
	int distance;
};

TEST(WheelSearch, NextPendingInLevel)
{
	const PendingCase cases[] = {
		{ 0, 0, -1 },
		{ 0, 37, -1 },
		{ 1UL << 5, 5, 0 },        /* the start bucket itself */
		{ 1UL << 9, 5, 4 },
		{ 1UL << 63, 0, 63 },
		{ 1UL << 2, 5, 61 },        /* wraps round the level */
		{ (1UL << 2) | (1UL << 40), 5, 35 },
		{ 1UL, 63, 1 },
		{ 1UL << 63, 63, 0 },
	};
	for (const PendingCase &c : cases)
		EXPECT_EQ(next_pending_in_level(c.word, c.start), c.distance)
			<< std::hex << c.word << " from " << std::dec << c.start;
}

void set_pending(unsigned long *map, unsigned int idx)
{
	map[idx / LVL_SIZE] |= 1UL << (idx % LVL_SIZE);
}

TEST(WheelSearch, EmptyWheelGivesTheMarker)
{
	unsigned long map[LVL_DEPTH] = {};
	for (unsigned long clk : CLOCKS)
		EXPECT_EQ(next_pending_expiry(map, clk), clk + NEXT_TIMER_MAX_DELTA);
}

TEST(WheelSearch, SingleTimerIsFoundAtItsDueJiffy)
{
	for (unsigned long clk : CLOCKS)
		for (const LevelCase &c : LEVELS)
			for (unsigned long extra : { 0UL, 1UL, 5UL }) {
				unsigned long delta = c.delta + extra;
				if (delta >= WHEEL_TIMEOUT_CUTOFF)
					continue; /* clamped: TooFarIsClampedToTheWheelsEnd */
				unsigned long map[LVL_DEPTH] = {};
				unsigned long expires = clk + delta;
				unsigned int idx = calc_wheel_index(expires, clk);
				set_pending(map, idx);
				EXPECT_EQ(next_pending_expiry(map, clk), due_jiffy(expires, idx / LVL_SIZE))
					<< "clk " << clk << " delta " << delta;
			}
}

TEST(WheelSearch, EarliestOfSeveralLevelsWins)
{
	const unsigned long clk = 0xfffedb08UL;
	unsigned long map[LVL_DEPTH] = {};
	/* A coarse timer due sooner than a fine one filed later. */
	set_pending(map, calc_wheel_index(clk + 5000, clk));
	set_pending(map, calc_wheel_index(clk + 40, clk));
	set_pending(map, calc_wheel_index(clk + 600, clk));
	EXPECT_EQ(next_pending_expiry(map, clk), clk + 41);

	unsigned long map2[LVL_DEPTH] = {};
	set_pending(map2, calc_wheel_index(clk + 5000, clk));
	set_pending(map2, calc_wheel_index(clk + 600, clk));
	EXPECT_EQ(next_pending_expiry(map2, clk), due_jiffy(clk + 600, 2));
}

} // namespace
