/*
 * Swap areas on a RAM disk of the suite's own: headers refused with their
 * messages (and the accepted odd ones), the slot allocator across areas of
 * equal and different priority and on rotating and solid-state devices,
 * and slot counts that spill into continuation pages; the swap cache, its
 * readahead window and the page moves to and from the device; a swap file's
 * extent map, and a swap file whose file system moves its pages itself; and
 * swapoff bringing every slot back into the maps.
 */
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/mm_fault.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/hwpoison.h>
#include <varno/frontswap.h>
#include <varno/dynamic_debug.h>
#include <varno/moduleparam.h>
#include <varno/pagemap.h>
#include <varno/workqueue.h>
#include <varno/genhd.h>
#include <varno/syscalls.h>
#include <uapi/varno/sysinfo.h>
#include <varno/delay.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/rmap.h>
#include <varno/sched/mm.h>
#include <varno/vmstat.h>
#include <varno/uio.h>
#include <varno/writeback.h>
#include <varno/sched/policy.h>
#include "ktest_debugfs.h"
#include "ktest_log.h"
#include "ktest_mm_space.h"
#include "ktest_swapdev.h"
#include "ktest_procfs.h"
#include "ktest_threads.h"
#include "../../mm/swap_internal.h"
#include "../../mm/memcontrol_internal.h"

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
	u32 times;	/* non-zero: bad_slot is listed this many times */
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
	{ "one bad page listed more often than there are slots", PLAIN, 9, 0, 9, 0, nullptr, 8, 20 },
	{ "one bad page listed 300 times", PLAIN, 1023, 0, 5, 0, nullptr, 1022, 300 },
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
		const u32 nr = c.bad_slot ? (c.times ? c.times : 1) : c.nr_bad;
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

/*
 * A reference dropped when the slot has none left (a second swap_free of
 * one taken reference, while the swap cache still holds the slot), and a
 * cache bit dropped twice: each is refused with the message and leaves the
 * byte as it was, so the slot is still freed when its cache page goes.
 */
void slot_freed_twice(struct ktest *t)
{
	ktest_mm::Space s;
	KTEST_ASSERT(t, s.ok());
	ktest_swap::Area area(64);
	KTEST_ASSERT(t, area.ok());
	const long free_before = get_nr_swap_pages();

	swp_entry_t e = get_swap_page();
	KTEST_ASSERT(t, e.val);
	KTEST_ASSERT(t, swap_duplicate(e) == 0);
	swap_free(e);
	KTEST_EXPECT_EQ(t, byte_of(e), (unsigned char)SWAP_CACHE_BIT);
	char text[80];
	snprintf(text, sizeof(text), "swap_free: Unused swap offset entry %08lx\n", e.val);
	u64 seq = ktest_log::seq_now();
	swap_free(e);
	KTEST_EXPECT(t, logged(seq, text));
	KTEST_EXPECT_EQ(t, byte_of(e), (unsigned char)SWAP_CACHE_BIT);
	seq = ktest_log::seq_now();
	KTEST_EXPECT_EQ(t, free_swap_and_cache(e), 1);
	KTEST_EXPECT(t, logged(seq, text));
	KTEST_EXPECT_EQ(t, byte_of(e), (unsigned char)SWAP_CACHE_BIT);

	/* A count without the cache bit: dropping the bit again changes nothing. */
	KTEST_ASSERT(t, swap_duplicate(e) == 0);
	swapcache_free(e);
	KTEST_EXPECT_EQ(t, byte_of(e), 1);
	seq = ktest_log::seq_now();
	swapcache_free(e);
	KTEST_EXPECT(t, logged(seq, text));
	KTEST_EXPECT_EQ(t, byte_of(e), 1);
	swap_free(e);
	KTEST_EXPECT_EQ(t, byte_of(e), 0);
	KTEST_EXPECT_EQ(t, area_of(e)->inuse_pages, 0u);
	KTEST_EXPECT_EQ(t, get_nr_swap_pages(), free_before);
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
	/* A solid-state area starts its clusters at a random slot: e may be the last one. */
	const swp_entry_t unused = swp_entry(type, swp_offset(e) == 1 ? 2 : 1);
	struct {
		swp_entry_t entry;
		const char *why;
	} bad[] = {
		{ swp_entry(type, 100000), "Bad swap offset entry " },
		{ unused, "Unused swap offset entry " },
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
		{ "free slot", unused, -ENOENT, nullptr },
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

/*
 * A signal stops swapoff's walk: the area stays on, with its slots; without
 * it swapoff ends. A full area stays on the same way.
 */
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

	/*
	 * A full area put back is on no list of areas with free slots (no
	 * warning when the next allocation meets it), and a slot given back
	 * puts it there again.
	 */
	Disk small(5, false, 9);
	KTEST_ASSERT(t, small.ok());
	small.format();
	KTEST_ASSERT(t, small.swapon(SWAPON_PREFER | 7) == 0);
	static swp_entry_t got[4];
	for (swp_entry_t &g : got) {
		g = get_swap_page();
		KTEST_ASSERT(t, g.val);
	}
	struct swap_info_struct *si = area_of(got[0]);
	set_tsk_thread_flag(current, TIF_SIGPENDING);
	const long full_ret = small.swapoff();
	clear_tsk_thread_flag(current, TIF_SIGPENDING);
	KTEST_EXPECT_EQ(t, full_ret, (long)-EINTR);
	KTEST_EXPECT_EQ(t, prio_of("ktswap9"), 7);
	KTEST_EXPECT(t, plist_node_empty(&si->avail_list));
	const u64 seq = ktest_log::seq_now();
	KTEST_EXPECT_EQ(t, get_swap_page().val, 0UL);
	KTEST_EXPECT(t, !logged(seq, "in list but"));
	swapcache_free(got[2]);
	KTEST_EXPECT(t, !plist_node_empty(&si->avail_list));
	got[2] = get_swap_page();
	KTEST_EXPECT_EQ(t, swp_type(got[2]), swp_type(got[0]));
	KTEST_EXPECT(t, !logged(seq, "WARNING"));
	for (const swp_entry_t &g : got)
		if (g.val)
			swapcache_free(g);
	KTEST_EXPECT_EQ(t, small.swapoff(), 0L);
}

struct SwapoffArgs {
	const Disk *disk;
	long result;
	bool done;
};

int swapoff_thread(void *data)
{
	auto *a = static_cast<SwapoffArgs *>(data);
	{
		ktest_mm::Space s;
		a->result = s.ok() ? a->disk->swapoff() : -ENOMEM;
	}
	ktest_threads::set_done(a->done);
	return ktest_threads::park_until_stopped();
}

/*
 * Slots of a full area freed while swapoff is on its way to take the area
 * off the lists (here swapoff waits for the area's lock, which the test
 * holds while it frees them): the first one puts the area back on the list
 * of areas with free slots, and swapoff must still take it off, so that no
 * allocation finds a switched-off area there and a later swapon of the
 * entry does not link the node a second time.
 */
void swapoff_vs_slot_release(struct ktest *t)
{
	ktest_mm::Space s;
	KTEST_ASSERT(t, s.ok());
	Disk disk(9, false, 5);
	KTEST_ASSERT(t, disk.ok());
	disk.format();
	KTEST_ASSERT(t, disk.swapon(SWAPON_PREFER | 9) == 0);
	static swp_entry_t got[8];
	for (swp_entry_t &e : got) {
		e = get_swap_page();
		KTEST_ASSERT(t, e.val);
	}
	struct swap_info_struct *si = area_of(got[0]);
	KTEST_EXPECT_EQ(t, si->highest_bit, 0u);
	KTEST_EXPECT(t, plist_node_empty(&si->avail_list));

	static SwapoffArgs args;
	args = { &disk, -1, false };
	spin_lock(&si->lock);
	struct task_struct *off = kthread_run(swapoff_thread, &args, "ktswapoff");
	if (IS_ERR(off)) {
		spin_unlock(&si->lock);
		KTEST_ASSERT(t, !IS_ERR(off));
	}
	const bool waiting = ktest_threads::yield_until([si] { return rt_mutex_has_waiters(&si->lock.lock); });
	for (const swp_entry_t &e : got)
		swap_entry_free(si, e, SWAP_CACHE_BIT);
	spin_unlock(&si->lock);
	KTEST_EXPECT(t, waiting);
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return ktest_threads::is_done(args.done); }));
	kthread_stop(off);
	KTEST_EXPECT_EQ(t, args.result, 0L);
	KTEST_EXPECT_EQ(t, (bool)(si->flags & SWP_USED), false);
	const bool listed = !plist_node_empty(&si->avail_list);
	KTEST_EXPECT(t, !listed);
	if (listed) {
		/* Unlinked here so that the suite's later areas find a sound list. */
		spin_lock(&swap_avail_lock);
		plist_del(&si->avail_list, &swap_avail_head);
		spin_unlock(&swap_avail_lock);
	}
}

/* A cluster discard the allocating task runs, held on its first request until the test lets it go. */
bool discard_held, discard_release;

void hold_discard(sector_t, unsigned int)
{
	if (READ_ONCE(discard_held))
		return;
	WRITE_ONCE(discard_held, true);
	(void)ktest_threads::yield_until([] { return READ_ONCE(discard_release); });
}

struct AllocArgs {
	swp_entry_t got;
	bool done;
};

int alloc_thread(void *data)
{
	auto *a = static_cast<AllocArgs *>(data);
	a->got = get_swap_page();
	ktest_threads::set_done(a->done);
	return ktest_threads::park_until_stopped();
}

/*
 * A slot allocation that finds only a cluster waiting for its discard runs
 * the discard itself, with the area's lock released, walking the extents;
 * a swapoff meanwhile must not free them under it: it waits for the scan to
 * end first. The area maps its slots through two extents (the second one
 * allocated), and the discard is held on the first.
 */
void swapoff_vs_allocating_discard(struct ktest *t)
{
	ktest_mm::Space s;
	KTEST_ASSERT(t, s.ok());
	constexpr unsigned int PAGES = 2 * SWAP_CLUSTER_PAGES + 1;
	Disk disk(PAGES, false, 6, true);
	KTEST_ASSERT(t, disk.ok());
	disk.format();
	KTEST_ASSERT(t, disk.swapon(SWAPON_PREFER | 9 | SWAPON_DISCARD | SWAPON_DISCARD_PAGES) == 0);
	static swp_entry_t got[PAGES];
	unsigned int n = 0;
	while (n < PAGES && (got[n] = get_swap_page()).val)
		n++;
	KTEST_ASSERT(t, n == PAGES - 1);
	struct swap_info_struct *si = area_of(got[0]);
	KTEST_ASSERT(t, si->flags & SWP_PAGE_DISCARD);

	/* Slots 0..256 on device pages 256..512, slots 257..512 on pages 0..255; cluster 1 spans both. */
	si->first_swap_extent.nr_pages = SWAP_CLUSTER_PAGES + 1;
	si->first_swap_extent.start_block = SWAP_CLUSTER_PAGES;
	KTEST_ASSERT(t, add_swap_extent(si, SWAP_CLUSTER_PAGES + 1, SWAP_CLUSTER_PAGES, 0) == 1);
	si->curr_swap_extent = &si->first_swap_extent;

	/*
	 * Cluster 1 freed and waiting for its discard, with no work item
	 * queued for it, and no processor holding a cluster: the next
	 * allocation runs the discard.
	 */
	spin_lock(&si->lock);
	si->flags &= ~SWP_PAGE_DISCARD;
	for (unsigned int i = 0; i < n; i++)
		if (swp_offset(got[i]) / SWAP_CLUSTER_PAGES == 1)
			swap_entry_free(si, got[i], SWAP_CACHE_BIT);
	si->flags |= SWP_PAGE_DISCARD;
	const bool one_free = !(si->free_clusters.head.flags & CLUSTER_NEXT_NULL) && si->free_clusters.head.data == 1 &&
			      si->free_clusters.tail.data == 1;
	si->discard_clusters = si->free_clusters;
	si->free_clusters.head.flags = CLUSTER_NEXT_NULL;
	si->free_clusters.head.data = 0;
	si->free_clusters.tail = si->free_clusters.head;
	si->cluster_info[1].flags = 0;
	memset(si->swap_map + SWAP_CLUSTER_PAGES, SWAP_SLOT_BAD, SWAP_CLUSTER_PAGES);
	int cpu;
	for_each_possible_cpu(cpu) {
		struct percpu_cluster *pc = per_cpu_ptr(si->percpu_cluster, cpu);
		pc->index.flags = CLUSTER_NEXT_NULL;
		pc->index.data = 0;
	}
	spin_unlock(&si->lock);
	KTEST_EXPECT(t, one_free);

	discard_held = discard_release = false;
	ktest_swap::ram_discard_hook = hold_discard;
	static AllocArgs alloc;
	alloc = {};
	struct task_struct *allocator = kthread_run(alloc_thread, &alloc, "ktswapalloc");
	KTEST_ASSERT(t, !IS_ERR(allocator));
	const bool held = ktest_threads::yield_until([] { return READ_ONCE(discard_held); });
	KTEST_EXPECT(t, held);
	/* Nothing in use for swapoff to bring back. */
	for (unsigned int i = 0; i < n; i++)
		if (swp_offset(got[i]) / SWAP_CLUSTER_PAGES != 1)
			swapcache_free(got[i]);

	static SwapoffArgs args;
	args = { &disk, -1, false };
	struct task_struct *off = kthread_run(swapoff_thread, &args, "ktswapoff");
	if (IS_ERR(off)) {
		WRITE_ONCE(discard_release, true);
		KTEST_ASSERT(t, !IS_ERR(off));
	}
	/* While the discard is held swapoff keeps the extents it walks. */
	const bool freed = ktest_threads::yield_until([si] { return list_empty(&si->first_swap_extent.list); },
						       300000000ULL);
	KTEST_EXPECT(t, !freed);
	WRITE_ONCE(discard_release, true);
	const bool allocated = ktest_threads::yield_until([] { return ktest_threads::is_done(alloc.done); });
	const bool switched_off = ktest_threads::yield_until([] { return ktest_threads::is_done(args.done); });
	KTEST_EXPECT(t, allocated);
	KTEST_EXPECT(t, switched_off);
	/* A thread still stuck (the walk lost its extents) is left, not waited for. */
	if (allocated)
		kthread_stop(allocator);
	if (switched_off)
		kthread_stop(off);
	ktest_swap::ram_discard_hook = nullptr;
	KTEST_ASSERT(t, allocated && switched_off);
	/* Not a slot of the area going off (another area of the suite's may have one). */
	KTEST_EXPECT(t, !alloc.got.val || swp_type(alloc.got) != (unsigned long)si->type);
	if (alloc.got.val)
		swapcache_free(alloc.got);
	KTEST_EXPECT_EQ(t, args.result, 0L);
	KTEST_EXPECT_EQ(t, (bool)(si->flags & SWP_USED), false);
}

struct SwaponArgs {
	const Disk *disk;
	int flags;
	long result;
	bool done;
};

int swapon_thread(void *data)
{
	auto *a = static_cast<SwaponArgs *>(data);
	a->result = a->disk->swapon(a->flags);
	ktest_threads::set_done(a->done);
	return ktest_threads::park_until_stopped();
}

/*
 * A swapon that takes a freed table entry again knows the new area's size
 * before its count map is there (the map comes with the enabling, after
 * the discard of the whole area, held here): an entry of the entry's
 * earlier area that a swap-in meets meanwhile (its fault read the page
 * table before swapoff put the page back) names no slot of either, and
 * claiming or counting it is refused instead of reading a map that is
 * not there.
 */
void swapin_during_swapon_of_reused_entry(struct ktest *t)
{
	ktest_mm::Space s;
	KTEST_ASSERT(t, s.ok());
	Disk old_disk(64, false, 6);
	KTEST_ASSERT(t, old_disk.ok());
	old_disk.format();
	KTEST_ASSERT(t, old_disk.swapon() == 0);
	KTEST_ASSERT(t, old_disk.swapoff() == 0);

	Disk disk(64, false, 7, true);
	KTEST_ASSERT(t, disk.ok());
	disk.format();
	discard_held = discard_release = false;
	ktest_swap::ram_discard_hook = hold_discard;
	static SwaponArgs on;
	on = { &disk, SWAPON_DISCARD | SWAPON_DISCARD_ONCE, -1, false };
	struct task_struct *thread = kthread_run(swapon_thread, &on, "ktswapon");
	if (IS_ERR(thread))
		ktest_swap::ram_discard_hook = nullptr;
	KTEST_ASSERT(t, !IS_ERR(thread));
	const bool held = ktest_threads::yield_until([] { return READ_ONCE(discard_held); });
	KTEST_EXPECT(t, held);

	struct swap_info_struct *si = nullptr;
	spin_lock(&swap_lock);
	for (unsigned int i = 0; i < nr_swapfiles; i++) {
		struct swap_info_struct *p = swap_info[i];
		if ((p->flags & (SWP_USED | SWP_WRITEOK)) == SWP_USED && p->max == 64)
			si = p;
	}
	spin_unlock(&swap_lock);
	KTEST_EXPECT(t, si != nullptr);
	if (held && si) {
		const swp_entry_t e = swp_entry((unsigned long)si->type, 5);
		KTEST_EXPECT_EQ(t, swapcache_prepare(e), -EINVAL);
		KTEST_EXPECT_EQ(t, swap_duplicate(e), 0);
		KTEST_EXPECT(t, read_swap_cache_async(e, GFP_KERNEL, nullptr, 0) == nullptr);
	}
	WRITE_ONCE(discard_release, true);
	const bool finished = ktest_threads::yield_until([] { return ktest_threads::is_done(on.done); });
	KTEST_EXPECT(t, finished);
	if (finished)
		kthread_stop(thread);
	ktest_swap::ram_discard_hook = nullptr;
	KTEST_ASSERT(t, finished);
	KTEST_EXPECT_EQ(t, on.result, 0L);
	if (!on.result) {
		/* The area works from its enabling on: a slot is claimed and counted. */
		if (si) {
			const swp_entry_t e = swp_entry((unsigned long)si->type, 5);
			KTEST_EXPECT_EQ(t, swapcache_prepare(e), -ENOENT);
		}
		KTEST_EXPECT_EQ(t, disk.swapoff(), 0L);
	}
}

/*
 * What hibernation asks of the areas: the area on a device whose first
 * extent starts at a given block (any area for device 0), a slot's device
 * page, the usable and free slot counts, and a slot taken without the
 * cache bit; none of them finds an area once it is off.
 */
void hibernation_queries(struct ktest *t)
{
	ktest_mm::Space s;
	KTEST_ASSERT(t, s.ok());
	KTEST_ASSERT(t, areas_in_use() == 0);
	ktest_swap::Area area(64);
	KTEST_ASSERT(t, area.ok());
	const dev_t dev = area.disk().dev();
	int type = -1;
	for (unsigned int i = 0; i < nr_swapfiles; i++)
		if ((swap_info[i]->flags & SWP_WRITEOK) && swap_info[i]->bdev->bd_dev == dev)
			type = (int)i;
	KTEST_ASSERT(t, type >= 0);
	struct swap_info_struct *si = swap_info[type];

	const struct {
		const char *what;
		dev_t dev;
		sector_t offset;
		int on;		/* result while the area is on */
	} lookups[] = {
		{ "any area", 0, 0, type },
		{ "the area's device at its first block", dev, 0, type },
		{ "the area's device at another block", dev, 1, -ENODEV },
		{ "a device without an area", MKDEV(MAJOR(dev), 1), 0, -ENODEV },
	};
	for (const auto &c : lookups) {
		struct block_device *bdev = nullptr;
		KTEST_CASE_EQ(t, c.what, swap_type_of(c.dev, c.offset, &bdev), c.on);
		KTEST_CASE_EQ(t, c.what, bdev == (c.on >= 0 ? si->bdev : nullptr), true);
		if (bdev)
			bdput(bdev);
	}
	KTEST_EXPECT_EQ(t, swapdev_block(type, 5), (sector_t)5);
	KTEST_EXPECT_EQ(t, swapdev_block((int)nr_swapfiles, 5), (sector_t)0);
	KTEST_EXPECT_EQ(t, count_swap_pages(type, 0), 63u);
	KTEST_EXPECT_EQ(t, count_swap_pages(type, 1), 63u);

	const long free_before = get_nr_swap_pages();
	const swp_entry_t e = get_swap_page_of_type(type);
	KTEST_ASSERT(t, e.val);
	KTEST_EXPECT_EQ(t, swp_type(e), (unsigned long)type);
	KTEST_EXPECT_EQ(t, byte_of(e), 1);
	KTEST_EXPECT_EQ(t, get_nr_swap_pages(), free_before - 1);
	KTEST_EXPECT_EQ(t, count_swap_pages(type, 1), 62u);
	swap_free(e);
	KTEST_EXPECT_EQ(t, byte_of(e), 0);
	KTEST_EXPECT_EQ(t, count_swap_pages(type, 1), 63u);

	KTEST_EXPECT_EQ(t, area.off(), 0L);
	for (const auto &c : lookups)
		KTEST_CASE_EQ(t, c.what, swap_type_of(c.dev, c.offset, nullptr), -ENODEV);
	KTEST_EXPECT_EQ(t, swapdev_block(type, 5), (sector_t)0);
	KTEST_EXPECT_EQ(t, count_swap_pages(type, 0), 0u);
}

/* A zswap parameter set as a write of its file would. */
int set_zswap(const char *name, const char *val)
{
	char full[32], buf[160];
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
	AFTER_EXCLUSIVE_LOAD,	/* stored again after a load that gave up the slot and zswap's copy of it */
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
	{ "stored again after an exclusive load", AFTER_EXCLUSIVE_LOAD, 0, "zswap/stored_pages", 1, true },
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
			const u64 stored = counter("zswap/stored_pages");
			KTEST_CASE_EQ(t, c.what, __frontswap_load(page), 0);
			frontswap_tmem_exclusive_gets(false);
			KTEST_CASE_EQ(t, c.what, page_is(page, 'k'), true);
			KTEST_CASE_EQ(t, c.what, PageDirty(page), true);
			KTEST_CASE_EQ(t, c.what, slot_held(page), false);
			/* The page is only in memory now: zswap's copy went with the bit, or the slot would keep it. */
			KTEST_CASE_EQ(t, c.what, stored - counter("zswap/stored_pages"), 1u);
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

/* A write to one disk held until the suite lets it go. */
struct HeldWrite {
	const char *disk;	/* the data of the disk whose writes are held */
	bool held;		/* a write of it is waiting */
	bool release;
};
HeldWrite held_write;

void hold_write(struct request_queue *q, struct bio *)
{
	if (q->queuedata != held_write.disk)
		return;
	WRITE_ONCE(held_write.held, true);
	while (!READ_ONCE(held_write.release))
		msleep(1);
}

struct StoreArgs {
	struct page *page;
	int result;
	bool done;
};

int store_thread(void *data)
{
	auto *a = static_cast<StoreArgs *>(data);
	a->result = __frontswap_store(a->page);
	WRITE_ONCE(a->done, true);
	return ktest_threads::park_until_stopped();
}

struct InvalidateArgs {
	unsigned int type;
	bool done;
};

int invalidate_thread(void *data)
{
	auto *a = static_cast<InvalidateArgs *>(data);
	__frontswap_invalidate_area(a->type);
	WRITE_ONCE(a->done, true);
	return ktest_threads::park_until_stopped();
}

/*
 * A store to one area may write back the oldest page of another area that
 * is being switched off: the area's zswap entries and tree go only after
 * that write-back is done with them (here held in the other area's disk
 * write), and the page reaches that disk intact.
 */
void zswap_writeback_vs_swapoff(struct ktest *t)
{
	ktest_mm::Space s;
	KTEST_ASSERT(t, s.ok());
	ktest_swap::Area area(64);
	KTEST_ASSERT(t, area.ok());
	KTEST_ASSERT(t, set_zswap("enabled", "1") == 0);

	/* The oldest page of the pool, in zswap only, its slot still counted on. */
	struct page *first = swap_cache_page('w');
	KTEST_ASSERT(t, first);
	const swp_entry_t old = {page_private(first)};
	KTEST_EXPECT_EQ(t, __frontswap_store(first), 0);
	KTEST_EXPECT_EQ(t, swap_duplicate(old), 0);
	drop_swap_cache_page(first);

	/* A second area, preferred: the next page's slot is on it. */
	ktest_swap::Disk other(64, false, 1);
	KTEST_ASSERT(t, other.ok());
	other.format();
	KTEST_ASSERT(t, other.swapon(SWAPON_PREFER | 10) == 0);
	struct page *page = swap_cache_page('n');
	KTEST_ASSERT(t, page);
	KTEST_EXPECT(t, swp_type(swp_entry_t{page_private(page)}) != swp_type(old));

	held_write = { area.disk().data(), false, false };
	ktest_swap::ram_write_hook = hold_write;
	KTEST_EXPECT_EQ(t, set_zswap("max_pool_percent", "0"), 0);
	static StoreArgs store;
	store = { page, -2, false };
	struct task_struct *storer = kthread_run(store_thread, &store, "ktzswstore");
	KTEST_ASSERT(t, !IS_ERR(storer));
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return READ_ONCE(held_write.held); }));

	static InvalidateArgs inval;
	inval = { (unsigned int)swp_type(old), false };
	struct task_struct *invalidator = kthread_run(invalidate_thread, &inval, "ktzswinval");
	KTEST_ASSERT(t, !IS_ERR(invalidator));
	msleep(30);
	KTEST_EXPECT(t, !READ_ONCE(inval.done));

	WRITE_ONCE(held_write.release, true);
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return READ_ONCE(store.done) && READ_ONCE(inval.done); }));
	ktest_swap::ram_write_hook = nullptr;
	kthread_stop(storer);
	kthread_stop(invalidator);
	KTEST_EXPECT_EQ(t, store.result, 0);
	KTEST_EXPECT_EQ(t, set_zswap("max_pool_percent", "20"), 0);

	/* Written back to the first area's disk from the swap-cache page made for it. */
	KTEST_EXPECT(t, bytes_are(area.disk().data() + swp_offset(old) * PAGE_SIZE, 'w'));
	struct page *back = find_get_page(swap_address_space(old), swp_offset(old));
	KTEST_ASSERT(t, back);
	wait_on_page_writeback(back);
	KTEST_EXPECT(t, page_is(back, 'w'));
	put_page(back);
	free_swap_and_cache(old);
	drop_swap_cache_page(page);
	KTEST_EXPECT_EQ(t, counter("zswap/stored_pages"), 0u);
	KTEST_EXPECT_EQ(t, set_zswap("enabled", "0"), 0);
	KTEST_EXPECT_EQ(t, other.swapoff(), 0L);
	KTEST_EXPECT_EQ(t, area.off(), 0L);
}

/*
 * The oldest pool page holds two slots' pages; while the first is being
 * written back (its disk write held), the second slot is stored anew, its
 * old object freed with the page under reclaim. The write-back of that
 * freed object then writes nothing: the slot's new copy stays in zswap.
 */
void zswap_writeback_of_replaced_object(struct ktest *t)
{
	ktest_mm::Space s;
	KTEST_ASSERT(t, s.ok());
	ktest_swap::Area area(64);
	KTEST_ASSERT(t, area.ok());
	KTEST_ASSERT(t, set_zswap("enabled", "1") == 0);
	KTEST_ASSERT(t, counter("zswap/pool_total_size") == 0);

	/* Both in zswap only, their slots still counted on: the first and last objects of one page. */
	swp_entry_t slots[2];
	const unsigned char fills[2] = { 'y', 'x' };
	for (unsigned int i = 0; i < 2; i++) {
		struct page *page = swap_cache_page(fills[i]);
		KTEST_ASSERT(t, page);
		slots[i].val = page_private(page);
		KTEST_EXPECT_EQ(t, __frontswap_store(page), 0);
		KTEST_EXPECT_EQ(t, swap_duplicate(slots[i]), 0);
		drop_swap_cache_page(page);
	}
	KTEST_EXPECT_EQ(t, counter("zswap/pool_total_size"), (u64)PAGE_SIZE);

	struct page *page = swap_cache_page('z');
	KTEST_ASSERT(t, page);
	const u64 written = counter("zswap/written_back_pages");
	held_write = { area.disk().data(), false, false };
	ktest_swap::ram_write_hook = hold_write;
	KTEST_EXPECT_EQ(t, set_zswap("max_pool_percent", "0"), 0);
	static StoreArgs store;
	store = { page, -2, false };
	struct task_struct *storer = kthread_run(store_thread, &store, "ktzswstore");
	KTEST_ASSERT(t, !IS_ERR(storer));
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return READ_ONCE(held_write.held); }));
	KTEST_EXPECT_EQ(t, set_zswap("max_pool_percent", "20"), 0);

	/* The second slot back from zswap and stored again: a new object, on a page of its own. */
	struct page *again = read_swap_cache_async(slots[1], GFP_KERNEL, nullptr, 0);
	KTEST_ASSERT(t, again);
	lock_page(again);
	KTEST_EXPECT(t, page_is(again, 'x'));
	KTEST_EXPECT_EQ(t, __frontswap_store(again), 0);
	delete_from_swap_cache(again);
	unlock_page(again);
	put_page(again);

	WRITE_ONCE(held_write.release, true);
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return READ_ONCE(store.done); }));
	ktest_swap::ram_write_hook = nullptr;
	kthread_stop(storer);
	KTEST_EXPECT_EQ(t, store.result, 0);

	/* Only the first slot went to the disk; the second is still in zswap, with the page stored last. */
	KTEST_EXPECT_EQ(t, counter("zswap/written_back_pages") - written, 1u);
	KTEST_EXPECT_EQ(t, counter("zswap/stored_pages"), 2u);
	for (swp_entry_t e : slots) {
		struct page *back = find_get_page(swap_address_space(e), swp_offset(e));
		KTEST_EXPECT_EQ(t, back != nullptr, e.val == slots[0].val);
		if (back) {
			wait_on_page_writeback(back);
			put_page(back);
		}
		free_swap_and_cache(e);
	}
	drop_swap_cache_page(page);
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

/*
 * A preferred area that frontswap holds nothing of is passed over: the
 * shrink brings back the pages of the area that has them.
 */
void frontswap_shrink_past_empty_area(struct ktest *t)
{
	ktest_mm::Space s;
	KTEST_ASSERT(t, s.ok());
	ktest_swap::Area area(64);
	KTEST_ASSERT(t, area.ok());
	KTEST_ASSERT(t, set_zswap("enabled", "1") == 0);
	const unsigned long held = frontswap_curr_pages();
	struct page *pages[2] = {};
	for (struct page *&page : pages) {
		page = swap_cache_page('e');
		KTEST_ASSERT(t, page);
		KTEST_EXPECT_EQ(t, __frontswap_store(page), 0);
		unlock_page(page);
	}
	ktest_swap::Disk other(64, false, 1);
	KTEST_ASSERT(t, other.ok());
	other.format();
	KTEST_ASSERT(t, other.swapon(SWAPON_PREFER | 10) == 0);

	frontswap_shrink(held + 1);
	KTEST_EXPECT_EQ(t, frontswap_curr_pages() - held, 1u);
	frontswap_shrink(held);
	KTEST_EXPECT_EQ(t, frontswap_curr_pages() - held, 0u);
	KTEST_EXPECT_EQ(t, counter("zswap/stored_pages"), 0u);
	for (struct page *page : pages) {
		KTEST_EXPECT(t, !PageSwapCache(page));
		KTEST_EXPECT(t, page_is(page, 'e'));
		if (PageSwapCache(page)) {
			lock_page(page);
			delete_from_swap_cache(page);
			unlock_page(page);
		}
		__ClearPageSwapBacked(page);
		ClearPageDirty(page);
		put_page(page);
	}
	KTEST_EXPECT_EQ(t, set_zswap("enabled", "0"), 0);
	KTEST_EXPECT_EQ(t, other.swapoff(), 0L);
	KTEST_EXPECT_EQ(t, area.off(), 0L);
}

struct ShrinkArgs {
	unsigned long target;
	bool done;
};

int shrink_thread(void *data)
{
	auto *a = static_cast<ShrinkArgs *>(data);
	ktest_mm::Space s;
	if (s.ok())
		frontswap_shrink(a->target);
	ktest_threads::set_done(a->done);
	return ktest_threads::park_until_stopped();
}

/*
 * A frontswap shrink bringing an area's pages back while the area is
 * switched off: swapoff frees the area's maps only once the shrink is done
 * with them. Here the shrink waits for the lock of a page whose slot is
 * freed meanwhile, so that swapoff itself finds nothing left to bring back.
 */
void frontswap_shrink_vs_swapoff(struct ktest *t)
{
	ktest_swap::Area area(64);
	KTEST_ASSERT(t, area.ok());
	KTEST_ASSERT(t, set_zswap("enabled", "1") == 0);
	const unsigned long held = frontswap_curr_pages();
	struct page *page = swap_cache_page('o');
	KTEST_ASSERT(t, page);
	KTEST_EXPECT_EQ(t, __frontswap_store(page), 0);
	KTEST_EXPECT_EQ(t, frontswap_curr_pages() - held, 1u);

	const swp_entry_t entry = {page_private(page)};
	const int refs = page_count(page);
	static ShrinkArgs shrink;
	shrink = { held, false };
	struct task_struct *shrinker = kthread_run(shrink_thread, &shrink, "ktfsshrink");
	KTEST_ASSERT(t, !IS_ERR(shrinker));
	/* It has found the page in the swap cache and waits for its lock. */
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return page_count(page) > refs; }));
	delete_from_swap_cache(page);
	KTEST_EXPECT(t, !__frontswap_test(area_of(entry), swp_offset(entry)));

	static SwapoffArgs off;
	off = { &area.disk(), -1, false };
	struct task_struct *offer = kthread_run(swapoff_thread, &off, "ktfsswapoff");
	KTEST_ASSERT(t, !IS_ERR(offer));
	msleep(50);
	KTEST_EXPECT(t, !ktest_threads::is_done(off.done));
	KTEST_EXPECT(t, !ktest_threads::is_done(shrink.done));

	unlock_page(page);
	KTEST_EXPECT(t, ktest_threads::yield_until(
				[] { return ktest_threads::is_done(shrink.done) && ktest_threads::is_done(off.done); }));
	kthread_stop(shrinker);
	kthread_stop(offer);
	KTEST_EXPECT_EQ(t, off.result, 0L);
	KTEST_EXPECT(t, page_is(page, 'o'));
	__ClearPageSwapBacked(page);
	ClearPageDirty(page);
	put_page(page);
	KTEST_EXPECT_EQ(t, counter("zswap/stored_pages"), 0u);
	KTEST_EXPECT_EQ(t, set_zswap("enabled", "0"), 0);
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
	/* Longer than a pool's record of its compressor, and than the module loader's names. */
	{ "a compressor name too long", "compressor",
	  "lzo0123456789012345678901234567890123456789012345678901234567890123456789", -ENOENT,
	  "zswap: compressor lzo0123456789012345678901234567890123456789012345678901234567890123456789 not available" },
	{ "a pool type name too long", "zpool",
	  "zbud0123456789012345678901234567890123456789012345678901234567890123456789", -ENOENT,
	  "zswap: zpool zbud0123456789012345678901234567890123456789012345678901234567890123456789 not available" },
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

/* ---- the swap cache, swap I/O and emptying an area ---- */

unsigned long vm_event(enum vm_event_item item)
{
	static unsigned long ev[NR_VM_EVENT_ITEMS];
	all_vm_events(ev);
	return ev[item];
}

unsigned long bios_now() { return __atomic_load_n(&ktest_swap::ram_bios, __ATOMIC_RELAXED); }

bool page_all(struct page *page, unsigned char c)
{
	const unsigned char *p = static_cast<const unsigned char *>(page_address(page));
	for (size_t i = 0; i < PAGE_SIZE; i++)
		if (p[i] != c)
			return false;
	return true;
}

bool bytes_all(const char *p, unsigned char c)
{
	for (size_t i = 0; i < PAGE_SIZE; i++)
		if ((unsigned char)p[i] != c)
			return false;
	return true;
}

/* A page of c as reclaim hands one to swap: swap-backed, up to date and locked. */
struct page *swap_page(unsigned char c)
{
	struct page *page = alloc_page(GFP_KERNEL);
	if (!page)
		return nullptr;
	memset(page_address(page), c, PAGE_SIZE);
	__SetPageSwapBacked(page);
	SetPageUptodate(page);
	lock_page(page);
	return page;
}

/* Takes a page out of the swap cache (waiting for its I/O) and puts the caller's reference. */
void drop_cached(struct page *page)
{
	wait_on_page_locked(page);
	lock_page(page);
	wait_on_page_writeback(page);
	if (PageSwapCache(page))
		delete_from_swap_cache(page);
	unlock_page(page);
	put_page(page);
}

/*
 * The anonymous page mapped at a, locked, taken into the swap cache and
 * unmapped, so that the page table names its slot: the page (held), or
 * none when a step failed.
 */
struct page *unmap_into_swap_cache(struct mm_struct *mm, unsigned long a, swp_entry_t *slot)
{
	struct page *page = ktest_mm::page_at(mm, a);

	if (!page)
		return nullptr;
	lock_page(page);
	if (add_to_swap(page) != 1) {
		unlock_page(page);
		return nullptr;
	}
	*slot = { page_private(page) };
	if (try_to_unmap(page, (enum ttu_flags)(TTU_UNMAP | TTU_IGNORE_ACCESS)) != SWAP_SUCCESS) {
		unlock_page(page);
		return nullptr;
	}
	return page;
}

/* A locked swap-cache page written to its slot and dropped from memory: false when the write was refused. */
bool write_out_and_drop(struct page *page)
{
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_ALL;
	clear_page_dirty_for_io(page);
	if (swap_writepage(page, &wbc))
		return false;
	drop_cached(page);
	return true;
}

/* A page of the test's own taken out of the swap cache and freed (it was never on the LRU). */
void free_own(struct page *page)
{
	if (!PageLocked(page))
		lock_page(page);
	wait_on_page_writeback(page);
	if (PageSwapCache(page))
		delete_from_swap_cache(page);
	unlock_page(page);
	__ClearPageSwapBacked(page);
	put_page(page);
}

struct RoundTrip {
	const char *what;
	const struct block_device_operations *fops;
	bool driver_unlocks;	/* the driver's page path ends the read at once */
	unsigned long bios;	/* per direction */
	unsigned long rw_pages;
	unsigned long slot_frees;	/* after the read */
};

const RoundTrip round_trips[] = {
	{ "bios", &ktest_swap::ram_fops, true, 1, 0, 0 },
	{ "driver page path", &ktest_swap::ram_page_fops, true, 0, 1, 1 },
	{ "driver page path, read still running", &ktest_swap::ram_page_fops, false, 0, 1, 0 },
};

/*
 * A page written to its slot and read back: through bios, or through the
 * driver's own page path, whose read is followed by the slot-free
 * notification (page dirty again) only when the page could be locked; a
 * second read of the entry finds the first one's page. A slot nobody
 * refers to is not written at all, and failed bios leave the page dirty
 * with an error (write) or not up to date (read), with their messages.
 */
void swap_io(struct ktest *t)
{
	ktest_mm::Space s;
	KTEST_ASSERT(t, s.ok());

	for (const RoundTrip &c : round_trips) {
		Disk disk(64, false, 5, false, c.fops);
		KTEST_ASSERT(t, disk.ok());
		disk.format();
		KTEST_ASSERT(t, disk.swapon() == 0);
		struct page *page = swap_page(0x3c);
		KTEST_ASSERT(t, page);
		KTEST_CASE_EQ(t, c.what, add_to_swap(page), 1);
		const swp_entry_t e = { page_private(page) };
		KTEST_ASSERT(t, e.val && swap_duplicate(e) == 0); /* a map's reference */

		unsigned long out = vm_event(PSWPOUT), bios = bios_now();
		unsigned long rw = __atomic_load_n(&ktest_swap::ram_rw_pages, __ATOMIC_RELAXED);
		struct writeback_control wbc = {};
		wbc.sync_mode = WB_SYNC_ALL;
		KTEST_CASE_EQ(t, c.what, swap_writepage(page, &wbc), 0);
		wait_on_page_writeback(page);
		KTEST_CASE_EQ(t, c.what, PageLocked(page), false);
		KTEST_CASE_EQ(t, c.what, vm_event(PSWPOUT) - out, 1UL);
		KTEST_CASE_EQ(t, c.what, bios_now() - bios, c.bios);
		KTEST_CASE_EQ(t, c.what, __atomic_load_n(&ktest_swap::ram_rw_pages, __ATOMIC_RELAXED) - rw, c.rw_pages);
		KTEST_CASE_EQ(t, c.what, bytes_all(disk.data() + swp_offset(e) * PAGE_SIZE, 0x3c), true);
		free_own(page);
		KTEST_CASE_EQ(t, c.what, byte_of(e), 1);

		const unsigned long in = vm_event(PSWPIN), frees = ktest_swap::ram_slot_frees;
		bios = bios_now();
		rw = __atomic_load_n(&ktest_swap::ram_rw_pages, __ATOMIC_RELAXED);
		WRITE_ONCE(ktest_swap::ram_rw_page_unlocks, c.driver_unlocks);
		page = read_swap_cache_async(e, GFP_HIGHUSER_MOVABLE, nullptr, 0);
		WRITE_ONCE(ktest_swap::ram_rw_page_unlocks, true);
		KTEST_ASSERT(t, page);
		KTEST_CASE_EQ(t, c.what, PageLocked(page), !c.driver_unlocks);
		if (!c.driver_unlocks)
			unlock_page(page); /* the driver's late completion */
		wait_on_page_locked(page);
		KTEST_CASE_EQ(t, c.what, PageUptodate(page), true);
		KTEST_CASE_EQ(t, c.what, page_all(page, 0x3c), true);
		KTEST_CASE_EQ(t, c.what, vm_event(PSWPIN) - in, 1UL);
		KTEST_CASE_EQ(t, c.what, bios_now() - bios, c.bios);
		KTEST_CASE_EQ(t, c.what, __atomic_load_n(&ktest_swap::ram_rw_pages, __ATOMIC_RELAXED) - rw, c.rw_pages);
		KTEST_CASE_EQ(t, c.what, ktest_swap::ram_slot_frees - frees, c.slot_frees);
		if (c.slot_frees)
			KTEST_CASE_EQ(t, c.what, ktest_swap::ram_last_freed, swp_offset(e));
		/* The device dropped its copy: only a dirty page gets written again. */
		KTEST_CASE_EQ(t, c.what, PageDirty(page), c.slot_frees != 0);

		/* The second reader gets the same page and reads nothing. */
		struct page *again = read_swap_cache_async(e, GFP_HIGHUSER_MOVABLE, nullptr, 0);
		KTEST_CASE_EQ(t, c.what, again == page, true);
		KTEST_CASE_EQ(t, c.what, vm_event(PSWPIN) - in, 1UL);
		if (again)
			put_page(again);
		drop_cached(page);
		swap_free(e);
		KTEST_CASE_EQ(t, c.what, disk.swapoff(), 0L);
	}

	ktest_swap::Area area(64);
	KTEST_ASSERT(t, area.ok());

	/* A slot whose last reference went: the page leaves the swap cache dirty, unwritten. */
	struct page *page = swap_page(0x11);
	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, add_to_swap(page) == 1);
	swp_entry_t e = { page_private(page) };
	unsigned long out = vm_event(PSWPOUT), bios = bios_now();
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_NONE;
	KTEST_EXPECT_EQ(t, swap_writepage(page, &wbc), 0);
	KTEST_EXPECT(t, !PageLocked(page));
	KTEST_EXPECT(t, !PageSwapCache(page));
	KTEST_EXPECT(t, PageDirty(page));
	KTEST_EXPECT(t, !PageWriteback(page));
	KTEST_EXPECT_EQ(t, vm_event(PSWPOUT), out);
	KTEST_EXPECT_EQ(t, bios_now(), bios);
	KTEST_EXPECT_EQ(t, byte_of(e), 0);
	free_own(page);

	/* Failed bios. */
	page = swap_page(0x22);
	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, add_to_swap(page) == 1);
	e = { page_private(page) };
	KTEST_ASSERT(t, swap_duplicate(e) == 0);
	char msg[80];
	snprintf(msg, sizeof(msg), "Write-error on swap-device (%d:0:%lu)", area.disk().major(),
		 swp_offset(e) * (PAGE_SIZE >> 9));
	u64 seq = ktest_log::seq_now();
	WRITE_ONCE(ktest_swap::ram_fail_io, true);
	KTEST_EXPECT_EQ(t, swap_writepage(page, &wbc), 0);
	wait_on_page_writeback(page);
	WRITE_ONCE(ktest_swap::ram_fail_io, false);
	KTEST_EXPECT(t, PageError(page));
	KTEST_EXPECT(t, PageDirty(page));
	KTEST_EXPECT(t, PageSwapCache(page));
	KTEST_EXPECT(t, logged(seq, msg));
	free_own(page);

	snprintf(msg, sizeof(msg), "Read-error on swap-device (%d:0:%lu)", area.disk().major(),
		 swp_offset(e) * (PAGE_SIZE >> 9));
	seq = ktest_log::seq_now();
	WRITE_ONCE(ktest_swap::ram_fail_io, true);
	page = read_swap_cache_async(e, GFP_HIGHUSER_MOVABLE, nullptr, 0);
	KTEST_ASSERT(t, page);
	wait_on_page_locked(page);
	WRITE_ONCE(ktest_swap::ram_fail_io, false);
	KTEST_EXPECT(t, PageError(page));
	KTEST_EXPECT(t, !PageUptodate(page));
	KTEST_EXPECT(t, logged(seq, msg));
	drop_cached(page);
	swap_free(e);
	KTEST_EXPECT_EQ(t, area.off(), 0L);
}

struct RaStep {
	const char *what;
	int cluster;	/* page_cluster */
	unsigned int hits;	/* readahead pages of the step before found first */
	unsigned long fault;
	unsigned long first, last;	/* the slots in the swap cache afterwards */
};

/* Slots 1 .. 63 of a 64-page area, each held by one reference; the window only grows by hits. */
const RaStep ra_steps[] = {
	{ "a lone fault", 3, 0, 20, 20, 20 },
	{ "next to the one before", 3, 0, 21, 20, 21 },
	{ "one hit", 3, 1, 30, 28, 31 },
	{ "three hits", 3, 3, 44, 40, 47 },
	{ "seven hits, at slot 1", 3, 7, 1, 1, 7 },
	{ "no hits: half the last window", 3, 0, 50, 48, 51 },
	{ "next to the one before, half again", 3, 0, 51, 50, 51 },
	{ "a hit, windows of at most 2", 1, 1, 36, 36, 37 },
	{ "no hits, down to one", 3, 0, 60, 60, 60 },
	{ "page_cluster 0", 0, 0, 61, 61, 61 },
};

/* The slots of the area that have a page in the swap cache, and those marked as read ahead. */
u64 cached_slots(unsigned int type, u64 *marked)
{
	u64 mask = 0;
	*marked = 0;
	for (unsigned long off = 1; off < 64; off++) {
		struct page *page = find_get_page(swap_address_space(swp_entry(type, off)), off);
		if (!page)
			continue;
		mask |= 1ULL << off;
		if (PageReclaim(page))
			*marked |= 1ULL << off;
		put_page(page);
	}
	return mask;
}

void clear_cached(unsigned int type)
{
	for (unsigned long off = 1; off < 64; off++) {
		struct page *page = find_get_page(swap_address_space(swp_entry(type, off)), off);
		if (page)
			drop_cached(page);
	}
}

u64 slot_range(unsigned long first, unsigned long last)
{
	u64 mask = 0;
	for (unsigned long off = first; off <= last; off++)
		mask |= 1ULL << off;
	return mask;
}

/*
 * The swap-in window: one slot for a lone fault, two next to the previous
 * fault, doubled by hits on read-ahead pages up to 2^page_cluster, never
 * below half the last window; aligned, without the header slot; every
 * page but the faulting one marked as read ahead.
 */
void readahead_window(struct ktest *t)
{
	ktest_mm::Space s;
	KTEST_ASSERT(t, s.ok());
	ktest_swap::Area area(64);
	KTEST_ASSERT(t, area.ok());
	static swp_entry_t slots[63];
	for (swp_entry_t &e : slots) {
		e = get_swap_page();
		KTEST_ASSERT(t, e.val && swap_duplicate(e) == 0);
		swapcache_free(e);
	}
	const unsigned int type = swp_type(slots[0]);
	bool all_held = true;
	for (unsigned long off = 1; off < 64; off++)
		all_held = all_held && byte_of(swp_entry(type, off)) == 1;
	KTEST_ASSERT(t, all_held);
	const int saved_cluster = page_cluster;

	/* Lone faults without hits bring the window down to one slot, whatever came before. */
	WRITE_ONCE(page_cluster, 3);
	static const unsigned long settle[] = { 10, 30, 50, 12, 40 };
	for (unsigned long off : settle) {
		struct page *page = swapin_readahead(swp_entry(type, off), GFP_HIGHUSER_MOVABLE, nullptr, 0);
		KTEST_ASSERT(t, page);
		put_page(page);
		clear_cached(type);
	}

	for (const RaStep &c : ra_steps) {
		/* Hits on what the step before read ahead. */
		unsigned int hits = 0;
		for (unsigned long off = 1; off < 64 && hits < c.hits; off++) {
			struct page *page = find_get_page(swap_address_space(swp_entry(type, off)), off);
			if (!page)
				continue;
			if (PageReclaim(page)) {
				struct page *found = lookup_swap_cache(swp_entry(type, off));
				if (found == page)
					hits++;
				if (found)
					put_page(found);
				KTEST_CASE_EQ(t, c.what, PageReclaim(page), false);
			}
			put_page(page);
		}
		KTEST_CASE_EQ(t, c.what, hits, c.hits);
		clear_cached(type);

		WRITE_ONCE(page_cluster, c.cluster);
		const swp_entry_t e = swp_entry(type, c.fault);
		struct page *page = swapin_readahead(e, GFP_HIGHUSER_MOVABLE, nullptr, 0);
		KTEST_ASSERT(t, page);
		KTEST_CASE_EQ(t, c.what, page_private(page), e.val);
		wait_on_page_locked(page);
		KTEST_CASE_EQ(t, c.what, PageUptodate(page), true);
		put_page(page);
		u64 marked;
		const u64 cached = cached_slots(type, &marked);
		KTEST_CASE_EQ(t, c.what, cached, slot_range(c.first, c.last));
		KTEST_CASE_EQ(t, c.what, marked, slot_range(c.first, c.last) & ~(1ULL << c.fault));
	}
	WRITE_ONCE(page_cluster, saved_cluster);
	clear_cached(type);
	for (swp_entry_t e : slots)
		swap_free(e);
	KTEST_EXPECT_EQ(t, area.off(), 0L);
}

struct CacheArgs {
	swp_entry_t entry;
	struct page *page;
	bool done;
};

int reader_thread(void *data)
{
	auto *a = static_cast<CacheArgs *>(data);
	a->page = read_swap_cache_async(a->entry, GFP_HIGHUSER_MOVABLE, nullptr, 0);
	ktest_threads::set_done(a->done);
	return ktest_threads::park_until_stopped();
}

/* The figures of the swap-cache report, from the log since seq: add, delete, find, lookups. */
bool cache_stats(u64 seq, unsigned long st[4])
{
	static char buf[4096], dict[256];
	ktest_log::since(seq, buf, sizeof(buf), dict, sizeof(dict));
	const char *line = strstr(buf, "Swap cache stats: add ");
	return line && sscanf(line, "Swap cache stats: add %lu, delete %lu, find %lu/%lu", &st[0], &st[1], &st[2],
			      &st[3]) == 4;
}

/*
 * Admission to the swap cache: a freed slot gives no page; a reader
 * finding the slot claimed by another task waits for that task's page and
 * reads nothing; add_to_swap without a free slot leaves the page as it
 * was. The report counts insertions, removals and lookups.
 */
void swap_cache_admission(struct ktest *t)
{
	ktest_mm::Space s;
	KTEST_ASSERT(t, s.ok());
	ktest_swap::Area area(4);
	KTEST_ASSERT(t, area.ok());

	swp_entry_t e = get_swap_page();
	KTEST_ASSERT(t, e.val);
	swapcache_free(e);
	bool allocated = true;
	KTEST_EXPECT(t, __read_swap_cache_async(e, GFP_HIGHUSER_MOVABLE, nullptr, 0, &allocated) == nullptr);
	KTEST_EXPECT(t, !allocated);

	/* This task holds the slot's cache bit, as one between its claim and its insertion. */
	e = get_swap_page();
	KTEST_ASSERT(t, e.val && swap_duplicate(e) == 0);
	static CacheArgs args;
	args = { e, nullptr, false };
	const unsigned long bios = bios_now();
	struct task_struct *reader = kthread_run(reader_thread, &args, "ktswapread");
	KTEST_ASSERT(t, !IS_ERR(reader));
	msleep(30);
	KTEST_EXPECT(t, !ktest_threads::is_done(args.done));
	struct page *page = swap_page(0x5e);
	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, add_to_swap_cache(page, e, GFP_KERNEL) == 0);
	unlock_page(page);
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return ktest_threads::is_done(args.done); }));
	kthread_stop(reader);
	KTEST_EXPECT(t, args.page == page);
	KTEST_EXPECT_EQ(t, bios_now(), bios);
	if (args.page)
		put_page(args.page);

	/* Insertions, removals and lookups as the report shows them. */
	unsigned long before[4] = {}, after[4] = {};
	u64 seq = ktest_log::seq_now();
	show_swap_cache_info();
	KTEST_EXPECT(t, cache_stats(seq, before));
	char msg[64];
	snprintf(msg, sizeof(msg), "Total swap = %lukB", (unsigned long)total_swap_pages * 4);
	KTEST_EXPECT(t, logged(seq, msg));
	snprintf(msg, sizeof(msg), "Free swap  = %ldkB", get_nr_swap_pages() * 4);
	KTEST_EXPECT(t, logged(seq, msg));
	snprintf(msg, sizeof(msg), "%lu pages in swap cache", total_swapcache_pages());
	KTEST_EXPECT(t, logged(seq, msg));
	struct page *found = lookup_swap_cache(e);
	KTEST_EXPECT(t, found == page);
	if (found)
		put_page(found);
	free_own(page);
	KTEST_EXPECT(t, lookup_swap_cache(e) == nullptr);
	seq = ktest_log::seq_now();
	show_swap_cache_info();
	KTEST_EXPECT(t, cache_stats(seq, after));
	KTEST_EXPECT_EQ(t, after[0] - before[0], 0UL);
	KTEST_EXPECT_EQ(t, after[1] - before[1], 1UL);
	KTEST_EXPECT_EQ(t, after[2] - before[2], 1UL);
	KTEST_EXPECT_EQ(t, after[3] - before[3], 2UL);
	swap_free(e);

	/* A full area: no slot, and the page is untouched. */
	static swp_entry_t held[3];
	for (swp_entry_t &x : held)
		KTEST_ASSERT(t, (x = get_swap_page()).val);
	page = swap_page(0x6f);
	KTEST_ASSERT(t, page);
	KTEST_EXPECT_EQ(t, add_to_swap(page), 0);
	KTEST_EXPECT(t, !PageSwapCache(page));
	KTEST_EXPECT_EQ(t, page_private(page), 0UL);
	KTEST_EXPECT_EQ(t, page_count(page), 1);
	KTEST_EXPECT(t, PageLocked(page));
	free_own(page);
	for (swp_entry_t x : held)
		swapcache_free(x);
	KTEST_EXPECT_EQ(t, area.off(), 0L);
}

struct HolderArgs {
	swp_entry_t entry;
	struct page *page;
	int err;
	bool done;
};

/* Holds the slot's cache bit for a short sleep, then inserts its page. */
int holder_thread(void *data)
{
	auto *a = static_cast<HolderArgs *>(data);
	msleep(20);
	a->err = add_to_swap_cache(a->page, a->entry, GFP_KERNEL);
	ktest_threads::set_done(a->done);
	return ktest_threads::park_until_stopped();
}

/*
 * A real-time reader that finds the slot claimed by a task of lower
 * priority on its own processor leaves the processor to it between its
 * looks: the holder gets up from its sleep and inserts its page, which
 * the reader then takes, having spent little time on the processor. (A
 * reader looking again at once would run until real-time throttling let
 * the holder in, most of a second.)
 */
void claimed_slot_priority(struct ktest *t)
{
	ktest_mm::Space s;
	KTEST_ASSERT(t, s.ok());
	ktest_swap::Area area(4);
	KTEST_ASSERT(t, area.ok());
	ktest_threads::OnBootCpu on_cpu0;
	const swp_entry_t e = get_swap_page();
	KTEST_ASSERT(t, e.val && swap_duplicate(e) == 0);
	struct page *page = swap_page(0x2d);
	KTEST_ASSERT(t, page);

	static HolderArgs holder_args;
	static CacheArgs reader_args;
	holder_args = { e, page, -1, false };
	reader_args = { e, nullptr, false };
	struct task_struct *holder = kthread_create(holder_thread, &holder_args, "ktswaphold");
	KTEST_ASSERT(t, !IS_ERR(holder));
	ktest_threads::OnBootCpu::pin(holder);
	wake_up_process(holder);
	struct task_struct *reader = kthread_create(reader_thread, &reader_args, "ktswapread");
	if (IS_ERR(reader)) {
		kthread_stop(holder);
		KTEST_ASSERT(t, false);
	}
	ktest_threads::OnBootCpu::pin(reader);
	struct sched_param param = { .sched_priority = 50 };
	KTEST_EXPECT_EQ(t, sched_setscheduler_nocheck(reader, SCHED_FIFO, &param), 0);
	wake_up_process(reader);

	KTEST_EXPECT(t, ktest_threads::yield_until([] {
		return ktest_threads::is_done(holder_args.done) && ktest_threads::is_done(reader_args.done);
	}, 5000000000ULL));
	/* Parked: its time on the processor is all counted. */
	KTEST_EXPECT(t, ktest_threads::yield_until([reader] { return ktest_threads::is_asleep(reader); }));
	const u64 reader_ran_ns = reader->se.sum_exec_runtime;
	kthread_stop(reader);
	kthread_stop(holder);
	KTEST_EXPECT_EQ(t, holder_args.err, 0);
	/* A few looks a tick apart during the holder's 20 ms. */
	KTEST_EXPECT(t, reader_ran_ns < 100000000ULL);
	KTEST_EXPECT(t, reader_args.page == page);
	if (reader_args.page)
		put_page(reader_args.page);
	/* The cache bit goes with the page, or by itself when the page never went in. */
	if (holder_args.err)
		swapcache_free(e);
	free_own(page);
	swap_free(e);
	KTEST_EXPECT_EQ(t, area.off(), 0L);
}

struct ExtentCase {
	const char *what;
	unsigned int blkbits;
	unsigned int nr_blocks;	/* the file's size in blocks */
	u64 map[16];	/* the device block of each file block; 0 is a hole */
	unsigned int limit;	/* the area's max on entry */
	int result;	/* extents, or the error */
	unsigned int max;	/* slots afterwards, the header's included */
	u64 span;	/* ~0: not looked at */
};

const ExtentCase extent_cases[] = {
	{ "one run of 4096-byte blocks", 12, 5, { 100, 101, 102, 103, 104 }, 1000, 1, 5, 4 },
	{ "two runs", 12, 5, { 10, 11, 12, 50, 51 }, 1000, 2, 5, 41 },
	{ "a hole", 12, 4, { 7, 8, 0, 9 }, 1000, -EINVAL, 0, ~0ULL },
	{ "a hole inside a page of 1024-byte blocks", 10, 8, { 8, 9, 0, 11, 12, 13, 14, 15 }, 1000, -EINVAL, 0,
	  ~0ULL },
	{ "misaligned 1024-byte blocks", 10, 16, { 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20 }, 1000,
	  1, 3, 2 },
	{ "a break inside a page", 10, 12, { 8, 9, 10, 99, 12, 13, 14, 15, 16, 17, 18, 19 }, 1000, 1, 2, 1 },
	{ "the area's limit", 12, 5, { 100, 101, 102, 103, 104 }, 3, 1, 3, 2 },
	{ "shorter than a page", 10, 3, { 8, 9, 10 }, 1000, 0, 1, ~0ULL },
};

const ExtentCase *extent_case;

u64 extent_bmap(struct address_space *, u64 block)
{
	return block < extent_case->nr_blocks ? extent_case->map[block] : 0;
}

constinit const struct address_space_operations extent_aops = {
	.bmap = extent_bmap,
};

/*
 * A swap file's extent map from its block map: pages start on aligned,
 * contiguous runs of device blocks (misaligned or broken runs are skipped a
 * block at a time), adjacent pages merge into one extent, a hole refuses
 * the file; the area's size follows.
 */
void swapfile_extents(struct ktest *t)
{
	auto *inode = static_cast<struct inode *>(kzalloc(sizeof(struct inode), GFP_KERNEL));
	auto *mapping = static_cast<struct address_space *>(kzalloc(sizeof(struct address_space), GFP_KERNEL));
	auto *file = static_cast<struct file *>(kzalloc(sizeof(struct file), GFP_KERNEL));
	auto *sis = static_cast<struct swap_info_struct *>(kzalloc(sizeof(struct swap_info_struct), GFP_KERNEL));
	if (inode && mapping && file && sis) {
		inode->i_mapping = mapping;
		mapping->host = inode;
		mapping->a_ops = &extent_aops;
		file->f_mapping = mapping;
		for (const ExtentCase &c : extent_cases) {
			extent_case = &c;
			inode->i_blkbits = c.blkbits;
			inode->i_size = (loff_t)c.nr_blocks << c.blkbits;
			memset(sis, 0, sizeof(*sis));
			INIT_LIST_HEAD(&sis->first_swap_extent.list);
			sis->max = c.limit;
			u64 span = 0;
			const u64 seq = ktest_log::seq_now();
			KTEST_CASE_EQ(t, c.what, generic_swapfile_activate(sis, file, &span), c.result);
			if (c.result < 0) {
				KTEST_CASE_EQ(t, c.what, logged(seq, "swapon: swapfile has holes"), true);
			} else {
				KTEST_CASE_EQ(t, c.what, sis->max, c.max);
				KTEST_CASE_EQ(t, c.what, sis->pages, c.max - 1);
				KTEST_CASE_EQ(t, c.what, sis->highest_bit, c.max - 1);
				if (c.span != ~0ULL)
					KTEST_CASE_EQ(t, c.what, span, c.span);
			}
			destroy_swap_extents(sis);
		}
	}
	KTEST_EXPECT(t, inode && mapping && file && sis);
	kfree(sis);
	kfree(file);
	kfree(mapping);
	kfree(inode);
}

/*
 * A swap file its file system serves itself: a ramfs file whose mapping
 * stands for such a file system, the area's pages kept in the suite's own
 * memory at the slot's byte position.
 */
struct FileStore {
	char *data;
	int activate_result;
	unsigned int activated, deactivated, dirtied;
	unsigned long direct_writes, reads;
	loff_t last_pos;
	bool fail_writes;
	/* Non-zero: the activation maps this many pages itself, fewer than the header names. */
	unsigned int mapped;
};

FileStore file_store;

ssize_t store_direct_IO(struct kiocb *iocb, struct iov_iter *iter)
{
	FileStore &s = file_store;
	s.last_pos = iocb->ki_pos;
	if (READ_ONCE(s.fail_writes))
		return -EIO;
	const size_t len = iov_iter_count(iter);
	s.direct_writes++;
	return (ssize_t)copy_from_iter(s.data + iocb->ki_pos, len, iter);
}

/* A swap-cache page is read from its slot, a page of the file (the header) from its index. */
int store_readpage(struct file *, struct page *page)
{
	FileStore &s = file_store;
	const unsigned long at = PageSwapCache(page) ? swp_offset(swp_entry_t{ page_private(page) }) : page->index;
	if (PageSwapCache(page))
		s.reads++;
	memcpy(page_address(page), s.data + at * PAGE_SIZE, PAGE_SIZE);
	SetPageUptodate(page);
	unlock_page(page);
	return 0;
}

int store_set_page_dirty(struct page *page)
{
	file_store.dirtied++;
	return __set_page_dirty_no_writeback(page);
}

int store_swap_activate(struct swap_info_struct *sis, struct file *, u64 *span)
{
	file_store.activated++;
	const unsigned int mapped = file_store.mapped;
	if (!mapped)
		return file_store.activate_result;
	/* As the block-map activation leaves an area whose file has unusable blocks. */
	const int ret = add_swap_extent(sis, 0, mapped, 0);
	sis->max = mapped;
	sis->pages = mapped - 1;
	sis->highest_bit = mapped - 1;
	*span = mapped - 1;
	return ret;
}

void store_swap_deactivate(struct file *) { file_store.deactivated++; }

constinit const struct address_space_operations store_aops = {
	.readpage = store_readpage,
	.set_page_dirty = store_set_page_dirty,
	.direct_IO = store_direct_IO,
	.swap_activate = store_swap_activate,
	.swap_deactivate = store_swap_deactivate,
};

/*
 * swapon of a file whose file system serves the area: its activation is
 * called (a refusal fails swapon and leaves the file usable), pages go out
 * through the file's direct I/O at slot x 4096 and come back through its
 * readpage, dirtying goes to the file system, and a failed write leaves the
 * page dirty in memory without an error mark, with its message; swapoff
 * deactivates the file and clears its swap mark.
 */
void swap_file_io(struct ktest *t)
{
	ktest_mm::Space s;
	KTEST_ASSERT(t, s.ok());
	static const char dir[] = "/ktswapfs", path[] = "/ktswapfs/area";
	constexpr unsigned int PAGES = 64;
	FileStore &st = file_store;
	st = {};
	st.data = static_cast<char *>(vzalloc(PAGES * PAGE_SIZE));
	KTEST_ASSERT(t, st.data);
	ktest_swap::write_header(st.data, PAGES - 1);

	struct inode *inode = nullptr;
	const struct address_space_operations *own_aops = nullptr;
	{
		ktest_user::KernelAccess ka;
		KTEST_EXPECT_EQ(t, do_mkdirat(AT_FDCWD, dir, 0700), 0L);
		KTEST_EXPECT_EQ(t, sys_mount((char *)"none", (char *)dir, (char *)"ramfs", 0, nullptr), 0L);
	}
	struct file *f = filp_open(path, O_CREAT | O_RDWR, 0600);
	KTEST_EXPECT(t, !IS_ERR(f));
	if (!IS_ERR(f)) {
		KTEST_EXPECT_EQ(t, vfs_truncate(&f->f_path, (loff_t)PAGES * PAGE_SIZE), 0L);
		inode = file_inode(f);
		own_aops = inode->i_mapping->a_ops;
		inode->i_mapping->a_ops = &store_aops;
		filp_close(f, nullptr);
	}

	if (inode) {
		/* A refused activation fails swapon with its error; the inode is neither marked nor left locked. */
		st.activate_result = -EOPNOTSUPP;
		KTEST_EXPECT_EQ(t, swapon_at(path), (long)-EOPNOTSUPP);
		KTEST_EXPECT_EQ(t, st.activated, 1U);
		KTEST_EXPECT(t, !(inode->i_flags & IFL_SWAPFILE));
		st.activate_result = 0;
		KTEST_EXPECT_EQ(t, swapon_at(path), 0L);
		KTEST_EXPECT_EQ(t, st.activated, 2U);
		KTEST_EXPECT(t, inode->i_flags & IFL_SWAPFILE);
		KTEST_EXPECT_EQ(t, swapon_at(path), (long)-EBUSY);
	}
	struct page *page = inode ? swap_page(0x5a) : nullptr;
	if (page) {
		KTEST_EXPECT_EQ(t, add_to_swap(page), 1);
		const swp_entry_t e = { page_private(page) };
		KTEST_EXPECT(t, area_of(e)->flags & SWP_FILE);
		KTEST_EXPECT_EQ(t, swap_duplicate(e), 0); /* a map's reference */

		unsigned long out = vm_event(PSWPOUT);
		struct writeback_control wbc = {};
		wbc.sync_mode = WB_SYNC_ALL;
		KTEST_EXPECT_EQ(t, swap_writepage(page, &wbc), 0);
		KTEST_EXPECT(t, !PageLocked(page) && !PageWriteback(page));
		KTEST_EXPECT_EQ(t, vm_event(PSWPOUT) - out, 1UL);
		KTEST_EXPECT_EQ(t, st.direct_writes, 1UL);
		KTEST_EXPECT_EQ(t, st.last_pos, (loff_t)(swp_offset(e) * PAGE_SIZE));
		KTEST_EXPECT(t, bytes_all(st.data + swp_offset(e) * PAGE_SIZE, 0x5a));

		/* Dirtying a page of the area is the file system's. */
		const unsigned int dirtied = st.dirtied;
		set_page_dirty(page);
		KTEST_EXPECT_EQ(t, st.dirtied, dirtied + 1);

		/* A write that fails keeps the only copy in memory, dirty and without an error mark. */
		lock_page(page);
		clear_page_dirty_for_io(page);
		SetPageReclaim(page);
		char msg[64];
		snprintf(msg, sizeof(msg), "Write error on dio swapfile (%lu)", swp_offset(e) * PAGE_SIZE);
		const u64 seq = ktest_log::seq_now();
		out = vm_event(PSWPOUT);
		WRITE_ONCE(st.fail_writes, true);
		KTEST_EXPECT_EQ(t, swap_writepage(page, &wbc), -EIO);
		WRITE_ONCE(st.fail_writes, false);
		KTEST_EXPECT(t, !PageLocked(page) && !PageWriteback(page));
		KTEST_EXPECT(t, PageDirty(page) && !PageError(page) && !PageReclaim(page));
		KTEST_EXPECT(t, PageSwapCache(page));
		KTEST_EXPECT_EQ(t, vm_event(PSWPOUT), out);
		KTEST_EXPECT(t, logged(seq, msg));
		free_own(page);

		/* Read back through the file system's readpage. */
		const unsigned long in = vm_event(PSWPIN);
		page = read_swap_cache_async(e, GFP_HIGHUSER_MOVABLE, nullptr, 0);
		KTEST_EXPECT(t, page);
		if (page) {
			wait_on_page_locked(page);
			KTEST_EXPECT(t, PageUptodate(page) && page_all(page, 0x5a));
			KTEST_EXPECT_EQ(t, vm_event(PSWPIN) - in, 1UL);
			KTEST_EXPECT_EQ(t, st.reads, 1UL);
			drop_cached(page);
		}
		swap_free(e);
	}
	if (inode) {
		KTEST_EXPECT_EQ(t, swapoff_at(path), 0L);
		KTEST_EXPECT_EQ(t, st.deactivated, 1U);
		KTEST_EXPECT(t, !(inode->i_flags & IFL_SWAPFILE));
		inode->i_mapping->a_ops = own_aops;
	}
	/* A kernel thread's last fput is deferred: the mount is busy until it ran. */
	flush_delayed_fput();
	{
		ktest_user::KernelAccess ka;
		(void)do_unlinkat(AT_FDCWD, path);
		KTEST_EXPECT_EQ(t, sys_umount((char *)dir, 0), 0L);
		(void)do_rmdir(AT_FDCWD, dir);
	}
	vfree(st.data);
}

/*
 * A swap file on a solid-state device whose activation maps fewer pages
 * than its header names: the clusters past the area's new end are never
 * free, so allocation hands out every slot the area has and then none,
 * instead of taking a cluster past the end again and again.
 */
void swap_file_mapped_short(struct ktest *t)
{
	ktest_mm::Space s;
	KTEST_ASSERT(t, s.ok());
	static const char dir[] = "/ktswapfs", path[] = "/ktswapfs/area";
	constexpr unsigned int PAGES = 4 * SWAP_CLUSTER_PAGES, MAPPED = SWAP_CLUSTER_PAGES + 44;
	Disk disk(PAGES, false, 7);
	KTEST_ASSERT(t, disk.ok());
	struct block_device *bdev = blkdev_get_by_dev(disk.dev(), FMODE_READ, nullptr);
	KTEST_ASSERT(t, !IS_ERR(bdev));
	FileStore &st = file_store;
	st = {};
	st.data = static_cast<char *>(vzalloc(PAGES * PAGE_SIZE));
	st.mapped = MAPPED;
	if (st.data)
		ktest_swap::write_header(st.data, PAGES - 1);

	struct inode *inode = nullptr;
	const struct address_space_operations *own_aops = nullptr;
	struct block_device *own_bdev = nullptr;
	{
		ktest_user::KernelAccess ka;
		KTEST_EXPECT_EQ(t, do_mkdirat(AT_FDCWD, dir, 0700), 0L);
		KTEST_EXPECT_EQ(t, sys_mount((char *)"none", (char *)dir, (char *)"ramfs", 0, nullptr), 0L);
	}
	struct file *f = st.data ? filp_open(path, O_CREAT | O_RDWR, 0600) : static_cast<struct file *>(ERR_PTR(-ENOMEM));
	KTEST_EXPECT(t, !IS_ERR(f));
	if (!IS_ERR(f)) {
		KTEST_EXPECT_EQ(t, vfs_truncate(&f->f_path, (loff_t)PAGES * PAGE_SIZE), 0L);
		inode = file_inode(f);
		own_aops = inode->i_mapping->a_ops;
		inode->i_mapping->a_ops = &store_aops;
		/* The file's slots live on the solid-state disk. */
		own_bdev = inode->i_sb->s_bdev;
		inode->i_sb->s_bdev = bdev;
		filp_close(f, nullptr);
	}
	if (inode && swapon_at(path) == 0) {
		struct swap_info_struct *si = nullptr;
		for (unsigned int i = 0; i < nr_swapfiles; i++)
			if ((swap_info[i]->flags & SWP_WRITEOK) && file_inode(swap_info[i]->swap_file) == inode)
				si = swap_info[i];
		KTEST_EXPECT(t, si && si->cluster_info && si->max == MAPPED);
		static swp_entry_t got[PAGES];
		unsigned int n = 0, ours = 0;
		while (n < PAGES && (got[n] = get_swap_page()).val) {
			if (si && swp_type(got[n]) == (unsigned long)si->type) {
				ours++;
				KTEST_EXPECT(t, swp_offset(got[n]) > 0 && swp_offset(got[n]) < MAPPED);
			}
			n++;
		}
		KTEST_EXPECT_EQ(t, ours, MAPPED - 1);
		for (unsigned int i = 0; i < n; i++)
			swapcache_free(got[i]);
		KTEST_EXPECT_EQ(t, swapoff_at(path), 0L);
	} else {
		KTEST_EXPECT(t, false);
	}
	if (inode) {
		inode->i_sb->s_bdev = own_bdev;
		inode->i_mapping->a_ops = own_aops;
	}
	flush_delayed_fput();
	{
		ktest_user::KernelAccess ka;
		(void)do_unlinkat(AT_FDCWD, path);
		KTEST_EXPECT_EQ(t, sys_umount((char *)dir, 0), 0L);
		(void)do_rmdir(AT_FDCWD, dir);
	}
	blkdev_put(bdev, FMODE_READ);
	vfree(st.data);
	st = {};
}

/*
 * swapoff puts every slot back into the maps that named it: a page shared
 * with a forked child goes back into both, a page of the parent's alone
 * into the parent, each with its data and marked old.
 */
void swapoff_into_maps(struct ktest *t)
{
	ktest_mm::Space s;
	KTEST_ASSERT(t, s.ok());
	ktest_swap::Area area(64);
	KTEST_ASSERT(t, area.ok());
	constexpr int N = 4;
	const unsigned long a = s.map(0, N * PAGE_SIZE, PROT_READ | PROT_WRITE);
	KTEST_ASSERT(t, !IS_ERR_VALUE(a));
	for (int i = 0; i < N - 1; i++)
		KTEST_ASSERT(t, ktest_mm::Space::poke(a + i * PAGE_SIZE, (u8)(0x40 + i)) == 0);
	struct mm_struct *child = dup_mm(current);
	KTEST_ASSERT(t, child);
	KTEST_ASSERT(t, ktest_mm::Space::poke(a + (N - 1) * PAGE_SIZE, (u8)(0x40 + N - 1)) == 0);

	swp_entry_t slots[N];
	for (int i = 0; i < N; i++) {
		struct page *page = unmap_into_swap_cache(s.mm(), a + i * PAGE_SIZE, &slots[i]);
		KTEST_ASSERT(t, page && write_out_and_drop(page));
		KTEST_EXPECT_EQ(t, byte_of(slots[i]), i < N - 1 ? 2 : 1);
	}
	KTEST_EXPECT_EQ(t, get_mm_counter(s.mm(), MM_SWAPENTS), (unsigned long)N);
	KTEST_EXPECT_EQ(t, get_mm_counter(child, MM_SWAPENTS), (unsigned long)N - 1);

	KTEST_EXPECT_EQ(t, area.off(), 0L);
	KTEST_EXPECT_EQ(t, get_mm_counter(s.mm(), MM_SWAPENTS), 0UL);
	KTEST_EXPECT_EQ(t, get_mm_counter(child, MM_SWAPENTS), 0UL);
	for (int i = 0; i < N; i++) {
		const unsigned long addr = a + i * PAGE_SIZE;
		const pteval_t pte = s.pte_of(addr);
		KTEST_EXPECT(t, (pte & _PAGE_PRESENT) && !(pte & _PAGE_ACCESSED));
		struct page *mine = ktest_mm::page_at(s.mm(), addr);
		struct page *theirs = ktest_mm::page_at(child, addr);
		KTEST_EXPECT(t, mine &&
				*static_cast<u8 *>(page_address(mine)) == (u8)(0x40 + i));
		if (i < N - 1)
			KTEST_EXPECT(t, theirs == mine);
		else
			KTEST_EXPECT(t, theirs == nullptr);
		KTEST_EXPECT_EQ(t, ktest_mm::Space::peek(addr), 0x40 + i);
		if (mine)
			put_page(mine);
		if (theirs)
			put_page(theirs);
	}
	mmput(child);
}

/*
 * A slot the device fails to read back stops swapoff with -ENOMEM (a slot
 * that cannot be read into memory): the area stays on and the page table
 * keeps naming the slot (its only copy), so that no process is handed the memory the failed page held before. Once
 * the failed page is gone and the device reads again, swapoff brings the
 * data back.
 */
void swapoff_read_error(struct ktest *t)
{
	ktest_mm::Space s;
	KTEST_ASSERT(t, s.ok());
	ktest_swap::Area area(64);
	KTEST_ASSERT(t, area.ok());
	const unsigned long a = s.map(0, PAGE_SIZE, PROT_READ | PROT_WRITE);
	KTEST_ASSERT(t, !IS_ERR_VALUE(a));
	KTEST_ASSERT(t, ktest_mm::Space::poke(a, 0x5a) == 0);
	swp_entry_t slot;
	struct page *page = unmap_into_swap_cache(s.mm(), a, &slot);
	KTEST_ASSERT(t, page && write_out_and_drop(page));
	const long total = total_swap_pages;

	WRITE_ONCE(ktest_swap::ram_fail_io, true);
	const long err = area.off();
	WRITE_ONCE(ktest_swap::ram_fail_io, false);
	KTEST_EXPECT_EQ(t, err, (long)-ENOMEM);
	/* An area switched off regardless has nothing left to look at. */
	KTEST_ASSERT(t, err);
	KTEST_EXPECT_EQ(t, total_swap_pages, total);
	KTEST_EXPECT_EQ(t, byte_of(slot) & ~SWAP_CACHE_BIT, 1);
	KTEST_EXPECT_EQ(t, get_mm_counter(s.mm(), MM_SWAPENTS), 1UL);
	KTEST_EXPECT(t, !(s.pte_of(a) & _PAGE_PRESENT));
	/* The failed read's page stays in the swap cache, as after a fault: a new read needs it gone. */
	struct page *failed = find_get_page(swap_address_space(slot), swp_offset(slot));
	KTEST_EXPECT(t, failed && !PageUptodate(failed));
	if (failed)
		drop_cached(failed);

	KTEST_EXPECT_EQ(t, area.off(), 0L);
	KTEST_EXPECT_EQ(t, get_mm_counter(s.mm(), MM_SWAPENTS), 0UL);
	KTEST_EXPECT_EQ(t, ktest_mm::Space::peek(a), 0x5a);
}

/*
 * A memory error on a dirty swap-cache page leaves it poisoned in the swap
 * cache, its data lost: the slot holds no copy of it either. Swapoff still
 * empties the area: each map's entry for the slot becomes a poison entry
 * (a touch gets the bus error a swap-in of the page gets), the slot is
 * freed and the page leaves the swap cache; it failed for good before.
 */
void swapoff_past_poisoned_page(struct ktest *t)
{
	ktest_mm::Space s;
	KTEST_ASSERT(t, s.ok());
	ktest_swap::Area area(64);
	KTEST_ASSERT(t, area.ok());
	const unsigned long a = s.map(0, PAGE_SIZE, PROT_READ | PROT_WRITE);
	KTEST_ASSERT(t, !IS_ERR_VALUE(a));
	KTEST_ASSERT(t, ktest_mm::Space::poke(a, 0x5c) == 0);
	lru_add_drain_all();
	swp_entry_t slot;
	struct page *page = unmap_into_swap_cache(s.mm(), a, &slot);
	KTEST_ASSERT(t, page);
	KTEST_EXPECT(t, PageDirty(page));
	unlock_page(page);
	const unsigned long pfn = page_to_pfn(page);
	const long poisoned = atomic_long_read(&num_poisoned_pages);
	/* Our reference goes to the handler, which keeps it. */
	KTEST_EXPECT_EQ(t, memory_failure(pfn, 18, MF_COUNT_INCREASED), 0);
	KTEST_EXPECT(t, PageHWPoison(page) && PageSwapCache(page));

	KTEST_EXPECT_EQ(t, area.off(), 0L);
	KTEST_EXPECT_EQ(t, get_mm_counter(s.mm(), MM_SWAPENTS), 0UL);
	const pte_t now = __pte(s.pte_of(a));
	KTEST_EXPECT(t, !pte_present(now) && swp_type(pte_to_swp_entry(now)) == SWP_HWPOISON_TYPE);
	KTEST_EXPECT(t, !PageSwapCache(page));

	KTEST_EXPECT_EQ(t, unpoison_memory(pfn), 0);
	KTEST_EXPECT_EQ(t, atomic_long_read(&num_poisoned_pages), poisoned);
}

/*
 * A slot with a reference no map gives back (a fork on its way) has its
 * page written by swapoff before the page leaves the swap cache. When the
 * device fails that write, the page is the only good copy: it stays in the
 * swap cache and swapoff fails with -EIO, the area left on. Once that
 * reference goes, swapoff completes.
 */
void swapoff_write_error(struct ktest *t)
{
	ktest_mm::Space s;
	KTEST_ASSERT(t, s.ok());
	ktest_swap::Area area(64);
	KTEST_ASSERT(t, area.ok());
	const unsigned long a = s.map(0, PAGE_SIZE, PROT_READ | PROT_WRITE);
	KTEST_ASSERT(t, !IS_ERR_VALUE(a));
	KTEST_ASSERT(t, ktest_mm::Space::poke(a, 0x5d) == 0);
	swp_entry_t slot;
	struct page *page = unmap_into_swap_cache(s.mm(), a, &slot);
	KTEST_ASSERT(t, page);
	/* Never written: the swap cache holds the data, dirty. */
	KTEST_EXPECT(t, PageDirty(page));
	KTEST_ASSERT(t, swap_duplicate(slot) == 0);
	unlock_page(page);
	put_page(page);
	const long total = total_swap_pages;

	WRITE_ONCE(ktest_swap::ram_fail_io, true);
	const long err = area.off();
	WRITE_ONCE(ktest_swap::ram_fail_io, false);
	KTEST_EXPECT_EQ(t, err, (long)-EIO);
	/* An area switched off regardless has nothing left to look at. */
	KTEST_ASSERT(t, err);
	KTEST_EXPECT_EQ(t, total_swap_pages, total);
	KTEST_EXPECT_EQ(t, byte_of(slot), SWAP_CACHE_BIT | 1);
	struct page *kept = find_get_page(swap_address_space(slot), swp_offset(slot));
	KTEST_EXPECT(t, kept == page);
	if (kept) {
		KTEST_EXPECT(t, PageUptodate(kept) && PageDirty(kept));
		KTEST_EXPECT_EQ(t, *static_cast<const u8 *>(page_address(kept)), 0x5d);
		put_page(kept);
	}
	/* The map got the page back before the write. */
	KTEST_EXPECT(t, s.pte_of(a) & _PAGE_PRESENT);
	KTEST_EXPECT_EQ(t, ktest_mm::Space::peek(a), 0x5d);

	swap_free(slot);
	KTEST_EXPECT_EQ(t, area.off(), 0L);
	KTEST_EXPECT_EQ(t, ktest_mm::Space::peek(a), 0x5d);
}

/*
 * A fault on a slot the device fails to read back: the task's access fails,
 * the page table keeps naming the slot and the failed page stays in the swap
 * cache, not up to date, so that no task is shown what its memory held
 * before. Once that page is gone and the device reads again, the next fault
 * maps the data.
 */
void swap_in_read_error(struct ktest *t)
{
	ktest_mm::Space s;
	KTEST_ASSERT(t, s.ok());
	ktest_swap::Area area(64);
	KTEST_ASSERT(t, area.ok());
	const unsigned long a = s.map(0, PAGE_SIZE, PROT_READ | PROT_WRITE);
	KTEST_ASSERT(t, !IS_ERR_VALUE(a));
	KTEST_ASSERT(t, ktest_mm::Space::poke(a, 0x6b) == 0);
	swp_entry_t slot;
	struct page *page = unmap_into_swap_cache(s.mm(), a, &slot);
	KTEST_ASSERT(t, page && write_out_and_drop(page));
	KTEST_EXPECT(t, !(s.pte_of(a) & _PAGE_PRESENT));

	WRITE_ONCE(ktest_swap::ram_fail_io, true);
	const int first = ktest_mm::Space::peek(a);
	const int again = ktest_mm::Space::peek(a);
	WRITE_ONCE(ktest_swap::ram_fail_io, false);
	KTEST_EXPECT_EQ(t, first, -1);
	KTEST_EXPECT_EQ(t, again, -1);
	KTEST_EXPECT(t, !(s.pte_of(a) & _PAGE_PRESENT));
	KTEST_EXPECT_EQ(t, get_mm_counter(s.mm(), MM_SWAPENTS), 1UL);
	KTEST_EXPECT_EQ(t, get_mm_counter(s.mm(), MM_ANONPAGES), 0UL);
	KTEST_EXPECT_EQ(t, byte_of(slot) & ~SWAP_CACHE_BIT, 1);
	struct page *failed = find_get_page(swap_address_space(slot), swp_offset(slot));
	KTEST_EXPECT(t, failed && !PageUptodate(failed) && PageError(failed));
	if (failed)
		drop_cached(failed);

	KTEST_EXPECT_EQ(t, ktest_mm::Space::peek(a), 0x6b);
	KTEST_EXPECT(t, s.pte_of(a) & _PAGE_PRESENT);
	/* The fault counts in the task's cache first. */
	sync_mm_rss(s.mm());
	KTEST_EXPECT_EQ(t, get_mm_counter(s.mm(), MM_SWAPENTS), 0UL);
	KTEST_EXPECT_EQ(t, area.off(), 0L);
}

/*
 * A page read back from its slot makes the fault major: for the task, for
 * the system and for the control group of the space's owner (its
 * memory.stat "pgmajfault").
 */
void swap_in_is_major(struct ktest *t)
{
	ktest_mm::Space s;
	KTEST_ASSERT(t, s.ok());
	ktest_swap::Area area(64);
	KTEST_ASSERT(t, area.ok());
	const unsigned long a = s.map(0, PAGE_SIZE, PROT_READ | PROT_WRITE);
	KTEST_ASSERT(t, !IS_ERR_VALUE(a));
	KTEST_ASSERT(t, ktest_mm::Space::poke(a, 0x6d) == 0);
	swp_entry_t slot;
	struct page *page = unmap_into_swap_cache(s.mm(), a, &slot);
	KTEST_ASSERT(t, page && write_out_and_drop(page));

	rcu_read_lock();
	struct mem_cgroup *memcg = mem_cgroup_disabled() ? nullptr : mem_cgroup_from_task(s.mm()->owner);
	if (memcg)
		css_get(&memcg->css);
	rcu_read_unlock();
	const unsigned long group_before = memcg ? memcg::mem_cgroup_read_events(memcg, MEM_CGROUP_EVENTS_PGMAJFAULT) : 0;
	static unsigned long events_before[NR_VM_EVENT_ITEMS], events_after[NR_VM_EVENT_ITEMS];
	all_vm_events(events_before);
	const unsigned long maj_flt = current->maj_flt;

	KTEST_EXPECT_EQ(t, ktest_mm::Space::peek(a), 0x6d);
	all_vm_events(events_after);
	KTEST_EXPECT_EQ(t, current->maj_flt - maj_flt, 1UL);
	KTEST_EXPECT_EQ(t, events_after[PGMAJFAULT] - events_before[PGMAJFAULT], 1UL);
	if (memcg) {
		KTEST_EXPECT_EQ(t, memcg::mem_cgroup_read_events(memcg, MEM_CGROUP_EVENTS_PGMAJFAULT) - group_before, 1UL);
		css_put(&memcg->css);
	}
	KTEST_EXPECT_EQ(t, area.off(), 0L);
}

/* Stops a walk that does not end: a signal for target unless done is set first. */
struct Watchdog {
	struct task_struct *target;
	bool done;
	bool fired;
};

int watchdog_thread(void *data)
{
	auto *w = static_cast<Watchdog *>(data);
	if (!ktest_threads::yield_until([w] { return ktest_threads::is_done(w->done); }, 10000000000ULL)) {
		WRITE_ONCE(w->fired, true);
		set_tsk_thread_flag(w->target, TIF_SIGPENDING);
	}
	return ktest_threads::park_until_stopped();
}

/*
 * A private mapping of raw frames that was written holds an anonymous copy
 * of the frame; once that copy is swapped out, swapoff finds its entry like
 * any other and maps the copy back, and the frame itself is left alone.
 */
void swapoff_into_pfn_copy(struct ktest *t)
{
	ktest_mm::Space s;
	KTEST_ASSERT(t, s.ok());
	ktest_swap::Area area(64);
	KTEST_ASSERT(t, area.ok());
	struct page *frame = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, frame);
	memset(page_address(frame), 0x31, PAGE_SIZE);
	const unsigned long a = s.map(0, PAGE_SIZE, PROT_READ | PROT_WRITE);
	KTEST_ASSERT(t, !IS_ERR_VALUE(a));
	down_write(&s.mm()->mmap_sem);
	struct vm_area_struct *vma = find_vma(s.mm(), a);
	const int err = remap_pfn_range(vma, a, page_to_pfn(frame), PAGE_SIZE, vma->vm_page_prot);
	up_write(&s.mm()->mmap_sem);
	KTEST_ASSERT(t, err == 0);
	KTEST_EXPECT_EQ(t, ktest_mm::Space::peek(a), 0x31);
	KTEST_ASSERT(t, ktest_mm::Space::poke(a, 0x6c) == 0);
	swp_entry_t slot;
	struct page *page = unmap_into_swap_cache(s.mm(), a, &slot);
	KTEST_ASSERT(t, page);
	KTEST_EXPECT(t, page != frame && PageAnon(page));
	KTEST_ASSERT(t, write_out_and_drop(page));
	KTEST_EXPECT_EQ(t, get_mm_counter(s.mm(), MM_SWAPENTS), 1UL);

	Watchdog w = { current, false, false };
	struct task_struct *dog = kthread_run(watchdog_thread, &w, "ktswapdog");
	KTEST_ASSERT(t, !IS_ERR(dog));
	const long off = area.off();
	ktest_threads::set_done(w.done);
	kthread_stop(dog);
	clear_tsk_thread_flag(current, TIF_SIGPENDING);
	KTEST_EXPECT_EQ(t, off, 0L);
	KTEST_EXPECT(t, !READ_ONCE(w.fired));
	KTEST_EXPECT_EQ(t, get_mm_counter(s.mm(), MM_SWAPENTS), 0UL);
	KTEST_EXPECT(t, s.pte_of(a) & _PAGE_PRESENT);
	KTEST_EXPECT_EQ(t, ktest_mm::Space::peek(a), 0x6c);
	KTEST_EXPECT(t, bytes_all(static_cast<const char *>(page_address(frame)), 0x31));
	/* Unmapped, the slot goes with the entry: an area swapoff could not empty goes off now. */
	KTEST_EXPECT_EQ(t, vm_munmap(a, PAGE_SIZE), 0);
	__free_page(frame);
}

/*
 * Frontswap's walk: only the slots a back end holds are read in, and its
 * count of pages stops it after that many. (The slots keep references no
 * map holds, so a walk without a count would find them again and again.)
 */
void frontswap_unuse(struct ktest *t)
{
	ktest_mm::Space s;
	KTEST_ASSERT(t, s.ok());
	ktest_swap::Area area(64);
	KTEST_ASSERT(t, area.ok());
	KTEST_ASSERT(t, set_zswap("enabled", "1") == 0);
	/* A used slot ahead of the others that the back end does not hold: never read by the walk. */
	swp_entry_t plain = get_swap_page();
	KTEST_ASSERT(t, plain.val && swap_duplicate(plain) == 0);
	swapcache_free(plain);
	constexpr int N = 5;
	static swp_entry_t stored[N];
	for (swp_entry_t &e : stored) {
		struct page *page = swap_page(0x48);
		KTEST_ASSERT(t, page);
		KTEST_ASSERT(t, add_to_swap(page) == 1);
		e = { page_private(page) };
		KTEST_ASSERT(t, swap_duplicate(e) == 0);
		KTEST_EXPECT_EQ(t, __frontswap_store(page), 0);
		free_own(page);
	}
	const unsigned int type = swp_type(stored[0]);

	static const struct {
		unsigned long pages_to_unuse;
		unsigned long read;
	} walks[] = { { 3, 3 }, { 1, 1 } };
	for (const auto &w : walks) {
		unsigned long before[4] = {}, after[4] = {};
		u64 seq = ktest_log::seq_now();
		show_swap_cache_info();
		KTEST_ASSERT(t, cache_stats(seq, before));
		const unsigned long bios = bios_now();
		KTEST_EXPECT_EQ(t, try_to_unuse(type, true, w.pages_to_unuse), 0);
		KTEST_EXPECT_EQ(t, bios_now(), bios);
		seq = ktest_log::seq_now();
		show_swap_cache_info();
		KTEST_ASSERT(t, cache_stats(seq, after));
		KTEST_EXPECT_EQ(t, after[0] - before[0], w.read);
	}
	for (swp_entry_t e : stored)
		swap_free(e);
	swap_free(plain);
	KTEST_EXPECT_EQ(t, set_zswap("enabled", "0"), 0);
	KTEST_EXPECT_EQ(t, area.off(), 0L);
}

} // namespace

KTEST_SUITE(swap, KTEST_CASE(entry_encoding), KTEST_CASE(header_validation), KTEST_CASE(slot_allocator),
	    KTEST_CASE(count_continuation), KTEST_CASE(table_full), KTEST_CASE(discard), KTEST_CASE(proc_swaps),
	    KTEST_CASE(swapoff_interrupted), KTEST_CASE(swapoff_vs_slot_release),
	    KTEST_CASE(hibernation_queries), KTEST_CASE(zswap_pool_switch), KTEST_CASE(zswap_stores),
	    KTEST_CASE(zswap_writeback_vs_swapoff),
	    KTEST_CASE(zswap_parameters), KTEST_CASE(frontswap_shrinks), KTEST_CASE(swap_io),
	    KTEST_CASE(readahead_window), KTEST_CASE(swap_cache_admission), KTEST_CASE(claimed_slot_priority),
	    KTEST_CASE(swapfile_extents),
	    KTEST_CASE(swap_file_io), KTEST_CASE(swapoff_into_maps), KTEST_CASE(swapoff_read_error),
	    KTEST_CASE(frontswap_unuse),
	    KTEST_CASE(swap_in_read_error), KTEST_CASE(swap_in_is_major), KTEST_CASE(swapoff_into_pfn_copy),
	    KTEST_CASE(slot_freed_twice), KTEST_CASE(swapoff_vs_allocating_discard),
	    KTEST_CASE(swapin_during_swapon_of_reused_entry), KTEST_CASE(swap_file_mapped_short),
	    KTEST_CASE(swapoff_write_error),
	    KTEST_CASE(frontswap_shrink_vs_swapoff), KTEST_CASE(zswap_writeback_of_replaced_object),
	    KTEST_CASE(frontswap_shrink_past_empty_area),
	    KTEST_CASE(swapoff_past_poisoned_page));
KTEST_SUITE(zswap_defaults, KTEST_CASE(unknown_names_fall_back));
