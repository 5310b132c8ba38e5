/*
 * Range arrays as memory and PCI set-up use them: entries are [start, end),
 * a slot with end 0 is free.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/printk_host.h"

#include "host_prefix.h"
#include <varno/range.h>
#include "host_unprefix.h"

namespace {

using Pairs = std::vector<std::pair<u64, u64>>;

/* Every slot, free ones included, as (start, end). */
Pairs slots(const struct range *r, int az)
{
	Pairs p;
	for (int i = 0; i < az; i++)
		p.push_back({ r[i].start, r[i].end });
	return p;
}

// add_range appends at slot nr and returns the new count, or nr unchanged when it refuses. The
// count here runs 1, 1, 1, 2, 3, 3, and entries stay in call order, not sorted: { 0, 4 } sits
// behind { 10, 20 }.
TEST(Range, AddKeepsOrderAndRefusesEmptyOrFull)
{
	struct range r[3] = {};
	int nr = 0;
	nr = add_range(r, 3, nr, 10, 20);
	nr = add_range(r, 3, nr, 5, 5);   /* empty */
	nr = add_range(r, 3, nr, 30, 25); /* inverted */
	nr = add_range(r, 3, nr, 0, 4);
	nr = add_range(r, 3, nr, 40, 50);
	nr = add_range(r, 3, nr, 60, 70); /* full */
	EXPECT_EQ(nr, 3);
	EXPECT_EQ(slots(r, 3), (Pairs{ { 10, 20 }, { 0, 4 }, { 40, 50 } }));
}

// Entries are half-open, so 20 as both an end and a start joins two ranges, while a start of 21
// leaves a gap. When bridging, [15, 45) absorbs [10, 20) and [40, 50) into [10, 50); the untouched
// [60, 70) moves to the front and the merged range is appended after it.
TEST(Range, MergeFoldsOverlappingAndTouchingEntries)
{
	struct {
		const char *what;
		Pairs before;
		std::pair<u64, u64> add;
		Pairs after; /* all four slots */
	} cases[] = {
		{ "touching", { { 10, 20 } }, { 20, 30 }, { { 10, 30 }, { 0, 0 }, { 0, 0 }, { 0, 0 } } },
		{ "bridging two", { { 10, 20 }, { 40, 50 }, { 60, 70 } }, { 15, 45 },
		  { { 60, 70 }, { 10, 50 }, { 0, 0 }, { 0, 0 } } },
		{ "inside one", { { 10, 50 } }, { 20, 30 }, { { 10, 50 }, { 0, 0 }, { 0, 0 }, { 0, 0 } } },
		{ "apart", { { 10, 20 } }, { 21, 30 }, { { 10, 20 }, { 21, 30 }, { 0, 0 }, { 0, 0 } } },
		{ "empty is ignored", { { 10, 20 } }, { 20, 20 }, { { 10, 20 }, { 0, 0 }, { 0, 0 }, { 0, 0 } } },
		{ "covering all", { { 10, 20 }, { 30, 40 }, { 50, 60 } }, { 0, 100 },
		  { { 0, 100 }, { 0, 0 }, { 0, 0 }, { 0, 0 } } },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct range r[4] = {};
		int nr = 0;
		for (const auto &b : c.before)
			nr = add_range(r, 4, nr, b.first, b.second);
		nr = add_range_with_merge(r, 4, nr, c.add.first, c.add.second);
		EXPECT_EQ(slots(r, 4), c.after);
		// The returned count must equal the number of slots with a non-zero end, or the next add
		// would overwrite an entry or leave a hole.
		int used = 0;
		for (const auto &a : c.after)
			used += a.second != 0;
		EXPECT_EQ(nr, used);
	}
}

// Cutting [15, 16) out of [10, 20) shortens the entry to [10, 15) and needs a free slot for [16,
// 20). Entries cut away whole are zeroed where they stand, so a free slot may come before a used
// one and the array needs clean_sort_range before it is packed again.
TEST(Range, SubtractCutsSplitsAndClears)
{
	struct {
		const char *what;
		Pairs before; /* three slots */
		std::pair<u64, u64> cut;
		Pairs after;
		bool out_of_slots;
	} cases[] = {
		{ "hole with a free slot", { { 10, 20 }, { 0, 0 }, { 0, 0 } }, { 15, 16 },
		  { { 10, 15 }, { 16, 20 }, { 0, 0 } }, false },
		{ "hole without one: the part after is lost", { { 10, 20 }, { 30, 40 }, { 50, 60 } }, { 15, 16 },
		  { { 10, 15 }, { 30, 40 }, { 50, 60 } }, true },
		{ "head", { { 10, 20 }, { 0, 0 }, { 0, 0 } }, { 5, 12 }, { { 12, 20 }, { 0, 0 }, { 0, 0 } }, false },
		{ "tail", { { 10, 20 }, { 0, 0 }, { 0, 0 } }, { 18, 25 }, { { 10, 18 }, { 0, 0 }, { 0, 0 } }, false },
		{ "whole entries", { { 10, 20 }, { 20, 30 }, { 40, 50 } }, { 10, 30 },
		  { { 0, 0 }, { 0, 0 }, { 40, 50 } }, false },
		{ "not touching", { { 10, 20 }, { 0, 0 }, { 0, 0 } }, { 20, 30 },
		  { { 10, 20 }, { 0, 0 }, { 0, 0 } }, false },
		{ "empty is ignored", { { 10, 20 }, { 0, 0 }, { 0, 0 } }, { 15, 15 },
		  { { 10, 20 }, { 0, 0 }, { 0, 0 } }, false },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Drops messages from earlier rows, since only the first logged text is examined below.
		host_log_reset();
		struct range r[3];
		for (int i = 0; i < 3; i++)
			r[i] = { c.before[i].first, c.before[i].second };
		// Takes the size of the array, not a count of used entries, because free slots can lie
		// anywhere.
		subtract_range(r, 3, c.cut.first, c.cut.second);
		EXPECT_EQ(slots(r, 3), c.after);
		auto logs = host_log_texts();
		bool logged = !logs.empty() && logs[0] == "subtract_range: run out of slot in ranges";
		EXPECT_EQ(logged, c.out_of_slots);
	}
}

TEST(Range, CleanSortPacksUsedEntriesInOrder)
{
	// Four of six slots are used, with holes between them. The result is the used count, and the
	// free slots end up behind the sorted entries.
	struct range r[6] = { { 50, 60 }, { 0, 0 }, { 10, 20 }, { 0, 0 }, { 30, 40 }, { 5, 8 } };
	EXPECT_EQ(clean_sort_range(r, 6), 4);
	EXPECT_EQ(slots(r, 6), (Pairs{ { 5, 8 }, { 10, 20 }, { 30, 40 }, { 50, 60 }, { 0, 0 }, { 0, 0 } }));

	// With no free slot there is nothing to pack, only to sort; the touching [10, 20) and [20, 25)
	// stay separate entries.
	struct range full[3] = { { 30, 40 }, { 10, 20 }, { 20, 25 } };
	EXPECT_EQ(clean_sort_range(full, 3), 3);
	EXPECT_EQ(slots(full, 3), (Pairs{ { 10, 20 }, { 20, 25 }, { 30, 40 } }));

	struct range none[2] = {};
	EXPECT_EQ(clean_sort_range(none, 2), 0);

	struct range r2[3] = { { 9, 10 }, { 1, 2 }, { 0, 0 } };
	// sort_range gets the number of entries to sort and does not skip free slots for the caller,
	// so the free third slot is left out.
	sort_range(r2, 2);
	EXPECT_EQ(slots(r2, 3), (Pairs{ { 1, 2 }, { 9, 10 }, { 0, 0 } }));
}

} // namespace
