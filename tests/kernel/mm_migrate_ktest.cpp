/*
 * Page migration on real pages: anonymous and shared-memory pages mapped in
 * a borrowed user address space, and page-cache pages of a shmem file, are
 * isolated and moved with migrate_pages. Their contents must survive (by
 * hash), their mappings and cache slots must point at the new pages, and
 * the isolation counters must come back. On the two-node machine the
 * targets are taken from the other node, so the moves cross nodes.
 *
 * Also: the migration entries that stand in for the mappings while a page
 * moves, the per-page outcomes (freed meanwhile, no target, locked, under
 * write-back) and non-LRU movable pages of a made-up owner.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/gfp.h>
#include <varno/gup.h>
#include <varno/hwpoison.h>
#include <varno/migrate_disable.h>
#include <varno/migrate.h>
#include <varno/compaction.h>
#include <varno/mm.h>
#include <varno/mm_calls.h>
#include <varno/mm_inline.h>
#include <varno/mman.h>
#include <varno/mmzone.h>
#include <varno/pagemap.h>
#include <varno/rmap.h>
#include <varno/shmem_fs.h>
#include <varno/swap.h>
#include <varno/vmscan.h>
#include <varno/vmstat.h>
#include <varno/string.h>
#include "ktest_mm_space.h"
#include "ktest_swapdev.h"

namespace {

using ktest_mm::P;
using ktest_mm::page_at;
using ktest_mm::Space;
constexpr unsigned long A = ktest_mm::BASE;
constexpr int NR = 8;

u64 hash_bytes(const u8 *p, unsigned long len)
{
	u64 h = 0xcbf29ce484222325ULL;
	for (unsigned long i = 0; i < len; i++)
		h = (h ^ p[i]) * 0x100000001b3ULL;
	return h;
}

/* Fills user page i of [base, ...) with a pattern of its own; returns its hash. */
u64 fill_user_page(unsigned long addr, unsigned int seed)
{
	static u8 buf[PAGE_SIZE];
	for (unsigned long i = 0; i < PAGE_SIZE; i++)
		buf[i] = (u8)(i * 7 + seed * 13 + (i >> 8));
	if (copy_to_user((void __user *)addr, buf, PAGE_SIZE))
		return 0;
	return hash_bytes(buf, PAGE_SIZE);
}

u64 hash_user_page(unsigned long addr)
{
	static u8 buf[PAGE_SIZE];
	if (copy_from_user(buf, (const void __user *)addr, PAGE_SIZE))
		return 1;
	return hash_bytes(buf, PAGE_SIZE);
}

/* As a caller of migrate_pages does: off the LRU list onto list, counted as isolated. */
bool isolate_onto(struct page *page, struct list_head *list)
{
	if (isolate_lru_page(page))
		return false;
	list_add_tail(&page->lru, list);
	mod_node_page_state(page_pgdat(page), (enum node_stat_item)(NR_ISOLATED_ANON + page_is_file_cache(page)), 1);
	return true;
}

unsigned long list_length(struct list_head *list)
{
	unsigned long n = 0;
	for (struct list_head *p = list->next; p != list; p = p->next)
		n++;
	return n;
}

unsigned long global_vm_event(enum vm_event_item item)
{
	static unsigned long events[NR_VM_EVENT_ITEMS];
	all_vm_events(events);
	return events[item];
}

/* Isolated pages of every node, each processor's pending differential included. */
unsigned long isolated_pages()
{
	unsigned long sum = 0;
	for (int nid = 0; nid < MAX_NUMNODES; nid++) {
		if (!node_online(nid))
			continue;
		sum += node_page_state_snapshot(NODE_DATA(nid), NR_ISOLATED_ANON) +
		       node_page_state_snapshot(NODE_DATA(nid), NR_ISOLATED_FILE);
	}
	return sum;
}

/* The node targets come from: the other node when there are two with memory, else any. */
int target_node_for(int nid)
{
	for (int n = 0; n < MAX_NUMNODES; n++)
		if (n != nid && node_state(n, N_MEMORY))
			return n;
	return NUMA_NO_NODE;
}

/* A target allocator that counts, can fail on purpose and records each outcome. */
struct Targets {
	int node = NUMA_NO_NODE; /* NUMA_NO_NODE: anywhere */
	bool fail = false;
	bool hold = false; /* keep a reference of our own on every target */
	int allocated = 0;
	int given_back = 0;
	int results[NR] = {};
	struct page *olds[NR] = {};
	struct page *news[NR] = {};
	int slots = 0;
};

int slot_of(Targets *tg, struct page *page)
{
	for (int i = 0; i < tg->slots; i++)
		if (tg->olds[i] == page)
			return i;
	return -1;
}

struct page *new_target(struct page *page, unsigned long priv, int **result)
{
	Targets *tg = (Targets *)priv;
	if (tg->fail)
		return nullptr;
	struct page *np = tg->node == NUMA_NO_NODE ? alloc_page(GFP_HIGHUSER_MOVABLE)
						   : __alloc_pages_node(tg->node, GFP_HIGHUSER_MOVABLE | __GFP_THISNODE, 0);
	if (!np)
		return nullptr;
	if (tg->hold)
		get_page(np);
	tg->allocated++;
	const int i = slot_of(tg, page);
	if (i >= 0) {
		tg->news[i] = np;
		*result = &tg->results[i];
	}
	return np;
}

void give_back(struct page *page, unsigned long priv)
{
	((Targets *)priv)->given_back++;
	put_page(page);
}

/* Maps NR pages at A (anonymous or shared), fills them and isolates them onto list. */
struct Mapped {
	u64 hash[NR] = {};
	unsigned long pfn[NR] = {};
	int page_nid[NR] = {};
	int nid = 0;
	bool ok = false;
};

Mapped map_and_isolate(Space &s, unsigned long flags, Targets *tg, struct list_head *list)
{
	Mapped m;
	if (s.map(A, NR * P, PROT_READ | PROT_WRITE, flags) != A)
		return m;
	for (int i = 0; i < NR; i++)
		m.hash[i] = fill_user_page(A + i * P, i + 1);
	lru_add_drain_all();
	for (int i = 0; i < NR; i++) {
		struct page *page = page_at(s.mm(), A + i * P);
		if (!page)
			return m;
		m.pfn[i] = page_to_pfn(page);
		m.nid = page_to_nid(page);
		m.page_nid[i] = m.nid;
		tg->olds[i] = page;
		const bool isolated = isolate_onto(page, list);
		put_page(page);
		if (!isolated)
			return m;
	}
	tg->slots = NR;
	m.ok = true;
	return m;
}

/* Anonymous and shared pages move with their contents; the mappings follow them. */
void mapped_pages_move(struct ktest *t)
{
	struct Kind {
		const char *what;
		unsigned long flags;
	} kinds[] = {
		{ "anonymous", MAP_PRIVATE | MAP_ANONYMOUS },
		{ "shared", MAP_SHARED | MAP_ANONYMOUS },
	};

	for (const Kind &k : kinds) {
		Space s;
		KTEST_ASSERT(t, s.ok());
		LIST_HEAD(list);
		Targets tg;
		const unsigned long isolated_before = isolated_pages();
		Mapped m = map_and_isolate(s, k.flags, &tg, &list);
		if (!m.ok) {
			ktest_fail(t, __FILE__, __LINE__, "%s: set-up failed", k.what);
			putback_movable_pages(&list);
			continue;
		}
		tg.node = target_node_for(m.nid);
		const unsigned long shmem_before =
			tg.node == NUMA_NO_NODE ? 0 : node_page_state_snapshot(NODE_DATA(tg.node), NR_SHMEM);
		const unsigned long success_before = global_vm_event(PGMIGRATE_SUCCESS);

		const int rc = migrate_pages(&list, new_target, give_back, (unsigned long)&tg, MIGRATE_SYNC, MR_SYSCALL);
		KTEST_EXPECT_EQ(t, rc, 0);
		KTEST_EXPECT(t, list_empty(&list));
		KTEST_EXPECT_EQ(t, tg.allocated, NR);
		KTEST_EXPECT_EQ(t, tg.given_back, 0);
		KTEST_EXPECT(t, global_vm_event(PGMIGRATE_SUCCESS) - success_before >= (unsigned long)NR);

		for (int i = 0; i < NR; i++) {
			const unsigned long addr = A + i * P;
			struct page *now = page_at(s.mm(), addr);
			KTEST_ASSERT(t, now);
			/* The mapping points at the new page, writable as before. */
			KTEST_EXPECT(t, now == tg.news[i]);
			KTEST_EXPECT(t, page_to_pfn(now) != m.pfn[i]);
			KTEST_EXPECT(t, s.pte_of(addr) & _PAGE_RW);
			if (tg.node != NUMA_NO_NODE) {
				KTEST_EXPECT_EQ(t, page_to_nid(now), tg.node);
				KTEST_EXPECT_EQ(t, tg.results[i], tg.node);
			} else {
				KTEST_EXPECT_EQ(t, tg.results[i], page_to_nid(now));
			}
			if (k.flags & MAP_SHARED) {
				/* The file's cache slot holds the new page. */
				struct page *cached = find_get_page(now->mapping, now->index);
				KTEST_EXPECT(t, cached == now);
				if (cached)
					put_page(cached);
			} else {
				KTEST_EXPECT(t, PageAnon(now));
			}
			put_page(now);
			KTEST_EXPECT_EQ(t, hash_user_page(addr), m.hash[i]);
		}
		/* Shared-memory pages count on their new node (the faults may have filled either node). */
		if ((k.flags & MAP_SHARED) && tg.node != NUMA_NO_NODE) {
			unsigned long arrived = 0;
			for (int i = 0; i < NR; i++)
				arrived += m.page_nid[i] != tg.node;
			KTEST_EXPECT(t, node_page_state_snapshot(NODE_DATA(tg.node), NR_SHMEM) >= shmem_before + arrived);
			KTEST_EXPECT(t, arrived == 0 || node_page_state_snapshot(NODE_DATA(tg.node), NR_SHMEM) > shmem_before);
		}
		KTEST_EXPECT_EQ(t, isolated_pages(), isolated_before);

		/* The pages stay usable: written again through the restored entries. */
		KTEST_EXPECT_EQ(t, Space::poke(A, 0x5a), 0);
		KTEST_EXPECT_EQ(t, Space::peek(A), 0x5a);
	}
}

/* Cache pages of a file nobody maps move with their contents and dirty state. */
void file_cache_pages_move(struct ktest *t)
{
	struct file *file = shmem_file_setup("migrate-test", NR * P, 0);
	KTEST_ASSERT(t, !IS_ERR(file));
	struct address_space *mapping = file->f_mapping;
	LIST_HEAD(list);
	Targets tg;
	u64 hash[NR];

	for (int i = 0; i < NR; i++) {
		struct page *page = shmem_read_mapping_page(mapping, i);
		KTEST_ASSERT(t, !IS_ERR(page));
		u8 *kaddr = (u8 *)page_address(page);
		for (unsigned long b = 0; b < PAGE_SIZE; b++)
			kaddr[b] = (u8)(b * 3 + i * 101);
		hash[i] = hash_bytes(kaddr, PAGE_SIZE);
		set_page_dirty(page);
		tg.olds[i] = page;
		put_page(page);
	}
	tg.slots = NR;
	lru_add_drain_all();
	int isolated = 0;
	for (int i = 0; i < NR; i++)
		isolated += isolate_onto(tg.olds[i], &list);
	KTEST_EXPECT_EQ(t, isolated, NR);
	tg.node = target_node_for(page_to_nid(tg.olds[0]));

	const int rc = migrate_pages(&list, new_target, give_back, (unsigned long)&tg, MIGRATE_SYNC, MR_COMPACTION);
	KTEST_EXPECT_EQ(t, rc, 0);
	for (int i = 0; i < NR; i++) {
		struct page *page = find_get_page(mapping, i);
		KTEST_ASSERT(t, page);
		KTEST_EXPECT(t, page == tg.news[i]);
		KTEST_EXPECT(t, PageDirty(page));
		KTEST_EXPECT(t, PageUptodate(page));
		KTEST_EXPECT_EQ(t, hash_bytes((const u8 *)page_address(page), PAGE_SIZE), hash[i]);
		put_page(page);
	}
	fput(file);
}

/* File-page counts of a node, each processor's pending differential included. */
long file_pages_of(int nid)
{
	return (long)node_page_state_snapshot(NODE_DATA(nid), NR_FILE_PAGES);
}

/*
 * An anonymous page in the swap cache moves with its slot, and the cache's
 * page count moves with it to the new node: the count is taken off the
 * node the page is on when it leaves the cache, which would otherwise
 * leave one page too many on the old node and one too few on the new one.
 */
void swap_cache_page_moves(struct ktest *t)
{
	ktest_swap::Area swap;
	KTEST_ASSERT(t, swap.ok());
	{
		Space s;
		KTEST_ASSERT(t, s.ok());
		KTEST_ASSERT(t, s.map(A, P, PROT_READ | PROT_WRITE) == A);
		const u64 hash = fill_user_page(A, 5);
		lru_add_drain_all();
		struct page *page = page_at(s.mm(), A);
		KTEST_ASSERT(t, page);
		lock_page(page);
		const bool cached = add_to_swap(page);
		unlock_page(page);
		LIST_HEAD(list);
		const bool isolated = cached && isolate_onto(page, &list);
		put_page(page);
		KTEST_ASSERT(t, cached && isolated);

		Targets tg;
		tg.olds[0] = page;
		tg.slots = 1;
		const int from = page_to_nid(page);
		tg.node = target_node_for(from);
		const int to = tg.node == NUMA_NO_NODE ? from : tg.node;
		const long from_before = file_pages_of(from), to_before = file_pages_of(to);

		KTEST_EXPECT_EQ(t, migrate_pages(&list, new_target, give_back, (unsigned long)&tg, MIGRATE_SYNC,
						 MR_SYSCALL), 0);
		struct page *now = page_at(s.mm(), A);
		KTEST_ASSERT(t, now);
		KTEST_EXPECT(t, now == tg.news[0] && PageSwapCache(now));
		KTEST_EXPECT_EQ(t, page_to_nid(now), to);
		put_page(now);
		if (to != from) {
			KTEST_EXPECT_EQ(t, file_pages_of(from), from_before - 1);
			KTEST_EXPECT_EQ(t, file_pages_of(to), to_before + 1);
		} else {
			KTEST_EXPECT_EQ(t, file_pages_of(from), from_before);
		}
		KTEST_EXPECT_EQ(t, hash_user_page(A), hash);

		/* Unmapped, the page leaves the cache, counted off the node it is on now. */
		KTEST_EXPECT_EQ(t, vm_munmap(A, P), 0);
		lru_add_drain_all();
		if (to != from) {
			KTEST_EXPECT_EQ(t, file_pages_of(to), to_before);
			KTEST_EXPECT_EQ(t, file_pages_of(from), from_before - 1);
		} else {
			KTEST_EXPECT_EQ(t, file_pages_of(from), from_before - 1);
		}
	}
}

/* A page that only its isolation still holds counts as moved; its target goes back unused. */
void page_freed_before_move(struct ktest *t)
{
	Space s;
	KTEST_ASSERT(t, s.ok());
	KTEST_ASSERT(t, s.map(A, P, PROT_READ | PROT_WRITE) == A);
	KTEST_ASSERT(t, Space::poke(A, 1) == 0);
	lru_add_drain_all();
	struct page *page = page_at(s.mm(), A);
	KTEST_ASSERT(t, page);
	LIST_HEAD(list);
	const bool isolated = isolate_onto(page, &list);
	put_page(page);
	KTEST_ASSERT(t, isolated);
	KTEST_ASSERT(t, vm_munmap(A, P) == 0);
	KTEST_EXPECT_EQ(t, page_count(page), 1);

	Targets tg;
	const unsigned long isolated_before = isolated_pages();
	const int rc = migrate_pages(&list, new_target, give_back, (unsigned long)&tg, MIGRATE_SYNC, MR_SYSCALL);
	KTEST_EXPECT_EQ(t, rc, 0);
	KTEST_EXPECT(t, list_empty(&list));
	KTEST_EXPECT_EQ(t, tg.allocated, 1);
	KTEST_EXPECT_EQ(t, tg.given_back, 1);
	KTEST_EXPECT_EQ(t, isolated_pages(), isolated_before - 1);
}

/*
 * Outcomes that leave pages where they are: no target at all stops at once
 * with -ENOMEM and the pages stay listed; a page locked by someone else is
 * retried in every pass of an asynchronous migration and counted; a page
 * under write-back fails at once with -EBUSY unless the migration may wait.
 */
void pages_that_stay(struct ktest *t)
{
	struct Case {
		const char *what;
		enum migrate_mode mode;
		bool no_target, lock_first, writeback_first;
		int expect_rc;
		int expect_result; /* outcome of the first page */
		unsigned long expect_left; /* pages still on the list */
		int expect_given_back;
	} cases[] = {
		{ "no target", MIGRATE_SYNC, true, false, false, -ENOMEM, 0, NR, 0 },
		{ "locked, asynchronous", MIGRATE_ASYNC, false, true, false, 1, -EAGAIN, 1, 10 },
		{ "write-back, asynchronous", MIGRATE_ASYNC, false, false, true, 1, -EBUSY, 0, 1 },
		{ "write-back, light", MIGRATE_SYNC_LIGHT, false, false, true, 1, -EBUSY, 0, 1 },
	};

	for (const Case &c : cases) {
		Space s;
		KTEST_ASSERT(t, s.ok());
		LIST_HEAD(list);
		Targets tg;
		const unsigned long isolated_before = isolated_pages();
		Mapped m = map_and_isolate(s, MAP_PRIVATE | MAP_ANONYMOUS, &tg, &list);
		if (!m.ok) {
			ktest_fail(t, __FILE__, __LINE__, "%s: set-up failed", c.what);
			putback_movable_pages(&list);
			continue;
		}
		struct page *first = tg.olds[0];
		tg.fail = c.no_target;
		if (c.lock_first)
			lock_page(first);
		if (c.writeback_first)
			SetPageWriteback(first);

		const int rc = migrate_pages(&list, new_target, give_back, (unsigned long)&tg, c.mode, MR_SYSCALL);
		if (rc != c.expect_rc)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, expected %d", c.what, rc, c.expect_rc);
		if (list_length(&list) != c.expect_left)
			ktest_fail(t, __FILE__, __LINE__, "%s: %lu left, expected %lu", c.what, list_length(&list),
				   c.expect_left);
		if (tg.results[0] != c.expect_result)
			ktest_fail(t, __FILE__, __LINE__, "%s: first page %d, expected %d", c.what, tg.results[0],
				   c.expect_result);
		if (tg.given_back != c.expect_given_back)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d targets given back, expected %d", c.what,
				   tg.given_back, c.expect_given_back);

		if (c.lock_first)
			unlock_page(first);
		if (c.writeback_first)
			ClearPageWriteback(first);
		putback_movable_pages(&list);
		KTEST_EXPECT_EQ(t, isolated_pages(), isolated_before);

		/* Whatever stayed is where it was, intact; whatever moved is intact too. */
		struct page *now = page_at(s.mm(), A);
		KTEST_ASSERT(t, now);
		KTEST_EXPECT_EQ(t, page_to_pfn(now), m.pfn[0]);
		put_page(now);
		for (int i = 0; i < NR; i++)
			KTEST_EXPECT_EQ(t, hash_user_page(A + i * P), m.hash[i]);
	}
}

/*
 * While a page moves its mappings are migration entries: type 31 for a
 * writable mapping, 30 for a read-only one, the frame number as offset.
 * Restoring them gives back present entries with the same write right.
 */
void migration_entries(struct ktest *t)
{
	struct Case {
		const char *what;
		unsigned long prot;
		unsigned long type;
	} cases[] = {
		{ "writable", PROT_READ | PROT_WRITE, SWP_MIGRATION_WRITE },
		{ "read-only", PROT_READ, SWP_MIGRATION_READ },
	};

	for (const Case &c : cases) {
		Space s;
		KTEST_ASSERT(t, s.ok());
		KTEST_ASSERT(t, s.map(A, P, PROT_READ | PROT_WRITE) == A);
		const u64 hash = fill_user_page(A, 9);
		KTEST_ASSERT(t, sys_mprotect(A, P, c.prot) == 0);
		struct page *page = page_at(s.mm(), A);
		KTEST_ASSERT(t, page);

		lock_page(page);
		try_to_unmap(page, (enum ttu_flags)(TTU_MIGRATION | TTU_IGNORE_MLOCK | TTU_IGNORE_ACCESS));
		const pte_t pte = __pte(s.pte_of(A));
		KTEST_EXPECT(t, !pte_present(pte));
		KTEST_EXPECT(t, !page_mapped(page));
		const swp_entry_t entry = pte_to_swp_entry(pte);
		if (swp_type(entry) != c.type)
			ktest_fail(t, __FILE__, __LINE__, "%s: type %lu, expected %lu", c.what, swp_type(entry), c.type);
		KTEST_EXPECT_EQ(t, swp_offset(entry), page_to_pfn(page));

		remove_migration_ptes(page, page, false);
		unlock_page(page);
		const pteval_t back = s.pte_of(A);
		KTEST_EXPECT(t, back & _PAGE_PRESENT);
		KTEST_EXPECT_EQ(t, pte_pfn(__pte(back)), page_to_pfn(page));
		KTEST_EXPECT_EQ(t, !!(back & _PAGE_RW), !!(c.prot & PROT_WRITE));
		KTEST_EXPECT(t, page_mapped(page));
		put_page(page);
		KTEST_EXPECT_EQ(t, hash_user_page(A), hash);
	}
}

/* ---- non-LRU movable pages of a made-up owner ---- */

struct Owner {
	struct page *held = nullptr; /* the page the owner has now, with its reference */
	int isolations = 0, migrations = 0, putbacks = 0;
};
Owner owner;

bool owner_isolate(struct page *page, int mode)
{
	owner.isolations++;
	return true;
}

int owner_migrate(struct address_space *mapping, struct page *newpage, struct page *page, enum migrate_mode mode)
{
	owner.migrations++;
	memcpy(page_address(newpage), page_address(page), PAGE_SIZE);
	get_page(newpage);
	__SetPageMovable(newpage, mapping);
	owner.held = newpage;
	__ClearPageMovable(page);
	put_page(page); /* the owner's reference */
	return 0;
}

void owner_putback(struct page *page)
{
	owner.putbacks++;
}

constinit const struct address_space_operations owner_aops = {
	.migratepage = owner_migrate,
	.isolate_page = owner_isolate,
	.putback_page = owner_putback,
};

struct address_space owner_mapping;

/*
 * The owner isolates, moves and takes back its pages through its
 * operations; a page the owner released while it was isolated counts as
 * moved without its migratepage being called.
 */
void movable_pages(struct ktest *t)
{
	owner_mapping.a_ops = &owner_aops;
	struct Case {
		const char *what;
		bool release_first, keep_ref, put_back;
		int migrations, putbacks;
	} cases[] = {
		{ "moved by the owner", false, false, false, 1, 0 },
		{ "released by the owner", true, false, false, 0, 0 },
		/* Released but still referenced: the move itself finds it released, the target stays unused. */
		{ "released, still referenced", true, true, false, 0, 0 },
		{ "put back", false, false, true, 0, 1 },
	};

	for (const Case &c : cases) {
		owner = Owner{};
		struct page *page = alloc_page(GFP_KERNEL);
		KTEST_ASSERT(t, page);
		memset(page_address(page), 0x3c, PAGE_SIZE);
		lock_page(page);
		__SetPageMovable(page, &owner_mapping);
		unlock_page(page);
		owner.held = page;

		KTEST_EXPECT(t, isolate_movable_page(page, 0));
		KTEST_EXPECT(t, PageIsolated(page));
		/* Isolated already: a second isolation is refused. */
		KTEST_EXPECT(t, !isolate_movable_page(page, 0));
		KTEST_EXPECT_EQ(t, owner.isolations, 1);
		LIST_HEAD(list);
		list_add(&page->lru, &list);

		if (c.release_first) {
			lock_page(page);
			__ClearPageMovable(page);
			unlock_page(page);
			if (!c.keep_ref)
				put_page(page); /* the owner's reference */
			owner.held = nullptr;
		}
		if (c.put_back) {
			putback_movable_pages(&list);
			KTEST_EXPECT(t, !PageIsolated(page));
		} else {
			Targets tg;
			tg.hold = true;
			tg.olds[0] = page;
			tg.slots = 1;
			const int rc = migrate_pages(&list, new_target, give_back, (unsigned long)&tg, MIGRATE_SYNC,
						     MR_COMPACTION);
			if (rc != 0)
				ktest_fail(t, __FILE__, __LINE__, "%s: %d", c.what, rc);
			KTEST_EXPECT(t, list_empty(&list));
			KTEST_EXPECT(t, !PageIsolated(page));
			/*
			 * The target of a movable page never joins an LRU list:
			 * the owner holds a moved one, an unused one is dropped.
			 * Ours is the only reference left unless the owner took it.
			 */
			if (struct page *np = tg.news[0]) {
				lru_add_drain();
				if (PageLRU(np) || page_count(np) != 1 + (c.migrations ? 1 : 0))
					ktest_fail(t, __FILE__, __LINE__, "%s: target on an LRU list %d, count %d",
						   c.what, (int)PageLRU(np), page_count(np));
				put_page(np);
			}
			if (c.keep_ref)
				put_page(page); /* the owner's reference, kept over the move */
		}
		if (owner.migrations != c.migrations || owner.putbacks != c.putbacks)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d moves, %d put back", c.what, owner.migrations,
				   owner.putbacks);
		if (owner.held) {
			const u8 *data = (const u8 *)page_address(owner.held);
			KTEST_EXPECT(t, data[0] == 0x3c && data[PAGE_SIZE - 1] == 0x3c);
			KTEST_EXPECT(t, !PageIsolated(owner.held));
			lock_page(owner.held);
			__ClearPageMovable(owner.held);
			unlock_page(owner.held);
			put_page(owner.held);
		}
	}
}

/*
 * Soft offlining a page in use moves its data to a new frame and retires
 * the old one: the freed frame must not come back from the allocator, not
 * even from this processor's list of hot free pages it was freed onto.
 * Unpoisoning gives the frame back and the poisoned count balances.
 */
void soft_offline_retires_old_frame(struct ktest *t)
{
	Space s;
	KTEST_ASSERT(t, s.ok());
	KTEST_ASSERT(t, s.map(A, P, PROT_READ | PROT_WRITE) == A);
	const u64 hash = fill_user_page(A, 5);
	lru_add_drain_all();
	struct page *page = page_at(s.mm(), A);
	KTEST_ASSERT(t, page);
	const unsigned long pfn = page_to_pfn(page);
	put_page(page);

	constexpr int N = 64;
	struct page *got[N] = {};
	const long poisoned = atomic_long_read(&num_poisoned_pages);
	bool handed_out = false;
	{
		/* The frame is freed onto this processor's list: allocate from the same one. */
		MigrateDisableGuard pin;
		KTEST_EXPECT_EQ(t, soft_offline_page(pfn_to_page(pfn), 0), 0);
		for (int i = 0; i < N; i++) {
			got[i] = alloc_page(GFP_HIGHUSER_MOVABLE);
			if (got[i] && page_to_pfn(got[i]) == pfn)
				handed_out = true;
		}
	}
	for (int i = 0; i < N; i++)
		if (got[i])
			__free_page(got[i]);
	KTEST_EXPECT(t, !handed_out);
	KTEST_EXPECT(t, PageHWPoison(pfn_to_page(pfn)));
	KTEST_EXPECT_EQ(t, atomic_long_read(&num_poisoned_pages), poisoned + 1);
	KTEST_EXPECT_EQ(t, hash_user_page(A), hash);
	struct page *now = page_at(s.mm(), A);
	KTEST_ASSERT(t, now);
	KTEST_EXPECT(t, page_to_pfn(now) != pfn);
	put_page(now);

	/* A second offline of the retired frame changes nothing. */
	KTEST_EXPECT_EQ(t, soft_offline_page(pfn_to_page(pfn), 0), -EBUSY);
	KTEST_EXPECT_EQ(t, atomic_long_read(&num_poisoned_pages), poisoned + 1);
	KTEST_EXPECT_EQ(t, unpoison_memory(pfn), 0);
	KTEST_EXPECT(t, !PageHWPoison(pfn_to_page(pfn)));
	KTEST_EXPECT_EQ(t, atomic_long_read(&num_poisoned_pages), poisoned);
}

} // namespace

KTEST_SUITE(migrate, KTEST_CASE(mapped_pages_move), KTEST_CASE(file_cache_pages_move), KTEST_CASE(swap_cache_page_moves),
	    KTEST_CASE(page_freed_before_move), KTEST_CASE(pages_that_stay), KTEST_CASE(migration_entries),
	    KTEST_CASE(movable_pages),
	    KTEST_CASE(soft_offline_retires_old_frame));
