#include <gtest/gtest.h>
#include <algorithm>
#include <vector>
#include "../../../arch/x86/kernel/mmap_placement.h"

namespace {

constexpr unsigned long PAGE = 4096;
constexpr unsigned long GiB = 1UL << 30;
constexpr unsigned long TOP64 = 0x7ffffffff000UL;
constexpr unsigned long ENOMEM_ADDR = -PLACEMENT_ENOMEM;

/* An address space of sorted mappings, with the mapping core's gap searches. */
struct Space {
	std::vector<placement_vma> vmas;
	placement_space view{};
	int bottom_up_searches = 0;
	int top_down_searches = 0;

	Space(unsigned long mmap_base, unsigned long legacy_base)
	{
		view.mmap_base = mmap_base;
		view.mmap_legacy_base = legacy_base;
		view.find_vma = find_vma;
		view.unmapped_area = bottom_up;
		view.unmapped_area_topdown = top_down;
		view.priv = this;
	}

	void map(unsigned long start, unsigned long end, bool grows_down = false)
	{
		vmas.push_back({ start, end, grows_down });
		std::sort(vmas.begin(), vmas.end(),
			  [](const placement_vma &a, const placement_vma &b) { return a.start < b.start; });
	}

	static Space *of(const placement_space *s) { return static_cast<Space *>(s->priv); }

	static bool find_vma(const placement_space *s, unsigned long addr, placement_vma *out)
	{
		for (const placement_vma &v : of(s)->vmas)
			if (v.end > addr) {
				*out = v;
				return true;
			}
		return false;
	}

	/* The free ranges of [low, high). */
	std::vector<std::pair<unsigned long, unsigned long>> gaps(unsigned long low, unsigned long high) const
	{
		std::vector<std::pair<unsigned long, unsigned long>> out;
		unsigned long cur = low;
		for (const placement_vma &v : vmas) {
			if (v.end <= cur)
				continue;
			if (v.start >= high)
				break;
			if (v.start > cur)
				out.push_back({ cur, v.start });
			cur = std::max(cur, v.end);
		}
		if (cur < high)
			out.push_back({ cur, high });
		return out;
	}

	static unsigned long bottom_up(const placement_space *s, const vm_unmapped_area_info *info)
	{
		Space *sp = of(s);
		sp->bottom_up_searches++;
		for (auto [lo, hi] : sp->gaps(info->low_limit, info->high_limit)) {
			unsigned long a = lo + ((info->align_offset - lo) & info->align_mask);
			if (a >= lo && a < hi && hi - a >= info->length)
				return a;
		}
		return ENOMEM_ADDR;
	}

	static unsigned long top_down(const placement_space *s, const vm_unmapped_area_info *info)
	{
		Space *sp = of(s);
		sp->top_down_searches++;
		auto g = sp->gaps(info->low_limit, info->high_limit);
		for (auto it = g.rbegin(); it != g.rend(); ++it) {
			auto [lo, hi] = *it;
			if (hi - lo < info->length)
				continue;
			unsigned long a = hi - info->length;
			a -= (a - info->align_offset) & info->align_mask;
			if (a >= lo)
				return a;
		}
		return ENOMEM_ADDR;
	}
};

placement_task task64(bool randomize = false)
{
	placement_task t{};
	t.randomize = randomize;
	t.stack_guard_gap = 256 * PAGE;
	return t;
}

va_alignment no_alignment() { return { -1, 0, 0 }; }

unsigned long random_seven_pages(unsigned long start, unsigned long range)
{
	EXPECT_EQ(range, 0x02000000UL);
	return start + 7 * PAGE;
}

TEST(MmapPlacement, Map32BitWindow)
{
	Space s(TOP64 - 8 * GiB, TOP64 / 3);
	va_alignment va = no_alignment();
	placement_task t = task64();

	unsigned long a = placement_top_down(&s.view, &t, &va, 0, 16 * PAGE, 0, PLACEMENT_MAP_32BIT);
	EXPECT_GE(a, GiB);
	EXPECT_LE(a + 16 * PAGE, 2 * GiB);
	EXPECT_EQ(s.top_down_searches, 0) << "MAP_32BIT is placed bottom-up";

	/* A randomised task starts at a random page within 32 MiB of the window's start. */
	t = task64(true);
	t.randomize_page = random_seven_pages;
	EXPECT_EQ(placement_bottom_up(&s.view, &t, &va, 0, PAGE, 0, PLACEMENT_MAP_32BIT), GiB + 7 * PAGE);

	/* The window holds less than 2 GiB. */
	EXPECT_EQ(placement_top_down(&s.view, &t, &va, 0, 2 * GiB, 0, PLACEMENT_MAP_32BIT), ENOMEM_ADDR);
	EXPECT_EQ(placement_bottom_up(&s.view, &t, &va, 0, 2 * GiB + PAGE, 0, PLACEMENT_MAP_32BIT), ENOMEM_ADDR);

	/* A 32-bit task's MAP_32BIT means nothing special. */
	placement_task t32 = task64();
	t32.addr32 = true;
	Space s32(0xf7000000UL, 0x40000000UL);
	unsigned long b = placement_top_down(&s32.view, &t32, &va, 0, PAGE, 0, PLACEMENT_MAP_32BIT);
	EXPECT_EQ(b, 0xf7000000UL - PAGE);
}

struct HintCase {
	const char *what;
	unsigned long hint;
	unsigned long len;
	bool taken;
};

TEST(MmapPlacement, Hints)
{
	Space s(0x7f0000000000UL, 0x2aaaaaaab000UL);
	s.map(0x20000, 0x30000);
	/* A stack growing down, with its guard gap below it. */
	const unsigned long stack = 0x7ff000000000UL;
	s.map(stack, stack + 0x21000, true);
	va_alignment va = no_alignment();
	placement_task t = task64();
	const unsigned long gap = t.stack_guard_gap;

	const HintCase cases[] = {
		{ "free hint", 0x10000, PAGE, true },
		{ "hint rounded up to a page", 0x10001, PAGE, true },
		{ "hint running into a mapping", 0x1f000, 2 * PAGE, false },
		{ "hint inside a mapping", 0x25000, PAGE, false },
		{ "hint ending at the mapping", 0x1f000, PAGE, true },
		{ "hint ending in the stack guard gap", stack - gap - PAGE, 2 * PAGE, false },
		{ "hint ending at the guard gap", stack - gap - PAGE, PAGE, true },
		{ "hint past the top", TOP64 - PAGE, 2 * PAGE, false },
	};
	for (const HintCase &c : cases) {
		for (bool top_down : { false, true }) {
			unsigned long a = top_down ? placement_top_down(&s.view, &t, &va, c.hint, c.len, 0, 0)
						   : placement_bottom_up(&s.view, &t, &va, c.hint, c.len, 0, 0);
			unsigned long rounded = (c.hint + PAGE - 1) & ~(PAGE - 1);
			EXPECT_EQ(a == rounded, c.taken) << c.what << (top_down ? " (top-down)" : " (bottom-up)");
			EXPECT_FALSE(a & (PAGE - 1)) << c.what;
			if (!c.taken && a != ENOMEM_ADDR) {
				/* The search result overlaps nothing. */
				for (const placement_vma &v : s.vmas)
					EXPECT_TRUE(a + c.len <= v.start || a >= v.end) << c.what;
			}
		}
	}

	/* MAP_FIXED is the caller's business. */
	EXPECT_EQ(placement_bottom_up(&s.view, &t, &va, 0x25123, PAGE, 0, PLACEMENT_MAP_FIXED), 0x25123UL);
	EXPECT_EQ(placement_top_down(&s.view, &t, &va, 0x25123, PAGE, 0, PLACEMENT_MAP_FIXED), 0x25123UL);
}

TEST(MmapPlacement, SearchDirections)
{
	Space s(0x7f0000000000UL, 0x2aaaaaaab000UL);
	s.map(0x7f0000000000UL - 2 * PAGE, 0x7f0000000000UL);
	va_alignment va = no_alignment();
	placement_task t = task64();

	/* Top-down: just below the highest mapping under the base. */
	EXPECT_EQ(placement_top_down(&s.view, &t, &va, 0, PAGE, 0, 0), 0x7f0000000000UL - 3 * PAGE);
	/* Bottom-up: from the legacy base. */
	EXPECT_EQ(placement_bottom_up(&s.view, &t, &va, 0, PAGE, 0, 0), 0x2aaaaaaab000UL);
	/* Longer than the task's space. */
	EXPECT_EQ(placement_top_down(&s.view, &t, &va, 0, TOP64 + PAGE, 0, 0), ENOMEM_ADDR);
	EXPECT_EQ(placement_bottom_up(&s.view, &t, &va, 0, TOP64 + PAGE, 0, 0), ENOMEM_ADDR);
}

TEST(MmapPlacement, TopDownFallsBackToBottomUp)
{
	/* A huge stack limit left little room below the base; all of it is taken. */
	Space s(0x10000, 0x100000000UL);
	s.map(PAGE, 0x10000);
	va_alignment va = no_alignment();
	placement_task t = task64();

	EXPECT_EQ(placement_top_down(&s.view, &t, &va, 0, 4 * PAGE, 0, 0), 0x100000000UL);
	EXPECT_EQ(s.top_down_searches, 1);
	EXPECT_EQ(s.bottom_up_searches, 1);

	/* Nothing anywhere: both searches ran, then no memory. */
	s.map(0x100000000UL, TOP64);
	s.top_down_searches = s.bottom_up_searches = 0;
	EXPECT_EQ(placement_top_down(&s.view, &t, &va, 0, 4 * PAGE, 0, 0), ENOMEM_ADDR);
	EXPECT_EQ(s.top_down_searches, 1);
	EXPECT_EQ(s.bottom_up_searches, 1);
}

TEST(MmapPlacement, TaskSizes)
{
	struct {
		bool addr32, limit_3gb;
		unsigned long size;
	} const cases[] = { { false, false, TOP64 }, { false, true, TOP64 }, { true, false, 0xffffe000UL },
			    { true, true, 0xc0000000UL } };
	for (const auto &c : cases) {
		placement_task t = task64();
		t.addr32 = c.addr32;
		t.limit_3gb = c.limit_3gb;
		EXPECT_EQ(placement_task_size(&t), c.size);
		/* Top-down refuses what exceeds it; bottom-up searches up to it. */
		Space s(c.size, 0x40000000UL);
		va_alignment va = no_alignment();
		EXPECT_EQ(placement_top_down(&s.view, &t, &va, 0, c.size + PAGE, 0, 0), ENOMEM_ADDR);
		unsigned long a = placement_bottom_up(&s.view, &t, &va, 0, c.size - 0x40000000UL, 0, 0);
		EXPECT_EQ(a, 0x40000000UL);
	}
}

struct AlignCase {
	int flags;
	bool addr32, randomize;
	bool aligned;
};

TEST(MmapPlacement, AlignMask)
{
	const AlignCase cases[] = {
		{ -1, false, true, false }, { 0, false, true, false },     { ALIGN_VA_64, false, true, true },
		{ ALIGN_VA_64, true, true, false }, { ALIGN_VA_32, true, true, true }, { ALIGN_VA_32, false, true, false },
		{ 3, false, false, false },  { 3, true, true, true },
	};
	for (const AlignCase &c : cases) {
		va_alignment va = { c.flags, 0x7000, 0x3000 };
		placement_task t = task64(c.randomize);
		t.addr32 = c.addr32;
		EXPECT_EQ(placement_align_mask(&va, &t), c.aligned ? 0x7000UL : 0)
			<< "flags " << c.flags << " addr32 " << c.addr32 << " randomize " << c.randomize;
	}
}

TEST(MmapPlacement, FileMappingsAlignWithTheirOffset)
{
	va_alignment va = { 3, 0x7000, 0x3000 };
	placement_task t = task64(true);
	t.file = true;
	for (bool top_down : { false, true }) {
		for (unsigned long pgoff = 0; pgoff < 9; pgoff++) {
			Space s(0x7f0000000000UL - PAGE * 5, 0x2aaaaaaab000UL);
			unsigned long a = top_down ? placement_top_down(&s.view, &t, &va, 0, PAGE, pgoff, 0)
						   : placement_bottom_up(&s.view, &t, &va, 0, PAGE, pgoff, 0);
			EXPECT_EQ(a & 0x7000, ((pgoff << 12) + 0x3000) & 0x7000) << "pgoff " << pgoff;
		}
	}
	/* Anonymous mappings need only follow their offset. */
	t.file = false;
	Space s(0x7f0000000000UL - PAGE * 5, 0x2aaaaaaab000UL);
	EXPECT_EQ(placement_top_down(&s.view, &t, &va, 0, PAGE, 3, 0), 0x7f0000000000UL - 6 * PAGE);
}

TEST(MmapPlacement, AlignOption)
{
	struct {
		const char *value;
		int before;
		bool accepted;
		int after;
	} const cases[] = {
		{ "32", 3, true, ALIGN_VA_32 }, { "64", 3, true, ALIGN_VA_64 }, { "on", 0, true, 3 },
		{ "off", 3, true, 0 },          { "=off", 3, true, 0 },         { "onx", 3, false, 3 },
		{ "", 3, false, 3 },            { "128", 3, false, 3 },         { "on", -1, true, -1 },
	};
	for (const auto &c : cases) {
		va_alignment va = { c.before, 0x7000, 0x3000 };
		EXPECT_EQ(placement_parse_align_option(&va, c.value), c.accepted) << c.value;
		EXPECT_EQ(va.flags, c.after) << c.value;
	}

	/* "off" makes the mask 0 where alignment was on. */
	va_alignment va = { 3, 0x7000, 0x3000 };
	placement_task t = task64(true);
	ASSERT_NE(placement_align_mask(&va, &t), 0UL);
	placement_parse_align_option(&va, "off");
	EXPECT_EQ(placement_align_mask(&va, &t), 0UL);
}

TEST(MmapPlacement, VdsoAddress)
{
	va_alignment va = { 3, 0x7000, 0x3000 };
	const unsigned long cases[] = { 0x7fff00000000UL, 0x7fff00001000UL, 0x7fff00007000UL, 0x7fff00008000UL };
	for (unsigned long addr : cases) {
		unsigned long a = placement_align_addr(&va, addr);
		EXPECT_EQ(a & 0x7000, 0x3000UL);
		EXPECT_GE(a, addr);
		EXPECT_LT(a - addr, 0x8000UL + 0x3000UL);
	}
}

} // namespace
