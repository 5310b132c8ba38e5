/* The 32-bit records of the locking, select and directory calls (fs/compat*.cpp). */
#pragma once
#include <varno/types.h>
#include <varno/compat.h>
#include <varno/fs.h>

struct compat_flock {
	s16 l_type;
	s16 l_whence;
	s32 l_start;
	s32 l_len;
	s32 l_pid;
};

/* 64-bit fields at 4-byte alignment, as 32-bit programs lay them out. */
struct [[gnu::packed]] compat_flock64 {
	s16 l_type;
	s16 l_whence;
	s64 l_start;
	s64 l_len;
	s32 l_pid;
};

/* The argument block of the old select. */
struct compat_sel_arg_struct {
	compat_ulong_t n;
	compat_uptr_t inp;
	compat_uptr_t outp;
	compat_uptr_t exp;
	compat_uptr_t tvp;
};

struct compat_old_varno_dirent {
	compat_ulong_t d_ino;
	compat_ulong_t d_offset;
	unsigned short d_namlen;
	char d_name[1];
};

struct compat_varno_dirent {
	compat_ulong_t d_ino;
	compat_ulong_t d_off;
	unsigned short d_reclen;
	char d_name[1];
};

struct compat_utimbuf {
	compat_time_t actime;
	compat_time_t modtime;
};

struct pollfd;
struct varno_dirent64;

#ifdef __cplusplus
extern "C" {
#endif
long compat_sys_fcntl64(unsigned int fd, unsigned int cmd, compat_ulong_t arg);
long compat_sys_fcntl(unsigned int fd, unsigned int cmd, compat_ulong_t arg);
long compat_sys_select(int n, compat_ulong_t __user *inp, compat_ulong_t __user *outp, compat_ulong_t __user *exp,
		       struct compat_timeval __user *tvp);
long compat_sys_old_select(struct compat_sel_arg_struct __user *arg);
long compat_sys_pselect6(int n, compat_ulong_t __user *inp, compat_ulong_t __user *outp, compat_ulong_t __user *exp,
			 struct compat_timespec __user *tsp, void __user *sig);
long compat_sys_ppoll(struct pollfd __user *ufds, unsigned int nfds, struct compat_timespec __user *tsp,
		      const compat_sigset_t __user *sigmask_p, u32 sigsetsize);

long compat_sys_old_readdir(unsigned int fd, struct compat_old_varno_dirent __user *dirent, u32 count);
long compat_sys_getdents(unsigned int fd, struct compat_varno_dirent __user *dirent, unsigned int count);
long compat_sys_getdents64(unsigned int fd, struct varno_dirent64 __user *dirent, unsigned int count);
long compat_sys_open(const char __user *filename, int flags, umode_t mode);
long compat_sys_openat(int dfd, const char __user *filename, int flags, umode_t mode);
long compat_sys_utime(const char __user *filename, struct compat_utimbuf __user *t);
long compat_sys_utimes(const char __user *filename, struct compat_timeval __user *t);
long compat_sys_futimesat(unsigned int dfd, const char __user *filename, struct compat_timeval __user *t);
long compat_sys_utimensat(unsigned int dfd, const char __user *filename, struct compat_timespec __user *t, int flags);
#ifdef __cplusplus
}
#endif
