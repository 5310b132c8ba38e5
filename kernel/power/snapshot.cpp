/*
 * The memory snapshot of hibernation: bitmaps of one bit per page frame, the
 * copy of every saveable page made with interrupts off, the image stream the
 * storage back-ends read page by page, and on resume the loading of such a
 * stream into pages the final jump can copy into place.
 */
#include "power.h"
#include <varno/bitops.h>
#include <varno/bootmem.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/nmi.h>
#include <varno/page-flags.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/suspend.h>
#include <varno/vmscan.h>
#include <varno/vmstat.h>
#include <asm/set_memory.h>

struct linked_page {
	struct linked_page *next;
	char data[LINKED_PAGE_DATA_SIZE];
} __attribute__((packed));
static_assert(sizeof(struct linked_page) == PAGE_SIZE, "a linked page is one page");

namespace {

struct chain_allocator {
	struct linked_page *chain;
	unsigned int used_space;
	gfp_t gfp_mask;
	int safe_needed;
};

struct nosave_region {
	struct list_head list;
	unsigned long start_pfn;
	unsigned long end_pfn;
};

LIST_HEAD(nosave_regions);

constinit struct memory_bitmap *forbidden_pages_map;
constinit struct memory_bitmap *free_pages_map;
constinit struct memory_bitmap orig_bm;
constinit struct memory_bitmap copy_bm;

/* Safe pages in reserve, linked through their first word. */
constinit struct linked_page *safe_pages_list;
constinit unsigned long allocated_unsafe_pages;
constinit unsigned long alloc_normal;
constinit void *buffer;
constinit bool hibernate_restore_protection_active;

/* The image's pbe records on resume. */
constinit struct chain_allocator ca;

} // namespace

constinit unsigned long image_size;
constinit unsigned long reserved_size;
constinit bool hibernate_restore_protection;
constinit unsigned int nr_copy_pages;
constinit unsigned int nr_meta_pages;
constinit struct pbe *restore_pblist;

void enable_restore_image_protection(void)
{
	hibernate_restore_protection = true;
}

namespace {

void hibernate_restore_protection_begin(void)
{
	hibernate_restore_protection_active = hibernate_restore_protection;
}

void hibernate_restore_protection_end(void)
{
	hibernate_restore_protection_active = false;
}

void hibernate_restore_protect_page(void *page_address)
{
	if (hibernate_restore_protection_active)
		set_memory_ro((unsigned long)page_address, 1);
}

void hibernate_restore_unprotect_page(void *page_address)
{
	if (hibernate_restore_protection_active)
		set_memory_rw((unsigned long)page_address, 1);
}

void swsusp_set_page_forbidden(struct page *page)
{
	if (forbidden_pages_map)
		memory_bm_set_bit(forbidden_pages_map, page_to_pfn(page));
}

void swsusp_unset_page_forbidden(struct page *page)
{
	if (forbidden_pages_map)
		memory_bm_clear_bit(forbidden_pages_map, page_to_pfn(page));
}

/*
 * A zeroed page the snapshot never saves and swsusp_free gives back. In safe
 * mode, pages whose frames the image will fill are set aside until one that
 * is not comes.
 */
void *get_image_page(gfp_t gfp_mask, int safe_needed)
{
	void *res = (void *)get_zeroed_page(gfp_mask);

	if (safe_needed) {
		while (res && swsusp_page_is_free(virt_to_page(res))) {
			swsusp_set_page_forbidden(virt_to_page(res));
			allocated_unsafe_pages++;
			res = (void *)get_zeroed_page(gfp_mask);
		}
	}
	if (res) {
		swsusp_set_page_forbidden(virt_to_page(res));
		swsusp_set_page_free(virt_to_page(res));
	}
	return res;
}

void *__get_safe_page(gfp_t gfp_mask)
{
	if (safe_pages_list) {
		void *ret = safe_pages_list;

		safe_pages_list = safe_pages_list->next;
		memset(ret, 0, PAGE_SIZE);
		return ret;
	}
	return get_image_page(gfp_mask, PG_SAFE);
}

/* Gives a page back, clearing its marks (the free mark only when asked). */
void free_image_page(void *addr, int clear_nosave_free)
{
	if (!addr)
		return;
	struct page *page = virt_to_page(addr);

	swsusp_unset_page_forbidden(page);
	if (clear_nosave_free)
		swsusp_unset_page_free(page);
	__free_page(page);
}

void free_list_of_pages(struct linked_page *list, int clear_page_nosave)
{
	while (list) {
		struct linked_page *lp = list->next;

		free_image_page(list, clear_page_nosave);
		list = lp;
	}
}

void chain_init(struct chain_allocator *ca, gfp_t gfp_mask, int safe_needed)
{
	ca->chain = nullptr;
	ca->used_space = LINKED_PAGE_DATA_SIZE;
	ca->gfp_mask = gfp_mask;
	ca->safe_needed = safe_needed;
}

void *chain_alloc(struct chain_allocator *ca, unsigned int size)
{
	if (LINKED_PAGE_DATA_SIZE - ca->used_space < size) {
		struct linked_page *lp = (struct linked_page *)(ca->safe_needed ? __get_safe_page(ca->gfp_mask)
									     : get_image_page(ca->gfp_mask, PG_ANY));
		if (!lp)
			return nullptr;
		lp->next = ca->chain;
		ca->chain = lp;
		ca->used_space = 0;
	}
	void *ret = ca->chain->data + ca->used_space;
	ca->used_space += size;
	return ret;
}

/* ---- the bitmaps ---- */

struct rtree_node *alloc_rtree_node(gfp_t gfp_mask, int safe_needed, struct chain_allocator *ca,
				    struct list_head *list)
{
	struct rtree_node *node = (struct rtree_node *)chain_alloc(ca, sizeof(struct rtree_node));
	if (!node)
		return nullptr;
	node->data = (unsigned long *)get_image_page(gfp_mask, safe_needed);
	if (!node->data)
		return nullptr;
	list_add_tail(&node->list, list);
	return node;
}

/* The number of base-512 digits of block: the inner levels a tree of block + 1 leaves needs. */
int levels_for(unsigned int block)
{
	int levels = 0;

	for (unsigned int b = block; b; b >>= BM_RTREE_LEVEL_SHIFT)
		levels++;
	return levels;
}

int add_rtree_block(struct mem_zone_bm_rtree *zone, gfp_t gfp_mask, int safe_needed, struct chain_allocator *ca)
{
	const unsigned int block_nr = zone->blocks;
	const int levels_needed = levels_for(block_nr);

	/* Grow upwards: the old root becomes the first child of a new one. */
	for (int i = zone->levels; i < levels_needed; i++) {
		struct rtree_node *node = alloc_rtree_node(gfp_mask, safe_needed, ca, &zone->nodes);
		if (!node)
			return -ENOMEM;
		node->data[0] = (unsigned long)zone->rtree;
		zone->rtree = node;
		zone->levels += 1;
	}

	struct rtree_node *block = alloc_rtree_node(gfp_mask, safe_needed, ca, &zone->leaves);
	if (!block)
		return -ENOMEM;

	struct rtree_node *node = zone->rtree;
	struct rtree_node **dst = &zone->rtree;
	for (int i = zone->levels; i > 0; i--) {
		if (!node) {
			node = alloc_rtree_node(gfp_mask, safe_needed, ca, &zone->nodes);
			if (!node)
				return -ENOMEM;
			*dst = node;
		}
		const unsigned int index = (block_nr >> ((i - 1) * BM_RTREE_LEVEL_SHIFT)) & BM_RTREE_LEVEL_MASK;
		dst = (struct rtree_node **)&node->data[index];
		node = *dst;
	}
	*dst = block;
	zone->blocks += 1;
	return 0;
}

void free_zone_bm_rtree(struct mem_zone_bm_rtree *zone, int clear_nosave_free)
{
	struct rtree_node *node;

	list_for_each_entry(node, &zone->nodes, list)
		free_image_page(node->data, clear_nosave_free);
	list_for_each_entry(node, &zone->leaves, list)
		free_image_page(node->data, clear_nosave_free);
}

struct mem_zone_bm_rtree *create_zone_bm_rtree(gfp_t gfp_mask, int safe_needed, struct chain_allocator *ca,
					       unsigned long start, unsigned long end)
{
	struct mem_zone_bm_rtree *zone =
		(struct mem_zone_bm_rtree *)chain_alloc(ca, sizeof(struct mem_zone_bm_rtree));
	if (!zone)
		return nullptr;
	INIT_LIST_HEAD(&zone->nodes);
	INIT_LIST_HEAD(&zone->leaves);
	zone->start_pfn = start;
	zone->end_pfn = end;
	zone->rtree = nullptr;
	zone->levels = 0;
	zone->blocks = 0;
	const unsigned long nr_blocks = DIV_ROUND_UP(end - start, BM_BITS_PER_BLOCK);
	for (unsigned long i = 0; i < nr_blocks; i++) {
		if (add_rtree_block(zone, gfp_mask, safe_needed, ca)) {
			/* Given back unmarked: a page in use with a free mark would be left out of an image. */
			free_zone_bm_rtree(zone, PG_UNSAFE_CLEAR);
			return nullptr;
		}
	}
	return zone;
}

void free_mem_extents(struct list_head *list)
{
	struct mem_extent *ext, *aux;

	list_for_each_entry_safe(ext, aux, list, hook) {
		list_del(&ext->hook);
		kfree(ext);
	}
}

/* One extent per run of populated zones whose frame ranges overlap or touch. */
int create_mem_extents(struct list_head *list, gfp_t gfp_mask)
{
	struct zone *zone;

	INIT_LIST_HEAD(list);
	for_each_populated_zone(zone) {
		const unsigned long zone_start = zone->zone_start_pfn;
		const unsigned long zone_end = zone_end_pfn(zone);
		struct mem_extent *ext, *cur, *aux;

		list_for_each_entry(ext, list, hook)
			if (zone_start <= ext->end)
				break;
		if (&ext->hook == list || zone_end < ext->start) {
			struct mem_extent *new_ext = (struct mem_extent *)kzalloc(sizeof(*new_ext), gfp_mask);
			if (!new_ext) {
				free_mem_extents(list);
				return -ENOMEM;
			}
			new_ext->start = zone_start;
			new_ext->end = zone_end;
			list_add_tail(&new_ext->hook, &ext->hook);
			continue;
		}
		if (zone_start < ext->start)
			ext->start = zone_start;
		if (zone_end > ext->end)
			ext->end = zone_end;
		/* Absorb the following extents the widened one now reaches. */
		for (cur = list_next_entry(ext, hook); &cur->hook != list; cur = aux) {
			aux = list_next_entry(cur, hook);
			if (zone_end < cur->start)
				break;
			if (zone_end < cur->end)
				ext->end = cur->end;
			list_del(&cur->hook);
			kfree(cur);
		}
	}
	return 0;
}

/* Where the bit of pfn lives: the leaf's page and the bit number, or -EFAULT. */
int memory_bm_find_bit(struct memory_bitmap *bm, unsigned long pfn, void **addr, unsigned int *bit_nr)
{
	struct mem_zone_bm_rtree *zone = bm->cur.zone;

	if (zone && pfn >= zone->start_pfn && pfn < zone->end_pfn)
		goto zone_found;
	zone = nullptr;
	{
		struct mem_zone_bm_rtree *curr;

		list_for_each_entry(curr, &bm->zones, list) {
			if (pfn >= curr->start_pfn && pfn < curr->end_pfn) {
				zone = curr;
				break;
			}
		}
	}
	if (!zone)
		return -EFAULT;

zone_found:
	struct rtree_node *node = bm->cur.node;
	if (zone == bm->cur.zone && ((pfn - zone->start_pfn) & ~BM_BLOCK_MASK) == bm->cur.node_pfn)
		goto node_found;

	{
		node = zone->rtree;
		const unsigned long block_nr = (pfn - zone->start_pfn) >> BM_BLOCK_SHIFT;

		for (int i = zone->levels; i > 0; i--) {
			const unsigned long index = (block_nr >> ((i - 1) * BM_RTREE_LEVEL_SHIFT)) & BM_RTREE_LEVEL_MASK;
			node = (struct rtree_node *)node->data[index];
		}
	}

node_found:
	bm->cur.zone = zone;
	bm->cur.node = node;
	bm->cur.node_pfn = (pfn - zone->start_pfn) & ~BM_BLOCK_MASK;
	*addr = node->data;
	*bit_nr = (unsigned int)((pfn - zone->start_pfn) & BM_BLOCK_MASK);
	return 0;
}

bool rtree_next_node(struct memory_bitmap *bm)
{
	if (!list_is_last(&bm->cur.node->list, &bm->cur.zone->leaves)) {
		bm->cur.node = list_entry(bm->cur.node->list.next, struct rtree_node, list);
		bm->cur.node_pfn += BM_BITS_PER_BLOCK;
		bm->cur.node_bit = 0;
		touch_softlockup_watchdog();
		return true;
	}
	if (!list_is_last(&bm->cur.zone->list, &bm->zones)) {
		bm->cur.zone = list_entry(bm->cur.zone->list.next, struct mem_zone_bm_rtree, list);
		bm->cur.node = list_entry(bm->cur.zone->leaves.next, struct rtree_node, list);
		bm->cur.node_pfn = 0;
		bm->cur.node_bit = 0;
		return true;
	}
	return false;
}

void recycle_safe_page(void *page_address)
{
	struct linked_page *lp = (struct linked_page *)page_address;

	lp->next = safe_pages_list;
	safe_pages_list = lp;
}

void memory_bm_recycle(struct memory_bitmap *bm)
{
	struct mem_zone_bm_rtree *zone;
	struct rtree_node *node;

	list_for_each_entry(zone, &bm->zones, list) {
		list_for_each_entry(node, &zone->nodes, list)
			recycle_safe_page(node->data);
		list_for_each_entry(node, &zone->leaves, list)
			recycle_safe_page(node->data);
	}
	struct linked_page *p_list = bm->p_list;
	while (p_list) {
		struct linked_page *lp = p_list;

		p_list = lp->next;
		recycle_safe_page(lp);
	}
	/* Its pages are safe pages now: handed over a second time, they would be on the list twice. */
	INIT_LIST_HEAD(&bm->zones);
	bm->p_list = nullptr;
	bm->cur.zone = nullptr;
	bm->cur.node = nullptr;
}

} // namespace

void memory_bm_position_reset(struct memory_bitmap *bm)
{
	if (list_empty(&bm->zones)) {
		bm->cur.zone = nullptr;
		bm->cur.node = nullptr;
	} else {
		bm->cur.zone = list_entry(bm->zones.next, struct mem_zone_bm_rtree, list);
		bm->cur.node = list_entry(bm->cur.zone->leaves.next, struct rtree_node, list);
	}
	bm->cur.node_pfn = 0;
	bm->cur.node_bit = 0;
}

int memory_bm_create_extents(struct memory_bitmap *bm, gfp_t gfp_mask, int safe_needed, struct list_head *extents)
{
	struct chain_allocator ca;
	struct mem_extent *ext;

	chain_init(&ca, gfp_mask, safe_needed);
	INIT_LIST_HEAD(&bm->zones);
	bm->p_list = nullptr;
	list_for_each_entry(ext, extents, hook) {
		struct mem_zone_bm_rtree *zone = create_zone_bm_rtree(gfp_mask, safe_needed, &ca, ext->start, ext->end);
		if (!zone) {
			bm->p_list = ca.chain;
			memory_bm_free(bm, PG_UNSAFE_CLEAR);
			return -ENOMEM;
		}
		list_add_tail(&zone->list, &bm->zones);
	}
	bm->p_list = ca.chain;
	memory_bm_position_reset(bm);
	return 0;
}

int memory_bm_create(struct memory_bitmap *bm, gfp_t gfp_mask, int safe_needed)
{
	struct list_head mem_extents;
	int error = create_mem_extents(&mem_extents, gfp_mask);

	if (error)
		return error;
	error = memory_bm_create_extents(bm, gfp_mask, safe_needed, &mem_extents);
	free_mem_extents(&mem_extents);
	return error;
}

void memory_bm_free(struct memory_bitmap *bm, int clear_nosave_free)
{
	struct mem_zone_bm_rtree *zone;

	list_for_each_entry(zone, &bm->zones, list)
		free_zone_bm_rtree(zone, clear_nosave_free);
	free_list_of_pages(bm->p_list, clear_nosave_free);
	bm->p_list = nullptr;
	INIT_LIST_HEAD(&bm->zones);
	bm->cur.zone = nullptr;
	bm->cur.node = nullptr;
}

void memory_bm_set_bit(struct memory_bitmap *bm, unsigned long pfn)
{
	void *addr;
	unsigned int bit;
	const int error = memory_bm_find_bit(bm, pfn, &addr, &bit);

	BUG_ON(error);
	set_bit(bit, (unsigned long *)addr);
}

int mem_bm_set_bit_check(struct memory_bitmap *bm, unsigned long pfn)
{
	void *addr;
	unsigned int bit;
	const int error = memory_bm_find_bit(bm, pfn, &addr, &bit);

	if (!error)
		set_bit(bit, (unsigned long *)addr);
	return error;
}

void memory_bm_clear_bit(struct memory_bitmap *bm, unsigned long pfn)
{
	void *addr;
	unsigned int bit;
	const int error = memory_bm_find_bit(bm, pfn, &addr, &bit);

	BUG_ON(error);
	clear_bit(bit, (unsigned long *)addr);
}

void memory_bm_clear_current(struct memory_bitmap *bm)
{
	const int bit = bm->cur.node_bit > 0 ? bm->cur.node_bit - 1 : 0;

	clear_bit(bit, bm->cur.node->data);
}

int memory_bm_test_bit(struct memory_bitmap *bm, unsigned long pfn)
{
	void *addr;
	unsigned int bit;
	const int error = memory_bm_find_bit(bm, pfn, &addr, &bit);

	BUG_ON(error);
	return test_bit(bit, (unsigned long *)addr);
}

bool memory_bm_pfn_present(struct memory_bitmap *bm, unsigned long pfn)
{
	void *addr;
	unsigned int bit;

	return !memory_bm_find_bit(bm, pfn, &addr, &bit);
}

unsigned long memory_bm_next_pfn(struct memory_bitmap *bm)
{
	if (!bm->cur.node)
		return BM_END_OF_MAP;
	do {
		const unsigned long pages = bm->cur.zone->end_pfn - bm->cur.zone->start_pfn;
		const unsigned long bits = pages - bm->cur.node_pfn < BM_BITS_PER_BLOCK ? pages - bm->cur.node_pfn
											 : BM_BITS_PER_BLOCK;
		const unsigned long bit = find_next_bit(bm->cur.node->data, bits, (unsigned long)bm->cur.node_bit);
		if (bit < bits) {
			bm->cur.node_bit = (int)bit + 1;
			return bm->cur.zone->start_pfn + bm->cur.node_pfn + bit;
		}
	} while (rtree_next_node(bm));
	return BM_END_OF_MAP;
}

void duplicate_memory_bitmap(struct memory_bitmap *dst, struct memory_bitmap *src)
{
	memory_bm_position_reset(src);
	for (unsigned long pfn = memory_bm_next_pfn(src); pfn != BM_END_OF_MAP; pfn = memory_bm_next_pfn(src))
		memory_bm_set_bit(dst, pfn);
}

unsigned int snapshot_additional_pages(struct zone *zone)
{
	const unsigned long rtree = DIV_ROUND_UP(zone->spanned_pages, BM_BITS_PER_BLOCK);
	unsigned long nodes = rtree;
	const unsigned long records = DIV_ROUND_UP(rtree * sizeof(struct rtree_node), LINKED_PAGE_DATA_SIZE);
	unsigned long inner = 0;

	for (unsigned long n = nodes; n > 1;) {
		n = DIV_ROUND_UP(n, BM_ENTRIES_PER_LEVEL);
		inner += n;
	}
	return (unsigned int)(2 * (rtree + records + inner));
}

/* ---- nosave regions and the two global maps ---- */

extern "C" void __init __register_nosave_region(unsigned long start_pfn, unsigned long end_pfn, int use_kmalloc)
{
	struct nosave_region *region;

	if (start_pfn >= end_pfn)
		return;
	if (!list_empty(&nosave_regions)) {
		region = list_entry(nosave_regions.prev, struct nosave_region, list);
		if (region->end_pfn == start_pfn) {
			region->end_pfn = end_pfn;
			goto Report;
		}
	}
	if (use_kmalloc) {
		region = (struct nosave_region *)kmalloc(sizeof(*region), GFP_KERNEL);
		BUG_ON(!region);
	} else {
		region = (struct nosave_region *)memblock_virt_alloc(sizeof(*region), 0);
	}
	region->start_pfn = start_pfn;
	region->end_pfn = end_pfn;
	list_add_tail(&region->list, &nosave_regions);
Report:
	pr_info("PM: Registered nosave memory: [mem %#010llx-%#010llx]\n", (unsigned long long)start_pfn << PAGE_SHIFT,
		((unsigned long long)end_pfn << PAGE_SHIFT) - 1);
}

namespace {

void mark_nosave_pages(struct memory_bitmap *bm)
{
	struct nosave_region *region;

	list_for_each_entry(region, &nosave_regions, list) {
		pr_debug("PM: Marking nosave pages: [mem %#010llx-%#010llx]\n",
			 (unsigned long long)region->start_pfn << PAGE_SHIFT,
			 ((unsigned long long)region->end_pfn << PAGE_SHIFT) - 1);
		for (unsigned long pfn = region->start_pfn; pfn < region->end_pfn; pfn++)
			if (pfn_valid(pfn))
				mem_bm_set_bit_check(bm, pfn);
	}
}

} // namespace

int create_basic_memory_bitmaps(void)
{
	struct memory_bitmap *bm1, *bm2;

	if (forbidden_pages_map && free_pages_map)
		return 0;
	BUG_ON(forbidden_pages_map || free_pages_map);

	bm1 = (struct memory_bitmap *)kzalloc(sizeof(*bm1), GFP_KERNEL);
	if (!bm1)
		return -ENOMEM;
	if (memory_bm_create(bm1, GFP_KERNEL, PG_ANY))
		goto Free_first_object;
	bm2 = (struct memory_bitmap *)kzalloc(sizeof(*bm2), GFP_KERNEL);
	if (!bm2)
		goto Free_first_bitmap;
	if (memory_bm_create(bm2, GFP_KERNEL, PG_ANY))
		goto Free_second_object;

	forbidden_pages_map = bm1;
	free_pages_map = bm2;
	mark_nosave_pages(forbidden_pages_map);
	pr_debug("PM: Basic memory bitmaps created\n");
	return 0;

Free_second_object:
	kfree(bm2);
Free_first_bitmap:
	memory_bm_free(bm1, PG_ANY);
Free_first_object:
	kfree(bm1);
	return -ENOMEM;
}

void free_basic_memory_bitmaps(void)
{
	if (WARN_ON(!(forbidden_pages_map && free_pages_map)))
		return;
	struct memory_bitmap *bm1 = forbidden_pages_map;
	struct memory_bitmap *bm2 = free_pages_map;

	forbidden_pages_map = nullptr;
	free_pages_map = nullptr;
	memory_bm_free(bm1, PG_ANY);
	kfree(bm1);
	memory_bm_free(bm2, PG_ANY);
	kfree(bm2);
	pr_debug("PM: Basic memory bitmaps freed\n");
}

extern "C" void swsusp_set_page_free(struct page *page)
{
	if (free_pages_map)
		memory_bm_set_bit(free_pages_map, page_to_pfn(page));
}

bool swsusp_page_is_free(struct page *page)
{
	return free_pages_map ? memory_bm_test_bit(free_pages_map, page_to_pfn(page)) : false;
}

extern "C" void swsusp_unset_page_free(struct page *page)
{
	if (free_pages_map)
		memory_bm_clear_bit(free_pages_map, page_to_pfn(page));
}

extern "C" int swsusp_page_is_forbidden(struct page *page)
{
	return forbidden_pages_map ? memory_bm_test_bit(forbidden_pages_map, page_to_pfn(page)) : 0;
}

extern "C" unsigned long get_safe_page(gfp_t gfp_mask)
{
	return (unsigned long)__get_safe_page(gfp_mask);
}

void clear_free_pages(void)
{
}

/* ---- making the copy ---- */

namespace {

#define GFP_IMAGE (GFP_KERNEL | __GFP_NOWARN)
/* Pages kept free for the I/O of writing the image. */
#define PAGES_FOR_IO 1024u

/* The page of pfn when the snapshot has to save it. */
struct page *saveable_page(struct zone *zone, unsigned long pfn)
{
	if (!pfn_valid(pfn))
		return nullptr;
	struct page *page = pfn_to_page(pfn);
	if (page_zone(page) != zone)
		return nullptr;
	if (swsusp_page_is_forbidden(page) || swsusp_page_is_free(page))
		return nullptr;
	if (PageReserved(page) && pfn_is_nosave(pfn))
		return nullptr;
	return page;
}

unsigned int count_data_pages(void)
{
	struct zone *zone;
	unsigned int n = 0;

	for_each_populated_zone(zone) {
		mark_free_pages(zone);
		const unsigned long max_zone_pfn = zone_end_pfn(zone);
		for (unsigned long pfn = zone->zone_start_pfn; pfn < max_zone_pfn; pfn++)
			if (saveable_page(zone, pfn))
				n++;
	}
	return n;
}

unsigned long free_pages_count(void)
{
	struct zone *zone;
	unsigned long n = 0;

	for_each_populated_zone(zone)
		n += zone_page_state(zone, NR_FREE_PAGES);
	return n;
}

/* A page for the image: neither saved in it nor taken for a free page of the restored system. */
struct page *alloc_image_page(gfp_t mask)
{
	struct page *page = alloc_page(mask);
	if (page) {
		swsusp_set_page_forbidden(page);
		swsusp_set_page_free(page);
	}
	return page;
}

unsigned long preallocate_image_pages(unsigned long nr_pages, gfp_t mask)
{
	unsigned long nr_alloc = 0;

	while (nr_pages > 0) {
		struct page *page = alloc_image_page(mask);
		if (!page)
			break;
		memory_bm_set_bit(&copy_bm, page_to_pfn(page));
		nr_pages--;
		nr_alloc++;
	}
	alloc_normal += nr_alloc;
	return nr_alloc;
}

unsigned long preallocate_image_memory(unsigned long nr_pages, unsigned long avail_normal)
{
	const unsigned long alloc = avail_normal <= alloc_normal ? 0 : avail_normal - alloc_normal;

	return preallocate_image_pages(nr_pages < alloc ? nr_pages : alloc, GFP_IMAGE);
}

/* Gives back the preallocated pages the copy will not need, first ones first. */
unsigned long free_unnecessary_pages(void)
{
	const unsigned long save = count_data_pages();
	if (alloc_normal <= save)
		return 0;
	unsigned long to_free_normal = alloc_normal - save;
	const unsigned long free = to_free_normal;

	memory_bm_position_reset(&copy_bm);
	while (to_free_normal > 0) {
		const unsigned long pfn = memory_bm_next_pfn(&copy_bm);
		struct page *page = pfn_to_page(pfn);

		memory_bm_clear_current(&copy_bm);
		swsusp_unset_page_forbidden(page);
		swsusp_unset_page_free(page);
		__free_page(page);
		to_free_normal--;
		alloc_normal--;
	}
	return free;
}

/* The pages no reclaim can take from the image. */
unsigned long minimum_image_size(unsigned long saveable)
{
	const unsigned long size = global_page_state(NR_SLAB_RECLAIMABLE) + global_node_page_state(NR_ACTIVE_ANON) +
				   global_node_page_state(NR_INACTIVE_ANON) + global_node_page_state(NR_ACTIVE_FILE) +
				   global_node_page_state(NR_INACTIVE_FILE) - global_node_page_state(NR_FILE_MAPPED);

	return saveable <= size ? 0 : saveable - size;
}

/* Whole pages for a size written by the user: rounded up without wrapping near the top. */
unsigned long bytes_to_pages(unsigned long bytes)
{
	return bytes / PAGE_SIZE + (bytes % PAGE_SIZE != 0);
}

} // namespace

int hibernate_preallocate_memory(void)
{
	struct zone *zone;
	unsigned long saveable, size, max_size, count, pages, avail_normal, alloc, size_min;
	const ktime_t start = ktime_get();

	pr_info("PM: Preallocating image memory... ");
	if (memory_bm_create(&orig_bm, GFP_IMAGE, PG_ANY))
		goto err_out;
	if (memory_bm_create(&copy_bm, GFP_IMAGE, PG_ANY))
		goto err_out;
	alloc_normal = 0;

	saveable = count_data_pages();
	count = saveable;
	for_each_populated_zone(zone) {
		const unsigned long free = zone_page_state(zone, NR_FREE_PAGES);
		count += free;
	}
	avail_normal = count;
	count = count > totalreserve_pages ? count - totalreserve_pages : 0;

	size = 0;
	for_each_populated_zone(zone)
		size += snapshot_additional_pages(zone);
	{
		const unsigned long meta = size + PAGES_FOR_IO;
		const unsigned long reserve = 2 * bytes_to_pages(reserved_size);
		max_size = count > meta ? (count - meta) / 2 : 0;
		max_size = max_size > reserve ? max_size - reserve : 0;
	}
	size = bytes_to_pages(image_size);
	if (size > max_size)
		size = max_size;

	if (size >= saveable) {
		pages = preallocate_image_memory(saveable, avail_normal);
		goto out;
	}

	size_min = minimum_image_size(saveable);
	avail_normal = avail_normal > size_min ? avail_normal - size_min : 0;
	if (size < size_min)
		size = size_min < max_size ? size_min : max_size;
	shrink_all_memory(saveable - size);

	alloc = count - max_size;
	pages = preallocate_image_memory(alloc, avail_normal);
	if (pages < alloc)
		goto err_out;
	alloc = max_size - size;
	pages += preallocate_image_memory(alloc, avail_normal);

	pages -= free_unnecessary_pages();

out:
	pr_cont("done (allocated %lu pages)\n", pages);
	swsusp_show_speed(start, ktime_get(), (unsigned int)pages, "Allocated");
	return 0;

err_out:
	pr_cont("\n");
	swsusp_free();
	return -ENOMEM;
}

namespace {

/* The rest of the copy's pages, when the counts grew since the preallocation. */
int swsusp_alloc(unsigned int nr_pages)
{
	if (nr_pages > alloc_normal) {
		nr_pages -= (unsigned int)alloc_normal;
		while (nr_pages-- > 0) {
			struct page *page = alloc_page(GFP_ATOMIC);
			if (!page)
				goto err_out;
			swsusp_set_page_forbidden(page);
			swsusp_set_page_free(page);
			memory_bm_set_bit(&copy_bm, page_to_pfn(page));
		}
	}
	return 0;
err_out:
	swsusp_free();
	return -ENOMEM;
}

void copy_data_pages(struct memory_bitmap *copy, struct memory_bitmap *orig)
{
	struct zone *zone;

	for_each_populated_zone(zone) {
		mark_free_pages(zone);
		const unsigned long max_zone_pfn = zone_end_pfn(zone);
		for (unsigned long pfn = zone->zone_start_pfn; pfn < max_zone_pfn; pfn++)
			if (saveable_page(zone, pfn))
				memory_bm_set_bit(orig, pfn);
	}
	memory_bm_position_reset(orig);
	memory_bm_position_reset(copy);
	for (;;) {
		const unsigned long pfn = memory_bm_next_pfn(orig);
		if (pfn == BM_END_OF_MAP)
			break;
		const unsigned long dst = memory_bm_next_pfn(copy);
		const unsigned long *s = (const unsigned long *)page_address(pfn_to_page(pfn));
		unsigned long *d = (unsigned long *)page_address(pfn_to_page(dst));

		/* Word by word: a page may be under a plain copy routine's watch. */
		for (unsigned int n = 0; n < PAGE_SIZE / sizeof(unsigned long); n++)
			d[n] = s[n];
	}
}

} // namespace

extern "C" int swsusp_save(void)
{
	pr_info("PM: Creating hibernation image:\n");
	drain_local_pages(nullptr);
	const unsigned int nr_pages = count_data_pages();
	pr_info("PM: Need to copy %u pages\n", nr_pages);

	const unsigned long free = alloc_normal + free_pages_count();
	pr_debug("PM: Normal pages needed: %u + %u, available pages: %lu\n", nr_pages, PAGES_FOR_IO, free);
	if (free <= nr_pages + PAGES_FOR_IO) {
		pr_err("PM: Not enough free memory\n");
		return -ENOMEM;
	}
	if (swsusp_alloc(nr_pages)) {
		pr_err("PM: Memory allocation failed\n");
		return -ENOMEM;
	}

	drain_local_pages(nullptr);
	copy_data_pages(&copy_bm, &orig_bm);

	nr_copy_pages = nr_pages;
	nr_meta_pages = (unsigned int)DIV_ROUND_UP(nr_pages * sizeof(long), PAGE_SIZE);
	pr_info("PM: Hibernation image created (%d pages copied)\n", nr_pages);
	return 0;
}

/* ---- freeing ---- */

void swsusp_free(void)
{
	if (forbidden_pages_map && free_pages_map) {
		memory_bm_position_reset(forbidden_pages_map);
		for (;;) {
			const unsigned long pfn = memory_bm_next_pfn(forbidden_pages_map);
			if (pfn == BM_END_OF_MAP)
				break;
			if (!memory_bm_test_bit(free_pages_map, pfn))
				continue;
			/* The lookup above moved the free map only; the forbidden map's walk stands. */
			memory_bm_clear_current(forbidden_pages_map);
			memory_bm_clear_bit(free_pages_map, pfn);
			struct page *page = pfn_to_page(pfn);
			hibernate_restore_unprotect_page(page_address(page));
			__free_page(page);
		}
	}
	nr_copy_pages = 0;
	nr_meta_pages = 0;
	alloc_normal = 0;
	restore_pblist = nullptr;
	buffer = nullptr;
	safe_pages_list = nullptr;
	hibernate_restore_protection_end();
}

/* ---- the stream ---- */

namespace {

unsigned long num_physpages(void)
{
	struct zone *zone;
	unsigned long n = 0;

	for_each_populated_zone(zone)
		n += zone->present_pages;
	return n;
}

int init_header(struct swsusp_info *info)
{
	memset(info, 0, sizeof(*info));
	info->num_physpages = num_physpages();
	info->image_pages = nr_copy_pages;
	info->pages = snapshot_get_image_size();
	info->size = info->pages << PAGE_SHIFT;
	return arch_hibernation_header_save(info, sizeof(info->uts) + sizeof(info->pad) + sizeof(info->version_code));
}

/* The next frame numbers of bm, up to a page of them, closed by the end marker where room is left. */
void pack_pfns(unsigned long *buf, struct memory_bitmap *bm)
{
	for (unsigned int j = 0; j < PAGE_SIZE / sizeof(long); j++) {
		buf[j] = memory_bm_next_pfn(bm);
		if (buf[j] == BM_END_OF_MAP)
			break;
	}
}

const char *check_image_kernel(struct swsusp_info *info)
{
	if (arch_hibernation_header_restore(info))
		return "architecture specific data";
	if (info->num_physpages != num_physpages())
		return "memory size";
	return nullptr;
}

int check_header(struct swsusp_info *info)
{
	const char *reason = check_image_kernel(info);

	if (reason) {
		pr_err("PM: Image mismatch: %s\n", reason);
		return -EPERM;
	}
	return 0;
}

/*
 * The counts come from the stream: they must describe an image this memory
 * can hold, with exactly the frame-number pages its data pages need. Else
 * the page counters wrap and a short stream passes for a loaded image.
 */
bool header_counts_fit(const struct swsusp_info *info)
{
	const unsigned long copy = info->image_pages;

	if (copy > info->num_physpages)
		return false;
	return info->pages == 1 + copy + DIV_ROUND_UP(copy * sizeof(long), PAGE_SIZE);
}

int load_header(struct swsusp_info *info)
{
	restore_pblist = nullptr;
	int error = check_header(info);
	if (!error && !header_counts_fit(info))
		error = -EFAULT;
	if (!error) {
		nr_copy_pages = (unsigned int)info->image_pages;
		nr_meta_pages = (unsigned int)(info->pages - info->image_pages - 1);
	}
	return error;
}

/*
 * The frame numbers of one page, the first of them the image's frame
 * number first. An image has no more of them than data pages: the pages
 * set aside for the load are counted from those, and a frame beyond them
 * would find no safe page left to be loaded into.
 */
int unpack_orig_pfns(unsigned long *buf, struct memory_bitmap *bm, unsigned long first)
{
	for (unsigned int j = 0; j < PAGE_SIZE / sizeof(long); j++) {
		if (buf[j] == BM_END_OF_MAP)
			break;
		if (first + j >= nr_copy_pages)
			return -EFAULT;
		if (pfn_valid(buf[j]) && memory_bm_pfn_present(bm, buf[j]))
			memory_bm_set_bit(bm, buf[j]);
		else
			return -EFAULT;
	}
	return 0;
}

/* Marks as unsafe exactly the frames the image fills, then takes its pages. */
void mark_unsafe_pages(struct memory_bitmap *bm)
{
	struct mem_zone_bm_rtree *zone;
	struct rtree_node *node;

	list_for_each_entry(zone, &free_pages_map->zones, list)
		list_for_each_entry(node, &zone->leaves, list)
			memset(node->data, 0, PAGE_SIZE);
	duplicate_memory_bitmap(free_pages_map, bm);
	allocated_unsafe_pages = 0;
}

#define PBES_PER_LINKED_PAGE (LINKED_PAGE_DATA_SIZE / sizeof(struct pbe))

int prepare_image(struct memory_bitmap *new_bm, struct memory_bitmap *bm)
{
	unsigned int nr_pages, nr_highmem = 0;
	struct linked_page *lp;
	int error;

	free_image_page(buffer, PG_ANY);
	buffer = nullptr;
	mark_unsafe_pages(bm);

	error = memory_bm_create(new_bm, GFP_ATOMIC, PG_SAFE);
	if (error)
		goto Free;
	duplicate_memory_bitmap(new_bm, bm);
	memory_bm_free(bm, PG_ANY);

	nr_pages = nr_copy_pages - nr_highmem - (unsigned int)allocated_unsafe_pages;
	{
		unsigned int nr_pbe = (unsigned int)DIV_ROUND_UP(nr_pages, PBES_PER_LINKED_PAGE);
		while (nr_pbe > 0) {
			lp = (struct linked_page *)get_image_page(GFP_ATOMIC, PG_SAFE);
			if (!lp) {
				error = -ENOMEM;
				goto Free;
			}
			lp->next = safe_pages_list;
			safe_pages_list = lp;
			nr_pbe--;
		}
	}
	/* Pages for the data: those whose frames the image will not occupy are safe. */
	nr_pages = nr_copy_pages - nr_highmem - (unsigned int)allocated_unsafe_pages;
	while (nr_pages > 0) {
		lp = (struct linked_page *)get_zeroed_page(GFP_ATOMIC);
		if (!lp) {
			error = -ENOMEM;
			goto Free;
		}
		if (!swsusp_page_is_free(virt_to_page(lp))) {
			lp->next = safe_pages_list;
			safe_pages_list = lp;
		}
		swsusp_set_page_forbidden(virt_to_page(lp));
		swsusp_set_page_free(virt_to_page(lp));
		nr_pages--;
	}
	return 0;

Free:
	swsusp_free();
	return error;
}

/* Where the next image page goes: its own frame when free, else a safe page and a pbe. */
void *get_buffer(struct memory_bitmap *bm, struct chain_allocator *ca)
{
	const unsigned long pfn = memory_bm_next_pfn(bm);
	if (pfn == BM_END_OF_MAP)
		return ERR_PTR(-EFAULT);
	struct page *page = pfn_to_page(pfn);

	if (swsusp_page_is_forbidden(page) && swsusp_page_is_free(page))
		return page_address(page);

	struct pbe *pbe = (struct pbe *)chain_alloc(ca, sizeof(struct pbe));
	if (!pbe) {
		swsusp_free();
		return ERR_PTR(-ENOMEM);
	}
	pbe->orig_address = page_address(page);
	pbe->address = safe_pages_list;
	safe_pages_list = safe_pages_list->next;
	pbe->next = restore_pblist;
	restore_pblist = pbe;
	return pbe->address;
}

} // namespace

unsigned long snapshot_get_image_size(void)
{
	return (unsigned long)nr_copy_pages + nr_meta_pages + 1;
}

int snapshot_read_next(struct snapshot_handle *handle)
{
	if (handle->cur > nr_meta_pages + nr_copy_pages)
		return 0;
	if (!buffer) {
		buffer = get_image_page(GFP_ATOMIC, PG_ANY);
		if (!buffer)
			return -ENOMEM;
	}
	if (!handle->cur) {
		const int error = init_header((struct swsusp_info *)buffer);
		if (error)
			return error;
		handle->buffer = buffer;
		memory_bm_position_reset(&orig_bm);
		memory_bm_position_reset(&copy_bm);
	} else if (handle->cur <= nr_meta_pages) {
		memset(buffer, 0, PAGE_SIZE);
		pack_pfns((unsigned long *)buffer, &orig_bm);
	} else {
		struct page *page = pfn_to_page(memory_bm_next_pfn(&copy_bm));

		handle->buffer = page_address(page);
	}
	handle->cur++;
	return PAGE_SIZE;
}

int snapshot_write_next(struct snapshot_handle *handle)
{
	int error = 0;

	if (handle->cur > 1 && handle->cur > nr_meta_pages + nr_copy_pages)
		return 0;
	handle->sync_read = 1;

	if (!handle->cur) {
		if (!buffer)
			buffer = get_image_page(GFP_ATOMIC, PG_ANY);
		if (!buffer)
			return -ENOMEM;
		handle->buffer = buffer;
	} else if (handle->cur == 1) {
		error = load_header((struct swsusp_info *)buffer);
		if (error)
			return error;
		safe_pages_list = nullptr;
		error = memory_bm_create(&copy_bm, GFP_ATOMIC, PG_ANY);
		if (error)
			return error;
		hibernate_restore_protection_begin();
	} else if (handle->cur <= nr_meta_pages + 1) {
		/*
		 * The image was prepared and its first data page found no frame:
		 * the page of frame numbers is given back, the load stays refused.
		 */
		if (!buffer)
			return -EFAULT;
		error = unpack_orig_pfns((unsigned long *)buffer, &copy_bm,
					 (unsigned long)(handle->cur - 2) * (PAGE_SIZE / sizeof(long)));
		if (error)
			return error;
		if (handle->cur == nr_meta_pages + 1) {
			error = prepare_image(&orig_bm, &copy_bm);
			if (error)
				return error;
			chain_init(&ca, GFP_ATOMIC, PG_SAFE);
			memory_bm_position_reset(&orig_bm);
			restore_pblist = nullptr;
			handle->buffer = get_buffer(&orig_bm, &ca);
			handle->sync_read = 0;
			if (IS_ERR(handle->buffer))
				return (int)PTR_ERR(handle->buffer);
		}
	} else {
		hibernate_restore_protect_page(handle->buffer);
		handle->buffer = get_buffer(&orig_bm, &ca);
		if (IS_ERR(handle->buffer))
			return (int)PTR_ERR(handle->buffer);
		if (handle->buffer != buffer)
			handle->sync_read = 0;
	}
	handle->cur++;
	return PAGE_SIZE;
}

void snapshot_write_finalize(struct snapshot_handle *handle)
{
	hibernate_restore_protect_page(handle->buffer);
	/*
	 * Only a loaded image has a bitmap of its frames: one without data
	 * pages never made it, and after a failed load its pages are freed.
	 */
	if (snapshot_image_loaded(handle))
		memory_bm_recycle(&orig_bm);
}

int snapshot_image_loaded(struct snapshot_handle *handle)
{
	return !(!nr_copy_pages || handle->cur <= nr_meta_pages + nr_copy_pages);
}

/* ---- start-up values ---- */

namespace {

int __init hibernate_image_size_init(void)
{
	image_size = ((totalram_pages * 2) / 5) * PAGE_SIZE;
	return 0;
}
core_initcall(hibernate_image_size_init);

int __init hibernate_reserved_size_init(void)
{
	reserved_size = 1024 * 1024;
	return 0;
}
core_initcall(hibernate_reserved_size_init);

} // namespace
