/*
 * STAND-IN for the address-space side of mapping placement, until address
 * spaces with mappings exist: the current space is an empty user range
 * with its bases at the ends, gap searches look at that empty range only,
 * and the mmap core refuses every request with -ENOSYS.
 */
#include <varno/kernel.h>
#include <varno/errno.h>
#include <varno/random.h>
#include "mmap_space.h"

extern "C" {
unsigned long stack_guard_gap = 256UL << 12;
}

static constexpr unsigned long EMPTY_LEGACY_BASE = 0x2aaaaaaab000UL; /* a third of the 64-bit range */
static constexpr unsigned long EMPTY_TOP = 0x7ffffffff000UL;

static bool no_vma(const struct placement_space *, unsigned long, struct placement_vma *) { return false; }

static unsigned long aligned_up(const struct vm_unmapped_area_info *info, unsigned long addr)
{
	return addr + ((info->align_offset - addr) & info->align_mask);
}

static unsigned long empty_bottom_up(const struct placement_space *, const struct vm_unmapped_area_info *info)
{
	unsigned long addr = aligned_up(info, info->low_limit);

	if (addr < info->low_limit || addr > info->high_limit || info->high_limit - addr < info->length)
		return -ENOMEM;
	return addr;
}

static unsigned long empty_top_down(const struct placement_space *, const struct vm_unmapped_area_info *info)
{
	if (info->high_limit < info->length || info->high_limit - info->length < info->low_limit)
		return -ENOMEM;
	unsigned long addr = (info->high_limit - info->length) & ~info->align_mask;
	addr += info->align_offset & info->align_mask;
	if (addr > info->high_limit - info->length)
		addr -= info->align_mask + 1;
	if (addr < info->low_limit)
		return -ENOMEM;
	return addr;
}

extern "C" struct placement_space current_placement_space(void)
{
	return { EMPTY_TOP, EMPTY_LEGACY_BASE, no_vma, empty_bottom_up, empty_top_down, nullptr };
}

extern "C" unsigned long randomize_page(unsigned long start, unsigned long range)
{
	range >>= 12;
	if (!range)
		return start;
	return start + (((unsigned long)get_random_int() % range) << 12);
}

extern "C" long sys_mmap_pgoff(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long,
			       unsigned long)
{
	return -ENOSYS;
}
