/*
 * Services around the page allocator: allocations by address and by exact
 * size, page fragments, boot-time hash tables, the suspend-time narrowing of
 * gfp_allowed_mask and the batch of the committed-memory counter.
 */
#include <varno/mutex.h>
#include <varno/suspend.h>
#include <varno/memory.h>
#include <varno/export.h>
#include <varno/page_services.h>
#include <varno/gfp.h>
#include <varno/notifier.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/mminit.h>
#include <varno/bootmem.h>
#include <varno/vmalloc.h>
#include <varno/topology.h>
#include <varno/cpumask.h>
#include <varno/smp.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <asm/pgtable_types.h>

extern "C" {
/* The buddy allocator's direct free of a whole block (no reference drop). */
void __free_pages_ok(struct page *page, unsigned int order);
}

namespace {

constexpr unsigned int order_for(unsigned long size)
{
	unsigned int order = 0;

	size = (size - 1) >> PAGE_SHIFT;
	while (size) {
		order++;
		size >>= 1;
	}
	return order;
}
static_assert(order_for(1) == 0 && order_for(4096) == 0 && order_for(4097) == 1 &&
	      order_for(5 * 4096) == 3);

constexpr unsigned int log2_floor(unsigned long long v)
{
	return 63 - (unsigned int)__builtin_clzll(v);
}

/*
 * No power of two fits above 2^63: a larger count (a boot option can ask for
 * one) stays at 2^63, which the table's maximum then brings down.
 */
constexpr unsigned long long round_up_pow2(unsigned long long v)
{
	if (v > 1ULL << 63)
		return 1ULL << 63;
	return v <= 1 ? 1 : 1ULL << (log2_floor(v - 1) + 1);
}
static_assert(round_up_pow2(1) == 1 && round_up_pow2(5) == 8 && round_up_pow2(8) == 8 &&
	      round_up_pow2(~0ULL) == 1ULL << 63);

constexpr unsigned long page_align(unsigned long size)
{
	return (size + PAGE_SIZE - 1) & PAGE_MASK;
}

} // namespace

extern "C" {

/*
 * Keep the pages that cover size and give the tail of the block back at
 * once: split into single pages first so each can go back on its own.
 */
void *make_alloc_exact(unsigned long addr, unsigned int order, size_t size)
{
	if (addr) {
		const unsigned long alloc_end = addr + (PAGE_SIZE << order);
		unsigned long used = addr + page_align(size);

		split_page(virt_to_page((void *)addr), order);
		for (; used < alloc_end; used += PAGE_SIZE)
			free_page(used);
	}
	return (void *)addr;
}

void *alloc_pages_exact(size_t size, gfp_t gfp_mask)
{
	const unsigned int order = order_for(size);

	return make_alloc_exact(__get_free_pages(gfp_mask, order), order, size);
}

void *alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp_mask)
{
	const unsigned int order = order_for(size);

	if (nid == NUMA_NO_NODE)
		nid = numa_mem_id();
	struct page *p = __alloc_pages_nodemask(gfp_mask, order, node_zonelist(nid, gfp_mask), nullptr);
	if (!p)
		return nullptr;
	return make_alloc_exact((unsigned long)page_address(p), order, size);
}

void free_pages_exact(void *virt, size_t size)
{
	unsigned long addr = (unsigned long)virt;
	const unsigned long end = addr + page_align(size);

	for (; addr < end; addr += PAGE_SIZE)
		free_page(addr);
}

} // extern "C"

/* Page fragments. */

namespace {

constexpr unsigned int PAGE_FRAG_CACHE_MAX_ORDER = 3;
constexpr unsigned int PAGE_FRAG_CACHE_MAX_SIZE = PAGE_SIZE << PAGE_FRAG_CACHE_MAX_ORDER;
static_assert(PAGE_FRAG_CACHE_MAX_SIZE == 32768);

/* The reserves leave all ones in index of a page they hand out. */
bool page_from_reserves(const struct page *page)
{
	return page->index == ~0UL;
}

struct page *page_frag_refill(struct page_frag_cache *nc, gfp_t gfp_mask)
{
	/*
	 * A 32 KiB block is worth a try but not worth reclaim or the
	 * reserves: a single page will do if it is not there.
	 */
	const gfp_t large = gfp_mask | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY | __GFP_NOMEMALLOC;
	struct page *page = alloc_pages_node(NUMA_NO_NODE, large, PAGE_FRAG_CACHE_MAX_ORDER);

	nc->size = (u16)PAGE_FRAG_CACHE_MAX_SIZE;
	if (!page) {
		page = alloc_pages_node(NUMA_NO_NODE, gfp_mask, 0);
		nc->size = (u16)PAGE_SIZE;
	}
	nc->va = page ? page_address(page) : nullptr;
	return page;
}

} // namespace

extern "C" {

void *__alloc_page_frag(struct page_frag_cache *nc, unsigned int fragsz, gfp_t gfp_mask)
{
	struct page *page;
	unsigned int size;
	long offset;
	bool refilled = false;

	if (!nc->va) {
refill:
		refilled = true;
		page = page_frag_refill(nc, gfp_mask);
		if (!page)
			return nullptr;
		size = nc->size;
		/* The cache owns size references; each fragment takes one of them. */
		page_ref_add(page, (int)size - 1);
		nc->pfmemalloc = page_from_reserves(page);
		nc->pagecnt_bias = size;
		nc->offset = (u16)size;
	}

	offset = (long)nc->offset - (long)fragsz;
	if (offset < 0) {
		page = virt_to_page(nc->va);
		/* Fragments still out hold the block: start a new one. */
		if (!page_ref_sub_and_test(page, (int)nc->pagecnt_bias))
			goto refill;
		/*
		 * Every fragment came back. A block from the emergency reserves
		 * goes back too: reused, it would mark every later buffer carved
		 * from it as reserve memory long after the shortage ended, and
		 * ordinary sockets drop those. A new block says afresh where it
		 * came from; one taken just now already has, and giving it back
		 * for a fragment larger than it would only take another alike,
		 * round and round while the shortage lasts.
		 */
		if (unlikely(nc->pfmemalloc) && !refilled) {
			__free_pages_ok(page, compound_order(page));
			goto refill;
		}
		/* Reuse the block from the top. */
		size = nc->size;
		set_page_count(page, (int)size);
		nc->pagecnt_bias = size;
		offset = (long)size - (long)fragsz;
		if (offset < 0) {
			/* Larger than the whole block: nothing sensible to carve. */
			nc->offset = (u16)size;
			return nullptr;
		}
	}

	nc->pagecnt_bias--;
	nc->offset = (u16)offset;
	return (char *)nc->va + offset;
}

void __free_page_frag(void *addr)
{
	struct page *page = compound_head(virt_to_page(addr));

	if (put_page_testzero(page))
		__free_pages_ok(page, compound_order(page));
}

} // extern "C"

/* Boot-time hash tables. */

extern "C" {
/* Late boot hash tables spread over the nodes through virtually contiguous memory. */
constinit int hashdist = HASHDIST_DEFAULT;
}

static int __init set_hashdist(char *str)
{
	if (!str)
		return 0;
	hashdist = (int)simple_strtoul(str, &str, 0);
	return 1;
}
__setup("hashdist=", set_hashdist);

extern "C" void *__init alloc_large_system_hash(const char *tablename, unsigned long bucketsize,
						unsigned long numentries, int scale, int flags,
						unsigned int *_hash_shift, unsigned int *_hash_mask,
						unsigned long low_limit, unsigned long high_limit)
{
	unsigned long long max = high_limit;
	unsigned long size = 0;
	unsigned int log2qty;
	void *table = nullptr;

	if (!numentries) {
		/* One bucket per 2^scale bytes of kernel-usable memory, counted in whole MiB. */
		numentries = (nr_kernel_pages + 255) & ~255UL;
		if (scale > PAGE_SHIFT)
			numentries >>= (scale - PAGE_SHIFT);
		else
			numentries <<= (PAGE_SHIFT - scale);

		if (flags & HASH_SMALL) {
			/* Sub-page tables only make sense from boot memory. */
			WARN_ON(!(flags & HASH_EARLY));
			if (!(numentries >> *_hash_shift))
				numentries = 1UL << *_hash_shift;
		} else if (numentries * bucketsize < PAGE_SIZE) {
			numentries = PAGE_SIZE / bucketsize;
		}
	}
	/* A bucket larger than a page, or no memory counted yet, still gets one entry. */
	if (!numentries)
		numentries = 1;
	numentries = (unsigned long)round_up_pow2(numentries);

	/* At most a sixteenth of memory, and never 2^31 entries or more. */
	if (max == 0)
		max = ((unsigned long long)nr_all_pages << PAGE_SHIFT) / 16 / bucketsize;
	if (max > 0x80000000ULL)
		max = 0x80000000ULL;
	if (numentries < low_limit)
		numentries = low_limit;
	if (numentries > max)
		numentries = (unsigned long)max;
	if (!numentries)
		numentries = 1;

	log2qty = log2_floor(numentries);
	do {
		size = bucketsize << log2qty;
		if (flags & HASH_EARLY)
			table = memblock_virt_alloc_nopanic(size, 0);
		else if (hashdist)
			table = __vmalloc(size, GFP_ATOMIC, PAGE_KERNEL);
		else if (order_for(size) < MAX_ORDER)
			table = alloc_pages_exact(size, GFP_ATOMIC);
	} while (!table && size > PAGE_SIZE && --log2qty);

	if (!table)
		panic("Failed to allocate %s hash table\n", tablename);

	pr_info("%s hash table entries: %ld (order: %d, %lu bytes)\n", tablename, 1L << log2qty,
		(int)log2_floor(size) - PAGE_SHIFT, size);
	if (_hash_shift)
		*_hash_shift = log2qty;
	if (_hash_mask)
		*_hash_mask = (1U << log2qty) - 1;
	return table;
}

/* Suspend and hibernation: no I/O or file-system reclaim while devices sleep. */

extern "C" {
constinit gfp_t saved_gfp_mask;

/* Both run under the system-sleep mutex. */
void pm_restrict_gfp_mask(void)
{
	WARN_ON(!mutex_is_locked(&pm_mutex));
	WARN_ON(saved_gfp_mask);
	saved_gfp_mask = gfp_allowed_mask;
	gfp_allowed_mask &= ~(__GFP_IO | __GFP_FS);
}

void pm_restore_gfp_mask(void)
{
	WARN_ON(!mutex_is_locked(&pm_mutex));
	if (saved_gfp_mask) {
		gfp_allowed_mask = saved_gfp_mask;
		saved_gfp_mask = 0;
	}
}

bool pm_suspended_storage(void)
{
	return (gfp_allowed_mask & (__GFP_IO | __GFP_FS)) != (__GFP_IO | __GFP_FS);
}

/* Batch of the per-CPU committed-address-space counter. */
constinit s32 vm_committed_as_batch = 32;

void mm_compute_batch(void)
{
	const s32 nr = (s32)num_present_cpus();
	const s32 batch = nr * 2 > 32 ? nr * 2 : 32;
	unsigned long long memsized = (totalram_pages / (unsigned long)nr) / 256;

	if (memsized > 0x7fffffffULL)
		memsized = 0x7fffffffULL;
	vm_committed_as_batch = (s32)memsized > batch ? (s32)memsized : batch;
}

int mm_compute_batch_notifier(struct notifier_block *self, unsigned long action, void *arg)
{
	switch (action) {
	case MEM_ONLINE:
	case MEM_OFFLINE:
		mm_compute_batch();
		break;
	default:
		break;
	}
	return NOTIFIER_RESULT_OK;
}

/* The batch follows the memory size: recompute it whenever memory comes or goes. */
static struct notifier_block mm_compute_batch_nb = {
	.notifier_call = mm_compute_batch_notifier,
	.next = nullptr,
	.priority = 10,
};

int __init mm_compute_batch_init(void)
{
	mm_compute_batch();
	register_memory_notifier(&mm_compute_batch_nb);
	return 0;
}
} // extern "C"
__initcall(mm_compute_batch_init);

EXPORT_SYMBOL(alloc_pages_exact);
EXPORT_SYMBOL(free_pages_exact);
EXPORT_SYMBOL(__alloc_page_frag);
EXPORT_SYMBOL(__free_page_frag);
