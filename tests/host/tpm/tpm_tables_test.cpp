/*
 * Checks the TPM 1 and TPM 2 command duration classes, the conversion of a class to ticks, the
 * repair of reported timeouts and the reduction of TPM 2 response codes. The class tests state the
 * expected ordinals as sets and then walk a whole span of numbers, so a missing table entry fails
 * as surely as an extra one. The other tests compare small worked inputs with their results. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>
#include <set>
#include "tpm_tables.h"

namespace {

/* The classes as lists of ordinals, written out independently of the tables' ranges. */
std::set<unsigned> expand(std::initializer_list<std::pair<unsigned, unsigned>> ranges)
{
	// Both ends of a pair are included: {84, 84} adds one ordinal and {10, 11} adds two.
	std::set<unsigned> s;
	for (auto [a, b] : ranges)
		for (unsigned i = a; i <= b; i++)
			s.insert(i);
	return s;
}

TEST(TpmTables, Tpm1OrdinalClasses)
{
	const auto shorts = expand({{10, 11}, {16, 17}, {20, 21}, {25, 26}, {28, 29}, {33, 35}, {43, 48}, {63, 64},
				   {70, 71}, {84, 84}, {90, 94}, {101, 102}, {110, 117}, {124, 126}, {128, 130},
				   {133, 133}, {140, 141}, {150, 150}, {153, 154}, {160, 163}, {181, 181}, {186, 186},
				   {200, 200}, {204, 209}, {219, 224}, {230, 230}, {240, 240}});
	const auto mediums = expand({{12, 12}, {15, 15}, {18, 18}, {22, 24}, {27, 27}, {30, 30}, {32, 32}, {36, 37},
				    {40, 40}, {42, 42}, {50, 51}, {60, 62}, {65, 65}, {82, 82}, {100, 100},
				    {122, 122}, {131, 131}, {134, 134}, {151, 152}, {180, 180}, {182, 185},
				    {210, 210}, {212, 214}, {216, 216}, {232, 232}, {242, 242}});
	const auto longs = expand({{13, 14}, {19, 19}, {31, 31}, {41, 41}, {49, 49}, {80, 80}, {83, 83}, {120, 121},
				  {127, 127}, {170, 170}, {231, 231}});
	// The greatest listed ordinal is 242, so running to 399 also checks that numbers in the gaps
	// and past the end stay undefined.
	for (unsigned o = 0; o < 400; o++) {
		tpm_duration want = TPM_UNDEFINED;
		if (shorts.count(o))
			want = TPM_SHORT;
		else if (mediums.count(o))
			want = TPM_MEDIUM;
		else if (longs.count(o))
			want = TPM_LONG;
		EXPECT_EQ(tpm::tpm1_ordinal_class(o), want) << "ordinal " << o;
	}
	EXPECT_EQ(tpm::tpm1_ordinal_class(0xFFFFFFFF), TPM_UNDEFINED);
}

TEST(TpmTables, Tpm2CommandClasses)
{
	const std::set<unsigned> mediums = {0x13E, 0x144, 0x15C, 0x17A, 0x182, 0x185, 0x186};
	const std::set<unsigned> longs = {0x121, 0x129, 0x143, 0x14E, 0x177, 0x17B};
	for (unsigned c = 0x100; c < 0x200; c++) {
		tpm_duration want = mediums.count(c) ? TPM_MEDIUM : longs.count(c) ? TPM_LONG : TPM_UNDEFINED;
		EXPECT_EQ(tpm::tpm2_ordinal_class(c), want) << std::hex << "code 0x" << c;
	}
}

TEST(TpmTables, DurationTicks)
{
	const unsigned long durations[3] = {5, 188, 500};
	EXPECT_EQ(tpm::duration_ticks(TPM_SHORT, durations), 5u);
	EXPECT_EQ(tpm::duration_ticks(TPM_LONG, durations), 500u);
	// An undefined class has no entry in the array and gets the fallback: 30000 ticks for 120 s,
	// at 250 ticks a second.
	EXPECT_EQ(tpm::duration_ticks(TPM_UNDEFINED, durations), 30000u);
	/* Zero, or negative read as a 32-bit integer: the 120 s fallback. */
	const unsigned long broken[3] = {0, 0x80000000UL, 0xFFFFFFFFUL};
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(tpm::duration_ticks(static_cast<tpm_duration>(i), broken), 30000u) << i;
}

TEST(TpmTables, AdjustTimeouts)
{
	const unsigned long defaults[4] = {750000, 2000000, 750000, 750000};
	// Timeout A decides the unit for all four: an A of 750 is taken as milliseconds, so 200
	// further along becomes 200000.
	struct {
		const char *name;
		unsigned long reported[4];
		bool driver_adjusted;
		unsigned long want[4];
		bool adjusted;
	} cases[] = {
		{"microseconds kept", {1000000, 2000000, 3000000, 4000000}, false, {1000000, 2000000, 3000000, 4000000}, false},
		{"milliseconds scaled", {750, 2000, 200, 30}, false, {750000, 2000000, 200000, 30000}, true},
		{"a zero keeps its default", {1000000, 0, 3000000, 4000000}, false, {1000000, 2000000, 3000000, 4000000}, true},
		{"milliseconds and a zero: the default is not scaled", {750, 0, 200, 30}, false,
		 {750000, 2000000, 200000, 30000}, true},
		{"A of 1000 is microseconds", {1000, 1000, 1000, 1000}, false, {1000, 1000, 1000, 1000}, false},
		{"the driver's override stands", {1, 0, 0, 0}, true, {1, 0, 0, 0}, true},
	};
	for (auto &c : cases) {
		// adjust_timeouts rewrites its array in place, so each case works on a copy.
		unsigned long v[4];
		std::copy(std::begin(c.reported), std::end(c.reported), v);
		EXPECT_EQ(tpm::adjust_timeouts(v, defaults, c.driver_adjusted), c.adjusted) << c.name;
		for (int i = 0; i < 4; i++)
			EXPECT_EQ(v[i], c.want[i]) << c.name << " timeout " << i;
	}
}

TEST(TpmTables, Tpm2ResponseCodeValue)
{
	// Bit 7 selects the format: 0x1C3 has it set and reduces to 0xC3, while 0x90A has it clear and
	// is kept whole.
	EXPECT_EQ(tpm::tpm2_rc_value(0x83), 0x83u);	 /* format one: the low byte */
	EXPECT_EQ(tpm::tpm2_rc_value(0x1C3), 0xC3u);
	EXPECT_EQ(tpm::tpm2_rc_value(0x90A), 0x90Au); /* format zero: the whole code */
}

} // namespace
