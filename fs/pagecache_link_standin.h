/*
 * STAND-IN for the page-cache calls that page-stored symbolic-link bodies
 * make, until the page cache exists: no mapping caches a page, a read of
 * one fails with -EIO and a write into one with -ENOSPC. File systems of
 * this system keep their link bodies in i_link meanwhile. The page-cache
 * work deletes this header and fs/pagecache_link_standin.cpp.
 */
#pragma once
#include <varno/fs.h>

struct page;


#ifdef __cplusplus
extern "C" {
#endif
struct page *pagecache_get_page(struct address_space *mapping, unsigned long offset, int fgp_flags,
				gfp_t gfp_mask);
struct page *read_cache_page(struct address_space *mapping, unsigned long index,
			     int (*filler)(void *, struct page *), void *data);
int pagecache_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			  unsigned flags, struct page **pagep, void **fsdata);
int pagecache_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			unsigned copied, struct page *page, void *fsdata);
#ifdef __cplusplus
}
#endif
