// Frequency tables over hand-made policies: which entry each relation picks
// on ascending, descending and unsorted tables, the tables validation
// refuses, and limits widened until they reach an entry.
#include <gtest/gtest.h>
#include <vector>
#include "host_prefix.h"
#include <varno/cpufreq.h>
#include <varno/errno.h>
#include "host_unprefix.h"

static bool boost_on;
extern "C" bool cpufreq_boost_enabled(void) { return boost_on; }

namespace {

constexpr unsigned int INV = CPUFREQ_FREQ_INVALID;

struct Table {
	std::vector<cpufreq_frequency_table> entries;
	cpufreq_policy policy{};

	explicit Table(std::initializer_list<unsigned int> freqs, u32 boost_flags_of_last = 0)
	{
		for (unsigned int f : freqs)
			entries.push_back({ 0, 0, f });
		if (boost_flags_of_last)
			entries.back().flags = boost_flags_of_last;
		entries.push_back({ 0, 0, CPUFREQ_FREQ_TABLE_END });
	}
	int validate() { return cpufreq_table_validate_and_show(&policy, entries.data()); }
	unsigned int pick(unsigned int target, unsigned int relation)
	{
		return entries[(size_t)cpufreq_frequency_table_target(&policy, target, relation)].frequency;
	}
};

TEST(FreqTable, ValidationClassifiesAndSetsTheHardwareLimits)
{
	struct Row {
		const char *name;
		std::initializer_list<unsigned int> freqs;
		int result;
		cpufreq_table_sorting sorting;
		unsigned int min, max;
	};
	const Row rows[] = {
		{ "ascending", { 200, 400, 600 }, 0, CPUFREQ_TABLE_SORTED_ASCENDING, 200, 600 },
		{ "descending", { 600, 400, 200 }, 0, CPUFREQ_TABLE_SORTED_DESCENDING, 200, 600 },
		{ "rise then fall", { 200, 600, 400 }, 0, CPUFREQ_TABLE_UNSORTED, 200, 600 },
		{ "fall then rise", { 600, 200, 400 }, 0, CPUFREQ_TABLE_UNSORTED, 200, 600 },
		{ "one entry", { 300 }, 0, CPUFREQ_TABLE_SORTED_DESCENDING, 300, 300 },
		{ "invalid entries skipped", { INV, 200, INV, 400 }, 0, CPUFREQ_TABLE_SORTED_ASCENDING, 200, 400 },
		{ "equal neighbours", { 200, 400, 400, 600 }, -EINVAL, CPUFREQ_TABLE_UNSORTED, 200, 600 },
		{ "equal around an invalid one", { 200, 400, INV, 400 }, -EINVAL, CPUFREQ_TABLE_UNSORTED, 200, 400 },
		{ "nothing valid", { INV, INV }, -EINVAL, CPUFREQ_TABLE_UNSORTED, ~0U, 0 },
	};
	for (const Row &r : rows) {
		Table t(r.freqs);
		t.policy.freq_table_sorted = CPUFREQ_TABLE_SORTED_ASCENDING;
		EXPECT_EQ(t.validate(), r.result) << r.name;
		if (r.result == 0 || r.freqs.size() > 2)
			EXPECT_EQ(t.policy.freq_table_sorted, r.sorting) << r.name;
		EXPECT_EQ(t.policy.cpuinfo.min_freq, r.min) << r.name;
		EXPECT_EQ(t.policy.cpuinfo.max_freq, r.max) << r.name;
		EXPECT_EQ(t.policy.min, r.min) << r.name;
		EXPECT_EQ(t.policy.max, r.max) << r.name;
	}
}

TEST(FreqTable, BoostEntriesCountOnlyWithBoost)
{
	Table t({ 200, 400, 800 }, CPUFREQ_FREQ_IS_BOOST);
	ASSERT_EQ(t.validate(), 0);
	EXPECT_EQ(t.policy.cpuinfo.max_freq, 400U);
	EXPECT_TRUE(policy_has_boost_freq(&t.policy));
	boost_on = true;
	ASSERT_EQ(t.validate(), 0);
	EXPECT_EQ(t.policy.cpuinfo.max_freq, 800U);
	boost_on = false;
}

TEST(FreqTable, RelationsOnEachKindOfTable)
{
	struct Row {
		const char *name;
		unsigned int target, relation;
		unsigned int ascending, descending, unsorted;
	};
	// Tables {200, 400, 600}, {600, 400, 200} and {400, 600, 200}.
	const Row rows[] = {
		{ "closest tie", 500, CPUFREQ_REL_CLOSEST, 400, 600, 600 },
		{ "closest near the low one", 450, CPUFREQ_REL_CLOSEST, 400, 400, 400 },
		{ "closest near the high one", 550, CPUFREQ_REL_CLOSEST, 600, 600, 600 },
		{ "exact", 400, CPUFREQ_REL_LOW, 400, 400, 400 },
		{ "low between", 300, CPUFREQ_REL_LOW, 400, 400, 400 },
		{ "high between", 500, CPUFREQ_REL_HIGH, 400, 400, 400 },
		{ "low above all", 900, CPUFREQ_REL_LOW, 600, 600, 600 },
		{ "high below all", 100, CPUFREQ_REL_HIGH, 200, 200, 200 },
		{ "low below all", 100, CPUFREQ_REL_LOW, 200, 200, 200 },
		{ "high above all", 900, CPUFREQ_REL_HIGH, 600, 600, 600 },
	};
	Table asc({ 200, 400, 600 }), desc({ 600, 400, 200 }), uns({ 400, 600, 200 });
	ASSERT_EQ(asc.validate(), 0);
	ASSERT_EQ(desc.validate(), 0);
	ASSERT_EQ(uns.validate(), 0);
	ASSERT_EQ(uns.policy.freq_table_sorted, CPUFREQ_TABLE_UNSORTED);
	for (const Row &r : rows) {
		EXPECT_EQ(asc.pick(r.target, r.relation), r.ascending) << r.name;
		EXPECT_EQ(desc.pick(r.target, r.relation), r.descending) << r.name;
		EXPECT_EQ(uns.pick(r.target, r.relation), r.unsorted) << r.name;
	}
}

TEST(FreqTable, SearchesStayWithinTheLimitsAndSkipInvalidEntries)
{
	Table asc({ 200, INV, 400, 600, 800 }), uns({ 800, INV, 200, 600, 400 });
	ASSERT_EQ(asc.validate(), 0);
	ASSERT_EQ(uns.validate(), 0);
	for (Table *t : { &asc, &uns }) {
		t->policy.min = 400;
		t->policy.max = 600;
		EXPECT_EQ(t->pick(100, CPUFREQ_REL_LOW), 400U);
		EXPECT_EQ(t->pick(100, CPUFREQ_REL_HIGH), 400U);
		EXPECT_EQ(t->pick(900, CPUFREQ_REL_HIGH), 600U);
		EXPECT_EQ(t->pick(300, CPUFREQ_REL_CLOSEST), 400U);
		EXPECT_NE(t->pick(300, CPUFREQ_REL_CLOSEST), INV);
	}
	EXPECT_EQ(cpufreq_frequency_table_get_index(&asc.policy, 400), 2);
	EXPECT_EQ(cpufreq_frequency_table_get_index(&asc.policy, 500), -EINVAL);
	cpufreq_policy none{};
	EXPECT_EQ(cpufreq_frequency_table_get_index(&none, 400), -ENOENT);
	EXPECT_EQ(cpufreq_generic_frequency_table_verify(&none), -ENODEV);
}

TEST(FreqTable, VerificationWidensLimitsToReachAnEntry)
{
	struct Row {
		const char *name;
		unsigned int min, max, want_min, want_max;
	};
	const Row rows[] = {
		{ "an entry inside", 300, 500, 300, 500 },
		{ "below every entry", 100, 150, 200, 200 },
		{ "between two entries", 450, 550, 450, 600 },
		{ "above the hardware", 700, 900, 600, 600 },
		{ "crossing, then between two entries", 500, 300, 300, 400 },
	};
	for (const Row &r : rows) {
		Table t({ 200, 400, 600 });
		ASSERT_EQ(t.validate(), 0);
		t.policy.min = r.min;
		t.policy.max = r.max;
		EXPECT_EQ(cpufreq_frequency_table_verify(&t.policy, t.entries.data()), 0) << r.name;
		EXPECT_EQ(t.policy.min, r.want_min) << r.name;
		EXPECT_EQ(t.policy.max, r.want_max) << r.name;
	}
}

} // namespace
