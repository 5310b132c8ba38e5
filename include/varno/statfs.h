/*
 * File-system capacity and usage: what a file system's statfs operation
 * fills in, and the user records statfs(2), statfs64(2) and ustat(2) copy out.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/kdev_t.h>

struct dentry;
struct path;

typedef struct {
	int val[2];
} __kernel_fsid_t;

/*
 * On this 64-bit platform the in-kernel record is also the user layout of
 * statfs and statfs64: 120 bytes, every field 8 bytes but the fsid.
 */
struct kstatfs {
	long f_type;
	long f_bsize;
	u64 f_blocks;
	u64 f_bfree;
	u64 f_bavail;
	u64 f_files;
	u64 f_ffree;
	__kernel_fsid_t f_fsid;
	long f_namelen;
	long f_frsize;
	long f_flags;
	long f_spare[4];
};

static_assert(sizeof(struct kstatfs) == 120, "statfs user layout is 120 bytes");
static_assert(__builtin_offsetof(struct kstatfs, f_fsid) == 56, "f_fsid at 56");
static_assert(__builtin_offsetof(struct kstatfs, f_flags) == 80, "f_flags at 80");

/* f_flags */
#define ST_RDONLY	0x0001
#define ST_NOSUID	0x0002
#define ST_NODEV	0x0004
#define ST_NOEXEC	0x0008
#define ST_SYNCHRONOUS	0x0010
#define ST_VALID	0x0020
#define ST_MANDLOCK	0x0040
#define ST_NOATIME	0x0400
#define ST_NODIRATIME	0x0800
#define ST_RELATIME	0x1000

/* ustat(2)'s record. */
struct ustat {
	s32 f_tfree;
	u64 f_tinode;
	char f_fname[6];
	char f_fpack[6];
};

static_assert(sizeof(struct ustat) == 32, "ustat user layout is 32 bytes");
static_assert(__builtin_offsetof(struct ustat, f_fpack) == 22, "f_fpack at 22");

#ifdef __cplusplus
extern "C" {
#endif
int statfs_by_dentry(struct dentry *dentry, struct kstatfs *buf);
int vfs_statfs(const struct path *path, struct kstatfs *buf);
int user_statfs(const char __user *pathname, struct kstatfs *st);
int fd_statfs(int fd, struct kstatfs *st);
int vfs_ustat(dev_t dev, struct kstatfs *sbuf);

struct compat_statfs;
struct compat_statfs64;
struct compat_ustat;
long sys_statfs(const char __user *pathname, struct kstatfs __user *buf);
long sys_statfs64(const char __user *pathname, size_t sz, struct kstatfs __user *buf);
long sys_fstatfs(unsigned int fd, struct kstatfs __user *buf);
long sys_fstatfs64(unsigned int fd, size_t sz, struct kstatfs __user *buf);
long sys_ustat(unsigned dev, struct ustat __user *ubuf);
long compat_sys_statfs(const char __user *pathname, struct compat_statfs __user *buf);
long compat_sys_fstatfs(unsigned int fd, struct compat_statfs __user *buf);
long compat_sys_statfs64(const char __user *pathname, u32 sz, struct compat_statfs64 __user *buf);
long compat_sys_fstatfs64(unsigned int fd, u32 sz, struct compat_statfs64 __user *buf);
long compat_sys_ustat(unsigned dev, struct compat_ustat __user *u);
#ifdef __cplusplus
}
#endif
