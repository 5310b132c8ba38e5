/*
 * Pipes: a ring of page-sized buffers with a read end and a write end.
 *
 * One pipe_inode_info per pipe, anonymous (pipefs) or named (a FIFO inode
 * of any file system). Splice, tee, vmsplice and the in-kernel file copy
 * use the same object as their staging area; the I/O iterators fill its
 * ring directly (lib/iov_iter.cpp).
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/mutex.h>
#include <varno/wait.h>

struct page;
struct file;
struct inode;
struct user_struct;
struct fasync_struct;
struct pipe_inode_info;
struct pipe_buffer;

#define PIPE_DEF_BUFFERS 16

/* pipe_buffer flags */
#define PIPE_BUF_FLAG_LRU    0x01 /* a stolen page-cache page, on the LRU lists */
#define PIPE_BUF_FLAG_ATOMIC 0x02 /* historical; never set */
#define PIPE_BUF_FLAG_GIFT   0x04 /* gifted by vmsplice: may be stolen */
#define PIPE_BUF_FLAG_PACKET 0x08 /* one write is one record */

struct pipe_buf_operations {
	/* Non-zero if a later write may append to this buffer's page. */
	int can_merge;
	/* Make sure the page content is valid: 0 or a negative error. */
	int (*confirm)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
	/* Drop the buffer's page. */
	void (*release)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
	/* Take sole ownership of the page: 0 with the page locked, 1 if it cannot. */
	int (*steal)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
	/* One more reference on the page, for a duplicated buffer. */
	void (*get)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
};

struct pipe_buffer {
	struct page *page;
	unsigned int offset;
	unsigned int len;
	const struct pipe_buf_operations *ops; /* NULL: the slot is empty */
	unsigned int flags;
	unsigned long private_; /* "private" is a C++ keyword */
};

struct pipe_inode_info {
	struct mutex mutex;	  /* guards everything below but files */
	wait_queue_head_t wait;	  /* readers, writers, openers and pollers */
	unsigned int nrbufs;	  /* occupied slots */
	unsigned int curbuf;	  /* the first occupied slot */
	unsigned int buffers;	  /* slots in the ring, a power of two */
	unsigned int readers;	  /* open read ends */
	unsigned int writers;	  /* open write ends */
	unsigned int files;	  /* files pointing here; under the inode's i_lock */
	unsigned int waiting_writers; /* writers asleep waiting for room */
	unsigned int r_counter;	  /* read opens ever made, from 1 */
	unsigned int w_counter;	  /* write opens ever made, from 1 */
	struct page *tmp_page;	  /* one spare page for the next write */
	struct fasync_struct *fasync_readers;
	struct fasync_struct *fasync_writers;
	struct pipe_buffer *bufs;
	struct user_struct *user; /* charged with buffers; referenced */
};

#ifdef __cplusplus
extern "C" {
#endif

/* A page the iterator allocated (may be appended to), and a page-cache page. */
extern const struct pipe_buf_operations default_pipe_buf_ops;
extern const struct pipe_buf_operations page_cache_pipe_buf_ops;
extern const struct pipe_buf_operations nosteal_pipe_buf_ops;
extern const struct pipe_buf_operations anon_pipe_buf_ops;
/* anon_pipe_buf_ops for a page another pipe shares: never appended to. */
extern const struct pipe_buf_operations anon_pipe_buf_nomerge_ops;
extern const struct pipe_buf_operations packet_pipe_buf_ops;

extern const struct file_operations pipefifo_fops;

/* Limits: fs/pipe-max-size (bytes), fs/pipe-user-pages-hard and -soft (pages). */
extern unsigned int pipe_max_size;
extern unsigned int pipe_min_size;
extern unsigned long pipe_user_pages_hard;
extern unsigned long pipe_user_pages_soft;
/* Writing fs/pipe-max-size: refuse < 4096, round the stored value up to a power-of-two page count. */
int pipe_max_size_store(unsigned long value);
/* The sysctl handler of fs/pipe-max-size. */
struct ctl_table;
int pipe_proc_fn(struct ctl_table *table, int write, void *buf, size_t *lenp, loff_t *ppos);

void pipe_lock(struct pipe_inode_info *pipe);
void pipe_unlock(struct pipe_inode_info *pipe);
void pipe_double_lock(struct pipe_inode_info *pipe1, struct pipe_inode_info *pipe2);
void pipe_wait(struct pipe_inode_info *pipe);

struct pipe_inode_info *alloc_pipe_info(void);
void free_pipe_info(struct pipe_inode_info *pipe);
struct pipe_inode_info *get_pipe_info(struct file *file);

/* fcntl's F_SETPIPE_SZ (1031) and F_GETPIPE_SZ (1032). */
long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg);

int create_pipe_files(struct file **res, int flags);
int __do_pipe_flags(int *fd, struct file **files, int flags);
int do_pipe_flags(int *fd, int flags);

int generic_pipe_buf_confirm(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
void generic_pipe_buf_get(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
void generic_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
int generic_pipe_buf_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
int generic_pipe_buf_nosteal(struct pipe_inode_info *pipe, struct pipe_buffer *buf);

long sys_pipe(int __user *fildes);
long sys_pipe2(int __user *fildes, int flags);

/* Pipe buffers held by all pipes: the leak checks of the test suites read it. */
long pipe_buffers_in_use(void);

#ifdef __cplusplus
}
#endif

static inline int pipe_buf_confirm(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	return buf->ops->confirm(pipe, buf);
}

static inline void pipe_buf_get(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	buf->ops->get(pipe, buf);
}

static inline int pipe_buf_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	return buf->ops->steal(pipe, buf);
}

/*
 * A copy of a buffer (tee, part of a buffer moved to another pipe) shares
 * the page with the original, whose pipe still owns the bytes after the
 * copy's: a write into the copy's pipe must take a page of its own.
 */
static inline void pipe_buf_mark_unmergeable(struct pipe_buffer *buf)
{
	if (buf->ops == &anon_pipe_buf_ops)
		buf->ops = &anon_pipe_buf_nomerge_ops;
}

/* Clear the operations first: a released buffer must never be released twice. */
static inline void pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	const struct pipe_buf_operations *ops = buf->ops;

	buf->ops = nullptr;
	ops->release(pipe, buf);
}
