/*
 * hugetlbfs: files whose data lives only in huge pages of one pool. Mapping
 * a file makes a huge-page area; fallocate reserves and fills pages ahead;
 * truncation and hole punching give pages and their reservations back.
 * Users mount it with size, inode and owner options; one internal mount per
 * pool carries the unnamed files of anonymous huge mappings and SysV huge
 * segments.
 *
 * Lock order: the inode lock, the mapping's i_mmap lock, a fault mutex, the
 * page lock, the page-table lock.
 */
#include "hugetlbfs.h"
#include <varno/pagemap.h>
#include <varno/rw.h>
#include <varno/uio.h>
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
#include <varno/dcache.h>
#include <varno/libfs.h>
#include <varno/namei.h>
#include <varno/mm_calls.h>
#include <varno/statfs.h>
#include <varno/rcupdate.h>
#include <varno/mempolicy.h>
#include <varno/migrate.h>
#include <varno/shm.h>
#include <asm/cpufeature.h>
#include <asm/current.h>
#include <asm/string_64.h>

#define FALLOC_FL_KEEP_SIZE  0x01
#define FALLOC_FL_PUNCH_HOLE 0x02

namespace {

struct kmem_cache *hugetlbfs_inode_cachep;

extern const struct super_operations hugetlbfs_ops;
extern const struct inode_operations hugetlbfs_dir_inode_operations;
extern const struct inode_operations hugetlbfs_inode_operations;
extern const struct address_space_operations hugetlbfs_aops;

/* Link bodies live in the page cache (never, in practice: its write path refuses them). */
constinit const struct inode_operations hugetlbfs_symlink_inode_operations = {
	.get_link = page_get_link,
};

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

/* ---- Inodes ---- */

struct hstate *hstate_inode(struct inode *inode) { return HUGETLBFS_SB(inode->i_sb)->hstate; }
struct hugepage_subpool *subpool_inode(struct inode *inode) { return HUGETLBFS_SB(inode->i_sb)->spool; }
struct resv_map *inode_resv_map(struct inode *inode)
{
	return static_cast<struct resv_map *>(inode->i_mapping->private_data);
}

void hugetlb_inode_blocks_add(struct inode *inode, long blocks)
{
	SpinLock guard(inode->i_lock);
	inode->i_blocks += (u64)blocks;
}

namespace {

void hugetlbfs_inode_init_once(void *obj)
{
	auto *info = static_cast<struct hugetlbfs_inode_info *>(obj);

	inode_init_once(&info->vfs_inode);
}

/* Takes one inode from the mount's budget; false when none is left. */
bool hugetlbfs_dec_free_inodes(struct hugetlbfs_sb_info *sbinfo)
{
	if (sbinfo->free_inodes < 0)
		return true;
	SpinLock guard(sbinfo->stat_lock);
	if (!sbinfo->free_inodes)
		return false;
	sbinfo->free_inodes--;
	return true;
}

void hugetlbfs_inc_free_inodes(struct hugetlbfs_sb_info *sbinfo)
{
	if (sbinfo->free_inodes < 0)
		return;
	SpinLock guard(sbinfo->stat_lock);
	sbinfo->free_inodes++;
}

struct inode *hugetlbfs_alloc_inode(struct super_block *sb)
{
	struct hugetlbfs_sb_info *sbinfo = HUGETLBFS_SB(sb);

	if (!hugetlbfs_dec_free_inodes(sbinfo))
		return nullptr;
	auto *info = static_cast<struct hugetlbfs_inode_info *>(
		kmem_cache_alloc(hugetlbfs_inode_cachep, GFP_KERNEL));
	if (!info) {
		hugetlbfs_inc_free_inodes(sbinfo);
		return nullptr;
	}
	mpol_shared_policy_init(&info->policy, nullptr);
	return &info->vfs_inode;
}

void hugetlbfs_i_callback(struct callback_head *head)
{
	struct inode *inode = container_of(head, struct inode, i_rcu);

	kmem_cache_free(hugetlbfs_inode_cachep, HUGETLBFS_I(inode));
}

void hugetlbfs_destroy_inode(struct inode *inode)
{
	hugetlbfs_inc_free_inodes(HUGETLBFS_SB(inode->i_sb));
	mpol_free_shared_policy(&HUGETLBFS_I(inode)->policy);
	call_rcu(&inode->i_rcu, hugetlbfs_i_callback);
}

void hugetlbfs_evict_inode(struct inode *inode)
{
	struct resv_map *resv_map;

	remove_inode_hugepages(inode, 0, LLONG_MAX);
	/* The root has no map. */
	resv_map = inode_resv_map(inode);
	if (resv_map)
		kref_put(&resv_map->refs, resv_map_release);
	clear_inode(inode);
}

/* The root directory, owned and moded as the options say. */
struct inode *hugetlbfs_get_root(struct super_block *sb, const struct hugetlbfs_config *config)
{
	struct inode *inode = new_inode(sb);

	if (inode) {
		inode->i_ino = get_next_ino();
		inode->i_mode = S_IFDIR | config->mode;
		inode->i_uid = config->uid;
		inode->i_gid = config->gid;
		inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
		inode->i_op = &hugetlbfs_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		/* The directory's own "." entry. */
		inc_nlink(inode);
	}
	return inode;
}

} // namespace

struct inode *hugetlbfs_get_inode(struct super_block *sb, struct inode *dir, umode_t mode, dev_t dev)
{
	struct resv_map *resv_map = resv_map_alloc();

	if (!resv_map)
		return nullptr;
	struct inode *inode = new_inode(sb);
	if (!inode) {
		kref_put(&resv_map->refs, resv_map_release);
		return nullptr;
	}
	inode->i_ino = get_next_ino();
	inode_init_owner(inode, dir, mode);
	inode->i_mapping->a_ops = &hugetlbfs_aops;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	inode->i_mapping->private_data = resv_map;
	switch (mode & S_IFMT) {
	case S_IFREG:
		inode->i_op = &hugetlbfs_inode_operations;
		inode->i_fop = &hugetlbfs_file_operations;
		break;
	case S_IFDIR:
		inode->i_op = &hugetlbfs_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		/* The directory's own "." entry. */
		inc_nlink(inode);
		break;
	case S_IFLNK:
		inode->i_op = &hugetlbfs_symlink_inode_operations;
		break;
	default:
		init_special_inode(inode, mode, dev);
		break;
	}
	return inode;
}

/* ---- Removing pages ---- */

void remove_inode_hugepages(struct inode *inode, loff_t lstart, loff_t lend)
{
	struct hstate *h = hstate_inode(inode);
	/* The inode's own pages: an opened block-device node's mapping is the device's cache. */
	struct address_space *mapping = &inode->i_data;
	const bool truncate_op = lend == LLONG_MAX;
	const pgoff_t start = (pgoff_t)(lstart >> huge_page_shift(h));
	/*
	 * Truncation takes every index: the last huge page of the largest
	 * file ends at LLONG_MAX itself, one index past LLONG_MAX >> shift.
	 */
	const pgoff_t end = truncate_op ? ~(pgoff_t)0 : (pgoff_t)(lend >> huge_page_shift(h));
	struct page *pages[14];
	struct vm_area_struct pseudo_vma;
	struct file file = pseudo_file_of(inode);
	long freed = 0;
	pgoff_t next = start;

	init_pseudo_vma(&pseudo_vma, &file);
	pseudo_vma.vm_flags = VM_HUGETLB | VM_SHARED;
	while (next < end) {
		unsigned int want = (unsigned int)min((pgoff_t)14, end - next);
		unsigned int nr = find_get_pages(mapping, next, want, pages);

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
				delete_from_page_cache(page);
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

/* The caller holds the inode lock. */
int hugetlbfs_truncate(struct inode *inode, loff_t offset)
{
	struct hstate *h = hstate_inode(inode);

	if (offset & ~(loff_t)huge_page_mask(h))
		return -EINVAL;
	inode->i_size = offset;
	unmap_file_range(inode, (pgoff_t)(offset >> PAGE_SHIFT), 0);
	remove_inode_hugepages(inode, offset, LLONG_MAX);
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

	/*
	 * The area's end as a file position: an offset that puts it past the
	 * largest file size would turn the range to reserve negative.
	 */
	const u64 vma_len = vma->vm_end - vma->vm_start;
	if (vma->vm_pgoff > ((u64)LLONG_MAX >> PAGE_SHIFT) ||
	    vma_len > (u64)LLONG_MAX - ((u64)vma->vm_pgoff << PAGE_SHIFT))
		return -EINVAL;
	const loff_t len = (loff_t)(vma_len + ((u64)vma->vm_pgoff << PAGE_SHIFT));

	inode_lock(inode);
	if (!(file->f_flags & O_NOATIME))
		touch_atime(&file->f_path);
	ret = -ENOMEM;
	if (hugetlb_reserve_pages(inode, (long)(vma->vm_pgoff >> huge_page_order(h)),
				  (long)(len >> huge_page_shift(h)), vma, vma->vm_flags))
		goto out;
	ret = 0;
	if ((vma->vm_flags & VM_WRITE) && inode->i_size < len)
		inode->i_size = len;
out:
	inode_unlock(inode);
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

	/*
	 * The range may end at the largest file size itself: rounding it up to
	 * a huge page is done unsigned, where it cannot wrap.
	 */
	if (offset < 0 || len <= 0 || (u64)offset + (u64)len > (u64)LLONG_MAX)
		return -EINVAL;
	const u64 range_end = (u64)offset + (u64)len;

	if (mode & FALLOC_FL_PUNCH_HOLE) {
		const u64 hole_start = ((u64)offset + (u64)hpage_size - 1) & ~((u64)hpage_size - 1);
		const u64 hole_end = range_end & ~((u64)hpage_size - 1);

		if (hole_end > hole_start) {
			inode_lock(inode);
			unmap_file_range(inode, (pgoff_t)(hole_start >> PAGE_SHIFT),
					 (pgoff_t)(hole_end >> PAGE_SHIFT));
			remove_inode_hugepages(inode, (loff_t)hole_start, (loff_t)hole_end);
			inode_unlock(inode);
		}
		return 0;
	}

	pgoff_t start = (pgoff_t)(offset >> hpage_shift);
	pgoff_t end = (pgoff_t)((range_end + (u64)hpage_size - 1) >> hpage_shift);

	inode_lock(inode);
	ret = inode_newsize_ok(inode, offset + len);
	if (ret)
		goto out;
	init_pseudo_vma(&pseudo_vma, file);
	for (pgoff_t index = start; index < end; index++) {
		if (signal_pending(current)) {
			ret = -EINTR;
			break;
		}
		/* The file's policy at this index picks the node. */
		pseudo_vma.vm_policy = mpol_shared_policy_lookup(&HUGETLBFS_I(inode)->policy, index);
		unsigned long addr = index * (unsigned long)hpage_size;
		u32 hash = hugetlb_fault_mutex_hash(h, current->mm, &pseudo_vma, mapping, index, addr);
		mutex_lock(&hugetlb_fault_mutex_table[hash]);

		struct page *page = find_get_page(mapping, index);
		if (page) {
			put_page(page);
			mutex_unlock(&hugetlb_fault_mutex_table[hash]);
			mpol_cond_put(pseudo_vma.vm_policy);
			continue;
		}
		page = alloc_huge_page(&pseudo_vma, addr, 0);
		mpol_cond_put(pseudo_vma.vm_policy);
		pseudo_vma.vm_policy = nullptr;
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
	inode->i_ctime = current_time(inode);
out:
	inode_unlock(inode);
	return ret;
}

/* Up to size bytes of a huge page from offset, one base page at a time; the bytes copied. */
static size_t read_huge_page(struct page *page, unsigned long offset, struct iov_iter *to, size_t size)
{
	size_t copied = 0;
	unsigned long i = offset >> PAGE_SHIFT;

	offset &= ~PAGE_MASK;
	while (size) {
		size_t chunk = PAGE_SIZE - offset;
		if (chunk > size)
			chunk = size;
		const size_t n = copy_page_to_iter(page + i, offset, chunk, to);
		copied += n;
		if (n != chunk)
			break;
		offset = 0;
		size -= chunk;
		i++;
	}
	return copied;
}

/* Reads go straight to the file's huge pages; a hole reads as zeros. */
static ssize_t hugetlbfs_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct hstate *h = hstate_file(file);
	struct address_space *mapping = file->f_mapping;
	const unsigned int shift = huge_page_shift(h);
	pgoff_t index = (pgoff_t)(iocb->ki_pos >> shift);
	unsigned long offset = (unsigned long)iocb->ki_pos & ~huge_page_mask(h);
	ssize_t retval = 0;

	while (iov_iter_count(to)) {
		const loff_t isize = READ_ONCE(mapping->host->i_size);
		if (!isize)
			break;
		const pgoff_t end_index = (pgoff_t)((isize - 1) >> shift);
		if (index > end_index)
			break;
		size_t nr = huge_page_size(h);
		if (index == end_index) {
			nr = (size_t)(((unsigned long)(isize - 1) & ~huge_page_mask(h)) + 1);
			if (nr <= offset)
				break;
		}
		nr -= offset;

		size_t copied;
		struct page *page = find_lock_page(mapping, index);
		if (!page) {
			copied = iov_iter_zero(nr, to);
		} else {
			unlock_page(page);
			copied = read_huge_page(page, offset, to, nr);
			put_page(page);
		}
		offset += copied;
		retval += (ssize_t)copied;
		if (copied != nr && iov_iter_count(to)) {
			if (!retval)
				retval = -EFAULT;
			break;
		}
		index += offset >> shift;
		offset &= ~huge_page_mask(h);
	}
	iocb->ki_pos = ((loff_t)index << shift) + (loff_t)offset;
	return retval;
}

constinit const struct file_operations hugetlbfs_file_operations = {
	.llseek = default_llseek,
	.read_iter = hugetlbfs_read_iter,
	.mmap = hugetlbfs_file_mmap,
	.fsync = noop_fsync,
	.get_unmapped_area = hugetlb_get_unmapped_area,
	.fallocate = hugetlbfs_fallocate,
};

bool is_file_hugepages(struct file *file)
{
	/* A System V segment's attach file wraps a hugetlbfs file. */
	return file->f_op == &hugetlbfs_file_operations || is_file_shm_hugepages(file);
}

/* ---- Directories ---- */

namespace {

int hugetlbfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	struct inode *inode = hugetlbfs_get_inode(dir->i_sb, dir, mode, dev);

	if (!inode)
		return -ENOSPC;
	dir->i_ctime = dir->i_mtime = current_time(dir);
	d_instantiate(dentry, inode);
	/* Pinned: the dentry is the only record of the name. */
	dget(dentry);
	return 0;
}

int hugetlbfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	int retval = hugetlbfs_mknod(dir, dentry, mode | S_IFDIR, 0);

	if (!retval)
		inc_nlink(dir);
	return retval;
}

int hugetlbfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool excl)
{
	return hugetlbfs_mknod(dir, dentry, mode | S_IFREG, 0);
}

int hugetlbfs_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
	struct inode *inode = hugetlbfs_get_inode(dir->i_sb, dir, S_IFLNK | S_IRWXUGO, 0);
	int error = -ENOSPC;

	if (inode) {
		error = page_symlink(inode, symname, (int)strlen(symname) + 1);
		if (!error) {
			d_instantiate(dentry, inode);
			dget(dentry);
		} else {
			iput(inode);
		}
	}
	dir->i_ctime = dir->i_mtime = current_time(dir);
	return error;
}

/* A size change must be whole huge pages; the caller holds the inode lock. */
int hugetlbfs_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);
	int error = setattr_prepare(dentry, attr);

	if (error)
		return error;
	if (attr->ia_valid & IATTR_SIZE) {
		error = hugetlbfs_truncate(inode, attr->ia_size);
		if (error)
			return error;
	}
	setattr_copy(inode, attr);
	mark_inode_dirty(inode);
	return 0;
}

int hugetlbfs_set_page_dirty(struct page *page)
{
	SetPageDirty(compound_head(page));
	return 0;
}

/* Moving a file's huge page: the cache slot goes to the new page, then data and state follow. */
int hugetlbfs_migrate_page(struct address_space *mapping, struct page *newpage, struct page *page,
			   enum migrate_mode mode)
{
	int rc = migrate_huge_page_move_mapping(mapping, newpage, page);

	if (rc)
		return rc;
	migrate_page_copy(newpage, page);
	return 0;
}

/* Huge pages are never written through the page cache: writes (and link bodies) are refused. */
int hugetlbfs_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			  unsigned flags, struct page **pagep, void **fsdata)
{
	return -EINVAL;
}

int hugetlbfs_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			unsigned copied, struct page *page, void *fsdata)
{
	BUG();
	return -EINVAL;
}

} // namespace

/* ---- The super block ---- */

namespace {

int hugetlbfs_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	struct hugetlbfs_sb_info *sbinfo = HUGETLBFS_SB(dentry->d_sb);
	struct hstate *h = sbinfo->hstate;

	buf->f_type = HUGETLBFS_MAGIC;
	buf->f_bsize = (long)huge_page_size(h);
	spin_lock(&sbinfo->stat_lock);
	/* Without a subpool there is no limit to show. */
	if (sbinfo->spool) {
		spin_lock(&sbinfo->spool->lock);
		buf->f_blocks = (u64)sbinfo->spool->max_hpages;
		/* Without a maximum no count of free blocks is kept: all ones, as the blocks. */
		const long max = sbinfo->spool->max_hpages;
		buf->f_bfree = buf->f_bavail = (u64)(max == -1 ? -1 : max - sbinfo->spool->used_hpages);
		spin_unlock(&sbinfo->spool->lock);
		buf->f_files = (u64)sbinfo->max_inodes;
		buf->f_ffree = (u64)sbinfo->free_inodes;
	}
	spin_unlock(&sbinfo->stat_lock);
	buf->f_namelen = NAME_MAX;
	return 0;
}

void hugetlbfs_put_super(struct super_block *sb)
{
	struct hugetlbfs_sb_info *sbinfo = HUGETLBFS_SB(sb);

	if (sbinfo) {
		sb->s_fs_info = nullptr;
		if (sbinfo->spool)
			hugepage_put_subpool(sbinfo->spool);
		kfree(sbinfo);
	}
}

int hugetlbfs_fill_super(struct super_block *sb, void *data, int silent)
{
	struct hugetlbfs_config config;
	struct hugetlbfs_sb_info *sbinfo;

	save_mount_options(sb, static_cast<char *>(data));
	config.max_hpages = -1;
	config.nr_inodes = -1;
	config.uid = current_fsuid();
	config.gid = current_fsgid();
	config.mode = 0755;
	config.hstate = hugetlb_max_hstate ? default_hstate() : nullptr;
	config.min_hpages = -1;
	int ret = hugetlbfs_parse_options(static_cast<char *>(data), &config);
	if (ret)
		return ret;
	/* No pool at all: nothing to back a file. */
	if (!config.hstate)
		return -ENODEV;

	sbinfo = static_cast<struct hugetlbfs_sb_info *>(kzalloc(sizeof(*sbinfo), GFP_KERNEL));
	if (!sbinfo)
		return -ENOMEM;
	spin_lock_init(&sbinfo->stat_lock);
	sbinfo->hstate = config.hstate;
	sbinfo->max_inodes = config.nr_inodes;
	sbinfo->free_inodes = config.nr_inodes;
	sbinfo->spool = nullptr;
	sb->s_fs_info = sbinfo;
	/* A limit of either kind makes a subpool; a minimum is reserved in the pool now. */
	if (config.max_hpages != -1 || config.min_hpages != -1) {
		sbinfo->spool = hugepage_new_subpool(config.hstate, config.max_hpages, config.min_hpages);
		if (!sbinfo->spool)
			goto out_free;
	}
	sb->s_maxbytes = MAX_LFS_FILESIZE;
	sb->s_blocksize = huge_page_size(config.hstate);
	sb->s_blocksize_bits = (unsigned char)huge_page_shift(config.hstate);
	sb->s_magic = HUGETLBFS_MAGIC;
	sb->s_op = &hugetlbfs_ops;
	sb->s_time_gran = 1;
	sb->s_root = d_make_root(hugetlbfs_get_root(sb, &config));
	if (!sb->s_root)
		goto out_free;
	return 0;

out_free:
	sb->s_fs_info = nullptr;
	if (sbinfo->spool)
		hugepage_put_subpool(sbinfo->spool);
	kfree(sbinfo);
	return -ENOMEM;
}

struct dentry *hugetlbfs_mount(struct file_system_type *fs_type, int flags, const char *dev_name,
			       void *data)
{
	return mount_nodev(fs_type, flags, data, hugetlbfs_fill_super);
}

constinit const struct super_operations hugetlbfs_ops = {
	.alloc_inode = hugetlbfs_alloc_inode,
	.destroy_inode = hugetlbfs_destroy_inode,
	.evict_inode = hugetlbfs_evict_inode,
	.put_super = hugetlbfs_put_super,
	.statfs = hugetlbfs_statfs,
	.show_options = generic_show_options,
};

constinit const struct inode_operations hugetlbfs_dir_inode_operations = {
	.lookup = simple_lookup,
	.create = hugetlbfs_create,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = hugetlbfs_symlink,
	.mkdir = hugetlbfs_mkdir,
	.rmdir = simple_rmdir,
	.mknod = hugetlbfs_mknod,
	.rename = simple_rename,
	.setattr = hugetlbfs_setattr,
};

constinit const struct inode_operations hugetlbfs_inode_operations = {
	.setattr = hugetlbfs_setattr,
};

constinit const struct address_space_operations hugetlbfs_aops = {
	.set_page_dirty = hugetlbfs_set_page_dirty,
	.write_begin = hugetlbfs_write_begin,
	.write_end = hugetlbfs_write_end,
	.migratepage = hugetlbfs_migrate_page,
};

/* The unnamed files show as "/<name> (deleted)". */
constinit const struct dentry_operations anon_ops = {
	.d_dname = simple_dname,
};

} // namespace

struct file_system_type hugetlbfs_fs_type = {
	.name = "hugetlbfs",
	.mount = hugetlbfs_mount,
	.kill_sb = kill_litter_super,
};

struct vfsmount *hugetlbfs_vfsmount[HUGE_MAX_HSTATE];

/* ---- Unnamed files on the internal mounts ---- */

namespace {

/* The deprecation of the locked-memory charge is told once per boot. */
bool shm_ulimit_warned;

bool can_do_hugetlb_shm(void)
{
	kgid_t shm_group = make_kgid(&init_user_ns, (gid_t)sysctl_hugetlb_shm_group);

	return capable(CAP_IPC_LOCK) || in_group_p(shm_group);
}

} // namespace

struct file *hugetlb_file_setup(const char *name, size_t size, unsigned long acctflag,
				struct user_struct **user, int creat_flags, int page_size_log)
{
	struct hstate *h = page_size_log ? size_to_hstate(1UL << page_size_log)
					 : (hugetlb_max_hstate ? default_hstate() : nullptr);
	struct file *file;
	struct inode *inode;
	struct path path;

	if (!h)
		return (struct file *)ERR_PTR(-ENODEV);
	struct vfsmount *mnt = hugetlbfs_vfsmount[hstate_index(h)];
	*user = nullptr;
	if (!mnt)
		return (struct file *)ERR_PTR(-ENOENT);

	if (creat_flags == HUGETLB_SHMFS_INODE && !can_do_hugetlb_shm()) {
		*user = current_user();
		if (!user_shm_lock(size, *user)) {
			*user = nullptr;
			return (struct file *)ERR_PTR(-EPERM);
		}
		if (!__atomic_exchange_n(&shm_ulimit_warned, true, __ATOMIC_RELAXED))
			pr_warn("hugetlbfs: %s (%d): Using mlock ulimits for SHM_HUGETLB is deprecated\n",
				current->comm, current->pid);
	}

	struct qstr quick_string;
	quick_string.name = reinterpret_cast<const unsigned char *>(name);
	quick_string.len = (u32)strlen(name);
	quick_string.hash = 0;
	file = (struct file *)ERR_PTR(-ENOMEM);
	path.dentry = d_alloc_pseudo(mnt->mnt_sb, &quick_string);
	if (!path.dentry)
		goto out_shm_unlock;
	d_set_d_op(path.dentry, &anon_ops);
	path.mnt = mntget(mnt);

	file = (struct file *)ERR_PTR(-ENOSPC);
	inode = hugetlbfs_get_inode(mnt->mnt_sb, nullptr, S_IFREG | S_IRWXUGO, 0);
	if (!inode)
		goto out_dentry;
	if (creat_flags == HUGETLB_SHMFS_INODE)
		inode->i_flags |= IFL_PRIVATE;

	file = (struct file *)ERR_PTR(-ENOMEM);
	if (hugetlb_reserve_pages(inode, 0, (long)(size >> huge_page_shift(h)), nullptr, acctflag))
		goto out_inode;

	d_instantiate(path.dentry, inode);
	inode->i_size = (loff_t)size;
	clear_nlink(inode);

	file = alloc_file(&path, FM_WRITE | FM_READ, &hugetlbfs_file_operations);
	if (IS_ERR(file))
		goto out_dentry; /* the dentry holds the inode now */
	return file;

out_inode:
	iput(inode);
out_dentry:
	path_put(&path);
out_shm_unlock:
	if (*user) {
		user_shm_unlock(size, *user);
		*user = nullptr;
	}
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
	int error;

	if (!boot_cpu_has(X86_FEATURE_PSE)) {
		pr_info("hugetlbfs: disabling because there are no supported hugepage sizes\n");
		return -ENOTSUPP;
	}
	hugetlbfs_inode_cachep = kmem_cache_create("hugetlbfs_inode_cache",
						   sizeof(struct hugetlbfs_inode_info), 0,
						   SLAB_ACCOUNT, hugetlbfs_inode_init_once);
	if (!hugetlbfs_inode_cachep)
		return -ENOMEM;
	error = register_filesystem(&hugetlbfs_fs_type);
	if (error) {
		kmem_cache_destroy(hugetlbfs_inode_cachep);
		return error;
	}

	for_each_hstate(h) {
		char opts[32];
		unsigned long ps_kb = huge_page_size(h) >> 10;
		int idx = hstate_index(h);

		snprintf(opts, sizeof(opts), "pagesize=%luK", ps_kb);
		hugetlbfs_vfsmount[idx] = kern_mount_data(&hugetlbfs_fs_type, opts);
		if (IS_ERR(hugetlbfs_vfsmount[idx])) {
			pr_err("hugetlbfs: Cannot mount internal hugetlbfs for page size %luK\n", ps_kb);
			error = (int)PTR_ERR(hugetlbfs_vfsmount[idx]);
			hugetlbfs_vfsmount[idx] = nullptr;
		}
	}
	if (hugetlb_max_hstate && hugetlbfs_vfsmount[default_hstate_idx])
		return 0;
	return error;
}
fs_initcall(init_hugetlbfs_fs);
