#include "sums_api.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>


namespace {

struct rnd_state make_state(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
	struct rnd_state s = { a, b, c, d };
	return s;
}

std::vector<uint32_t> draw(struct rnd_state s, int n)
{
	std::vector<uint32_t> v;
	for (int i = 0; i < n; i++)
		v.push_back(prandom_u32_state(&s));
	return v;
}

/* A component below its minimum has no significant bits left to shift. */
void expect_components_live(const struct rnd_state &s, const char *what)
{
	EXPECT_NE(s.s1 & 0xfffffffeu, 0u) << what;
	EXPECT_NE(s.s2 & 0xfffffff8u, 0u) << what;
	EXPECT_NE(s.s3 & 0xfffffff0u, 0u) << what;
	EXPECT_NE(s.s4 & 0xffffff80u, 0u) << what;
}

TEST(Prandom, SameSeedSameSequence)
{
	auto a = draw(make_state(1234, 5678, 91011, 121314), 100);
	auto b = draw(make_state(1234, 5678, 91011, 121314), 100);
	/* Bit 0 of s1 is not part of the state (hence its minimum of 2); bit 1 is. */
	auto c = draw(make_state(1236, 5678, 91011, 121314), 100);
	EXPECT_EQ(draw(make_state(1235, 5678, 91011, 121314), 100), a);
	EXPECT_EQ(a, b);
	EXPECT_NE(a, c);
	/* Nowhere near stuck: 100 draws give (almost surely) 100 values. */
	EXPECT_EQ(std::set<uint32_t>(a.begin(), a.end()).size(), a.size());
}

TEST(Prandom, BytesFollowTheWordStream)
{
	/* Every short length at every misalignment: full words little-endian,
	 * then the low bytes of one more word. */
	for (size_t off = 0; off < 4; off++)
		for (size_t len = 0; len <= 13; len++) {
			struct rnd_state s = make_state(111, 222, 333, 444);
			auto words = draw(s, 5);
			std::vector<uint8_t> buf(off + len + 2, 0xee);
			prandom_bytes_state(&s, buf.data() + off, len);
			for (size_t i = 0; i < len; i++)
				ASSERT_EQ(buf[off + i], uint8_t(words[i / 4] >> (8 * (i % 4))))
					<< "off " << off << " len " << len << " byte " << i;
			EXPECT_EQ(buf[off + len], 0xee) << "overrun at len " << len;
			if (off)
				EXPECT_EQ(buf[off - 1], 0xee) << "underrun at off " << off;
			/* The state moved by exactly one word per started word. */
			EXPECT_EQ(prandom_u32_state(&s), words[(len + 3) / 4]) << len;
		}
}

TEST(Prandom, SevenBytesUseTwoValues)
{
	struct rnd_state s = make_state(7, 8, 16, 128);
	auto words = draw(s, 2);
	uint8_t buf[7];
	prandom_bytes_state(&s, buf, sizeof(buf));
	uint32_t first;
	std::memcpy(&first, buf, 4);
	EXPECT_EQ(first, words[0]);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(buf[4 + i], uint8_t(words[1] >> (8 * i)));
}

TEST(Prandom, SeedingRaisesComponentsToTheirMinima)
{
	/* The driver hands out all zeros, and all ones: no component may stick. */
	for (unsigned char fill : { 0x00, 0x01, 0x07, 0xff }) {
		sums_fake::random_fill = fill;
		std::memset(&net_rand_state, 0, sizeof(net_rand_state));
		prandom_seed_full_state(&net_rand_state);
		expect_components_live(net_rand_state, "full reseed");
		EXPECT_NE(prandom_u32(), prandom_u32());
	}
	sums_fake::random_fill = 0;

	/* Mixing entropy into a zero state raises s1; the rest are the caller's. */
	net_rand_state = make_state(0, 8, 16, 128);
	prandom_seed(0);
	EXPECT_NE(net_rand_state.s1 & 0xfffffffeu, 0u);

	ASSERT_EQ(prandom_init(), 0);
	expect_components_live(net_rand_state, "early seeding");
}

TEST(Prandom, WarmupAdvancesTenSteps)
{
	struct rnd_state s = make_state(100, 200, 300, 400);
	auto words = draw(s, 11);
	prandom_warmup(&s);
	EXPECT_EQ(prandom_u32_state(&s), words[10]);
}

TEST(Prandom, MaxStaysInRange)
{
	net_rand_state = make_state(12345, 67890, 13579, 24680);
	for (uint32_t ep : { 0u, 1u, 2u, 3u, 40u, 1000u, 0x80000000u, 0xffffffffu }) {
		for (int i = 0; i < 500; i++) {
			uint32_t v = prandom_u32_max(ep);
			if (ep == 0)
				ASSERT_EQ(v, 0u);
			else
				ASSERT_LT(v, ep) << ep;
		}
	}
}

/*
 * The latch, the start-up timer and the periodic period. One test, in
 * order: the latch is state of the running image, set once.
 */
TEST(PrandomReseed, LatchAndTimers)
{
	int per_reseed = int(nr_cpu_ids); /* one 16-byte draw per processor */
	ASSERT_GT(per_reseed, 0);

	jiffies = 5000;
	sums_fake::random_bytes_calls = 0;
	sums_fake::add_timer_calls = 0;
	ASSERT_EQ(prandom_reseed(), 0);
	EXPECT_EQ(sums_fake::random_bytes_calls, per_reseed) << "the first reseed runs";
	ASSERT_EQ(sums_fake::add_timer_calls, 1);
	EXPECT_EQ(sums_fake::last_timer->expires, 5000u + 10000u);
	/* The callback is a trampoline to __prandom_timer: calling it must reseed (below). */
	ASSERT_NE(sums_fake::last_timer->function, nullptr);

	sums_fake::random_bytes_calls = 0;
	__prandom_reseed(false);
	EXPECT_EQ(sums_fake::random_bytes_calls, 0) << "a second early reseed does nothing";
	prandom_reseed_late();
	EXPECT_EQ(sums_fake::random_bytes_calls, per_reseed) << "a late reseed always runs";

	struct timer_list *timer = sums_fake::last_timer;
	unsigned long lo = ~0UL, hi = 0;
	for (int i = 0; i < 4000; i++) {
		sums_fake::random_bytes_calls = 0;
		jiffies = 100000 + i;
		timer->function(timer->data);
		EXPECT_EQ(sums_fake::random_bytes_calls, 1);
		unsigned long period = timer->expires - jiffies;
		ASSERT_GE(period, 10000u);
		ASSERT_LE(period, 19750u);
		ASSERT_EQ(period % 250, 0u) << "whole seconds";
		lo = std::min(lo, period);
		hi = std::max(hi, period);
	}
	EXPECT_EQ(lo, 10000u);
	EXPECT_EQ(hi, 19750u);
}

} // namespace
