/*
 * Memory types of PFN mappings on the running kernel: a whole-area remap of
 * device memory is recorded (and listed in debugfs), parts of areas and
 * inserted frames take the recorded type, a strict request of another type
 * fails, RAM keeps the type of its pages, and /dev/mem's cache mode follows
 * the open flags. A remapped area of a real address space holds one
 * reservation per copy fork makes, each given back when its copy goes.
 */
#include <varno/ktest.h>
#include "ktest_debugfs.h"
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/mm_fault.h>
#include <varno/mm_space.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <asm/pat.h>
#include "ktest_user_page.h"
#include "ktest_mm_borrowed.h"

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

/* Lines of the memory-type listing that name exactly the range of 4 pages at DEV as write-combining. */
int wc_reservations_at_dev(struct ktest *t)
{
	static char listing[4096];
	if (read_memtype_list(listing, sizeof(listing)) <= 0) {
		ktest_fail(t, __FILE__, __LINE__, "x86/pat_memtype_list unreadable");
		return -1;
	}
	int n = 0;
	for (const char *at = listing; (at = strstr(at, "write-combining @ 0xd0000000-0xd0004000\n")); at++)
		n++;
	return n;
}

/*
 * A driver's remap of device memory over a whole area of a process: the
 * reservation goes with the area at fork (each copy its own) and is given
 * back by exit and by munmap.
 */
void area_reservation_per_copy(struct ktest *t)
{
	if (!pat_enabled())
		KTEST_SKIP(t, "PAT not enabled");
	ktest_mm::BorrowedSpace s;
	KTEST_ASSERT(t, s.ok());
	const unsigned long a = s.map(4, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
	KTEST_ASSERT(t, a);

	down_write(&s.mm()->mmap_sem);
	struct vm_area_struct *vma = find_vma(s.mm(), a);
	const int err = remap_pfn_range(vma, a, DEV_PFN, 4 * PAGE_SIZE, prot_of(_PAGE_CACHE_MODE_WC));
	const bool marked = vma->vm_flags & VM_PAT;
	up_write(&s.mm()->mmap_sem);
	KTEST_ASSERT(t, err == 0);
	KTEST_EXPECT(t, marked);
	KTEST_EXPECT_EQ(t, wc_reservations_at_dev(t), 1);

	struct mm_struct *first = s.fork();
	KTEST_ASSERT(t, first);
	struct mm_struct *second = s.fork();
	KTEST_ASSERT(t, second);
	KTEST_EXPECT_EQ(t, wc_reservations_at_dev(t), 3);
	KTEST_EXPECT_EQ(t, lookup_memtype(DEV + 3 * PAGE_SIZE), _PAGE_CACHE_MODE_WC);

	/* A copy's exit, the original's munmap, then the last copy's exit. */
	mmput(first);
	KTEST_EXPECT_EQ(t, wc_reservations_at_dev(t), 2);
	KTEST_EXPECT_EQ(t, vm_munmap(a, 4 * PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, wc_reservations_at_dev(t), 1);
	mmput(second);
	KTEST_EXPECT_EQ(t, wc_reservations_at_dev(t), 0);
	KTEST_EXPECT_EQ(t, lookup_memtype(DEV), _PAGE_CACHE_MODE_UC_MINUS);
}

} // namespace

KTEST_SUITE(mm_pat_track, KTEST_CASE(whole_area_remap_is_recorded), KTEST_CASE(part_with_mixed_types_refused),
	    KTEST_CASE(ram_keeps_page_type), KTEST_CASE(dev_mem_cache_mode), KTEST_CASE(area_reservation_per_copy));
