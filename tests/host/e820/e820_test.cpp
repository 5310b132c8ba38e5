/*
 * Exercises the firmware map from raw table edits up to the steps that publish it at boot. A test
 * loads ranges into the global tables, the zero page or a local buffer, makes the call, then
 * compares the table slot by slot and often the log as well. Edits leave the table unsorted and
 * possibly with empty slots; sanitising is the separate step that sorts it and resolves overlaps,
 * so expected values differ depending on whether it has run. The tables, the log and the zero page
 * are global and are reset by the fixture before each fixture-based test. Fatal checks run as
 * death tests, whose child process keeps the damage away from later tests.
 */
#include "e820_fixture.h"

#include <cstring>
#include <memory>
#include "host_prefix.h"
#include <varno/slab.h>
#include "host_unprefix.h"

/* --- sanitising --- */

struct SanitizeCase {
	// Becomes the last part of the test's name, so it must be unique within its table and made of
	// letters, digits and underscores.
	const char *name;
	std::vector<Range> in;
	std::vector<Range> out;
};

// googletest finds this through the argument's type and prints the case name in place of a dump of
// the object's bytes.
void PrintTo(const SanitizeCase &c, std::ostream *os) { *os << c.name; }

class SanitizeTest : public E820Test, public ::testing::WithParamInterface<SanitizeCase> {};

TEST_P(SanitizeTest, ProducesSortedMapWithoutOverlaps)
{
	const SanitizeCase &c = GetParam();
	// Room for the largest map, not just for the input: resolving an overlap can add entries, as
	// when a reservation inside RAM turns two entries into three. nr goes in as the input count
	// and comes back as the output count.
	auto buf = std::make_unique<e820entry[]>(E820_X_MAX);
	uint32_t nr;
	load_entries(buf.get(), &nr, c.in);

	ASSERT_EQ(sanitize_e820_map(buf.get(), E820_X_MAX, &nr), 0);
	EXPECT_EQ(entries_of(buf.get(), nr), c.out);
}

// Where ranges overlap, the numerically highest type wins, whatever the input order. In the
// three-way case the change points 0, 2, 4, 6, 8 and 10 MiB give five pieces: RAM, reserved,
// unusable, reserved, RAM. Touching pieces of one type merge, except legacy persistent memory,
// which keeps its boundaries. The last case ends at 2^64 - 1, the highest end that does not wrap.
INSTANTIATE_TEST_SUITE_P(
	Maps, SanitizeTest,
	::testing::Values(
		SanitizeCase{ "ReservedTailOverlapsRam",
			      { span(0, 0x9fc00, RAM), span(0x9f000, 0xa0000, RESERVED) },
			      { span(0, 0x9f000, RAM), span(0x9f000, 0xa0000, RESERVED) } },
		SanitizeCase{ "AdjacentRamMerges",
			      { span(0, 1 * MiB, RAM), span(1 * MiB, 2 * MiB, RAM) },
			      { span(0, 2 * MiB, RAM) } },
		SanitizeCase{ "AdjacentLegacyPmemStaysSplit",
			      { span(0, 1 * MiB, PRAM), span(1 * MiB, 2 * MiB, PRAM) },
			      { span(0, 1 * MiB, PRAM), span(1 * MiB, 2 * MiB, PRAM) } },
		SanitizeCase{ "AdjacentDifferentTypesStay",
			      { span(0, 1 * MiB, RAM), span(1 * MiB, 2 * MiB, ACPI) },
			      { span(0, 1 * MiB, RAM), span(1 * MiB, 2 * MiB, ACPI) } },
		SanitizeCase{ "ContainedReservationSplitsRam",
			      { span(0, 16 * MiB, RAM), span(1 * MiB, 2 * MiB, RESERVED) },
			      { span(0, 1 * MiB, RAM), span(1 * MiB, 2 * MiB, RESERVED),
				span(2 * MiB, 16 * MiB, RAM) } },
		SanitizeCase{ "RamInsideReservationVanishes",
			      { span(1 * MiB, 2 * MiB, RAM), span(0, 16 * MiB, RESERVED) },
			      { span(0, 16 * MiB, RESERVED) } },
		SanitizeCase{ "ZeroSizeEntriesDropped",
			      { span(0, 1 * MiB, RAM), { 5 * MiB, 0, RESERVED },
				span(1 * MiB, 2 * MiB, ACPI), { 0, 0, RAM } },
			      { span(0, 1 * MiB, RAM), span(1 * MiB, 2 * MiB, ACPI) } },
		SanitizeCase{ "UnsortedInputSorted",
			      { span(4 * GiB, 5 * GiB, RAM), span(1 * MiB, 1 * GiB, RAM),
				span(0, 0x9fc00, RAM), span(3 * GiB, 4 * GiB, RESERVED) },
			      { span(0, 0x9fc00, RAM), span(1 * MiB, 1 * GiB, RAM),
				span(3 * GiB, 4 * GiB, RESERVED), span(4 * GiB, 5 * GiB, RAM) } },
		SanitizeCase{ "DuplicatesCollapse",
			      { span(0, 1 * MiB, RAM), span(0, 1 * MiB, RAM),
				span(0, 1 * MiB, RAM) },
			      { span(0, 1 * MiB, RAM) } },
		SanitizeCase{ "NvsBeatsAcpiTables",
			      { span(0, 2 * MiB, ACPI), span(1 * MiB, 3 * MiB, NVS) },
			      { span(0, 1 * MiB, ACPI), span(1 * MiB, 3 * MiB, NVS) } },
		SanitizeCase{ "UnknownHighTypeBeatsRam",
			      { span(0, 4 * MiB, RAM), span(1 * MiB, 2 * MiB, 200) },
			      { span(0, 1 * MiB, RAM), span(1 * MiB, 2 * MiB, 200),
				span(2 * MiB, 4 * MiB, RAM) } },
		SanitizeCase{ "KernelReservedRamBeatsReserved",
			      { span(0, 2 * MiB, RESERVED), span(1 * MiB, 2 * MiB, RESERVED_KERN) },
			      { span(0, 1 * MiB, RESERVED),
				span(1 * MiB, 2 * MiB, RESERVED_KERN) } },
		SanitizeCase{ "ThreeWayOverlapHighestWins",
			      { span(0, 10 * MiB, RAM), span(2 * MiB, 8 * MiB, RESERVED),
				span(4 * MiB, 6 * MiB, UNUSABLE) },
			      { span(0, 2 * MiB, RAM), span(2 * MiB, 4 * MiB, RESERVED),
				span(4 * MiB, 6 * MiB, UNUSABLE), span(6 * MiB, 8 * MiB, RESERVED),
				span(8 * MiB, 10 * MiB, RAM) } },
		/* A legacy persistent range restarts at every change point inside it. */
		SanitizeCase{ "LegacyPmemSplitAtInnerChangePoints",
			      { span(0, 4 * MiB, PRAM), span(1 * MiB, 2 * MiB, RAM) },
			      { span(0, 1 * MiB, PRAM), span(1 * MiB, 2 * MiB, PRAM),
				span(2 * MiB, 4 * MiB, PRAM) } },
		SanitizeCase{ "RangeEndingAtTopOfAddressSpace",
			      { span(0, 1 * MiB, RAM), { 0xfffffffffffff000ULL, 0xfff, RESERVED } },
			      { span(0, 1 * MiB, RAM), { 0xfffffffffffff000ULL, 0xfff, RESERVED } } }),
	[](const ::testing::TestParamInfo<SanitizeCase> &i) { return std::string(i.param.name); });

// There is no expected output: on rejection the input itself must still be in the buffer.
struct RejectCase {
	const char *name;
	std::vector<Range> in;
};

void PrintTo(const RejectCase &c, std::ostream *os) { *os << c.name; }

class SanitizeRejectTest : public E820Test, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(SanitizeRejectTest, LeavesMapUntouched)
{
	const RejectCase &c = GetParam();
	// Four slots are more than any case fills, so a rejection comes from the entries themselves
	// and not from lack of room.
	e820entry buf[4] = {};
	uint32_t nr;
	load_entries(buf, &nr, c.in);

	// A map of fewer than two entries, or one with an end that wraps, gives -1. For the last case
	// 0xfffffffffffff000 + 0x1000 is 0 in 64 bits, so an end of exactly 2^64 already counts as
	// wrapped. Count and entries must survive, since the caller still owns them after a refusal.
	EXPECT_EQ(sanitize_e820_map(buf, 4, &nr), -1);
	EXPECT_EQ(entries_of(buf, nr), c.in);
}

INSTANTIATE_TEST_SUITE_P(
	Maps, SanitizeRejectTest,
	::testing::Values(RejectCase{ "Empty", {} },
			  RejectCase{ "SingleEntry", { span(1 * MiB, 2 * MiB, RAM) } },
			  RejectCase{ "EndWrapsPastTop",
				      { span(0, 1 * MiB, RAM),
					{ 0xfffffffffffff000ULL, 0x2000, RESERVED } } },
			  RejectCase{ "EndExactlyAtTwoTo64",
				      { span(0, 1 * MiB, RAM),
					{ 0xfffffffffffff000ULL, 0x1000, RESERVED } } }),
	[](const ::testing::TestParamInfo<RejectCase> &i) { return std::string(i.param.name); });

TEST_F(E820Test, SanitizeMoreEntriesThanCapacityIsFatal)
{
	// The array really holds the three entries; only the capacity passed below, 2, is smaller than
	// the count. The empty pattern accepts any output from the dying child.
	e820entry buf[3] = {};
	uint32_t nr;
	load_entries(buf, &nr, { span(0, 1, 1), span(2, 3, 1), span(4, 5, 1) });
	EXPECT_DEATH(sanitize_e820_map(buf, 2, &nr), "");
}

/* Resolving overlaps can need more output entries than input; the sweep stops at capacity. */
TEST_F(E820Test, SanitizeOutputStopsAtCapacity)
{
	// In full this needs five pieces: RAM, reserved, RAM, reserved, and RAM again from 40 to 100
	// MiB. With four slots the last piece is left out and the call still returns 0, so a return of
	// 0 does not tell that the whole input is represented.
	const std::vector<Range> in = { span(0, 100 * MiB, RAM), span(10 * MiB, 20 * MiB, RESERVED),
					span(30 * MiB, 40 * MiB, RESERVED) };
	// Sized to exactly the capacity passed, so a fifth entry would be written outside the
	// allocation.
	auto buf = std::make_unique<e820entry[]>(4);
	uint32_t nr;
	load_entries(buf.get(), &nr, in);

	ASSERT_EQ(sanitize_e820_map(buf.get(), 4, &nr), 0);
	EXPECT_EQ(entries_of(buf.get(), nr),
		  (std::vector<Range>{ span(0, 10 * MiB, RAM), span(10 * MiB, 20 * MiB, RESERVED),
				       span(20 * MiB, 30 * MiB, RAM),
				       span(30 * MiB, 40 * MiB, RESERVED) }));
}

/* A full working table of interleaved types: the largest input the work areas must take. */
TEST_F(E820Test, SanitizeFullTableOfAlternatingRanges)
{
	// Input runs from the highest address down, so each entry has to move. Output slot i holds
	// what was input entry E820_X_MAX - 1 - i, which is why its type is worked out from that
	// index. Neighbours touch but differ in type, so nothing merges and the table stays full: the
	// sweep sees two change points for each of the E820_X_MAX entries.
	std::vector<Range> in, out;
	for (uint64_t i = 0; i < E820_X_MAX; i++)
		in.push_back({ (E820_X_MAX - 1 - i) * MiB, MiB, (i % 2) ? RAM : RESERVED });
	for (uint64_t i = 0; i < E820_X_MAX; i++)
		out.push_back({ i * MiB, MiB, ((E820_X_MAX - 1 - i) % 2) ? RAM : RESERVED });
	set_map(e820, in);

	ASSERT_EQ(sanitize_e820_map(e820->map, E820_X_MAX, &e820->nr_map), 0);
	EXPECT_EQ(map_of(e820), out);
}

/* --- adding entries --- */

TEST_F(E820Test, AddRegionToFullMapIsDroppedWithMessage)
{
	// Regions are 1 MiB long and 2 MiB apart. Adding just appends, without merging or sorting, so
	// the loop fills the table exactly and the next add finds no slot.
	for (uint64_t i = 0; i < E820_X_MAX; i++)
		e820_add_region(i * 2 * MiB, MiB, RAM);
	ASSERT_EQ(e820->nr_map, static_cast<uint32_t>(E820_X_MAX));

	e820_add_region(0x7000000, 0x1000, RESERVED);

	EXPECT_EQ(e820->nr_map, static_cast<uint32_t>(E820_X_MAX));
	// The dropped range is printed with an inclusive end: 0x7000000 + 0x1000 - 1 is 0x7000fff.
	EXPECT_TRUE(log_has(3, "e820: too many entries; ignoring [mem 0x07000000-0x07000fff]"));
}

TEST_F(E820Test, AppendStopsAtOverflowingEntry)
{
	e820entry in[3] = { { 0, MiB, RAM },
				   { 0xfffffffffffff000ULL, 0x2000, RESERVED },
				   { 2 * MiB, MiB, RAM } };

	// Entries before the bad one stay in the map and those after it are not looked at: the valid
	// range at 2 MiB is missing from the result. A caller that falls back to another source after
	// -1 has to empty the map first, or the partial copy stays in it.
	EXPECT_EQ(__append_e820_map(in, 3), -1);
	EXPECT_EQ(map_of(e820), (std::vector<Range>{ { 0, MiB, RAM } }));
}

/* --- retyping and removing ranges --- */

struct EditCase {
	const char *name;
	std::vector<Range> before;
	uint64_t start, size;
	uint32_t old_type, new_type;	/* new_type unused for removal */
	uint64_t changed;
	std::vector<Range> after;	/* raw table, unsanitised, in table order */
};

void PrintTo(const EditCase &c, std::ostream *os) { *os << c.name; }

class UpdateRangeTest : public E820Test, public ::testing::WithParamInterface<EditCase> {};

// Compares the table without sanitising it, which pins down where split pieces are put: the old
// entry keeps its slot and new pieces go to the end.
TEST_P(UpdateRangeTest, RetypesAndSplits)
{
	const EditCase &c = GetParam();
	set_map(e820, c.before);

	EXPECT_EQ(e820_update_range(c.start, c.size, c.old_type, c.new_type), c.changed);
	EXPECT_EQ(map_of(e820), c.after);
}

// In the case with several entries the range is 1-6 MiB. The first entry shrinks to 0-1 MiB and
// its tail is appended, the second is retyped in place, the third now starts at 6 MiB and its head
// is appended: 1 + 1 + 1 = 3 MiB changed. In the clamped case 1 GiB + ~0 would wrap, so the range
// is cut at the top of the address space and covers the remaining 3 GiB of RAM.
INSTANTIATE_TEST_SUITE_P(
	Edits, UpdateRangeTest,
	::testing::Values(
		EditCase{ "EntryInsideRange", { span(1 * MiB, 2 * MiB, RAM) }, 0, 4 * MiB, RAM,
			  RESERVED, 1 * MiB, { span(1 * MiB, 2 * MiB, RESERVED) } },
		EditCase{ "RangeInsideEntry", { span(0, 16 * MiB, RAM) }, 4 * MiB, 1 * MiB, RAM,
			  RESERVED, 1 * MiB,
			  { span(0, 4 * MiB, RAM), span(4 * MiB, 5 * MiB, RESERVED),
			    span(5 * MiB, 16 * MiB, RAM) } },
		EditCase{ "RangeCoversEntryTail", { span(0, 8 * MiB, RAM) }, 4 * MiB, 8 * MiB,
			  RAM, RESERVED, 4 * MiB,
			  { span(0, 4 * MiB, RAM), span(4 * MiB, 8 * MiB, RESERVED) } },
		EditCase{ "RangeCoversEntryHead", { span(4 * MiB, 8 * MiB, RAM) }, 0, 6 * MiB,
			  RAM, RESERVED, 2 * MiB,
			  { span(6 * MiB, 8 * MiB, RAM), span(4 * MiB, 6 * MiB, RESERVED) } },
		EditCase{ "OtherTypeUntouched",
			  { span(0, 4 * MiB, RESERVED), span(4 * MiB, 8 * MiB, RAM) }, 0, 6 * MiB,
			  ACPI, RAM, 0,
			  { span(0, 4 * MiB, RESERVED), span(4 * MiB, 8 * MiB, RAM) } },
		EditCase{ "SizeClampedAtTopOfAddressSpace", { span(0, 4 * GiB, RAM) }, 1 * GiB,
			  ~0ULL, RAM, RESERVED, 3 * GiB,
			  { span(0, 1 * GiB, RAM), span(1 * GiB, 4 * GiB, RESERVED) } },
		EditCase{ "SeveralEntries",
			  { span(0, 2 * MiB, RAM), span(3 * MiB, 4 * MiB, RAM),
			    span(5 * MiB, 8 * MiB, RAM) },
			  1 * MiB, 5 * MiB, RAM, UNUSABLE, 3 * MiB,
			  { span(0, 1 * MiB, RAM), span(3 * MiB, 4 * MiB, UNUSABLE),
			    span(6 * MiB, 8 * MiB, RAM), span(1 * MiB, 2 * MiB, UNUSABLE),
			    span(5 * MiB, 6 * MiB, UNUSABLE) } }),
	[](const ::testing::TestParamInfo<EditCase> &i) { return std::string(i.param.name); });

class RemoveRangeTest : public E820Test, public ::testing::WithParamInterface<EditCase> {};

/* old_type 0 in the table means "any type" (checktype off). */
TEST_P(RemoveRangeTest, RemovesAndSplits)
{
	const EditCase &c = GetParam();
	set_map(e820, c.before);

	// The last argument switches the type check on; with it off, entries of different types are
	// cut alike, as in the case that removes 2 MiB of reserved and 2 MiB of RAM.
	EXPECT_EQ(e820_remove_range(c.start, c.size, c.old_type, c.old_type != 0), c.changed);
	EXPECT_EQ(map_of(e820), c.after);
}

// An entry wholly inside the range is zeroed but keeps its slot, so the count does not drop and {
// 0, 0, 0 } shows up in the result; sanitising discards such empty slots later. When the range
// lies inside an entry, the part above it is appended as a new entry. The clamped case removes 3
// GiB from the first entry and 1 GiB with the second.
INSTANTIATE_TEST_SUITE_P(
	Edits, RemoveRangeTest,
	::testing::Values(
		EditCase{ "EntryInsideRangeIsZeroedInPlace",
			  { span(0, 1 * MiB, RAM), span(1 * MiB, 2 * MiB, RAM) }, 1 * MiB,
			  4 * MiB, RAM, 0, 1 * MiB, { span(0, 1 * MiB, RAM), { 0, 0, 0 } } },
		EditCase{ "RangeInsideEntry", { span(0, 16 * MiB, RAM) }, 4 * MiB, 1 * MiB, RAM,
			  0, 1 * MiB, { span(0, 4 * MiB, RAM), span(5 * MiB, 16 * MiB, RAM) } },
		EditCase{ "RangeCoversEntryTail", { span(0, 8 * MiB, ACPI) }, 4 * MiB, 8 * MiB,
			  ACPI, 0, 4 * MiB, { span(0, 4 * MiB, ACPI) } },
		EditCase{ "RangeCoversEntryHead", { span(4 * MiB, 8 * MiB, RAM) }, 0, 6 * MiB,
			  RAM, 0, 2 * MiB, { span(6 * MiB, 8 * MiB, RAM) } },
		EditCase{ "TypeCheckSkipsOtherTypes",
			  { span(0, 4 * MiB, RESERVED), span(4 * MiB, 8 * MiB, RAM) }, 2 * MiB,
			  4 * MiB, RAM, 0, 2 * MiB,
			  { span(0, 4 * MiB, RESERVED), span(6 * MiB, 8 * MiB, RAM) } },
		EditCase{ "AnyTypeRemovesAll",
			  { span(0, 4 * MiB, RESERVED), span(4 * MiB, 8 * MiB, RAM) }, 2 * MiB,
			  4 * MiB, 0, 0, 4 * MiB,
			  { span(0, 2 * MiB, RESERVED), span(6 * MiB, 8 * MiB, RAM) } },
		EditCase{ "SizeClampedAtTopOfAddressSpace",
			  { span(0, 4 * GiB, RAM), span(5 * GiB, 6 * GiB, RAM) }, 1 * GiB, ~0ULL,
			  RAM, 0, 4 * GiB, { span(0, 1 * GiB, RAM), { 0, 0, 0 } } }),
	[](const ::testing::TestParamInfo<EditCase> &i) { return std::string(i.param.name); });

TEST_F(E820Test, UpdateSameTypeIsFatal)
{
	set_map(e820, { span(0, 1 * MiB, RAM) });
	// Retyping to the same type is treated as a caller's mistake and stops the kernel, even though
	// the map would not change.
	EXPECT_DEATH(e820_update_range(0, 1 * MiB, RAM, RAM), "");
}

TEST_F(E820Test, EditsLogTheRangeAtDebugLevel)
{
	set_map(e820, { span(0, 16 * MiB, RAM) });
	e820_update_range(4 * MiB, 1 * MiB, RAM, RESERVED);
	e820_remove_range(8 * MiB, 1 * MiB, RAM, 1);
	// This range is already gone, yet the request is logged: the line records what was asked for,
	// not what was found. With the type check off no type name is printed, which leaves the
	// trailing space in the expected text, even though RAM is passed.
	e820_remove_range(8 * MiB, 1 * MiB, RAM, 0);

	EXPECT_EQ(log_texts(7), (std::vector<std::string>{
					"e820: update [mem 0x00400000-0x004fffff] usable ==> reserved",
					"e820: remove [mem 0x00800000-0x008fffff] usable",
					"e820: remove [mem 0x00800000-0x008fffff] ",
				}));
}

/* update_e820 is how early quirks publish their edits: sanitise, then show the result. */
TEST_F(E820Test, UpdateE820SanitisesAndPrints)
{
	set_map(e820, { span(0, 16 * MiB, RAM) });
	e820_update_range(4 * MiB, 1 * MiB, RAM, RESERVED);
	host::reset_log();

	// The pieces were only split in the raw table so far; this call puts the map in order and
	// prints it with the "modified" prefix, so later readers get a sorted map.
	update_e820();

	EXPECT_EQ(map_of(e820), (std::vector<Range>{ span(0, 4 * MiB, RAM),
						      span(4 * MiB, 5 * MiB, RESERVED),
						      span(5 * MiB, 16 * MiB, RAM) }));
	EXPECT_EQ(log_texts(6), (std::vector<std::string>{
					"e820: modified physical RAM map:",
					"modified: [mem 0x0000000000000000-0x00000000003fffff] usable",
					"modified: [mem 0x0000000000400000-0x00000000004fffff] reserved",
					"modified: [mem 0x0000000000500000-0x0000000000ffffff] usable",
				}));
}

/* --- printing --- */

TEST_F(E820Test, PrintMapLineFormats)
{
	// Ends are printed inclusive, and kernel-reserved RAM shows as "usable" just like plain RAM.
	// Types 6 and 200 have no name of their own and are printed as numbers.
	set_map(e820, { span(0, 0x9f000, RAM), span(0x9f000, 0xa0000, RESERVED),
			span(1 * MiB, 2 * MiB, ACPI), span(2 * MiB, 3 * MiB, NVS),
			span(3 * MiB, 4 * MiB, UNUSABLE), span(4 * MiB, 5 * MiB, PMEM),
			span(5 * MiB, 6 * MiB, PRAM), span(6 * MiB, 7 * MiB, RESERVED_KERN),
			span(7 * MiB, 8 * MiB, 6), span(0x100000000000ULL, 0x100040000000ULL, 200) });

	e820_print_map("BIOS-e820");

	EXPECT_EQ(log_texts(6), (std::vector<std::string>{
					"BIOS-e820: [mem 0x0000000000000000-0x000000000009efff] usable",
					"BIOS-e820: [mem 0x000000000009f000-0x000000000009ffff] reserved",
					"BIOS-e820: [mem 0x0000000000100000-0x00000000001fffff] ACPI data",
					"BIOS-e820: [mem 0x0000000000200000-0x00000000002fffff] ACPI NVS",
					"BIOS-e820: [mem 0x0000000000300000-0x00000000003fffff] unusable",
					"BIOS-e820: [mem 0x0000000000400000-0x00000000004fffff] persistent (type 7)",
					"BIOS-e820: [mem 0x0000000000500000-0x00000000005fffff] persistent (type 12)",
					"BIOS-e820: [mem 0x0000000000600000-0x00000000006fffff] usable",
					"BIOS-e820: [mem 0x0000000000700000-0x00000000007fffff] type 6",
					"BIOS-e820: [mem 0x0000100000000000-0x000010003fffffff] type 200",
				}));
	// Counts lines at every level: ten entries must give ten lines, with no header or stray
	// message from the printer itself.
	EXPECT_EQ(host::log_lines().size(), 10u);
}

// Plain TEST, as the name depends on the type alone and no map is needed. Unlike the printed map,
// which shows an unknown type's number, resource names turn unknown types such as 6 and 99 into
// "reserved".
TEST(E820Names, ResourceNamesPerType)
{
	const struct {
		int type;
		const char *name;
	} cases[] = {
		{ RAM, "System RAM" },
		{ RESERVED_KERN, "System RAM" },
		{ RESERVED, "reserved" },
		{ ACPI, "ACPI Tables" },
		{ NVS, "ACPI Non-volatile Storage" },
		{ UNUSABLE, "Unusable memory" },
		{ PMEM, "Persistent Memory" },
		{ PRAM, "Persistent Memory (legacy)" },
		{ 6, "reserved" },
		{ 99, "reserved" },
	};
	for (const auto &c : cases)
		EXPECT_STREQ(e820_type_to_string(c.type), c.name) << "type " << c.type;
}

/* --- queries --- */

TEST_F(E820Test, AnyAndAllMapped)
{
	set_map(e820, pc_map());
	// Type 0 matches any type. "any" needs a single overlapping byte; "all" needs the whole range
	// covered without a gap by matching entries. 1 MiB to 6 GiB is fully covered for type 0, but
	// asking for RAM fails at the reserved range from 3 to 4 GiB.
	const struct {
		uint64_t start, end;
		unsigned type;
		int any, all;
	} cases[] = {
		{ 0, 0x9fc00, RAM, 1, 1 },
		{ 0, 0xa0000, RAM, 1, 0 },		/* tail is reserved */
		{ 0, 0xa0000, 0, 1, 1 },			/* any type: contiguous */
		{ 0xa0000, 0xf0000, 0, 0, 0 },			/* the legacy hole */
		{ 0x9ffff, 0xf0001, 0, 1, 0 },			/* straddles the hole */
		{ 1 * MiB, 6 * GiB, 0, 1, 1 },			/* three touching entries */
		{ 1 * MiB, 6 * GiB, RAM, 1, 0 },
		{ 3 * GiB, 4 * GiB, RESERVED, 1, 1 },
		{ 3 * GiB, 4 * GiB, ACPI, 0, 0 },
		{ 6 * GiB, 7 * GiB, 0, 0, 0 },			/* end is exclusive */
		{ 6 * GiB - 1, 7 * GiB, RAM, 1, 0 },
	};
	for (const auto &c : cases) {
		EXPECT_EQ(e820_any_mapped(c.start, c.end, c.type), c.any)
			<< std::hex << c.start << "-" << c.end << " type " << c.type;
		EXPECT_EQ(e820_all_mapped(c.start, c.end, c.type), c.all)
			<< std::hex << c.start << "-" << c.end << " type " << c.type;
	}
}

TEST_F(E820Test, EndOfRamFrames)
{
	// Results are frame numbers just past the end of RAM, with 4 KiB frames: 6 GiB gives 0x180000,
	// and the highest RAM end below 4 GiB, 3 GiB, gives 0xc0000. An end of 0x7fffe800 rounds down
	// to frame 0x7fffe. Reserved and kernel-reserved ranges do not count, so a map without plain
	// RAM gives 0.
	const struct {
		const char *name;
		std::vector<Range> map;
		unsigned long ram_pfn, low_pfn;
	} cases[] = {
		{ "PcMap", pc_map(), 0x180000, 0xc0000 },
		/* Partial pages at the end do not count. */
		{ "UnalignedEnd", { span(0, 0x9fc00, RAM), span(1 * MiB, 0x7fffe800, RAM) },
		  0x7fffe, 0x7fffe },
		/* RAM reaching past 4 GiB means low memory runs right up to the limit. */
		{ "RamStraddles4G", { span(0, 0x9fc00, RAM), span(1 * MiB, 5 * GiB, RAM) },
		  0x140000, 0x100000 },
		{ "OnlyReservedAndKernelRam",
		  { span(0, 1 * MiB, RESERVED), span(1 * MiB, 2 * MiB, RESERVED_KERN) }, 0, 0 },
		/* Capped at the architecture's 46-bit physical limit. */
		{ "BeyondArchLimit", { span(1 * MiB, 1ULL << 47, RAM) }, 1UL << 34, 0x100000 },
	};
	for (const auto &c : cases) {
		set_map(e820, c.map);
		host::reset_log();
		EXPECT_EQ(e820_end_of_ram_pfn(), c.ram_pfn) << c.name;
		EXPECT_EQ(e820_end_of_low_ram_pfn(), c.low_pfn) << c.name;
		char want[96];
		snprintf(want, sizeof(want), "e820: last_pfn = 0x%lx max_arch_pfn = 0x400000000", c.ram_pfn);
		EXPECT_EQ(log_texts(6).at(0), want) << c.name;
	}
}

/* --- PCI gap --- */

TEST_F(E820Test, SearchGapPicksLargestHoleBelowCeiling)
{
	// An upper bound of 0 means no bound beyond the 4 GiB ceiling. In the first case the hole from
	// 2 GiB to 0xfec00000 beats the smaller one from 0xfed00000 to 4 GiB. With a bound of 2 GiB
	// the hole that starts at 1 GiB is cut to 1 GiB.
	const struct {
		const char *name;
		std::vector<Range> map;
		unsigned long long upper;
		int found;
		unsigned long start, size;
	} cases[] = {
		{ "HoleBelowLocalApic",
		  { span(0, 0x9fc00, RAM), span(1 * MiB, 2 * GiB, RAM),
		    span(0xfec00000, 0xfed00000, RESERVED) },
		  0, 1, 2 * GiB, 0xfec00000 - 2 * GiB },
		/* Equal holes: the lower one is kept. */
		{ "EqualHolesLowerWins",
		  { span(0, 1 * GiB, RAM), span(2 * GiB, 3 * GiB, RESERVED) }, 0, 1, 1 * GiB,
		  1 * GiB },
		{ "UpperBoundLowersCeiling",
		  { span(0, 1 * GiB, RAM), span(3 * GiB, 4 * GiB, RESERVED) }, 2 * GiB, 1,
		  1 * GiB, 1 * GiB },
		{ "UpperBoundAbove4GUses4G", { span(0, 1 * GiB, RAM) }, 8 * GiB, 1, 1 * GiB, 3 * GiB },
		{ "NoHoleOfMinimumSize", { span(0, 4 * GiB - 2 * MiB, RAM) }, 0, 0, 0x10000000, 0x400000 },
	};
	for (const auto &c : cases) {
		set_map(e820, c.map);
		// Both are in and out: size enters as the smallest hole worth taking, here 4 MiB. The last
		// case offers just 2 MiB below 4 GiB, so the search returns 0 and both keep these values.
		unsigned long start = 0x10000000, size = 0x400000;
		EXPECT_EQ(e820_search_gap(&start, &size, 0, c.upper), c.found) << c.name;
		EXPECT_EQ(start, c.start) << c.name;
		EXPECT_EQ(size, c.size) << c.name;
	}
}

TEST_F(E820Test, SetupGapPublishesPciStart)
{
	set_map(e820, { span(0, 0x9fc00, RAM), span(1 * MiB, 2 * GiB, RAM),
			span(0xfec00000, 0xfed00000, RESERVED) });
	e820_setup_gap();
	EXPECT_EQ(pci_mem_start, 2 * GiB);
	// The hole is half open in the map, 2 GiB up to 0xfec00000, so its last printed byte is
	// 0xfebfffff.
	EXPECT_TRUE(log_has(6, "e820: [mem 0x80000000-0xfebfffff] available for PCI devices"));
}

TEST_F(E820Test, SetupGapFallsBackAboveEndOfRam)
{
	set_map(e820, { span(0, 4 * GiB - 1 * MiB, RAM), span(4 * GiB - 1 * MiB, 4 * GiB, RESERVED),
			span(4 * GiB, 6 * GiB, RAM) });
	// The fallback address comes from max_pfn and not from the map, so it has to be set before the
	// call; the fixture leaves it at 0. The map itself has no hole below 4 GiB.
	max_pfn = (6 * GiB) >> 12;

	e820_setup_gap();

	// One MiB above the end of RAM: 0x180000000 + 0x100000 = 0x180100000. The window logged below
	// is the 4 MiB default size, ending at 0x1804fffff.
	EXPECT_EQ(pci_mem_start, 6 * GiB + 1 * MiB);
	EXPECT_EQ(log_texts(3), (std::vector<std::string>{
					"e820: cannot find a gap in the 32bit address range",
					"e820: PCI devices with unassigned 32bit BARs may break!",
				}));
	EXPECT_TRUE(log_has(6, "e820: [mem 0x180100000-0x1804fffff] available for PCI devices"));
}

/* --- the boot loader's map --- */

TEST_F(E820Test, MemorySetupTakesSanitisedLoaderMap)
{
	// Out of order and overlapping: RAM runs to 0x9fc00 while the reserved range starts at
	// 0x9f000. After sanitising, the reserved type wins and RAM ends at 0x9f000.
	const std::vector<Range> loader = { span(1 * MiB, 1 * GiB, RAM), span(0, 0x9fc00, RAM),
					    span(0x9f000, 0xa0000, RESERVED) };
	const std::vector<Range> fixed = { span(0, 0x9f000, RAM), span(0x9f000, 0xa0000, RESERVED),
					   span(1 * MiB, 1 * GiB, RAM) };
	uint32_t nr;
	// The zero page keeps its count in one byte while the helper writes 32 bits, so the count goes
	// through nr.
	load_entries(test_bp_e820_map(), &nr, loader);
	*test_bp_e820_entries() = nr;

	setup_memory_map();

	EXPECT_EQ(*test_bp_e820_entries(), 3);
	// The zero page's own table is sanitised in place too, so its contents and both kernel maps
	// must agree afterwards.
	EXPECT_EQ(entries_of(test_bp_e820_map(), *test_bp_e820_entries()), fixed);
	EXPECT_EQ(map_of(e820), fixed);
	EXPECT_EQ(map_of(e820_saved), fixed);
	EXPECT_EQ(log_texts(6), (std::vector<std::string>{
					"e820: BIOS-provided physical RAM map:",
					"BIOS-e820: [mem 0x0000000000000000-0x000000000009efff] usable",
					"BIOS-e820: [mem 0x000000000009f000-0x000000000009ffff] reserved",
					"BIOS-e820: [mem 0x0000000000100000-0x000000003fffffff] usable",
				}));
}

TEST_F(E820Test, MemorySetupFallsBackToLegacySizes)
{
	// Sizes are in KiB above 1 MiB, and the larger of the two wins; on a tie the name is
	// BIOS-e801. 0x10000 KiB becomes 64 MiB of RAM starting at 1 MiB. Low RAM is fixed at
	// 0-0x9f000 in each case. The loader maps here are unusable: empty, one entry, or an end that
	// wraps.
	const struct {
		const char *name;
		std::vector<Range> loader;
		uint32_t alt_mem_k;
		uint16_t ext_mem_k;
		const char *who;
		uint64_t high_kib;
	} cases[] = {
		{ "NoMapE801Larger", {}, 0x10000, 0xfc00, "BIOS-e801", 0x10000 },
		{ "NoMapE801Equal", {}, 0x8000, 0x8000, "BIOS-e801", 0x8000 },
		{ "SingleEntryE88Larger", { span(0, 64 * MiB, RAM) }, 0x3c00, 0xfc00, "BIOS-88", 0xfc00 },
		{ "OverflowingEntry",
		  { span(0, 1 * MiB, RAM), { 0xfffffffffffff000ULL, 0x2000, RAM } }, 0x10000, 0,
		  "BIOS-e801", 0x10000 },
	};
	for (const auto &c : cases) {
		// Run by hand each round because googletest calls it once per test; it clears the maps and
		// the zero page left by the previous case.
		SetUp();
		uint32_t nr;
		load_entries(test_bp_e820_map(), &nr, c.loader);
		*test_bp_e820_entries() = nr;
		test_bp_set_legacy_sizes(c.alt_mem_k, c.ext_mem_k);

		EXPECT_STREQ(default_machine_specific_memory_setup(), c.who) << c.name;
		// An exact match, so the valid first range of the overflowing loader map must not be left
		// over in front of the fallback ranges.
		EXPECT_EQ(map_of(e820), (std::vector<Range>{ span(0, 0x9f000, RAM),
							      { 1 * MiB, c.high_kib * KiB, RAM } }))
			<< c.name;
	}
}

/* A platform with its own memory set-up fills the map and names it. */
TEST_F(E820Test, PlatformMemorySetupFillsAndNamesTheMap)
{
	// Kept so that it can be put back: x86_init is global and the default hook is needed by other
	// tests that call setup_memory_map().
	const char *(*const pc)(void) = x86_init.resources.memory_setup;
	x86_init.resources.memory_setup = [] {
		set_map(e820, { span(0, 0x9f000, RAM), span(1 * MiB, 512 * MiB, RAM) });
		// The returned string becomes the prefix of the printed map lines.
		return "platform";
	};
	setup_memory_map();
	x86_init.resources.memory_setup = pc;

	// The hook writes to e820 alone; the copy into e820_saved is made by setup_memory_map()
	// afterwards.
	EXPECT_EQ(map_of(e820_saved), (std::vector<Range>{ span(0, 0x9f000, RAM), span(1 * MiB, 512 * MiB, RAM) }));
	EXPECT_EQ(log_texts(6), (std::vector<std::string>{
					"e820: BIOS-provided physical RAM map:",
					"platform: [mem 0x0000000000000000-0x000000000009efff] usable",
					"platform: [mem 0x0000000000100000-0x000000001fffffff] usable",
				}));
}

TEST_F(E820Test, LoaderCountBeyondZeroPageTableIsFatal)
{
	*test_bp_e820_entries() = E820MAX + 1;
	// A count larger than the zero page's table stops the kernel, unlike an empty or overflowing
	// map, which falls back to the legacy sizes.
	EXPECT_DEATH(default_machine_specific_memory_setup(), "");
}

TEST_F(E820Test, ExtendedMapFromSetupData)
{
	const std::vector<Range> ext = { span(4 * GiB, 8 * GiB, RAM), span(3 * GiB, 4 * GiB, RESERVED) };
	std::vector<unsigned char> rec(sizeof(setup_data) + ext.size() * sizeof(e820entry));
	auto *sd = reinterpret_cast<setup_data *>(rec.data());
	sd->type = SETUP_E820_EXT;
	// len covers the entries alone, whereas the length handed to parse_e820_ext() is that of the
	// whole record, header included.
	sd->len = ext.size() * sizeof(e820entry);
	uint32_t nr;
	load_entries(reinterpret_cast<e820entry *>(sd + 1), &nr, ext);
	const unsigned long phys = 0x9000;
	// Makes a physical address usable in a host process: the direct map adds page_offset_base to
	// it, so 0x9000 lands on the first byte of rec. The subtraction is unsigned and may wrap, as
	// the later addition undoes it.
	page_offset_base = reinterpret_cast<unsigned long>(rec.data()) - phys;
	set_map(e820, { span(1 * MiB, 3 * GiB, RAM), span(0, 0x9fc00, RAM) });

	parse_e820_ext(phys, rec.size());

	// Both the base map and the extension were given out of order. The sorted result shows that
	// the entries are appended first and the whole map is sanitised afterwards.
	EXPECT_EQ(map_of(e820), (std::vector<Range>{ span(0, 0x9fc00, RAM), span(1 * MiB, 3 * GiB, RAM),
						      span(3 * GiB, 4 * GiB, RESERVED),
						      span(4 * GiB, 8 * GiB, RAM) }));
	EXPECT_EQ(log_texts(6).at(0), "e820: extended physical RAM map:");
	EXPECT_EQ(log_texts(6).at(4), "extended: [mem 0x0000000100000000-0x00000001ffffffff] usable");
}

/* A record's len is not trusted further than the length its caller found. */
TEST_F(E820Test, ExtendedMapReadsOnlyWithinTheRecord)
{
	const std::vector<Range> ext = { span(4 * GiB, 8 * GiB, RAM), span(3 * GiB, 4 * GiB, RESERVED) };
	/* Bytes after the record that are no entries: reading them would add ranges. */
	std::vector<unsigned char> rec(sizeof(setup_data) + ext.size() * sizeof(e820entry) + 4096, 0x11);
	auto *sd = reinterpret_cast<setup_data *>(rec.data());
	sd->type = SETUP_E820_EXT;
	// Claims nearly 4 GiB of entries although two are present; the entry count has to be bounded
	// by the caller's length.
	sd->len = 0xfffffff8;
	uint32_t nr;
	load_entries(reinterpret_cast<e820entry *>(sd + 1), &nr, ext);
	const unsigned long phys = 0x9000;
	page_offset_base = reinterpret_cast<unsigned long>(rec.data()) - phys;
	set_map(e820, { span(1 * MiB, 3 * GiB, RAM), span(0, 0x9fc00, RAM) });

	/* The lengths a caller can pass: the record's true size, and a too short one. */
	parse_e820_ext(phys, sizeof(setup_data) + ext.size() * sizeof(e820entry));
	EXPECT_EQ(map_of(e820), (std::vector<Range>{ span(0, 0x9fc00, RAM), span(1 * MiB, 3 * GiB, RAM),
						      span(3 * GiB, 4 * GiB, RESERVED),
						      span(4 * GiB, 8 * GiB, RAM) }));
	// Eight bytes are less than the record's header, so no entry can lie within them and the four
	// ranges must stay as they are. A length below the header size must not turn into a huge entry
	// count by subtraction.
	parse_e820_ext(phys, 8);
	EXPECT_EQ(map_of(e820).size(), 4u);
}

/* More entries than the map holds (and than the early window maps): the first ones are read. */
TEST_F(E820Test, ExtendedMapLongerThanTheMapHolds)
{
	const uint32_t n = 20000;
	std::vector<unsigned char> rec(sizeof(setup_data) + n * sizeof(e820entry));
	auto *sd = reinterpret_cast<setup_data *>(rec.data());
	sd->type = SETUP_E820_EXT;
	sd->len = n * sizeof(e820entry);
	auto *ents = reinterpret_cast<e820entry *>(sd + 1);
	// One MiB long and two apart, so no two entries merge when the map is sanitised and the table
	// stays full.
	for (uint32_t i = 0; i < n; i++)
		ents[i] = { 8 * GiB + i * 2 * MiB, 1 * MiB, RAM };
	const unsigned long phys = 0x9000;
	page_offset_base = reinterpret_cast<unsigned long>(rec.data()) - phys;
	set_map(e820, { span(1 * MiB, 3 * GiB, RAM), span(0, 0x9fc00, RAM) });

	parse_e820_ext(phys, rec.size());

	EXPECT_EQ(e820->nr_map, (uint32_t)E820_X_MAX);
	// The two ranges already in the map sort below 8 GiB and take slots 0 and 1. Extended entry i
	// therefore ends up in slot i + 2, and the last slot holds entry E820_X_MAX - 3.
	EXPECT_EQ(e820->map[E820_X_MAX - 1].addr, 8 * GiB + (E820_X_MAX - 3) * 2 * MiB);
	EXPECT_TRUE(log_has(3, "e820: too many entries; ignoring 19680 of the extended map"));
}

/* --- boot memory --- */

TEST_F(E820Test, MemblockFillAddsRamAndKernelRam)
{
	set_map(e820, { span(0, 0x9fc00, RAM), span(0x9fc00, 0xa0000, RESERVED),
			span(1 * MiB, 2 * MiB, RESERVED_KERN), span(2 * MiB, 1 * GiB, RAM),
			span(1 * GiB, 2 * GiB, ACPI) });

	memblock_x86_fill();

	// The call order is checked as well: resizing is allowed first, because a long map can outgrow
	// memblock's initial region array while ranges are added, and trimming to whole 4 KiB pages
	// comes last. Reserved and ACPI ranges are not added, and touching ranges are passed on as
	// separate calls.
	EXPECT_EQ(host::memblock_calls(), (std::vector<host::MemblockCall>{
						  { "allow_resize", 0, 0 },
						  { "add", 0, 0x9fc00 },
						  { "add", 1 * MiB, 1 * MiB },
						  { "add", 2 * MiB, 1 * GiB - 2 * MiB },
						  { "trim", 4096, 0 },
					  }));
}

TEST_F(E820Test, EarlyReserveMarksSavedMapOnly)
{
	set_map(e820, { span(0, 0x9fc00, RAM), span(1 * MiB, 1 * GiB, RAM) });
	set_map(e820_saved, map_of(e820));
	// Decides the address the allocation yields. It lies inside the RAM entry, so marking 64 KiB
	// there splits that entry into three.
	host::set_memblock_alloc_result(32 * MiB);

	EXPECT_EQ(early_reserve_e820(64 * KiB, 16), 32 * MiB);

	EXPECT_EQ(map_of(e820_saved), (std::vector<Range>{ span(0, 0x9fc00, RAM), span(1 * MiB, 32 * MiB, RAM),
							    span(32 * MiB, 32 * MiB + 64 * KiB, RESERVED),
							    span(32 * MiB + 64 * KiB, 1 * GiB, RAM) }));
	// The live map must not change: the new reservation is recorded only in the map kept as the
	// firmware gave it.
	EXPECT_EQ(map_of(e820), (std::vector<Range>{ span(0, 0x9fc00, RAM), span(1 * MiB, 1 * GiB, RAM) }));
	EXPECT_TRUE(log_has(6, "e820: update e820_saved for early_reserve_e820"));
}

TEST_F(E820Test, EarlyReserveFailureChangesNothing)
{
	set_map(e820_saved, { span(0, 0x9fc00, RAM), span(1 * MiB, 1 * GiB, RAM) });
	// The fixture has set the allocation result to 0, which stands for failure; it is returned as
	// is, and nothing is marked at address 0.
	EXPECT_EQ(early_reserve_e820(64 * KiB, 16), 0u);
	EXPECT_EQ(map_of(e820_saved), (std::vector<Range>{ span(0, 0x9fc00, RAM), span(1 * MiB, 1 * GiB, RAM) }));
}

TEST_F(E820Test, ReallocatedTablesKeepEveryEntryOutsideTheStartUpTables)
{
	// e820 and e820_saved are pointers that the call redirects, so the start-up tables have to be
	// remembered here to compare with them and to restore them.
	struct e820map *const initial = e820, *const initial_saved = e820_saved;
	set_map(e820, pc_map());
	set_map(e820_saved, { span(0, 0x9fc00, RAM), span(1 * MiB, 2 * GiB, RAM) });

	e820_reallocate_tables();

	struct e820map *const moved = e820, *const moved_saved = e820_saved;
	EXPECT_NE(moved, initial);
	EXPECT_NE(moved_saved, initial_saved);
	// The two maps need separate tables, or an edit of one would show up in the other.
	EXPECT_NE(moved, moved_saved);
	EXPECT_EQ(map_of(moved), pc_map());
	EXPECT_EQ(map_of(moved_saved), (std::vector<Range>{ span(0, 0x9fc00, RAM), span(1 * MiB, 2 * GiB, RAM) }));
	/* The start-up tables are about to be freed: readers must not look at them any more. */
	initial->nr_map = 0;
	// With both old tables emptied, the queries below can succeed only if they follow the new e820
	// pointer.
	initial_saved->nr_map = 0;
	EXPECT_TRUE(e820_all_mapped(4 * GiB, 5 * GiB, RAM));
	EXPECT_TRUE(e820_any_mapped(3 * GiB, 4 * GiB, RESERVED));

	// Restore the globals before freeing: the next test's SetUp() writes through both pointers and
	// would otherwise touch freed memory.
	e820 = initial;
	e820_saved = initial_saved;
	kfree(moved);
	kfree(moved_saved);
}
