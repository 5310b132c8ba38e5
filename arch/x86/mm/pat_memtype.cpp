/*
 * Memory-type reservations. Two mappings of one physical range with
 * different cache modes can corrupt data, so every non-default cache mode
 * asked for a range is recorded and checked against earlier requests. RAM
 * pages keep their type in their page flags (one reservation at a time);
 * everything else lives in the interval tree of pat_rbtree.cpp.
 */
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <asm/mtrr.h>
#include <asm/pat.h>
#include <asm/setup.h>
#include "pat_internal.h"
#include <varno/atomic.h>

extern "C" int ioremap_change_attr(unsigned long vaddr, unsigned long size,
				   enum page_cache_mode pcm);

int pat_debug_enable;

#define dprintk(fmt, ...)                                                      \
	do {                                                                   \
		if (pat_debug_enable)                                          \
			pr_info("x86/PAT: " fmt, ##__VA_ARGS__);               \
	} while (0)

DEFINE_MUTEX(memtype_lock);

extern "C" int pat_debug_setup(char *str)
{
	pat_debug_enable = 1;
	return 0;
}
__setup("debugpat", pat_debug_setup);

extern "C" const char *cattr_name(enum page_cache_mode pcm)
{
	switch (pcm) {
	case _PAGE_CACHE_MODE_UC:       return "uncached";
	case _PAGE_CACHE_MODE_UC_MINUS: return "uncached-minus";
	case _PAGE_CACHE_MODE_WB:       return "write-back";
	case _PAGE_CACHE_MODE_WC:       return "write-combining";
	case _PAGE_CACHE_MODE_WT:       return "write-through";
	case _PAGE_CACHE_MODE_WP:       return "write-protected";
	default:                        return "broken";
	}
}

/* The legacy ISA hole is always write-back and never recorded. */
static bool is_untracked_pat_range(u64 start, u64 end)
{
	return start >= 0xa0000 && end <= 0x100000;
}

/*
 * The type of a RAM page, in two page flags:
 *   neither: WB, PG_arch_1: WC, PG_uncached: UC-, both: WT.
 */
#define _PGMT_WB    0UL
#define _PGMT_WC    (1UL << PG_arch_1)
#define _PGMT_UC_MINUS (1UL << PG_uncached)
#define _PGMT_WT    ((1UL << PG_uncached) | (1UL << PG_arch_1))
#define _PGMT_MASK  ((1UL << PG_uncached) | (1UL << PG_arch_1))

static enum page_cache_mode get_page_memtype(struct page *pg)
{
	const unsigned long pg_flags = AtomicRef(pg->flags).load(MemoryOrder::Relaxed) & _PGMT_MASK;

	if (pg_flags == _PGMT_WB)
		return _PAGE_CACHE_MODE_WB;
	if (pg_flags == _PGMT_WC)
		return _PAGE_CACHE_MODE_WC;
	if (pg_flags == _PGMT_UC_MINUS)
		return _PAGE_CACHE_MODE_UC_MINUS;
	return _PAGE_CACHE_MODE_WT;
}

static void set_page_memtype(struct page *pg, enum page_cache_mode memtype)
{
	unsigned long memtype_flags;

	switch (memtype) {
	case _PAGE_CACHE_MODE_WC:       memtype_flags = _PGMT_WC; break;
	case _PAGE_CACHE_MODE_UC_MINUS: memtype_flags = _PGMT_UC_MINUS; break;
	case _PAGE_CACHE_MODE_WT:       memtype_flags = _PGMT_WT; break;
	default:                        memtype_flags = _PGMT_WB; break;
	}

	/* Other flag bits of the page may change under us: swap the whole word. */
	unsigned long old_flags = AtomicRef(pg->flags).load(MemoryOrder::Relaxed);
	unsigned long new_flags;
	do {
		new_flags = (old_flags & ~_PGMT_MASK) | memtype_flags;
	} while (!AtomicRef(pg->flags).compare_exchange(old_flags, new_flags,
							MemoryOrder::SeqCst, MemoryOrder::Relaxed));
}

/* Whether a WB request may really be write-back: only if the MTRRs say so for all of it. */
static enum page_cache_mode pat_x_mtrr_type(u64 start, u64 end, enum page_cache_mode req_type)
{
	if (req_type == _PAGE_CACHE_MODE_WB) {
		u8 uniform;

		if (mtrr_type_lookup(start, end, &uniform) != MTRR_TYPE_WRBACK)
			return _PAGE_CACHE_MODE_UC_MINUS;
		return _PAGE_CACHE_MODE_WB;
	}
	return req_type;
}

struct pagerange_state {
	unsigned long cur_pfn;
	int ram;
	int not_ram;
};

static int pagerange_is_ram_callback(unsigned long initial_pfn, unsigned long total_nr_pages,
				     void *arg)
{
	auto *state = static_cast<struct pagerange_state *>(arg);

	state->not_ram |= initial_pfn > state->cur_pfn;
	state->ram |= total_nr_pages > 0;
	state->cur_pfn = initial_pfn + total_nr_pages;
	return state->ram && state->not_ram;
}

/* 1: all RAM, 0: no RAM, -1: both. The first 1 MiB never counts as RAM. */
extern "C" int pat_pagerange_is_ram(resource_size_t start, resource_size_t end)
{
	unsigned long start_pfn = start >> PAGE_SHIFT;
	const unsigned long end_pfn = (end + PAGE_SIZE - 1) >> PAGE_SHIFT;
	struct pagerange_state state = { start_pfn, 0, 0 };

	if (start_pfn < (1UL << (20 - PAGE_SHIFT)))
		start_pfn = 1UL << (20 - PAGE_SHIFT);
	if (start_pfn >= end_pfn)
		return 0;
	if (walk_system_ram_range(start_pfn, end_pfn - start_pfn, &state,
				  pagerange_is_ram_callback) == 1)
		return -1;
	return state.ram ? 1 : 0;
}

/* RAM types are not counted: a page holds one non-WB reservation at a time. */
static int reserve_ram_pages_type(u64 start, u64 end, enum page_cache_mode req_type,
				  enum page_cache_mode *new_type)
{
	if (req_type == _PAGE_CACHE_MODE_WP) {
		if (new_type)
			*new_type = _PAGE_CACHE_MODE_UC_MINUS;
		return -EINVAL;
	}
	if (req_type == _PAGE_CACHE_MODE_UC) {
		/* UC would break the direct map's speculative accesses: UC- is as good here. */
		WARN_ON_ONCE(1);
		req_type = _PAGE_CACHE_MODE_UC_MINUS;
	}

	for (u64 pfn = start >> PAGE_SHIFT; pfn < (end >> PAGE_SHIFT); ++pfn) {
		const enum page_cache_mode type = get_page_memtype(pfn_to_page(pfn));

		if (type != _PAGE_CACHE_MODE_WB) {
			pr_info("x86/PAT: reserve_ram_pages_type failed [mem %#010Lx-%#010Lx], track 0x%x, req 0x%x\n",
				(unsigned long long)start, (unsigned long long)(end - 1), type, req_type);
			if (new_type)
				*new_type = type;
			return -EBUSY;
		}
	}

	if (new_type)
		*new_type = req_type;
	for (u64 pfn = start >> PAGE_SHIFT; pfn < (end >> PAGE_SHIFT); ++pfn)
		set_page_memtype(pfn_to_page(pfn), req_type);
	return 0;
}

static int free_ram_pages_type(u64 start, u64 end)
{
	for (u64 pfn = start >> PAGE_SHIFT; pfn < (end >> PAGE_SHIFT); ++pfn)
		set_page_memtype(pfn_to_page(pfn), _PAGE_CACHE_MODE_WB);
	return 0;
}

extern "C" int reserve_memtype(u64 start, u64 end, enum page_cache_mode req_type,
			       enum page_cache_mode *new_type)
{
	BUG_ON(start >= end);

	if (!pat_enabled()) {
		/* Without PAT the request is what the entry bits give. */
		if (new_type)
			*new_type = req_type;
		return 0;
	}
	if (is_untracked_pat_range(start, end)) {
		if (new_type)
			*new_type = _PAGE_CACHE_MODE_WB;
		return 0;
	}

	const enum page_cache_mode actual_type = pat_x_mtrr_type(start, end, req_type);
	if (new_type)
		*new_type = actual_type;

	const int is_range_ram = pat_pagerange_is_ram(start, end);
	if (is_range_ram == 1) {
		/* Checking every page and setting their types is one step for racing requests. */
		MutexGuard guard(memtype_lock);
		return reserve_ram_pages_type(start, end, req_type, new_type);
	}
	if (is_range_ram < 0)
		return -EINVAL;

	auto *new_entry = static_cast<struct memtype *>(kzalloc(sizeof(struct memtype), GFP_KERNEL));
	if (!new_entry)
		return -ENOMEM;
	new_entry->start = start;
	new_entry->end = end;
	new_entry->type = actual_type;

	mutex_lock(&memtype_lock);
	const int err = rbt_memtype_check_insert(new_entry, new_type);
	if (err) {
		pr_info("x86/PAT: reserve_memtype failed [mem %#010Lx-%#010Lx], track %s, req %s\n",
			(unsigned long long)start, (unsigned long long)(end - 1),
			cattr_name(new_entry->type), cattr_name(req_type));
		kfree(new_entry);
		mutex_unlock(&memtype_lock);
		return err;
	}
	mutex_unlock(&memtype_lock);

	dprintk("reserve_memtype added [mem %#010Lx-%#010Lx], track %s, req %s, ret %s\n",
		(unsigned long long)start, (unsigned long long)(end - 1),
		cattr_name(new_entry->type), cattr_name(req_type),
		new_type ? cattr_name(*new_type) : "-");
	return 0;
}

extern "C" int free_memtype(u64 start, u64 end)
{
	if (!pat_enabled())
		return 0;
	if (is_untracked_pat_range(start, end))
		return 0;

	const int is_range_ram = pat_pagerange_is_ram(start, end);
	if (is_range_ram == 1)
		return free_ram_pages_type(start, end);
	if (is_range_ram < 0)
		return -EINVAL;

	mutex_lock(&memtype_lock);
	struct memtype *entry = rbt_memtype_erase(start, end);
	mutex_unlock(&memtype_lock);

	if (IS_ERR(entry)) {
		pr_info("x86/PAT: %s:%d freeing invalid memtype [mem %#010Lx-%#010Lx]\n",
			current->comm, current->pid, (unsigned long long)start,
			(unsigned long long)(end - 1));
		return -EINVAL;
	}
	kfree(entry);
	dprintk("free_memtype request [mem %#010Lx-%#010Lx]\n", (unsigned long long)start,
		(unsigned long long)(end - 1));
	return 0;
}

extern "C" enum page_cache_mode lookup_memtype(u64 paddr)
{
	enum page_cache_mode rettype = _PAGE_CACHE_MODE_WB;

	if (is_untracked_pat_range(paddr, paddr + PAGE_SIZE))
		return rettype;
	if (pat_pagerange_is_ram(paddr, paddr + PAGE_SIZE))
		return get_page_memtype(pfn_to_page(paddr >> PAGE_SHIFT));

	MutexGuard guard(memtype_lock);
	struct memtype *entry = rbt_memtype_lookup(paddr);
	rettype = entry ? entry->type : _PAGE_CACHE_MODE_UC_MINUS;
	return rettype;
}

extern "C" bool is_new_memtype_allowed(u64 paddr, unsigned long size, enum page_cache_mode pcm,
				       enum page_cache_mode new_pcm)
{
	/* The ISA range is always write-back and fine for any request. */
	if (is_untracked_pat_range(paddr, paddr + size))
		return true;
	/* Whoever asked for an uncached kind of mapping must not get a cached one. */
	if ((pcm == _PAGE_CACHE_MODE_UC_MINUS && new_pcm == _PAGE_CACHE_MODE_WB) ||
	    (pcm == _PAGE_CACHE_MODE_WC && new_pcm == _PAGE_CACHE_MODE_WB) ||
	    (pcm == _PAGE_CACHE_MODE_WT && new_pcm == _PAGE_CACHE_MODE_WB) ||
	    (pcm == _PAGE_CACHE_MODE_WT && new_pcm == _PAGE_CACHE_MODE_WC))
		return false;
	return true;
}

extern "C" int kernel_map_sync_memtype(u64 base, unsigned long size, enum page_cache_mode pcm)
{
	const u64 direct_map_end = __pa(high_memory) - 1;

	if (base > direct_map_end)
		return 0;
	if (!page_is_ram(base >> PAGE_SHIFT))
		return 0;

	/* The direct map ends inside the range: change only what it maps. */
	unsigned long id_sz = (direct_map_end + 1 - base) < size ? direct_map_end + 1 - base : size;

	if (ioremap_change_attr((unsigned long)__va(base), id_sz, pcm) < 0) {
		pr_info("x86/PAT: %s:%d ioremap_change_attr failed %s for [mem %#010Lx-%#010Lx]\n",
			current->comm, current->pid, cattr_name(pcm), (unsigned long long)base,
			(unsigned long long)(base + size - 1));
		return -EINVAL;
	}
	return 0;
}

extern "C" int io_reserve_memtype(resource_size_t start, resource_size_t end,
				  enum page_cache_mode *type)
{
	const resource_size_t size = end - start;
	const enum page_cache_mode req_type = *type;
	enum page_cache_mode new_type;

	/* The driver's range: the tracker takes a start below the end as given. */
	if (end <= start)
		return -EINVAL;
	WARN_ON_ONCE(iomem_map_sanity_check(start, size));

	int ret = reserve_memtype(start, end, req_type, &new_type);
	if (ret)
		return ret;

	if (!is_new_memtype_allowed(start, size, req_type, new_type) ||
	    kernel_map_sync_memtype(start, size, new_type) < 0) {
		free_memtype(start, end);
		return -EBUSY;
	}
	*type = new_type;
	return 0;
}

extern "C" void io_free_memtype(resource_size_t start, resource_size_t end)
{
	free_memtype(start, end);
}

extern "C" int arch_io_reserve_memtype_wc(resource_size_t start, resource_size_t size)
{
	enum page_cache_mode type = _PAGE_CACHE_MODE_WC;

	return io_reserve_memtype(start, start + size, &type);
}
EXPORT_SYMBOL(arch_io_reserve_memtype_wc);

extern "C" void arch_io_free_memtype_wc(resource_size_t start, resource_size_t size)
{
	io_free_memtype(start, start + size);
}
EXPORT_SYMBOL(arch_io_free_memtype_wc);
