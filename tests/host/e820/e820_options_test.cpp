/* "mem=" and "memmap=": user edits of the firmware map, checked when option parsing ends. */
#include "e820_fixture.h"

#include <cerrno>
#include <cstring>

namespace {

struct OptionCase {
	const char *name;
	const char *option;	/* "mem" or "memmap" */
	const char *value;	/* nullptr: option given without a value */
	int ret;
	bool user_map;		/* the map counts as user-defined afterwards */
	std::vector<Range> after;
};

int run_option(const char *option, const char *value)
{
	if (!value)
		return strcmp(option, "mem") == 0 ? parse_memopt(nullptr) : parse_memmap_opt(nullptr);
	/* Handlers cut their argument up in place, as they do on the boot command line copy. */
	std::vector<char> buf(value, value + strlen(value) + 1);
	return strcmp(option, "mem") == 0 ? parse_memopt(buf.data()) : parse_memmap_opt(buf.data());
}

} // namespace

[[maybe_unused]] void PrintTo(const OptionCase &c, std::ostream *os) { *os << c.name; }

class MemOptionTest : public E820Test, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(MemOptionTest, EditsMap)
{
	const OptionCase &c = GetParam();
	set_map(e820, pc_map());
	set_map(e820_saved, pc_map());

	EXPECT_EQ(run_option(c.option, c.value), c.ret);
	EXPECT_EQ(userdef != 0, c.user_map);

	host::reset_log();
	finish_e820_parsing();
	EXPECT_EQ(map_of(e820), c.after);
	EXPECT_EQ(log_has(6, "e820: user-defined physical RAM map:"), c.user_map);
}

INSTANTIATE_TEST_SUITE_P(
	Options, MemOptionTest,
	::testing::Values(
		OptionCase{ "MemOneGig", "mem", "1G", 0, true,
			    { span(0, 0x9fc00, RAM), span(0x9fc00, 0xa0000, RESERVED),
			      span(0xf0000, 0x100000, RESERVED), span(1 * MiB, 1 * GiB, RAM),
			      span(3 * GiB, 4 * GiB, RESERVED) } },
		OptionCase{ "MemBelowLowRam", "mem", "512K", 0, true,
			    { span(0, 512 * KiB, RAM), span(0x9fc00, 0xa0000, RESERVED),
			      span(0xf0000, 0x100000, RESERVED), span(3 * GiB, 4 * GiB, RESERVED) } },
		OptionCase{ "MemHex", "mem", "0x80000000", 0, true,
			    { span(0, 0x9fc00, RAM), span(0x9fc00, 0xa0000, RESERVED),
			      span(0xf0000, 0x100000, RESERVED), span(1 * MiB, 2 * GiB, RAM),
			      span(3 * GiB, 4 * GiB, RESERVED) } },
		OptionCase{ "MemAboveRam", "mem", "8G", 0, true, pc_map() },
		OptionCase{ "MemNoValue", "mem", nullptr, -EINVAL, false, pc_map() },
		OptionCase{ "MemZero", "mem", "0", -EINVAL, true, pc_map() },
		OptionCase{ "MemNotANumber", "mem", "lots", -EINVAL, true, pc_map() },
		OptionCase{ "MemNopentium", "mem", "nopentium", -EINVAL, false, pc_map() },
		OptionCase{ "MemmapNoValue", "memmap", nullptr, 0, false, pc_map() },
		OptionCase{ "MemmapExactmap", "memmap", "exactmap,640K@0,1G@1M", 0, true,
			    { span(0, 640 * KiB, RAM), span(1 * MiB, 1 * GiB + 1 * MiB, RAM) } },
		OptionCase{ "MemmapReservedInsideRam", "memmap", "64M$0x20000000", 0, true,
			    { span(0, 0x9fc00, RAM), span(0x9fc00, 0xa0000, RESERVED),
			      span(0xf0000, 0x100000, RESERVED), span(1 * MiB, 0x20000000, RAM),
			      span(0x20000000, 0x24000000, RESERVED), span(0x24000000, 3 * GiB, RAM),
			      span(3 * GiB, 4 * GiB, RESERVED), span(4 * GiB, 6 * GiB, RAM) } },
		OptionCase{ "MemmapAcpi", "memmap", "16M#0x30000000", 0, true,
			    { span(0, 0x9fc00, RAM), span(0x9fc00, 0xa0000, RESERVED),
			      span(0xf0000, 0x100000, RESERVED), span(1 * MiB, 0x30000000, RAM),
			      span(0x30000000, 0x31000000, ACPI), span(0x31000000, 3 * GiB, RAM),
			      span(3 * GiB, 4 * GiB, RESERVED), span(4 * GiB, 6 * GiB, RAM) } },
		OptionCase{ "MemmapLegacyPmem", "memmap", "2G!6G", 0, true,
			    { span(0, 0x9fc00, RAM), span(0x9fc00, 0xa0000, RESERVED),
			      span(0xf0000, 0x100000, RESERVED), span(1 * MiB, 3 * GiB, RAM),
			      span(3 * GiB, 4 * GiB, RESERVED), span(4 * GiB, 6 * GiB, RAM),
			      span(6 * GiB, 8 * GiB, PRAM) } },
		/* RAM the firmware map does not know of is not added: the machine lacks it. */
		OptionCase{ "MemmapRamAtBeyondFirmware", "memmap", "1G@6G", 0, true, pc_map() },
		OptionCase{ "MemmapRamAtPartlyBeyond", "memmap", "exactmap,640K@0,2G@5G", 0, true,
			    { span(0, 640 * KiB, RAM), span(5 * GiB, 6 * GiB, RAM) } },
		OptionCase{ "MemmapRamAtHugeFromZero", "memmap", "99999G@0", 0, true, pc_map() },
		OptionCase{ "MemmapRamAtOverflowing", "memmap", "0xffffffffffffffff@4G", 0, true, pc_map() },
		/* A range past the top of the address space ends there instead of spoiling the map. */
		OptionCase{ "MemmapReservedOverflowing", "memmap", "0xffffffffffffffff$4G", 0, true,
			    { span(0, 0x9fc00, RAM), span(0x9fc00, 0xa0000, RESERVED),
			      span(0xf0000, 0x100000, RESERVED), span(1 * MiB, 3 * GiB, RAM),
			      span(3 * GiB, ~0ULL, RESERVED) } },
		OptionCase{ "MemmapAcpiOverflowing", "memmap", "8E#0xfffff00000000000", 0, true,
			    { span(0, 0x9fc00, RAM), span(0x9fc00, 0xa0000, RESERVED),
			      span(0xf0000, 0x100000, RESERVED), span(1 * MiB, 3 * GiB, RAM),
			      span(3 * GiB, 4 * GiB, RESERVED), span(4 * GiB, 6 * GiB, RAM),
			      span(0xfffff00000000000ULL, ~0ULL, ACPI) } },
		OptionCase{ "MemmapSizeOnlyActsLikeMem", "memmap", "2G", 0, true,
			    { span(0, 0x9fc00, RAM), span(0x9fc00, 0xa0000, RESERVED),
			      span(0xf0000, 0x100000, RESERVED), span(1 * MiB, 2 * GiB, RAM),
			      span(3 * GiB, 4 * GiB, RESERVED) } },
		/* A piece that is not a size is skipped; the others still apply. */
		OptionCase{ "MemmapBadPieceSkipped", "memmap", "junk,64M$0x20000000,,@5", 0, true,
			    { span(0, 0x9fc00, RAM), span(0x9fc00, 0xa0000, RESERVED),
			      span(0xf0000, 0x100000, RESERVED), span(1 * MiB, 0x20000000, RAM),
			      span(0x20000000, 0x24000000, RESERVED), span(0x24000000, 3 * GiB, RAM),
			      span(3 * GiB, 4 * GiB, RESERVED), span(4 * GiB, 6 * GiB, RAM) } },
		OptionCase{ "MemmapOnlyJunk", "memmap", "junk", 0, false, pc_map() },
		/* A suffix without digits is no size, and a malformed piece changes nothing. */
		OptionCase{ "MemmapGarbage", "memmap", "garbage", 0, false, pc_map() },
		OptionCase{ "MemmapSuffixOnly", "memmap", "k", 0, false, pc_map() },
		OptionCase{ "MemmapSuffixThenText", "memmap", "Mfoo", 0, false, pc_map() },
		OptionCase{ "MemmapZeroLimit", "memmap", "0", 0, false, pc_map() },
		OptionCase{ "MemmapUnknownSeparator", "memmap", "64M%0x20000000", 0, false, pc_map() },
		OptionCase{ "MemmapNoStart", "memmap", "64M$", 0, false, pc_map() },
		OptionCase{ "MemmapStartNotANumber", "memmap", "64M$k", 0, false, pc_map() },
		OptionCase{ "MemmapTrailingText", "memmap", "64M$0x20000000x", 0, false, pc_map() },
		OptionCase{ "MemSuffixOnly", "mem", "k", -EINVAL, true, pc_map() }),
	[](const ::testing::TestParamInfo<OptionCase> &i) { return std::string(i.param.name); });

/* Every ignored piece says why. */
TEST_F(E820Test, MalformedMemmapPiecesAreReported)
{
	set_map(e820, pc_map());
	set_map(e820_saved, pc_map());
	run_option("memmap", "k,64M%1G,64M$,0,64M$0x20000000x,1G@6G");
	EXPECT_EQ(log_texts(4), (std::vector<std::string>{
					"e820: memmap=k ignored: no size",
					"e820: memmap=64M%1G ignored: '%' is none of @ # $ !",
					"e820: memmap=64M$ ignored: no start address after '$'",
					"e820: memmap=0 ignored: a limit of 0 leaves no RAM",
					"e820: memmap=64M$0x20000000x ignored: unexpected 'x' after the start address",
					"e820: memmap=: [mem 0x0000000180000000-0x00000001bfffffff] is not in the firmware map, not added as RAM",
				}));
}

/* The holes of the firmware map inside a declared range are named, the rest is taken. */
TEST_F(E820Test, MemmapRamAtReportsEachHole)
{
	set_map(e820, pc_map());
	set_map(e820_saved, pc_map());
	run_option("memmap", "exactmap,1M@0");
	EXPECT_EQ(log_texts(4), (std::vector<std::string>{
					"e820: memmap=: [mem 0x00000000000a0000-0x00000000000effff] is not in the firmware map, not added as RAM",
				}));
	finish_e820_parsing();
	EXPECT_EQ(map_of(e820), (std::vector<Range>{ span(0, 0xa0000, RAM), span(0xf0000, 0x100000, RAM) }));
}

TEST_F(E820Test, MemNopentiumWarns)
{
	run_option("mem", "nopentium");
	EXPECT_TRUE(log_has(4, "mem=nopentium ignored! (only supported on x86_32)"));
}

/* exactmap throws the firmware map away but a crash kernel still needs the old memory size. */
TEST_F(E820Test, ExactmapRemembersEndOfRam)
{
	set_map(e820, pc_map());
	run_option("memmap", "exactmap");
	EXPECT_EQ(saved_max_pfn, (6 * GiB) >> 12);
	EXPECT_EQ(e820->nr_map, 0u);
}

TEST_F(E820Test, UserMapIsPrintedWithUserPrefix)
{
	set_map(e820, pc_map());
	set_map(e820_saved, pc_map());
	run_option("memmap", "exactmap,640K@0,1G@1M");
	host::reset_log();

	finish_e820_parsing();

	EXPECT_EQ(log_texts(6), (std::vector<std::string>{
					"e820: user-defined physical RAM map:",
					"user: [mem 0x0000000000000000-0x000000000009ffff] usable",
					"user: [mem 0x0000000000100000-0x00000000400fffff] usable",
				}));
}

/* One range is not a map: refusing to boot beats booting on a map the user got wrong. */
TEST_F(E820Test, SingleEntryUserMapPanics)
{
	set_map(e820, pc_map());
	set_map(e820_saved, pc_map());
	run_option("memmap", "exactmap,1G@1M");
	EXPECT_DEATH(
		{
			finish_e820_parsing();
		},
		"Kernel panic - not syncing: Invalid user supplied memory map");
}

/* The log may reach no console yet, so the reason goes to the early console before panicking. */
TEST_F(E820Test, SingleEntryUserMapReportsOnEarlyConsole)
{
	set_map(e820, pc_map());
	set_map(e820_saved, pc_map());
	run_option("memmap", "exactmap,1G@1M");
	EXPECT_DEATH(
		{
			finish_e820_parsing();
		},
		"early console: Invalid user supplied memory map");
}

TEST_F(E820Test, NoUserEditsLeavesMapAlone)
{
	set_map(e820, { span(1 * MiB, 2 * MiB, RAM), span(0, 1 * MiB, RAM) });
	finish_e820_parsing();
	/* Not even sanitised: only user edits are checked here. */
	EXPECT_EQ(map_of(e820), (std::vector<Range>{ span(1 * MiB, 2 * MiB, RAM), span(0, 1 * MiB, RAM) }));
	EXPECT_TRUE(host::log_lines().empty());
}
