/* See fs/pagecache_link_standin.h: no page is ever cached. */
#include "pagecache_link_standin.h"
#include <varno/err.h>
#include <varno/errno.h>

extern "C" {

struct page *read_cache_page(struct address_space *mapping, unsigned long index,
			     int (*filler)(void *, struct page *), void *data)
{
	return (struct page *)ERR_PTR(-EIO);
}

int pagecache_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			  unsigned flags, struct page **pagep, void **fsdata)
{
	return -ENOSPC;
}

int pagecache_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			unsigned copied, struct page *page, void *fsdata)
{
	return -ENOSPC;
}

} // extern "C"
