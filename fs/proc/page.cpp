/*
 * /proc/kpagecount, /proc/kpageflags and /proc/kpagecgroup: one 64-bit word
 * per physical page frame, the word of frame f at position f * 8. The page
 * descriptors are read without locks; every word is a snapshot.
 */
#include <varno/memcontrol.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/mm.h>
#include <varno/mman.h>
#include <varno/hugetlb.h>
#include <varno/mm_fault.h>
#include <varno/page-flags.h>
#include <varno/rmap.h>
#include <varno/proc_fs.h>
#include <varno/sparse.h>
#include <varno/uaccess.h>
#include <varno/errno.h>
#include <asm/setup.h>
#include "internal.h"
#include "sysfiles.h"
#include "task_mmu.h"

namespace {

constexpr size_t KPMSIZE = sizeof(u64);

/* Bits of the exported flag word. */
enum : unsigned int {
	KPF_LOCKED = 0, KPF_ERROR = 1, KPF_REFERENCED = 2, KPF_UPTODATE = 3, KPF_DIRTY = 4,
	KPF_LRU = 5, KPF_ACTIVE = 6, KPF_SLAB = 7, KPF_WRITEBACK = 8, KPF_RECLAIM = 9,
	KPF_BUDDY = 10, KPF_MMAP = 11, KPF_ANON = 12, KPF_SWAPCACHE = 13, KPF_SWAPBACKED = 14,
	KPF_COMPOUND_HEAD = 15, KPF_COMPOUND_TAIL = 16, KPF_HUGE = 17, KPF_UNEVICTABLE = 18,
	KPF_HWPOISON = 19, KPF_NOPAGE = 20, KPF_KSM = 21, KPF_BALLOON = 23, KPF_ZERO_PAGE = 24,
	KPF_RESERVED = 32, KPF_MLOCKED = 33, KPF_MAPPEDTODISK = 34, KPF_PRIVATE = 35,
	KPF_PRIVATE_2 = 36, KPF_OWNER_PRIVATE = 37, KPF_ARCH = 38, KPF_UNCACHED = 39,
};

/* The balloon driver's type marker in the map count. */
constexpr int PAGE_BALLOON_MAPCOUNT_VALUE = -256;

/* The descriptor of frame pfn, or nullptr when the frame has none. */
struct page *frame_page(unsigned long pfn)
{
	return pfn_valid(pfn) ? pfn_to_page(pfn) : nullptr;
}

/* Copies bit `from` of the page's flags to bit `to` of the word. */
inline u64 kpf_copy_bit(unsigned long flags, unsigned int to, unsigned int from)
{
	return ((flags >> from) & 1ULL) << to;
}

/*
 * A map count below -1 is a type marker (free buddy block, balloon or
 * accounted kernel page), not a count of mappings.
 */
inline bool page_has_type_marker(struct page *page)
{
	return atomic_read(&page->_mapcount) < -1;
}

u64 kpagecount_of(struct page *page)
{
	if (!page || PageSlab(page) || page_has_type_marker(page))
		return 0;
	return PageCompound(page) ? (u64)__page_mapcount(page) : (u64)page_mapcount(page);
}

/* The inode number of the page's memory cgroup directory (its nearest online one), 0 for none. */
u64 kpagecgroup_of(struct page *page)
{
	return page_cgroup_ino(page);
}

/*
 * The walk all three files share: position and count in whole words, the
 * count cut at the end of the frames, one word per frame stored in turn.
 */
ssize_t kpage_read(struct file *file, char __user *buf, size_t count, loff_t *ppos,
		   u64 (*word)(struct page *))
{
	u64 __user *out = (u64 __user *)buf;
	unsigned long src = *ppos;
	unsigned long pfn = src / KPMSIZE;
	ssize_t ret = 0;

	if (src & (KPMSIZE - 1) || count & (KPMSIZE - 1))
		return -EINVAL;
	count = min_t(size_t, count, max_pfn * KPMSIZE > src ? max_pfn * KPMSIZE - src : 0);

	while (count > 0) {
		u64 val = word(frame_page(pfn));

		if (put_user(val, out)) {
			ret = -EFAULT;
			break;
		}
		pfn++;
		out++;
		count -= KPMSIZE;
	}

	*ppos += (char __user *)out - buf;
	if (!ret)
		ret = (char __user *)out - buf;
	return ret;
}

ssize_t kpagecount_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return kpage_read(file, buf, count, ppos, kpagecount_of);
}

ssize_t kpageflags_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return kpage_read(file, buf, count, ppos, stable_page_flags);
}

ssize_t kpagecgroup_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return kpage_read(file, buf, count, ppos, kpagecgroup_of);
}

constinit const struct file_operations kpagecount_fops = {
	.llseek = mem_lseek,
	.read = kpagecount_read,
};
constinit const struct file_operations kpageflags_fops = {
	.llseek = mem_lseek,
	.read = kpageflags_read,
};
constinit const struct file_operations kpagecgroup_fops = {
	.llseek = mem_lseek,
	.read = kpagecgroup_read,
};

} // namespace

extern "C" u64 stable_page_flags(struct page *page)
{
	if (!page)
		return 1ULL << KPF_NOPAGE;

	unsigned long k = page->flags;
	struct page *head = compound_head(page);
	unsigned long mapping = (unsigned long)head->mapping;
	u64 u = 0;

	if (page_mapped(page) && !PageSlab(head))
		u |= 1ULL << KPF_MMAP;
	if (mapping & PAGE_MAPPING_ANON)
		u |= 1ULL << KPF_ANON;
	if ((mapping & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_KSM)
		u |= 1ULL << KPF_KSM;

	if (PageHead(page))
		u |= 1ULL << KPF_COMPOUND_HEAD;
	if (PageTail(page))
		u |= 1ULL << KPF_COMPOUND_TAIL;
	if (PageHuge(page))
		u |= 1ULL << KPF_HUGE;
	else if (is_zero_pfn(page_to_pfn(page)))
		u |= 1ULL << KPF_ZERO_PAGE;

	if (PageBuddy(page) || (page_ref_count(page) == 0 && is_free_buddy_page(page)))
		u |= 1ULL << KPF_BUDDY;
	if (atomic_read(&page->_mapcount) == PAGE_BALLOON_MAPCOUNT_VALUE)
		u |= 1ULL << KPF_BALLOON;

	u |= kpf_copy_bit(k, KPF_LOCKED, PG_locked);
	u |= kpf_copy_bit(k, KPF_ERROR, PG_error);
	u |= kpf_copy_bit(k, KPF_REFERENCED, PG_referenced);
	u |= kpf_copy_bit(k, KPF_UPTODATE, PG_uptodate);
	u |= kpf_copy_bit(k, KPF_DIRTY, PG_dirty);
	u |= kpf_copy_bit(k, KPF_LRU, PG_lru);
	u |= kpf_copy_bit(k, KPF_ACTIVE, PG_active);
	if (PageSlab(page) || PageSlab(head))
		u |= 1ULL << KPF_SLAB;
	u |= kpf_copy_bit(k, KPF_WRITEBACK, PG_writeback);
	u |= kpf_copy_bit(k, KPF_RECLAIM, PG_reclaim);
	u |= kpf_copy_bit(k, KPF_SWAPCACHE, PG_swapcache);
	u |= kpf_copy_bit(k, KPF_SWAPBACKED, PG_swapbacked);
	u |= kpf_copy_bit(k, KPF_UNEVICTABLE, PG_unevictable);
	u |= kpf_copy_bit(k, KPF_HWPOISON, PG_hwpoison);
	u |= kpf_copy_bit(k, KPF_RESERVED, PG_reserved);
	u |= kpf_copy_bit(k, KPF_MLOCKED, PG_mlocked);
	u |= kpf_copy_bit(k, KPF_MAPPEDTODISK, PG_mappedtodisk);
	u |= kpf_copy_bit(k, KPF_PRIVATE, PG_private);
	u |= kpf_copy_bit(k, KPF_PRIVATE_2, PG_private_2);
	u |= kpf_copy_bit(k, KPF_OWNER_PRIVATE, PG_owner_priv_1);
	u |= kpf_copy_bit(k, KPF_ARCH, PG_arch_1);
	u |= kpf_copy_bit(k, KPF_UNCACHED, PG_uncached);
	return u;
}

extern "C" int __init proc_page_init(void)
{
	proc_create("kpagecount", 0400, nullptr, &kpagecount_fops);
	proc_create("kpageflags", 0400, nullptr, &kpageflags_fops);
	proc_create("kpagecgroup", 0400, nullptr, &kpagecgroup_fops);
	return 0;
}
fs_initcall(proc_page_init);
