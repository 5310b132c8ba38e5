/*
 * Table-driven checks of two decisions taken when one task replaces another. plan_seg_load turns
 * the previous and next selector and base into up to three steps for a segment register, and
 * plan_io_bitmap turns the two bitmap lengths into byte counts to copy or deny. Each test walks
 * its table, asks for a plan and compares it field by field, with the row's text in the failure
 * message.
 */
#include <gtest/gtest.h>
#include "../../../arch/x86/kernel/process_plan.h"

namespace {

constexpr unsigned long BASE = 0x7f0000001000UL;
// The value is 99: descriptor index 12 in the upper bits, requested privilege level 3 in the low
// two. Selectors 0 to 3 are the null ones.
constexpr unsigned short TLS = 12 * 8 + 3; /* a TLS descriptor selector */

// want is filled by position, so the rows depend on the member order of seg_load_plan: user data
// selector first, selector load, base write.
struct SegCase {
	const char *what;
	unsigned short prev_index;
	unsigned long prev_base;
	unsigned short next_index;
	unsigned long next_base;
	bool null_seg_bug;
	seg_load_plan want;
};

const SegCase SEG_CASES[] = {
	{ "two tasks that never set FS: nothing loaded, no register written", 0, 0, 0, 0, false,
	  { false, false, false } },
	{ "next has an arch_prctl base: written to the base register", 0, 0, 0, BASE, false,
	  { false, false, true } },
	{ "same null selector, base restored: no selector load", 0, BASE, 0, BASE, false,
	  { false, false, true } },
	{ "from a descriptor selector to a null one with a base: selector loaded, base written",
	  TLS, 0, 0, BASE, false, { false, true, true } },
	{ "after a task with a base, one without: null load clears the base", 0, BASE, 0, 0, false,
	  { false, true, false } },
	{ "after a descriptor selector: null load", TLS, 0, 0, 0, false, { false, true, false } },
	{ "null-selector erratum: user data selector first, then the null one", 0, BASE, 0, 0, true,
	  { true, true, false } },
	{ "null-selector erratum even between tasks that never set FS", 0, 0, 0, 0, true,
	  { true, true, false } },
	{ "next uses a descriptor: its selector only, the base comes from it", 0, BASE, TLS, 0,
	  false, { false, true, false } },
	{ "selector 3 (null with RPL 3) counts as null", 0, 0, 3, 0, false, { false, true, false } },
};

TEST(ProcessPlan, SegmentLoads)
{
	for (const auto &c : SEG_CASES) {
		seg_load_plan got = plan_seg_load(c.prev_index, c.prev_base, c.next_index, c.next_base,
						  c.null_seg_bug);
		EXPECT_EQ(got.load_user_ds_first, c.want.load_user_ds_first) << c.what;
		EXPECT_EQ(got.load_selector, c.want.load_selector) << c.what;
		EXPECT_EQ(got.write_base, c.want.write_base) << c.what;
	}
}

struct IoCase {
	const char *what;
	bool prev_has;
	unsigned int prev_max;
	bool next_has;
	unsigned int next_max;
	io_bitmap_plan want;
};

// With a bitmap in next, the copy spans the longer of the two lengths: going from 0x2000 to 0x20
// bytes copies 0x2000, since a shorter copy would leave prev's permissions in the tail.
const IoCase IO_CASES[] = {
	{ "long bitmap to short one: the longer length is copied", true, 0x2000, true, 0x20, { 0x2000, 0 } },
	{ "short bitmap to long one", true, 0x20, true, 0x2000, { 0x2000, 0 } },
	{ "no bitmap to a bitmap", false, 0, true, 0x40, { 0x40, 0 } },
	{ "bitmap to none: prev's length denied again", true, 0x80, false, 0, { 0, 0x80 } },
	{ "neither has one", false, 0, false, 0, { 0, 0 } },
};

TEST(ProcessPlan, IoBitmap)
{
	for (const auto &c : IO_CASES) {
		io_bitmap_plan got = plan_io_bitmap(c.prev_has, c.prev_max, c.next_has, c.next_max);
		EXPECT_EQ(got.copy_bytes, c.want.copy_bytes) << c.what;
		EXPECT_EQ(got.deny_bytes, c.want.deny_bytes) << c.what;
	}
}

}  // namespace
