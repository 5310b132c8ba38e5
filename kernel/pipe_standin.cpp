/*
 * STAND-IN buffer operations until pipes exist: a buffer the I/O iterator
 * allocated gives its page back to the page allocator, a page-cache buffer
 * drops its reference.
 */
#include <varno/pipe_fs_i.h>
#include <varno/mm.h>

namespace {
void anon_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	__free_page(buf->page);
}

void page_cache_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	put_page(buf->page);
}
} // namespace

const struct pipe_buf_operations default_pipe_buf_ops = { .release = anon_pipe_buf_release };
const struct pipe_buf_operations page_cache_pipe_buf_ops = { .release = page_cache_pipe_buf_release };
