/*
 * Bad-block lists on the host: tables of set/clear/check sequences with the
 * entries they must leave, a randomised run against a sector-by-sector
 * model (every list stays sorted, non-overlapping and within 512 blocks an
 * entry), block scaling, acknowledgement, the text form, a full list, and
 * the managed-memory set-up.
 */
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/badblocks.h>
#include <varno/device/devres.h>
#include <varno/slab.h>
#include <varno/errno.h>
#include <varno/mm.h>
#include "host_unprefix.h"
#include "common/slab_host.h"

/* Managed memory of a device: a plain allocation, with the device recorded. */
static struct device *devm_last_dev;
static int devm_frees;
extern "C" void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp)
{
	devm_last_dev = dev;
	return kmalloc(size, gfp);
}
extern "C" void devm_kfree(struct device *dev, void *p)
{
	devm_frees++;
	kfree(p);
}

namespace {

struct Entry {
	unsigned long long start;
	unsigned len;
	bool ack;
	bool operator==(const Entry &o) const { return start == o.start && len == o.len && ack == o.ack; }
};

std::vector<Entry> entries(const struct badblocks *bb)
{
	std::vector<Entry> v;
	for (int i = 0; i < bb->count; i++)
		v.push_back({BB_OFFSET(bb->page[i]), (unsigned)BB_LEN(bb->page[i]), BB_ACK(bb->page[i])});
	return v;
}

/* Sorted, never overlapping or touching beyond what merging allows, no entry over 512. */
::testing::AssertionResult well_formed(const struct badblocks *bb)
{
	for (int i = 0; i < bb->count; i++) {
		if (BB_LEN(bb->page[i]) > BB_MAX_LEN)
			return ::testing::AssertionFailure() << "entry " << i << " too long";
		if (i && BB_OFFSET(bb->page[i - 1]) + BB_LEN(bb->page[i - 1]) > BB_OFFSET(bb->page[i]))
			return ::testing::AssertionFailure() << "entries " << i - 1 << " and " << i << " overlap or are unsorted";
	}
	return ::testing::AssertionSuccess();
}

struct List {
	struct badblocks bb = {};
	explicit List(int shift = 0)
	{
		EXPECT_EQ(badblocks_init(&bb, 1), 0);
		bb.shift = shift;
	}
	~List() { badblocks_exit(&bb); }
};

enum Op { SET, SET_UNACKED, CLEAR };
struct Step {
	Op op;
	unsigned long long start;
	int sectors;
	int want;	/* the call's result */
};
struct Case {
	const char *what;
	int shift;
	std::vector<Step> steps;
	std::vector<Entry> want;
};

TEST(Badblocks, SetAndClearTables)
{
	const std::vector<Case> cases = {
		{"adjacent ranges merge", 0, {{SET, 100, 8, 0}, {SET, 108, 8, 0}}, {{100, 16, true}}},
		{"a range longer than an entry is split in order", 0, {{SET, 0, 600, 0}}, {{0, 512, true}, {512, 88, true}}},
		{"a long range after an entry keeps the list sorted", 0, {{SET, 2000, 4, 0}, {SET, 0, 1100, 0}},
		 {{0, 512, true}, {512, 512, true}, {1024, 76, true}, {2000, 4, true}}},
		{"clearing inside an entry splits it", 0, {{SET, 100, 16, 0}, {CLEAR, 104, 2, 0}},
		 {{100, 4, true}, {106, 10, true}}},
		{"clearing the head of an entry", 0, {{SET, 100, 16, 0}, {CLEAR, 90, 14, 0}}, {{104, 12, true}}},
		{"clearing the tail of an entry", 0, {{SET, 100, 16, 0}, {CLEAR, 110, 20, 0}}, {{100, 10, true}}},
		{"clearing over several entries", 0,
		 {{SET, 10, 5, 0}, {SET, 20, 5, 0}, {SET, 30, 5, 0}, {SET, 40, 5, 0}, {CLEAR, 12, 30, 0}},
		 {{10, 2, true}, {42, 3, true}}},
		{"a range bridging two entries joins them", 0, {{SET, 10, 5, 0}, {SET, 20, 5, 0}, {SET, 15, 5, 0}},
		 {{10, 15, true}}},
		{"overlap starting before an entry extends it backwards", 0, {{SET, 20, 5, 0}, {SET, 15, 7, 0}},
		 {{15, 10, true}}},
		{"an unacknowledged part makes the merged entry unacknowledged", 0,
		 {{SET, 100, 8, 0}, {SET_UNACKED, 104, 8, 0}}, {{100, 12, false}}},
		{"an acknowledged range covering an unacknowledged entry acknowledges it", 0,
		 {{SET_UNACKED, 100, 8, 0}, {SET, 100, 8, 0}}, {{100, 8, true}}},
		{"block scaling rounds a set outwards", 3, {{SET, 9, 1, 0}}, {{1, 1, true}}},
		{"block scaling rounds a clear inwards", 3, {{SET, 0, 32, 0}, {CLEAR, 4, 16, 0}},
		 {{0, 1, true}, {2, 2, true}}},
		{"a clear of less than a block forgets nothing", 3, {{SET, 0, 32, 0}, {CLEAR, 3, 4, 0}}, {{0, 4, true}}},
		/* An entry holds starts below 2^54 blocks: a range ending past that, or wrapping, is refused. */
		{"a range ending past the encodable starts is refused", 0,
		 {{SET, 1000, 8, 0}, {SET, 1ULL << 54, 8, 1}, {SET, (1ULL << 54) - 4, 8, 1}}, {{1000, 8, true}}},
		{"a range wrapping past the last sector is refused", 0, {{SET, 1000, 8, 0}, {SET, ~0ULL - 3, 8, 1}},
		 {{1000, 8, true}}},
		{"a range ending at the last encodable block is kept", 0, {{SET, 1000, 8, 0}, {SET, (1ULL << 54) - 8, 8, 0}},
		 {{1000, 8, true}, {(1ULL << 54) - 8, 8, true}}},
		{"the limit is in blocks", 3, {{SET, 1ULL << 57, 8, 1}, {SET, (1ULL << 57) - 8, 8, 0}},
		 {{(1ULL << 54) - 1, 1, true}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		List l(c.shift);
		for (const auto &s : c.steps) {
			int got = s.op == CLEAR ? badblocks_clear(&l.bb, s.start, s.sectors)
						: badblocks_set(&l.bb, s.start, s.sectors, s.op == SET);
			EXPECT_EQ(got, s.want);
		}
		EXPECT_EQ(entries(&l.bb), c.want);
		EXPECT_TRUE(well_formed(&l.bb));
		EXPECT_EQ(l.bb.changed, 1);
	}
}

TEST(Badblocks, CheckTable)
{
	List l;
	ASSERT_EQ(badblocks_set(&l.bb, 100, 8, 1), 0);
	ASSERT_EQ(badblocks_set(&l.bb, 200, 8, 0), 0);
	ASSERT_EQ(badblocks_set(&l.bb, 300, 8, 1), 0);
	struct {
		const char *what;
		unsigned long long start;
		int sectors;
		int want;
		unsigned long long first;
		int len;
	} cases[] = {
		{"before every entry", 0, 100, 0, 0, 0},
		{"between entries", 108, 92, 0, 0, 0},
		{"an acknowledged entry", 104, 2, 1, 100, 8},
		{"touching its last sector", 107, 1, 1, 100, 8},
		{"an unacknowledged entry", 190, 20, -1, 200, 8},
		{"acknowledged and unacknowledged, the lower reported", 100, 150, -1, 100, 8},
		{"two acknowledged around nothing", 300, 8, 1, 300, 8},
		{"all of them", 0, 1000, -1, 100, 8},
		{"after every entry", 308, 1000, 0, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		sector_t first = 0;
		int len = 0;
		EXPECT_EQ(badblocks_check(&l.bb, c.start, c.sectors, &first, &len), c.want);
		EXPECT_EQ(first, c.first);
		EXPECT_EQ(len, c.len);
	}
}

/* Random sets and clears against a model of bad sectors: checks and entries agree with it. */
TEST(Badblocks, MatchesSectorModel)
{
	constexpr unsigned N = 6000;
	std::mt19937 rng(12345);
	for (int round = 0; round < 20; round++) {
		List l;
		std::vector<bool> bad(N + 1024, false);
		for (int step = 0; step < 200; step++) {
			unsigned s = rng() % N;
			int n = 1 + (int)(rng() % (step % 7 == 0 ? 900 : 40));
			if (rng() % 3) {
				ASSERT_EQ(badblocks_set(&l.bb, s, n, (int)(rng() & 1)), 0);
				for (int i = 0; i < n; i++)
					bad[s + i] = true;
			} else {
				ASSERT_EQ(badblocks_clear(&l.bb, s, n), 0);
				for (int i = 0; i < n; i++)
					bad[s + i] = false;
			}
			ASSERT_TRUE(well_formed(&l.bb)) << "round " << round << " step " << step;
		}
		/* The entries cover exactly the bad sectors. */
		std::vector<bool> listed(bad.size(), false);
		for (const auto &e : entries(&l.bb))
			for (unsigned i = 0; i < e.len; i++)
				listed[e.start + i] = true;
		ASSERT_EQ(listed, bad) << "round " << round;
		for (int probe = 0; probe < 200; probe++) {
			unsigned s = rng() % N;
			int n = 1 + (int)(rng() % 64);
			bool any = false;
			for (int i = 0; i < n; i++)
				any = any || bad[s + i];
			sector_t first = 0;
			int len = 0;
			int rv = badblocks_check(&l.bb, s, n, &first, &len);
			ASSERT_EQ(rv != 0, any) << "check " << s << "+" << n;
			if (any) {
				ASSERT_LT(first, (sector_t)s + n);
				ASSERT_GT(first + len, (sector_t)s);
			}
		}
		/* Once all are acknowledged, every overlap checks as acknowledged. */
		l.bb.changed = 0;
		ack_all_badblocks(&l.bb);
		EXPECT_EQ(l.bb.unacked_exist, 0);
		for (const auto &e : entries(&l.bb)) {
			EXPECT_TRUE(e.ack);
			sector_t first;
			int len;
			EXPECT_EQ(badblocks_check(&l.bb, e.start, 1, &first, &len), 1);
		}
	}
}

TEST(Badblocks, FullList)
{
	List l;
	for (int i = 0; i < MAX_BADBLOCKS; i++)
		ASSERT_EQ(badblocks_set(&l.bb, (sector_t)i * 4, 1, 1), 0);
	EXPECT_EQ(l.bb.count, MAX_BADBLOCKS);
	/* No room for another entry: refused, the list as it was. */
	std::vector<Entry> before = entries(&l.bb);
	EXPECT_EQ(badblocks_set(&l.bb, 100000, 1, 1), 1);
	EXPECT_EQ(entries(&l.bb), before);
	/* Clearing the middle of an entry needs one more: -ENOSPC, nothing changed. */
	ASSERT_EQ(badblocks_set(&l.bb, 0, 3, 1), 0);	/* grow entry 0 to 3 sectors */
	before = entries(&l.bb);
	EXPECT_EQ(badblocks_clear(&l.bb, 1, 1), -ENOSPC);
	EXPECT_EQ(entries(&l.bb), before);
	/* Clearing whole entries needs none. */
	EXPECT_EQ(badblocks_clear(&l.bb, 0, 3), 0);
	EXPECT_EQ(l.bb.count, MAX_BADBLOCKS - 1);
	EXPECT_TRUE(well_formed(&l.bb));
	/* A store into the full list gives -ENOSPC. */
	for (int i = 0; l.bb.count < MAX_BADBLOCKS; i++)
		ASSERT_EQ(badblocks_set(&l.bb, 200000 + (sector_t)i * 4, 1, 1), 0);
	EXPECT_EQ(badblocks_store(&l.bb, "300000 8\n", 9, 0), -ENOSPC);
	/* The listing of a full list stays inside its page. */
	std::vector<char> page(PAGE_SIZE + 64, '#');
	ssize_t n = badblocks_show(&l.bb, page.data(), 0);
	EXPECT_GT(n, 0);
	EXPECT_LT(n, (ssize_t)PAGE_SIZE);
	EXPECT_EQ(page[PAGE_SIZE], '#');
}

TEST(Badblocks, TextForm)
{
	struct {
		const char *what;
		const char *text;
		int shift;
		int unack_file;
		ssize_t want;	/* 0: the text's length */
		const char *shown;	/* the full listing afterwards */
	} cases[] = {
		{"a line", "100 8\n", 0, 0, 0, "100 8\n"},
		{"without a newline", "100 8", 0, 0, 0, "100 8\n"},
		{"another third character", "100 8x", 0, 0, -EINVAL, ""},
		{"no length", "100", 0, 0, -EINVAL, ""},
		{"a zero length", "100 0\n", 0, 0, -EINVAL, ""},
		{"a negative length", "100 -4\n", 0, 0, -EINVAL, ""},
		{"not a number", "x 8\n", 0, 0, -EINVAL, ""},
		{"block scaling shows sectors", "9 1\n", 3, 0, 0, "8 8\n"},
		{"a start past what an entry holds", "18014398509481984 8\n", 0, 0, -EINVAL, ""},
		{"a range wrapping past the last sector", "18446744073709551612 8\n", 0, 0, -EINVAL, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		List l(c.shift);
		size_t len = strlen(c.text);
		EXPECT_EQ(badblocks_store(&l.bb, c.text, len, c.unack_file), c.want ? c.want : (ssize_t)len);
		char page[PAGE_SIZE];
		ssize_t n = badblocks_show(&l.bb, page, 0);
		EXPECT_EQ(std::string(page, (size_t)n), c.shown);
	}

	/* The unacknowledged listing shows only those, and clears the flag when there are none. */
	List l;
	ASSERT_EQ(badblocks_store(&l.bb, "100 8\n", 6, 0), 6);
	ASSERT_EQ(badblocks_store(&l.bb, "200 4\n", 6, 1), 6);
	EXPECT_EQ(l.bb.unacked_exist, 1);
	char page[PAGE_SIZE];
	ssize_t n = badblocks_show(&l.bb, page, 1);
	EXPECT_EQ(std::string(page, (size_t)n), "200 4\n");
	n = badblocks_show(&l.bb, page, 0);
	EXPECT_EQ(std::string(page, (size_t)n), "100 8\n200 4\n");
	/* Not acknowledged while the owner has not stored the change. */
	ack_all_badblocks(&l.bb);
	EXPECT_EQ(l.bb.unacked_exist, 1);
	l.bb.changed = 0;
	ack_all_badblocks(&l.bb);
	EXPECT_EQ(l.bb.unacked_exist, 0);
	EXPECT_EQ(badblocks_show(&l.bb, page, 1), 0);
}

TEST(Badblocks, SetUp)
{
	/* A disabled list records nothing and shows nothing. */
	struct badblocks bb = {};
	ASSERT_EQ(badblocks_init(&bb, 0), 0);
	EXPECT_EQ(bb.shift, -1);
	EXPECT_EQ(badblocks_set(&bb, 10, 1, 1), 1);
	char page[PAGE_SIZE];
	EXPECT_EQ(badblocks_show(&bb, page, 0), 0);
	badblocks_exit(&bb);
	EXPECT_EQ(bb.page, nullptr);

	/* No memory: -ENOMEM, disabled. */
	{
		SlabHostFailAfter fail(0);
		EXPECT_EQ(badblocks_init(&bb, 1), -ENOMEM);
		EXPECT_EQ(bb.shift, -1);
	}

	/* The managed form: none without a list; with a device the page is its memory. */
	EXPECT_EQ(devm_init_badblocks(nullptr, nullptr), -EINVAL);
	auto *dev = reinterpret_cast<struct device *>(&page);
	bb.unacked_exist = 1;
	ASSERT_EQ(devm_init_badblocks(dev, &bb), 0);
	EXPECT_EQ(devm_last_dev, dev);
	EXPECT_EQ(bb.shift, 0);
	EXPECT_EQ(bb.unacked_exist, 1);	/* left as it was */
	int frees = devm_frees;
	badblocks_exit(&bb);
	EXPECT_EQ(devm_frees, frees + 1);
	/* Without a device it is a plain allocation. */
	ASSERT_EQ(devm_init_badblocks(nullptr, &bb), 0);
	EXPECT_NE(bb.page, nullptr);
	badblocks_exit(&bb);
	EXPECT_EQ(devm_frees, frees + 1);
	EXPECT_EQ(slab_host_live_objects(), 0);
}

} // namespace
