/*
 * STAND-IN for the buffer-head services (buffer heads are not built yet):
 * no page carries buffers.
 */
#include <varno/blkdev.h>
#include <varno/fs.h>
#include <varno/pagemap.h>

extern "C" {

int sync_mapping_buffers(struct address_space *mapping)
{
	return 0;
}

/* STAND-IN (E): no page has buffers to mark, so dirtying the page is all there is. */
int __set_page_dirty_buffers(struct page *page)
{
	return __set_page_dirty_nobuffers(page);
}

} // extern "C"
