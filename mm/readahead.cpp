/*
 * Readahead: reading a file's pages before they are asked for.
 *
 * Each open file keeps a window (file_ra_state): pages [start, start + size)
 * were submitted, and the first of the last async_size pages carries the
 * readahead marker (PG_reclaim on a cached page not under writeback). A
 * reader that misses starts a window; a reader that reaches the marker
 * starts the next one while it still has pages to read. Windows grow
 * fourfold while small and then double, up to ra_pages.
 */
#include <varno/blkdev.h>
#include <varno/backing-dev.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/list.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/rcupdate.h>
#include <varno/swap.h>
#include <varno/syscalls.h>
#include <varno/task_io_accounting_ops.h>
#include "filemap_internal.h"

namespace {

/* Readahead never waits for memory and never warns: a short window is fine. */
constexpr gfp_t kReadaheadGfp = __GFP_COLD | __GFP_NOWARN | __GFP_NORETRY;
static_assert(kReadaheadGfp == 0x1300);

/* Forced readahead submits at most this many pages (2 MiB) at once. */
constexpr unsigned long kForceChunkPages = (2UL << 20) >> PAGE_SHIFT;

gfp_t readahead_gfp(struct address_space *mapping)
{
	return mapping_gfp_mask(mapping) | kReadaheadGfp;
}

/* Asked of every page of a window: in line in the submission. */
__always_inline bool page_is_cached(struct address_space *mapping, pgoff_t index)
{
	rcu_read_lock();
	void *entry = radix_tree_lookup(&mapping->page_tree, index);
	rcu_read_unlock();
	/* A shadow of an evicted page counts as missing. */
	return entry && !radix_tree_exceptional_entry(entry);
}

/* The oldest page of a list built with list_add: pages leave in the order they were added. */
struct page *oldest_page(struct list_head *pages)
{
	return list_entry(pages->prev, struct page, lru);
}

unsigned long round_up_pow2(unsigned long n)
{
	return n <= 1 ? 1 : 1UL << (64 - __builtin_clzl(n - 1));
}

/* The first window of a reader that asks for size pages. */
unsigned long initial_window(unsigned long size, unsigned long max)
{
	unsigned long n = round_up_pow2(size);

	if (n <= max / 32)
		return 4 * n;
	if (n <= max / 4)
		return 2 * n;
	return max;
}

/* The window after one of cur pages. */
unsigned long next_window(unsigned long cur, unsigned long max)
{
	unsigned long n = cur < max / 16 ? 4 * cur : 2 * cur;

	return n < max ? n : max;
}

/* In line in the submission: its one caller. */
__always_inline void read_pages(struct address_space *mapping, struct file *filp, struct list_head *pages,
				unsigned int nr_pages, gfp_t gfp)
{
	struct blk_plug plug;

	blk_start_plug(&plug);
	if (mapping->a_ops->readpages) {
		mapping->a_ops->readpages(filp, mapping, pages, nr_pages);
		/* Whatever the file system did not take is released here (nearly always it took them all). */
		if (unlikely(!list_empty(pages)))
			put_pages_list(pages);
		blk_finish_plug(&plug);
		return;
	}
	for (unsigned int i = 0; i < nr_pages; i++) {
		struct page *page = oldest_page(pages);

		list_del(&page->lru);
		if (!add_to_page_cache_lru(page, mapping, page->index, gfp))
			mapping->a_ops->readpage(filp, page);
		put_page(page);
	}
	blk_finish_plug(&plug);
}

/*
 * A reader that is not where the window expected it: when the pages just
 * before offset are cached (someone read them), treat it as a sequential
 * stream of that length. 1 when ra now holds a window to submit.
 */
int try_context_readahead(struct address_space *mapping, struct file_ra_state *ra, pgoff_t offset,
			  unsigned long req_size, unsigned long max)
{
	rcu_read_lock();
	pgoff_t head = page_cache_prev_hole(mapping, offset - 1, max);
	rcu_read_unlock();
	unsigned long size = offset - 1 - head;

	if (size <= req_size)
		return 0;
	/* The whole file up to here was read: a sequential stream from its start. */
	if (size >= offset)
		size *= 2;
	ra->start = offset;
	ra->size = (unsigned int)(size + req_size < max ? size + req_size : max);
	ra->async_size = 1;
	return 1;
}

unsigned long ondemand_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
				 bool hit_marker, pgoff_t offset, unsigned long req_size)
{
	unsigned long max = ra->ra_pages;

	if (!offset)
		goto initial;

	/* The reader reached the marker or the end of the current window: move on. */
	if (offset == ra->start + ra->size - ra->async_size || offset == ra->start + ra->size) {
		ra->start += ra->size;
		ra->size = (unsigned int)next_window(ra->size, max);
		ra->async_size = ra->size;
		goto readit;
	}

	/*
	 * A marker that does not match the state: another reader of the file
	 * moved the window. Rebuild it from what the cache holds ahead.
	 */
	if (hit_marker) {
		rcu_read_lock();
		pgoff_t start = page_cache_next_hole(mapping, offset + 1, max);
		rcu_read_unlock();

		if (!start || start - offset > max)
			return 0;
		ra->start = start;
		ra->size = (unsigned int)next_window(start - offset + req_size, max);
		ra->async_size = ra->size;
		goto readit;
	}

	if (req_size > max)
		goto initial;

	/* A miss on the page of the last read or the one after it. */
	if (offset - (unsigned long)(ra->prev_pos >> PAGE_SHIFT) <= 1UL)
		goto initial;

	if (try_context_readahead(mapping, ra, offset, req_size, max))
		goto readit;

	/* A random read: just what was asked, no marker, the window left alone. */
	return __do_page_cache_readahead(mapping, filp, offset, req_size, 0);

initial:
	ra->start = offset;
	ra->size = (unsigned int)initial_window(req_size, max);
	ra->async_size = ra->size > req_size ? ra->size - (unsigned int)req_size : ra->size;

readit:
	/* The reader would hit its own marker at once: add the next window now. */
	if (offset == ra->start && ra->size == ra->async_size) {
		ra->async_size = (unsigned int)next_window(ra->size, max);
		ra->size += ra->async_size;
	}
	return __do_page_cache_readahead(mapping, filp, ra->start, ra->size, ra->async_size);
}

/* Drops the pages of a list that never reached the cache. */
void read_cache_pages_invalidate_pages(struct address_space *mapping, struct list_head *pages)
{
	while (!list_empty(pages)) {
		struct page *victim = oldest_page(pages);

		list_del(&victim->lru);
		read_cache_pages_invalidate_page(mapping, victim);
	}
}

/* The submission of __do_page_cache_readahead, in line in the forced readahead of a random reader's miss. */
__always_inline int do_readahead(struct address_space *mapping, struct file *filp, pgoff_t offset,
				 unsigned long nr_to_read, unsigned long lookahead_size)
{
	loff_t isize = READ_ONCE(mapping->host->i_size);
	gfp_t gfp = readahead_gfp(mapping);
	LIST_HEAD(page_pool);
	unsigned int nr_pages = 0;

	if (isize == 0)
		return 0;
	pgoff_t end_index = (pgoff_t)((isize - 1) >> PAGE_SHIFT);

	for (unsigned long page_idx = 0; page_idx < nr_to_read; page_idx++) {
		pgoff_t index = offset + page_idx;

		if (index > end_index)
			break;
		if (page_is_cached(mapping, index))
			continue;
		struct page *page = page_cache_alloc_inline(gfp);
		if (!page)
			break;
		page->index = index;
		/* The pool is this call's own until readpages gets it: linked without the shared list's checks. */
		__list_link(&page->lru, &page_pool, page_pool.next);
		if (page_idx == nr_to_read - lookahead_size)
			SetPageReclaim(page);
		nr_pages++;
	}

	/* Errors are not reported: a page that did not come up to date is read again by its user. */
	if (nr_pages)
		read_pages(mapping, filp, &page_pool, nr_pages, gfp);
	return (int)nr_pages;
}

} // namespace

extern "C" {

void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping)
{
	ra->ra_pages = (unsigned int)inode_to_bdi(mapping->host)->ra_pages;
	ra->prev_pos = -1;
}

int __do_page_cache_readahead(struct address_space *mapping, struct file *filp, pgoff_t offset,
			      unsigned long nr_to_read, unsigned long lookahead_size)
{
	return do_readahead(mapping, filp, offset, nr_to_read, lookahead_size);
}

} // extern "C"

namespace {

/* force_page_cache_readahead, in line in the random-access reader's miss. */
__always_inline int force_readahead(struct address_space *mapping, struct file *filp, pgoff_t offset,
				    unsigned long nr_to_read)
{
	if (unlikely(!mapping->a_ops->readpage && !mapping->a_ops->readpages))
		return -EINVAL;

	unsigned long max = __inode_to_bdi(mapping->host)->ra_pages;
	if (nr_to_read > max)
		nr_to_read = max;
	while (nr_to_read) {
		unsigned long chunk = nr_to_read < kForceChunkPages ? nr_to_read : kForceChunkPages;
		int err = do_readahead(mapping, filp, offset, chunk, 0);

		if (err < 0)
			return err;
		offset += chunk;
		nr_to_read -= chunk;
	}
	return 0;
}

} // namespace

extern "C" {

int force_page_cache_readahead(struct address_space *mapping, struct file *filp, pgoff_t offset,
			       unsigned long nr_to_read)
{
	return force_readahead(mapping, filp, offset, nr_to_read);
}

void page_cache_sync_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
			       pgoff_t offset, unsigned long req_size)
{
	if (!ra->ra_pages)
		return;
	if (filp && (filp->f_mode & FM_RANDOM)) {
		force_readahead(mapping, filp, offset, req_size);
		return;
	}
	ondemand_readahead(mapping, ra, filp, false, offset, req_size);
}

void page_cache_async_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
				struct page *page, pgoff_t offset, unsigned long req_size)
{
	if (!ra->ra_pages)
		return;
	/* Under writeback the bit means "reclaim when written", not a marker. */
	if (PageWriteback(page))
		return;
	ClearPageReclaim(page);
	/* A busy device defers the next window to the next marker or miss. */
	if (inode_read_congested(mapping->host))
		return;
	ondemand_readahead(mapping, ra, filp, true, offset, req_size);
}

void read_cache_pages_invalidate_page(struct address_space *mapping, struct page *page)
{
	if (PagePrivate(page) || PagePrivate2(page)) {
		/* Nobody else knows the page yet, so its lock must be free. */
		BUG_ON(!trylock_page(page));
		page->mapping = mapping;
		do_invalidatepage(page, 0, PAGE_SIZE);
		page->mapping = nullptr;
		unlock_page(page);
	}
	put_page(page);
}

int read_cache_pages(struct address_space *mapping, struct list_head *pages, filler_t *filler, void *data)
{
	int ret = 0;

	while (!list_empty(pages)) {
		struct page *page = oldest_page(pages);

		list_del(&page->lru);
		if (add_to_page_cache_lru(page, mapping, page->index, readahead_gfp(mapping))) {
			read_cache_pages_invalidate_page(mapping, page);
			continue;
		}
		put_page(page);

		ret = filler(data, page);
		if (unlikely(ret)) {
			read_cache_pages_invalidate_pages(mapping, pages);
			break;
		}
		task_io_account_read(PAGE_SIZE);
	}
	return ret;
}

} // extern "C"

SYSCALL_DEFINE3(readahead, int, fd, loff_t, offset, size_t, count)
{
	struct fd f = fdget(fd);
	long ret = -EBADF;

	if (!f.file)
		return ret;
	if (f.file->f_mode & FM_READ) {
		struct address_space *mapping = f.file->f_mapping;

		if (!mapping || !mapping->a_ops) {
			ret = -EINVAL;
		} else if (mapping->host->i_flags & S_DAX) {
			ret = 0; /* nothing of it is ever cached */
		} else {
			pgoff_t start = (pgoff_t)(offset >> PAGE_SHIFT);
			pgoff_t end = (pgoff_t)((loff_t)((u64)offset + count - 1) >> PAGE_SHIFT);

			ret = force_page_cache_readahead(mapping, f.file, start, end - start + 1);
		}
	}
	fdput(f);
	return ret;
}
