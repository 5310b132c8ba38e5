/*
 * Boot-time memory blocks (see include/varno/memblock.h).
 *
 * Each list is an array of regions sorted by base, never overlapping, with
 * touching neighbours of equal node and flags always merged. An empty list
 * holds one zero-size placeholder so cnt is never 0. The arrays start out
 * static (usable before any allocator) and double on demand once
 * memblock_allow_resize() says the ranges that must not be overwritten are
 * all recorded.
 *
 * The registry has no lock: at boot it runs on the boot processor alone and
 * afterwards memory hotplug serialises its writers.
 */
#include <varno/memblock.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <asm/page.h>

// The all-ones address stands for "no limit" in current_limit, for the open end of the last gap in
// type_gap() and for "limit never reached" in find_max_addr().
#define PHYS_ADDR_MAX (~(phys_addr_t)0)

extern "C" {

// Constant-initialised storage, so both lists work before any constructor or allocator has run.
// memblock_double_array() compares against these two arrays because they must never be given back
// as if they had been allocated.
constinit struct memblock_region memblock_memory_init_regions[INIT_MEMBLOCK_REGIONS];
constinit struct memblock_region memblock_reserved_init_regions[INIT_MEMBLOCK_REGIONS];

// Both lists start with cnt 1 over zeroed storage, so entry 0 already is the zero-size placeholder
// that memblock_add_range() overwrites on the first add.
constinit struct memblock memblock = {
	.bottom_up = false,
	.current_limit = PHYS_ADDR_MAX,
	.memory = { 1, INIT_MEMBLOCK_REGIONS, 0, memblock_memory_init_regions },
	.reserved = { 1, INIT_MEMBLOCK_REGIONS, 0, memblock_reserved_init_regions },
};

constinit int memblock_debug;
/* Not static: the host tests put the registry back into its boot state. */
constinit int memblock_can_resize;
// These two record whether the current array of each list came from the slab allocator, which
// decides how memblock_double_array() releases it when the list grows again.
constinit int memblock_memory_in_slab;
constinit int memblock_reserved_in_slab;
// Set by memblock_mark_mirror(). From then on choose_memblock_flags() makes allocations ask for
// mirrored memory first.
constinit bool system_has_some_mirror;

} // extern "C"

// The arguments sit inside the if, so they are evaluated only while debugging is on; they must not
// have side effects the code relies on.
#define memblock_dbg(fmt, ...)                                                 \
	do {                                                                   \
		if (memblock_debug)                                            \
			pr_info(fmt, ##__VA_ARGS__);                           \
	} while (0)

// A macro and not a function, so that it yields the return address of the public function it is
// expanded in, and the log names that function's caller.
#define CALLER_ADDR ((void *)__builtin_return_address(0))

namespace {

using ull = unsigned long long;

const char *memblock_type_name(const struct memblock_type *type)
{
	if (type == &memblock.memory)
		return "memory";
	if (type == &memblock.reserved)
		return "reserved";
	return "unknown";
}

/* Keeps base + size from wrapping past the top of the address space. */
inline phys_addr_t memblock_cap_size(phys_addr_t base, phys_addr_t *size)
{
	// Also lowers the caller's size, so later uses see the capped value. With base at
	// PHYS_ADDR_MAX - 0xfff and a size of 0x2000, the size becomes 0xfff. Passing PHYS_ADDR_MAX as
	// size therefore means "everything from base up".
	return *size = min(*size, PHYS_ADDR_MAX - base);
}

// Ranges are half open, so touching ones do not overlap: for 0x1000+0x1000 and 0x2000+0x1000 the
// second test is 0x2000 < 0x2000, which fails.
inline bool memblock_addrs_overlap(phys_addr_t base1, phys_addr_t size1, phys_addr_t base2,
				   phys_addr_t size2)
{
	return base1 < base2 + size2 && base2 < base1 + size1;
}

inline unsigned long choose_memblock_flags()
{
	return system_has_some_mirror ? MEMBLOCK_MIRROR : MEMBLOCK_NONE;
}

// Drops entry r by sliding the later ones down, so any index above r is stale afterwards. Callers
// that remove several entries walk from the highest index down.
void memblock_remove_region(struct memblock_type *type, unsigned long r)
{
	// Must come before the memmove, which overwrites this entry's size.
	type->total_size -= type->regions[r].size;
	memmove(&type->regions[r], &type->regions[r + 1],
		(type->cnt - (r + 1)) * sizeof(type->regions[r]));
	type->cnt--;

	// The last real region is gone: put the placeholder back, since memblock_search() and
	// memblock_end_of_DRAM() rely on at least one entry.
	if (type->cnt == 0) {
		WARN_ON(type->total_size != 0);
		type->cnt = 1;
		type->regions[0] = { 0, 0, MEMBLOCK_NONE, MAX_NUMNODES };
	}
}

// Opens a slot at idx and fills it. The caller picks an idx that keeps the list sorted and has
// made room beforehand; nothing is grown or merged here. Pointers to entries at or after idx refer
// to different regions afterwards.
void memblock_insert_region(struct memblock_type *type, int idx, phys_addr_t base,
			    phys_addr_t size, int nid, unsigned long flags)
{
	struct memblock_region *rgn = &type->regions[idx];

	BUG_ON(type->cnt >= type->max);
	memmove(rgn + 1, rgn, (type->cnt - idx) * sizeof(*rgn));
	*rgn = { base, size, flags, nid };
	type->cnt++;
	type->total_size += size;
}

// Joins touching neighbours whose node and flags match. total_size stays as it is, because the
// bytes only move from one entry to another.
void memblock_merge_regions(struct memblock_type *type)
{
	unsigned long i = 0;

	// cnt is at least 1, so cnt - 1 cannot wrap below zero.
	while (i < type->cnt - 1) {
		struct memblock_region *this_rgn = &type->regions[i];
		struct memblock_region *next = &type->regions[i + 1];

		if (this_rgn->base + this_rgn->size != next->base || this_rgn->nid != next->nid ||
		    this_rgn->flags != next->flags) {
			// Two regions that overlap mean the list is already corrupt.
			BUG_ON(this_rgn->base + this_rgn->size > next->base);
			i++;
			continue;
		}
		// i is not advanced after a merge, so the grown region is compared with its new neighbour
		// too. Three touching regions of 0x1000 bytes collapse into one of 0x3000 while i stays 0.
		this_rgn->size += next->size;
		memmove(next, next + 1, (type->cnt - (i + 2)) * sizeof(*next));
		type->cnt--;
	}
}

/*
 * Grow a full list. Before the slab allocator exists the new array comes
 * from memblock itself; for "reserved" it must then avoid the range being
 * reserved right now, which the caller passes in as the new area.
 */
int memblock_double_array(struct memblock_type *type, phys_addr_t new_area_start,
			  phys_addr_t new_area_size)
{
	// Until resizing is allowed, a full list is an error; memblock_add_range() and
	// memblock_isolate_range() turn this into -ENOMEM.
	if (!memblock_can_resize)
		return -1;

	phys_addr_t old_size = type->max * sizeof(struct memblock_region);
	phys_addr_t new_size = old_size << 1;
	// The page-rounded sizes are what gets reserved and later freed in memblock; both must be
	// derived the same way or part of an old array would stay reserved.
	phys_addr_t old_alloc_size = PAGE_ALIGN(old_size);
	phys_addr_t new_alloc_size = PAGE_ALIGN(new_size);
	int *in_slab = type == &memblock.memory ? &memblock_memory_in_slab
						 : &memblock_reserved_in_slab;
	bool use_slab = slab_is_available();
	struct memblock_region *new_array;
	phys_addr_t addr;

	if (use_slab) {
		new_array = static_cast<struct memblock_region *>(__kmalloc(new_size, GFP_KERNEL));
		addr = new_array ? __pa(new_array) : 0;
	} else {
		// Growing "memory" reserves nothing else at the same time, so there is no area to avoid
		// and the first search covers everything up to current_limit.
		if (type != &memblock.reserved)
			new_area_start = new_area_size = 0;
		// Looks above the area being reserved first, and below it only if that fails. Either way
		// the new array cannot overlap a range that is not yet on the reserved list.
		addr = memblock_find_in_range(new_area_start + new_area_size, memblock.current_limit,
					      new_alloc_size, PAGE_SIZE);
		if (!addr && new_area_size)
			addr = memblock_find_in_range(0, min(new_area_start, memblock.current_limit),
						      new_alloc_size, PAGE_SIZE);
		new_array = addr ? static_cast<struct memblock_region *>(__va(addr)) : nullptr;
	}
	if (!addr) {
		pr_err("memblock: Failed to double %s array from %ld to %ld entries !\n",
		       memblock_type_name(type), (long)type->max, (long)type->max * 2);
		return -1;
	}

	memblock_dbg("memblock: %s is doubled to %ld at [%#010llx-%#010llx]",
		     memblock_type_name(type), (long)type->max * 2, (ull)addr,
		     (ull)(addr + new_size - 1));

	// The copy has to be complete before type->regions is switched, because the memblock_free()
	// and memblock_reserve() calls further down may edit this very list.
	memcpy(new_array, type->regions, old_size);
	memset(new_array + type->max, 0, old_size);
	struct memblock_region *old_array = type->regions;
	type->regions = new_array;
	type->max <<= 1;

	// in_slab still describes the old array here, which is why it is updated only at the end. An
	// old array from memblock is un-reserved, one from slab is freed there, and the static ones
	// are left alone.
	if (*in_slab)
		kfree(old_array);
	else if (old_array != memblock_memory_init_regions &&
		 old_array != memblock_reserved_init_regions)
		memblock_free(__pa(old_array), old_alloc_size);

	/* The new array is in use from here on: losing track of it would let it be handed out. */
	if (!use_slab)
		BUG_ON(memblock_reserve(addr, new_alloc_size));

	*in_slab = use_slab;
	return 0;
}

/* Index of the region holding addr, or -1. The placeholder (size 0) never matches. */
int memblock_search(const struct memblock_type *type, phys_addr_t addr)
{
	// Binary search, which depends on the list being sorted and free of overlaps. The body runs
	// before the test, so it needs cnt to be at least 1. For the placeholder, left becomes 1 at
	// once and the loop ends.
	unsigned int left = 0, right = type->cnt;

	do {
		unsigned int mid = (right + left) / 2;

		if (addr < type->regions[mid].base)
			right = mid;
		else if (addr >= type->regions[mid].base + type->regions[mid].size)
			left = mid + 1;
		else
			return (int)mid;
	} while (left < right);
	return -1;
}

/* Whether the region is to be skipped by a range iterator with these filters. */
inline bool memblock_skip_region(const struct memblock_region *m, int nid, unsigned long flags)
{
	// NUMA_NO_NODE accepts regions of every node.
	if (nid != NUMA_NO_NODE && nid != m->nid)
		return true;
	// The two flag filters work in opposite ways: MEMBLOCK_MIRROR narrows the walk to mirrored
	// regions, while no-map regions stay hidden unless MEMBLOCK_NOMAP is passed.
	if ((flags & MEMBLOCK_MIRROR) && !memblock_is_mirror(m))
		return true;
	if (memblock_is_nomap(m) && !(flags & MEMBLOCK_NOMAP))
		return true;
	return false;
}

inline u64 pack_idx(int idx_a, int idx_b)
{
	// The casts through u32 keep a -1 index from spreading into the other half. An idx_a of -1
	// with an idx_b of 0 packs to 0x00000000ffffffff, which reads back as -1 and differs from the
	// all-ones end marker.
	return (u64)(u32)idx_a | ((u64)(u32)idx_b << 32);
}

/* Gap j of a region array runs from the end of region j-1 to the base of region j. */
inline void type_gap(const struct memblock_type *type, int j, phys_addr_t *start, phys_addr_t *end)
{
	// j runs from 0 to cnt, one gap more than there are regions; for j == cnt the entry's address
	// is formed but not read. With one region 0x1000-0x2000, gap 0 is 0-0x1000 and gap 1 runs from
	// 0x2000 to the top. With only the placeholder, gap 0 is empty and gap 1 covers everything.
	const struct memblock_region *r = &type->regions[j];

	*start = j ? r[-1].base + r[-1].size : 0;
	*end = j < (int)type->cnt ? r->base : PHYS_ADDR_MAX;
}

/* Hand one found range to the caller; any output may be left out. */
inline void report_range(phys_addr_t start, phys_addr_t end, int nid, phys_addr_t *out_start,
			 phys_addr_t *out_end, int *out_nid)
{
	if (out_start)
		*out_start = start;
	if (out_end)
		*out_end = end;
	if (out_nid)
		*out_nid = nid;
}

// Cuts the memory list at both ends of the range so that the flag changes on exactly that range,
// then merges, since a region may now match its neighbour. If the cutting fails, no flag has been
// changed.
int memblock_setclr_flag(phys_addr_t base, phys_addr_t size, int set, unsigned long flag)
{
	struct memblock_type *type = &memblock.memory;
	int start_rgn, end_rgn;
	int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);

	if (ret)
		return ret;
	for (int i = start_rgn; i < end_rgn; i++) {
		if (set)
			type->regions[i].flags |= flag;
		else
			type->regions[i].flags &= ~flag;
	}
	memblock_merge_regions(type);
	return 0;
}

/* The offset at which the sum of memory region sizes reaches limit; all ones when it never does. */
phys_addr_t find_max_addr(phys_addr_t limit)
{
	for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
		const struct memblock_region *r = &memblock.memory.regions[i];

		// With regions 0-0x1000 and 0x4000-0x6000 and a limit of 0x1800, the first region uses up
		// 0x1000 and the remaining 0x800 gives 0x4800.
		if (limit <= r->size)
			return r->base + limit;
		limit -= r->size;
	}
	return PHYS_ADDR_MAX;
}

void memblock_dump(const struct memblock_type *type)
{
	pr_info(" %s.cnt  = 0x%lx\n", memblock_type_name(type), type->cnt);
	for (unsigned long idx = 0; idx < type->cnt; idx++) {
		const struct memblock_region *rgn = &type->regions[idx];
		char nid_buf[32] = "";

		// MAX_NUMNODES marks a region that has no node assigned, so no node is printed.
		if (rgn->nid != MAX_NUMNODES)
			snprintf(nid_buf, sizeof(nid_buf), " on node %d", rgn->nid);
		pr_info(" %s[%#x]\t[%#016llx-%#016llx], %#llx bytes%s flags: %#lx\n",
			memblock_type_name(type), (unsigned int)idx, (ull)rgn->base,
			(ull)(rgn->base + rgn->size - 1), (ull)rgn->size, nid_buf, rgn->flags);
	}
}

// Finds, reserves and zeroes a block and returns its virtual address, or null. Wishes are dropped
// one at a time: the node, then the lower bound, then mirroring. The upper bound is never relaxed.
void *memblock_virt_alloc_internal(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				   phys_addr_t max_addr, int nid)
{
	unsigned long flags = choose_memblock_flags();

	if (WARN_ONCE(nid == MAX_NUMNODES,
		      "Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n"))
		nid = NUMA_NO_NODE;

	/* Boot memory is meant for before the slab allocator; past that point, ask it. */
	if (WARN_ON_ONCE(slab_is_available()))
		return kmalloc_node(size, GFP_NOWAIT | __GFP_ZERO, nid);

	if (!align)
		align = MEMBLOCK_DEFAULT_ALIGN;
	if (max_addr > memblock.current_limit)
		max_addr = memblock.current_limit;

	phys_addr_t alloc;
again:
	alloc = memblock_find_in_range_node(size, align, min_addr, max_addr, nid, flags);
	if (alloc)
		goto done;
	if (nid != NUMA_NO_NODE) {
		alloc = memblock_find_in_range_node(size, align, min_addr, max_addr, NUMA_NO_NODE,
						    flags);
		if (alloc)
			goto done;
	}
	if (min_addr) {
		// Clearing min_addr also makes this branch false next time, so it is retried once. The
		// retry starts with the wanted node again.
		min_addr = 0;
		goto again;
	}
	if (flags & MEMBLOCK_MIRROR) {
		// By now min_addr is 0, so the retry without mirroring searches the whole range below
		// max_addr, the wanted node first.
		flags &= ~MEMBLOCK_MIRROR;
		pr_warn("Could not allocate %pap bytes of mirrored memory\n", &size);
		goto again;
	}
	return nullptr;

done:
	/* An unrecorded block would be handed out again: fail rather than return it. */
	if (memblock_reserve(alloc, size))
		return nullptr;
	void *ptr = __va(alloc);
	memset(ptr, 0, size);
	return ptr;
}

} // namespace

extern "C" {

/* ---- range editing ---- */

int memblock_add_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size, int nid,
		       unsigned long flags)
{
	bool insert = false;
	phys_addr_t obase = base;
	// end cannot wrap, and size is capped by the same call, so the growth code below sees the real
	// length.
	phys_addr_t end = base + memblock_cap_size(base, &size);
	int nr_new;
	unsigned long idx;

	if (!size)
		return 0;

	// An empty list is filled by overwriting the placeholder; inserting next to it would leave a
	// zero-size entry among the real ones. cnt is already 1.
	if (type->regions[0].size == 0) {
		WARN_ON(type->cnt != 1 || type->total_size);
		type->regions[0] = { base, size, flags, nid };
		type->total_size = size;
		return 0;
	}

	/*
	 * Two passes over the same walk: the first counts the holes the range
	 * fills and grows the array if needed, the second inserts them. Parts
	 * already present keep their node and flags.
	 */
repeat:
	base = obase;
	nr_new = 0;
	for (idx = 0; idx < type->cnt; idx++) {
		struct memblock_region *rgn = &type->regions[idx];
		phys_addr_t rbase = rgn->base;
		phys_addr_t rend = rbase + rgn->size;

		if (rbase >= end)
			break;
		if (rend <= base)
			continue;
		// The part from base to rbase is a hole. Adding 0x1000-0x4000 over an existing
		// 0x2000-0x3000 inserts 0x1000-0x2000 at index 0, and idx++ steps past it to the old
		// region. base then becomes 0x3000, and the tail 0x3000-0x4000 is inserted after the loop.
		if (rbase > base) {
			WARN_ON(nid != rgn->nid);
			WARN_ON(flags != rgn->flags);
			nr_new++;
			if (insert)
				memblock_insert_region(type, (int)idx++, base, rbase - base, nid, flags);
		}
		base = min(rend, end);
	}
	// Whatever lies past the last overlapping region. base equals end when that region reached the
	// end of the range, and then there is no tail.
	if (base < end) {
		nr_new++;
		if (insert)
			memblock_insert_region(type, (int)idx, base, end - base, nid, flags);
	}

	// The range is already fully present, which counts as success. There is no use count:
	// reserving a range twice still takes only one memblock_free() to release it.
	if (!nr_new)
		return 0;

	if (!insert) {
		// A loop because one doubling may not be enough, and because growing "reserved" from
		// memblock adds an entry for the new array itself. The counting pass inserted nothing, so
		// on failure none of the range has been added.
		while (type->cnt + nr_new > type->max)
			if (memblock_double_array(type, obase, size) < 0)
				return -ENOMEM;
		insert = true;
		// Starts from the first entry again: doubling replaces the array and may shift entries, so
		// the old idx and base cannot be reused.
		goto repeat;
	}
	memblock_merge_regions(type);
	return 0;
}

int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid)
{
	return memblock_add_range(&memblock.memory, base, size, nid, MEMBLOCK_NONE);
}

int memblock_add(phys_addr_t base, phys_addr_t size)
{
	memblock_dbg("memblock_add: [%#016llx-%#016llx] flags %#02lx %pF\n", (ull)base,
		     (ull)(base + size - 1), 0UL, CALLER_ADDR);
	// The node is not known yet; MAX_NUMNODES stands in until memblock_set_node() fills it in.
	return memblock_add_range(&memblock.memory, base, size, MAX_NUMNODES, MEMBLOCK_NONE);
}

// Splits regions so that none straddles base or end, and returns the covered entries as start_rgn
// up to but not including end_rgn. Callers then edit or remove whole entries. The split pieces
// would merge again, so callers that keep them run memblock_merge_regions() afterwards.
int memblock_isolate_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size,
			   int *start_rgn, int *end_rgn)
{
	phys_addr_t end = base + memblock_cap_size(base, &size);

	*start_rgn = *end_rgn = 0;
	if (!size)
		return 0;

	/* At most two splits below. */
	while (type->cnt + 2 > type->max)
		if (memblock_double_array(type, base, size) < 0)
			return -ENOMEM;

	for (int idx = 0; idx < (int)type->cnt; idx++) {
		struct memblock_region *rgn = &type->regions[idx];
		phys_addr_t rbase = rgn->base;
		phys_addr_t rend = rbase + rgn->size;

		if (rbase >= end)
			break;
		if (rend <= base)
			continue;

		if (rbase < base) {
			/* Split at base; the upper part is met again at the next index. */
			rgn->base = base;
			// For region 0x1000-0x5000 and range 0x2000-0x3000, this entry becomes 0x2000-0x5000
			// and 0x1000-0x2000 goes in at index 0. Index 1 is then cut at 0x3000 and looked at
			// again, giving start_rgn 1 and end_rgn 2.
			rgn->size -= base - rbase;
			// The insert below adds the same amount back, so a split leaves total_size unchanged.
			type->total_size -= base - rbase;
			memblock_insert_region(type, idx, rbase, base - rbase, rgn->nid, rgn->flags);
		} else if (rend > end) {
			/* Split at end; look at the lower part (now at idx) again. */
			rgn->base = end;
			rgn->size -= end - rbase;
			type->total_size -= end - rbase;
			memblock_insert_region(type, idx--, rbase, end - rbase, rgn->nid, rgn->flags);
		} else {
			// end_rgn is at least 1 once a region was found, so 0 means this is the first. If none
			// is found both stay 0 and the callers' loops do nothing.
			if (!*end_rgn)
				*start_rgn = idx;
			*end_rgn = idx + 1;
		}
	}
	return 0;
}

int memblock_remove_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size)
{
	int start_rgn, end_rgn;
	int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);

	if (ret)
		return ret;
	// From the top down, because each removal shifts the later entries and would spoil indices
	// still to come.
	for (int i = end_rgn - 1; i >= start_rgn; i--)
		memblock_remove_region(type, i);
	return 0;
}

int memblock_remove(phys_addr_t base, phys_addr_t size)
{
	return memblock_remove_range(&memblock.memory, base, size);
}

// Only takes the range off the reserved list, which makes it available to later searches. The
// contents are not touched, and parts that were not reserved are ignored.
int memblock_free(phys_addr_t base, phys_addr_t size)
{
	memblock_dbg("   memblock_free: [%#016llx-%#016llx] %pF\n", (ull)base,
		     (ull)(base + size - 1), CALLER_ADDR);
	return memblock_remove_range(&memblock.reserved, base, size);
}

int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
	memblock_dbg("memblock_reserve: [%#016llx-%#016llx] flags %#02lx %pF\n", (ull)base,
		     (ull)(base + size - 1), 0UL, CALLER_ADDR);
	return memblock_add_range(&memblock.reserved, base, size, MAX_NUMNODES, MEMBLOCK_NONE);
}

int memblock_set_node(phys_addr_t base, phys_addr_t size, struct memblock_type *type, int nid)
{
	int start_rgn, end_rgn;
	int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);

	if (ret)
		return ret;
	for (int i = start_rgn; i < end_rgn; i++)
		type->regions[i].nid = nid;
	// Regions that were apart only because their nodes differed can now be joined.
	memblock_merge_regions(type);
	return 0;
}

int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size)
{
	return memblock_setclr_flag(base, size, 1, MEMBLOCK_HOTPLUG);
}

int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size)
{
	return memblock_setclr_flag(base, size, 0, MEMBLOCK_HOTPLUG);
}

int memblock_mark_mirror(phys_addr_t base, phys_addr_t size)
{
	system_has_some_mirror = true;
	return memblock_setclr_flag(base, size, 1, MEMBLOCK_MIRROR);
}

int memblock_mark_nomap(phys_addr_t base, phys_addr_t size)
{
	return memblock_setclr_flag(base, size, 1, MEMBLOCK_NOMAP);
}

/* ---- iterators ---- */

void __next_mem_range(u64 *idx, int nid, unsigned long flags, struct memblock_type *type_a,
		      struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
		      int *out_nid)
{
	// The low half of the cursor is the region index in type_a, the high half the gap index in
	// type_b. A walk starts at 0 and ends when the cursor is all ones.
	int idx_a = (int)(*idx & 0xffffffff);
	int idx_b = (int)(*idx >> 32);

	if (WARN_ONCE(nid == MAX_NUMNODES,
		      "Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n"))
		nid = NUMA_NO_NODE;

	for (; idx_a < (int)type_a->cnt; idx_a++) {
		const struct memblock_region *m = &type_a->regions[idx_a];
		phys_addr_t m_start = m->base;
		phys_addr_t m_end = m->base + m->size;

		if (memblock_skip_region(m, nid, flags))
			continue;

		if (!type_b) {
			report_range(m_start, m_end, m->nid, out_start, out_end, out_nid);
			*idx = pack_idx(idx_a + 1, idx_b);
			return;
		}

		for (; idx_b < (int)type_b->cnt + 1; idx_b++) {
			phys_addr_t r_start, r_end;

			type_gap(type_b, idx_b, &r_start, &r_end);

			// This gap starts beyond the region. idx_b is kept, since the same gap may still cover
			// part of the next region.
			if (r_start >= m_end)
				break;
			if (m_start < r_end) {
				report_range(max(m_start, r_start), min(m_end, r_end), m->nid, out_start,
					     out_end, out_nid);
				// Advance whichever ends first. For memory 0x1000-0x9000 with 0x3000-0x4000
				// reserved, the first call reports 0x1000-0x3000 and moves to the next gap, and
				// the second reports 0x4000-0x9000 and moves to the next region.
				if (m_end <= r_end)
					idx_a++;
				else
					idx_b++;
				*idx = pack_idx(idx_a, idx_b);
				return;
			}
		}
	}
	*idx = ULLONG_MAX;
}

void __next_mem_range_rev(u64 *idx, int nid, unsigned long flags, struct memblock_type *type_a,
			  struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
			  int *out_nid)
{
	int idx_a = (int)(*idx & 0xffffffff);
	int idx_b = (int)(*idx >> 32);

	if (WARN_ONCE(nid == MAX_NUMNODES,
		      "Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n"))
		nid = NUMA_NO_NODE;

	// All ones is both the start and the end marker of a reverse walk, so calling again after the
	// end starts over. The walk begins at the last region and at the gap above the last type_b
	// region.
	if (*idx == (u64)ULLONG_MAX) {
		idx_a = (int)type_a->cnt - 1;
		idx_b = type_b ? (int)type_b->cnt : 0;
	}

	for (; idx_a >= 0; idx_a--) {
		const struct memblock_region *m = &type_a->regions[idx_a];
		phys_addr_t m_start = m->base;
		phys_addr_t m_end = m->base + m->size;

		if (memblock_skip_region(m, nid, flags))
			continue;

		if (!type_b) {
			report_range(m_start, m_end, m->nid, out_start, out_end, out_nid);
			*idx = pack_idx(idx_a - 1, idx_b);
			return;
		}

		for (; idx_b >= 0; idx_b--) {
			phys_addr_t r_start, r_end;

			type_gap(type_b, idx_b, &r_start, &r_end);

			if (r_end <= m_start)
				break;
			if (m_end > r_start) {
				report_range(max(m_start, r_start), min(m_end, r_end), m->nid, out_start,
					     out_end, out_nid);
				// Mirror image of the forward walk: step back whichever starts later. With the
				// same example it reports 0x4000-0x9000 first and then 0x1000-0x3000.
				if (m_start >= r_start)
					idx_a--;
				else
					idx_b--;
				*idx = pack_idx(idx_a, idx_b);
				return;
			}
		}
	}
	*idx = ULLONG_MAX;
}

void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn,
			  unsigned long *out_end_pfn, int *out_nid)
{
	struct memblock_type *type = &memblock.memory;
	const struct memblock_region *r = nullptr;

	// Increments before looking, so a walk starts with *idx at -1; the same value marks its end.
	while (++*idx < (int)type->cnt) {
		r = &type->regions[*idx];
		// Skips regions without a whole page. With 4 KiB pages, 0x1800-0x2800 rounds to page 2 at
		// both ends.
		if (PFN_UP(r->base) >= PFN_DOWN(r->base + r->size))
			continue;
		// Here MAX_NUMNODES is the "any node" filter, unlike in the two range iterators above,
		// which replace it with NUMA_NO_NODE and warn.
		if (nid == MAX_NUMNODES || nid == r->nid)
			break;
	}
	if (*idx >= (int)type->cnt) {
		*idx = -1;
		return;
	}
	if (out_start_pfn)
		*out_start_pfn = PFN_UP(r->base);
	if (out_end_pfn)
		*out_end_pfn = PFN_DOWN(r->base + r->size);
	if (out_nid)
		*out_nid = r->nid;
}

void __next_reserved_mem_region(u64 *idx, phys_addr_t *out_start, phys_addr_t *out_end)
{
	struct memblock_type *type = &memblock.reserved;

	if (*idx < type->cnt) {
		const struct memblock_region *r = &type->regions[*idx];

		if (out_start)
			*out_start = r->base;
		// The reported end is the last byte, not one past it: 0x1000 bytes at 0x1000 end at
		// 0x1fff.
		if (out_end)
			*out_end = r->base + r->size - 1;
		*idx += 1;
		return;
	}
	*idx = ULLONG_MAX;
}

/* ---- searching ---- */

phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
					phys_addr_t end, int nid, unsigned long flags)
{
	if (end == MEMBLOCK_ALLOC_ACCESSIBLE)
		end = memblock.current_limit;
	/* Address 0 means failure, so the first page is never handed out. */
	start = max(start, (phys_addr_t)PAGE_SIZE);
	// An end below start gives an empty window rather than a reversed one.
	end = max(start, end);
	/* An alignment of 0 would round every candidate down to 0 and never fit. */
	if (!align)
		align = 1;

	u64 i;
	phys_addr_t this_start, this_end;
	for_each_free_mem_range_reverse(i, nid, flags, &this_start, &this_end, nullptr) {
		// A free range outside the window collapses to zero length, so it cannot hold a block of
		// non-zero size.
		this_start = clamp(this_start, start, end);
		this_end = clamp(this_end, start, end);
		// Keeps this_end - size from wrapping below zero.
		if (this_end < size)
			continue;
		// Takes the highest fit. For a free range 0x1000-0x9000, a size of 0x1800 and an alignment
		// of 0x1000, 0x7800 rounds down to 0x7000. Nothing is reserved here: until the caller does
		// so, another search can return the same address.
		phys_addr_t cand = ALIGN_DOWN(this_end - size, align);
		if (cand >= this_start)
			return cand;
	}
	return 0;
}

phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
				   phys_addr_t align)
{
	unsigned long flags = choose_memblock_flags();
	phys_addr_t ret;

again:
	ret = memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE, flags);
	// Clearing the flag limits this to one retry, now with ordinary memory allowed.
	if (!ret && (flags & MEMBLOCK_MIRROR)) {
		pr_warn("Could not allocate %pap bytes of mirrored memory\n", &size);
		flags &= ~MEMBLOCK_MIRROR;
		goto again;
	}
	return ret;
}

/* ---- allocating ---- */

phys_addr_t __init memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start,
					    phys_addr_t end, int nid, unsigned long flags)
{
	if (!align)
		align = MEMBLOCK_DEFAULT_ALIGN;
	phys_addr_t found = memblock_find_in_range_node(size, align, start, end, nid, flags);
	// Reserving is what makes the block the caller's. If it cannot be recorded the result is 0, as
	// when nothing was found. Unlike the virt variants, this does not clear the memory.
	if (found && !memblock_reserve(found, size))
		return found;
	return 0;
}

phys_addr_t __init memblock_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
					phys_addr_t end, unsigned long flags)
{
	return memblock_alloc_range_nid(size, align, start, end, NUMA_NO_NODE, flags);
}

phys_addr_t __init memblock_alloc_nid(phys_addr_t size, phys_addr_t align, int nid)
{
	unsigned long flags = choose_memblock_flags();
	phys_addr_t ret;

again:
	// The node is binding here: only the mirror wish is given up. memblock_alloc_try_nid() adds
	// the fallback to other nodes.
	ret = memblock_alloc_range_nid(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE, nid, flags);
	if (!ret && (flags & MEMBLOCK_MIRROR)) {
		flags &= ~MEMBLOCK_MIRROR;
		goto again;
	}
	return ret;
}

phys_addr_t __init __memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr)
{
	return memblock_alloc_range_nid(size, align, 0, max_addr, NUMA_NO_NODE, MEMBLOCK_NONE);
}

phys_addr_t __init memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr)
{
	phys_addr_t alloc = __memblock_alloc_base(size, align, max_addr);

	// Boot cannot go on without this memory, so callers never see 0. Those that can cope with
	// failure use __memblock_alloc_base().
	if (!alloc)
		panic("ERROR: Failed to allocate 0x%llx bytes below 0x%llx.\n", (ull)size,
		      (ull)max_addr);
	return alloc;
}

phys_addr_t __init memblock_alloc(phys_addr_t size, phys_addr_t align)
{
	return memblock_alloc_base(size, align, MEMBLOCK_ALLOC_ACCESSIBLE);
}

phys_addr_t __init memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid)
{
	phys_addr_t res = memblock_alloc_nid(size, align, nid);

	if (res)
		return res;
	return memblock_alloc_base(size, align, MEMBLOCK_ALLOC_ACCESSIBLE);
}

void *__init memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align,
						 phys_addr_t min_addr, phys_addr_t max_addr, int nid)
{
	memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx %pF\n",
		     "memblock_virt_alloc_try_nid_nopanic", (ull)size, (ull)align, nid,
		     (ull)min_addr, (ull)max_addr, CALLER_ADDR);
	return memblock_virt_alloc_internal(size, align, min_addr, max_addr, nid);
}

void *__init memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
					 phys_addr_t max_addr, int nid)
{
	memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx %pF\n",
		     "memblock_virt_alloc_try_nid", (ull)size, (ull)align, nid, (ull)min_addr,
		     (ull)max_addr, CALLER_ADDR);
	void *ptr = memblock_virt_alloc_internal(size, align, min_addr, max_addr, nid);
	if (ptr)
		return ptr;
	// panic() does not return, so every return from this function carries a valid pointer.
	panic("%s: Failed to allocate %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx\n",
	      "memblock_virt_alloc_try_nid", (ull)size, (ull)align, nid, (ull)min_addr,
	      (ull)max_addr);
}

void __init __memblock_free_early(phys_addr_t base, phys_addr_t size)
{
	memblock_dbg("%s: [%#016llx-%#016llx] %pF\n", "__memblock_free_early", (ull)base,
		     (ull)(base + size - 1), CALLER_ADDR);
	memblock_remove_range(&memblock.reserved, base, size);
}

/* ---- queries ---- */

phys_addr_t memblock_phys_mem_size(void) { return memblock.memory.total_size; }
phys_addr_t memblock_reserved_size(void) { return memblock.reserved.total_size; }

// Memory in whole pages below limit_pfn, returned in bytes. Both ends of each region are clipped
// to the limit: pages 2 to 5 with a limit of 4 count as 2 pages.
phys_addr_t memblock_mem_size(unsigned long limit_pfn)
{
	unsigned long pages = 0;

	for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
		const struct memblock_region *r = &memblock.memory.regions[i];
		unsigned long start_pfn = min(memblock_region_memory_base_pfn(r), limit_pfn);
		unsigned long end_pfn = min(memblock_region_memory_end_pfn(r), limit_pfn);

		/* A region without a whole page would count negative pages. */
		if (end_pfn > start_pfn)
			pages += end_pfn - start_pfn;
	}
	return PFN_PHYS(pages);
}

// The list is sorted, so entry 0 is the lowest. An empty list gives 0 through the placeholder, and
// so does memblock_end_of_DRAM().
phys_addr_t memblock_start_of_DRAM(void) { return memblock.memory.regions[0].base; }

phys_addr_t memblock_end_of_DRAM(void)
{
	unsigned long idx = memblock.memory.cnt - 1;

	return memblock.memory.regions[idx].base + memblock.memory.regions[idx].size;
}

bool memblock_is_memory(phys_addr_t addr) { return memblock_search(&memblock.memory, addr) != -1; }

bool memblock_is_map_memory(phys_addr_t addr)
{
	int i = memblock_search(&memblock.memory, addr);

	return i != -1 && !memblock_is_nomap(&memblock.memory.regions[i]);
}

bool memblock_is_reserved(phys_addr_t addr) { return memblock_search(&memblock.reserved, addr) != -1; }

// Returns the node of the region holding the first byte of the page. When there is none it returns
// -1 and leaves both outputs unwritten.
int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn)
{
	const struct memblock_type *type = &memblock.memory;
	int mid = memblock_search(type, PFN_PHYS(pfn));

	if (mid == -1)
		return -1;
	*start_pfn = PFN_DOWN(type->regions[mid].base);
	*end_pfn = PFN_DOWN(type->regions[mid].base + type->regions[mid].size);
	return type->regions[mid].nid;
}

// True only if one single region covers the whole range. If 0x1000-0x2000 is on node 0 and
// 0x2000-0x3000 on node 1, a query for 0x1800-0x2800 gives false although all of it is memory.
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size)
{
	int idx = memblock_search(&memblock.memory, base);
	phys_addr_t end = base + memblock_cap_size(base, &size);

	if (idx == -1)
		return false;
	return memblock.memory.regions[idx].base + memblock.memory.regions[idx].size >= end;
}

bool memblock_overlaps_region(struct memblock_type *type, phys_addr_t base, phys_addr_t size)
{
	memblock_cap_size(base, &size);
	// The placeholder cannot match, as no base is below 0 + 0.
	for (unsigned long i = 0; i < type->cnt; i++)
		if (memblock_addrs_overlap(base, size, type->regions[i].base, type->regions[i].size))
			return true;
	return false;
}

bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size)
{
	return memblock_overlaps_region(&memblock.reserved, base, size);
}

phys_addr_t memblock_reserved_memory_within(phys_addr_t start_addr, phys_addr_t end_addr)
{
	phys_addr_t size = 0;

	for (unsigned long i = 0; i < memblock.reserved.cnt; i++) {
		const struct memblock_region *r = &memblock.reserved.regions[i];

		if (r->base + r->size < start_addr || r->base > end_addr)
			continue;
		size += r->size;
	}
	return size;
}

/* ---- limits and trimming ---- */

void memblock_set_current_limit(phys_addr_t limit) { memblock.current_limit = limit; }
phys_addr_t memblock_get_current_limit(void) { return memblock.current_limit; }
void memblock_allow_resize(void) { memblock_can_resize = 1; }

// Shrinks each memory region inward to multiples of align, a power of two. With 0x1000, region
// 0x1800-0x4800 becomes 0x2000-0x4000, while 0x1200-0x1e00 has nothing left and is removed.
void memblock_trim_memory(phys_addr_t align)
{
	struct memblock_type *mem = &memblock.memory;

	for (unsigned long i = 0; i < mem->cnt; i++) {
		struct memblock_region *r = &mem->regions[i];
		phys_addr_t orig_start = r->base;
		phys_addr_t orig_end = r->base + r->size;
		phys_addr_t start = ALIGN(orig_start, align);
		phys_addr_t end = ALIGN_DOWN(orig_end, align);

		if (start == orig_start && end == orig_end)
			continue;
		/* A start rounded up past the top of the address space wraps: nothing is left. */
		if (start >= orig_start && start < end) {
			mem->total_size -= r->size - (end - start);
			r->base = start;
			r->size = end - start;
		} else {
			memblock_remove_region(mem, i);
			// The next region has moved into slot i and must be looked at. At i == 0 the unsigned
			// index wraps and the loop's i++ brings it back to 0. If the list became empty, the
			// placeholder counts as aligned and the loop ends.
			i--;
		}
	}
}

// The limit is an amount of memory, not an address; find_max_addr() turns it into the cut-off
// address, holes included. Zero means no limit.
void __init memblock_enforce_memory_limit(phys_addr_t limit)
{
	if (!limit || limit >= memblock.memory.total_size)
		return;
	phys_addr_t max_addr = find_max_addr(limit);
	if (max_addr == PHYS_ADDR_MAX)
		return;
	memblock_remove_range(&memblock.memory, max_addr, PHYS_ADDR_MAX);
	// Reservations above the cut go as well, so that the reserved list does not describe memory
	// that was just dropped.
	memblock_remove_range(&memblock.reserved, max_addr, PHYS_ADDR_MAX);
}

// Like memblock_enforce_memory_limit(), but no-map regions above the cut stay on the memory list.
// That is why it isolates the range and picks entries itself instead of calling
// memblock_remove_range().
void __init memblock_mem_limit_remove_map(phys_addr_t limit)
{
	struct memblock_type *type = &memblock.memory;
	int start_rgn, end_rgn;

	if (!limit || limit >= type->total_size)
		return;
	phys_addr_t max_addr = find_max_addr(limit);
	if (max_addr == PHYS_ADDR_MAX)
		return;
	if (memblock_isolate_range(type, max_addr, PHYS_ADDR_MAX, &start_rgn, &end_rgn))
		return;
	for (int i = end_rgn - 1; i >= start_rgn; i--)
		if (!memblock_is_nomap(&type->regions[i]))
			memblock_remove_region(type, i);
	/* A kept region cut at max_addr is whole again. */
	memblock_merge_regions(type);
	memblock_remove_range(&memblock.reserved, max_addr, PHYS_ADDR_MAX);
}

/* ---- dump ---- */

void __memblock_dump_all(void)
{
	pr_info("MEMBLOCK configuration:\n");
	pr_info(" memory size = %#llx reserved size = %#llx\n", (ull)memblock.memory.total_size,
		(ull)memblock.reserved.total_size);
	memblock_dump(&memblock.memory);
	memblock_dump(&memblock.reserved);
}

void memblock_dump_all(void)
{
	if (memblock_debug)
		__memblock_dump_all();
}

} // extern "C"

// Turns on the debug messages for a boot option such as memblock=debug. Any value containing
// "debug" matches, and an option without a value is ignored.
static int __init early_memblock(char *p)
{
	if (p && strstr(p, "debug"))
		memblock_debug = 1;
	return 0;
}
early_param("memblock", early_memblock);
