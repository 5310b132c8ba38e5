/*
 * statfs, fstatfs and ustat: the file system fills a kstatfs through its
 * statfs operation; the mount adds its flags; the calls copy the record out
 * in the native, the statfs64 and the 32-bit layouts.
 */
#include <varno/security.h>
#include <varno/fs.h>
#include <varno/statfs.h>
#include <varno/dcache.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/file.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/syscalls.h>
#include <varno/errno.h>
#include <varno/export.h>
#include "internal.h"

/* The mount's half of f_flags; a read-only super block under a writable mount adds nothing. */
static int flags_by_mnt(int mnt_flags)
{
	int flags = 0;

	if (mnt_flags & MNT_READONLY)
		flags |= ST_RDONLY;
	if (mnt_flags & MNT_NOSUID)
		flags |= ST_NOSUID;
	if (mnt_flags & MNT_NODEV)
		flags |= ST_NODEV;
	if (mnt_flags & MNT_NOEXEC)
		flags |= ST_NOEXEC;
	if (mnt_flags & MNT_NOATIME)
		flags |= ST_NOATIME;
	if (mnt_flags & MNT_NODIRATIME)
		flags |= ST_NODIRATIME;
	if (mnt_flags & MNT_RELATIME)
		flags |= ST_RELATIME;
	return flags;
}

// Takes only the synchronous and mandatory-lock bits from the super block; other s_flags bits are
// dropped. A read-only s_flags is among those dropped, so ST_RDONLY depends on the mount alone.
static int flags_by_sb(unsigned long s_flags)
{
	int flags = 0;

	if (s_flags & SB_SYNCHRONOUS)
		flags |= ST_SYNCHRONOUS;
	if (s_flags & SB_MANDLOCK)
		flags |= ST_MANDLOCK;
	return flags;
}

// ST_VALID goes in unconditionally, so a mount with none of the tested flags still reports that
// bit. The two halves set different ST_ bits and can simply be ORed.
static int calculate_f_flags(struct vfsmount *mnt)
{
	return ST_VALID | flags_by_mnt(mnt->mnt_flags) | flags_by_sb(mnt->mnt_sb->s_flags);
}

// Shared core of the path, descriptor and device calls. It sees no mount, so f_flags is left to
// vfs_statfs. On -ENOSYS buf has not been touched, so callers may read it only after a 0 return.
int statfs_by_dentry(struct dentry *dentry, struct kstatfs *buf)
{
	int retval;

	if (!dentry->d_sb->s_op->statfs)
		return -ENOSYS;

	// Cleared before the file system runs: a field it does not fill reaches user space as 0, not
	// as old stack bytes of the caller.
	memset(buf, 0, sizeof(*buf));
	retval = security_sb_statfs(dentry);
	if (retval)
		return retval;
	retval = dentry->d_sb->s_op->statfs(dentry, buf);
	// A file system that leaves the fragment size at 0 gets the block size instead: f_bsize 4096
	// with f_frsize 0 is reported as 4096 for both.
	if (retval == 0 && buf->f_frsize == 0)
		buf->f_frsize = buf->f_bsize;
	return retval;
}

// Adds the mount's flags only on success; after an error f_flags is not meaningful.
int vfs_statfs(const struct path *path, struct kstatfs *buf)
{
	int error = statfs_by_dentry(path->dentry, buf);

	if (!error)
		buf->f_flags = calculate_f_flags(path->mnt);
	return error;
}

// The query runs inside the callback given to the path lookup, so this function has no path
// reference of its own to drop. AT_FDCWD makes relative names start at the current directory.
int user_statfs(const char __user *pathname, struct kstatfs *st)
{
	return (int)user_path_op(AT_FDCWD, pathname, LK_FOLLOW | LK_AUTOMOUNT, false,
				 [&](const struct path *path) { return vfs_statfs(path, st); });
}

int fd_statfs(int fd, struct kstatfs *st)
{
	struct fd f = fdget_raw((unsigned int)fd);
	// Stands as the result when the descriptor has no open file.
	int error = -EBADF;

	if (f.file) {
		error = vfs_statfs(&f.file->f_path, st);
		// Comes after the query because f_path belongs to the file that this releases.
		fdput(f);
	}
	return error;
}

/* The native record is the kernel's own: one copy. */
static int do_statfs_native(struct kstatfs *st, struct kstatfs __user *p)
{
	return copy_to_user(p, st, sizeof(*st)) ? -EFAULT : 0;
}

static int do_statfs64(struct kstatfs *st, struct kstatfs __user *p)
{
	return copy_to_user(p, st, sizeof(*st)) ? -EFAULT : 0;
}

SYSCALL_DEFINE2(statfs, const char __user *, pathname, struct kstatfs __user *, buf)
{
	struct kstatfs st;
	int error = user_statfs(pathname, &st);

	if (!error)
		error = do_statfs_native(&st, buf);
	return error;
}

SYSCALL_DEFINE3(statfs64, const char __user *, pathname, size_t, sz, struct kstatfs __user *, buf)
{
	struct kstatfs st;
	int error;

	// The caller's idea of the record size must match exactly, checked before any lookup is done.
	// sizeof does not read through the user pointer.
	if (sz != sizeof(*buf))
		return -EINVAL;
	error = user_statfs(pathname, &st);
	if (!error)
		error = do_statfs64(&st, buf);
	return error;
}

SYSCALL_DEFINE2(fstatfs, unsigned int, fd, struct kstatfs __user *, buf)
{
	struct kstatfs st;
	int error = fd_statfs((int)fd, &st);

	if (!error)
		error = do_statfs_native(&st, buf);
	return error;
}

SYSCALL_DEFINE3(fstatfs64, unsigned int, fd, size_t, sz, struct kstatfs __user *, buf)
{
	struct kstatfs st;
	int error;

	if (sz != sizeof(*buf))
		return -EINVAL;
	error = fd_statfs((int)fd, &st);
	if (!error)
		error = do_statfs64(&st, buf);
	return error;
}

// The lookup returns with s_umount held shared and a passive reference, having checked that s_root
// is set. The root therefore stays usable during the query, and drop_super gives back both on
// success and failure alike.
int vfs_ustat(dev_t dev, struct kstatfs *sbuf)
{
	struct super_block *s = user_get_super(dev);
	int err;

	if (!s)
		return -EINVAL;
	err = statfs_by_dentry(s->s_root, sbuf);
	drop_super(s);
	return err;
}

SYSCALL_DEFINE2(ustat, unsigned, dev, struct ustat __user *, ubuf)
{
	struct ustat tmp;
	struct kstatfs sbuf;
	int err = vfs_ustat(new_decode_dev(dev), &sbuf);

	if (err)
		return err;
	// Only the two counts are filled below; the name fields go out as zeros.
	memset(&tmp, 0, sizeof(tmp));
	tmp.f_tfree = (s32)sbuf.f_bfree;
	tmp.f_tinode = sbuf.f_ffree;
	return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

/* The 32-bit records. */
struct compat_statfs {
	u32 f_type;
	u32 f_bsize;
	u32 f_blocks;
	u32 f_bfree;
	u32 f_bavail;
	u32 f_files;
	u32 f_ffree;
	__kernel_fsid_t f_fsid;
	u32 f_namelen;
	u32 f_frsize;
	u32 f_flags;
	u32 f_spare[4];
};
static_assert(sizeof(struct compat_statfs) == 64, "32-bit statfs is 64 bytes");

// Packing matters for the tail. The fields add up to 84 bytes, and with 8-byte alignment for the
// u64 members the struct would be padded to 88, failing the size check in the calls that take sz.
struct [[gnu::packed, gnu::aligned(4)]] compat_statfs64 {
	u32 f_type;
	u32 f_bsize;
	u64 f_blocks;
	u64 f_bfree;
	u64 f_bavail;
	u64 f_files;
	u64 f_ffree;
	__kernel_fsid_t f_fsid;
	u32 f_namelen;
	u32 f_frsize;
	u32 f_flags;
	u32 f_spare[4];
};
static_assert(sizeof(struct compat_statfs64) == 84, "32-bit statfs64 is 84 bytes");
static_assert(__builtin_offsetof(struct compat_statfs64, f_namelen) == 56, "f_namelen at 56");

struct compat_ustat {
	s32 f_tfree;
	u32 f_tinode;
	char f_fname[6];
	char f_fpack[6];
};
static_assert(sizeof(struct compat_ustat) == 20, "32-bit ustat is 20 bytes");

// Refuses to report a truncated number. ORing the values lets one mask test five fields: f_blocks
// of 0x100000000 has bit 32 set and gives -EOVERFLOW, where a plain cast would have reported 0
// blocks.
static int put_compat_statfs(struct compat_statfs __user *ubuf, struct kstatfs *kbuf)
{
	struct compat_statfs buf;

	if ((kbuf->f_blocks | kbuf->f_bfree | kbuf->f_bavail | (u64)kbuf->f_bsize |
	     (u64)kbuf->f_frsize) & 0xffffffff00000000ULL)
		return -EOVERFLOW;
	/* All ones means "not reported" and survives the narrowing. */
	if (kbuf->f_files != ~0ULL && (kbuf->f_files & 0xffffffff00000000ULL))
		return -EOVERFLOW;
	// Same rule as for f_files: ~0ULL passes and becomes 0xffffffff, while 0x100000000 is refused.
	if (kbuf->f_ffree != ~0ULL && (kbuf->f_ffree & 0xffffffff00000000ULL))
		return -EOVERFLOW;

	// Clears f_spare too, which no assignment below sets but the copy sends out.
	memset(&buf, 0, sizeof(buf));
	buf.f_type = (u32)kbuf->f_type;
	buf.f_bsize = (u32)kbuf->f_bsize;
	buf.f_blocks = (u32)kbuf->f_blocks;
	buf.f_bfree = (u32)kbuf->f_bfree;
	buf.f_bavail = (u32)kbuf->f_bavail;
	buf.f_files = (u32)kbuf->f_files;
	buf.f_ffree = (u32)kbuf->f_ffree;
	buf.f_namelen = (u32)kbuf->f_namelen;
	buf.f_fsid = kbuf->f_fsid;
	buf.f_frsize = (u32)kbuf->f_frsize;
	buf.f_flags = (u32)kbuf->f_flags;
	return copy_to_user(ubuf, &buf, sizeof(buf)) ? -EFAULT : 0;
}

static int put_compat_statfs64(struct compat_statfs64 __user *ubuf, struct kstatfs *kbuf)
{
	struct compat_statfs64 buf;

	/* The counts keep 64 bits here; the two sizes are still 32-bit fields. */
	if (((u64)kbuf->f_bsize | (u64)kbuf->f_frsize) & 0xffffffff00000000ULL)
		return -EOVERFLOW;

	memset(&buf, 0, sizeof(buf));
	buf.f_type = (u32)kbuf->f_type;
	buf.f_bsize = (u32)kbuf->f_bsize;
	buf.f_blocks = kbuf->f_blocks;
	buf.f_bfree = kbuf->f_bfree;
	buf.f_bavail = kbuf->f_bavail;
	// No all-ones exception is needed: the 64-bit field carries that value unchanged.
	buf.f_files = kbuf->f_files;
	buf.f_ffree = kbuf->f_ffree;
	buf.f_namelen = (u32)kbuf->f_namelen;
	buf.f_fsid = kbuf->f_fsid;
	buf.f_frsize = (u32)kbuf->f_frsize;
	buf.f_flags = (u32)kbuf->f_flags;
	return copy_to_user(ubuf, &buf, sizeof(buf)) ? -EFAULT : 0;
}

COMPAT_SYSCALL_DEFINE2(statfs, const char __user *, pathname, struct compat_statfs __user *, buf)
{
	struct kstatfs tmp;
	int error = user_statfs(pathname, &tmp);

	if (!error)
		error = put_compat_statfs(buf, &tmp);
	return error;
}

// The cast to int is undone inside fd_statfs, which converts back to unsigned for the table
// lookup, so no descriptor value is altered.
COMPAT_SYSCALL_DEFINE2(fstatfs, unsigned int, fd, struct compat_statfs __user *, buf)
{
	struct kstatfs tmp;
	int error = fd_statfs((int)fd, &tmp);

	if (!error)
		error = put_compat_statfs(buf, &tmp);
	return error;
}

COMPAT_SYSCALL_DEFINE3(statfs64, const char __user *, pathname, u32, sz,
		       struct compat_statfs64 __user *, buf)
{
	struct kstatfs tmp;
	int error;

	// The expected size is that of the 32-bit record, 84 bytes, not that of kstatfs.
	if (sz != sizeof(*buf))
		return -EINVAL;
	error = user_statfs(pathname, &tmp);
	if (!error)
		error = put_compat_statfs64(buf, &tmp);
	return error;
}

COMPAT_SYSCALL_DEFINE3(fstatfs64, unsigned int, fd, u32, sz, struct compat_statfs64 __user *, buf)
{
	struct kstatfs tmp;
	int error;

	if (sz != sizeof(*buf))
		return -EINVAL;
	error = fd_statfs((int)fd, &tmp);
	if (!error)
		error = put_compat_statfs64(buf, &tmp);
	return error;
}

COMPAT_SYSCALL_DEFINE2(ustat, unsigned, dev, struct compat_ustat __user *, u)
{
	struct compat_ustat tmp;
	struct kstatfs sbuf;
	int err = vfs_ustat(new_decode_dev(dev), &sbuf);

	if (err)
		return err;
	// Zeroes f_fname and f_fpack, which are copied out but never filled.
	memset(&tmp, 0, sizeof(tmp));
	tmp.f_tfree = (s32)sbuf.f_bfree;
	tmp.f_tinode = (u32)sbuf.f_ffree;
	return copy_to_user(u, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

EXPORT_SYMBOL(vfs_statfs);
