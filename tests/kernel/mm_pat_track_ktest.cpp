/*
 * Memory types of PFN mappings on the running kernel: a whole-area remap of
 * device memory is recorded (and listed in debugfs), parts of areas and
 * inserted frames take the recorded type, a strict request of another type
 * fails, RAM keeps the type of its pages, and /dev/mem's cache mode follows
 * the open flags.
 */
#include <varno/ktest.h>
#include "ktest_debugfs.h"
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <asm/pat.h>
#include "ktest_user_page.h"

namespace {

/* Device memory in the PCI hole: no RAM and no device answers there under QEMU. */
constexpr u64 DEV = 0xd0000000;
constexpr unsigned long DEV_PFN = DEV >> PAGE_SHIFT;

pgprot_t prot_of(enum page_cache_mode pcm)
{
	return __pgprot(pgprot_val(PAGE_SHARED) | cachemode2protval(pcm));
}

/* The memory-type listing as debugfs serves it; its length or -1. */
long read_memtype_list(char *buf, size_t size)
{
	return ktest_debugfs::read_all("x86/pat_memtype_list", buf, size);
}

struct vm_area_struct area(unsigned long start, unsigned long pages)
{
	struct vm_area_struct vma = {};
	vma.vm_start = start;
	vma.vm_end = start + pages * PAGE_SIZE;
	vma.vm_flags = VM_READ | VM_WRITE | VM_SHARED | VM_PFNMAP | VM_IO;
	return vma;
}

void whole_area_remap_is_recorded(struct ktest *t)
{
	if (!pat_enabled())
		KTEST_SKIP(t, "PAT not enabled");
	static char listing[4096];
	struct vm_area_struct vma = area(0x400000, 4);
	pgprot_t prot = prot_of(_PAGE_CACHE_MODE_WC);

	KTEST_ASSERT(t, track_pfn_remap(&vma, &prot, DEV_PFN, vma.vm_start, 4 * PAGE_SIZE) == 0);
	KTEST_EXPECT(t, vma.vm_flags & VM_PAT);
	KTEST_EXPECT_EQ(t, pgprot2cachemode(prot), _PAGE_CACHE_MODE_WC);
	KTEST_EXPECT_EQ(t, lookup_memtype(DEV + 3 * PAGE_SIZE), _PAGE_CACHE_MODE_WC);
	KTEST_ASSERT(t, read_memtype_list(listing, sizeof(listing)) > 0);
	KTEST_EXPECT(t, !strncmp(listing, "PAT memtype list:\n", 18));
	KTEST_EXPECT(t, strstr(listing, "write-combining @ 0xd0000000-0xd0004000\n"));

	/* A second area over it asking uncached-minus is given the recorded type. */
	struct vm_area_struct again = area(0x800000, 4);
	pgprot_t uc = prot_of(_PAGE_CACHE_MODE_UC_MINUS);
	KTEST_EXPECT_EQ(t, track_pfn_remap(&again, &uc, DEV_PFN, again.vm_start, 4 * PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, pgprot2cachemode(uc), _PAGE_CACHE_MODE_WC);

	/* Part of an area, and a single inserted frame, take it too. */
	pgprot_t part = prot_of(_PAGE_CACHE_MODE_UC_MINUS);
	KTEST_EXPECT_EQ(t, track_pfn_remap(&vma, &part, DEV_PFN + 1, vma.vm_start + PAGE_SIZE, 2 * PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, pgprot2cachemode(part), _PAGE_CACHE_MODE_WC);
	pgprot_t one = prot_of(_PAGE_CACHE_MODE_WB);
	KTEST_EXPECT_EQ(t, track_pfn_insert(&vma, &one, DEV_PFN + 2), 0);
	KTEST_EXPECT_EQ(t, pgprot2cachemode(one), _PAGE_CACHE_MODE_WC);
	/* Only the cache bits change. */
	KTEST_EXPECT_EQ(t, pgprot_val(one) & ~_PAGE_CACHE_MASK, pgprot_val(PAGE_SHARED) & ~_PAGE_CACHE_MASK);

	/* A strict request of another type fails and records nothing. */
	pgprot_t strict = prot_of(_PAGE_CACHE_MODE_UC_MINUS);
	KTEST_EXPECT_EQ(t, reserve_pfn_range(DEV, 4 * PAGE_SIZE, &strict, 1), -EINVAL);

	free_pfn_range(DEV, 4 * PAGE_SIZE);
	free_pfn_range(DEV, 4 * PAGE_SIZE);
	untrack_pfn_moved(&vma);
	KTEST_EXPECT(t, !(vma.vm_flags & VM_PAT));
	KTEST_EXPECT_EQ(t, lookup_memtype(DEV), _PAGE_CACHE_MODE_UC_MINUS);
	KTEST_ASSERT(t, read_memtype_list(listing, sizeof(listing)) > 0);
	KTEST_EXPECT(t, !strstr(listing, "0xd0000000-"));
}

/* Part of an area over pages of different types cannot be given one type. */
void part_with_mixed_types_refused(struct ktest *t)
{
	if (!pat_enabled())
		KTEST_SKIP(t, "PAT not enabled");
	struct vm_area_struct vma = area(0x400000, 8);
	pgprot_t wc = prot_of(_PAGE_CACHE_MODE_WC);

	KTEST_ASSERT(t, reserve_pfn_range(DEV, PAGE_SIZE, &wc, 0) == 0);
	pgprot_t prot = prot_of(_PAGE_CACHE_MODE_UC_MINUS);
	const pgprot_t before = prot;
	KTEST_EXPECT_EQ(t, track_pfn_remap(&vma, &prot, DEV_PFN, vma.vm_start, 2 * PAGE_SIZE), -EINVAL);
	KTEST_EXPECT_EQ(t, pgprot_val(prot), pgprot_val(before));
	KTEST_EXPECT(t, !(vma.vm_flags & VM_PAT));
	free_pfn_range(DEV, PAGE_SIZE);
}

/* RAM is not recorded: the mapping takes the type of the pages. */
void ram_keeps_page_type(struct ktest *t)
{
	if (!pat_enabled())
		KTEST_SKIP(t, "PAT not enabled");
	struct page *page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, page);
	pgprot_t prot = prot_of(_PAGE_CACHE_MODE_WC);

	KTEST_EXPECT_EQ(t, track_pfn_remap(nullptr, &prot, page_to_pfn(page), 0, PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, pgprot2cachemode(prot), _PAGE_CACHE_MODE_WB);
	KTEST_EXPECT_EQ(t, lookup_memtype((u64)page_to_pfn(page) << PAGE_SHIFT), _PAGE_CACHE_MODE_WB);
	__free_page(page);
}

void dev_mem_cache_mode(struct ktest *t)
{
	static const struct {
		unsigned int f_flags;
		enum page_cache_mode want;
	} cases[] = {
		{ O_RDWR, _PAGE_CACHE_MODE_WB },
		{ O_RDWR | O_DSYNC, _PAGE_CACHE_MODE_UC_MINUS },
	};
	for (const auto &c : cases) {
		struct file file = {};
		file.f_flags = c.f_flags;
		pgprot_t prot = prot_of(_PAGE_CACHE_MODE_WC);
		KTEST_EXPECT_EQ(t, phys_mem_access_prot_allowed(&file, DEV_PFN, PAGE_SIZE, &prot), 1);
		KTEST_EXPECT_EQ(t, pgprot2cachemode(prot), c.want);
		const pgprot_t asked = prot_of(_PAGE_CACHE_MODE_WC);
		KTEST_EXPECT_EQ(t, pgprot_val(phys_mem_access_prot(&file, DEV_PFN, PAGE_SIZE, asked)),
				pgprot_val(asked));
	}
}

} // namespace

KTEST_SUITE(mm_pat_track, KTEST_CASE(whole_area_remap_is_recorded), KTEST_CASE(part_with_mixed_types_refused),
	    KTEST_CASE(ram_keeps_page_type), KTEST_CASE(dev_mem_cache_mode));
