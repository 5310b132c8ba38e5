/* Memory-type reservations: records, conflicts, granted types, RAM pages. */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fake_cpu.h"
#include "memtype_env.h"
#include "common/slab_host.h"

#include "host_prefix.h"
#include <varno/errno.h>
#include <asm/pat.h>
#include "../../../arch/x86/mm/pat_internal.h"
#include "host_unprefix.h"

extern "C" void pat_host_reset(void);

namespace {

constexpr page_cache_mode WB = _PAGE_CACHE_MODE_WB, WC = _PAGE_CACHE_MODE_WC,
			  UCM = _PAGE_CACHE_MODE_UC_MINUS, UC = _PAGE_CACHE_MODE_UC,
			  WT = _PAGE_CACHE_MODE_WT, WP = _PAGE_CACHE_MODE_WP;
constexpr uint64_t P = 4096;
// Outside the six modes, which are 0 to 5, so a result still equal to it shows that the call never
// wrote its output.
constexpr page_cache_mode UNSET = (page_cache_mode)7;

struct Rec {
	uint64_t start, end;
	int type;
	bool operator==(const Rec &o) const { return start == o.start && end == o.end && type == o.type; }
};

// Copies the tree's records out by position. Positions start at 1, and the first nonzero return
// marks the end, so an empty tree gives an empty vector.
std::vector<Rec> records()
{
	std::vector<Rec> v;
	struct memtype m;
	for (loff_t pos = 1; !rbt_memtype_copy_nth_element(&m, pos); pos++)
		v.push_back({ m.start, m.end, m.type });
	return v;
}

std::vector<std::string> log_texts()
{
	std::vector<std::string> v;
	for (const auto &l : pat_log.lines())
		v.push_back(l.text);
	return v;
}

// Starts each test from a freshly initialised PAT with no records and checks afterwards that both
// the records and the slab objects are back where they began. A test that reserves something
// therefore has to release it, even after a failure it expected.
class Memtype : public ::testing::Test {
protected:
	void SetUp() override
	{
		pat_host_reset();
		fake_pat_cpu = FakePatCpu{};
		memtype_env_reset();
		pat_init();
		ASSERT_TRUE(pat_enabled());
		// pat_init logs its configuration line, so the log is emptied after it and the tests see
		// just their own messages.
		pat_log.clear();
		// Taken last, so that whatever the set-up allocated belongs to the baseline.
		live_ = slab_host_live_objects();
	}
	void TearDown() override
	{
		/* Every test releases what it reserved: nothing may stay behind. */
		EXPECT_EQ(records(), std::vector<Rec>{});
		EXPECT_EQ(slab_host_live_objects(), live_);
	}
	long live_ = 0;
};

TEST_F(Memtype, OverlappingCompatibleReservationsAndStrictConflict)
{
	page_cache_mode got = UNSET;

	ASSERT_EQ(reserve_memtype(DEV, DEV + P, WC, &got), 0);
	EXPECT_EQ(got, WC);
	// An identical range of the same type adds a second record instead of being merged, so it
	// takes a second release.
	ASSERT_EQ(reserve_memtype(DEV, DEV + P, WC, &got), 0);
	EXPECT_EQ(records(), (std::vector<Rec>{ { DEV, DEV + P, WC }, { DEV, DEV + P, WC } }));

	pat_log.clear();
	// A null result pointer leaves the caller no way to learn of another type, so the request is
	// strict: UC- against the recorded WC fails instead of being granted WC.
	EXPECT_EQ(reserve_memtype(DEV, DEV + P, UCM, nullptr), -EBUSY);
	EXPECT_EQ(log_texts(), (std::vector<std::string>{
		"x86/PAT: pat_tester:4242 conflicting memory types fe000000-fe001000 uncached-minus<->write-combining",
		"x86/PAT: reserve_memtype failed [mem 0xfe000000-0xfe000fff], track uncached-minus, req uncached-minus" }));

	/* Without strictness the existing type is granted. */
	ASSERT_EQ(reserve_memtype(DEV, DEV + P, UCM, &got), 0);
	EXPECT_EQ(got, WC);
	EXPECT_EQ(records().size(), 3u);
	// Three reservations of the same range succeeded (WC, WC, and UC- granted as WC). The refused
	// one added no record and needs no release.
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(free_memtype(DEV, DEV + P), 0);
}

// One request against a prepared set of records: the error expected and the value left in the
// output, which the failing rows check too.
struct GrantCase {
	const char *what;
	std::vector<Rec> existing;
	uint64_t start, end;
	page_cache_mode req;
	int err;
	page_cache_mode granted;
};

// In the conflict row the UC- request spans pages 0 to 2. It meets WC on page 0 and would take
// that type, then meets UC- on page 2, so no single type fits and it gets -EBUSY. The three
// failing rows expect the output to hold the type requested, not a granted one.
const GrantCase GRANTS[] = {
	{ "empty tree", {}, DEV, DEV + P, WT, 0, WT },
	{ "WB on uncachable MTRR range", {}, DEV, DEV + P, WB, 0, UCM },
	{ "WB on write-back MTRR range", {}, 0x80000000, 0x80000000 + P, WB, 0, WB },
	{ "partial overlap takes the record's type", { { DEV, DEV + 2 * P, WC } },
	  DEV + P, DEV + 3 * P, UCM, 0, WC },
	{ "later overlap of another type conflicts",
	  { { DEV, DEV + P, WC }, { DEV + 2 * P, DEV + 3 * P, UCM } },
	  DEV, DEV + 3 * P, UCM, -EBUSY, UCM },
	{ "adjacent record does not overlap", { { DEV, DEV + P, WC } },
	  DEV + P, DEV + 2 * P, UC, 0, UC },
	{ "ISA hole is untracked", { { 0xa0000, 0xa1000, UC } }, 0xa0000, 0xc0000, UC, 0, WB },
	{ "range from low memory into RAM is mixed", {}, 0x9f000, 0x101000, WC, -EINVAL, WC },
	{ "hole then RAM is mixed", {}, 16 * MIB + 0x80000, 17 * MIB + 0x1000, WC, -EINVAL, WC },
};

TEST_F(Memtype, GrantedTypeTable)
{
	for (const auto &c : GRANTS) {
		SCOPED_TRACE(c.what);
		for (const auto &r : c.existing) {
			page_cache_mode t = (page_cache_mode)r.type;
			// Entries below 1 MiB are not reserved, so the ISA row really starts with an empty
			// tree; the release loop at the end applies the same test.
			if (r.start >= 0x100000)
				ASSERT_EQ(reserve_memtype(r.start, r.end, t, nullptr), 0);
		}
		// Snapshot taken after the preparation, so the checks below measure the effect of the one
		// request under test.
		const auto before = records();
		page_cache_mode got = UNSET;
		EXPECT_EQ(reserve_memtype(c.start, c.end, c.req, &got), c.err);
		EXPECT_EQ(got, c.granted);
		if (c.err) {
			EXPECT_EQ(records(), before);
		} else if (!(c.start >= 0xa0000 && c.end <= 0x100000)) {
			EXPECT_EQ(records().size(), before.size() + 1);
			EXPECT_EQ(free_memtype(c.start, c.end), 0);
		} else {
			// A range wholly inside 0xa0000-0x100000 succeeds without leaving a record, so there
			// is nothing to free. The row 0xa0000-0xc0000 ends up here, with WB reported for its
			// UC request.
			EXPECT_EQ(records(), before);
		}
		for (const auto &r : c.existing)
			if (r.start >= 0x100000)
				EXPECT_EQ(free_memtype(r.start, r.end), 0);
	}
}

TEST_F(Memtype, ReleaseExactShrinkAndInvalid)
{
	ASSERT_EQ(reserve_memtype(DEV, DEV + 3 * P, WC, nullptr), 0);
	/* Releasing the tail shrinks the record. */
	EXPECT_EQ(free_memtype(DEV + 2 * P, DEV + 3 * P), 0);
	// Freeing [2P, 3P) of the record [0, 3P) moves its end down to 2P and leaves its start and
	// type alone.
	EXPECT_EQ(records(), (std::vector<Rec>{ { DEV, DEV + 2 * P, WC } }));
	EXPECT_EQ(lookup_memtype(DEV + P), WC);
	EXPECT_EQ(lookup_memtype(DEV + 2 * P), UCM);	/* no record: uncached */

	pat_log.clear();
	EXPECT_EQ(free_memtype(DEV + P, DEV + 3 * P), -EINVAL);	/* neither exact nor tail */
	EXPECT_EQ(free_memtype(DEV, DEV + P), -EINVAL);		/* a head is not a tail */
	EXPECT_EQ(records(), (std::vector<Rec>{ { DEV, DEV + 2 * P, WC } }));
	EXPECT_EQ(log_texts()[0],
		  "x86/PAT: pat_tester:4242 freeing invalid memtype [mem 0xfe001000-0xfe002fff]");
	EXPECT_EQ(free_memtype(DEV, DEV + 2 * P), 0);
}

// Types of RAM pages are kept per page, not in the tree, which is why records() stays empty here
// while lookup_memtype reports the type.
TEST_F(Memtype, RamPagesKeepOneTypeInTheirFlags)
{
	const uint64_t ram = 2 * MIB;
	page_cache_mode got = UNSET;

	/* WB over WB pages: nothing recorded anywhere. */
	EXPECT_EQ(reserve_memtype(ram, ram + 2 * P, WB, &got), 0);
	EXPECT_EQ(got, WB);
	EXPECT_EQ(records(), std::vector<Rec>{});

	for (page_cache_mode m : { WC, UCM, WT }) {
		SCOPED_TRACE(m);
		ASSERT_EQ(reserve_memtype(ram, ram + 2 * P, m, &got), 0);
		EXPECT_EQ(got, m);
		EXPECT_EQ(lookup_memtype(ram + P), m);
		EXPECT_EQ(records(), std::vector<Rec>{});
		/* A second reservation of any non-WB page fails and reports the page's type. */
		pat_log.clear();
		// Page 1 already has type m and page 2 is still WB. The request has to fail before it
		// changes page 2, or a failed call would leave a type behind that nobody releases.
		EXPECT_EQ(reserve_memtype(ram + P, ram + 3 * P, WC, &got), -EBUSY);
		EXPECT_EQ(got, m);
		ASSERT_EQ(pat_log.lines().size(), 1u);
		// Pages 1 and 2 from 2 MiB: 0x201000 up to 0x203000 - 1. Comparing the prefix leaves the
		// type numbers at the end of the message open.
		EXPECT_EQ(pat_log.lines()[0].text.rfind("x86/PAT: reserve_ram_pages_type failed "
							"[mem 0x00201000-0x00202fff], track 0x", 0), 0u);
		EXPECT_EQ(lookup_memtype(ram + 2 * P), WB);	/* untouched by the failure */
		EXPECT_EQ(free_memtype(ram, ram + 2 * P), 0);
		EXPECT_EQ(lookup_memtype(ram + P), WB);
	}

	// WP is refused for RAM pages whatever their state, and the output then reads UC-.
	EXPECT_EQ(reserve_memtype(ram, ram + P, WP, &got), -EINVAL);
	EXPECT_EQ(got, UCM);
	/* Starting in RAM and ending in the hole counts as RAM. */
	EXPECT_EQ(pat_pagerange_is_ram(16 * MIB - P, 16 * MIB + P), 1);
	EXPECT_EQ(pat_pagerange_is_ram(DEV, DEV + P), 0);
	// The first MiB counts as not RAM, although [0, 636 KiB) of it is.
	EXPECT_EQ(pat_pagerange_is_ram(0, 0x100000), 0);
}

/*
 * RAM pages hold one reservation at a time also when two reservations of
 * the same pages race: checking every page and setting their types is one
 * step, so exactly one of two simultaneous requests wins.
 */
TEST_F(Memtype, RacingRamReservationsHaveOneWinner)
{
	const uint64_t ram = 4 * MIB, end = 12 * MIB;	/* 2048 pages: a wide window */
	int both = 0;

	for (int round = 0; round < 200; round++) {
		std::atomic<int> ready{ 0 };
		int won[2] = {};
		auto racer = [&](int i) {
			// Both threads spin until the other has arrived, so that the two reservations start as
			// close together as possible.
			ready.fetch_add(1);
			while (ready.load() < 2) {
			}
			// Each thread writes its own element, and the main thread reads them after the joins,
			// so won needs no atomics.
			won[i] = reserve_memtype(ram, end, i ? WC : UCM, nullptr) == 0;
		};
		std::thread a(racer, 0), b(racer, 1);
		a.join();
		b.join();
		// One of the two must get through: if both backed out, the pages would be refused although
		// they were free.
		ASSERT_GE(won[0] + won[1], 1);
		both += won[0] && won[1];
		// One release is enough whichever thread won, since it puts the pages back to WB for the
		// next round.
		EXPECT_EQ(free_memtype(ram, end), 0);
	}
	EXPECT_EQ(both, 0) << "rounds in which both reservations of the same RAM succeeded";
	EXPECT_EQ(lookup_memtype(ram), WB);
}

TEST_F(Memtype, WithoutPatEverythingIsGrantedAsAsked)
{
	// SetUp has already started PAT, so the state is reset once more before pat_init runs on a
	// processor without it.
	pat_host_reset();
	fake_pat_cpu.has_pat = false;
	pat_init();
	page_cache_mode got = UNSET;
	EXPECT_EQ(reserve_memtype(DEV, DEV + P, WT, &got), 0);
	EXPECT_EQ(got, WT);
	EXPECT_EQ(free_memtype(DEV, DEV + P), 0);
	// This range was never reserved. With PAT off nothing is recorded, so a release has nothing to
	// look up and succeeds.
	EXPECT_EQ(free_memtype(DEV, DEV + 5 * P), 0);
}

TEST_F(Memtype, AllocationFailureLeavesNothing)
{
	// Makes the first allocation fail. The guard ends with the test body, before TearDown checks
	// that no record or object was left.
	SlabHostFailAfter fail(0);
	EXPECT_EQ(reserve_memtype(DEV, DEV + P, WC, nullptr), -ENOMEM);
}

TEST_F(Memtype, NewTypeAcceptance)
{
	// A grant is refused when it is more cacheable than the caller can bear: WB for a UC-, WC or
	// WT request, and WC for a WT request. A stricter grant such as UC- for WC is accepted, and so
	// is WC for UC.
	struct Case {
		page_cache_mode req, got;
		bool ok;
	} cases[] = {
		{ UCM, WB, false }, { WC, WB, false }, { WT, WB, false }, { WT, WC, false },
		{ WC, UCM, true },  { WT, UCM, true },  { WB, UCM, true },  { UC, WC, true },
	};
	for (const auto &c : cases)
		EXPECT_EQ(is_new_memtype_allowed(DEV, P, c.req, c.got), c.ok) << c.req << "->" << c.got;
	// The ISA range is exempt: WC answered with WB, refused at DEV above, is accepted here.
	EXPECT_TRUE(is_new_memtype_allowed(0xa0000, P, WC, WB));
}

TEST_F(Memtype, IoReservationRefusesUnacceptableGrantAndSyncsDirectMap)
{
	// The argument goes both ways: it holds the requested type on entry and the granted one after
	// success.
	page_cache_mode type = WC;
	ASSERT_EQ(io_reserve_memtype(DEV, DEV + P, &type), 0);
	EXPECT_EQ(type, WC);
	EXPECT_EQ(fake_change_attr_calls, 0);	/* not RAM: the direct map is not involved */

	type = WT;	/* would be granted WC: refused, and nothing is left recorded */
	EXPECT_EQ(io_reserve_memtype(DEV, DEV + P, &type), -EBUSY);
	EXPECT_EQ(records(), (std::vector<Rec>{ { DEV, DEV + P, WC } }));
	io_free_memtype(DEV, DEV + P);

	/* RAM: the direct map's alias takes the same mode. */
	const uint64_t ram = 4 * MIB;
	type = UCM;
	ASSERT_EQ(io_reserve_memtype(ram, ram + 2 * P, &type), 0);
	EXPECT_EQ(fake_change_attr_calls, 1);
	EXPECT_EQ(fake_change_attr_vaddr, page_offset_base + ram);
	EXPECT_EQ(fake_change_attr_size, 2 * P);
	EXPECT_EQ(fake_change_attr_mode, UCM);
	io_free_memtype(ram, ram + 2 * P);
	EXPECT_EQ(lookup_memtype(ram), WB);

	/* A failed attribute change undoes the reservation. */
	fake_change_attr_result = -ENOMEM;
	pat_log.clear();
	type = WC;
	// The error from the attribute change (-ENOMEM) is not passed on; the caller sees -EBUSY, and
	// the page reads WB again.
	EXPECT_EQ(io_reserve_memtype(ram, ram + P, &type), -EBUSY);
	EXPECT_EQ(lookup_memtype(ram), WB);
	EXPECT_EQ(log_texts()[0], "x86/PAT: pat_tester:4242 ioremap_change_attr failed write-combining "
				  "for [mem 0x00400000-0x00400fff]");

	/* A range reaching past the direct map only changes what it maps. */
	fake_change_attr_result = 0;
	EXPECT_EQ(kernel_map_sync_memtype(RAM_END - P, 4 * P, WC), 0);
	// Of the four pages asked for, one lies below RAM_END, so the size passed on is P, not 4 * P.
	EXPECT_EQ(fake_change_attr_size, P);
	EXPECT_EQ(kernel_map_sync_memtype(RAM_END, P, WC), 0);
	// The successful RAM reservation, the failed one and the clipped range make three; the range
	// starting at RAM_END succeeded without a call.
	EXPECT_EQ(fake_change_attr_calls, 3);

	/* An empty or reversed range has no type to reserve: refused, nothing recorded. */
	type = WC;
	EXPECT_EQ(io_reserve_memtype(DEV + P, DEV, &type), -EINVAL);
	EXPECT_EQ(type, WC);
	EXPECT_EQ(arch_io_reserve_memtype_wc(DEV, 0), -EINVAL);
	EXPECT_EQ(records(), std::vector<Rec>{});
}

/* The tree against a plain list: random overlapping records, lookups and releases. */
TEST_F(Memtype, TreeAgreesWithBruteForce)
{
	// The fixed seed repeats the same sequence on every run, so a failing round can be reproduced.
	std::mt19937_64 rng(7);
	std::vector<Rec> model;
	// The reference answer for a page: among the records that overlap [a, a + P), the one with the
	// lowest start. Several may share that start, so the comparison below looks at the start
	// alone.
	auto lowest = [&](uint64_t a) -> const Rec * {
		const Rec *best = nullptr;
		for (const auto &r : model)
			if (r.start < a + P && r.end > a && (!best || r.start < best->start))
				best = &r;
		return best;
	};
	for (int round = 0; round < 400; round++) {
		// Starts reach DEV + 63P and lengths 8P, so no record ends beyond DEV + 71P. The scan of
		// 72 pages therefore also checks a page that is always free.
		const uint64_t s = DEV + (rng() % 64) * P, len = (1 + rng() % 8) * P;
		// Two draws in three reserve, so the tree tends to grow. An empty model must reserve, as
		// the other branch takes a remainder by its size.
		if (model.empty() || rng() % 3) {
			page_cache_mode got;
			// All records are WC, so overlaps and duplicates never conflict and a failure here
			// would be the tree's.
			ASSERT_EQ(reserve_memtype(s, s + len, WC, &got), 0);
			model.push_back({ s, s + len, WC });
		} else {
			const size_t i = rng() % model.size();
			ASSERT_EQ(free_memtype(model[i].start, model[i].end), 0);
			// Erased after the release, which still reads its range from this entry.
			model.erase(model.begin() + (long)i);
		}
		for (uint64_t a = DEV; a < DEV + 72 * P; a += P) {
			struct memtype *m = rbt_memtype_lookup(a);
			const Rec *want = lowest(a);
			ASSERT_EQ(m != nullptr, want != nullptr) << "round " << round << " at " << a;
			if (m)
				ASSERT_EQ(m->start, want->start);
		}
	}
	ASSERT_EQ(records().size(), model.size());
	for (const auto &r : model)
		ASSERT_EQ(free_memtype(r.start, r.end), 0);
}

} // namespace
