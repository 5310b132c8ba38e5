/*
 * hugetlbfs: files whose data lives only in huge pages of one pool. Mapping
 * a file makes a huge-page area; fallocate reserves and fills pages ahead;
 * truncation and hole punching give pages and their reservations back.
 *
 * Lock order: the inode lock, the mapping's i_mmap lock, a fault mutex, the
 * page lock, the page-table lock.
 *
 * FIXME: the VFS core does not exist yet, so there is no superblock, mount,
 * dentry or directory here: a mount is its hugetlbfs_sb_info, made from
 * parsed options, and the internal mount of each pool (for anonymous huge
 * mappings and SysV segments) is one such record. The file-system type, the
 * directory and symlink operations, statfs, read_iter and the address-space
 * operations join with the VFS and the page cache.
 */
#include "hugetlbfs.h"
#include <varno/pagemap.h>
#include <varno/mman.h>
#include <varno/slab.h>
#include <varno/sched.h>
#include <varno/init.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/process_calls.h>
#include <asm/cpufeature.h>
#include <asm/current.h>
#include <asm/string_64.h>

#ifndef S_IFMT
#endif
#define FALLOC_FL_KEEP_SIZE  0x01
#define FALLOC_FL_PUNCH_HOLE 0x02

namespace {

struct kmem_cache *hugetlbfs_inode_cachep;
/* The internal mount of each pool, indexed like hstates (see hugetlb_file_setup). */
struct hugetlbfs_sb_info *hugetlbfs_internal[HUGE_MAX_HSTATE];
unsigned long next_ino = 1;

/* The pseudo area fallocate and truncation allocate and lock through. */
void init_pseudo_vma(struct vm_area_struct *vma, struct file *file)
{
	memset(vma, 0, sizeof(*vma));
	vma->vm_flags = VM_HUGETLB | VM_MAYSHARE | VM_SHARED;
	vma->vm_file = file;
}

struct file pseudo_file_of(struct inode *inode)
{
	struct file f{};

	f.f_inode = inode;
	f.f_mapping = inode->i_mapping;
	return f;
}

void clear_huge_page_data(struct page *page, struct hstate *h)
{
	unsigned long pfn = page_to_pfn(page);

	for (unsigned long i = 0; i < pages_per_huge_page(h); i++) {
		clear_page(page_address(pfn_to_page(pfn + i)));
	}
}

bool page_is_mapped(struct page *page)
{
	return atomic_read(compound_mapcount_ptr(page)) >= 0;
}

/*
 * Unmaps [start, end] (base-page indices; end 0 is the end of the file)
 * from every mapping of the file. The caller holds the i_mmap lock.
 */
void hugetlb_vmdelete_list(struct inode *inode, pgoff_t start, pgoff_t end)
{
	struct rb_root *root = &inode->i_mapping->i_mmap;
	unsigned long last = end ? end : ~0UL;

	for (struct vm_area_struct *vma = vma_interval_tree_iter_first(root, start, last); vma;
	     vma = vma_interval_tree_iter_next(vma, start, last)) {
		unsigned long v_offset = 0, v_end;

		if (start > vma->vm_pgoff)
			v_offset = (start - vma->vm_pgoff) << PAGE_SHIFT;
		if (end) {
			v_end = ((end - vma->vm_pgoff) << PAGE_SHIFT) + vma->vm_start;
			if (v_end > vma->vm_end)
				v_end = vma->vm_end;
		} else {
			v_end = vma->vm_end;
		}
		unmap_hugepage_range(vma, vma->vm_start + v_offset, v_end, nullptr);
	}
}

void unmap_file_range(struct inode *inode, pgoff_t start, pgoff_t end)
{
	down_write(&inode->i_mapping->i_mmap_rwsem);
	hugetlb_vmdelete_list(inode, start, end);
	up_write(&inode->i_mapping->i_mmap_rwsem);
}

} // namespace

/* ---- Mounts ---- */

struct hugetlbfs_sb_info *hugetlbfs_sbinfo_create(const struct hugetlbfs_config *config)
{
	struct hugetlbfs_sb_info *sbinfo =
		static_cast<struct hugetlbfs_sb_info *>(kzalloc(sizeof(struct hugetlbfs_sb_info), GFP_KERNEL));

	if (!sbinfo)
		return nullptr;
	sbinfo->hstate = config->hstate;
	spin_lock_init(&sbinfo->stat_lock);
	sbinfo->max_inodes = config->nr_inodes;
	sbinfo->free_inodes = config->nr_inodes;
	if (config->max_hpages != -1 || config->min_hpages != -1) {
		sbinfo->spool = hugepage_new_subpool(config->hstate, config->max_hpages, config->min_hpages);
		if (!sbinfo->spool) {
			kfree(sbinfo);
			return nullptr;
		}
	}
	return sbinfo;
}

void hugetlbfs_put_super_info(struct hugetlbfs_sb_info *sbinfo)
{
	if (sbinfo->spool)
		hugepage_put_subpool(sbinfo->spool);
	kfree(sbinfo);
}

/* ---- Inodes ---- */

struct hstate *hstate_inode(struct inode *inode) { return HUGETLBFS_I(inode)->sbinfo->hstate; }
struct hugepage_subpool *subpool_inode(struct inode *inode) { return HUGETLBFS_I(inode)->sbinfo->spool; }
struct resv_map *inode_resv_map(struct inode *inode) { return HUGETLBFS_I(inode)->resv_map; }

void hugetlb_inode_blocks_add(struct inode *inode, long blocks)
{
	spin_lock(&inode->i_lock);
	HUGETLBFS_I(inode)->i_blocks += blocks;
	spin_unlock(&inode->i_lock);
}

struct inode *hugetlbfs_get_inode(struct hugetlbfs_sb_info *sbinfo, umode_t mode)
{
	struct resv_map *resv_map = resv_map_alloc();

	if (!resv_map)
		return nullptr;
	if (sbinfo->free_inodes >= 0) {
		spin_lock(&sbinfo->stat_lock);
		if (!sbinfo->free_inodes) {
			spin_unlock(&sbinfo->stat_lock);
			kref_put(&resv_map->refs, resv_map_release);
			return nullptr;
		}
		sbinfo->free_inodes--;
		spin_unlock(&sbinfo->stat_lock);
	}
	auto *info = static_cast<struct hugetlbfs_inode_info *>(
		kmem_cache_zalloc(hugetlbfs_inode_cachep, GFP_KERNEL));
	if (!info) {
		if (sbinfo->free_inodes >= 0) {
			spin_lock(&sbinfo->stat_lock);
			sbinfo->free_inodes++;
			spin_unlock(&sbinfo->stat_lock);
		}
		kref_put(&resv_map->refs, resv_map_release);
		return nullptr;
	}
	struct inode *inode = &info->vfs_inode;
	inode->i_mode = mode;
	inode->i_ino = __atomic_add_fetch(&next_ino, 1, __ATOMIC_RELAXED);
	inode->i_uid = current_fsuid();
	inode->i_gid = current_fsgid();
	spin_lock_init(&inode->i_lock);
	atomic_set(&inode->i_count, 1);
	info->i_data.host = inode;
	info->i_data.i_mmap = RB_ROOT;
	init_rwsem(&info->i_data.i_mmap_rwsem);
	atomic_set(&info->i_data.i_mmap_writable, 0);
	inode->i_mapping = &info->i_data;
	info->sbinfo = sbinfo;
	info->resv_map = resv_map;
	INIT_RADIX_TREE(&info->pages, GFP_KERNEL);
	mutex_init(&info->pages_lock);
	mutex_init(&info->i_rwsem);
	return inode;
}

void hugetlbfs_evict_inode(struct inode *inode)
{
	struct hugetlbfs_inode_info *info = HUGETLBFS_I(inode);
	struct hugetlbfs_sb_info *sbinfo = info->sbinfo;

	remove_inode_hugepages(inode, 0, LLONG_MAX);
	if (info->resv_map)
		kref_put(&info->resv_map->refs, resv_map_release);
	if (sbinfo->free_inodes >= 0) {
		spin_lock(&sbinfo->stat_lock);
		sbinfo->free_inodes++;
		spin_unlock(&sbinfo->stat_lock);
	}
	kmem_cache_free(hugetlbfs_inode_cachep, info);
}

/* ---- Removing pages ---- */

void remove_inode_hugepages(struct inode *inode, loff_t lstart, loff_t lend)
{
	struct hstate *h = hstate_inode(inode);
	struct address_space *mapping = inode->i_mapping;
	const pgoff_t start = (pgoff_t)(lstart >> huge_page_shift(h));
	const pgoff_t end = (pgoff_t)(lend >> huge_page_shift(h));
	const bool truncate_op = lend == LLONG_MAX;
	struct page *pages[14];
	struct vm_area_struct pseudo_vma;
	struct file file = pseudo_file_of(inode);
	long freed = 0;
	pgoff_t next = start;

	init_pseudo_vma(&pseudo_vma, &file);
	pseudo_vma.vm_flags = VM_HUGETLB | VM_SHARED;
	while (next < end) {
		unsigned int want = (unsigned int)min((pgoff_t)14, end - next);
		unsigned int nr = hugetlbfs_find_pages(inode, next, want, pages);

		if (!nr)
			break;
		for (unsigned int i = 0; i < nr; i++) {
			struct page *page = pages[i];
			pgoff_t index = page->index;

			if (index >= end) {
				next = end;
				break;
			}
			u32 hash = hugetlb_fault_mutex_hash(h, current->mm, &pseudo_vma, mapping, index, 0);
			mutex_lock(&hugetlb_fault_mutex_table[hash]);

			/* Mapped again by a fault after the caller unmapped: only a punch can see that. */
			if (page_is_mapped(page)) {
				BUG_ON(truncate_op);
				unmap_file_range(inode, index * pages_per_huge_page(h),
						 (index + 1) * pages_per_huge_page(h));
			}

			lock_page(page);
			ClearPageDirty(page);
			ClearPageUptodate(page);
			if (page->mapping == mapping) {
				hugetlbfs_delete_page(inode, page);
				freed++;
				if (!truncate_op &&
				    hugetlb_unreserve_pages(inode, (long)index, (long)index + 1, 1) < 0)
					hugetlb_fix_reserve_counts(inode);
			}
			unlock_page(page);
			mutex_unlock(&hugetlb_fault_mutex_table[hash]);
			next = index + 1;
		}
		for (unsigned int i = 0; i < nr; i++)
			put_page(pages[i]);
	}
	if (truncate_op)
		(void)hugetlb_unreserve_pages(inode, (long)start, LONG_MAX, freed);
}

int hugetlbfs_truncate(struct inode *inode, loff_t offset)
{
	struct hstate *h = hstate_inode(inode);

	if (offset & ~(loff_t)huge_page_mask(h))
		return -EINVAL;
	mutex_lock(&HUGETLBFS_I(inode)->i_rwsem);
	inode->i_size = offset;
	unmap_file_range(inode, (pgoff_t)(offset >> PAGE_SHIFT), 0);
	remove_inode_hugepages(inode, offset, LLONG_MAX);
	mutex_unlock(&HUGETLBFS_I(inode)->i_rwsem);
	return 0;
}

/* ---- File operations ---- */

int hugetlbfs_file_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct inode *inode = file_inode(file);
	struct hstate *h = hstate_file(file);
	int ret;

	/* Before any check: a failed mmap's area is torn down as a huge one. */
	vma->vm_flags |= VM_HUGETLB | VM_DONTEXPAND;
	vma->vm_ops = &hugetlb_vm_ops;

	if (vma->vm_pgoff & (~huge_page_mask(h) >> PAGE_SHIFT))
		return -EINVAL;

	loff_t vma_len = (loff_t)(vma->vm_end - vma->vm_start);
	loff_t len = vma_len + ((loff_t)vma->vm_pgoff << PAGE_SHIFT);

	mutex_lock(&HUGETLBFS_I(inode)->i_rwsem);
	ret = -ENOMEM;
	if (hugetlb_reserve_pages(inode, (long)(vma->vm_pgoff >> huge_page_order(h)),
				  (long)(len >> huge_page_shift(h)), vma, vma->vm_flags))
		goto out;
	ret = 0;
	if ((vma->vm_flags & VM_WRITE) && inode->i_size < len)
		inode->i_size = len;
out:
	mutex_unlock(&HUGETLBFS_I(inode)->i_rwsem);
	return ret;
}

long hugetlbfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	struct inode *inode = file_inode(file);
	struct address_space *mapping = inode->i_mapping;
	struct hstate *h = hstate_inode(inode);
	loff_t hpage_size = (loff_t)huge_page_size(h);
	int hpage_shift = (int)huge_page_shift(h);
	struct vm_area_struct pseudo_vma;
	long ret = 0;

	if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE))
		return -EOPNOTSUPP;

	if (mode & FALLOC_FL_PUNCH_HOLE) {
		loff_t hole_start = (offset + hpage_size - 1) & ~(hpage_size - 1);
		loff_t hole_end = (offset + len) & ~(hpage_size - 1);

		if (hole_end > hole_start) {
			mutex_lock(&HUGETLBFS_I(inode)->i_rwsem);
			unmap_file_range(inode, (pgoff_t)(hole_start >> PAGE_SHIFT),
					 (pgoff_t)(hole_end >> PAGE_SHIFT));
			remove_inode_hugepages(inode, hole_start, hole_end);
			mutex_unlock(&HUGETLBFS_I(inode)->i_rwsem);
		}
		return 0;
	}

	if (offset < 0 || len <= 0 || offset + len < offset)
		return -EINVAL;
	pgoff_t start = (pgoff_t)(offset >> hpage_shift);
	pgoff_t end = (pgoff_t)((offset + len + hpage_size - 1) >> hpage_shift);

	mutex_lock(&HUGETLBFS_I(inode)->i_rwsem);
	init_pseudo_vma(&pseudo_vma, file);
	for (pgoff_t index = start; index < end; index++) {
		if (signal_pending(current)) {
			ret = -EINTR;
			break;
		}
		/* FIXME: the file's shared memory policy at index picks the nodes, once policies exist. */
		unsigned long addr = index * (unsigned long)hpage_size;
		u32 hash = hugetlb_fault_mutex_hash(h, current->mm, &pseudo_vma, mapping, index, addr);
		mutex_lock(&hugetlb_fault_mutex_table[hash]);

		struct page *page = hugetlbfs_find_page(inode, index);
		if (page) {
			put_page(page);
			mutex_unlock(&hugetlb_fault_mutex_table[hash]);
			continue;
		}
		page = alloc_huge_page(&pseudo_vma, addr, 0);
		if (IS_ERR(page)) {
			mutex_unlock(&hugetlb_fault_mutex_table[hash]);
			ret = PTR_ERR(page);
			goto out;
		}
		clear_huge_page_data(page, h);
		__SetPageUptodate(page);
		int error = huge_add_to_page_cache(page, mapping, index);
		if (error) {
			put_page(page);
			mutex_unlock(&hugetlb_fault_mutex_table[hash]);
			ret = error;
			goto out;
		}
		mutex_unlock(&hugetlb_fault_mutex_table[hash]);
		/* Not marked active: nothing maps it yet, so it cannot be isolated. */
		put_page(page);
		unlock_page(page);
	}
	if (!(mode & FALLOC_FL_KEEP_SIZE) && offset + len > inode->i_size)
		inode->i_size = offset + len;
out:
	mutex_unlock(&HUGETLBFS_I(inode)->i_rwsem);
	return ret;
}

/*
 * The last reference to one of the unnamed files below: with no dentry to
 * hold the inode, it goes with the file.
 */
int hugetlbfs_file_release(struct inode *inode, struct file *file)
{
	hugetlbfs_evict_inode(inode);
	return 0;
}

/* FIXME: read_iter, llseek and fsync join with the VFS. */
constinit const struct file_operations hugetlbfs_file_operations = {
	.mmap = hugetlbfs_file_mmap,
	.release = hugetlbfs_file_release,
	.get_unmapped_area = hugetlb_get_unmapped_area,
	.fallocate = hugetlbfs_fallocate,
};

bool is_file_hugepages(struct file *file)
{
	return file->f_op == &hugetlbfs_file_operations;
}

/* ---- Unnamed files on the internal mounts ---- */

/*
 * STAND-IN until hugetlbfs is mounted through the VFS: the file is an open
 * file on the inode with no dentry or mount; its release
 * (hugetlbfs_file_release) evicts the inode with the last reference.
 */
struct file *hugetlb_file_setup(const char *name, size_t size, unsigned long acctflag,
				struct user_struct **user, int creat_flags, int page_size_log)
{
	struct hstate *h = page_size_log ? size_to_hstate(1UL << page_size_log)
					 : (hugetlb_max_hstate ? default_hstate() : nullptr);

	if (!h)
		return (struct file *)ERR_PTR(-ENODEV);
	struct hugetlbfs_sb_info *sbinfo = hugetlbfs_internal[hstate_index(h)];
	if (!sbinfo)
		return (struct file *)ERR_PTR(-ENOENT);
	*user = nullptr;
	if (creat_flags == HUGETLB_SHMFS_INODE && !capable(CAP_IPC_LOCK) &&
	    !in_group_p(make_kgid(&init_user_ns, (gid_t)sysctl_hugetlb_shm_group))) {
		/*
		 * FIXME: such a caller is charged against its locked-memory limit
		 * (user_shm_lock) once that exists; until then it is refused.
		 */
		return (struct file *)ERR_PTR(-EPERM);
	}

	struct inode *inode = hugetlbfs_get_inode(sbinfo, S_IFREG | 0777);
	if (!inode)
		return (struct file *)ERR_PTR(-ENOSPC);
	if (hugetlb_reserve_pages(inode, 0, (long)(size >> huge_page_shift(h)), nullptr, acctflag)) {
		hugetlbfs_evict_inode(inode);
		return (struct file *)ERR_PTR(-ENOMEM);
	}
	inode->i_size = (loff_t)size;
	inode->__i_nlink = 0; /* no name */

	struct file *file = get_empty_filp();
	if (IS_ERR(file)) {
		hugetlbfs_evict_inode(inode);
		return file;
	}
	file->f_inode = inode;
	file->f_mapping = inode->i_mapping;
	file->f_op = &hugetlbfs_file_operations;
	file->f_mode = FM_READ | FM_WRITE;
	file->f_flags = O_RDWR;
	file->private_data = (void *)name;
	return file;
}

/* A kernel thread's last reference releases at once, as the release of a process's does at its return. */
void hugetlb_file_put(struct file *file)
{
	if (current->flags & PF_KTHREAD)
		__fput_sync(file);
	else
		fput(file);
}

int init_hugetlbfs_fs(void)
{
	struct hstate *h;
	int error = 0;

	if (!boot_cpu_has(X86_FEATURE_PSE)) {
		pr_info("hugetlbfs: disabling because there are no supported hugepage sizes\n");
		return -ENOTSUPP;
	}
	hugetlbfs_inode_cachep = kmem_cache_create("hugetlbfs_inode_cache",
						   sizeof(struct hugetlbfs_inode_info), 0,
						   SLAB_ACCOUNT, nullptr);
	if (!hugetlbfs_inode_cachep)
		return -ENOMEM;

	for_each_hstate(h) {
		char opts[32];
		struct hugetlbfs_config config = {};
		unsigned long ps_kb = huge_page_size(h) >> 10;

		config.uid = current_fsuid();
		config.gid = current_fsgid();
		config.mode = 0755;
		config.max_hpages = config.nr_inodes = config.min_hpages = -1;
		config.hstate = default_hstate();
		snprintf(opts, sizeof(opts), "pagesize=%luK", ps_kb);
		struct hugetlbfs_sb_info *sbinfo = nullptr;
		error = hugetlbfs_parse_options(opts, &config);
		if (!error) {
			sbinfo = hugetlbfs_sbinfo_create(&config);
			if (!sbinfo)
				error = -ENOMEM;
		}
		if (error)
			pr_err("hugetlbfs: Cannot mount internal hugetlbfs for page size %luK\n", ps_kb);
		hugetlbfs_internal[hstate_index(h)] = sbinfo;
	}
	if (hugetlb_max_hstate && hugetlbfs_internal[default_hstate_idx])
		return 0;
	return error;
}
fs_initcall(init_hugetlbfs_fs);
