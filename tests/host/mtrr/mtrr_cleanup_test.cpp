/*
 * Boots the fake processor with chosen firmware ranges and checks what the clean-up and the
 * trimming make of them. Tests plant registers with firmware(), set option variables, call boot(),
 * and then compare the reference copy, the MSRs and the log. Options have to be set between
 * reset(), which restores their defaults, and boot(), which acts on them. Trimming is called
 * separately after boot() with the end of memory as a page number, and its requests are read back
 * from the recorded e820 updates.
 */
#include "mtrr_fixture.h"

namespace {

/* Firmware's typical layout: write-back blocks with a hole below 4 GiB. */
const std::vector<FwRange> HOLE_BELOW_4G = {
	{ 0, 2 * GiB, WB },
	{ 2 * GiB, 2 * GiB, WB },
	{ 3584 * MiB, 512 * MiB, UC },
	{ 4 * GiB, 512 * MiB, WB },
	{ 4608 * MiB, 512 * MiB, WB },
};

/* The same RAM in three registers: one 4 GiB block, the hole, 1 GiB above. */
const std::vector<FwRange> HOLE_BELOW_4G_CLEAN = {
	{ 0, 4 * GiB, WB },
	{ 3584 * MiB, 512 * MiB, UC },
	{ 4 * GiB, 1 * GiB, WB },
};

// Matches any part of a line, unlike logged(), which wants the whole line to be equal.
int count_lines_containing(const std::string &needle)
{
	int n = 0;
	for (const auto &l : mtrr_log::all())
		n += l.text.find(needle) != std::string::npos;
	return n;
}

// The option parsers take a writable char pointer, so literals are copied first. The buffer is
// shared: a second call overwrites the first result, and text beyond 63 characters is cut.
char *arg(const char *s)
{
	static char buf[64];
	snprintf(buf, sizeof(buf), "%s", s);
	return buf;
}

} // namespace

class MtrrCleanup : public MtrrBoot {
protected:
	// Compares all eight registers by position, so the order of want matters and registers past
	// its end must be unused.
	void expect_layout(const std::vector<FwRange> &want)
	{
		for (unsigned i = 0; i < 8; i++) {
			FwRange w = i < want.size() ? want[i] : FwRange{ 0, 0, 0 };
			EXPECT_EQ(ref_var(i), w) << "register " << i;
		}
	}
};

TEST_F(MtrrCleanup, SearchFindsSmallestLosslessLayout)
{
	firmware(UC, HOLE_BELOW_4G);
	enable_mtrr_cleanup = 1;
	boot();

	EXPECT_EQ(changed_by_mtrr_cleanup, 1);
	// Write-back covers 0 to 5 GiB, or 5120M, and the uncachable hole takes 512M of it, which
	// leaves 4608M.
	EXPECT_TRUE(logged("total RAM covered: 4608M"));
	EXPECT_TRUE(logged("Found optimal setting for mtrr clean up"));
	EXPECT_TRUE(logged(" gran_size: 64K \tchunk_size: 1G \tnum_reg: 3  \tlose cover RAM: 0G"));
	EXPECT_TRUE(logged("original variable MTRRs"));
	EXPECT_TRUE(logged("reg 2, base: 3584MB, range: 512MB, type UC"));
	EXPECT_TRUE(logged("New variable MTRRs"));
	EXPECT_TRUE(logged("reg 0, base: 0GB, range: 4GB, type WB"));
	expect_layout(HOLE_BELOW_4G_CLEAN);

	/* The processor got the new layout, unused registers cleared. */
	EXPECT_EQ(fake_msr_read(MSR_MTRRphysBase(2)), 4 * GiB | WB);
	// Firmware had used registers 0 to 4 and the new layout needs three, so the valid bit (0x800)
	// must be gone from 3 and 4.
	EXPECT_EQ(fake_msr_read(MSR_MTRRphysMask(3)) & 0x800, 0u);
	EXPECT_EQ(fake_msr_read(MSR_MTRRphysMask(4)) & 0x800, 0u);
	/* The lookup answers from the new layout. */
	uint8_t uniform;
	// 3700 MiB lies in the hole, where write-back and uncachable overlap and uncachable wins. 4200
	// MiB lies in the 1 GiB block above 4 GiB.
	EXPECT_EQ(mtrr_type_lookup(3700 * MiB, 3700 * MiB + 4096, &uniform), UC);
	EXPECT_EQ(mtrr_type_lookup(4200 * MiB, 4200 * MiB + 4096, &uniform), WB);
	/* No warnings about inconsistent processors after a rewrite. */
	mtrr_log::reset();
	// Sets by hand the change bit that would otherwise report differing variable ranges, so the
	// empty log shows that the rewrite silences the message.
	smp_changes_mask = MTRR_CHANGE_MASK_VARIABLE;
	mtrr_init_finialize();
	EXPECT_TRUE(mtrr_log::all().empty());
}

TEST_F(MtrrCleanup, GivenSizes)
{
	struct Case {
		const char *gran, *chunk;
		// True when the given pair is rejected and the search has to choose instead.
		bool searched;
	} cases[] = {
		{ "64K", "1G", false },   /* lossless pair: used as it is */
		{ "1G", "1G", true },     /* loses 512 MiB: search instead */
		{ "512", "1G", true },    /* below 1 KiB: no block size, search instead */
		{ "64K", "1000", true },  /* likewise for the chunk */
		{ "64K", "64K", false },  /* lossless with four registers */
	};
	// The layout check after the loop looks at the state the last case left behind, so the 64K/64K
	// pair must stay last. For the 1G/1G pair, RAM below the hole ends at 3584 MiB; whole
	// gigabytes reach just 3 GiB, hence the 512 MiB loss.
	for (const auto &c : cases) {
		reset();
		firmware(UC, HOLE_BELOW_4G);
		ASSERT_EQ(enable_mtrr_cleanup_setup(nullptr), 0);
		ASSERT_EQ(parse_mtrr_gran_size_opt(arg(c.gran)), 0);
		ASSERT_EQ(parse_mtrr_chunk_size_opt(arg(c.chunk)), 0);
		boot();
		EXPECT_EQ(changed_by_mtrr_cleanup, 1) << c.gran << c.chunk;
		EXPECT_EQ(logged("invalid mtrr_gran_size or mtrr_chunk_size, will find optimal one"),
			  c.searched) << c.gran << c.chunk;
		EXPECT_EQ(logged("Found optimal setting for mtrr clean up"), c.searched);
		if (c.searched)
			expect_layout(HOLE_BELOW_4G_CLEAN);
	}
	/* Four registers: 2G + 1G + 512M below the hole, 1G above. */
	expect_layout({ { 0, 2 * GiB, WB }, { 2 * GiB, 1 * GiB, WB }, { 3 * GiB, 512 * MiB, WB },
			{ 4 * GiB, 1 * GiB, WB } });
}

// Each case breaks one condition for a rewrite, and the firmware ranges must then come through
// boot() unchanged.
TEST_F(MtrrCleanup, LayoutsThatAreLeftAlone)
{
	struct Case {
		const char *why;
		int enable;
		uint8_t def_type;
		std::vector<FwRange> vars;
	} cases[] = {
		{ "not enabled", 0, UC, HOLE_BELOW_4G },
		{ "default write-back", 1, WB, HOLE_BELOW_4G },
		{ "no uncachable range", 1, UC, { { 0, 2 * GiB, WB }, { 2 * GiB, 1 * GiB, WB } } },
		{ "write-combining range", 1, UC, { { 0, 4 * GiB, WB }, { 3 * GiB, 1 * GiB, UC }, { 2 * GiB, 256 * MiB, WC } } },
		{ "write-through range", 1, UC, { { 0, 4 * GiB, WB }, { 3 * GiB, 1 * GiB, UC }, { 2 * GiB, 256 * MiB, WT } } },
	};
	for (const auto &c : cases) {
		reset();
		firmware(c.def_type, c.vars);
		enable_mtrr_cleanup = c.enable;
		mtrr_chunk_size = 1 * GiB;	/* the other options change nothing */
		mtrr_gran_size = 64 * KiB;
		boot();
		EXPECT_EQ(changed_by_mtrr_cleanup, 0) << c.why;
		EXPECT_FALSE(logged("original variable MTRRs")) << c.why;
		for (unsigned i = 0; i < c.vars.size(); i++)
			EXPECT_EQ(ref_var(i), c.vars[i]) << c.why;
	}
}

// With eight registers, a spare count of 5 leaves three, exactly what the best layout needs, while
// 6 leaves two and the search fails. The strings also cover hexadecimal and octal input.
TEST_F(MtrrCleanup, SpareRegistersLimitTheLayout)
{
	struct Case {
		const char *spare;
		unsigned long clamped;
		bool found;
	} cases[] = {
		{ "100", 7, false },  /* clamped: one register left, three needed */
		{ "5", 5, true },     /* three left */
		{ "0x6", 6, false },  /* two left */
		{ "010", 7, false },  /* octal 8, clamped */
	};
	for (const auto &c : cases) {
		reset();
		firmware(UC, HOLE_BELOW_4G);
		enable_mtrr_cleanup = 1;
		ASSERT_EQ(parse_mtrr_spare_reg(arg(c.spare)), 0);
		boot();
		EXPECT_EQ(nr_mtrr_spare_reg, c.clamped) << c.spare;
		EXPECT_EQ(changed_by_mtrr_cleanup, c.found ? 1 : 0) << c.spare;
		// Both failure messages must appear when no layout fits and stay away when one does.
		EXPECT_EQ(logged("mtrr_cleanup: can not find optimal value"), !c.found) << c.spare;
		EXPECT_EQ(logged("please specify mtrr_gran_size/mtrr_chunk_size"), !c.found) << c.spare;
		if (!c.found) {
			/* Every evaluated layout is shown, and the firmware's stays. */
			EXPECT_EQ(count_lines_containing("gran_size: "), 136) << c.spare;
			expect_layout(HOLE_BELOW_4G);
		}
	}
}

TEST_F(MtrrCleanup, OptionParsing)
{
	// A missing size is an error, whereas a missing spare count further down returns 0 and leaves
	// the fixture's value of 1 in place.
	EXPECT_EQ(parse_mtrr_chunk_size_opt(nullptr), -EINVAL);
	EXPECT_EQ(parse_mtrr_gran_size_opt(nullptr), -EINVAL);
	struct {
		const char *text;
		uint64_t value;
	} sizes[] = { { "512M", 512 * MiB }, { "2G", 2 * GiB }, { "64k", 64 * KiB }, { "4096", 4096 } };
	for (const auto &c : sizes) {
		EXPECT_EQ(parse_mtrr_chunk_size_opt(arg(c.text)), 0);
		EXPECT_EQ(mtrr_chunk_size, c.value) << c.text;
		EXPECT_EQ(parse_mtrr_gran_size_opt(arg(c.text)), 0);
		EXPECT_EQ(mtrr_gran_size, c.value) << c.text;
	}
	EXPECT_EQ(parse_mtrr_spare_reg(nullptr), 0);
	EXPECT_EQ(nr_mtrr_spare_reg, 1u);
	enable_mtrr_cleanup_setup(nullptr);
	EXPECT_EQ(enable_mtrr_cleanup, 1);
	disable_mtrr_cleanup_setup(nullptr);
	EXPECT_EQ(enable_mtrr_cleanup, 0);
	disable_mtrr_trim_setup(nullptr);
	EXPECT_EQ(disable_mtrr_trim, 1);
}

// Register 1 marks 0 to 2 MiB uncachable. Just the second of those two megabytes is subtracted, so
// 2048M becomes 2047M.
TEST_F(MtrrCleanup, StrangeUncachableEntryBelow1M)
{
	firmware(UC, { { 0, 2 * GiB, WB }, { 0, 2 * MiB, UC } });
	enable_mtrr_cleanup = 1;
	boot();
	EXPECT_TRUE(logged("WARNING: BIOS bug: VAR MTRR 1 contains strange UC entry under 1M, check with your system vendor!"));
	/* Only the part above 1 MiB is a hole: the first 1 MiB stays covered. */
	EXPECT_TRUE(logged("total RAM covered: 2047M"));
}

/* --- trimming --- */

struct Trim {
	// Both in bytes, like the recorded e820 updates they are compared with.
	uint64_t start, size;
};

// Memory from 0 to end that no write-back range covers should be turned from RAM into reserved.
// For "head and tail", write-back spans 1 to 2 GiB and memory ends at 3 GiB, so two pieces of 1
// GiB go and the message says 2048MB. In "covered" the uncachable range starts where memory ends,
// so nothing is lost.
TEST_F(MtrrCleanup, TrimUncachedMemory)
{
	struct Case {
		const char *why;
		uint8_t def_type;
		std::vector<FwRange> vars;
		uint64_t end;
		// Besides the return value, this is the expected number of update_e820() calls and of
		// back-trace warnings, since a trim causes one of each.
		int ret;
		std::vector<Trim> trims;
		const char *msg;
	} cases[] = {
		{ "tail not covered", UC, { { 0, 4 * GiB, WB }, { 4 * GiB, 1 * GiB, WB } }, 6 * GiB, 1,
		  { { 5 * GiB, 1 * GiB } },
		  "WARNING: BIOS bug: CPU MTRRs don't cover all of memory, losing 1024MB of RAM." },
		{ "hole in the middle", UC, { { 0, 4 * GiB, WB }, { 2 * GiB, 512 * MiB, UC } }, 4 * GiB, 1,
		  { { 2 * GiB, 512 * MiB } },
		  "WARNING: BIOS bug: CPU MTRRs don't cover all of memory, losing 512MB of RAM." },
		{ "head and tail", UC, { { 1 * GiB, 1 * GiB, WB } }, 3 * GiB, 1,
		  { { 0, 1 * GiB }, { 2 * GiB, 1 * GiB } },
		  "WARNING: BIOS bug: CPU MTRRs don't cover all of memory, losing 2048MB of RAM." },
		{ "covered", UC, { { 0, 4 * GiB, WB }, { 3 * GiB, 1 * GiB, UC } }, 3 * GiB, 0, {}, nullptr },
		{ "all blank", UC, {}, 4 * GiB, 0, {}, "CPU MTRRs all blank - virtualized system." },
		{ "write-combining range", UC, { { 0, 1 * GiB, WB }, { 3 * GiB, 1 * GiB, WC } }, 4 * GiB, 0, {}, nullptr },
		{ "default write-back", WB, { { 0, 1 * GiB, WB } }, 4 * GiB, 0, {}, nullptr },
		{ "all write-back taken by uncachable", UC, { { 1 * GiB, 1 * GiB, WB }, { 1 * GiB, 1 * GiB, UC } }, 4 * GiB, 0, {}, nullptr },
	};
	for (const auto &c : cases) {
		reset();
		firmware(c.def_type, c.vars);
		boot();
		// Drops the boot messages and warnings so that the checks below see just what trimming
		// produced.
		mtrr_log::reset();
		EXPECT_EQ(mtrr_trim_uncached_memory(c.end >> 12), c.ret) << c.why;
		// Stops the test on a wrong count, so the loop does not compare entries that were not
		// recorded.
		ASSERT_EQ(fake_nr_e820_updates, (int)c.trims.size()) << c.why;
		for (size_t i = 0; i < c.trims.size(); i++) {
			EXPECT_EQ(fake_e820_updates[i].start, c.trims[i].start) << c.why;
			EXPECT_EQ(fake_e820_updates[i].size, c.trims[i].size) << c.why;
			EXPECT_EQ(fake_e820_updates[i].old_type, (unsigned)E820_RAM) << c.why;
			EXPECT_EQ(fake_e820_updates[i].new_type, (unsigned)E820_RESERVED) << c.why;
		}
		if (c.msg)
			EXPECT_TRUE(logged(c.msg)) << c.why;
		EXPECT_EQ(fake_update_e820_calls, c.ret) << c.why;
		EXPECT_EQ(logged("update e820 for mtrr"), c.ret == 1) << c.why;
		EXPECT_EQ(mtrr_log::warning_count(), c.ret) << c.why;
	}
}

TEST_F(MtrrCleanup, TrimSwitchesAndRewrittenLayout)
{
	/* Turned off: nothing happens. */
	firmware(UC, { { 0, 1 * GiB, WB } });
	boot();
	// Set after boot(), because reset() clears the switch. The same ranges and memory end give a
	// return of 1 further down, so the switch alone makes the difference here.
	disable_mtrr_trim = 1;
	EXPECT_EQ(mtrr_trim_uncached_memory((2 * GiB) >> 12), 0);
	EXPECT_EQ(fake_nr_e820_updates, 0);

	/* After the clean-up rewrote the layout: trimmed without a back trace. */
	reset();
	firmware(UC, { { 0, 1 * GiB, WB } });
	boot();
	// Set by hand, as this layout has no uncachable range and the clean-up would leave it alone.
	// The trim must still happen, but without the warning.
	changed_by_mtrr_cleanup = 1;
	mtrr_log::reset();
	EXPECT_EQ(mtrr_trim_uncached_memory((2 * GiB) >> 12), 1);
	EXPECT_EQ(mtrr_log::warning_count(), 0);

	/* AMD: RAM between 4 GiB and TOP_MEM2 is write-back without a range. */
	reset();
	firmware(UC, { { 0, 4 * GiB, WB } });
	// Has to follow reset(), which puts the Intel processor back, and come before boot(), which
	// identifies the processor.
	fake_cpu = { X86_VENDOR_AMD, 0x10, 2, 0, true, true, true, 48 };
	fake_msr_write(MSR_K8_SYSCFG, (1u << 21) | (1u << 22));
	fake_msr_write(MSR_K8_TOP_MEM2, 8 * GiB);
	boot();
	EXPECT_EQ(mtrr_trim_uncached_memory((8 * GiB) >> 12), 0);
	EXPECT_EQ(fake_nr_e820_updates, 0);
}
