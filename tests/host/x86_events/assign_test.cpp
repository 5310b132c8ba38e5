#include <gtest/gtest.h>
#include <cstdint>
#include <vector>
#include "host_prefix.h"
#include "../../../arch/x86/events/perf_event.h"

namespace {

constexpr uint64_t FIXED(int n) { return 1ULL << (X86_IDX_FIXED + n); }

struct Case {
	const char *name;
	std::vector<uint64_t> masks;   /* one constraint mask per event, list order */
	std::vector<bool> overlap;     /* empty: none overlaps */
	int gpmax;
	int unassigned;
	std::vector<int> want;         /* the counters, when all are placed */
};

int weight(uint64_t m) { return __builtin_popcountll(m); }

class AssignTest : public ::testing::TestWithParam<Case> {};

TEST_P(AssignTest, PlacesEvents)
{
	const Case &c = GetParam();
	std::vector<event_constraint> cons(c.masks.size());
	std::vector<event_constraint *> ptrs;
	int wmin = X86_IDX_MAX, wmax = 0;
	for (size_t i = 0; i < c.masks.size(); i++) {
		cons[i] = {};
		cons[i].idxmsk64 = c.masks[i];
		cons[i].weight = weight(c.masks[i]);
		cons[i].overlap = !c.overlap.empty() && c.overlap[i];
		if (cons[i].weight < wmin)
			wmin = cons[i].weight;
		if (cons[i].weight > wmax)
			wmax = cons[i].weight;
		ptrs.push_back(&cons[i]);
	}
	std::vector<int> assign(c.masks.size(), -1);
	int left = perf_assign_events(ptrs.data(), (int)ptrs.size(), wmin, wmax, c.gpmax, assign.data());
	EXPECT_EQ(left, c.unassigned);
	if (c.unassigned)
		return;
	EXPECT_EQ(assign, c.want);
	/* Nobody shares a counter and everyone is inside its mask. */
	uint64_t used = 0;
	for (size_t i = 0; i < assign.size(); i++) {
		EXPECT_TRUE(c.masks[i] & (1ULL << assign[i])) << i;
		EXPECT_FALSE(used & (1ULL << assign[i])) << i;
		used |= 1ULL << assign[i];
	}
}

const Case cases[] = {
	{ "narrow_first", { 0x3, 0x1 }, {}, 4, 0, { 1, 0 } },
	{ "list_order_within_weight", { 0xf, 0xf, 0xf }, {}, 4, 0, { 0, 1, 2 } },
	{ "no_room", { 0x1, 0x1 }, {}, 4, 1, {} },
	/* The saved choice of an overlapping constraint is taken back when a later event finds nothing. */
	{ "overlap_backtracks", { 0x9, 0x3, 0x3 }, { true, false, false }, 4, 0, { 3, 0, 1 } },
	/* The abandoned choice still counts against the general-counter limit (the search ends back at the first). */
	{ "overlap_charge_kept", { 0x9, 0x3, 0x3 }, { true, false, false }, 3, 3, {} },
	{ "without_overlap_no_retry", { 0x9, 0x3, 0x3 }, {}, 4, 1, {} },
	/* Fixed counters cost no general counter and are tried first. */
	{ "fixed_before_general", { FIXED(1) | 0xf, 0xf, FIXED(0) | 0xf }, {}, 1, 0, { 33, 0, 32 } },
	{ "fixed_taken_falls_back", { FIXED(1) | 0x3, FIXED(1) | 0x3 }, {}, 4, 0, { 33, 0 } },
	{ "gp_limit", { 0xf, 0xf, 0xf }, {}, 2, 1, {} },
	{ "fixed_only_taken", { FIXED(2), FIXED(2) }, {}, 4, 1, {} },
};

INSTANTIATE_TEST_SUITE_P(Cases, AssignTest, ::testing::ValuesIn(cases),
			 [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace
