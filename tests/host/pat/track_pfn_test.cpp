/*
 * Memory types of PFN mappings over the fake physical map: a whole-area
 * remap is reserved and marks the area, fork's copy reserves the parent's
 * type again strictly (found through the frame of the area's first page),
 * and releasing the area frees exactly its range, with or without the frame
 * given.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "fake_cpu.h"
#include "memtype_env.h"
#include "common/slab_host.h"

#include "host_prefix.h"
#include <varno/errno.h>
#include <varno/mm_space.h>
#include <asm/pat.h>
#include "../../../arch/x86/mm/pat_internal.h"
#include "host_unprefix.h"

extern "C" void pat_host_reset(void);

namespace {

constexpr uint64_t P = 4096;
constexpr page_cache_mode WC = _PAGE_CACHE_MODE_WC, UCM = _PAGE_CACHE_MODE_UC_MINUS;

/* What the fault code's frame lookup answers for the area's first page. */
struct {
	int calls = 0;
	int result = 0;
	int warnings = 0;
	unsigned long prot = 0;
	resource_size_t phys = 0;
} fake_follow;

size_t nr_records()
{
	struct memtype m;
	size_t n = 0;
	while (!rbt_memtype_copy_nth_element(&m, (loff_t)n + 1))
		n++;
	return n;
}

pgprot_t prot_of(page_cache_mode pcm)
{
	return __pgprot(_PAGE_PRESENT | _PAGE_RW | _PAGE_USER | cachemode2protval(pcm));
}

struct vm_area_struct area(unsigned long pages)
{
	struct vm_area_struct vma = {};
	vma.vm_start = 0x400000;
	vma.vm_end = 0x400000 + pages * P;
	vma.vm_flags = VM_SHARED | VM_PFNMAP | VM_IO;
	return vma;
}

class TrackPfn : public ::testing::Test {
protected:
	void SetUp() override
	{
		pat_host_reset();
		fake_pat_cpu = FakePatCpu{};
		memtype_env_reset();
		pat_init();
		ASSERT_TRUE(pat_enabled());
		fake_follow = {};
		live_ = slab_host_live_objects();
	}
	void TearDown() override
	{
		EXPECT_EQ(nr_records(), 0u);
		EXPECT_EQ(slab_host_live_objects(), live_);
	}
	long live_ = 0;
};

TEST_F(TrackPfn, CopyReservesTheParentsTypeAgainAndUntrackReleasesIt)
{
	struct vm_area_struct parent = area(4);
	pgprot_t prot = prot_of(WC);
	ASSERT_EQ(track_pfn_remap(&parent, &prot, DEV / P, parent.vm_start, 4 * P), 0);
	EXPECT_TRUE(parent.vm_flags & VM_PAT);
	EXPECT_EQ(nr_records(), 1u);

	/* The child's copy: the same range and type, found through the first page. */
	struct vm_area_struct child = parent;
	fake_follow.phys = DEV;
	fake_follow.prot = pgprot_val(prot);
	EXPECT_EQ(track_pfn_copy(&child), 0);
	EXPECT_EQ(fake_follow.calls, 1);
	EXPECT_EQ(nr_records(), 2u);
	EXPECT_EQ(lookup_memtype(DEV + 3 * P), WC);

	/* Released without the frame: looked up again, the area's whole length freed. */
	untrack_pfn(&child, 0, 0);
	EXPECT_FALSE(child.vm_flags & VM_PAT);
	EXPECT_EQ(nr_records(), 1u);
	/* Released with the frame given: no lookup. */
	fake_follow.calls = 0;
	untrack_pfn(&parent, DEV / P, 4 * P);
	EXPECT_EQ(fake_follow.calls, 0);
	EXPECT_FALSE(parent.vm_flags & VM_PAT);
	EXPECT_EQ(nr_records(), 0u);
	/* An area without VM_PAT has nothing to release or copy. */
	untrack_pfn(&parent, DEV / P, 4 * P);
	EXPECT_EQ(track_pfn_copy(&parent), 0);
	EXPECT_EQ(fake_follow.calls, 0);
}

TEST_F(TrackPfn, CopyIsStrictAndFailsWithoutAFrame)
{
	struct vm_area_struct parent = area(2);
	pgprot_t prot = prot_of(WC);
	ASSERT_EQ(track_pfn_remap(&parent, &prot, DEV / P, parent.vm_start, 2 * P), 0);

	/* The child's entries say uncached-minus: the recorded WC is not good enough. */
	struct vm_area_struct child = parent;
	fake_follow.phys = DEV;
	fake_follow.prot = pgprot_val(prot_of(UCM));
	EXPECT_EQ(track_pfn_copy(&child), -EINVAL);
	EXPECT_EQ(nr_records(), 1u);

	/* No frame behind the area: a warning, and nothing reserved or released. */
	fake_follow.result = -EINVAL;
	EXPECT_EQ(track_pfn_copy(&child), -EINVAL);
	EXPECT_EQ(fake_follow.warnings, 1);
	EXPECT_EQ(nr_records(), 1u);
	untrack_pfn(&child, 0, 0);
	EXPECT_TRUE(child.vm_flags & VM_PAT);
	EXPECT_EQ(nr_records(), 1u);

	untrack_pfn(&parent, DEV / P, 2 * P);
}

TEST_F(TrackPfn, RamIsNotRecorded)
{
	struct vm_area_struct vma = area(1);
	pgprot_t prot = prot_of(WC);
	/* RAM pages keep their own type (write-back): the mapping follows them. */
	ASSERT_EQ(track_pfn_remap(&vma, &prot, (2 * MIB) / P, vma.vm_start, P), 0);
	EXPECT_EQ(pgprot2cachemode(prot), _PAGE_CACHE_MODE_WB);
	EXPECT_TRUE(vma.vm_flags & VM_PAT);
	EXPECT_EQ(nr_records(), 0u);
	untrack_pfn(&vma, (2 * MIB) / P, P);
	EXPECT_FALSE(vma.vm_flags & VM_PAT);
}

} // namespace

extern "C" void host_warn_hit(const char *file, int line)
{
	fake_follow.warnings++;
}

extern "C" [[noreturn]] void host_bug_hit(const char *file, int line)
{
	ADD_FAILURE() << "BUG at " << file << ":" << line;
	abort();
}

extern "C" int follow_phys(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
			   unsigned long *prot, resource_size_t *phys)
{
	fake_follow.calls++;
	EXPECT_EQ(address, vma->vm_start);
	if (fake_follow.result)
		return fake_follow.result;
	*prot = fake_follow.prot;
	*phys = fake_follow.phys;
	return 0;
}
