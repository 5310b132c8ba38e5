/*
 * Swap areas on a RAM disk of the suite's own: headers refused with their
 * messages (and the accepted odd ones), the slot allocator across areas of
 * equal and different priority and on rotating and solid-state devices,
 * and slot counts that spill into continuation pages.
 */
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/frontswap.h>
#include <varno/dynamic_debug.h>
#include <varno/moduleparam.h>
#include <varno/pagemap.h>
#include <varno/workqueue.h>
#include <varno/genhd.h>
#include <varno/syscalls.h>
#include <uapi/varno/sysinfo.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include "ktest_debugfs.h"
#include "ktest_log.h"
#include "ktest_mm_space.h"
#include "ktest_swapdev.h"
#include "ktest_procfs.h"

namespace {

using ktest_swap::Disk;

struct swap_info_struct *area_of(swp_entry_t e) { return swap_info[swp_type(e)]; }
unsigned char byte_of(swp_entry_t e) { return area_of(e)->swap_map[swp_offset(e)]; }

/* The priority of the enabled area on the named disk; 1000 when there is none. */
int prio_of(const char *disk)
{
	for (unsigned int i = 0; i < nr_swapfiles; i++) {
		struct swap_info_struct *si = swap_info[i];
		if ((si->flags & SWP_WRITEOK) && si->bdev && !strcmp(si->bdev->bd_disk->disk_name, disk))
			return si->prio;
	}
	return 1000;
}

unsigned long total_swap()
{
	struct sysinfo i = {};
	si_swapinfo(&i);
	return i.totalswap;
}

/* Whether the log since seq holds text. */
bool logged(u64 seq, const char *text)
{
	static char buf[4096], dict[256];
	ktest_log::since(seq, buf, sizeof(buf), dict, sizeof(dict));
	return strstr(buf, text) != nullptr;
}

enum HeaderKind { PLAIN, BAD_MAGIC, VERSION2, SWAPPED };

struct HeaderCase {
	const char *what;
	HeaderKind kind;
	u32 last_page;
	u32 nr_bad;	/* bad slots 1 .. nr_bad, or one as bad_slot says */
	u32 bad_slot;	/* non-zero: the single bad slot */
	long result;
	const char *message;	/* logged, or nullptr */
	unsigned long pages;	/* usable slots when accepted */
};

constexpr unsigned int HDR_DISK_PAGES = 1024;

const HeaderCase header_cases[] = {
	{ "no signature", BAD_MAGIC, 1023, 0, 0, -EINVAL, "Unable to find swap-space signature", 0 },
	{ "version 2", VERSION2, 1023, 0, 0, -EINVAL, "Unable to handle swap header version 2", 0 },
	{ "longer than the disk", PLAIN, 2000, 0, 0, -EINVAL, "Swap area shorter than signature indicates", 0 },
	{ "no page but the header", PLAIN, 0, 0, 0, -EINVAL, "Empty swap-file", 0 },
	{ "every slot bad", PLAIN, 5, 5, 0, -EINVAL, "Empty swap-file", 0 },
	{ "638 bad pages", PLAIN, 1023, 638, 0, -EINVAL, nullptr, 0 },
	{ "a bad page 0", PLAIN, 1023, 1, 0, -EINVAL, nullptr, 0 },
	{ "a bad page past last_page", PLAIN, 100, 1, 101, -EINVAL, nullptr, 0 },
	{ "the whole disk", PLAIN, 1023, 0, 0, 0, nullptr, 1023 },
	{ "part of the disk", PLAIN, 99, 0, 0, 0, nullptr, 99 },
	{ "637 bad pages", PLAIN, 1023, 637, 0, 0, nullptr, 1023 - 637 },
	{ "the other byte order", SWAPPED, 1023, 2, 0, 0, nullptr, 1021 },
};

void header_validation(struct ktest *t)
{
	ktest_mm::Space s;
	KTEST_ASSERT(t, s.ok());
	Disk disk(HDR_DISK_PAGES);
	KTEST_ASSERT(t, disk.ok());
	const unsigned long before = total_swap();
	static u32 bad[SWAP_BADPAGES_MAX + 1];

	for (const HeaderCase &c : header_cases) {
		const u32 nr = c.bad_slot ? 1 : c.nr_bad;
		for (u32 i = 0; i < nr; i++)
			bad[i] = c.bad_slot ? c.bad_slot : (c.nr_bad == 1 && c.result ? 0 : i + 1);
		if (c.kind == SWAPPED) {
			u32 sw[2] = { __builtin_bswap32(7), __builtin_bswap32(9) };
			ktest_swap::write_header(disk.data(), __builtin_bswap32(c.last_page), sw, 2, 0x01000000);
			reinterpret_cast<union swap_header *>(disk.data())->info.nr_badpages = __builtin_bswap32(2);
		} else {
			ktest_swap::write_header(disk.data(), c.last_page, bad, nr, c.kind == VERSION2 ? 2 : 1,
						 c.kind == BAD_MAGIC ? "SWAPSPACE1" : "SWAPSPACE2");
		}
		const u64 seq = ktest_log::seq_now();
		const long ret = disk.swapon();
		KTEST_CASE_EQ(t, c.what, ret, c.result);
		if (c.message)
			KTEST_CASE_EQ(t, c.what, logged(seq, c.message), true);
		if (ret == 0) {
			KTEST_CASE_EQ(t, c.what, total_swap() - before, c.pages);
			KTEST_CASE_EQ(t, c.what, disk.swapoff(), 0);
		}
		/* Nothing is left on: a refused or switched-off area adds nothing. */
		KTEST_CASE_EQ(t, c.what, total_swap(), before);
	}

	/* Flags outside the valid set, and an area switched on twice. */
	disk.format();
	{
		ktest_user::KernelAccess ka;
		KTEST_EXPECT_EQ(t, sys_swapon((const char __user *)disk.path(), 0x80000), (long)-EINVAL);
	}
	KTEST_EXPECT_EQ(t, disk.swapon(), 0L);
	KTEST_EXPECT_EQ(t, disk.swapon(), (long)-EBUSY);
	KTEST_EXPECT_EQ(t, disk.swapoff(), 0L);
	KTEST_EXPECT_EQ(t, disk.swapoff(), (long)-EINVAL);
}

void slot_allocator(struct ktest *t)
{
	ktest_mm::Space s;
	KTEST_ASSERT(t, s.ok());

	static const bool kinds[] = { false, true };
	for (bool rotational : kinds) {
		/* 600 slots: two whole clusters and part of a third. */
		Disk disk(601, rotational);
		KTEST_ASSERT(t, disk.ok());
		disk.format();
		KTEST_ASSERT(t, disk.swapon() == 0);
		const long free_before = get_nr_swap_pages();
		static swp_entry_t got[600];
		static unsigned char seen[601];
		memset(seen, 0, sizeof(seen));
		unsigned int n = 0;
		bool distinct = true;
		for (; n < 600; n++) {
			got[n] = get_swap_page();
			if (!got[n].val)
				break;
			const unsigned long off = swp_offset(got[n]);
			if (off == 0 || off > 600 || seen[off])
				distinct = false;
			else
				seen[off] = 1;
		}
		KTEST_EXPECT_EQ(t, n, 600u);
		KTEST_EXPECT(t, distinct);
		KTEST_EXPECT_EQ(t, get_nr_swap_pages(), free_before - 600);
		struct swap_info_struct *si = area_of(got[0]);
		KTEST_EXPECT_EQ(t, (bool)(si->flags & SWP_SOLIDSTATE), !rotational);
		KTEST_EXPECT_EQ(t, byte_of(got[0]), (unsigned char)SWAP_CACHE_BIT);
		/* Full: nothing more, and the free count is as it was. */
		KTEST_EXPECT_EQ(t, get_swap_page().val, 0UL);
		KTEST_EXPECT_EQ(t, get_nr_swap_pages(), free_before - 600);
		KTEST_EXPECT_EQ(t, si->highest_bit, 0u);
		/* One slot given back puts the area back on the list: it is handed out again. */
		swapcache_free(got[300]);
		KTEST_EXPECT_EQ(t, byte_of(got[300]), 0);
		swp_entry_t again = get_swap_page();
		KTEST_EXPECT_EQ(t, again.val, got[300].val);
		for (unsigned int i = 0; i < n; i++)
			swapcache_free(got[i]);
		KTEST_EXPECT_EQ(t, si->inuse_pages, 0u);
		KTEST_EXPECT_EQ(t, get_nr_swap_pages(), free_before);
		KTEST_EXPECT_EQ(t, disk.swapoff(), 0L);
	}

	/* Two areas of one priority take turns; a higher one is used alone until full. */
	Disk a(65, false, 1), b(65, false, 2), c(9, false, 3);
	KTEST_ASSERT(t, a.ok() && b.ok() && c.ok());
	a.format();
	b.format();
	c.format();
	KTEST_ASSERT(t, a.swapon(SWAPON_PREFER | 3) == 0);
	KTEST_ASSERT(t, b.swapon(SWAPON_PREFER | 3) == 0);
	KTEST_ASSERT(t, c.swapon(SWAPON_PREFER | 5) == 0);
	static swp_entry_t e[24];
	for (swp_entry_t &x : e)
		x = get_swap_page();
	const unsigned long tc = swp_type(e[0]);
	bool c_first = true, alternating = true;
	for (int i = 0; i < 8; i++)
		c_first = c_first && e[i].val && swp_type(e[i]) == tc;
	KTEST_EXPECT(t, c_first);
	for (int i = 8; i < 24; i++)
		alternating = alternating && e[i].val && swp_type(e[i]) != tc && swp_type(e[i]) != swp_type(e[i - 1]);
	KTEST_EXPECT(t, alternating);
	for (swp_entry_t x : e)
		swapcache_free(x);
	KTEST_EXPECT_EQ(t, c.swapoff(), 0L);
	KTEST_EXPECT_EQ(t, b.swapoff(), 0L);
	KTEST_EXPECT_EQ(t, a.swapoff(), 0L);

	/* Areas without a priority get -1, -2, -3; switching off -1 moves the others up. */
	KTEST_ASSERT(t, a.swapon() == 0);
	KTEST_ASSERT(t, b.swapon() == 0);
	KTEST_ASSERT(t, c.swapon() == 0);
	KTEST_EXPECT_EQ(t, prio_of("ktswap1"), -1);
	KTEST_EXPECT_EQ(t, prio_of("ktswap2"), -2);
	KTEST_EXPECT_EQ(t, prio_of("ktswap3"), -3);
	KTEST_EXPECT_EQ(t, a.swapoff(), 0L);
	KTEST_EXPECT_EQ(t, prio_of("ktswap2"), -1);
	KTEST_EXPECT_EQ(t, prio_of("ktswap3"), -2);
	KTEST_EXPECT_EQ(t, b.swapoff(), 0L);
	KTEST_EXPECT_EQ(t, c.swapoff(), 0L);
}

void count_continuation(struct ktest *t)
{
	ktest_mm::Space s;
	KTEST_ASSERT(t, s.ok());
	ktest_swap::Area area(64);
	KTEST_ASSERT(t, area.ok());

	swp_entry_t e = get_swap_page();
	KTEST_ASSERT(t, e.val);
	KTEST_EXPECT_EQ(t, swapcache_prepare(e), -EEXIST);
	for (int i = 0; i < SWAP_COUNT_MAX; i++)
		KTEST_ASSERT(t, swap_duplicate(e) == 0);
	KTEST_EXPECT_EQ(t, byte_of(e), (unsigned char)(SWAP_CACHE_BIT | SWAP_COUNT_MAX));
	KTEST_EXPECT_EQ(t, swp_swapcount(e), 62);
	/* The 63rd reference needs a continuation page. */
	KTEST_EXPECT_EQ(t, swap_duplicate(e), 0);
	KTEST_EXPECT_EQ(t, byte_of(e), (unsigned char)(SWAP_CACHE_BIT | SWAP_COUNT_CONTINUED));
	KTEST_EXPECT(t, area_of(e)->flags & SWP_CONTINUED);
	KTEST_EXPECT_EQ(t, swp_swapcount(e), 63);
	swap_free(e);
	KTEST_EXPECT_EQ(t, byte_of(e), (unsigned char)(SWAP_CACHE_BIT | SWAP_COUNT_MAX));
	KTEST_EXPECT_EQ(t, swp_swapcount(e), 62);

	/* 63 + 127 * 63 + 1 references need a second continuation page. */
	const int big = 63 + 127 * 63 + 1;
	bool ok = true;
	for (int n = 62; n < big && ok; n++)
		ok = swap_duplicate(e) == 0;
	KTEST_EXPECT(t, ok);
	KTEST_EXPECT_EQ(t, swp_swapcount(e), big);
	/* All dropped again, one at a time: the count follows down to the cache bit alone. */
	bool follows = true;
	for (int n = big; n > 0; n--) {
		swap_free(e);
		if ((n % 997) == 1)
			follows = follows && swp_swapcount(e) == n - 1;
	}
	KTEST_EXPECT(t, follows);
	KTEST_EXPECT_EQ(t, byte_of(e), (unsigned char)SWAP_CACHE_BIT);
	swapcache_free(e);
	KTEST_EXPECT_EQ(t, byte_of(e), 0);
	KTEST_EXPECT_EQ(t, swapcache_prepare(e), -ENOENT);
	KTEST_EXPECT_EQ(t, swap_duplicate(e), 0); /* a free slot: nothing to add, no error reported */
	KTEST_EXPECT_EQ(t, byte_of(e), 0);

	/* A shmem slot: one reference that takes the whole count. */
	swp_entry_t sh = get_swap_page();
	KTEST_ASSERT(t, sh.val);
	KTEST_EXPECT_EQ(t, swap_shmem_alloc(sh), 0);
	KTEST_EXPECT_EQ(t, byte_of(sh), 0xff);
	swap_free(sh);
	KTEST_EXPECT_EQ(t, byte_of(sh), (unsigned char)SWAP_CACHE_BIT);
	swapcache_free(sh);

	/* Entries of no area, or of none of its slots. */
	KTEST_EXPECT_EQ(t, free_swap_and_cache(swp_entry(SWP_MIGRATION_READ, 5)), 1);
	const u64 seq = ktest_log::seq_now();
	KTEST_EXPECT(t, swap_info_get(swp_entry(swp_type(e), 100000)) == nullptr);
	KTEST_EXPECT(t, logged(seq, "swap_free: Bad swap offset entry "));
	KTEST_EXPECT(t, swap_info_get(e) == nullptr);
	KTEST_EXPECT(t, logged(seq, "swap_free: Unused swap offset entry "));
	KTEST_EXPECT_EQ(t, area.off(), 0L);
}

struct EntryCase {
	const char *what;
	unsigned long type, offset, val;
};

const EntryCase entry_cases[] = {
	{ "type 0", 0, 1, 1 },
	{ "type 3", 3, 0x12345, (3UL << 57) | 0x12345 },
	{ "last swap type", 28, 0xffffffffUL, (28UL << 57) | 0xffffffffUL },
	{ "poison", SWP_HWPOISON_TYPE, 0x4000, (29UL << 57) | 0x4000 },
	{ "migration", SWP_MIGRATION_WRITE, (1UL << 46) - 1, (31UL << 57) | ((1UL << 46) - 1) },
};

/*
 * An entry keeps its type above bit 56 and its offset below, whatever the
 * page-table form is: through a pte and back it stays the same, the
 * largest offset a pte holds is 2^50 - 1, and the messages about bad
 * entries show that value.
 */
void entry_encoding(struct ktest *t)
{
	for (const EntryCase &c : entry_cases) {
		const swp_entry_t e = swp_entry(c.type, c.offset);
		KTEST_CASE_EQ(t, c.what, e.val, c.val);
		KTEST_CASE_EQ(t, c.what, swp_type(e), c.type);
		KTEST_CASE_EQ(t, c.what, swp_offset(e), c.offset);
		KTEST_CASE_EQ(t, c.what, e.val >> 62, 0UL);
		KTEST_CASE_EQ(t, c.what, non_swap_entry(e), c.type > 28);
		pte_t pte = swp_entry_to_pte(e);
		KTEST_CASE_EQ(t, c.what, pte_present(pte) || pte_none(pte), false);
		KTEST_CASE_EQ(t, c.what, pte_to_swp_entry(pte).val, c.val);
		KTEST_CASE_EQ(t, c.what, pte_to_swp_entry(pte_swp_mksoft_dirty(pte)).val, c.val);
	}
	const swp_entry_t widest = pte_to_swp_entry(swp_entry_to_pte(swp_entry(0, ~0UL)));
	KTEST_EXPECT_EQ(t, widest.val, (1UL << 50) - 1);

	ktest_mm::Space s;
	KTEST_ASSERT(t, s.ok());
	ktest_swap::Area area(64);
	KTEST_ASSERT(t, area.ok());
	swp_entry_t e = get_swap_page();
	KTEST_ASSERT(t, e.val);
	const unsigned long type = swp_type(e);
	KTEST_ASSERT(t, nr_swapfiles < MAX_SWAP_AREAS);
	struct {
		swp_entry_t entry;
		const char *why;
	} bad[] = {
		{ swp_entry(type, 100000), "Bad swap offset entry " },
		{ swp_entry(type, swp_offset(e) + 1), "Unused swap offset entry " },
		{ swp_entry(nr_swapfiles, 1), "Bad swap file entry " },
	};
	for (const auto &b : bad) {
		char text[80];
		snprintf(text, sizeof(text), "swap_free: %s%08lx\n", b.why, b.entry.val);
		const u64 seq = ktest_log::seq_now();
		KTEST_CASE_EQ(t, b.why, swap_info_get(b.entry) == nullptr, true);
		KTEST_CASE_EQ(t, b.why, logged(seq, text), true);
	}

	/* Claiming the cache bit of entries that name no usable slot. */
	struct {
		const char *what;
		swp_entry_t entry;
		int result;
		const char *why;	/* of a "swap_dup:" message, or nullptr */
	} claims[] = {
		{ "migration entry", swp_entry(SWP_MIGRATION_READ, 1), -EINVAL, nullptr },
		{ "no such area", swp_entry(nr_swapfiles, 1), -EINVAL, "Bad swap file entry " },
		{ "past the area", swp_entry(type, 64), -EINVAL, nullptr },
		{ "header slot", swp_entry(type, 0), -ENOENT, nullptr },
		{ "free slot", swp_entry(type, swp_offset(e) + 1), -ENOENT, nullptr },
		{ "cached slot", e, -EEXIST, nullptr },
	};
	for (const auto &c : claims) {
		const u64 seq = ktest_log::seq_now();
		KTEST_CASE_EQ(t, c.what, swapcache_prepare(c.entry), c.result);
		KTEST_CASE_EQ(t, c.what, logged(seq, "swap_dup: "), c.why != nullptr);
		if (c.why) {
			char text[80];
			snprintf(text, sizeof(text), "swap_dup: %s%08lx\n", c.why, c.entry.val);
			KTEST_CASE_EQ(t, c.what, logged(seq, text), true);
		}
	}
	swapcache_free(e);
	KTEST_EXPECT_EQ(t, area.off(), 0L);
}

unsigned int areas_in_use()
{
	unsigned int n = 0;
	for (unsigned int i = 0; i < nr_swapfiles; i++)
		n += (swap_info[i]->flags & SWP_USED) ? 1 : 0;
	return n;
}

/*
 * One area of a single slot switched on per level until the table has no
 * entry left; at the top the next swapon, and one whose name cannot even
 * be copied, are refused with -EPERM; the areas go off on the way back.
 */
void fill_swap_table(struct ktest *t, int depth)
{
	KTEST_ASSERT(t, depth <= MAX_SWAP_AREAS);
	Disk disk(2, false, 10 + depth);
	KTEST_ASSERT(t, disk.ok());
	disk.format();
	const long ret = disk.swapon();
	if (ret == 0) {
		fill_swap_table(t, depth + 1);
		KTEST_EXPECT_EQ(t, disk.swapoff(), 0L);
		return;
	}
	KTEST_EXPECT_EQ(t, ret, (long)-EPERM);
	KTEST_EXPECT_EQ(t, areas_in_use(), (unsigned int)MAX_SWAP_AREAS);
	KTEST_EXPECT_EQ(t, nr_swapfiles, (unsigned int)MAX_SWAP_AREAS);
	KTEST_EXPECT_EQ(t, sys_swapon((const char __user *)8, 0), (long)-EPERM);
}

void table_full(struct ktest *t)
{
	ktest_mm::Space s;
	KTEST_ASSERT(t, s.ok());
	const unsigned long before = total_swap();
	fill_swap_table(t, 0);
	KTEST_EXPECT_EQ(t, areas_in_use(), 0u);
	KTEST_EXPECT_EQ(t, total_swap(), before);
	/* With entries free again, an unreadable name is the error. */
	KTEST_EXPECT_EQ(t, sys_swapon((const char __user *)8, 0), (long)-EFAULT);
	KTEST_EXPECT_EQ(t, areas_in_use(), 0u);
}

/* The discards a disk of the discard cases was sent, and the cluster bytes while one ran. */
struct SeenDiscard {
	sector_t sector;
	unsigned int nr_sects;
};
SeenDiscard seen_discards[8];
unsigned int nr_seen_discards;
struct swap_info_struct *watched_area;
unsigned long watched_offset;
unsigned char bytes_during_discard[SWAP_CLUSTER_PAGES];

void note_discard(sector_t sector, unsigned int nr_sects)
{
	if (nr_seen_discards < ARRAY_SIZE(seen_discards))
		seen_discards[nr_seen_discards] = { sector, nr_sects };
	nr_seen_discards++;
	if (watched_area && sector == (sector_t)watched_offset << (PAGE_SHIFT - 9))
		memcpy(bytes_during_discard, watched_area->swap_map + watched_offset, SWAP_CLUSTER_PAGES);
}

bool bytes_are(const unsigned char *p, unsigned char c, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++)
		if (p[i] != c)
			return false;
	return true;
}

struct DiscardCase {
	const char *what;
	bool device_discards;
	int flags;
	unsigned long area_flags;	/* of the three discard flags */
	const char *markers;		/* at the end of the swapon message */
	int error;			/* the device fails discards with it */
};

constexpr unsigned long DAP = SWP_DISCARDABLE | SWP_AREA_DISCARD | SWP_PAGE_DISCARD;

const DiscardCase discard_cases[] = {
	{ "not asked", true, 0, 0, "SSFS", 0 },
	{ "device without discard", false, SWAPON_DISCARD, 0, "SSFS", 0 },
	{ "both kinds", true, SWAPON_DISCARD, DAP, "SSDscFS", 0 },
	{ "once", true, SWAPON_DISCARD | SWAPON_DISCARD_ONCE, SWP_DISCARDABLE | SWP_AREA_DISCARD, "SSDsFS", 0 },
	{ "pages", true, SWAPON_DISCARD | SWAPON_DISCARD_PAGES, SWP_DISCARDABLE | SWP_PAGE_DISCARD, "SSDcFS", 0 },
	{ "once before pages", true, SWAPON_DISCARD | SWAPON_DISCARD_ONCE | SWAPON_DISCARD_PAGES,
	  SWP_DISCARDABLE | SWP_AREA_DISCARD, "SSDsFS", 0 },
	{ "failing device", true, SWAPON_DISCARD | SWAPON_DISCARD_ONCE, SWP_DISCARDABLE | SWP_AREA_DISCARD, "SSDsFS",
	  -EIO },
};

/*
 * Discard at swapon and per cluster: which kinds the flags give, the whole
 * area but its header page discarded once, a failed discard reported and
 * swapon going on; with page discard a cluster whose last slot is freed
 * holds SWAP_SLOT_BAD bytes while its discard runs and rejoins the free
 * list with zero bytes after; without, it is free at once.
 */
void discard(struct ktest *t)
{
	ktest_mm::Space s;
	KTEST_ASSERT(t, s.ok());
	constexpr unsigned int PAGES = 4 * SWAP_CLUSTER_PAGES + 1;
	constexpr unsigned long CLUSTER = 2;
	static swp_entry_t got[PAGES];
	ktest_swap::ram_discard_hook = note_discard;

	for (const DiscardCase &c : discard_cases) {
		Disk disk(PAGES, false, 5, c.device_discards);
		KTEST_ASSERT(t, disk.ok());
		disk.format();
		nr_seen_discards = 0;
		ktest_swap::ram_discard_error = c.error;
		const u64 seq = ktest_log::seq_now();
		KTEST_CASE_EQ(t, c.what, disk.swapon(c.flags), 0L);
		ktest_swap::ram_discard_error = 0;
		char text[64];
		snprintf(text, sizeof(text), "across:%uk %s\n", (PAGES - 1) * 4, c.markers);
		KTEST_CASE_EQ(t, c.what, logged(seq, text), true);
		KTEST_CASE_EQ(t, c.what, logged(seq, "swapon: discard_swap("), c.error != 0);
		if (c.error) {
			snprintf(text, sizeof(text), "): %d\n", c.error);
			KTEST_CASE_EQ(t, c.what, logged(seq, text), true);
		}
		/* The whole area but the header, in one request. */
		const bool area = c.area_flags & SWP_AREA_DISCARD;
		KTEST_CASE_EQ(t, c.what, nr_seen_discards, area ? 1u : 0u);
		if (area && nr_seen_discards == 1) {
			KTEST_CASE_EQ(t, c.what, seen_discards[0].sector, (sector_t)8);
			KTEST_CASE_EQ(t, c.what, seen_discards[0].nr_sects, (PAGES - 1) * 8);
		}

		unsigned int n = 0;
		while (n < PAGES && (got[n] = get_swap_page()).val)
			n++;
		KTEST_CASE_EQ(t, c.what, n, PAGES - 1);
		struct swap_info_struct *si = area_of(got[0]);
		KTEST_CASE_EQ(t, c.what, si->flags & DAP, c.area_flags);

		/* The slots of one whole cluster go back. */
		nr_seen_discards = 0;
		memset(bytes_during_discard, 0, sizeof(bytes_during_discard));
		watched_area = si;
		watched_offset = CLUSTER * SWAP_CLUSTER_PAGES;
		for (unsigned int i = 0; i < n; i++)
			if (swp_offset(got[i]) / SWAP_CLUSTER_PAGES == CLUSTER)
				swapcache_free(got[i]);
		const bool page_discard = c.area_flags & SWP_PAGE_DISCARD;
		flush_work(&si->discard_work);
		watched_area = nullptr;
		KTEST_CASE_EQ(t, c.what, nr_seen_discards, page_discard ? 1u : 0u);
		if (page_discard && nr_seen_discards == 1) {
			KTEST_CASE_EQ(t, c.what, seen_discards[0].sector, (sector_t)CLUSTER * SWAP_CLUSTER_PAGES * 8);
			KTEST_CASE_EQ(t, c.what, seen_discards[0].nr_sects, SWAP_CLUSTER_PAGES * 8u);
			KTEST_CASE_EQ(t, c.what,
				      bytes_are(bytes_during_discard, SWAP_SLOT_BAD, SWAP_CLUSTER_PAGES), true);
		}
		KTEST_CASE_EQ(t, c.what, bytes_are(si->swap_map + watched_offset, 0, SWAP_CLUSTER_PAGES), true);
		KTEST_CASE_EQ(t, c.what, (unsigned int)si->cluster_info[CLUSTER].flags, (unsigned int)CLUSTER_FREE);
		/* Its slots are handed out again, and nothing else is free. */
		unsigned int again = 0;
		bool in_cluster = true;
		for (swp_entry_t e; (e = get_swap_page()).val; again++)
			in_cluster = in_cluster && swp_offset(e) / SWAP_CLUSTER_PAGES == CLUSTER;
		KTEST_CASE_EQ(t, c.what, again, (unsigned int)SWAP_CLUSTER_PAGES);
		KTEST_CASE_EQ(t, c.what, in_cluster, true);
		for (unsigned int i = 0; i < n; i++)
			swapcache_free(got[i]);
		KTEST_CASE_EQ(t, c.what, disk.swapoff(), 0L);
	}
	ktest_swap::ram_discard_hook = nullptr;
}

long swapon_at(const char *path)
{
	struct filename *name = getname_kernel(path);
	if (IS_ERR(name))
		return PTR_ERR(name);
	long ret = do_swapon(name, 0);
	putname(name);
	return ret;
}

long swapoff_at(const char *path)
{
	struct filename *name = getname_kernel(path);
	if (IS_ERR(name))
		return PTR_ERR(name);
	long ret = do_swapoff(name);
	putname(name);
	return ret;
}

unsigned int poll_swaps(struct file *f) { return f->f_op->poll(f, nullptr); }

/*
 * /proc/swaps: the header, then one line per area in table order with its
 * path padded to 40 characters (escapes counted as printed) or followed by
 * a single space from 40 on, its size, use and priority; a reader's poll
 * reports every swapon and swapoff once.
 */
void proc_swaps(struct ktest *t)
{
	ktest_mm::Space s;
	KTEST_ASSERT(t, s.ok());
	static const char *const paths[] = { "/ktswap6", "/ktswap7-named-at-a-length-of-forty-chrs", "/kt swap8" };
	Disk d6(65, false, 6), d7(65, false, 7), d8(65, false, 8);
	const Disk *disks[] = { &d6, &d7, &d8 };
	bool nodes = true;
	{
		ktest_user::KernelAccess ka;
		for (unsigned int i = 1; i < 3; i++)
			nodes = nodes && do_mknodat(AT_FDCWD, (const char __user *)paths[i], S_IFBLK | 0600,
						    (u32)(MAJOR(disks[i]->dev()) << 8)) == 0;
	}
	KTEST_ASSERT(t, nodes && d6.ok() && d7.ok() && d8.ok());

	struct file *f = ktest_procfs::open("swaps", O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, poll_swaps(f), 0x41u);
	for (unsigned int i = 0; i < 3; i++) {
		disks[i]->format();
		disks[i]->drop_cache();
		KTEST_EXPECT_EQ(t, swapon_at(paths[i]), 0L);
	}
	KTEST_EXPECT_EQ(t, poll_swaps(f), 0x4bu);
	KTEST_EXPECT_EQ(t, poll_swaps(f), 0x41u);
	fput(f);
	swp_entry_t e = get_swap_page(); /* from the highest priority: /ktswap6's */
	KTEST_EXPECT(t, e.val != 0);

	static char buf[1024];
	ktest_procfs::read("swaps", buf, sizeof(buf), false);
	KTEST_EXPECT_STREQ(t, buf,
			   "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n"
			   "/ktswap6                                partition\t256\t4\t-1\n"
			   "/ktswap7-named-at-a-length-of-forty-chrs partition\t256\t0\t-2\n"
			   "/kt\\040swap8                            partition\t256\t0\t-3\n");
	swapcache_free(e);

	f = ktest_procfs::open("swaps", O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, swapoff_at(paths[1]), 0L);
	KTEST_EXPECT_EQ(t, poll_swaps(f), 0x4bu);
	KTEST_EXPECT_EQ(t, poll_swaps(f), 0x41u);
	fput(f);
	ktest_procfs::read("swaps", buf, sizeof(buf), false);
	KTEST_EXPECT_STREQ(t, buf,
			   "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n"
			   "/ktswap6                                partition\t256\t0\t-1\n"
			   "/kt\\040swap8                            partition\t256\t0\t-2\n");
	KTEST_EXPECT_EQ(t, swapoff_at(paths[0]), 0L);
	KTEST_EXPECT_EQ(t, swapoff_at(paths[2]), 0L);
	ktest_user::KernelAccess ka;
	for (unsigned int i = 1; i < 3; i++)
		(void)do_unlinkat(AT_FDCWD, paths[i]);
}

/* A signal stops swapoff's walk: the area stays on, with its slots; without it swapoff ends. */
void swapoff_interrupted(struct ktest *t)
{
	ktest_mm::Space s;
	KTEST_ASSERT(t, s.ok());
	Disk disk(64, false, 4);
	KTEST_ASSERT(t, disk.ok());
	disk.format();
	KTEST_ASSERT(t, disk.swapon(SWAPON_PREFER | 7) == 0);
	swp_entry_t e = get_swap_page();
	KTEST_ASSERT(t, e.val);
	const unsigned long total = total_swap();

	set_tsk_thread_flag(current, TIF_SIGPENDING);
	const long ret = disk.swapoff();
	clear_tsk_thread_flag(current, TIF_SIGPENDING);
	KTEST_EXPECT_EQ(t, ret, (long)-EINTR);
	KTEST_EXPECT_EQ(t, prio_of("ktswap4"), 7);
	KTEST_EXPECT_EQ(t, total_swap(), total);
	KTEST_EXPECT_EQ(t, byte_of(e), (unsigned char)SWAP_CACHE_BIT);

	swapcache_free(e);
	KTEST_EXPECT_EQ(t, disk.swapoff(), 0L);
	KTEST_EXPECT_EQ(t, prio_of("ktswap4"), 1000);
}

/* A zswap parameter set as a write of its file would. */
int set_zswap(const char *name, const char *val)
{
	char full[32], buf[32];
	snprintf(full, sizeof(full), "zswap.%s", name);
	strscpy(buf, val, sizeof(buf));
	for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++)
		if (!strcmp(kp->name, full))
			return kp->ops->set(buf, kp);
	return -ENOENT;
}

int zswap_debug(const char *flags)
{
	char query[48];
	snprintf(query, sizeof(query), "file zswap.cpp %s", flags);
	return ddebug_exec_queries(query, nullptr);
}

/* Whether a page's worth of bytes at p holds c's pattern. */
bool bytes_are(const void *mem, unsigned char c)
{
	const unsigned char *p = static_cast<const unsigned char *>(mem);
	for (size_t i = 0; i < PAGE_SIZE; i++)
		if (p[i] != (unsigned char)(c + i % 3))
			return false;
	return true;
}

bool page_is(struct page *page, unsigned char c) { return bytes_are(page_address(page), c); }

/*
 * Pages stored by zswap while its compressor changes: the old pool keeps
 * them and loads them back, and once their slots are freed it is released
 * (from the work queue, after readers are done); a pool with no pages that
 * stops being the current one goes the same way.
 */
void zswap_pool_switch(struct ktest *t)
{
	ktest_swap::Area area(64);
	KTEST_ASSERT(t, area.ok());
	KTEST_ASSERT(t, zswap_debug("+p") > 0);
	KTEST_ASSERT(t, set_zswap("enabled", "1") == 0);
	struct page *pages[4] = {};
	for (unsigned int i = 0; i < ARRAY_SIZE(pages); i++) {
		struct page *page = alloc_page(GFP_KERNEL);
		KTEST_ASSERT(t, page != nullptr);
		pages[i] = page;
		unsigned char *p = static_cast<unsigned char *>(page_address(page));
		for (size_t j = 0; j < PAGE_SIZE; j++)
			p[j] = (unsigned char)('a' + i + j % 3);
		__SetPageSwapBacked(page);
		SetPageUptodate(page);
		lock_page(page);
		KTEST_EXPECT_EQ(t, add_to_swap(page), 1);
		KTEST_EXPECT_EQ(t, __frontswap_store(page), 0);
	}

	u64 seq = ktest_log::seq_now();
	KTEST_EXPECT_EQ(t, set_zswap("compressor", "compress_null"), 0);
	KTEST_EXPECT(t, logged(seq, "zswap: created pool compress_null/zbud"));
	for (unsigned int i = 0; i < ARRAY_SIZE(pages); i++) {
		memset(page_address(pages[i]), 0, PAGE_SIZE);
		KTEST_EXPECT_EQ(t, __frontswap_load(pages[i]), 0);
		KTEST_EXPECT(t, page_is(pages[i], (unsigned char)('a' + i)));
	}
	KTEST_EXPECT(t, !logged(seq, "zswap: destroying pool lzo/zbud"));
	/* The last page of the old pool goes with its slot. */
	for (struct page *page : pages) {
		delete_from_swap_cache(page);
		unlock_page(page);
		__ClearPageSwapBacked(page);
		put_page(page);
	}
	flush_scheduled_work();
	KTEST_EXPECT(t, logged(seq, "zswap: destroying pool lzo/zbud"));

	/* Back to lzo: a new pool, and the empty one it replaces released. */
	seq = ktest_log::seq_now();
	KTEST_EXPECT_EQ(t, set_zswap("compressor", "lzo"), 0);
	flush_scheduled_work();
	KTEST_EXPECT(t, logged(seq, "zswap: created pool lzo/zbud"));
	KTEST_EXPECT(t, logged(seq, "zswap: destroying pool compress_null/zbud"));
	KTEST_EXPECT_EQ(t, set_zswap("enabled", "0"), 0);
	KTEST_EXPECT(t, zswap_debug("-p") > 0);
	KTEST_EXPECT_EQ(t, area.off(), 0L);
}


/* A counter of zswap or frontswap in debugfs (rel below its top); ~0 when unreadable. */
u64 counter(const char *rel)
{
	char buf[32];
	unsigned long long v;
	if (ktest_debugfs::read_all(rel, buf, sizeof(buf)) < 0 || kstrtoull(strim(buf), 10, &v))
		return ~0ULL;
	return v;
}

/* A page of c's pattern (or of noise that does not compress), locked in the swap cache with a slot. */
struct page *swap_cache_page(unsigned char c, bool noise = false)
{
	struct page *page = alloc_page(GFP_KERNEL);
	if (!page)
		return nullptr;
	unsigned char *p = static_cast<unsigned char *>(page_address(page));
	u32 x = 0x9e3779b9u * c;
	for (size_t j = 0; j < PAGE_SIZE; j++) {
		x ^= x << 13, x ^= x >> 17, x ^= x << 5;
		p[j] = noise ? (unsigned char)x : (unsigned char)(c + j % 3);
	}
	__SetPageSwapBacked(page);
	SetPageUptodate(page);
	lock_page(page);
	if (add_to_swap(page) != 1) {
		unlock_page(page);
		__ClearPageSwapBacked(page);
		put_page(page);
		return nullptr;
	}
	return page;
}

/* Out of the swap cache: its slot is freed with it unless someone else still counts on it. */
void drop_swap_cache_page(struct page *page)
{
	delete_from_swap_cache(page);
	unlock_page(page);
	__ClearPageSwapBacked(page);
	put_page(page);
}

bool slot_held(struct page *page)
{
	swp_entry_t e = {page_private(page)};
	return __frontswap_test(area_of(e), swp_offset(e));
}

enum StoreKind {
	ZSWAP_OFF,		/* zswap switched off */
	COMPRESSIBLE,		/* a page of a short pattern */
	NOISE,			/* a page that does not compress */
	WRITETHROUGH,		/* stored, but frontswap reports failure so it goes to disk too */
	AFTER_EXCLUSIVE_LOAD,	/* stored again after a load that gave up the slot's bit, not zswap's copy */
	POOL_FULL,		/* max_pool_percent 0: the oldest page goes to the disk first */
	POOL_FULL_CACHED,	/* the same, but the oldest page is still in the swap cache */
};

struct StoreCase {
	const char *what;
	StoreKind kind;
	int result;		/* of __frontswap_store */
	const char *counter;	/* below the debugfs top, grown by delta */
	u64 delta;
	bool held;		/* the slot's frontswap bit afterwards */
};

const StoreCase store_cases[] = {
	{ "zswap off", ZSWAP_OFF, -1, "frontswap/failed_stores", 1, false },
	{ "a compressible page", COMPRESSIBLE, 0, "zswap/stored_pages", 1, true },
	{ "a page that does not compress", NOISE, -1, "zswap/reject_compress_poor", 1, false },
	{ "written through", WRITETHROUGH, -1, "frontswap/succ_stores", 1, true },
	{ "stored again after an exclusive load", AFTER_EXCLUSIVE_LOAD, 0, "zswap/duplicate_entry", 1, true },
	{ "a full pool", POOL_FULL, 0, "zswap/written_back_pages", 1, true },
	{ "a full pool that cannot write back", POOL_FULL_CACHED, -1, "zswap/reject_reclaim_fail", 1, false },
};

/*
 * The outcomes of storing a page, each with its counter: refused when zswap
 * is off or the page does not compress, written through, a slot stored
 * twice, and a full pool that first writes its oldest page to the disk
 * (which a load then no longer finds in zswap), or refuses the page when
 * that one is in the swap cache still.
 */
void zswap_stores(struct ktest *t)
{
	ktest_swap::Area area(64);
	KTEST_ASSERT(t, area.ok());
	KTEST_ASSERT(t, ktest_debugfs::exists("zswap/stored_pages"));

	for (const StoreCase &c : store_cases) {
		KTEST_CASE_EQ(t, c.what, set_zswap("enabled", c.kind == ZSWAP_OFF ? "0" : "1"), 0);
		struct page *page = swap_cache_page('k', c.kind == NOISE);
		KTEST_ASSERT(t, page);
		swp_entry_t old = {};
		struct page *first = nullptr;
		if (c.kind == AFTER_EXCLUSIVE_LOAD) {
			KTEST_CASE_EQ(t, c.what, __frontswap_store(page), 0);
			frontswap_tmem_exclusive_gets(true);
			memset(page_address(page), 0, PAGE_SIZE);
			ClearPageDirty(page);
			KTEST_CASE_EQ(t, c.what, __frontswap_load(page), 0);
			frontswap_tmem_exclusive_gets(false);
			KTEST_CASE_EQ(t, c.what, page_is(page, 'k'), true);
			KTEST_CASE_EQ(t, c.what, PageDirty(page), true);
			KTEST_CASE_EQ(t, c.what, slot_held(page), false);
			ClearPageDirty(page);
		} else if (c.kind == POOL_FULL || c.kind == POOL_FULL_CACHED) {
			/* The oldest page: in zswap and still counted on, and out of the swap cache unless cached. */
			first = swap_cache_page('f');
			KTEST_ASSERT(t, first);
			old.val = page_private(first);
			KTEST_CASE_EQ(t, c.what, __frontswap_store(first), 0);
			if (c.kind == POOL_FULL) {
				KTEST_CASE_EQ(t, c.what, swap_duplicate(old), 0);
				drop_swap_cache_page(first);
				first = nullptr;
			}
			KTEST_CASE_EQ(t, c.what, set_zswap("max_pool_percent", "0"), 0);
		} else if (c.kind == WRITETHROUGH) {
			frontswap_writethrough(true);
		}
		const u64 before = counter(c.counter), limit_hits = counter("zswap/pool_limit_hit");

		KTEST_CASE_EQ(t, c.what, __frontswap_store(page), c.result);
		KTEST_CASE_EQ(t, c.what, counter(c.counter) - before, c.delta);
		KTEST_CASE_EQ(t, c.what, slot_held(page), c.held);
		frontswap_writethrough(false);

		if (c.kind == POOL_FULL || c.kind == POOL_FULL_CACHED) {
			KTEST_CASE_EQ(t, c.what, set_zswap("max_pool_percent", "20"), 0);
			KTEST_CASE_EQ(t, c.what, counter("zswap/pool_limit_hit") - limit_hits, 1u);
		}
		if (first) {
			/* Left where it was: in zswap and in the swap cache. */
			KTEST_CASE_EQ(t, c.what, slot_held(first), true);
			drop_swap_cache_page(first);
		}
		if (c.kind == POOL_FULL) {
			/* On the disk, and in the swap cache page it was written from. */
			KTEST_CASE_EQ(t, c.what, bytes_are(area.disk().data() + swp_offset(old) * PAGE_SIZE, 'f'), true);
			struct page *back = find_get_page(swap_address_space(old), swp_offset(old));
			KTEST_ASSERT(t, back);
			lock_page(back);
			wait_on_page_writeback(back);
			KTEST_CASE_EQ(t, c.what, page_is(back, 'f'), true);
			/* Its frontswap bit stays until the slot goes, but zswap no longer has it. */
			KTEST_CASE_EQ(t, c.what, slot_held(back), true);
			KTEST_CASE_EQ(t, c.what, __frontswap_load(back), -1);
			unlock_page(back);
			put_page(back);
			free_swap_and_cache(old);
		}
		drop_swap_cache_page(page);
	}
	KTEST_EXPECT_EQ(t, counter("zswap/stored_pages"), 0u);
	KTEST_EXPECT_EQ(t, set_zswap("enabled", "0"), 0);
	KTEST_EXPECT_EQ(t, area.off(), 0L);
}

/* Pages held by frontswap after shrinking to each target in turn, from three stored pages. */
struct ShrinkCase {
	const char *what;
	unsigned long target;
	unsigned long left;
};

const ShrinkCase shrink_cases[] = {
	{ "under the target", 5, 3 },
	{ "at the target", 3, 3 },
	{ "two over the target", 1, 1 },
	{ "down to none", 0, 0 },
};

/*
 * Shrinking frontswap brings pages over the target back into memory and
 * frees their slots (and zswap's copies); the count of held pages follows.
 */
void frontswap_shrinks(struct ktest *t)
{
	ktest_mm::Space s;
	KTEST_ASSERT(t, s.ok());
	ktest_swap::Area area(64);
	KTEST_ASSERT(t, area.ok());
	KTEST_ASSERT(t, set_zswap("enabled", "1") == 0);
	const unsigned long held = frontswap_curr_pages();
	struct page *pages[3] = {};
	for (struct page *&page : pages) {
		page = swap_cache_page('s');
		KTEST_ASSERT(t, page);
		KTEST_EXPECT_EQ(t, __frontswap_store(page), 0);
		/* Its slot has no user but the swap cache, which the shrink takes it out of. */
		unlock_page(page);
	}
	KTEST_EXPECT_EQ(t, frontswap_curr_pages() - held, 3u);
	KTEST_EXPECT_EQ(t, counter("zswap/stored_pages"), 3u);

	for (const ShrinkCase &c : shrink_cases) {
		frontswap_shrink(held + c.target);
		KTEST_CASE_EQ(t, c.what, frontswap_curr_pages() - held, c.left);
		KTEST_CASE_EQ(t, c.what, counter("zswap/stored_pages"), c.left);
	}
	for (struct page *page : pages) {
		KTEST_EXPECT(t, !PageSwapCache(page));
		KTEST_EXPECT(t, page_is(page, 's'));
		__ClearPageSwapBacked(page);
		ClearPageDirty(page);
		put_page(page);
	}
	KTEST_EXPECT_EQ(t, set_zswap("enabled", "0"), 0);
	KTEST_EXPECT_EQ(t, area.off(), 0L);
}

/* A zswap string parameter as its file reads. */
const char *zswap_param(const char *name)
{
	char full[32];
	snprintf(full, sizeof(full), "zswap.%s", name);
	for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++)
		if (!strcmp(kp->name, full))
			return *static_cast<char **>(kp->arg);
	return "";
}

struct ParamCase {
	const char *what;
	const char *name;
	const char *value;
	int result;
	const char *message;	/* logged, or nullptr */
};

const ParamCase param_cases[] = {
	{ "an unknown compressor", "compressor", "nosuch", -ENOENT, "zswap: compressor nosuch not available" },
	{ "an unknown pool type", "zpool", "nosuch", -ENOENT, "zswap: zpool nosuch not available" },
	{ "the current compressor", "compressor", "lzo", 0, nullptr },
	{ "the current compressor in white space", "compressor", " lzo\n", 0, nullptr },
	{ "the current pool type", "zpool", "zbud", 0, nullptr },
};

/* Compressor and pool type changes that are refused or change nothing leave the current pool alone. */
void zswap_parameters(struct ktest *t)
{
	KTEST_ASSERT(t, zswap_debug("+p") > 0);
	for (const ParamCase &c : param_cases) {
		const u64 seq = ktest_log::seq_now();
		KTEST_CASE_EQ(t, c.what, set_zswap(c.name, c.value), c.result);
		if (c.message)
			KTEST_CASE_EQ(t, c.what, logged(seq, c.message), true);
		KTEST_CASE_EQ(t, c.what, logged(seq, "zswap: created pool"), false);
		KTEST_CASE_EQ(t, c.what, strcmp(zswap_param("compressor"), "lzo"), 0);
		KTEST_CASE_EQ(t, c.what, strcmp(zswap_param("zpool"), "zbud"), 0);
	}
	KTEST_EXPECT(t, zswap_debug("-p") > 0);
}

} // namespace

namespace {

/*
 * Started with a compressor and a pool type that do not exist (the boot of
 * this suite names them), zswap logs each and falls back to the defaults.
 */
void unknown_names_fall_back(struct ktest *t)
{
	if (!strstr(saved_command_line, "zswap.compressor=nosuch") || !strstr(saved_command_line, "zswap.zpool=nosuch"))
		KTEST_SKIP(t, "needs zswap.compressor=nosuch zswap.zpool=nosuch on the command line");
	constexpr size_t TEXT = 1 << 20, DICT = 4096;
	char *text = static_cast<char *>(kvmalloc(TEXT, GFP_KERNEL));
	char *dict = static_cast<char *>(kvmalloc(DICT, GFP_KERNEL));
	KTEST_ASSERT(t, text && dict);
	ktest_log::since(0, text, TEXT, dict, DICT);
	KTEST_EXPECT(t, strstr(text, "zswap: compressor nosuch not available, using default lzo\n"));
	KTEST_EXPECT(t, strstr(text, "zswap: zpool nosuch not available, using default zbud\n"));
	KTEST_EXPECT(t, strstr(text, "zswap: loaded using pool lzo/zbud\n"));
	kvfree(dict);
	kvfree(text);
	KTEST_EXPECT_STREQ(t, zswap_param("compressor"), "lzo");
	KTEST_EXPECT_STREQ(t, zswap_param("zpool"), "zbud");
}

} // namespace

KTEST_SUITE(swap, KTEST_CASE(entry_encoding), KTEST_CASE(header_validation), KTEST_CASE(slot_allocator),
	    KTEST_CASE(count_continuation), KTEST_CASE(table_full), KTEST_CASE(discard), KTEST_CASE(proc_swaps),
	    KTEST_CASE(swapoff_interrupted), KTEST_CASE(zswap_pool_switch), KTEST_CASE(zswap_stores),
	    KTEST_CASE(zswap_parameters), KTEST_CASE(frontswap_shrinks));
KTEST_SUITE(zswap_defaults, KTEST_CASE(unknown_names_fall_back));
