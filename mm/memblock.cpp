/*
 * STAND-IN boot-time memory blocks (see include/varno/memblock.h): two sorted
 * arrays of non-overlapping ranges, "memory" and "reserved". Allocation
 * searches free memory from the top down below the current limit.
 */
#include <varno/memblock.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <asm/page.h>

namespace {

constexpr int kMaxRegions = 128;

struct Region {
	phys_addr_t base;
	phys_addr_t size;
};

struct RegionArray {
	int cnt;
	Region r[kMaxRegions];
};

constinit RegionArray memory_regions = {};
constinit RegionArray reserved_regions = {};
/* Until the direct mapping is final, keep allocations in the first 4 GiB. */
constinit phys_addr_t current_limit = 0x100000000ULL;

phys_addr_t end_of(const Region &r) { return r.base + r.size; }

void remove_at(RegionArray &a, int i)
{
	memmove(&a.r[i], &a.r[i + 1], (a.cnt - i - 1) * sizeof(Region));
	a.cnt--;
}

/* Insert [base, base+size), merging with overlapping or adjacent ranges. */
int add_range(RegionArray &a, phys_addr_t base, phys_addr_t size)
{
	if (!size)
		return 0;
	phys_addr_t end = base + size < base ? ~(phys_addr_t)0 : base + size;
	int i = 0;
	while (i < a.cnt && end_of(a.r[i]) < base)
		i++;
	/* Swallow every range that touches the new one. */
	while (i < a.cnt && a.r[i].base <= end) {
		base = min(base, a.r[i].base);
		end = max(end, end_of(a.r[i]));
		remove_at(a, i);
	}
	if (a.cnt == kMaxRegions)
		return -ENOMEM;
	memmove(&a.r[i + 1], &a.r[i], (a.cnt - i) * sizeof(Region));
	a.r[i] = { base, end - base };
	a.cnt++;
	return 0;
}

int remove_range(RegionArray &a, phys_addr_t base, phys_addr_t size)
{
	phys_addr_t end = base + size;
	for (int i = 0; i < a.cnt; i++) {
		Region cur = a.r[i];
		if (end_of(cur) <= base || cur.base >= end)
			continue;
		remove_at(a, i);
		int err = 0;
		if (cur.base < base)
			err = add_range(a, cur.base, base - cur.base);
		if (!err && end_of(cur) > end)
			err = add_range(a, end, end_of(cur) - end);
		if (err)
			return err;
		i = -1; /* restart: the array changed */
	}
	return 0;
}

bool overlaps(const RegionArray &a, phys_addr_t base, phys_addr_t size)
{
	for (int i = 0; i < a.cnt; i++)
		if (a.r[i].base < base + size && base < end_of(a.r[i]))
			return true;
	return false;
}

} // namespace

extern "C" {

int memblock_add(phys_addr_t base, phys_addr_t size) { return add_range(memory_regions, base, size); }
int memblock_remove(phys_addr_t base, phys_addr_t size) { return remove_range(memory_regions, base, size); }
int memblock_reserve(phys_addr_t base, phys_addr_t size) { return add_range(reserved_regions, base, size); }
int memblock_free(phys_addr_t base, phys_addr_t size) { return remove_range(reserved_regions, base, size); }
void __memblock_free_early(phys_addr_t base, phys_addr_t size) { memblock_free(base, size); }

phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
				   phys_addr_t align)
{
	if (!align)
		align = 1;
	if (end == MEMBLOCK_ALLOC_ACCESSIBLE || end > current_limit)
		end = current_limit;
	start = max(start, (phys_addr_t)PAGE_SIZE); /* never hand out page 0 */
	for (int i = memory_regions.cnt - 1; i >= 0; i--) {
		phys_addr_t lo = max(memory_regions.r[i].base, start);
		phys_addr_t hi = min(end_of(memory_regions.r[i]), end);
		while (hi > lo && hi - lo >= size) {
			phys_addr_t cand = ALIGN_DOWN(hi - size, align);
			if (cand < lo)
				break;
			/* Continue below the lowest reservation that collides. */
			phys_addr_t clash = 0;
			bool hit = false;
			for (int j = 0; j < reserved_regions.cnt; j++) {
				const Region &r = reserved_regions.r[j];
				if (r.base < cand + size && cand < end_of(r)) {
					clash = hit ? min(clash, r.base) : r.base;
					hit = true;
				}
			}
			if (!hit)
				return cand;
			hi = clash;
		}
	}
	return 0;
}

phys_addr_t __memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr)
{
	phys_addr_t found = memblock_find_in_range(0, max_addr, size, align);
	if (found && !memblock_reserve(found, size))
		return found;
	return 0;
}

phys_addr_t memblock_alloc(phys_addr_t size, phys_addr_t align)
{
	phys_addr_t p = __memblock_alloc_base(size, align, MEMBLOCK_ALLOC_ACCESSIBLE);
	if (!p)
		panic("ERROR: Failed to allocate %#llx bytes below %#llx.\n",
		      (unsigned long long)size, (unsigned long long)current_limit);
	return p;
}

void *memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align,
					  phys_addr_t min_addr, phys_addr_t max_addr, int nid)
{
	if (!align)
		align = 8;
	phys_addr_t found = memblock_find_in_range(min_addr, max_addr, size, align);
	if (!found && min_addr)
		found = memblock_find_in_range(0, max_addr, size, align);
	if (!found || memblock_reserve(found, size))
		return nullptr;
	void *p = __va(found);
	memset(p, 0, size);
	return p;
}

void *memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				  phys_addr_t max_addr, int nid)
{
	void *p = memblock_virt_alloc_try_nid_nopanic(size, align, min_addr, max_addr, nid);
	if (!p)
		panic("%s: Failed to allocate %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx\n",
		      __func__, (unsigned long long)size, (unsigned long long)align, nid,
		      (unsigned long long)min_addr, (unsigned long long)max_addr);
	return p;
}

void memblock_set_current_limit(phys_addr_t limit) { current_limit = limit; }
phys_addr_t memblock_get_current_limit(void) { return current_limit; }

phys_addr_t memblock_phys_mem_size(void)
{
	phys_addr_t total = 0;
	for (int i = 0; i < memory_regions.cnt; i++)
		total += memory_regions.r[i].size;
	return total;
}

bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size)
{
	for (int i = 0; i < memory_regions.cnt; i++)
		if (memory_regions.r[i].base <= base && base + size <= end_of(memory_regions.r[i]))
			return true;
	return false;
}

bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size) { return overlaps(reserved_regions, base, size); }
bool memblock_is_reserved(phys_addr_t addr) { return overlaps(reserved_regions, addr, 1); }

void memblock_dump_all(void)
{
	pr_info("MEMBLOCK configuration:\n");
	for (int i = 0; i < memory_regions.cnt; i++)
		pr_info(" memory[%#x]\t[%#018llx-%#018llx], %#llx bytes\n", i,
			(unsigned long long)memory_regions.r[i].base,
			(unsigned long long)end_of(memory_regions.r[i]) - 1,
			(unsigned long long)memory_regions.r[i].size);
	for (int i = 0; i < reserved_regions.cnt; i++)
		pr_info(" reserved[%#x]\t[%#018llx-%#018llx], %#llx bytes\n", i,
			(unsigned long long)reserved_regions.r[i].base,
			(unsigned long long)end_of(reserved_regions.r[i]) - 1,
			(unsigned long long)reserved_regions.r[i].size);
}

}

extern "C" {

/* The fixed arrays never grow; the call stays so callers keep their shape. */
void memblock_allow_resize(void) {}

void memblock_trim_memory(phys_addr_t align)
{
	for (int i = 0; i < memory_regions.cnt; i++) {
		Region &r = memory_regions.r[i];
		phys_addr_t start = ALIGN(r.base, align);
		phys_addr_t end = ALIGN_DOWN(end_of(r), align);
		if (start >= end) {
			remove_at(memory_regions, i--);
			continue;
		}
		r = { start, end - start };
	}
}

}
