/*
 * Huge-page pools, reservations, subpools, hugetlbfs files and the control
 * texts, on the real page allocator. The boot gives the default (2 MiB)
 * pool 8 pages ("hugepages=8"). Every case leaves the pool as it found it
 * and checks that the page allocator got back what the pool gave up: a
 * leaked huge page is 512 base pages, far above the noise of other tasks.
 */
#include <varno/ktest.h>
#include <varno/hugetlb.h>
#include <varno/pagemap.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/gfp.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <varno/seq_file.h>
#include <varno/vmstat.h>
#include "../../mm/hugetlb_internal.h"
#include <varno/mount.h>
#include "../../fs/hugetlbfs/hugetlbfs.h"
#include "ktest_vfs.h"

namespace {

constexpr unsigned long BOOT_PAGES = 8;

/* Free base pages on the buddy lists, per-CPU lists drained first. */
long buddy_free_pages(void)
{
	struct zone *zone;
	long pages = 0;

	lru_add_drain_all();
	drain_all_pages(nullptr);
	for_each_populated_zone(zone) {
		spin_lock(&zone->lock);
		for (int o = 0; o < MAX_ORDER; o++)
			for (int m = 0; m < MIGRATE_TYPES; m++) {
				struct list_head *pos;

				if (m == MIGRATE_ISOLATE)
					continue;
				list_for_each(pos, &zone->free_area[o].free_list[m])
					pages += 1L << o;
			}
		spin_unlock(&zone->lock);
	}
	return pages;
}

struct PoolCounts {
	unsigned long nr, free, resv, surplus, max;

	static PoolCounts of(struct hstate *h)
	{
		return { h->nr_huge_pages, h->free_huge_pages, h->resv_huge_pages, h->surplus_huge_pages,
			 h->max_huge_pages };
	}
};

#define EXPECT_POOL(t, h, n, f, r, s)                                   \
	do {                                                            \
		KTEST_EXPECT_EQ(t, (h)->nr_huge_pages, n);              \
		KTEST_EXPECT_EQ(t, (h)->free_huge_pages, f);            \
		KTEST_EXPECT_EQ(t, (h)->resv_huge_pages, r);            \
		KTEST_EXPECT_EQ(t, (h)->surplus_huge_pages, s);         \
	} while (0)

/* The pool's own invariants: totals are the sums of the node arrays, lists match counts. */
void check_invariants(struct ktest *t, struct hstate *h)
{
	unsigned long nr = 0, free = 0, surplus = 0, listed = 0;

	spin_lock(&hugetlb_lock);
	for (int nid = 0; nid < HUGETLB_MAX_NODES; nid++) {
		struct list_head *pos;

		nr += h->nr_huge_pages_node[nid];
		free += h->free_huge_pages_node[nid];
		surplus += h->surplus_huge_pages_node[nid];
		KTEST_EXPECT(t, h->surplus_huge_pages_node[nid] <= h->nr_huge_pages_node[nid]);
		list_for_each(pos, &h->hugepage_freelists[nid])
			listed++;
	}
	KTEST_EXPECT_EQ(t, nr, h->nr_huge_pages);
	KTEST_EXPECT_EQ(t, free, h->free_huge_pages);
	KTEST_EXPECT_EQ(t, surplus, h->surplus_huge_pages);
	KTEST_EXPECT_EQ(t, listed, h->free_huge_pages);
	KTEST_EXPECT(t, h->resv_huge_pages <= h->free_huge_pages);
	spin_unlock(&hugetlb_lock);
}

/*
 * Snapshot of a case's start: the pool counts and the buddy allocator's
 * free pages; done() checks both came back.
 */
class Baseline {
public:
	explicit Baseline(struct hstate *h) : h_(h), counts_(PoolCounts::of(h)), free_(buddy_free_pages()) {}
	void done(struct ktest *t) const
	{
		EXPECT_POOL(t, h_, counts_.nr, counts_.free, counts_.resv, counts_.surplus);
		check_invariants(t, h_);
		long diff = buddy_free_pages() - free_;
		if (diff <= -128 || diff >= 128)
			ktest_fail(t, __FILE__, __LINE__, "buddy free pages moved by %ld", diff);
	}
private:
	struct hstate *h_;
	PoolCounts counts_;
	long free_;
};

struct hstate *pool(struct ktest *t)
{
	if (!hugetlb_max_hstate)
		return nullptr;
	struct hstate *h = size_to_hstate(PMD_SIZE);
	if (!h || h->nr_huge_pages != BOOT_PAGES)
		return nullptr;
	return h;
}

#define NEED_POOL(t, h)                                                           \
	struct hstate *h = pool(t);                                               \
	if (!h)                                                                   \
		KTEST_SKIP(t, "needs hugepages=8 on the default 2 MiB pool");

void boot_pool(struct ktest *t)
{
	NEED_POOL(t, h);
	KTEST_EXPECT(t, default_hstate() == h);
	KTEST_EXPECT_STREQ(t, h->name, "hugepages-2048kB");
	KTEST_EXPECT_EQ(t, h->order, 9);
	KTEST_EXPECT_EQ(t, h->mask, ~(PMD_SIZE - 1));
	KTEST_EXPECT_EQ(t, h->max_huge_pages, BOOT_PAGES);
	EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES, 0, 0);
	check_invariants(t, h);
	KTEST_EXPECT_EQ(t, hugetlb_total_pages(), BOOT_PAGES * 512);
	KTEST_EXPECT(t, num_fault_mutexes > 0 && (num_fault_mutexes & (num_fault_mutexes - 1)) == 0);
}

/* A pool page is a compound page with the pool's destructor; active is a tail-page bit. */
void page_kinds(struct ktest *t)
{
	NEED_POOL(t, h);
	Baseline base(h);
	struct page *page = alloc_huge_page_node(h, first_memory_node);
	KTEST_ASSERT(t, page);
	KTEST_EXPECT_EQ(t, page_count(page), 1);
	KTEST_EXPECT(t, PageHuge(page) && PageHuge(page + 300) && PageHeadHuge(page));
	KTEST_EXPECT(t, !PageHeadHuge(page + 1));
	KTEST_EXPECT(t, !page_huge_active(page));
	KTEST_EXPECT(t, !isolate_huge_page(page, nullptr)); /* only active pages can be isolated */
	set_page_huge_active(page);
	KTEST_EXPECT(t, page_huge_active(page) && !PagePrivate(page));
	LIST_HEAD(isolated);
	KTEST_EXPECT(t, isolate_huge_page(page, &isolated));
	KTEST_EXPECT(t, !page_huge_active(page) && page_count(page) == 2);
	putback_active_hugepage(page);
	KTEST_EXPECT(t, page_huge_active(page) && page_count(page) == 1);
	KTEST_EXPECT_EQ(t, h->free_huge_pages, BOOT_PAGES - 1);

	struct page *plain = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
	KTEST_ASSERT(t, plain);
	KTEST_EXPECT(t, !PageHuge(plain) && !PageHeadHuge(plain));
	__free_pages(plain, 2);

	/* The last reference sends the page back to its free list, not to the allocator. */
	put_page(page);
	KTEST_EXPECT(t, !page_huge_active(page));
	base.done(t);
}

/* Growing takes pages from the allocator; shrinking gives exactly those back. */
void grow_and_shrink(struct ktest *t)
{
	NEED_POOL(t, h);
	Baseline base(h);
	long free_before = buddy_free_pages();

	KTEST_EXPECT_EQ(t, set_max_huge_pages(h, BOOT_PAGES + 4, &node_states[N_MEMORY]), BOOT_PAGES + 4);
	EXPECT_POOL(t, h, BOOT_PAGES + 4, BOOT_PAGES + 4, 0, 0);
	long taken = free_before - buddy_free_pages();
	KTEST_EXPECT(t, taken >= 4 * 512 - 128 && taken <= 4 * 512 + 128);
	check_invariants(t, h);

	/* More than memory holds: the pool stops where it gets, and says so. */
	unsigned long reached = set_max_huge_pages(h, 1UL << 20, &node_states[N_MEMORY]);
	KTEST_EXPECT(t, reached >= BOOT_PAGES + 4 && reached < (1UL << 20));
	KTEST_EXPECT_EQ(t, h->nr_huge_pages, reached);

	KTEST_EXPECT_EQ(t, set_max_huge_pages(h, BOOT_PAGES, &node_states[N_MEMORY]), BOOT_PAGES);
	base.done(t);
}

/* Cutting below the pages in use turns the rest of the cut into surplus, freed as they come back. */
void shrink_below_use(struct ktest *t)
{
	NEED_POOL(t, h);
	Baseline base(h);
	struct page *held[3];

	for (auto &p : held) {
		p = alloc_huge_page_node(h, first_memory_node);
		KTEST_ASSERT(t, p);
	}
	KTEST_EXPECT_EQ(t, set_max_huge_pages(h, 1, &node_states[N_MEMORY]), 1);
	EXPECT_POOL(t, h, 3, 0, 0, 2);
	put_page(held[0]);
	put_page(held[1]);
	EXPECT_POOL(t, h, 1, 0, 0, 0);
	put_page(held[2]);
	EXPECT_POOL(t, h, 1, 1, 0, 0);
	check_invariants(t, h);
	KTEST_EXPECT_EQ(t, set_max_huge_pages(h, BOOT_PAGES, &node_states[N_MEMORY]), BOOT_PAGES);
	base.done(t);
}

/* Growing while surplus pages exist adopts them first. */
void grow_adopts_surplus(struct ktest *t)
{
	NEED_POOL(t, h);
	Baseline base(h);

	h->nr_overcommit_huge_pages = 2;
	struct page *s = __alloc_buddy_huge_page(h, nullptr, (unsigned long)-1, NUMA_NO_NODE);
	KTEST_ASSERT(t, s);
	EXPECT_POOL(t, h, BOOT_PAGES + 1, BOOT_PAGES, 0, 1);
	KTEST_EXPECT_EQ(t, set_max_huge_pages(h, BOOT_PAGES + 1, &node_states[N_MEMORY]), BOOT_PAGES + 1);
	EXPECT_POOL(t, h, BOOT_PAGES + 1, BOOT_PAGES, 0, 0);
	put_page(s); /* persistent now: back to the free list */
	EXPECT_POOL(t, h, BOOT_PAGES + 1, BOOT_PAGES + 1, 0, 0);
	h->nr_overcommit_huge_pages = 0;
	KTEST_EXPECT_EQ(t, set_max_huge_pages(h, BOOT_PAGES, &node_states[N_MEMORY]), BOOT_PAGES);
	base.done(t);
}

/* Surplus pages exist only up to the overcommit limit and go straight back when freed. */
void surplus_limit(struct ktest *t)
{
	NEED_POOL(t, h);
	Baseline base(h);

	KTEST_EXPECT(t, !__alloc_buddy_huge_page(h, nullptr, (unsigned long)-1, NUMA_NO_NODE));
	h->nr_overcommit_huge_pages = 2;
	struct page *a = __alloc_buddy_huge_page(h, nullptr, (unsigned long)-1, NUMA_NO_NODE);
	struct page *b = __alloc_buddy_huge_page(h, nullptr, (unsigned long)-1, first_memory_node);
	KTEST_ASSERT(t, a && b);
	KTEST_EXPECT(t, !__alloc_buddy_huge_page(h, nullptr, (unsigned long)-1, NUMA_NO_NODE));
	EXPECT_POOL(t, h, BOOT_PAGES + 2, BOOT_PAGES, 0, 2);
	KTEST_EXPECT_EQ(t, page_count(a), 1);
	KTEST_EXPECT(t, list_empty(&a->lru));
	put_page(a);
	put_page(b);
	h->nr_overcommit_huge_pages = 0;
	base.done(t);
}

/* Reserved free pages are not handed to allocations without a reservation. */
void reservations_hold_pages(struct ktest *t)
{
	NEED_POOL(t, h);
	Baseline base(h);
	struct page *taken[BOOT_PAGES];
	unsigned int n = 0;

	KTEST_ASSERT(t, hugetlb_acct_memory(h, 3) == 0);
	EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES, 3, 0);
	while (n < BOOT_PAGES && (taken[n] = alloc_huge_page_node(h, first_memory_node)))
		n++;
	KTEST_EXPECT_EQ(t, n, BOOT_PAGES - 3);
	/* More than free and surplus can back fails and changes nothing. */
	KTEST_EXPECT_EQ(t, hugetlb_acct_memory(h, 1), -ENOMEM);
	KTEST_EXPECT_EQ(t, h->resv_huge_pages, 3);
	/* Dissolving cannot take pages that are all reserved. */
	struct page *last_free = list_first_entry(&h->hugepage_freelists[first_memory_node], struct page, lru);
	unsigned long pfn = page_to_pfn(last_free);
	KTEST_EXPECT_EQ(t, dissolve_free_huge_pages(pfn, pfn + 512), -EBUSY);
	KTEST_EXPECT_EQ(t, h->nr_huge_pages, BOOT_PAGES);
	for (unsigned int i = 0; i < n; i++)
		put_page(taken[i]);
	KTEST_EXPECT_EQ(t, hugetlb_acct_memory(h, -3), 0);
	base.done(t);
}

/* A reservation beyond the free pages gathers surplus pages, and gives them back with it. */
void reservation_gathers_surplus(struct ktest *t)
{
	NEED_POOL(t, h);
	Baseline base(h);

	h->nr_overcommit_huge_pages = 4;
	KTEST_EXPECT_EQ(t, hugetlb_acct_memory(h, BOOT_PAGES + 5), -ENOMEM);
	EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES, 0, 0);
	KTEST_EXPECT_EQ(t, hugetlb_acct_memory(h, BOOT_PAGES + 2), 0);
	EXPECT_POOL(t, h, BOOT_PAGES + 2, BOOT_PAGES + 2, BOOT_PAGES + 2, 2);
	check_invariants(t, h);
	KTEST_EXPECT_EQ(t, hugetlb_acct_memory(h, -(long)(BOOT_PAGES + 2)), 0);
	h->nr_overcommit_huge_pages = 0;
	base.done(t);
}

/* Dissolving a free, unreserved page gives it back and lowers the persistent size. */
void dissolve_free(struct ktest *t)
{
	NEED_POOL(t, h);
	Baseline base(h);
	struct page *page = list_first_entry(&h->hugepage_freelists[first_memory_node], struct page, lru);
	unsigned long pfn = page_to_pfn(page);

	KTEST_EXPECT_EQ(t, dissolve_free_huge_pages(pfn, pfn + 512), 0);
	EXPECT_POOL(t, h, BOOT_PAGES - 1, BOOT_PAGES - 1, 0, 0);
	KTEST_EXPECT_EQ(t, h->max_huge_pages, BOOT_PAGES - 1);
	KTEST_EXPECT(t, !PageHuge(page));
	h->max_huge_pages = set_max_huge_pages(h, BOOT_PAGES, &node_states[N_MEMORY]);
	base.done(t);
}

/* Mount limits: the subpool's maximum refuses, its minimum stays reserved in the pool. */
void subpool_limits(struct ktest *t)
{
	NEED_POOL(t, h);
	Baseline base(h);
	struct hugepage_subpool *spool = hugepage_new_subpool(h, 4, 2);

	KTEST_ASSERT(t, spool);
	KTEST_EXPECT_EQ(t, h->resv_huge_pages, 2);
	/* The minimum covers two of three: one needs the pool. */
	KTEST_EXPECT_EQ(t, hugepage_subpool_get_pages(spool, 3), 1);
	KTEST_EXPECT_EQ(t, hugepage_subpool_get_pages(spool, 2), -ENOMEM);
	KTEST_EXPECT_EQ(t, spool->used_hpages, 3);
	/* Back under the minimum: only what exceeds it is released globally. */
	KTEST_EXPECT_EQ(t, hugepage_subpool_put_pages(spool, 3), 1);
	KTEST_EXPECT_EQ(t, spool->rsv_hpages, 2);
	KTEST_EXPECT_EQ(t, h->resv_huge_pages, 2);
	/* The minimum's reservation goes with the mount. */
	hugepage_put_subpool(spool);
	KTEST_EXPECT_EQ(t, h->resv_huge_pages, 0);

	/* A minimum the pool cannot back fails the subpool. */
	KTEST_EXPECT(t, !hugepage_new_subpool(h, -1, BOOT_PAGES + 1));
	base.done(t);
}

/* hugetlbfs files: reservation at set-up, fallocate fills, punch and truncate give back. */
void file_reserve_fill_truncate(struct ktest *t)
{
	NEED_POOL(t, h);
	Baseline base(h);
	struct user_struct *user;
	const unsigned long hps = huge_page_size(h);

	struct file *file = hugetlb_file_setup("ktest", 4 * hps, 0, &user, HUGETLB_ANONHUGE_INODE, 0);
	KTEST_ASSERT(t, !IS_ERR(file));
	struct inode *inode = file_inode(file);
	KTEST_EXPECT(t, is_file_hugepages(file));
	KTEST_EXPECT_EQ(t, inode->i_size, 4 * hps);
	EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES, 4, 0);

	/* Filling consumes reservations: the pages leave the free lists, resv follows. */
	KTEST_EXPECT_EQ(t, hugetlbfs_fallocate(file, 0, 0, 2 * hps), 0);
	EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES - 2, 2, 0);
	KTEST_EXPECT_EQ(t, inode->i_mapping->nrpages, 2);
	KTEST_EXPECT_EQ(t, (long)inode->i_blocks, 2 * (long)(hps / 512));
	struct page *page = find_get_page(inode->i_mapping, 1);
	KTEST_ASSERT(t, page);
	const unsigned char *data = (const unsigned char *)page_address(page);
	bool zero = true;
	for (unsigned long i = 0; i < hps; i += 4096)
		zero &= data[i] == 0 && data[i + 4095] == 0;
	KTEST_EXPECT(t, zero);
	KTEST_EXPECT(t, PageUptodate(page) && !PageLocked(page) && !PagePrivate(page));
	put_page(page);
	/* Filling again finds the pages there. */
	KTEST_EXPECT_EQ(t, hugetlbfs_fallocate(file, 0, 0, 2 * hps), 0);
	EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES - 2, 2, 0);

	const struct {
		int mode;
		loff_t offset, len;
		long ret;
	} errors[] = {
		{ 0x8, 0, (loff_t)hps, -EOPNOTSUPP },
		{ 0x3, 0, (loff_t)hps / 2, 0 }, /* a punch inside one page does nothing */
	};
	for (const auto &e : errors)
		KTEST_EXPECT_EQ(t, hugetlbfs_fallocate(file, e.mode, e.offset, e.len), e.ret);
	KTEST_EXPECT_EQ(t, inode->i_mapping->nrpages, 2);

	/* A punch frees the page but keeps the reservation of its index: it was used. */
	KTEST_EXPECT_EQ(t, hugetlbfs_fallocate(file, 0x3, 0, (loff_t)hps), 0);
	EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES - 1, 2, 0);
	KTEST_EXPECT(t, !find_get_page(inode->i_mapping, 0));

	KTEST_EXPECT_EQ(t, do_truncate(file->f_path.dentry, (loff_t)hps / 2, 0, file), -EINVAL);
	/* Truncation removes the rest and releases the unused reservations. */
	KTEST_EXPECT_EQ(t, do_truncate(file->f_path.dentry, 0, 0, file), 0);
	EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES, 0, 0);
	KTEST_EXPECT_EQ(t, inode->i_mapping->nrpages, 0);
	KTEST_EXPECT_EQ(t, (long)inode->i_blocks, 0);
	hugetlb_file_put(file);
	base.done(t);
}

/* A file whose pages the pool cannot reserve is refused, and leaves nothing behind. */
void file_reservation_failures(struct ktest *t)
{
	NEED_POOL(t, h);
	Baseline base(h);
	struct user_struct *user;
	const unsigned long hps = huge_page_size(h);

	struct file *file = hugetlb_file_setup("big", (BOOT_PAGES + 1) * hps, 0, &user,
					       HUGETLB_ANONHUGE_INODE, 0);
	KTEST_EXPECT_EQ(t, IS_ERR(file) ? PTR_ERR(file) : 0, -ENOMEM);
	KTEST_EXPECT_EQ(t, PTR_ERR(hugetlb_file_setup("x", hps, 0, &user, HUGETLB_ANONHUGE_INODE, 25)),
			-ENODEV);

	/* Without a reservation a file's fill takes what is free and stops at the pool's end. */
	file = hugetlb_file_setup("noreserve", (BOOT_PAGES + 1) * hps, VM_NORESERVE, &user,
				  HUGETLB_ANONHUGE_INODE, 0);
	KTEST_ASSERT(t, !IS_ERR(file));
	EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES, 0, 0);
	KTEST_EXPECT_EQ(t, hugetlbfs_fallocate(file, 0, 0, (loff_t)((BOOT_PAGES + 1) * hps)), -ENOSPC);
	EXPECT_POOL(t, h, BOOT_PAGES, 0, 0, 0);
	hugetlb_file_put(file);

	/* A mount of 2 pages refuses a 3-page reservation with no space left. */
	char opts[] = "size=4M";
	struct vfsmount *mnt = vfs_kern_mount(&hugetlbfs_fs_type, 0, "hugetlbfs", opts);
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct hugetlbfs_sb_info *sbinfo = HUGETLBFS_SB(mnt->mnt_sb);
	KTEST_ASSERT(t, sbinfo->spool);
	struct inode *inode = hugetlbfs_get_inode(mnt->mnt_sb, nullptr, S_IFREG | 0644, 0);
	KTEST_ASSERT(t, inode);
	KTEST_EXPECT_EQ(t, hugetlb_reserve_pages(inode, 0, 3, nullptr, 0), -ENOSPC);
	KTEST_EXPECT_EQ(t, hugetlb_reserve_pages(inode, 0, 2, nullptr, 0), 0);
	KTEST_EXPECT_EQ(t, h->resv_huge_pages, 2);
	KTEST_EXPECT_EQ(t, sbinfo->spool->used_hpages, 2);
	/* Evicting the inode gives the mount its pages back. */
	iput(inode);
	KTEST_EXPECT_EQ(t, sbinfo->spool->used_hpages, 0);
	kern_unmount(mnt);
	base.done(t);
}

/* An area of a hugetlbfs file as mmap would set it up, without page tables. */
struct vm_area_struct file_area(struct file *file, unsigned long pages, unsigned long flags)
{
	struct vm_area_struct vma;

	memset(&vma, 0, sizeof(vma));
	vma.vm_start = 0x40000000UL;
	vma.vm_end = vma.vm_start + pages * PMD_SIZE;
	vma.vm_flags = flags;
	vma.vm_file = file;
	return vma;
}

/*
 * Reservations of mappings: a private mapping reserves its whole range and
 * keeps its own map of consumed indices; a copy made at fork has none; a
 * shared mapping reserves in the file's map, once for every mapper.
 */
/* NR_FILE_PAGES over every online node, per-processor deltas included. */
long file_pages_all_nodes()
{
	long n = 0;
	struct pglist_data *pgdat;

	for_each_online_pgdat(pgdat)
		n += (long)node_page_state_snapshot(pgdat, NR_FILE_PAGES);
	return n;
}

void mapping_reservations(struct ktest *t)
{
	NEED_POOL(t, h);
	Baseline base(h);
	struct user_struct *user;
	const unsigned long priv = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;

	struct file *file = hugetlb_file_setup("maps", 0, 0, &user, HUGETLB_ANONHUGE_INODE, 0);
	KTEST_ASSERT(t, !IS_ERR(file));

	struct vm_area_struct bad = file_area(file, 1, priv);
	bad.vm_pgoff = 1;
	KTEST_EXPECT_EQ(t, hugetlbfs_file_mmap(file, &bad), -EINVAL);
	KTEST_EXPECT(t, bad.vm_flags & VM_HUGETLB);

	struct vm_area_struct vma = file_area(file, 4, priv);
	KTEST_ASSERT(t, hugetlbfs_file_mmap(file, &vma) == 0);
	KTEST_EXPECT(t, vma.vm_ops == &hugetlb_vm_ops && is_vma_resv_set(&vma, HPAGE_RESV_OWNER));
	KTEST_EXPECT_EQ(t, file_inode(file)->i_size, 4 * (long)PMD_SIZE);
	EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES, 4, 0);

	/* Two faults consume two reservations (the commit clears the restore mark). */
	for (unsigned long i = 0; i < 2; i++) {
		struct page *page = alloc_huge_page(&vma, vma.vm_start + i * PMD_SIZE, 0);
		KTEST_ASSERT(t, !IS_ERR(page));
		KTEST_EXPECT(t, PagePrivate(page));
		ClearPagePrivate(page);
		put_page(page);
	}
	EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES, 2, 0);
	KTEST_EXPECT_EQ(t, region_count(vma_resv_map(&vma), 0, 4), 2);

	/* A page dropped before it was committed gives its reservation back. */
	unsigned long addr2 = vma.vm_start + 2 * PMD_SIZE;
	struct page *page = alloc_huge_page(&vma, addr2, 0);
	KTEST_ASSERT(t, !IS_ERR(page));
	KTEST_EXPECT_EQ(t, h->resv_huge_pages, 1);
	restore_reserve_on_error(h, &vma, addr2, page);
	put_page(page);
	KTEST_EXPECT_EQ(t, h->resv_huge_pages, 2);
	KTEST_EXPECT_EQ(t, region_count(vma_resv_map(&vma), 0, 4), 2);

	/* A copy after fork holds no reservation: it takes only unreserved pages. */
	struct vm_area_struct child = vma;
	reset_vma_resv_huge_pages(&child);
	KTEST_EXPECT(t, !vma_resv_map(&child));
	struct page *held[BOOT_PAGES];
	unsigned int n = 0;
	while (n < BOOT_PAGES) {
		struct page *p = alloc_huge_page(&child, child.vm_start, 0);
		if (IS_ERR(p)) {
			KTEST_EXPECT_EQ(t, PTR_ERR(p), -ENOSPC);
			break;
		}
		KTEST_EXPECT(t, !PagePrivate(p));
		held[n++] = p;
	}
	KTEST_EXPECT_EQ(t, n, BOOT_PAGES - 2);
	for (unsigned int i = 0; i < n; i++)
		put_page(held[i]);
	KTEST_EXPECT_EQ(t, h->resv_huge_pages, 2);

	/* Unmapping the owner releases what was never consumed. */
	hugetlb_vm_op_close(&vma);
	EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES, 0, 0);

	/* Shared: the file's map is reserved once, whoever maps it. */
	const unsigned long shared = priv | VM_SHARED | VM_MAYSHARE;
	struct vm_area_struct s1 = file_area(file, 3, shared), s2 = file_area(file, 3, shared);
	KTEST_ASSERT(t, hugetlbfs_file_mmap(file, &s1) == 0);
	KTEST_ASSERT(t, hugetlbfs_file_mmap(file, &s2) == 0);
	KTEST_EXPECT_EQ(t, h->resv_huge_pages, 3);
	page = alloc_huge_page(&s2, s2.vm_start + PMD_SIZE, 0);
	KTEST_ASSERT(t, !IS_ERR(page));
	KTEST_EXPECT_EQ(t, h->resv_huge_pages, 2);
	/* The pool counts a hugetlb page in the cache: it is no file page (exact on one processor). */
	const long file_pages = file_pages_all_nodes();
	KTEST_EXPECT_EQ(t, huge_add_to_page_cache(page, file_inode(file)->i_mapping, 1), 0);
	if (num_online_cpus() == 1)
		KTEST_EXPECT_EQ(t, file_pages_all_nodes(), file_pages);
	KTEST_EXPECT(t, !PagePrivate(page) && PageLocked(page));
	unlock_page(page);
	put_page(page);
	/* A second insert at the same index finds it taken. */
	page = alloc_huge_page(&s1, s1.vm_start + PMD_SIZE, 0);
	KTEST_ASSERT(t, !IS_ERR(page));
	KTEST_EXPECT_EQ(t, huge_add_to_page_cache(page, file_inode(file)->i_mapping, 1), -EEXIST);
	restore_reserve_on_error(h, &s1, s1.vm_start + PMD_SIZE, page);
	put_page(page);
	hugetlb_vm_op_close(&s1);
	hugetlb_vm_op_close(&s2);
	KTEST_EXPECT_EQ(t, h->resv_huge_pages, 2);
	/* Truncation frees the page and the two reservations never used. */
	KTEST_EXPECT_EQ(t, do_truncate(file->f_path.dentry, 0, 0, file), 0);
	hugetlb_file_put(file);
	base.done(t);
}

/* A hugetlbfs mount of its own with one regular file on it, and a file object to make areas of it with. */
struct MountedFile {
	struct vfsmount *mnt = nullptr;
	struct hugepage_subpool *spool = nullptr;
	struct inode *inode = nullptr;
	struct file file {};

	explicit MountedFile(const char *opts)
	{
		char buf[32];

		strscpy(buf, opts, sizeof(buf));
		mnt = vfs_kern_mount(&hugetlbfs_fs_type, 0, "hugetlbfs", buf);
		if (IS_ERR(mnt)) {
			mnt = nullptr;
			return;
		}
		spool = HUGETLBFS_SB(mnt->mnt_sb)->spool;
		inode = hugetlbfs_get_inode(mnt->mnt_sb, nullptr, S_IFREG | 0644, 0);
		if (inode) {
			file.f_inode = inode;
			file.f_mapping = inode->i_mapping;
		}
	}
	bool ok() const { return mnt && spool && inode; }
	struct inode *new_inode() const { return hugetlbfs_get_inode(mnt->mnt_sb, nullptr, S_IFREG | 0644, 0); }
	/* Evicts the file, then drops the mount and waits for its super block to go. */
	~MountedFile()
	{
		if (inode)
			iput(inode);
		if (mnt)
			kern_unmount(mnt);
		ktest_vfs::settle();
	}
};

/*
 * A page dropped before the page cache took it (a fault that lost a race)
 * gives its reservation back to the file's map; the mount's subpool keeps
 * counting that reservation until it is released, with a maximum, a
 * minimum, or both.
 */
void restored_reservation_subpool(struct ktest *t)
{
	NEED_POOL(t, h);
	Baseline base(h);
	const char *const mounts[] = { "size=4M", "min_size=4M", "size=6M,min_size=2M" };

	for (const char *opts : mounts) {
		MountedFile m(opts);
		KTEST_ASSERT(t, m.ok());
		struct hugepage_subpool *spool = m.spool;
		struct inode *inode = m.inode;
		struct vm_area_struct vma =
			file_area(&m.file, 1, VM_HUGETLB | VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_SHARED | VM_MAYSHARE);
		const long used0 = spool->used_hpages, rsv0 = spool->rsv_hpages;
		const unsigned long resv0 = h->resv_huge_pages;

		KTEST_CASE_EQ(t, opts, hugetlb_reserve_pages(inode, 0, 1, &vma, vma.vm_flags), 0);
		const long used1 = spool->used_hpages, rsv1 = spool->rsv_hpages;
		const unsigned long resv1 = h->resv_huge_pages;
		struct page *page = alloc_huge_page(&vma, vma.vm_start, 0);
		KTEST_ASSERT(t, !IS_ERR(page));
		KTEST_CASE_EQ(t, opts, PagePrivate(page) != 0, true);
		restore_reserve_on_error(h, &vma, vma.vm_start, page);
		put_page(page);
		KTEST_CASE_EQ(t, opts, spool->used_hpages, used1);
		KTEST_CASE_EQ(t, opts, spool->rsv_hpages, rsv1);
		KTEST_CASE_EQ(t, opts, h->resv_huge_pages, resv1);
		/* Evicting the file releases the reservation: the mount is as it was. */
		iput(inode);
		m.inode = nullptr;
		KTEST_CASE_EQ(t, opts, spool->used_hpages, used0);
		KTEST_CASE_EQ(t, opts, spool->rsv_hpages, rsv0);
		KTEST_CASE_EQ(t, opts, h->resv_huge_pages, resv0);
	}
	base.done(t);
}

/*
 * A subpool charge that the pool then refused is taken back as it was
 * made: the part of the mount's minimum it used goes back to the minimum,
 * never more. A reservation refused for lack of pages, and a fault's page
 * the pool could not supply.
 */
void refused_charge_subpool(struct ktest *t)
{
	NEED_POOL(t, h);
	Baseline base(h);
	const struct {
		const char *opts;
		long first;        /* pages reserved first, of the minimum of 2 */
		long rsv, used;    /* the subpool after the refused reservation of 9 */
	} cases[] = {
		{ "min_size=4M", 2, 0, 2 },
		{ "size=32M,min_size=4M", 1, 1, 1 },
	};
	for (const auto &c : cases) {
		MountedFile m(c.opts);
		KTEST_ASSERT(t, m.ok());
		struct inode *other = m.new_inode();
		KTEST_ASSERT(t, other);
		KTEST_CASE_EQ(t, c.opts, hugetlb_reserve_pages(m.inode, 0, c.first, nullptr, 0), 0);
		KTEST_CASE_EQ(t, c.opts, hugetlb_reserve_pages(other, 0, BOOT_PAGES + 1, nullptr, 0), -ENOMEM);
		KTEST_CASE_EQ(t, c.opts, m.spool->rsv_hpages, c.rsv);
		KTEST_CASE_EQ(t, c.opts, m.spool->used_hpages, c.used);
		/* The pool still holds exactly the minimum: the first reservation lives in it. */
		KTEST_CASE_EQ(t, c.opts, h->resv_huge_pages, 2);
		iput(other);
	}
	KTEST_EXPECT_EQ(t, h->resv_huge_pages, 0);

	/* A fault's page the pool cannot give: the minimum is used up, the unreserved pages are taken. */
	{
		MountedFile m("min_size=4M");
		KTEST_ASSERT(t, m.ok());
		struct user_struct *user;
		struct file *fill = hugetlb_file_setup("fill", (BOOT_PAGES - 2) * PMD_SIZE, VM_NORESERVE, &user,
						       HUGETLB_ANONHUGE_INODE, 0);
		KTEST_ASSERT(t, !IS_ERR(fill));
		KTEST_EXPECT_EQ(t, hugetlbfs_fallocate(fill, 0, 0, (loff_t)((BOOT_PAGES - 2) * PMD_SIZE)), 0);
		struct inode *held = m.new_inode();
		KTEST_ASSERT(t, held);
		KTEST_EXPECT_EQ(t, hugetlb_reserve_pages(held, 0, 2, nullptr, 0), 0);
		KTEST_EXPECT_EQ(t, m.spool->rsv_hpages, 0);
		struct vm_area_struct vma = file_area(&m.file, 1, VM_HUGETLB | VM_READ | VM_MAYREAD | VM_SHARED | VM_MAYSHARE);
		struct page *page = alloc_huge_page(&vma, vma.vm_start, 0);
		KTEST_EXPECT_EQ(t, IS_ERR(page) ? PTR_ERR(page) : 0, -ENOSPC);
		if (!IS_ERR(page))
			put_page(page);
		KTEST_EXPECT_EQ(t, m.spool->rsv_hpages, 0);
		KTEST_EXPECT_EQ(t, h->resv_huge_pages, 2);
		iput(held);
		KTEST_EXPECT_EQ(t, do_truncate(fill->f_path.dentry, 0, 0, fill), 0);
		hugetlb_file_put(fill);
	}
	base.done(t);
}

/*
 * A file's page still held (pinned) when its mount goes keeps the mount's
 * subpool, and the minimum reserved for it, until the page is freed; with
 * a maximum, a minimum, or both.
 */
void pinned_page_outlives_mount(struct ktest *t)
{
	NEED_POOL(t, h);
	Baseline base(h);
	const struct {
		const char *opts;
		unsigned long resv; /* pool reservations while only the pinned page is left */
	} cases[] = { { "size=4M", 0 }, { "min_size=4M", 1 }, { "size=6M,min_size=2M", 0 } };

	for (const auto &c : cases) {
		struct page *page;
		struct hugepage_subpool *spool;
		{
			MountedFile m(c.opts);
			KTEST_ASSERT(t, m.ok());
			spool = m.spool;
			struct vm_area_struct vma = file_area(&m.file, 1, VM_HUGETLB | VM_READ | VM_MAYREAD | VM_SHARED | VM_MAYSHARE);
			KTEST_CASE_EQ(t, c.opts, hugetlb_reserve_pages(m.inode, 0, 1, &vma, vma.vm_flags), 0);
			page = alloc_huge_page(&vma, vma.vm_start, 0);
			KTEST_ASSERT(t, !IS_ERR(page));
			KTEST_CASE_EQ(t, c.opts, huge_add_to_page_cache(page, m.inode->i_mapping, 0), 0);
			unlock_page(page);
			/* The allocation's reference stays: the pin. Evicting the file drops the cache's. */
			iput(m.inode);
			m.inode = nullptr;
		}
		KTEST_CASE_EQ(t, c.opts, page_count(page), 1);
		KTEST_CASE_EQ(t, c.opts, (struct hugepage_subpool *)page_private(page), spool);
		KTEST_CASE_EQ(t, c.opts, spool->used_hpages, 1);
		KTEST_CASE_EQ(t, c.opts, h->resv_huge_pages, c.resv);
		KTEST_CASE_EQ(t, c.opts, h->free_huge_pages, BOOT_PAGES - 1);
		/* The last page back releases the subpool and its minimum. */
		put_page(page);
		KTEST_CASE_EQ(t, c.opts, h->resv_huge_pages, 0);
		KTEST_CASE_EQ(t, c.opts, h->free_huge_pages, BOOT_PAGES);
	}
	base.done(t);
}

/*
 * The end of the largest file: fallocate of its last huge page (the range
 * ending at LLONG_MAX) fills exactly that page, and truncation removes it;
 * an area whose file position would pass LLONG_MAX is refused without
 * touching the file's map, while one ending just below it reserves.
 */
void largest_offsets(struct ktest *t)
{
	NEED_POOL(t, h);
	Baseline base(h);
	struct user_struct *user;
	const pgoff_t last = (pgoff_t)(LLONG_MAX >> huge_page_shift(h));

	struct file *file = hugetlb_file_setup("end", 0, 0, &user, HUGETLB_ANONHUGE_INODE, 0);
	KTEST_ASSERT(t, !IS_ERR(file));
	struct inode *inode = file_inode(file);
	struct resv_map *resv = inode_resv_map(inode);

	KTEST_EXPECT_EQ(t, hugetlbfs_fallocate(file, 0, LLONG_MAX - 4095, 4095), 0);
	EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES - 1, 0, 0);
	KTEST_EXPECT_EQ(t, inode->i_mapping->nrpages, 1);
	KTEST_EXPECT_EQ(t, inode->i_size, LLONG_MAX);
	struct page *page = find_get_page(inode->i_mapping, last);
	KTEST_EXPECT(t, page);
	if (page)
		put_page(page);
	/* A punch that ends inside that page leaves it. */
	KTEST_EXPECT_EQ(t, hugetlbfs_fallocate(file, 0x3, LLONG_MAX - 100, 50), 0);
	KTEST_EXPECT_EQ(t, inode->i_mapping->nrpages, 1);
	KTEST_EXPECT_EQ(t, do_truncate(file->f_path.dentry, 0, 0, file), 0);
	KTEST_EXPECT_EQ(t, inode->i_mapping->nrpages, 0);
	EXPECT_POOL(t, h, BOOT_PAGES, BOOT_PAGES, 0, 0);

	const unsigned long shared = VM_READ | VM_MAYREAD | VM_SHARED | VM_MAYSHARE;
	const unsigned long pgoff_last = (unsigned long)last << huge_page_order(h);
	const struct {
		unsigned long pgoff, flags;
		int ret;
	} areas[] = {
		{ 1UL << 51, shared, -EINVAL },              /* at 2^63 */
		{ (1UL << 52) - 512, shared, -EINVAL },      /* the largest page offset */
		{ pgoff_last, shared, -EINVAL },             /* ends at 2^63 */
		{ 1UL << 51, VM_READ | VM_MAYREAD, -EINVAL }, /* private */
		{ pgoff_last - 512, shared, 0 },             /* ends one huge page below */
	};
	for (const auto &a : areas) {
		struct vm_area_struct vma = file_area(file, 1, a.flags);
		char name[48];

		snprintf(name, sizeof(name), "pgoff %#lx flags %#lx", a.pgoff, a.flags);
		vma.vm_pgoff = a.pgoff;
		KTEST_CASE_EQ(t, name, hugetlbfs_file_mmap(file, &vma), a.ret);
		KTEST_CASE_EQ(t, name, h->resv_huge_pages, a.ret ? 0 : 1);
		KTEST_CASE_EQ(t, name, list_empty(&resv->regions), a.ret != 0);
		if (!a.ret)
			hugetlb_vm_op_close(&vma);
	}
	KTEST_EXPECT_EQ(t, do_truncate(file->f_path.dentry, 0, 0, file), 0);
	hugetlb_file_put(file);
	base.done(t);
}

void mount_options(struct ktest *t)
{
	NEED_POOL(t, h);
	const struct {
		const char *opts;
		int ret;
		long max_hpages, min_hpages, nr_inodes;
		unsigned int mode;
	} cases[] = {
		{ "", 0, -1, -1, -1, 0755 },
		{ "size=50%", 0, (long)BOOT_PAGES / 2, -1, -1, 0755 },
		{ "size=5M,min_size=2M", 0, 2, 1, -1, 0755 },
		{ ",,nr_inodes=1k,,mode=01777", 0, -1, -1, 1024, 01777 },
		{ "mode=07777", 0, -1, -1, -1, 01777 },
		{ "pagesize=2M,size=4M", 0, 2, -1, -1, 0755 },
		/* Counts too large to compute in bytes, or to hold in a long. */
		{ "size=100000000000000000%", 0, 8000000000000000L, -1, -1, 0755 },
		{ "min_size=10000000000000000000%", 0, -1, LONG_MAX, -1, 0755 },
		{ "nr_inodes=9223372036854775808", 0, -1, -1, LONG_MAX, 0755 },
		{ "size=4M,min_size=8M", -EINVAL, 0, 0, 0, 0 },
		{ "pagesize=3M", -EINVAL, 0, 0, 0, 0 },
		{ "size=abc", -EINVAL, 0, 0, 0, 0 },
		{ "nr_inodes=-1", -EINVAL, 0, 0, 0, 0 },
		{ "mode=9", -EINVAL, 0, 0, 0, 0 },
		{ "colour=blue", -EINVAL, 0, 0, 0, 0 },
	};
	for (const auto &c : cases) {
		char buf[64];
		struct hugetlbfs_config config = {};

		config.max_hpages = config.min_hpages = config.nr_inodes = -1;
		config.mode = 0755;
		config.hstate = h;
		strscpy(buf, c.opts, sizeof(buf));
		int ret = hugetlbfs_parse_options(buf, &config);
		if (ret != c.ret) {
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": %d, expected %d", c.opts, ret, c.ret);
			continue;
		}
		if (ret)
			continue;
		if (config.max_hpages != c.max_hpages || config.min_hpages != c.min_hpages ||
		    config.nr_inodes != c.nr_inodes || config.mode != c.mode)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": max %ld min %ld inodes %ld mode %o", c.opts,
				   config.max_hpages, config.min_hpages, config.nr_inodes, config.mode);
	}
}

/* The control texts: what reading shows, what writing does and refuses. */
void control_texts(struct ktest *t)
{
	NEED_POOL(t, h);
	Baseline base(h);
	char buf[256];
	int nid = first_memory_node;

	KTEST_EXPECT_EQ(t, nr_hugepages_show(h, NUMA_NO_NODE, buf), 2);
	KTEST_EXPECT_STREQ(t, buf, "8\n");
	KTEST_EXPECT_EQ(t, nr_hugepages_store(h, NUMA_NO_NODE, "+10\n", 4), 4);
	KTEST_EXPECT_EQ(t, h->max_huge_pages, 10);
	free_hugepages_show(h, nid, buf);
	KTEST_EXPECT_STREQ(t, buf, "10\n");
	/* A node directory sets that node's count. */
	KTEST_EXPECT_EQ(t, nr_hugepages_store(h, nid, "8", 1), 1);
	KTEST_EXPECT_EQ(t, h->nr_huge_pages_node[nid], 8);
	KTEST_EXPECT_EQ(t, nr_hugepages_store(h, NUMA_NO_NODE, "eight", 5), -EINVAL);
	KTEST_EXPECT_EQ(t, nr_overcommit_hugepages_store(h, NUMA_NO_NODE, "3", 1), 1);
	nr_overcommit_hugepages_show(h, NUMA_NO_NODE, buf);
	KTEST_EXPECT_STREQ(t, buf, "3\n");
	KTEST_EXPECT_EQ(t, nr_overcommit_hugepages_store(h, NUMA_NO_NODE, "0", 1), 1);

	unsigned long v = 0;
	KTEST_EXPECT_EQ(t, hugetlb_sysctl_handler_common(false, 0, &v), 0);
	KTEST_EXPECT_EQ(t, v, 8);
	v = 9;
	KTEST_EXPECT_EQ(t, hugetlb_sysctl_handler_common(false, 1, &v), 0);
	KTEST_EXPECT_EQ(t, h->nr_huge_pages, 9);
	v = 8;
	KTEST_EXPECT_EQ(t, hugetlb_sysctl_handler_common(true, 1, &v), 0);

	KTEST_EXPECT_EQ(t, hugetlb_acct_memory(h, 1), 0);
	struct seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf);
	hugetlb_report_meminfo(&m);
	buf[m.count] = '\0';
	KTEST_EXPECT_STREQ(t, buf,
			   "HugePages_Total:       8\n"
			   "HugePages_Free:        8\n"
			   "HugePages_Rsvd:        1\n"
			   "HugePages_Surp:        0\n"
			   "Hugepagesize:       2048 kB\n");
	resv_hugepages_show(h, NUMA_NO_NODE, buf);
	KTEST_EXPECT_STREQ(t, buf, "1\n");
	KTEST_EXPECT_EQ(t, hugetlb_acct_memory(h, -1), 0);

	char expect[160];
	snprintf(expect, sizeof(expect),
		 "Node %d HugePages_Total:     8\nNode %d HugePages_Free:      8\nNode %d HugePages_Surp:      0\n",
		 nid, nid, nid);
	KTEST_EXPECT_EQ(t, hugetlb_report_node_meminfo(nid, buf), (long)strlen(expect));
	KTEST_EXPECT_STREQ(t, buf, expect);

	/* The attribute tables: names, modes and which may be written. */
	unsigned int writable = 0, n = 0;
	for (const struct hugetlb_attribute *a = hstate_attrs; a->name; a++, n++)
		writable += a->store != nullptr && a->mode == 0644;
	KTEST_EXPECT_EQ(t, n, 6);
	KTEST_EXPECT_EQ(t, writable, 3);
	base.done(t);
}

} // namespace

KTEST_SUITE(hugetlb, KTEST_CASE(boot_pool), KTEST_CASE(page_kinds), KTEST_CASE(grow_and_shrink),
	    KTEST_CASE(shrink_below_use), KTEST_CASE(grow_adopts_surplus), KTEST_CASE(surplus_limit),
	    KTEST_CASE(reservations_hold_pages), KTEST_CASE(reservation_gathers_surplus),
	    KTEST_CASE(dissolve_free), KTEST_CASE(subpool_limits), KTEST_CASE(file_reserve_fill_truncate),
	    KTEST_CASE(file_reservation_failures), KTEST_CASE(mapping_reservations), KTEST_CASE(restored_reservation_subpool),
	    KTEST_CASE(refused_charge_subpool),
	    KTEST_CASE(pinned_page_outlives_mount), KTEST_CASE(largest_offsets),
	    KTEST_CASE(mount_options), KTEST_CASE(control_texts));
