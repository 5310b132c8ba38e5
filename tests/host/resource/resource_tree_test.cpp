/* Changing the trees: claims, release, insertion with adoption, adjustment and allocation. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "host_support.h"
#include "common/slab_host.h"
#include "common/sleeper_host.h"

#include "host_prefix.h"
#include <varno/sched.h>
#include "host_unprefix.h"

using host::tree_of;
using Tree = std::vector<std::string>;

namespace {

constexpr unsigned long BUSY_MEM = IORES_F_BUSY | IORES_F_MEM;

// Both bounds are inclusive, so 0x100-0x1ff holds 0x100 addresses. The Adjust table reuses the
// pair as start and size instead.
struct Span {
	uint64_t start, end;
};

/* A port-sized root with its own children, so tests do not share the global trees. */
class TreeTest : public ::testing::Test {
protected:
	// The log and the warning count add up over a test, so each test starts from an empty log.
	// Tests that check the log per case reset it again inside their loop.
	void SetUp() override { host::reset_log(); }
	struct resource root = make_res(0, 0xffff, "root", IORES_F_IO);
};

/* Index of `c` among `nodes`; -2 for the root, -1 for none. */
int which(const struct resource *c, const struct resource *root, struct resource *nodes, int n)
{
	// Null must be handled first: it means that the claim succeeded, and the tables expect -1 for
	// it.
	if (!c)
		return -1;
	if (c == root)
		return -2;
	for (int i = 0; i < n; i++)
		if (c == &nodes[i])
			return i;
	// A conflict that is neither the root nor one of the n nodes gets a value no table expects, so
	// the comparison fails instead of passing for "none".
	return -3;
}

TEST_F(TreeTest, RequestConflicts)
{
	// Ranges are checked against a root of 0-0xffff with children 0x100-0x1ff and 0x300-0x3ff. A
	// bad range (end below start, or past 0xffff) is reported as a conflict with the root itself,
	// not with a child.
	struct Case {
		Span range;
		int conflict; /* child index, -1 none, -2 the root */
	} cases[] = {
		{ { 0x10, 0x0f }, -2 },       /* end below start */
		{ { 0xfff0, 0x10000 }, -2 },  /* past the root's end */
		{ { 0x100, 0x1ff }, 0 },      /* equal to a child */
		{ { 0x1f0, 0x20f }, 0 },      /* overlaps the first child's end */
		{ { 0x2ff, 0x300 }, 1 },      /* overlaps the second child's start */
		{ { 0x000, 0xffff }, 0 },     /* covers both: the first one found */
		{ { 0x200, 0x2ff }, -1 },     /* the gap exactly */
		{ { 0x0, 0x0 }, -1 },
		{ { 0x400, 0xffff }, -1 },
	};
	for (const Case &c : cases) {
		// The nodes are built anew for each case, because a successful claim links n into the tree
		// and would change the outcome of the next case.
		struct resource kids[2] = { make_res(0x100, 0x1ff, "a", IORES_F_IO),
					    make_res(0x300, 0x3ff, "b", IORES_F_IO) };
		struct resource r = make_res(0, 0xffff, "root", IORES_F_IO);
		// The higher child is claimed first, so the sorted order checked below has to come from
		// request_resource and not from the order of the calls.
		ASSERT_EQ(request_resource(&r, &kids[1]), 0);
		ASSERT_EQ(request_resource(&r, &kids[0]), 0);
		struct resource n = make_res(c.range.start, c.range.end, "new", IORES_F_IO);
		SCOPED_TRACE(testing::Message() << std::hex << c.range.start << "-" << c.range.end);

		EXPECT_EQ(which(request_resource_conflict(&r, &n), &r, kids, 2), c.conflict);
		if (c.conflict == -1) {
			EXPECT_EQ(n.parent, &r);
			/* Children stay sorted by start. */
			uint64_t last = 0;
			// The {0x0, 0x0} case puts a child at address 0, where start > last would compare 0 >
			// 0 and fail. The flag exempts the first child.
			bool first = true;
			for (struct resource *p = r.child; p; p = p->sibling) {
				EXPECT_TRUE(first || p->start > last);
				// Comparing the next start with this end, not with this start, also shows that
				// neighbours do not overlap.
				last = p->end;
				first = false;
			}
		} else {
			EXPECT_EQ(n.parent, nullptr);
			// n was left unlinked, so a copy is as good as a fresh node. It shows that
			// request_resource turns the conflicting node into a plain -EBUSY, whichever node it
			// was.
			struct resource again = n;
			EXPECT_EQ(request_resource(&r, &again), -EBUSY);
		}
	}
}

TEST_F(TreeTest, ReleaseKeepsOrPromotesChildren)
{
	struct resource a = make_res(0x100, 0x4ff, "a", IORES_F_IO);
	// a1 shares its start with a: a child may touch the edge of its parent.
	struct resource a1 = make_res(0x100, 0x1ff, "a1", IORES_F_IO);
	struct resource a2 = make_res(0x300, 0x3ff, "a2", IORES_F_IO);
	struct resource b = make_res(0x800, 0x8ff, "b", IORES_F_IO);
	ASSERT_EQ(request_resource(&root, &a), 0);
	ASSERT_EQ(request_resource(&root, &b), 0);
	ASSERT_EQ(request_resource(&a, &a1), 0);
	ASSERT_EQ(request_resource(&a, &a2), 0);

	/* remove: the children take the node's place, in order, before its old sibling. */
	EXPECT_EQ(remove_resource(&a), 0);
	// Each entry is depth, hex range and name. Depth 0 means a direct child of the node passed in,
	// so a1 and a2, which were at depth 1 under a, now show 0.
	EXPECT_EQ(tree_of(&root), (Tree{ "0:100-1ff:a1", "0:300-3ff:a2", "0:800-8ff:b" }));
	EXPECT_EQ(a.parent, nullptr);
	// The first removal cleared a.parent, and a node without a parent cannot be removed again.
	EXPECT_EQ(remove_resource(&a), -EINVAL);

	/* release: the node leaves with its whole subtree. */
	struct resource c = make_res(0x1000, 0x1fff, "c", IORES_F_IO);
	struct resource c1 = make_res(0x1000, 0x10ff, "c1", IORES_F_IO);
	ASSERT_EQ(request_resource(&root, &c), 0);
	ASSERT_EQ(request_resource(&c, &c1), 0);
	EXPECT_EQ(release_resource(&c), 0);
	EXPECT_EQ(tree_of(&root), (Tree{ "0:100-1ff:a1", "0:300-3ff:a2", "0:800-8ff:b" }));
	// c keeps its child after leaving the root, in contrast to remove_resource above, which left
	// the children behind.
	EXPECT_EQ(tree_of(&c), (Tree{ "0:1000-10ff:c1" }));
	EXPECT_EQ(c.parent, nullptr);
	EXPECT_EQ(release_resource(&c), -EINVAL);

	/* A node whose parent link is stale (not in the parent's list) is refused. */
	struct resource stray = make_res(0x2000, 0x20ff, "stray", IORES_F_IO);
	// Only the upward link is set by hand; root's child list does not contain stray, so the search
	// for it comes to the end of the list.
	stray.parent = &root;
	EXPECT_EQ(release_resource(&stray), -EINVAL);
	EXPECT_EQ(tree_of(&root).size(), 3u);
}

// The start tree is k0 (0x1000-0x10ff), k1 (0x1800-0x18ff) and win (0x3000-0x3fff). Children
// wholly inside the new range move below it, a child that contains the range is descended into,
// and a partial overlap is a conflict. For an equal range the new node becomes the parent: k0 ends
// up at depth 1 under new.
TEST_F(TreeTest, InsertAdoptsDescendsOrConflicts)
{
	struct Case {
		const char *what;
		Span range;
		int conflict; /* -1 none, -2 root, else index of the existing node */
		// The full tree is compared even for conflicts. In "covers one, cuts the next" the range
		// 0x1000-0x1880 covers k0 but ends inside k1, and k0 must still be at depth 0 afterwards:
		// nothing is adopted before the whole range is known to fit.
		Tree after;
	} cases[] = {
		{ "adopts a run", { 0x1000, 0x1fff }, -1,
		  { "0:1000-1fff:new", "1:1000-10ff:k0", "1:1800-18ff:k1", "0:3000-3fff:win" } },
		{ "equal range adopts", { 0x1000, 0x10ff }, -1,
		  { "0:1000-10ff:new", "1:1000-10ff:k0", "0:1800-18ff:k1", "0:3000-3fff:win" } },
		{ "descends into a container", { 0x3100, 0x31ff }, -1,
		  { "0:1000-10ff:k0", "0:1800-18ff:k1", "0:3000-3fff:win", "1:3100-31ff:new" } },
		{ "free gap", { 0x2000, 0x2fff }, -1,
		  { "0:1000-10ff:k0", "0:1800-18ff:k1", "0:2000-2fff:new", "0:3000-3fff:win" } },
		{ "covers a child from below", { 0x0f00, 0x10ff }, -1,
		  { "0:f00-10ff:new", "1:1000-10ff:k0", "0:1800-18ff:k1", "0:3000-3fff:win" } },
		{ "straddles a child's end", { 0x1080, 0x17ff }, 0,
		  { "0:1000-10ff:k0", "0:1800-18ff:k1", "0:3000-3fff:win" } },
		{ "covers one, cuts the next", { 0x1000, 0x1880 }, 1,
		  { "0:1000-10ff:k0", "0:1800-18ff:k1", "0:3000-3fff:win" } },
		{ "outside the root", { 0xff00, 0x1ffff }, -2,
		  { "0:1000-10ff:k0", "0:1800-18ff:k1", "0:3000-3fff:win" } },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		struct resource r = make_res(0, 0xffff, "root", IORES_F_IO);
		struct resource nodes[3] = { make_res(0x1000, 0x10ff, "k0", IORES_F_IO),
					     make_res(0x1800, 0x18ff, "k1", IORES_F_IO),
					     make_res(0x3000, 0x3fff, "win", IORES_F_IO) };
		for (auto &n : nodes)
			ASSERT_EQ(request_resource(&r, &n), 0);
		struct resource n = make_res(c.range.start, c.range.end, "new", IORES_F_IO);

		// This call must come before the insert_resource below, which repeats it on the same node.
		// For the five cases with -1 the node is linked by then, and each repeat adds one warning
		// to the total checked after the loop.
		EXPECT_EQ(which(insert_resource_conflict(&r, &n), &r, nodes, 3), c.conflict);
		EXPECT_EQ(tree_of(&r), c.after);
		/* Again: in the tree already (a warning), or the same conflict. */
		EXPECT_EQ(insert_resource(&r, &n), -EBUSY);
	}
	/* One "already in the tree" warning per case that succeeded the first time. */
	EXPECT_EQ(host::warnings(), 5);

	/* A child sticking out below the new range is a conflict, not a candidate for adoption. */
	struct resource r = make_res(0, 0xffff, "root", IORES_F_IO);
	// low starts at 0x0f00, below the new start of 0x1000, and ends inside the new range. inside
	// would fit, but the conflict with low has to win and leave both where they are.
	struct resource low = make_res(0x0f00, 0x10ff, "low", IORES_F_IO);
	struct resource inside = make_res(0x1800, 0x18ff, "inside", IORES_F_IO);
	struct resource n = make_res(0x1000, 0x1fff, "new", IORES_F_IO);
	ASSERT_EQ(request_resource(&r, &low), 0);
	ASSERT_EQ(request_resource(&r, &inside), 0);
	EXPECT_EQ(insert_resource_conflict(&r, &n), &low);
	EXPECT_EQ(n.parent, nullptr);
	EXPECT_EQ(tree_of(&r), (Tree{ "0:f00-10ff:low", "0:1800-18ff:inside" }));
}

// An equal range would normally be adopted, as the table above shows, so a node met a second time
// has to be recognised as itself; otherwise it would become its own child. It is returned as its
// own conflict.
TEST_F(TreeTest, InsertSameNodeTwiceWarnsAndReturnsIt)
{
	struct resource n = make_res(0x100, 0x1ff, "twice", IORES_F_IO);
	ASSERT_EQ(insert_resource(&root, &n), 0);
	EXPECT_EQ(insert_resource_conflict(&root, &n), &n);
	EXPECT_EQ(host::warnings(), 1);
	EXPECT_EQ(tree_of(&root), (Tree{ "0:100-1ff:twice" }));
}

TEST_F(TreeTest, ExpandToFitGrowsOverPartialOverlaps)
{
	struct resource k0 = make_res(0x1000, 0x10ff, "k0", IORES_F_IO);
	struct resource k1 = make_res(0x1800, 0x18ff, "k1", IORES_F_IO);
	ASSERT_EQ(request_resource(&root, &k0), 0);
	ASSERT_EQ(request_resource(&root, &k1), 0);
	// The range cuts k0 and k1 both. The conflict with k0 lowers the start from 0x1080 to 0x1000,
	// the retry then meets k1 and raises the end from 0x1880 to 0x18ff, and after that both can be
	// adopted. The two log lines follow this order.
	struct resource n = make_res(0x1080, 0x1880, "grow", IORES_F_IO);

	insert_resource_expand_to_fit(&root, &n);
	EXPECT_EQ(n.start, 0x1000u);
	EXPECT_EQ(n.end, 0x18ffu);
	EXPECT_EQ(tree_of(&root), (Tree{ "0:1000-18ff:grow", "1:1000-10ff:k0", "1:1800-18ff:k1" }));
	EXPECT_EQ(host::log_lines(),
		  (std::vector<host::LogLine>{ { -1, "Expanded resource grow due to conflict with k0" },
					       { -1, "Expanded resource grow due to conflict with k1" } }));

	/* Already in a tree: nothing happens. */
	host::reset_log();
	// n still has a parent from the first call, and that is enough for an early return without a
	// message or a warning.
	insert_resource_expand_to_fit(&root, &n);
	EXPECT_TRUE(host::log_lines().empty());
	EXPECT_EQ(host::warnings(), 0);
}

// The node under test is b (0x300-0x3ff), between a (ends at 0x1ff) and d (starts at 0x500), with
// child b1 at 0x340-0x34f. The new range must stay between the neighbours, inside the parent, and
// still hold b1.
TEST_F(TreeTest, Adjust)
{
	struct Case {
		const char *what;
		// The second member holds a size here, so the new end is start + size - 1: { 0x300, 0x200
		// } ends at 0x4ff and fits below d, while 0x201 ends at 0x500 and is refused.
		Span target; /* start, size */
		int result;
	} cases[] = {
		{ "grow down into the gap", { 0x280, 0x180 }, 0 },
		{ "start just above the previous sibling", { 0x200, 0x200 }, 0 },
		{ "start on the previous sibling's end", { 0x1ff, 0x101 }, -EBUSY },
		{ "end on the next sibling's start", { 0x300, 0x201 }, -EBUSY },
		{ "end just below the next sibling", { 0x300, 0x200 }, 0 },
		{ "shrink to the child exactly", { 0x340, 0x10 }, 0 },
		{ "shrink cutting the child", { 0x300, 0x40 }, -EBUSY },
		{ "past the parent", { 0xff00, 0x200 }, -EBUSY },
		{ "empty", { 0x300, 0 }, -EBUSY },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		struct resource r = make_res(0, 0xffff, "root", IORES_F_IO);
		struct resource a = make_res(0x100, 0x1ff, "a", IORES_F_IO);
		struct resource b = make_res(0x300, 0x3ff, "b", IORES_F_IO);
		struct resource b1 = make_res(0x340, 0x34f, "b1", IORES_F_IO);
		struct resource d = make_res(0x500, 0x5ff, "d", IORES_F_IO);
		for (auto *n : { &a, &b, &d })
			ASSERT_EQ(request_resource(&r, n), 0);
		// b1 is claimed from b, not from the root, so it limits how far b can shrink: 0x340 with
		// size 0x10 ends at 0x34f and just holds it.
		ASSERT_EQ(request_resource(&b, &b1), 0);

		EXPECT_EQ(adjust_resource(&b, c.target.start, c.target.end), c.result);
		if (c.result == 0) {
			EXPECT_EQ(b.start, c.target.start);
			EXPECT_EQ(b.end, c.target.start + c.target.end - 1);
		} else {
			// A refused adjustment has to leave the old range untouched, not half updated.
			EXPECT_EQ(b.start, 0x300u);
			EXPECT_EQ(b.end, 0x3ffu);
		}
	}
	/* Without a parent only the children constrain the node. */
	struct resource lone = make_res(0x10, 0x1f, "lone", IORES_F_IO);
	struct resource kid = make_res(0x14, 0x17, "kid", IORES_F_IO);
	ASSERT_EQ(request_resource(&lone, &kid), 0);
	// The new range is 0x14-0x1013, which may run far past the old end because there is no parent
	// or sibling. A start of 0x15 then fails, since kid begins at 0x14.
	EXPECT_EQ(adjust_resource(&lone, 0x14, 0x1000), 0);
	EXPECT_EQ(adjust_resource(&lone, 0x15, 0x10), -EBUSY);
}

// Placement callback that puts the range as high in the gap as alignment allows and counts its
// calls through data. For a gap ending at 0xffff, size 0x100 and align 0x100 it gives 0xff00. The
// mask needs align to be a power of two, and rounding down keeps the range at or below avail->end;
// avail->start is not looked at.
resource_size_t top_down(void *data, const struct resource *avail, resource_size_t size,
			 resource_size_t align)
{
	++*static_cast<int *>(data);
	return (avail->end - size + 1) & ~(align - 1);
}

// The gap is aligned first and measured afterwards. A child ending at 0x1234 leaves a gap from
// 0x1235, which align 0x100 raises to 0x1300. The gap 0x1080-0x117f holds 0x100 addresses, but
// align 0x1000 moves its start to 0x2000, past its end, so it is no use.
TEST_F(TreeTest, Allocate)
{
	struct Case {
		const char *what;
		std::vector<Span> children;
		// min and max clip each gap as well: with a child at 0x0-0xf and max 0xff, 0x10-0xff
		// leaves 0xf0 addresses, too few for 0x100.
		uint64_t size, min, max, align;
		bool topdown;
		int result;
		Span got;
	} cases[] = {
		{ "empty port root", {}, 0x100, 0x1000, 0xffff, 0x1000, false, 0, { 0x1000, 0x10ff } },
		{ "skips a child", { { 0x1000, 0x1fff } }, 0x100, 0x1000, 0xffff, 0x1000, false, 0,
		  { 0x2000, 0x20ff } },
		{ "child at the root's start", { { 0x0, 0x1234 } }, 0x10, 0, 0xffff, 0x100, false, 0,
		  { 0x1300, 0x130f } },
		{ "gap too small after alignment", { { 0x0, 0x107f }, { 0x1180, 0xffff } }, 0x100, 0,
		  0xffff, 0x1000, false, -EBUSY, {} },
		{ "first gap that fits", { { 0x0, 0x0fff }, { 0x1080, 0x1fff } }, 0x100, 0, 0xffff,
		  0x1, false, 0, { 0x2000, 0x20ff } },
		{ "larger than the root", {}, 0x10001, 0, 0xffff, 1, false, -EBUSY, {} },
		{ "max clips the window", { { 0x0, 0xf } }, 0x100, 0, 0xff, 1, false, -EBUSY, {} },
		{ "callback places it", { { 0x0, 0xfff } }, 0x100, 0, 0xffff, 0x100, true, 0,
		  { 0xff00, 0xffff } },
		{ "full root", { { 0x0, 0xffff } }, 1, 0, 0xffff, 1, false, -EBUSY, {} },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		struct resource r = make_res(0, 0xffff, "root", IORES_F_IO);
		std::vector<struct resource> kids;
		// The tree holds pointers to the vector's elements. Without the reserve, a push_back could
		// move them and leave the root and the siblings pointing at freed memory.
		kids.reserve(c.children.size());
		for (const Span &s : c.children) {
			kids.push_back(make_res(s.start, s.end, "k", IORES_F_IO));
			ASSERT_EQ(request_resource(&r, &kids.back()), 0);
		}
		// The node starts with a dummy range of 0-0 and IORES_F_UNSET; allocate_resource fills in
		// the real start and end.
		struct resource n = make_res(0, 0, "new", IORES_F_IO | IORES_F_UNSET);
		int calls = 0;

		EXPECT_EQ(allocate_resource(&r, &n, c.size, c.min, c.max, c.align,
					    c.topdown ? top_down : nullptr, &calls),
			  c.result);
		if (c.result == 0) {
			EXPECT_EQ(n.start, c.got.start);
			EXPECT_EQ(n.end, c.got.end);
			EXPECT_EQ(n.parent, &r);
			// The counter moves only in top_down, so it shows that the callback was used when
			// given and that the null case was placed without it.
			EXPECT_EQ(calls > 0, c.topdown);
		} else {
			EXPECT_EQ(n.parent, nullptr);
		}
	}
}

// The steps build on each other: each call starts from where the previous one left a, with b fixed
// at 0x1200-0x12ff. Below b, from the minimum of 0x1000, there are 0x200 addresses: enough for the
// first request, too few for the 0x300 of the third.
TEST_F(TreeTest, Reallocate)
{
	struct resource a = make_res(0x1000, 0x10ff, "a", IORES_F_IO);
	struct resource b = make_res(0x1200, 0x12ff, "b", IORES_F_IO);
	ASSERT_EQ(request_resource(&root, &a), 0);
	ASSERT_EQ(request_resource(&root, &b), 0);

	/* Grows in place: its own range counts as free, the gap above it is used. */
	EXPECT_EQ(allocate_resource(&root, &a, 0x200, 0x1000, 0xffff, 1, nullptr, nullptr), 0);
	EXPECT_EQ(tree_of(&root), (Tree{ "0:1000-11ff:a", "0:1200-12ff:b" }));
	/* Shrinks in place. */
	EXPECT_EQ(allocate_resource(&root, &a, 0x80, 0x1000, 0xffff, 1, nullptr, nullptr), 0);
	EXPECT_EQ(tree_of(&root), (Tree{ "0:1000-107f:a", "0:1200-12ff:b" }));
	/* Too large for the first gap: moves past b. */
	EXPECT_EQ(allocate_resource(&root, &a, 0x300, 0x1000, 0xffff, 1, nullptr, nullptr), 0);
	EXPECT_EQ(tree_of(&root), (Tree{ "0:1200-12ff:b", "0:1300-15ff:a" }));
	/* A node with children cannot move. */
	struct resource a1 = make_res(0x1300, 0x13ff, "a1", IORES_F_IO);
	ASSERT_EQ(request_resource(&a, &a1), 0);
	// The minimum of 0x8000 forces a move, which would leave a1 at 0x1300 outside its parent. The
	// request is refused and a stays at 0x1300.
	EXPECT_EQ(allocate_resource(&root, &a, 0x100, 0x8000, 0xffff, 1, nullptr, nullptr), -EBUSY);
	EXPECT_EQ(a.start, 0x1300u);
}

TEST_F(TreeTest, ReallocateUnderARootFilledToTheTop)
{
	/* The only child of the memory root spans all of it: no gap, and its end + 1 is 0. */
	struct resource mem = make_res(0, ~0ULL, "mem", IORES_F_MEM);
	struct resource all = make_res(0, ~0ULL, "all", IORES_F_MEM);
	struct resource old = make_res(0x1000, 0x1fff, "old", IORES_F_MEM);
	ASSERT_EQ(request_resource(&mem, &all), 0);
	// old is a child of all, not of mem, so its own range opens no gap among mem's direct
	// children.
	ASSERT_EQ(request_resource(&all, &old), 0);
	int calls = 0;

	// If the search went on from the wrapped address 0, the whole of mem would look free and
	// top_down would be asked to place the range. The call count of 0 shows that no such gap was
	// offered.
	EXPECT_EQ(allocate_resource(&mem, &old, 0x1000, 0, ~0ULL, 0x1000, top_down, &calls), -EBUSY);
	EXPECT_EQ(calls, 0);
	EXPECT_EQ(tree_of(&mem), (Tree{ "0:0-ffffffffffffffff:all", "1:1000-1fff:old" }));

	struct resource fresh = make_res(0, 0, "fresh", IORES_F_MEM | IORES_F_UNSET);
	// A node that has no parent yet takes the same request down the path for new nodes, and the
	// wrap has to be caught there too.
	EXPECT_EQ(allocate_resource(&mem, &fresh, 0x1000, 0, ~0ULL, 0x1000, top_down, &calls), -EBUSY);
	EXPECT_EQ(calls, 0);
	EXPECT_EQ(fresh.parent, nullptr);
}

// Fixture for regions claimed by address, whose nodes come from the allocator. It adds a memory
// root and one window that is not busy, and records the number of live objects so that tests can
// show that every node was freed.
class RegionTest : public TreeTest {
protected:
	void SetUp() override
	{
		host::reset_log();
		live_before = slab_host_live_objects();
		// Both nodes are assigned before they are linked; assigning to a node in a tree would
		// overwrite its parent, sibling and child pointers.
		mem = make_res(0, 0xffffffff, "mem", IORES_F_MEM);
		win = make_res(0x1000, 0x1fff, "window", IORES_F_MEM | IORES_F_SYSRAM);
		// The window has a flag and a descriptor that mem does not have, so a region that shows
		// them must have taken them from the window.
		win.desc = IORES_DESC_ACPI_TABLES;
		ASSERT_EQ(request_resource(&mem, &win), 0);
	}
	long live_before = 0;
	struct resource mem, win;
};

TEST_F(RegionTest, RequestDescendsIntoContainersAndRefusesBusy)
{
	struct resource *r = __request_region(&mem, 0x1100, 0x10, "dev", 0);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->parent, &win);
	// The call passed no flags: IORES_F_MEM and IORES_F_SYSRAM come from the window it landed in,
	// and IORES_F_BUSY is added to mark the claim.
	EXPECT_EQ(r->flags, IORES_F_BUSY | IORES_F_MEM | IORES_F_SYSRAM);
	EXPECT_EQ(r->desc, (unsigned long)IORES_DESC_ACPI_TABLES);
	EXPECT_EQ(r->end, 0x110fu);

	struct Case {
		Span range;
		bool ok;
	} cases[] = {
		{ { 0x1108, 0x1117 }, false }, /* overlaps the busy region */
		{ { 0x0ff0, 0x100f }, false }, /* straddles the window */
		{ { 0xfffffff0, 0x10000000f }, false }, /* past the root */
		{ { 0x1110, 0x111f }, true },
		{ { 0x3000, 0x3fff }, true },  /* directly under the root */
	};
	std::vector<struct resource *> got;
	for (const Case &c : cases) {
		// The call takes a start and a length, so the inclusive range is converted: 0x1110-0x111f
		// becomes 0x10.
		struct resource *n = __request_region(&mem, c.range.start, c.range.end - c.range.start + 1, "x", 0);
		EXPECT_EQ(n != nullptr, c.ok) << std::hex << c.range.start;
		if (n)
			got.push_back(n);
	}
	EXPECT_EQ(tree_of(&mem), (Tree{ "0:1000-1fff:window", "1:1100-110f:dev", "1:1110-111f:x",
					"0:3000-3fff:x" }));
	/* Refused requests freed their node; granted ones hold one each. */
	EXPECT_EQ(slab_host_live_objects(), live_before + 3);

	// Start and size are read from the node before the call that frees it; n must not be used
	// afterwards.
	for (struct resource *n : got)
		__release_region(&mem, n->start, resource_size(n));
	__release_region(&mem, 0x1100, 0x10);
	EXPECT_EQ(tree_of(&mem), (Tree{ "0:1000-1fff:window" }));
	EXPECT_EQ(slab_host_live_objects(), live_before);
	EXPECT_TRUE(host::log_lines().empty());
}

// A release must match a busy region exactly. The cases are a part of dev, a range running over
// its end, the window itself, which is claimed but not busy, and an empty spot. Each logs one line
// at level 4 and changes nothing.
TEST_F(RegionTest, ReleaseOfWhatIsNotThereWarnsAndKeepsEverything)
{
	struct resource *r = __request_region(&mem, 0x1100, 0x10, "dev", 0);
	ASSERT_NE(r, nullptr);
	struct Case {
		uint64_t start, n;
		const char *line;
	} cases[] = {
		{ 0x1100, 0x8, "Trying to free nonexistent resource <0000000000001100-0000000000001107>" },
		{ 0x1108, 0x10, "Trying to free nonexistent resource <0000000000001108-0000000000001117>" },
		{ 0x1000, 0x1000, "Trying to free nonexistent resource <0000000000001000-0000000000001fff>" },
		{ 0x5000, 0x10, "Trying to free nonexistent resource <0000000000005000-000000000000500f>" },
	};
	for (const Case &c : cases) {
		host::reset_log();
		__release_region(&mem, c.start, c.n);
		EXPECT_EQ(host::log_lines(), (std::vector<host::LogLine>{ { 4, c.line } }));
	}
	EXPECT_EQ(tree_of(&mem), (Tree{ "0:1000-1fff:window", "1:1100-110f:dev" }));
	__release_region(&mem, 0x1100, 0x10);
	EXPECT_EQ(slab_host_live_objects(), live_before);
}

TEST_F(RegionTest, FreeingABusyRegionOrphansWhatWasInsertedBelowIt)
{
	struct resource *r = __request_region(&mem, 0x1100, 0x100, "dev", 0);
	ASSERT_NE(r, nullptr);
	struct resource k1 = make_res(0x1100, 0x110f, "k1", IORES_F_MEM);
	struct resource k2 = make_res(0x1180, 0x118f, "k2", IORES_F_MEM);
	// insert_resource goes down through the window into the busy region, although __request_region
	// refuses a range that overlaps one.
	ASSERT_EQ(insert_resource(&mem, &k1), 0);
	ASSERT_EQ(insert_resource(&mem, &k2), 0);
	ASSERT_EQ(k1.parent, r);

	__release_region(&mem, 0x1100, 0x100);
	EXPECT_EQ(tree_of(&mem), (Tree{ "0:1000-1fff:window" }));
	/* They no longer point at the freed node: releasing them is refused, not a walk of it. */
	for (struct resource *k : { &k1, &k2 }) {
		EXPECT_EQ(k->parent, nullptr);
		EXPECT_EQ(k->sibling, nullptr);
		EXPECT_EQ(release_resource(k), -EINVAL);
	}
	EXPECT_EQ(slab_host_live_objects(), live_before);

	/* The same for a whole RAM node trimmed away by memory hot-removal. */
	struct resource *ram = alloc_resource(GFP_KERNEL);
	ASSERT_NE(ram, nullptr);
	*ram = make_res(0x4000, 0x4fff, "System RAM", IORES_F_BUSY | IORES_F_MEM | IORES_F_SYSRAM);
	ASSERT_EQ(request_resource(&mem, ram), 0);
	struct resource code = make_res(0x4100, 0x41ff, "Kernel code", IORES_F_MEM);
	ASSERT_EQ(insert_resource(&mem, &code), 0);
	ASSERT_EQ(code.parent, ram);
	// The range 0x4000-0x4fff is the whole node, so it is freed rather than shortened, and code
	// has to be detached from it first.
	EXPECT_EQ(release_mem_region_adjustable(&mem, 0x4000, 0x1000), 0);
	EXPECT_EQ(code.parent, nullptr);
	EXPECT_EQ(release_resource(&code), -EINVAL);
	EXPECT_EQ(slab_host_live_objects(), live_before);
}

TEST_F(RegionTest, AllocationFailureGivesNull)
{
	// The argument is the number of allocations that still succeed, so 0 makes the first one fail.
	SlabHostFailAfter fail(0);
	EXPECT_EQ(__request_region(&mem, 0x1100, 0x10, "dev", 0), nullptr);
	EXPECT_EQ(tree_of(&mem), (Tree{ "0:1000-1fff:window" }));
}

TEST_F(RegionTest, MuxedClaimantWaitsForRelease)
{
	struct resource *first = __request_region(&mem, 0x1100, 0x10, "first", IORES_F_MUXED);
	ASSERT_NE(first, nullptr);
	/* A plain claimant does not wait: it is refused. */
	EXPECT_EQ(__request_region(&mem, 0x1100, 0x10, "plain", 0), nullptr);

	// Both values are written by the waiting thread and read here while it may still be running,
	// so they are atomic.
	std::atomic<struct resource *> second{ nullptr };
	std::atomic<bool> done{ false };
	std::thread t([&] {
		second = __request_region(&mem, 0x1100, 0x10, "second", IORES_F_MUXED);
		// Set only after the claim has returned, so a false value means that the thread is still
		// waiting.
		done = true;
	});
	// Gives the thread time to reach its wait. From here to the join only EXPECT is used: an
	// ASSERT would return with t still joinable, and destroying a joinable std::thread terminates
	// the program.
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(done.load());
	/* It waits asleep, uninterruptibly, not spinning. */
	EXPECT_GT(host_sleeps.load(), 0);
	EXPECT_EQ(host_sleep_state.load(), (long)TASK_UNINTERRUPTIBLE);
	__release_region(&mem, 0x1100, 0x10);
	t.join();
	ASSERT_NE(second.load(), nullptr);
	EXPECT_EQ(tree_of(&mem), (Tree{ "0:1000-1fff:window", "1:1100-110f:second" }));
	// The flag stays on the new node, so that a later muxed claimant would wait for it in turn.
	EXPECT_TRUE(second.load()->flags & IORES_F_MUXED);
	__release_region(&mem, 0x1100, 0x10);
	EXPECT_EQ(slab_host_live_objects(), live_before);
}

// The node covers 0x100000-0x1fffff. Cutting at one end moves that bound; cutting
// 0x140000-0x14ffff from the middle leaves 0x100000-0x13ffff and 0x150000-0x1fffff and needs a
// second node. If that allocation fails, the original must stay whole.
TEST_F(TreeTest, ReleaseMemRegionAdjustable)
{
	constexpr unsigned long RAM = IORES_F_BUSY | IORES_F_MEM | IORES_F_SYSRAM;
	struct Case {
		const char *what;
		uint64_t start, size;
		bool io_node;
		bool fail_alloc;
		int result;
		Tree after;
	} cases[] = {
		{ "whole node", 0x100000, 0x100000, false, false, 0, { "0:0-fffff:hole" } },
		{ "head", 0x100000, 0x1000, false, false, 0,
		  { "0:0-fffff:hole", "1:101000-1fffff:System RAM" } },
		{ "tail", 0x1ff000, 0x1000, false, false, 0,
		  { "0:0-fffff:hole", "1:100000-1fefff:System RAM" } },
		{ "middle splits", 0x140000, 0x10000, false, false, 0,
		  { "0:0-fffff:hole", "1:100000-13ffff:System RAM", "1:150000-1fffff:System RAM" } },
		{ "middle without memory", 0x140000, 0x10000, false, true, -ENOMEM,
		  { "0:0-fffff:hole", "1:100000-1fffff:System RAM" } },
		{ "not memory", 0x140000, 0x10000, true, false, -EINVAL,
		  { "0:0-fffff:hole", "1:100000-1fffff:System RAM" } },
		{ "outside the parent", 0x2ff000, 0x2000, false, false, -EINVAL,
		  { "0:0-fffff:hole", "1:100000-1fffff:System RAM" } },
		{ "not inside any node", 0x280000, 0x1000, false, false, -EINVAL,
		  { "0:0-fffff:hole", "1:100000-1fffff:System RAM" } },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Taken before the node is allocated, so the count must return to this value once the
		// remaining pieces are freed, also when the release itself freed the node.
		long live = slab_host_live_objects();
		struct resource parent = make_res(0, 0x2fffff, "parent", IORES_F_MEM);
		struct resource hole = make_res(0, 0xfffff, "hole", BUSY_MEM);
		/* The node may be freed: it has to come from the allocator. */
		struct resource *ram = static_cast<struct resource *>(alloc_resource(GFP_KERNEL));
		ASSERT_NE(ram, nullptr);
		*ram = make_res(0x100000, 0x1fffff, "System RAM",
				c.io_node ? (IORES_F_BUSY | IORES_F_IO) : RAM);
		ram->desc = IORES_DESC_NONE;
		ASSERT_EQ(request_resource(&parent, &hole), 0);
		/* A busy neighbour below: the trim passes over it, adjustments must respect it. */
		ASSERT_EQ(request_resource(&parent, ram), 0);

		int r;
		{
			// A value of -1 induces no failure. The inner block keeps the guard around the release
			// alone, since the setup and the next case need working allocations.
			SlabHostFailAfter fail(c.fail_alloc ? 0 : -1);
			r = release_mem_region_adjustable(&parent, c.start, c.size);
		}
		EXPECT_EQ(r, c.result);
		/* Present the result one level down for a compact table. */
		Tree t;
		// The depths are written by hand, not taken from tree_of: hole and the RAM pieces are all
		// direct children of parent, and the 1 only sets the pieces apart.
		t.push_back("0:0-fffff:hole");
		for (struct resource *p = parent.child; p; p = p->sibling) {
			if (p == &hole)
				continue;
			char buf[64];
			snprintf(buf, sizeof(buf), "1:%llx-%llx:%s", (unsigned long long)p->start,
				 (unsigned long long)p->end, p->name);
			t.push_back(buf);
			// Both halves of a split must keep the flags and the parent of the original.
			EXPECT_EQ(p->flags, c.io_node ? (IORES_F_BUSY | IORES_F_IO) : RAM);
			EXPECT_EQ(p->parent, &parent);
		}
		EXPECT_EQ(t, c.after);
		for (struct resource *p = parent.child, *next; p; p = next) {
			// The link is read before the node is freed. hole is a local variable and must not go
			// to free_resource.
			next = p->sibling;
			if (p != &hole)
				free_resource(p);
		}
		EXPECT_EQ(slab_host_live_objects(), live);
	}
}

TEST_F(TreeTest, ReleaseChildResourcesDetachesAll)
{
	struct resource a = make_res(0x100, 0x1ff, "a", IORES_F_IO);
	struct resource a1 = make_res(0x140, 0x14f, "a1", IORES_F_IO);
	struct resource b = make_res(0x300, 0x3ff, "b", IORES_F_IO);
	ASSERT_EQ(request_resource(&root, &a), 0);
	ASSERT_EQ(request_resource(&root, &b), 0);
	ASSERT_EQ(request_resource(&a, &a1), 0);

	// The whole subtree is taken apart, so a1 loses its parent as well. Each range is moved down
	// to start at 0 and keeps its size: 0x140-0x14f becomes 0-0xf.
	release_child_resources(&root);
	EXPECT_EQ(root.child, nullptr);
	for (auto *n : { &a, &a1, &b }) {
		EXPECT_EQ(n->parent, nullptr);
		EXPECT_EQ(n->sibling, nullptr);
		EXPECT_EQ(n->start, 0u);
		EXPECT_EQ(n->child, nullptr);
	}
	EXPECT_EQ(a.end, 0xffu);
	EXPECT_EQ(a1.end, 0xfu);
	// a1 comes before a, so children are released before their parent, and the lines show the old
	// addresses, so each is logged before its range is moved.
	EXPECT_EQ(host::log_lines(),
		  (std::vector<host::LogLine>{ { 7, "release child resource [io  0x0140-0x014f]" },
					       { 7, "release child resource [io  0x0100-0x01ff]" },
					       { 7, "release child resource [io  0x0300-0x03ff]" } }));
}

// Only the parts of the range that nobody holds get new nodes. For 0x180-0x27f the piece up to
// 0x1ff belongs to a, which leaves 0x200-0x27f; a range inside a adds nothing. A range past the
// root is cut to 0xffff with two messages, and one wholly outside is dropped with one.
TEST_F(TreeTest, ReserveRegionWithSplitFillsTheGaps)
{
	struct Case {
		const char *what;
		Span range;
		Tree after;
		std::vector<host::LogLine> log;
	} cases[] = {
		{ "around two claims", { 0x0, 0x4ff },
		  { "0:0-ff:buf", "0:100-1ff:a", "0:200-2ff:buf", "0:300-3ff:b", "0:400-4ff:buf" }, {} },
		{ "inside a claim", { 0x120, 0x130 }, { "0:100-1ff:a", "0:300-3ff:b" }, {} },
		{ "tail of a claim onwards", { 0x180, 0x27f },
		  { "0:100-1ff:a", "0:200-27f:buf", "0:300-3ff:b" }, {} },
		{ "clipped to the root", { 0xff00, 0x1ffff },
		  { "0:100-1ff:a", "0:300-3ff:b", "0:ff00-ffff:buf" },
		  { { 3, "resource: requested range [0xff00-0x1ffff] not in root [io  0x0000-0xffff flags 0x100]" },
		    { 3, "resource: fixing request to [0xff00-0xffff]" } } },
		{ "outside the root", { 0x20000, 0x2ffff }, { "0:100-1ff:a", "0:300-3ff:b" },
		  { { 3, "resource: requested range [0x20000-0x2ffff] not in root [io  0x0000-0xffff flags 0x100]" } } },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		host::reset_log();
		long live = slab_host_live_objects();
		struct resource r = make_res(0, 0xffff, "root", IORES_F_IO);
		struct resource a = make_res(0x100, 0x1ff, "a", IORES_F_IO);
		struct resource b = make_res(0x300, 0x3ff, "b", IORES_F_IO);
		ASSERT_EQ(request_resource(&r, &a), 0);
		ASSERT_EQ(request_resource(&r, &b), 0);

		reserve_region_with_split(&r, c.range.start, c.range.end, "buf");
		EXPECT_EQ(tree_of(&r), c.after);
		EXPECT_EQ(host::log_lines(), c.log);
		// However many lines a case logs, the stack is dumped once, and not at all when the range
		// lies within the root.
		EXPECT_EQ(host::stack_dumps(), c.log.empty() ? 0 : 1);
		for (struct resource *p = r.child, *next; p; p = next) {
			next = p->sibling;
			if (p != &a && p != &b) {
				// These nodes carry the busy flag alone and do not take IORES_F_IO from the root,
				// unlike regions from __request_region.
				EXPECT_EQ(p->flags, (unsigned long)IORES_F_BUSY);
				free_resource(p);
			}
		}
		EXPECT_EQ(slab_host_live_objects(), live);
	}
}

/* Nodes that did not come from the allocator are kept for reuse instead of being freed. */
struct resource boot_node;

TEST(ResourceStorage, BootNodesAreRecycled)
{
	boot_node = make_res(1, 2, "boot", IORES_F_MEM);
	long live = slab_host_live_objects();
	// A null pointer is accepted and does nothing.
	free_resource(nullptr);
	free_resource(&boot_node);
	// The count stays the same, so the boot node was not handed to the slab allocator, which never
	// owned it.
	EXPECT_EQ(slab_host_live_objects(), live);

	struct resource *r = alloc_resource(GFP_KERNEL);
	EXPECT_EQ(r, &boot_node);
	// The node went in with start 1 and the name "boot"; it has to come out cleared, like a fresh
	// one.
	EXPECT_EQ(r->start, 0u);
	EXPECT_EQ(r->name, nullptr);

	/* The list is empty again: the next node is a fresh one. */
	struct resource *s = alloc_resource(GFP_KERNEL);
	ASSERT_NE(s, nullptr);
	EXPECT_NE(s, &boot_node);
	EXPECT_EQ(slab_host_live_objects(), live + 1);
	// Only s is given back. r is boot_node and stays out, which leaves the list of reusable nodes
	// empty.
	free_resource(s);
	EXPECT_EQ(slab_host_live_objects(), live);
}

} // namespace
