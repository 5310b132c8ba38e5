/*
 * The page operations of file systems whose only store is the page cache:
 * a page that was never written reads as zeroes, and a write fills the
 * page it lands in, zeroing whatever the write leaves uncovered in a page
 * that was not up to date.
 */
#include <varno/export.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/string.h>

namespace {

void zero_range(struct page *page, unsigned from, unsigned to)
{
	if (from < to)
		memset((char *)page_address(page) + from, 0, to - from);
}

} // namespace

extern "C" {

int simple_readpage(struct file *file, struct page *page)
{
	zero_range(page, 0, PAGE_SIZE);
	SetPageUptodate(page);
	unlock_page(page);
	return 0;
}
EXPORT_SYMBOL(simple_readpage);

int simple_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		       unsigned flags, struct page **pagep, void **fsdata)
{
	pgoff_t index = (pgoff_t)(pos >> PAGE_SHIFT);
	struct page *page = grab_cache_page_write_begin(mapping, index, flags);

	if (!page)
		return -ENOMEM;
	*pagep = page;

	if (!PageUptodate(page) && len != PAGE_SIZE) {
		unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));

		zero_range(page, 0, from);
		zero_range(page, from + len, PAGE_SIZE);
	}
	return 0;
}
EXPORT_SYMBOL(simple_write_begin);

int simple_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		     unsigned copied, struct page *page, void *fsdata)
{
	struct inode *inode = page->mapping->host;
	loff_t last_pos = pos + copied;

	/*
	 * A short copy into a page that was not up to date leaves zeroes,
	 * never stale bytes, in the rest of the range. An up-to-date page
	 * keeps the file's bytes there: only the copied ones were written.
	 */
	if (!PageUptodate(page)) {
		if (copied < len) {
			unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));

			zero_range(page, from + copied, from + len);
		}
		SetPageUptodate(page);
	}
	/* The caller holds i_rwsem, so the size cannot change under us. */
	if (last_pos > inode->i_size)
		WRITE_ONCE(inode->i_size, last_pos);

	set_page_dirty(page);
	unlock_page(page);
	put_page(page);
	return (int)copied;
}
EXPORT_SYMBOL(simple_write_end);

} // extern "C"
