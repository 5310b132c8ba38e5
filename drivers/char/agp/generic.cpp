/*
 * What the AGP chipset drivers share: memory blocks (their keys, pages,
 * binding into the aperture), the single-level translation table (GATT),
 * the page providers, the AGP 3.0 aperture registers and the processor
 * cache write-back done before pages reach the graphics device.
 */
#include "agp.h"
#include <varno/bitops.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/page-flags.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <asm/delay.h>
#include <asm/set_memory.h>
#include <asm/page.h>
#include <asm/io.h>

namespace {

/* The current row of the default bridge, read by its kind. */
template <typename F>
auto with_current_size(const struct agp_bridge_data *bridge, F f, decltype(f(0, 0, 0)) unknown)
{
	// The row structs differ in layout, so size_type must match the table that current_size points
	// into; a mismatch would read the wrong fields. The pointer is dereferenced unchecked, so a
	// row must have been selected before any caller gets here. A kind not listed below yields the
	// caller's fallback value.
	const void *row = bridge->current_size;
	switch (bridge->driver->size_type) {
	case U8_APER_SIZE: {
		auto *r = static_cast<const struct aper_size_info_8 *>(row);
		return f(r->size, r->num_entries, r->page_order);
	}
	case U16_APER_SIZE: {
		auto *r = static_cast<const struct aper_size_info_16 *>(row);
		return f(r->size, r->num_entries, r->page_order);
	}
	case U32_APER_SIZE: {
		auto *r = static_cast<const struct aper_size_info_32 *>(row);
		return f(r->size, r->num_entries, r->page_order);
	}
	case LVL2_APER_SIZE: {
		auto *r = static_cast<const struct aper_size_info_lvl2 *>(row);
		// Two-level rows supply no page order here; -1 fills the slot, and both GATT create and
		// free reject this kind before an order is used.
		return f(r->size, r->num_entries, -1);
	}
	case FIXED_APER_SIZE: {
		auto *r = static_cast<const struct aper_size_info_fixed *>(row);
		return f(r->size, r->num_entries, r->page_order);
	}
	}
	return unknown;
}

/* The usable entries of a bridge's current row: the reserved tail withheld. */
int usable_entries(const struct agp_bridge_data *bridge)
{
	// agp_memory_reserved is in bytes and each entry maps one page. With 4 KiB pages, a
	// 65536-entry row and 1 MiB reserved, 256 entries are withheld and 65280 remain. PAGE_SIZE is
	// cast to int so the arithmetic stays signed and an oversized reservation clamps to 0 instead
	// of wrapping.
	int num_entries = with_current_size(bridge, [](int, int entries, int) { return entries; }, 0);
	num_entries -= agp_memory_reserved / static_cast<int>(PAGE_SIZE);
	return num_entries < 0 ? 0 : num_entries;
}

// Takes the lowest clear bit of the default bridge's key bitmap, so freed keys are reused first.
// Returns -1 when all MAXKEY keys are taken; callers must then drop the half-built block.
int agp_get_key(void)
{
	unsigned long bit = find_first_zero_bit(agp_bridge->key_list, MAXKEY);
	if (bit < MAXKEY) {
		set_bit(bit, agp_bridge->key_list);
		return static_cast<int>(bit);
	}
	return -1;
}

void agp_free_page_array(struct agp_memory *mem)
{
	// kvfree accepts both slab and vmalloc pointers, which matters because alloc_page_array may
	// have used either.
	kvfree(mem->pages);
	mem->pages = nullptr;
}

/* Bytes of a page array: small ones from the slab without a warning, else virtual memory. */
void *alloc_page_array(size_t size)
{
	void *p = nullptr;
	// The slab is tried up to two pages, 8192 bytes with 4 KiB pages. The warning is suppressed
	// because a failure still has the vmalloc fallback.
	if (size <= 2 * PAGE_SIZE)
		p = kmalloc(size, GFP_KERNEL | __GFP_NOWARN);
	if (!p)
		p = vmalloc(size);
	return p;
}

bool sum_overflows(size_t a, size_t b, size_t limit)
{
	// The first test catches unsigned wraparound, which would otherwise make a huge request look
	// small. The limit is inclusive: 65535 + 1 against 65536 passes, 65535 + 2 does not.
	return a + b < a || a + b > limit;
}

struct page *alloc_agp_page(void)
{
	// GFP_DMA32 keeps the physical address below 4 GiB, which the 32-bit GATT entries written in
	// agp_generic_insert_memory depend on. Zeroing keeps old kernel data from showing through the
	// aperture.
	return alloc_page(GFP_KERNEL | GFP_DMA32 | __GFP_ZERO);
}

} // namespace

extern "C" {

// Bytes held back from the end of the aperture; both agp_num_entries and agp_return_size subtract
// it.
int agp_memory_reserved;
// Mirrors the gatt_table_real of the bridge whose table was created last; freeing a table through
// agp_generic_free_gatt_table resets it to null.
u32 *agp_gatt_table;

void agp_alloc_page_array(size_t size, struct agp_memory *mem)
{
	// Reports failure only through a null mem->pages, so callers must test that field. The
	// contents are not initialised.
	mem->pages = static_cast<struct page **>(alloc_page_array(size));
}

void agp_free_key(int key)
{
	// Out-of-range keys, including the -1 of a failed agp_get_key, are ignored so that no bit
	// outside the bitmap is touched.
	if (key < 0 || key >= MAXKEY)
		return;
	clear_bit(static_cast<unsigned long>(key), agp_bridge->key_list);
}

// Builds an empty block: a key, a pointer array of scratch_pages whole pages, and a page_count of
// 0 from kzalloc. Each failure undoes the earlier steps in reverse. The bridge stays null until
// the caller sets it.
struct agp_memory *agp_create_memory(int scratch_pages)
{
	auto *mem = static_cast<struct agp_memory *>(kzalloc(sizeof(struct agp_memory), GFP_KERNEL));
	if (!mem)
		return nullptr;
	mem->key = agp_get_key();
	if (mem->key < 0) {
		kfree(mem);
		return nullptr;
	}
	agp_alloc_page_array(PAGE_SIZE * static_cast<size_t>(scratch_pages), mem);
	if (!mem->pages) {
		agp_free_key(mem->key);
		kfree(mem);
		return nullptr;
	}
	mem->num_scratch_pages = scratch_pages;
	mem->type = AGP_NORMAL_MEMORY;
	return mem;
}

// Unbinds a bound block first, so the GATT stops pointing at its pages before they are released.
// The type then picks the owner of the teardown: user types go to the generic routine, other
// nonzero types to the driver, and type 0 is dismantled here. The block is gone afterwards in each
// case.
void agp_free_memory(struct agp_memory *curr)
{
	if (!curr)
		return;
	struct agp_bridge_data *bridge = curr->bridge;
	if (curr->is_bound)
		agp_unbind_memory(curr);
	if (curr->type >= AGP_USER_TYPES) {
		agp_generic_free_by_type(curr);
		return;
	}
	if (curr->type != 0) {
		bridge->driver->free_by_type(curr);
		return;
	}
	// An empty block skips this, so a block whose bridge was never set can still be freed if its
	// type is 0.
	if (curr->page_count) {
		if (bridge->driver->agp_destroy_pages) {
			bridge->driver->agp_destroy_pages(curr);
		} else {
			// Two passes: every page gets its normal caching attribute back before the first one
			// is returned to the allocator.
			for (size_t i = 0; i < curr->page_count; i++)
				bridge->driver->agp_destroy_page(curr->pages[i], AGP_PAGE_DESTROY_UNMAP);
			for (size_t i = 0; i < curr->page_count; i++)
				bridge->driver->agp_destroy_page(curr->pages[i], AGP_PAGE_DESTROY_FREE);
		}
	}
	agp_free_key(curr->key);
	agp_free_page_array(curr);
	kfree(curr);
}

// Pointers that fit in one page: 512 with 4 KiB pages and 8-byte longs.
#define ENTRIES_PER_PAGE (PAGE_SIZE / sizeof(unsigned long))

struct agp_memory *agp_allocate_memory(struct agp_bridge_data *bridge, size_t page_count, u32 type)
{
	if (!bridge)
		return nullptr;
	// The limit counts pages already handed out by the page providers below, not blocks.
	size_t cur = static_cast<size_t>(atomic_read(&bridge->current_memory_agp));
	if (sum_overflows(cur, page_count, static_cast<size_t>(bridge->max_memory_agp)))
		return nullptr;

	// User types must be tested first, since they are nonzero too and would otherwise go to the
	// driver's alloc_by_type.
	if (type >= AGP_USER_TYPES) {
		struct agp_memory *mem = agp_generic_alloc_user(page_count, static_cast<int>(type));
		if (mem)
			mem->bridge = bridge;
		return mem;
	}
	if (type != 0) {
		struct agp_memory *mem = bridge->driver->alloc_by_type(page_count, static_cast<int>(type));
		if (mem)
			mem->bridge = bridge;
		return mem;
	}

	// Rounds up to whole pages of pointers: 1000 pages give (1000 + 511) / 512 = 2, an array with
	// room for 1024.
	int scratch_pages = static_cast<int>((page_count + ENTRIES_PER_PAGE - 1) / ENTRIES_PER_PAGE);
	struct agp_memory *mem = agp_create_memory(scratch_pages);
	if (!mem)
		return nullptr;
	// Must be set before any page is allocated, because agp_free_memory reaches the destroy hooks
	// through it when allocation fails partway.
	mem->bridge = bridge;
	if (bridge->driver->agp_alloc_pages) {
		if (bridge->driver->agp_alloc_pages(bridge, mem, page_count)) {
			agp_free_memory(mem);
			return nullptr;
		}
		return mem;
	}
	for (size_t i = 0; i < page_count; i++) {
		struct page *page = bridge->driver->agp_alloc_page(bridge);
		if (!page) {
			agp_free_memory(mem);
			return nullptr;
		}
		mem->pages[i] = page;
		// Counted page by page, so the failure path frees exactly the pages obtained so far and
		// never reads an uninitialised slot.
		mem->page_count++;
	}
	return mem;
}

int agp_bind_memory(struct agp_memory *curr, off_t pg_start)
{
	if (!curr)
		return -EINVAL;
	if (curr->is_bound) {
		pr_info("agpgart: memory %p is already bound!\n", curr);
		return -EINVAL;
	}
	// Dirty cache lines must reach memory before the device can read the pages. The flag survives
	// unbinding, so binding the same block again skips the costly flush.
	if (!curr->is_flushed) {
		curr->bridge->driver->cache_flush();
		curr->is_flushed = true;
	}
	int ret = curr->bridge->driver->insert_memory(curr, pg_start, static_cast<int>(curr->type));
	if (ret != 0)
		return ret;
	// State changes only after the driver accepted the range; on an error the block stays unbound
	// and off the bridge's list. pg_start is kept because agp_unbind_memory needs the same
	// position to clear the entries.
	curr->is_bound = true;
	curr->pg_start = pg_start;
	SpinLock guard(curr->bridge->mapped_lock);
	list_add(&curr->mapped_list, &curr->bridge->mapped_list);
	return 0;
}

int agp_unbind_memory(struct agp_memory *curr)
{
	if (!curr)
		return -EINVAL;
	if (!curr->is_bound) {
		pr_info("agpgart: memory %p was not bound!\n", curr);
		return -EINVAL;
	}
	// If the driver refuses, the block stays marked bound and listed, with its position intact.
	int ret = curr->bridge->driver->remove_memory(curr, curr->pg_start, static_cast<int>(curr->type));
	if (ret != 0)
		return ret;
	curr->is_bound = false;
	curr->pg_start = 0;
	SpinLock guard(curr->bridge->mapped_lock);
	list_del(&curr->mapped_list);
	return 0;
}

int agp_num_entries(void)
{
	return usable_entries(agp_bridge);
}

int agp_return_size(void)
{
	// Sizes are in MiB, so the byte reservation is divided down; less than a full MiB reserved
	// takes nothing off.
	int size = with_current_size(agp_bridge, [](int mib, int, int) { return mib; }, 0);
	size -= agp_memory_reserved / (1024 * 1024);
	return size < 0 ? 0 : size;
}

// Allocates a physically contiguous table, makes it uncached and fills it with the scratch entry.
// current_size must already be chosen. Except for fixed-size bridges, a failed allocation moves on
// to following rows, so current_size and aperture_size_idx may differ afterwards; program the size
// register after this call.
int agp_generic_create_gatt_table(struct agp_bridge_data *bridge)
{
	const struct agp_bridge_driver *drv = bridge->driver;
	char *table = nullptr;
	int page_order = 0, num_entries = 0;

	if (drv->size_type == LVL2_APER_SIZE)
		return -EINVAL;
	if (drv->size_type == FIXED_APER_SIZE) {
		auto *row = static_cast<const struct aper_size_info_fixed *>(bridge->current_size);
		page_order = row->page_order;
		num_entries = row->num_entries;
		table = reinterpret_cast<char *>(__get_free_pages(GFP_KERNEL | GFP_DMA32, static_cast<unsigned>(page_order)));
		if (!table)
			return -ENOMEM;
	} else {
		int i = bridge->aperture_size_idx;
		do {
			// Re-read on each turn because current_size may have moved to another row. The
			// callback stores through its captures and its return value is ignored.
			with_current_size(bridge, [&](int, int entries, int order) {
				page_order = order;
				num_entries = entries;
				return 0;
			}, 0);
			table = reinterpret_cast<char *>(
				__get_free_pages(GFP_KERNEL | GFP_DMA32 | __GFP_NOWARN, static_cast<unsigned>(page_order)));
			if (table)
				break;
			i++;
			if (i >= drv->num_aperture_sizes)
				break;
			/* The next row of the table: a smaller aperture where rows go largest first. */
			switch (drv->size_type) {
			case U8_APER_SIZE:
				bridge->current_size = const_cast<struct aper_size_info_8 *>(
					static_cast<const struct aper_size_info_8 *>(drv->aperture_sizes) + i);
				break;
			case U16_APER_SIZE:
				bridge->current_size = const_cast<struct aper_size_info_16 *>(
					static_cast<const struct aper_size_info_16 *>(drv->aperture_sizes) + i);
				break;
			case U32_APER_SIZE:
				bridge->current_size = const_cast<struct aper_size_info_32 *>(
					static_cast<const struct aper_size_info_32 *>(drv->aperture_sizes) + i);
				break;
			default:
				break;
			}
		} while (!table);
		if (!table)
			return -ENOMEM;
		bridge->aperture_size_idx = i;
	}

	// Last byte of the block, so that virt_to_page gives the last page inclusive. Order 6 means 64
	// pages, 256 KiB, which holds 65536 four-byte entries.
	char *table_end = table + ((PAGE_SIZE * (1ul << page_order)) - 1);
	for (struct page *page = virt_to_page(table); page <= virt_to_page(table_end); page++)
		SetPageReserved(page);
	bridge->gatt_table_real = reinterpret_cast<u32 *>(table);
	agp_gatt_table = reinterpret_cast<u32 *>(table);
	// Cached lines of the table are written back before its mapping becomes uncached. A failed
	// attribute change is only logged and setup continues.
	drv->cache_flush();
	if (set_memory_uc(reinterpret_cast<unsigned long>(table), 1 << page_order))
		pr_warn("Could not set GATT table memory to UC!\n");
	bridge->gatt_table = reinterpret_cast<u32 *>(table);
	bridge->gatt_bus_addr = __pa(table);

	// Every slot starts as the scratch entry, the value agp_generic_insert_memory accepts as free.
	// The read back pushes each write out before the next.
	for (int i = 0; i < num_entries; i++) {
		writel(static_cast<u32>(bridge->scratch_page), bridge->gatt_table + i);
		readl(bridge->gatt_table + i);
	}
	return 0;
}

int agp_generic_free_gatt_table(struct agp_bridge_data *bridge)
{
	int page_order;
	switch (bridge->driver->size_type) {
	case LVL2_APER_SIZE:
		return -EINVAL;
	case U8_APER_SIZE:
	case U16_APER_SIZE:
	case U32_APER_SIZE:
	case FIXED_APER_SIZE:
		// The order comes from the current row, so current_size must still be the one the table
		// was created with; otherwise the wrong number of pages would be released.
		page_order = with_current_size(bridge, [](int, int, int order) { return order; }, 0);
		break;
	default:
		return 0;
	}
	char *table = reinterpret_cast<char *>(bridge->gatt_table_real);
	if (!table)
		return 0;
	// The mapping must be write-back again, and the reserved marks cleared, before the pages
	// return to the allocator for general use.
	set_memory_wb(reinterpret_cast<unsigned long>(table), 1 << page_order);
	char *table_end = table + ((PAGE_SIZE * (1ul << page_order)) - 1);
	for (struct page *page = virt_to_page(table); page <= virt_to_page(table_end); page++)
		ClearPageReserved(page);
	free_pages(reinterpret_cast<unsigned long>(table), static_cast<unsigned>(page_order));
	// Clearing the pointers makes a second call return 0 at the null check above.
	agp_gatt_table = nullptr;
	bridge->gatt_table = nullptr;
	bridge->gatt_table_real = nullptr;
	bridge->gatt_bus_addr = 0;
	return 0;
}

// Writes a block's pages into consecutive GATT slots from pg_start. All checks come before the
// first write, so an error leaves the table unchanged.
int agp_generic_insert_memory(struct agp_memory *mem, off_t pg_start, int type)
{
	struct agp_bridge_data *bridge = mem->bridge;
	if (!bridge)
		return -EINVAL;
	// Returning early also protects the read back at the end, which would index the slot before
	// pg_start for an empty block.
	if (mem->page_count == 0)
		return 0;
	int num_entries = usable_entries(bridge);
	if (type != static_cast<int>(mem->type))
		return -EINVAL;
	// Only mask type 0 is handled. With agp_generic_type_to_mask_type that admits type 0 and the
	// user types; other types need a driver's own insert routine.
	int mask_type = bridge->driver->agp_type_to_mask_type(bridge, type);
	if (mask_type != 0)
		return -EINVAL;
	if (pg_start < 0 || sum_overflows(static_cast<size_t>(pg_start), mem->page_count, static_cast<size_t>(num_entries)))
		return -EINVAL;
	for (size_t j = static_cast<size_t>(pg_start); j < static_cast<size_t>(pg_start) + mem->page_count; j++) {
		u32 entry = readl(bridge->gatt_table + j);
		// A slot is free if it is zero or holds the scratch entry; one occupied slot refuses the
		// whole range.
		if (entry != 0 && entry != static_cast<u32>(bridge->scratch_page))
			return -EBUSY;
	}
	if (!mem->is_flushed) {
		bridge->driver->cache_flush();
		mem->is_flushed = true;
	}
	size_t j = static_cast<size_t>(pg_start);
	for (size_t i = 0; i < mem->page_count; i++, j++)
		writel(static_cast<u32>(bridge->driver->mask_memory(bridge, page_to_phys(mem->pages[i]), mask_type)),
		       bridge->gatt_table + j);
	// Reading the last written entry forces the posted writes out before the TLB flush, so the
	// device cannot reload stale entries.
	readl(bridge->gatt_table + j - 1);
	bridge->driver->tlb_flush(mem);
	return 0;
}

// Applies the same type and range checks as insertion, then points the slots back at the scratch
// entry, which makes them free again. It does not check that the slots belong to this block;
// agp_unbind_memory supplies the recorded position.
int agp_generic_remove_memory(struct agp_memory *mem, off_t pg_start, int type)
{
	struct agp_bridge_data *bridge = mem->bridge;
	if (!bridge)
		return -EINVAL;
	if (mem->page_count == 0)
		return 0;
	if (type != static_cast<int>(mem->type))
		return -EINVAL;
	if (pg_start < 0 ||
	    sum_overflows(static_cast<size_t>(pg_start), mem->page_count, static_cast<size_t>(usable_entries(bridge))))
		return -EINVAL;
	if (bridge->driver->agp_type_to_mask_type(bridge, type) != 0)
		return -EINVAL;
	for (size_t i = static_cast<size_t>(pg_start); i < mem->page_count + static_cast<size_t>(pg_start); i++)
		writel(static_cast<u32>(bridge->scratch_page), bridge->gatt_table + i);
	readl(bridge->gatt_table + static_cast<size_t>(pg_start) + mem->page_count - 1);
	bridge->driver->tlb_flush(mem);
	return 0;
}

struct agp_memory *agp_generic_alloc_by_type(size_t, int)
{
	return nullptr;
}

// Releases the array, key and structure but leaves the pages in the array alone; their owner must
// deal with them.
void agp_generic_free_by_type(struct agp_memory *curr)
{
	agp_free_page_array(curr);
	agp_free_key(curr->key);
	kfree(curr);
}

struct agp_memory *agp_generic_alloc_user(size_t page_count, int type)
{
	// Under this bound the byte size computed below cannot wrap, nor can the scratch page count
	// exceed an int.
	if (page_count > 0x0fffffffu)
		return nullptr;
	auto *mem = static_cast<struct agp_memory *>(kzalloc(sizeof(struct agp_memory), GFP_KERNEL));
	if (!mem)
		return nullptr;
	mem->key = agp_get_key();
	if (mem->key < 0) {
		kfree(mem);
		return nullptr;
	}
	agp_alloc_page_array(page_count * sizeof(struct page *), mem);
	if (!mem->pages) {
		agp_free_key(mem->key);
		kfree(mem);
		return nullptr;
	}
	// The array starts with null slots and a page_count of 0: whoever asked for the block supplies
	// the pages and sets the count.
	for (size_t i = 0; i < page_count; i++)
		mem->pages[i] = nullptr;
	mem->page_count = 0;
	mem->type = static_cast<u32>(type);
	mem->num_scratch_pages = static_cast<int>((page_count + ENTRIES_PER_PAGE - 1) / ENTRIES_PER_PAGE);
	return mem;
}

// Returns -ENOMEM partway without undoing anything; page_count then covers the pages obtained, and
// agp_allocate_memory releases them through agp_free_memory. The caching change is made once for
// the whole array, after the last page.
int agp_generic_alloc_pages(struct agp_bridge_data *, struct agp_memory *mem, size_t num_pages)
{
	for (size_t i = 0; i < num_pages; i++) {
		struct page *page = alloc_agp_page();
		if (!page)
			return -ENOMEM;
		get_page(page);
		atomic_inc(&agp_bridge->current_memory_agp);
		mem->pages[i] = page;
		mem->page_count++;
	}
	set_pages_array_uc(mem->pages, static_cast<int>(num_pages));
	return 0;
}

struct page *agp_generic_alloc_page(struct agp_bridge_data *)
{
	struct page *page = alloc_agp_page();
	if (!page)
		return nullptr;
	set_pages_uc(page, 1);
	// An extra reference on top of the allocator's own: the count goes from 1 to 2, and the
	// destroy routines drop both with put_page and then __free_page.
	get_page(page);
	atomic_inc(&agp_bridge->current_memory_agp);
	return page;
}

void agp_generic_destroy_pages(struct agp_memory *mem)
{
	if (!mem)
		return;
	// Write-back caching is restored for the whole array before any page is freed. The loop then
	// leaves page_count as it was but nulls the slots.
	set_pages_array_wb(mem->pages, static_cast<int>(mem->page_count));
	for (size_t i = 0; i < mem->page_count; i++) {
		struct page *page = mem->pages[i];
		put_page(page);
		__free_page(page);
		atomic_dec(&agp_bridge->current_memory_agp);
		mem->pages[i] = nullptr;
	}
}

// The flags split the work so a caller can unmap many pages first and free them later. With both
// set, unmapping comes first. The page counter drops only on the free step.
void agp_generic_destroy_page(struct page *page, int flags)
{
	if (!page)
		return;
	if (flags & AGP_PAGE_DESTROY_UNMAP)
		set_pages_wb(page, 1);
	if (flags & AGP_PAGE_DESTROY_FREE) {
		put_page(page);
		__free_page(page);
		atomic_dec(&agp_bridge->current_memory_agp);
	}
}

unsigned long agp_generic_mask_memory(struct agp_bridge_data *bridge, dma_addr_t addr, int)
{
	// The type argument is ignored and only the first mask is used; a driver without masks gets
	// the bare physical address.
	if (bridge->driver->masks)
		return static_cast<unsigned long>(addr) | bridge->driver->masks[0].mask;
	return static_cast<unsigned long>(addr);
}

int agp_generic_type_to_mask_type(struct agp_bridge_data *, int type)
{
	// User types share mask 0; other types pass through, so nonzero ones are refused by the
	// generic insert and remove routines.
	if (type >= AGP_USER_TYPES)
		return 0;
	return type;
}

void global_cache_flush(void)
{
	// Writes back and invalidates the caches of every processor, since dirty lines may sit in any
	// of them. Failure panics, as continuing could let the device read stale memory.
	if (wbinvd_on_all_cpus() != 0)
		panic("agpgart: timed out waiting for the other CPUs!\n");
}

// Each row holds MiB, entries, table page order and size register value. For 256 MiB: 65536 pages
// of 4 KiB, four bytes each, make 256 KiB, order 6. Rows run largest first, which the fallback in
// agp_generic_create_gatt_table relies on to step down.
const struct aper_size_info_16 agp3_generic_sizes[AGP_GENERIC_SIZES_ENTRIES] = {
	{4096, 1048576, 10, 0x000}, {2048, 524288, 9, 0x800}, {1024, 262144, 8, 0xc00}, {512, 131072, 7, 0xe00},
	{256, 65536, 6, 0xf00},     {128, 32768, 5, 0xf20},   {64, 16384, 4, 0xf30},   {32, 8192, 3, 0xf38},
	{16, 4096, 2, 0xf3c},       {8, 2048, 1, 0xf3e},      {4, 1024, 0, 0xf3f},
};

// Finds the row whose register value matches the hardware's current setting and makes it the
// current one, remembering it as previous_size too. Returns its MiB, or 0 with the bridge state
// untouched if no row matches.
int agp3_generic_fetch_size(void)
{
	u16 temp_size;
	pci_read_config_word(agp_bridge->dev, agp_bridge->capndx + AGPAPSIZE, &temp_size);
	auto *values = static_cast<const struct aper_size_info_16 *>(agp_bridge->driver->aperture_sizes);
	for (int i = 0; i < agp_bridge->driver->num_aperture_sizes; i++) {
		if (temp_size == values[i].size_value) {
			agp_bridge->previous_size = agp_bridge->current_size =
				const_cast<struct aper_size_info_16 *>(values + i);
			agp_bridge->aperture_size_idx = i;
			return values[i].size;
		}
	}
	return 0;
}

void agp3_generic_tlbflush(struct agp_memory *)
{
	u32 ctrl;
	pci_read_config_dword(agp_bridge->dev, agp_bridge->capndx + AGPCTRL, &ctrl);
	// Dropping the enable bit and then restoring the saved value flushes the GART TLB. A bit that
	// was already clear stays clear.
	pci_write_config_dword(agp_bridge->dev, agp_bridge->capndx + AGPCTRL, ctrl & ~AGPCTRL_GTLBEN);
	pci_write_config_dword(agp_bridge->dev, agp_bridge->capndx + AGPCTRL, ctrl);
}

// Needs the GATT in place, since it hands the table's bus address to the chipset. The size comes
// from current_size, which table creation may have lowered.
int agp3_generic_configure(void)
{
	auto *current_size = static_cast<const struct aper_size_info_16 *>(agp_bridge->current_size);
	agp_bridge->gart_bus_addr = static_cast<unsigned long>(pci_resource_start(agp_bridge->dev, 0));
	pci_write_config_word(agp_bridge->dev, agp_bridge->capndx + AGPAPSIZE, current_size->size_value);
	pci_write_config_dword(agp_bridge->dev, agp_bridge->capndx + AGPGARTLO,
			       static_cast<u32>(agp_bridge->gatt_bus_addr));
	u32 ctrl;
	pci_read_config_dword(agp_bridge->dev, agp_bridge->capndx + AGPCTRL, &ctrl);
	// Enabled last, so the aperture does not go live before its size and table address are
	// programmed.
	pci_write_config_dword(agp_bridge->dev, agp_bridge->capndx + AGPCTRL, ctrl | AGPCTRL_APERENB | AGPCTRL_GTLBEN);
	return 0;
}

void agp3_generic_cleanup(void)
{
	u32 ctrl;
	pci_read_config_dword(agp_bridge->dev, agp_bridge->capndx + AGPCTRL, &ctrl);
	// Clears only the aperture enable bit; the other control bits, GTLBEN included, keep their
	// values.
	pci_write_config_dword(agp_bridge->dev, agp_bridge->capndx + AGPCTRL, ctrl & ~AGPCTRL_APERENB);
}

EXPORT_SYMBOL(agp_memory_reserved);
EXPORT_SYMBOL(agp_gatt_table);
EXPORT_SYMBOL(agp_alloc_page_array);
EXPORT_SYMBOL(agp_free_key);
EXPORT_SYMBOL(agp_create_memory);
EXPORT_SYMBOL(agp_free_memory);
EXPORT_SYMBOL(agp_allocate_memory);
EXPORT_SYMBOL(agp_bind_memory);
EXPORT_SYMBOL(agp_unbind_memory);
EXPORT_SYMBOL(agp_num_entries);
EXPORT_SYMBOL(agp_generic_create_gatt_table);
EXPORT_SYMBOL(agp_generic_free_gatt_table);
EXPORT_SYMBOL(agp_generic_insert_memory);
EXPORT_SYMBOL(agp_generic_remove_memory);
EXPORT_SYMBOL(agp_generic_alloc_by_type);
EXPORT_SYMBOL(agp_generic_free_by_type);
EXPORT_SYMBOL(agp_generic_alloc_user);
EXPORT_SYMBOL(agp_generic_alloc_pages);
EXPORT_SYMBOL(agp_generic_alloc_page);
EXPORT_SYMBOL(agp_generic_destroy_pages);
EXPORT_SYMBOL(agp_generic_destroy_page);
EXPORT_SYMBOL(agp_generic_mask_memory);
EXPORT_SYMBOL(agp_generic_type_to_mask_type);
EXPORT_SYMBOL(global_cache_flush);
EXPORT_SYMBOL(agp3_generic_sizes);
EXPORT_SYMBOL(agp3_generic_fetch_size);
EXPORT_SYMBOL(agp3_generic_tlbflush);
EXPORT_SYMBOL(agp3_generic_configure);
EXPORT_SYMBOL(agp3_generic_cleanup);

} // extern "C"
