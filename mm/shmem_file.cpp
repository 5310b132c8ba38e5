/*
 * tmpfs file operations and the unlinked shmem files of the internal
 * instance: shared anonymous memory, kernel users and memfd, with the seals
 * a memfd holder may add to promise others that the size or the contents
 * stay as they are. Reads, faults and the write steps are the page store's
 * (mm/shmem.cpp); this file adds seeking to data and holes, preallocation
 * and hole punching.
 */
#include <varno/splice.h>
#include "shmem_tmpfs.h"
#include <varno/shmem_fs.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/dcache.h>
#include <varno/namei.h>
#include <varno/libfs.h>
#include <varno/mount.h>
#include <varno/mm.h>
#include <varno/mm_tables.h>
#include <varno/pagemap.h>
#include <varno/rw.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/uaccess.h>
#include <varno/sched.h>
#include <varno/timer.h>
#include <varno/wait.h>
#include <varno/rcupdate.h>
#include <varno/radix-tree.h>
#include <varno/syscalls.h>
#include <varno/export.h>
#include <uapi/varno/memfd.h>
#include <uapi/varno/falloc.h>
#include <asm/page.h>

namespace {

/* ---- seeking to data and holes ---- */

/* Batch of entries looked at per step of the hole and data walk. */
constexpr unsigned SEEK_BATCH = 14;

/* A swap entry or an uptodate page is data; a preallocated page never written reads as a hole. */
bool shmem_entry_is_data(struct page *page)
{
	return radix_tree_exceptional_entry(page) || PageUptodate(page);
}

void release_entries(struct page **entries, unsigned n)
{
	for (unsigned i = 0; i < n; i++) {
		if (!radix_tree_exceptional_entry(entries[i]))
			put_page(entries[i]);
	}
}

pgoff_t shmem_seek_hole_data(struct address_space *mapping, pgoff_t index, pgoff_t end, int whence)
{
	struct page *entries[SEEK_BATCH];
	pgoff_t indices[SEEK_BATCH];
	bool done = false;
	unsigned want = 1; /* the first answer is often the starting page itself */

	while (!done) {
		unsigned n = find_get_entries(mapping, index, want, entries, indices);

		want = SEEK_BATCH;
		if (!n) {
			if (whence == SEEK_DATA)
				index = end;
			break;
		}
		for (unsigned i = 0; i < n; i++, index++) {
			if (index < indices[i]) {
				if (whence == SEEK_HOLE) {
					done = true;
					break;
				}
				index = indices[i];
			}
			bool data = shmem_entry_is_data(entries[i]);
			if (index >= end || (data && whence == SEEK_DATA) || (!data && whence == SEEK_HOLE)) {
				done = true;
				break;
			}
		}
		release_entries(entries, n);
	}
	return index;
}

} // namespace

loff_t shmem_file_llseek(struct file *file, loff_t offset, int whence)
{
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	pgoff_t start, end;
	loff_t new_offset;

	if (whence != SEEK_DATA && whence != SEEK_HOLE)
		return generic_file_llseek_size(file, offset, whence, MAX_LFS_FILESIZE, READ_ONCE(inode->i_size));
	inode_lock(inode);
	if (offset < 0) {
		offset = -EINVAL;
	} else if (offset >= inode->i_size) {
		offset = -ENXIO;
	} else {
		start = (pgoff_t)offset >> PAGE_SHIFT;
		end = (pgoff_t)((inode->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT);
		new_offset = (loff_t)shmem_seek_hole_data(mapping, start, end, whence) << PAGE_SHIFT;
		if (new_offset > offset) {
			if (new_offset < inode->i_size)
				offset = new_offset;
			else if (whence == SEEK_DATA)
				offset = -ENXIO;
			else
				offset = inode->i_size;
		}
	}
	if (offset >= 0)
		offset = vfs_setpos(file, offset, MAX_LFS_FILESIZE);
	inode_unlock(inode);
	return offset;
}

/* ---- preallocation and hole punching ---- */

namespace {

void publish_falloc(struct inode *inode, struct shmem_falloc *falloc)
{
	SpinLock guard(inode->i_lock);
	inode->i_private = falloc;
}

long shmem_punch_hole(struct inode *inode, loff_t offset, loff_t len)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct address_space *mapping = inode->i_mapping;
	loff_t unmap_start = (offset + (loff_t)PAGE_SIZE - 1) & ~(loff_t)(PAGE_SIZE - 1);
	loff_t unmap_end = ((offset + len) & ~(loff_t)(PAGE_SIZE - 1)) - 1;
	DECLARE_WAIT_QUEUE_HEAD(shmem_falloc_waitq);
	struct shmem_falloc falloc = {};

	if (info->seals & SHMEM_SEAL_WRITE)
		return -EPERM;

	falloc.waitq = &shmem_falloc_waitq;
	falloc.start = (pgoff_t)unmap_start >> PAGE_SHIFT;
	falloc.next = (pgoff_t)(unmap_end + 1) >> PAGE_SHIFT;
	publish_falloc(inode, &falloc);

	/* Shared mappings only: private copies stay. */
	if (unmap_end > unmap_start)
		unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
	shmem_truncate_range(inode, offset, offset + len - 1);

	/* Faults waiting on the punch go on; the queue lives on this stack and is gone after this. */
	SpinLock guard(inode->i_lock);
	inode->i_private = nullptr;
	wake_up_all(&shmem_falloc_waitq);
	WARN_ON_ONCE(!list_empty(&shmem_falloc_waitq.task_list));
	return 0;
}

long shmem_preallocate(struct inode *inode, int mode, loff_t offset, loff_t len)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
	struct shmem_inode_info *info = SHMEM_I(inode);
	struct shmem_falloc falloc = {};
	pgoff_t start, index, end;
	long error;

	error = inode_newsize_ok(inode, offset + len);
	if (error)
		return error;
	if ((info->seals & SHMEM_SEAL_GROW) && offset + len > inode->i_size)
		return -EPERM;

	start = (pgoff_t)offset >> PAGE_SHIFT;
	end = (pgoff_t)((offset + len + PAGE_SIZE - 1) >> PAGE_SHIFT);
	/* A request larger than the whole file system would only push everything else out first. */
	if (sbinfo->max_blocks && end - start > sbinfo->max_blocks)
		return -ENOSPC;

	falloc.start = falloc.next = start;
	publish_falloc(inode, &falloc);

	for (index = start; index < end; index++) {
		struct page *page;

		if (signal_pending(current))
			error = -EINTR;
		else if (falloc.nr_unswapped > falloc.nr_falloced)
			error = -ENOMEM;
		else
			error = shmem_getpage(inode, index, &page, SGP_FALLOC);
		if (error) {
			/* Remove what this call added: only pages still not uptodate. */
			if (index > start)
				shmem_undo_range(inode, (loff_t)start << PAGE_SHIFT,
						 ((loff_t)index << PAGE_SHIFT) - 1, true);
			goto undone;
		}

		falloc.next++;
		if (!PageUptodate(page))
			falloc.nr_falloced++;
		/* Dirty so that memory pressure swaps it rather than drops it; it stays not uptodate. */
		set_page_dirty(page);
		unlock_page(page);
		put_page(page);
	}

	if (!(mode & FALLOC_FL_KEEP_SIZE) && offset + len > inode->i_size)
		inode->i_size = offset + len;
	inode->i_ctime = current_time(inode);
undone:
	publish_falloc(inode, nullptr);
	return error;
}

} // namespace

long shmem_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	struct inode *inode = file_inode(file);
	long error;

	if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE))
		return -EOPNOTSUPP;

	inode_lock(inode);
	if (mode & FALLOC_FL_PUNCH_HOLE)
		error = shmem_punch_hole(inode, offset, len);
	else
		error = shmem_preallocate(inode, mode, offset, len);
	inode_unlock(inode);
	return error;
}

constinit const struct file_operations shmem_file_operations = {
	.llseek = shmem_file_llseek,
	.read_iter = shmem_file_read_iter,
	.write_iter = generic_file_write_iter,
	.mmap = shmem_mmap,
	.fsync = noop_fsync,
	.get_unmapped_area = shmem_get_unmapped_area,
	.splice_write = iter_file_splice_write,
	.splice_read = generic_file_splice_read,
	.fallocate = shmem_fallocate,
};

/* ---- shmem files ---- */

namespace {

/* Unlinked files show in mapping lists as "/<name> (deleted)". */
constinit const struct dentry_operations anon_ops = {
	.d_dname = simple_dname,
};

} // namespace

struct file *__shmem_file_setup(const char *name, loff_t size, unsigned long flags, unsigned int i_flags)
{
	struct file *res;
	struct inode *inode;
	struct path path;
	struct super_block *sb;
	struct qstr qname;

	if (IS_ERR(shm_mnt))
		return (struct file *)shm_mnt;
	if (size < 0)
		return (struct file *)ERR_PTR(-EINVAL);
	if (shmem_acct_size(flags, size))
		return (struct file *)ERR_PTR(-ENOMEM);

	res = (struct file *)ERR_PTR(-ENOMEM);
	qname.name = (const unsigned char *)name;
	qname.len = (u32)strlen(name);
	qname.hash = 0; /* never looked up by name */
	sb = shm_mnt->mnt_sb;
	path.mnt = mntget(shm_mnt);
	path.dentry = d_alloc_pseudo(sb, &qname);
	if (!path.dentry)
		goto put_memory;
	d_set_d_op(path.dentry, &anon_ops);

	res = (struct file *)ERR_PTR(-ENOSPC);
	inode = shmem_get_inode(sb, nullptr, S_IFREG | S_IRWXUGO, 0, flags);
	if (!inode)
		goto put_memory;

	inode->i_flags |= i_flags;
	d_instantiate(path.dentry, inode);
	inode->i_size = size;
	clear_nlink(inode); /* unlinked from birth */

	res = alloc_file(&path, FM_READ | FM_WRITE, &shmem_file_operations);
	if (IS_ERR(res))
		goto put_path; /* the inode's eviction gives the commitment back */
	return res;

put_memory:
	shmem_unacct_size(flags, size);
put_path:
	path_put(&path);
	return res;
}

struct file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags)
{
	return __shmem_file_setup(name, size, flags, IFL_PRIVATE);
}

struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags)
{
	return __shmem_file_setup(name, size, flags, 0);
}
EXPORT_SYMBOL_GPL(shmem_file_setup);

/* A shared anonymous area gets a file of its own; a no-reserve area a no-reserve file. */
int shmem_zero_setup(struct vm_area_struct *vma)
{
	struct file *file;
	loff_t size = (loff_t)(vma->vm_end - vma->vm_start);

	file = shmem_kernel_file_setup("dev/zero", size, vma->vm_flags);
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	if (vma->vm_file)
		fput(vma->vm_file);
	vma->vm_file = file;
	vma->vm_ops = &shmem_vm_ops;
	return 0;
}

/* ---- seals ---- */

namespace {

/* Someone besides the page cache and the page tables holds the page (direct I/O in flight, say). */
bool page_is_pinned(struct page *page) { return page_count(page) - page_mapcount(page) > 1; }

/* Pinned pages are tagged TAG_TOWRITE: shmem does no writeback, so the tag is free for this. */
void shmem_tag_pins(struct address_space *mapping)
{
	struct radix_tree_iter iter;
	void **slot;

	lru_add_drain();
	rcu_read_lock();
	radix_tree_for_each_slot(slot, &mapping->page_tree, &iter, 0)
	{
		auto *page = static_cast<struct page *>(radix_tree_deref_slot(slot));

		if (!page || radix_tree_exception(page)) {
			if (radix_tree_deref_retry(page)) {
				slot = radix_tree_iter_retry(&iter);
				continue;
			}
		} else if (page_is_pinned(page)) {
			SpinLock guard(mapping->tree_lock);
			radix_tree_tag_set(&mapping->page_tree, iter.index, TAG_TOWRITE);
		}
	}
	rcu_read_unlock();
}

constexpr int LAST_SCAN = 4;

/* Waits (a bounded time) for transient references on the pages to go; -EBUSY if some stay. */
int shmem_wait_for_pins(struct address_space *mapping)
{
	struct radix_tree_iter iter;
	void **slot;
	int error = 0;

	shmem_tag_pins(mapping);

	for (int scan = 0; scan <= LAST_SCAN; scan++) {
		if (!radix_tree_tagged(&mapping->page_tree, TAG_TOWRITE))
			break;
		if (!scan)
			lru_add_drain_all();
		else if (schedule_timeout_killable((HZ << scan) / 200))
			scan = LAST_SCAN;

		rcu_read_lock();
		radix_tree_for_each_tagged(slot, &mapping->page_tree, &iter, 0, TAG_TOWRITE)
		{
			auto *page = static_cast<struct page *>(radix_tree_deref_slot(slot));
			bool clear = true;

			if (radix_tree_exception(page)) {
				if (radix_tree_deref_retry(page)) {
					slot = radix_tree_iter_retry(&iter);
					continue;
				}
				page = nullptr;
			}
			if (page && page_is_pinned(page)) {
				if (scan == LAST_SCAN)
					error = -EBUSY;
				else
					clear = false;
			}
			if (clear) {
				SpinLock guard(mapping->tree_lock);
				radix_tree_tag_clear(&mapping->page_tree, iter.index, TAG_TOWRITE);
			}
		}
		rcu_read_unlock();
	}
	return error;
}

constexpr unsigned int ALL_SEALS = SHMEM_SEAL_SEAL | SHMEM_SEAL_SHRINK | SHMEM_SEAL_GROW | SHMEM_SEAL_WRITE;

} // namespace

int shmem_add_seals(struct file *file, unsigned int seals)
{
	struct inode *inode = file_inode(file);
	struct shmem_inode_info *info = SHMEM_I(inode);
	int error;

	/*
	 * Sealing needs write access to the file: a reader must not freeze what
	 * the writers of the file rely on being able to change.
	 */
	if (file->f_op != &shmem_file_operations)
		return -EINVAL;
	if (!(file->f_mode & FM_WRITE))
		return -EPERM;
	if (seals & ~ALL_SEALS)
		return -EINVAL;

	inode_lock(inode);
	error = -EPERM;
	if (info->seals & SHMEM_SEAL_SEAL)
		goto unlock;

	if ((seals & SHMEM_SEAL_WRITE) && !(info->seals & SHMEM_SEAL_WRITE)) {
		struct address_space *mapping = file->f_mapping;
		int c = atomic_read(&mapping->i_mmap_writable);

		/* Deny new shared writable mappings; existing ones make the seal fail. */
		for (;;) {
			if (c > 0) {
				error = -EBUSY;
				goto unlock;
			}
			int seen = atomic_cmpxchg(&mapping->i_mmap_writable, c, c - 1);
			if (seen == c)
				break;
			c = seen;
		}
		error = shmem_wait_for_pins(mapping);
		if (error) {
			atomic_inc(&mapping->i_mmap_writable);
			goto unlock;
		}
	}

	info->seals |= seals;
	error = 0;
unlock:
	inode_unlock(inode);
	return error;
}
EXPORT_SYMBOL_GPL(shmem_add_seals);

int shmem_get_seals(struct file *file)
{
	if (file->f_op != &shmem_file_operations)
		return -EINVAL;
	return (int)READ_ONCE(SHMEM_I(file_inode(file))->seals);
}
EXPORT_SYMBOL_GPL(shmem_get_seals);

long shmem_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case F_ADD_SEALS:
		if (arg > UINT_MAX)
			return -EINVAL;
		return shmem_add_seals(file, (unsigned int)arg);
	case F_GET_SEALS:
		return shmem_get_seals(file);
	default:
		return -EINVAL;
	}
}

/* ---- memfd ---- */

namespace {

constexpr const char MFD_NAME_PREFIX[] = "memfd:";
constexpr long MFD_NAME_PREFIX_LEN = sizeof(MFD_NAME_PREFIX) - 1;
/* The whole dentry name stays within NAME_MAX. */
constexpr long MFD_NAME_MAX_LEN = NAME_MAX - MFD_NAME_PREFIX_LEN;
constexpr unsigned int MFD_ALL_FLAGS = MFD_CLOEXEC | MFD_ALLOW_SEALING;

} // namespace

SYSCALL_DEFINE2(memfd_create, const char __user *, uname, unsigned int, flags)
{
	struct shmem_inode_info *info;
	struct file *file;
	int fd, error;
	char *name;
	long len;

	if (flags & ~MFD_ALL_FLAGS)
		return -EINVAL;

	/* Length with the terminating NUL. */
	len = strnlen_user(uname, MFD_NAME_MAX_LEN + 1);
	if (len <= 0)
		return -EFAULT;
	if (len > MFD_NAME_MAX_LEN + 1)
		return -EINVAL;

	name = static_cast<char *>(kmalloc((size_t)(MFD_NAME_PREFIX_LEN + len), GFP_KERNEL | __GFP_RECLAIMABLE));
	if (!name)
		return -ENOMEM;
	memcpy(name, MFD_NAME_PREFIX, MFD_NAME_PREFIX_LEN);
	if (copy_from_user(name + MFD_NAME_PREFIX_LEN, uname, (unsigned long)len)) {
		error = -EFAULT;
		goto err_name;
	}
	/* The name changed between measuring and copying. */
	if (name[MFD_NAME_PREFIX_LEN + len - 1]) {
		error = -EFAULT;
		goto err_name;
	}

	fd = get_unused_fd_flags((flags & MFD_CLOEXEC) ? O_CLOEXEC : 0);
	if (fd < 0) {
		error = fd;
		goto err_name;
	}

	file = shmem_file_setup(name, 0, SHMEM_NORESERVE);
	if (IS_ERR(file)) {
		error = (int)PTR_ERR(file);
		goto err_fd;
	}
	info = SHMEM_I(file_inode(file));
	file->f_mode |= FM_LSEEK | FM_PREAD | FM_PWRITE;
	file->f_flags |= O_RDWR | O_LARGEFILE;
	if (flags & MFD_ALLOW_SEALING)
		info->seals &= ~SHMEM_SEAL_SEAL;

	fd_install((unsigned int)fd, file);
	kfree(name);
	return fd;

err_fd:
	put_unused_fd((unsigned int)fd);
err_name:
	kfree(name);
	return error;
}
