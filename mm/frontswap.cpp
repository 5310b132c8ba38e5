/*
 * Frontswap: the hooks of the swap path into the registered back ends,
 * and each swap area's bitmap of the slots a back end holds.
 */
#include "swap_internal.h"
#include <varno/frontswap.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/debugfs.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/mm.h>
#include <varno/mman.h>
#include <varno/mutex.h>
#include <varno/pagemap.h>
#include <varno/sched.h>
#include <varno/string.h>

extern "C" {
atomic_t frontswap_enabled_key;
EXPORT_SYMBOL(frontswap_enabled_key);
}

namespace {

/* The back ends, newest first: pushed with a compare-and-swap, never shrinks. */
struct frontswap_ops *frontswap_ops_head;
bool frontswap_writethrough_enabled;
bool frontswap_tmem_exclusive_gets_enabled;
u64 frontswap_loads, frontswap_succ_stores, frontswap_failed_stores, frontswap_invalidates;

#define for_each_frontswap_ops(ops) for (ops = READ_ONCE(frontswap_ops_head); ops; ops = ops->next)

void collect_active_areas(unsigned long *bits)
{
	bitmap_zero(bits, MAX_SWAP_AREAS);
	spin_lock(&swap_lock);
	struct swap_info_struct *si;
	plist_for_each_entry(si, &swap_active_head, list) {
		if (!WARN_ON(!si->frontswap_map))
			set_bit(si->type, bits);
	}
	spin_unlock(&swap_lock);
}

void clear_slot(struct swap_info_struct *sis, pgoff_t offset)
{
	clear_bit((long)offset, sis->frontswap_map);
	atomic_dec(&sis->frontswap_pages);
}

int init_frontswap(void)
{
	if (!debugfs_initialized())
		return 0;
	struct dentry *root = debugfs_create_dir("frontswap", nullptr);
	if (!root)
		return -ENXIO;
	debugfs_create_u64("loads", 0444, root, &frontswap_loads);
	debugfs_create_u64("succ_stores", 0444, root, &frontswap_succ_stores);
	debugfs_create_u64("failed_stores", 0444, root, &frontswap_failed_stores);
	debugfs_create_u64("invalidates", 0444, root, &frontswap_invalidates);
	return 0;
}
device_initcall(init_frontswap);

} // namespace

extern "C" {

void frontswap_register_ops(struct frontswap_ops *ops)
{
	DECLARE_BITMAP(a, MAX_SWAP_AREAS);
	DECLARE_BITMAP(b, MAX_SWAP_AREAS);

	collect_active_areas(a);
	for (unsigned int i = 0; i < MAX_SWAP_AREAS; i++)
		if (test_bit(i, a))
			ops->init(i);

	struct frontswap_ops *old;
	do {
		old = READ_ONCE(frontswap_ops_head);
		ops->next = old;
	} while (__atomic_compare_exchange_n(&frontswap_ops_head, &old, ops, false, __ATOMIC_SEQ_CST,
					     __ATOMIC_SEQ_CST) == false);
	atomic_inc(&frontswap_enabled_key);

	/* Areas switched on or off meanwhile. */
	collect_active_areas(b);
	if (!bitmap_equal(a, b, MAX_SWAP_AREAS)) {
		for (unsigned int i = 0; i < MAX_SWAP_AREAS; i++) {
			if (!test_bit(i, a) && test_bit(i, b))
				ops->init(i);
			else if (test_bit(i, a) && !test_bit(i, b))
				ops->invalidate_area(i);
		}
	}
}
EXPORT_SYMBOL(frontswap_register_ops);

void frontswap_writethrough(bool enable) { frontswap_writethrough_enabled = enable; }
EXPORT_SYMBOL(frontswap_writethrough);

void frontswap_tmem_exclusive_gets(bool enable) { frontswap_tmem_exclusive_gets_enabled = enable; }
EXPORT_SYMBOL(frontswap_tmem_exclusive_gets);

void __frontswap_init(unsigned type, unsigned long *map)
{
	struct swap_info_struct *sis = swap_info[type];
	struct frontswap_ops *ops;

	if (WARN_ON(!map))
		return;
	sis->frontswap_map = map;
	for_each_frontswap_ops(ops)
		ops->init(type);
}
EXPORT_SYMBOL(__frontswap_init);

bool __frontswap_test(struct swap_info_struct *sis, pgoff_t offset)
{
	return sis->frontswap_map && test_bit((long)offset, sis->frontswap_map);
}
EXPORT_SYMBOL(__frontswap_test);

int __frontswap_store(struct page *page)
{
	swp_entry_t entry = {page_private(page)};
	const unsigned type = (unsigned)swp_type(entry);
	struct swap_info_struct *sis = swap_info[type];
	const pgoff_t offset = swp_offset(entry);
	struct frontswap_ops *ops;
	int ret = -1;

	BUG_ON(!PageLocked(page));
	if (!sis->frontswap_map)
		return -1;
	/* A copy from an earlier store of the slot is stale now. */
	if (__frontswap_test(sis, offset)) {
		clear_slot(sis, offset);
		for_each_frontswap_ops(ops)
			ops->invalidate_page(type, offset);
	}
	for_each_frontswap_ops(ops) {
		ret = ops->store(type, offset, page);
		if (!ret)
			break;
	}
	if (ret == 0) {
		set_bit((long)offset, sis->frontswap_map);
		atomic_inc(&sis->frontswap_pages);
		frontswap_succ_stores++;
	} else {
		/* Whatever a back end's reason, the caller only learns that the page goes to disk. */
		frontswap_failed_stores++;
		ret = -1;
	}
	if (frontswap_writethrough_enabled)
		ret = -1;
	return ret;
}
EXPORT_SYMBOL(__frontswap_store);

int __frontswap_load(struct page *page)
{
	swp_entry_t entry = {page_private(page)};
	const unsigned type = (unsigned)swp_type(entry);
	struct swap_info_struct *sis = swap_info[type];
	const pgoff_t offset = swp_offset(entry);
	struct frontswap_ops *ops;
	int ret = -1;

	BUG_ON(!PageLocked(page));
	if (!__frontswap_test(sis, offset))
		return -1;
	for_each_frontswap_ops(ops) {
		ret = ops->load(type, offset, page);
		if (!ret)
			break;
	}
	if (ret == 0) {
		frontswap_loads++;
		if (frontswap_tmem_exclusive_gets_enabled) {
			/*
			 * The page in memory is the only copy now: the back ends give
			 * theirs up with the bit. Kept, it would outlive the slot (whose
			 * freeing no longer looks at them) and could later be written
			 * back over the data of the slot's next user.
			 */
			SetPageDirty(page);
			clear_slot(sis, offset);
			for_each_frontswap_ops(ops)
				ops->invalidate_page(type, offset);
		}
	}
	return ret;
}
EXPORT_SYMBOL(__frontswap_load);

void __frontswap_invalidate_page(unsigned type, pgoff_t offset)
{
	struct swap_info_struct *sis = swap_info[type];
	struct frontswap_ops *ops;

	if (!__frontswap_test(sis, offset))
		return;
	for_each_frontswap_ops(ops)
		ops->invalidate_page(type, offset);
	clear_slot(sis, offset);
	frontswap_invalidates++;
}
EXPORT_SYMBOL(__frontswap_invalidate_page);

void __frontswap_invalidate_area(unsigned type)
{
	struct swap_info_struct *sis = swap_info[type];
	struct frontswap_ops *ops;

	if (!sis->frontswap_map)
		return;
	for_each_frontswap_ops(ops)
		ops->invalidate_area(type);
	atomic_set(&sis->frontswap_pages, 0);
	bitmap_zero(sis->frontswap_map, sis->max);
}
EXPORT_SYMBOL(__frontswap_invalidate_area);

unsigned long frontswap_curr_pages(void)
{
	unsigned long totalpages = 0;
	struct swap_info_struct *si;

	spin_lock(&swap_lock);
	plist_for_each_entry(si, &swap_active_head, list)
		totalpages += (unsigned long)atomic_read(&si->frontswap_pages);
	spin_unlock(&swap_lock);
	return totalpages;
}
EXPORT_SYMBOL(frontswap_curr_pages);

void frontswap_shrink(unsigned long target_pages)
{
	struct swap_info_struct *si;
	int type = -1;
	unsigned long pages_to_unuse = 0;

	/*
	 * swapoff frees an area's maps under swapon_mutex: held until the
	 * pages are back, the area chosen stays whole (and stays the same
	 * area) while they are brought back, even once it is off the list.
	 */
	mutex_lock(&swapon_mutex);
	spin_lock(&swap_lock);
	unsigned long total = 0;
	plist_for_each_entry(si, &swap_active_head, list)
		total += (unsigned long)atomic_read(&si->frontswap_pages);
	if (total > target_pages) {
		const unsigned long to_unuse = total - target_pages;
		plist_for_each_entry(si, &swap_active_head, list) {
			unsigned long si_pages = (unsigned long)atomic_read(&si->frontswap_pages);
			/* Bringing back "all" of an area that holds none would end the shrink having done nothing. */
			if (!si_pages)
				continue;
			unsigned long pages = si_pages;
			if (to_unuse < si_pages)
				pages = pages_to_unuse = to_unuse;
			if (security_vm_enough_memory_mm(current->mm, (long)pages)) {
				pages_to_unuse = 0;
				continue;
			}
			vm_unacct_memory((long)pages);
			type = si->type;
			break;
		}
	}
	spin_unlock(&swap_lock);
	if (type >= 0)
		try_to_unuse((unsigned)type, true, pages_to_unuse);
	mutex_unlock(&swapon_mutex);
}
EXPORT_SYMBOL(frontswap_shrink);

} // extern "C"
