/*
 * fadvise64: a program's advice on how it will read a range of a file.
 * The advice tunes the file's readahead window, reads a range in at once,
 * or writes a range back and drops its clean pages. Only bad arguments are
 * reported; what the cache cannot do (a dirty or mapped page stays) is not.
 */
#include <uapi/varno/fadvise.h>
#include <varno/backing-dev.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/pagemap.h>
#include <varno/spinlock.h>
#include <varno/syscalls.h>
#include <varno/writeback.h>

namespace {

void set_random_mode(struct file *file, bool random)
{
	SpinLock guard(file->f_lock);
	if (random)
		file->f_mode |= FM_RANDOM;
	else
		file->f_mode &= ~FM_RANDOM;
}

/* Writes [offset, endbyte] back without waiting and drops the whole clean pages in it. */
void drop_range(struct file *file, struct address_space *mapping, loff_t offset, loff_t endbyte)
{
	if (!inode_write_congested(mapping->host))
		__filemap_fdatawrite_range(mapping, offset, endbyte, WB_SYNC_NONE);

	/* Partial pages at both ends stay cached: other data shares them. */
	pgoff_t start = (pgoff_t)((offset + PAGE_SIZE - 1) >> PAGE_SHIFT);
	pgoff_t end = (pgoff_t)(endbyte >> PAGE_SHIFT);
	if ((endbyte & ~PAGE_MASK) != ~PAGE_MASK) {
		if (end == 0)
			return;
		end--;
	}
	if (end < start)
		return;

	unsigned long count = invalidate_mapping_pages(mapping, start, end);
	/*
	 * Pages still waiting in a processor's LRU batch cannot go yet: flush
	 * the batches and retry. A range of every index wraps its page count
	 * to 0; it always wants more than was dropped.
	 */
	unsigned long wanted = end - start + 1;
	if (wanted == 0 || count < wanted) {
		lru_add_drain_all();
		invalidate_mapping_pages(mapping, start, end);
	}
}

long advise(struct file *file, loff_t offset, loff_t len, int advice)
{
	struct inode *inode = file_inode(file);
	struct address_space *mapping = file->f_mapping;

	if (S_ISFIFO(inode->i_mode))
		return -ESPIPE;
	if (!mapping || len < 0)
		return -EINVAL;
	/* Nothing is cached for a directly addressed file: any known advice is taken and ignored. */
	if (inode->i_flags & S_DAX)
		return advice >= POSIX_FADV_NORMAL && advice <= POSIX_FADV_NOREUSE ? 0 : -EINVAL;

	/* Inclusive end; a length of 0 or one that overflows reaches the end of the file. */
	loff_t endbyte = (loff_t)((u64)offset + (u64)len);
	if (!len || endbyte < len)
		endbyte = -1;
	else
		endbyte--;

	struct backing_dev_info *bdi = inode_to_bdi(mapping->host);

	switch (advice) {
	case POSIX_FADV_NORMAL:
		file->f_ra.ra_pages = (unsigned int)bdi->ra_pages;
		set_random_mode(file, false);
		break;
	case POSIX_FADV_RANDOM:
		set_random_mode(file, true);
		break;
	case POSIX_FADV_SEQUENTIAL:
		file->f_ra.ra_pages = (unsigned int)(bdi->ra_pages * 2);
		set_random_mode(file, false);
		break;
	case POSIX_FADV_WILLNEED: {
		pgoff_t start = (pgoff_t)(offset >> PAGE_SHIFT);
		pgoff_t end = (pgoff_t)(endbyte >> PAGE_SHIFT);
		unsigned long nr = end - start + 1;

		if (nr == 0)
			nr = ~0UL;
		/* Advice only: nothing read is no error. */
		force_page_cache_readahead(mapping, file, start, nr);
		break;
	}
	case POSIX_FADV_NOREUSE:
		break;
	case POSIX_FADV_DONTNEED:
		drop_range(file, mapping, offset, endbyte);
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

} // namespace

SYSCALL_DEFINE4(fadvise64_64, int, fd, loff_t, offset, loff_t, len, int, advice)
{
	struct fd f = fdget(fd);

	if (!f.file)
		return -EBADF;
	long ret = advise(f.file, offset, len, advice);
	fdput(f);
	return ret;
}

SYSCALL_DEFINE4(fadvise64, int, fd, loff_t, offset, size_t, len, int, advice)
{
	return sys_fadvise64_64(fd, offset, (loff_t)len, advice);
}
