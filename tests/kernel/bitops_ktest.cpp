/*
 * Weights after start-up, when the population-count instruction may have
 * been selected: the instruction and the software counts must agree.
 */
#include <varno/ktest.h>
#include <varno/bitmap.h>

namespace {

void weights_agree(struct ktest *t)
{
	static const u64 words[] = { 0, 1, 0x8000000000000000ULL, 0xf0f0f0f0f0f0f0f0ULL, ~0ULL,
				     0x123456789abcdef0ULL };
	for (u64 w : words) {
		KTEST_EXPECT_EQ(t, hweight64(w), __sw_hweight64(w));
		KTEST_EXPECT_EQ(t, hweight32((unsigned int)w), __sw_hweight32((unsigned int)w));
	}
	const unsigned long m[2] = { words[3], words[5] };
	KTEST_EXPECT_EQ(t, __bitmap_weight(m, 76), 32 + (int)__sw_hweight64(words[5] & 0xfff));
}

KTEST_SUITE(bitops, KTEST_CASE(weights_agree));

} // namespace
