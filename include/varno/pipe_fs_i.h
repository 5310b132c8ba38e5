/*
 * Pipe buffers as the I/O iterators see them: a ring of page pieces.
 *
 * STAND-IN until pipes exist: only the fields the iterators use, and the
 * two buffer kinds they create (kernel/pipe_standin.cpp). Pipes will own
 * this header and add the rest.
 */
#pragma once
#include <varno/types.h>

struct page;
struct pipe_inode_info;
struct pipe_buffer;

struct pipe_buf_operations {
	void (*release)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
};

struct pipe_buffer {
	struct page *page;
	unsigned int offset;
	unsigned int len;
	const struct pipe_buf_operations *ops;
	unsigned int flags;
	unsigned long private_; /* "private" is a C++ keyword */
};

struct pipe_inode_info {
	unsigned int nrbufs;  /* occupied slots */
	unsigned int curbuf;  /* the first occupied slot */
	unsigned int buffers; /* slots in the ring, a power of two */
	struct pipe_buffer *bufs;
};

#ifdef __cplusplus
extern "C" {
#endif
/* A page the iterator allocated (may be appended to), and a page-cache page. */
extern const struct pipe_buf_operations default_pipe_buf_ops;
extern const struct pipe_buf_operations page_cache_pipe_buf_ops;
#ifdef __cplusplus
}
#endif

/* Clear the operations first: a released buffer must never be released twice. */
static inline void pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	const struct pipe_buf_operations *ops = buf->ops;

	buf->ops = nullptr;
	ops->release(pipe, buf);
}
