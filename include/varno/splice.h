/*
 * Splice: moving pages between files and pipes by reference.
 */
#pragma once
#include <varno/types.h>
#include <varno/pipe_fs_i.h>

struct file;
struct page;
struct iovec;
struct compat_iovec;

/* splice(), tee() and vmsplice() flags */
#define SPLICE_F_MOVE	  0x01 /* a hint, passed on to the file operations */
#define SPLICE_F_NONBLOCK 0x02 /* never wait for pipe space or data */
#define SPLICE_F_MORE	  0x04 /* more data follows */
#define SPLICE_F_GIFT	  0x08 /* vmsplice pages are given away */
#define SPLICE_F_ALL (SPLICE_F_MOVE | SPLICE_F_NONBLOCK | SPLICE_F_MORE | SPLICE_F_GIFT)

/* The state of one pass out of a pipe. */
struct splice_desc {
	size_t total_len;  /* bytes still wanted */
	unsigned int len;  /* bytes of the current buffer offered to the actor */
	unsigned int flags;
	union {
		void *userptr;
		struct file *file;
		void *data;
	} u;
	loff_t pos;	   /* position in the target */
	loff_t *opos;	   /* the caller's output position (direct splicing) */
	size_t num_spliced; /* bytes moved so far */
	bool need_wakeup;  /* buffers were consumed: wake writers */
};

struct partial_page {
	unsigned int offset;
	unsigned int len;
	unsigned long private_;
};

/* A batch of pages offered to splice_to_pipe(). */
struct splice_pipe_desc {
	struct page **pages;
	struct partial_page *partial;
	int nr_pages;
	unsigned int nr_pages_max;
	unsigned int flags;
	const struct pipe_buf_operations *ops;
	void (*spd_release)(struct splice_pipe_desc *, unsigned int);
};

typedef int(splice_actor)(struct pipe_inode_info *, struct pipe_buffer *, struct splice_desc *);
typedef int(splice_direct_actor)(struct pipe_inode_info *, struct splice_desc *);

#ifdef __cplusplus
extern "C" {
#endif

extern const struct pipe_buf_operations user_page_pipe_buf_ops;

ssize_t splice_from_pipe(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			 unsigned int flags, splice_actor *actor);
ssize_t __splice_from_pipe(struct pipe_inode_info *pipe, struct splice_desc *sd,
			   splice_actor *actor);
ssize_t splice_to_pipe(struct pipe_inode_info *pipe, struct splice_pipe_desc *spd);
ssize_t add_to_pipe(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
ssize_t splice_direct_to_actor(struct file *in, struct splice_desc *sd, splice_direct_actor *actor);

/* File to file through the calling task's internal pipe (sendfile, copy_file_range). */
long do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
		      unsigned int flags);
long do_splice_to(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
		  unsigned int flags);
long do_splice_from(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
		    unsigned int flags);

ssize_t generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe,
				 size_t len, unsigned int flags);
ssize_t iter_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
			       size_t len, unsigned int flags);
ssize_t generic_splice_sendpage(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
				size_t len, unsigned int flags);

ssize_t kernel_write(struct file *file, const char *buf, size_t count, loff_t pos);

int splice_grow_spd(const struct pipe_inode_info *pipe, struct splice_pipe_desc *spd);
void splice_shrink_spd(struct splice_pipe_desc *spd);
void spd_release_page(struct splice_pipe_desc *spd, unsigned int i);

long sys_splice(int fd_in, loff_t __user *off_in, int fd_out, loff_t __user *off_out, size_t len,
		unsigned int flags);
long sys_tee(int fdin, int fdout, size_t len, unsigned int flags);
long sys_vmsplice(int fd, const struct iovec __user *iov, unsigned long nr_segs, unsigned int flags);
long compat_sys_vmsplice(int fd, const struct compat_iovec __user *iov32, unsigned int nr_segs,
			 unsigned int flags);

void wakeup_pipe_readers(struct pipe_inode_info *pipe);
void wakeup_pipe_writers(struct pipe_inode_info *pipe);

#ifdef __cplusplus
}
#endif
