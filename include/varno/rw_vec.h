/*
 * Vectored, positioned and copying transfers: readv/writev and their
 * positioned and per-call-flag forms, sendfile, copy_file_range, and the
 * range clone and deduplication the ioctl commands reach.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/uio.h>
#include <varno/compat.h>
#include <uapi/varno/fs.h>

struct file;
struct compat_iovec;

#ifdef __cplusplus
extern "C" {
#endif

/* flags: RWF_*. The transfer starts at *pos and leaves *pos after what moved. */
ssize_t vfs_readv(struct file *file, const struct iovec __user *vec, unsigned long vlen, loff_t *pos,
		  int flags);
ssize_t vfs_writev(struct file *file, const struct iovec __user *vec, unsigned long vlen, loff_t *pos,
		   int flags);
/* The entries of iov that cover to bytes; the last of them is shortened to fit. */
unsigned long iov_shorten(struct iovec *iov, unsigned long nr_segs, size_t to);

ssize_t vfs_copy_file_range(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
			    size_t len, unsigned int flags);
int vfs_clone_file_range(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
			 u64 len);
/* same: the request in kernel memory; per-destination results land in it. */
int vfs_dedupe_file_range(struct file *file, struct file_dedupe_range *same);

long sys_pread64(unsigned int fd, char __user *buf, size_t count, loff_t pos);
long sys_pwrite64(unsigned int fd, const char __user *buf, size_t count, loff_t pos);
long sys_readv(unsigned long fd, const struct iovec __user *vec, unsigned long vlen);
long sys_writev(unsigned long fd, const struct iovec __user *vec, unsigned long vlen);
long sys_preadv(unsigned long fd, const struct iovec __user *vec, unsigned long vlen, unsigned long pos_l,
		unsigned long pos_h);
long sys_pwritev(unsigned long fd, const struct iovec __user *vec, unsigned long vlen, unsigned long pos_l,
		 unsigned long pos_h);
long sys_preadv2(unsigned long fd, const struct iovec __user *vec, unsigned long vlen, unsigned long pos_l,
		 unsigned long pos_h, int flags);
long sys_pwritev2(unsigned long fd, const struct iovec __user *vec, unsigned long vlen,
		  unsigned long pos_l, unsigned long pos_h, int flags);
long sys_sendfile(int out_fd, int in_fd, long __user *offset, size_t count);
long sys_sendfile64(int out_fd, int in_fd, loff_t __user *offset, size_t count);
long sys_copy_file_range(int fd_in, loff_t __user *off_in, int fd_out, loff_t __user *off_out, size_t len,
			 unsigned int flags);

long compat_sys_readv(compat_ulong_t fd, const struct compat_iovec __user *vec, compat_ulong_t vlen);
long compat_sys_writev(compat_ulong_t fd, const struct compat_iovec __user *vec, compat_ulong_t vlen);
long compat_sys_preadv(compat_ulong_t fd, const struct compat_iovec __user *vec, compat_ulong_t vlen,
		       u32 pos_low, u32 pos_high);
long compat_sys_pwritev(compat_ulong_t fd, const struct compat_iovec __user *vec, compat_ulong_t vlen,
			u32 pos_low, u32 pos_high);
long compat_sys_preadv2(compat_ulong_t fd, const struct compat_iovec __user *vec, compat_ulong_t vlen,
			u32 pos_low, u32 pos_high, int flags);
long compat_sys_pwritev2(compat_ulong_t fd, const struct compat_iovec __user *vec, compat_ulong_t vlen,
			 u32 pos_low, u32 pos_high, int flags);
long compat_sys_preadv64(unsigned long fd, const struct compat_iovec __user *vec, unsigned long vlen,
			 loff_t pos);
long compat_sys_pwritev64(unsigned long fd, const struct compat_iovec __user *vec, unsigned long vlen,
			  loff_t pos);
long compat_sys_preadv64v2(unsigned long fd, const struct compat_iovec __user *vec, unsigned long vlen,
			   loff_t pos, int flags);
long compat_sys_pwritev64v2(unsigned long fd, const struct compat_iovec __user *vec, unsigned long vlen,
			    loff_t pos, int flags);
long compat_sys_sendfile(int out_fd, int in_fd, s32 __user *offset, compat_size_t count);
long compat_sys_sendfile64(int out_fd, int in_fd, loff_t __user *offset, compat_size_t count);

#ifdef __cplusplus
}
#endif
