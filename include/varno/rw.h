/*
 * The common road of reads, writes and seeks: the checks every transfer
 * passes, the dispatch to a file's plain or iterator routines, and the seek
 * routines file systems and drivers put in their operations tables.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/fs.h>

struct iov_iter;

/* ki_flags */
#define IOCB_EVENTFD	0x1
#define IOCB_APPEND	0x2
#define IOCB_DIRECT	0x4
#define IOCB_HIPRI	0x8
#define IOCB_DSYNC	0x10
#define IOCB_SYNC	0x20

/* A read or write request given to a file's iterator routines. */
struct kiocb {
	struct file *ki_filp;
	loff_t ki_pos;
	void (*ki_complete)(struct kiocb *iocb, long ret, long ret2);
	void *private_;
	int ki_flags;
};

/* The request was queued and completes later (never for a synchronous one). */
#define EIOCBQUEUED 529

/* f_mode: positions are unsigned (devices that address all 64 bits). */
#define FM_UNSIGNED_OFFSET ((fmode_t)0x2000)

/* Whence values of seeks. */
#define SEEK_SET	0
#define SEEK_CUR	1
#define SEEK_END	2
#define SEEK_DATA	3
#define SEEK_HOLE	4
#define SEEK_MAX	SEEK_HOLE

/* The largest file offset a loff_t holds. */
#define OFFSET_MAX	((loff_t)0x7fffffffffffffffLL)

#ifdef __cplusplus
extern "C" {
#endif
int iocb_flags(struct file *file);
static inline void init_sync_kiocb(struct kiocb *kiocb, struct file *filp)
{
	*kiocb = (struct kiocb){ filp, 0, nullptr, nullptr, iocb_flags(filp) };
}
static inline bool is_sync_kiocb(struct kiocb *kiocb) { return kiocb->ki_complete == nullptr; }

int rw_verify_area(int read_write, struct file *file, const loff_t *ppos, size_t count);
ssize_t __vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos);
ssize_t __vfs_write(struct file *file, const char __user *p, size_t count, loff_t *pos);
typedef ssize_t (*vfs_readf_t)(struct file *, char __user *, size_t, loff_t *);
typedef ssize_t (*vfs_writef_t)(struct file *, const char __user *, size_t, loff_t *);
vfs_readf_t vfs_readf(struct file *file);
vfs_writef_t vfs_writef(struct file *file);
ssize_t vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos);
ssize_t vfs_write(struct file *file, const char __user *buf, size_t count, loff_t *pos);
ssize_t __kernel_write(struct file *file, const char *buf, size_t count, loff_t *pos);
ssize_t vfs_iter_read(struct file *file, struct iov_iter *iter, loff_t *ppos);
ssize_t vfs_iter_write(struct file *file, struct iov_iter *iter, loff_t *ppos);

loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize);
loff_t vfs_llseek(struct file *file, loff_t offset, int whence);
loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize, loff_t eof);
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence);
loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size);
loff_t no_seek_end_llseek_size(struct file *file, loff_t offset, int whence, loff_t size);
loff_t no_seek_end_llseek(struct file *file, loff_t offset, int whence);
loff_t noop_llseek(struct file *file, loff_t offset, int whence);
loff_t no_llseek(struct file *file, loff_t offset, int whence);
loff_t default_llseek(struct file *file, loff_t offset, int whence);

long sys_read(unsigned int fd, char __user *buf, size_t count);
long sys_write(unsigned int fd, const char __user *buf, size_t count);
long sys_lseek(unsigned int fd, long offset, unsigned int whence);
long sys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low, loff_t __user *result,
	       unsigned int whence);
long compat_sys_lseek(unsigned int fd, int offset, unsigned int whence);
#ifdef __cplusplus
}
#endif
