/*
 * The stat family: filling a kstat from an inode (or the file system's
 * getattr), the name and descriptor resolutions of the stat calls, the
 * user records they produce, and the inode's byte-usage counter.
 */
#include <varno/fs.h>
#include <varno/stat.h>
#include <varno/file.h>
#include <varno/namei.h>
#include <varno/dcache.h>
#include <varno/security.h>
#include <varno/uaccess.h>
#include <varno/cred.h>
#include <varno/sched.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/fs_attr_calls.h>
#include <varno/errno.h>
#include <varno/export.h>
#include "internal.h"

/* The user records are ABI: their layouts may not drift. */
static_assert(sizeof(struct stat) == 144);
// cp_new_stat stores by word index, not by member name, so these offsets are what ties each index
// to its field: offset 24 is word 3, 32 is word 4, 64 is word 8.
static_assert(offsetof(struct stat, st_mode) == 24 && offsetof(struct stat, st_gid) == 32);
static_assert(offsetof(struct stat, st_rdev) == 40 && offsetof(struct stat, st_blocks) == 64);
static_assert(offsetof(struct stat, st_atime) == 72 && offsetof(struct stat, st_ctime_nsec) == 112);
// The reserved tail runs from byte 120 to 144, which is words 15 to 17 in cp_new_stat.
static_assert(offsetof(struct stat, __unused) == 120);
static_assert(sizeof(struct __old_kernel_stat) == 32);
static_assert(offsetof(struct __old_kernel_stat, st_rdev) == 12);
static_assert(offsetof(struct __old_kernel_stat, st_size) == 16);
static_assert(offsetof(struct __old_kernel_stat, st_ctime) == 28);
static_assert(sizeof(struct compat_stat) == 64);
static_assert(offsetof(struct compat_stat, st_ino) == 4 && offsetof(struct compat_stat, st_size) == 20);
static_assert(offsetof(struct compat_stat, st_atime) == 32 && offsetof(struct compat_stat, __unused5) == 60);
static_assert(sizeof(struct stat64) == 96);
static_assert(offsetof(struct stat64, __st_ino) == 12 && offsetof(struct stat64, st_rdev) == 32);
// st_size takes the eight bytes from 44 to 52, so it is not on an eight-byte boundary. The record
// has to keep this tighter 32-bit packing.
static_assert(offsetof(struct stat64, st_size) == 44 && offsetof(struct stat64, st_blksize) == 52);
static_assert(offsetof(struct stat64, st_blocks) == 56 && offsetof(struct stat64, st_atime) == 64);
static_assert(offsetof(struct stat64, st_ctime_nsec) == 84 && offsetof(struct stat64, st_ino) == 88);

namespace {

// Packs the major number into the high byte and the minor into the low one: major 8, minor 1 gives
// 0x0801. The encoding is unambiguous only while both are at most 255, the range cp_compat_stat
// tests before it calls this.
u16 old_encode_dev(dev_t dev)
{
	return (u16)((MAJOR(dev) << 8) | MINOR(dev));
}

/* An id for a 16-bit field: the overflow id when it does not fit. */
u16 high2lowuid(uid_t uid)
{
	// 65535 still fits and is passed through; 65536 has a bit above the low sixteen and becomes
	// the overflow id. Plain truncation would turn 65536 into 0, which is root.
	return uid & ~0xffffu ? (u16)overflowuid : (u16)uid;
}

u16 high2lowgid(gid_t gid)
{
	return gid & ~0xffffu ? (u16)overflowgid : (u16)gid;
}

} // namespace

// Takes no lock, so the fields are not one atomic snapshot of a changing inode. The ids are stored
// as the kernel holds them; the cp_ functions translate them for the calling process.
extern "C" void generic_fillattr(struct inode *inode, struct kstat *stat)
{
	stat->dev = inode->i_sb->s_dev;
	stat->ino = inode->i_ino;
	stat->mode = inode->i_mode;
	stat->nlink = inode->i_nlink;
	stat->uid = inode->i_uid;
	stat->gid = inode->i_gid;
	stat->rdev = inode->i_rdev;
	stat->size = READ_ONCE(inode->i_size);
	stat->atime = inode->i_atime;
	stat->mtime = inode->i_mtime;
	stat->ctime = inode->i_ctime;
	// i_blkbits is a power of two's exponent: 12 gives a block size of 4096.
	stat->blksize = 1UL << inode->i_blkbits;
	// Whole 512-byte units only; the remainder in i_bytes is not reported.
	stat->blocks = inode->i_blocks;
}
EXPORT_SYMBOL(generic_fillattr);

// Fills the kstat without asking the security hook, so a caller from outside should normally go
// through vfs_getattr. A file system's own getattr replaces the generic fill entirely, and its
// return value is passed on unchanged.
extern "C" int vfs_getattr_nosec(const struct path *path, struct kstat *stat)
{
	struct inode *inode = path->dentry->d_inode;

	if (inode->i_op->getattr)
		return inode->i_op->getattr(path->mnt, path->dentry, stat);
	generic_fillattr(inode, stat);
	return 0;
}
EXPORT_SYMBOL(vfs_getattr_nosec);

extern "C" int vfs_getattr(const struct path *path, struct kstat *stat)
{
	// The hook runs before anything is written, so a refusal leaves the caller's kstat untouched.
	int err = security_inode_getattr(path);

	if (err)
		return err;
	return vfs_getattr_nosec(path, stat);
}
EXPORT_SYMBOL(vfs_getattr);

extern "C" int vfs_fstat(unsigned int fd, struct kstat *stat)
{
	// The raw lookup also accepts descriptors opened only as a path (O_PATH), which plain fdget
	// turns away.
	struct fd f = fdget_raw(fd);
	int err = -EBADF;

	if (f.file) {
		err = vfs_getattr(&f.file->f_path, stat);
		// The reference must be held until vfs_getattr has finished with f_path, and it is dropped
		// whether or not that call failed. A descriptor that is not open has nothing to drop and
		// gives -EBADF.
		fdput(f);
	}
	return err;
}
EXPORT_SYMBOL(vfs_fstat);

// Common path of the stat calls that take a name. The flags are turned into lookup flags, and
// vfs_getattr runs on the resolved path inside the callback, so its error comes back as the
// result.
extern "C" int vfs_fstatat(int dfd, const char __user *filename, struct kstat *stat, int flag)
{
	unsigned int lookup_flags = 0;

	// Unknown bits are refused before the name is looked at. ATF_NO_AUTOMOUNT is accepted but
	// changes no lookup flag below.
	if (flag & ~(AT_SYMLINK_NOFOLLOW | ATF_NO_AUTOMOUNT | ATF_EMPTY_NAME))
		return -EINVAL;
	// The sense is inverted: the user flag asks not to follow a final symlink, the lookup flag
	// asks to follow it. With flag 0, as from vfs_stat, links are followed.
	if (!(flag & AT_SYMLINK_NOFOLLOW))
		lookup_flags |= LK_FOLLOW;
	if (flag & ATF_EMPTY_NAME)
		lookup_flags |= LK_EMPTY;
	return (int)user_path_op(dfd, filename, lookup_flags, false,
				 [&](const struct path *path) { return vfs_getattr(path, stat); });
}
EXPORT_SYMBOL(vfs_fstatat);

extern "C" int vfs_stat(const char __user *name, struct kstat *stat)
{
	return vfs_fstatat(AT_FDCWD, name, stat, 0);
}
EXPORT_SYMBOL(vfs_stat);

extern "C" int vfs_lstat(const char __user *name, struct kstat *stat)
{
	return vfs_fstatat(AT_FDCWD, name, stat, AT_SYMLINK_NOFOLLOW);
}
EXPORT_SYMBOL(vfs_lstat);

extern "C" int cp_old_stat(const struct kstat *stat, struct __old_kernel_stat __user *statbuf)
{
	// One budget shared by all callers, not one per process; when it reaches zero the warning
	// stops until the next boot.
	static int warncount = 5;
	struct __old_kernel_stat tmp;

	if (warncount > 0) {
		warncount--;
		pr_warn("VFS: Warning: %s using old stat() call. Recompile your binary.\n", current->comm);
	}
	// The whole record is copied out below, so it is cleared first: any gap between members would
	// otherwise carry old kernel stack bytes to the program.
	memset(&tmp, 0, sizeof(tmp));
	tmp.st_dev = old_encode_dev(stat->dev);
	tmp.st_ino = (u16)stat->ino;
	// Store, then compare, to detect a lost high part: inode 65537 is stored as 1, differs from
	// the original and gives -EOVERFLOW. The link count is tested the same way.
	if (tmp.st_ino != stat->ino)
		return -EOVERFLOW;
	tmp.st_mode = stat->mode;
	tmp.st_nlink = (u16)stat->nlink;
	if (tmp.st_nlink != stat->nlink)
		return -EOVERFLOW;
	// Two steps: the id is first mapped into the caller's user namespace, with the overflow id for
	// an unmapped one, and the result is then squeezed into 16 bits.
	tmp.st_uid = high2lowuid(from_kuid_munged(current_user_ns(), stat->uid));
	tmp.st_gid = high2lowgid(from_kgid_munged(current_user_ns(), stat->gid));
	tmp.st_rdev = old_encode_dev(stat->rdev);
	tmp.st_size = (unsigned int)stat->size;
	tmp.st_atime = (unsigned int)stat->atime.tv_sec;
	tmp.st_mtime = (unsigned int)stat->mtime.tv_sec;
	tmp.st_ctime = (unsigned int)stat->ctime.tv_sec;
	return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

/*
 * The native record is filled straight into user memory, a word at a time
 * (padding included, as zeroes): no kernel copy of it is built first.
 */
extern "C" int cp_new_stat(const struct kstat *stat, struct stat __user *statbuf)
{
	// Held as u64 so that the shift by 32 below keeps every bit of the uid, and so that storing
	// the gid as a full word also zeroes __pad0 behind it.
	const u64 uid = from_kuid_munged(current_user_ns(), stat->uid);
	const u64 gid = from_kgid_munged(current_user_ns(), stat->gid);
	u64 __user *w = reinterpret_cast<u64 __user *>(statbuf);

	static_assert(offsetof(struct stat, st_uid) == 28 && offsetof(struct stat, __pad0) == 36);
	static_assert(offsetof(struct stat, st_size) == 48 && offsetof(struct stat, st_blksize) == 56);
	static_assert(offsetof(struct stat, st_mtime) == 88 && offsetof(struct stat, __unused) == 120);
	// __put_user does not check the address range itself, so this one test has to cover the whole
	// record before the first store.
	if (!access_ok(VERIFY_WRITE, statbuf, sizeof(*statbuf)))
		return -EFAULT;
	// Word 3 holds two fields, with the mode in the low half and the uid in the high half, which
	// relies on little-endian order. Mode 0x81a4 with uid 1000 (0x3e8) is stored as
	// 0x000003e8000081a4. The chain stops at the first fault, leaving the earlier words in user
	// memory.
	if (__put_user((u64)new_encode_dev(stat->dev), &w[0]) || __put_user((u64)stat->ino, &w[1]) ||
	    __put_user((u64)stat->nlink, &w[2]) || __put_user((u64)stat->mode | uid << 32, &w[3]) ||
	    __put_user(gid, &w[4]) || __put_user((u64)new_encode_dev(stat->rdev), &w[5]) ||
	    __put_user((u64)stat->size, &w[6]) || __put_user((u64)stat->blksize, &w[7]) ||
	    __put_user((u64)stat->blocks, &w[8]) || __put_user((u64)stat->atime.tv_sec, &w[9]) ||
	    __put_user((u64)stat->atime.tv_nsec, &w[10]) || __put_user((u64)stat->mtime.tv_sec, &w[11]) ||
	    __put_user((u64)stat->mtime.tv_nsec, &w[12]) || __put_user((u64)stat->ctime.tv_sec, &w[13]) ||
	    __put_user((u64)stat->ctime.tv_nsec, &w[14]) || __put_user((u64)0, &w[15]) ||
	    __put_user((u64)0, &w[16]) || __put_user((u64)0, &w[17]))
		return -EFAULT;
	return 0;
}

/*
 * The 32-bit stat64 record. The padding is left as the program had it; the
 * stores are fault-checked one by one, so a fault part-way keeps what was
 * stored.
 */
extern "C" int cp_stat64(struct stat64 __user *ubuf, const struct kstat *stat)
{
	uid_t uid = from_kuid_munged(current_user_ns(), stat->uid);
	gid_t gid = from_kgid_munged(current_user_ns(), stat->gid);

	if (!access_ok(VERIFY_WRITE, ubuf, sizeof(struct stat64)))
		return -EFAULT;
	// The inode number goes out twice: cut to 32 bits in __st_ino and in full in st_ino. Inode
	// 0x100000002 shows as 2 in the first.
	if (__put_user((unsigned long long)new_encode_dev(stat->dev), &ubuf->st_dev) ||
	    __put_user((unsigned int)stat->ino, &ubuf->__st_ino) ||
	    __put_user((unsigned long long)stat->ino, &ubuf->st_ino) ||
	    __put_user((unsigned int)stat->mode, &ubuf->st_mode) ||
	    __put_user((unsigned int)stat->nlink, &ubuf->st_nlink) ||
	    __put_user(uid, &ubuf->st_uid) || __put_user(gid, &ubuf->st_gid) ||
	    __put_user((unsigned long long)new_encode_dev(stat->rdev), &ubuf->st_rdev) ||
	    __put_user((long long)stat->size, &ubuf->st_size) ||
	    __put_user((unsigned int)stat->atime.tv_sec, &ubuf->st_atime) ||
	    __put_user((unsigned int)stat->atime.tv_nsec, &ubuf->st_atime_nsec) ||
	    __put_user((unsigned int)stat->mtime.tv_sec, &ubuf->st_mtime) ||
	    __put_user((unsigned int)stat->mtime.tv_nsec, &ubuf->st_mtime_nsec) ||
	    __put_user((unsigned int)stat->ctime.tv_sec, &ubuf->st_ctime) ||
	    __put_user((unsigned int)stat->ctime.tv_nsec, &ubuf->st_ctime_nsec) ||
	    __put_user((unsigned int)stat->blksize, &ubuf->st_blksize) ||
	    __put_user((long long)stat->blocks, &ubuf->st_blocks))
		return -EFAULT;
	return 0;
}

SYSCALL_DEFINE2(stat, const char __user *, filename, struct __old_kernel_stat __user *, statbuf)
{
	struct kstat stat;
	int err = vfs_stat(filename, &stat);

	// The kstat is uninitialised until the lookup succeeds, so the conversion may run only when
	// err is zero. The other entry points below follow the same pattern.
	return err ? err : cp_old_stat(&stat, statbuf);
}

SYSCALL_DEFINE2(lstat, const char __user *, filename, struct __old_kernel_stat __user *, statbuf)
{
	struct kstat stat;
	int err = vfs_lstat(filename, &stat);

	return err ? err : cp_old_stat(&stat, statbuf);
}

SYSCALL_DEFINE2(fstat, unsigned int, fd, struct __old_kernel_stat __user *, statbuf)
{
	struct kstat stat;
	int err = vfs_fstat(fd, &stat);

	return err ? err : cp_old_stat(&stat, statbuf);
}

SYSCALL_DEFINE2(newstat, const char __user *, filename, struct stat __user *, statbuf)
{
	struct kstat stat;
	int err = vfs_stat(filename, &stat);

	return err ? err : cp_new_stat(&stat, statbuf);
}

SYSCALL_DEFINE2(newlstat, const char __user *, filename, struct stat __user *, statbuf)
{
	struct kstat stat;
	int err = vfs_lstat(filename, &stat);

	return err ? err : cp_new_stat(&stat, statbuf);
}

SYSCALL_DEFINE4(newfstatat, int, dfd, const char __user *, filename, struct stat __user *, statbuf,
		int, flag)
{
	struct kstat stat;
	int err = vfs_fstatat(dfd, filename, &stat, flag);

	return err ? err : cp_new_stat(&stat, statbuf);
}

SYSCALL_DEFINE2(newfstat, unsigned int, fd, struct stat __user *, statbuf)
{
	struct kstat stat;
	int err = vfs_fstat(fd, &stat);

	return err ? err : cp_new_stat(&stat, statbuf);
}

/* The 32-bit table's stat64 family. */

extern "C" long sys32_stat64(const char __user *filename, struct stat64 __user *statbuf)
{
	struct kstat stat;
	int err = vfs_stat(filename, &stat);

	return err ? err : cp_stat64(statbuf, &stat);
}

extern "C" long sys32_lstat64(const char __user *filename, struct stat64 __user *statbuf)
{
	struct kstat stat;
	int err = vfs_lstat(filename, &stat);

	return err ? err : cp_stat64(statbuf, &stat);
}

extern "C" long sys32_fstat64(unsigned int fd, struct stat64 __user *statbuf)
{
	struct kstat stat;
	int err = vfs_fstat(fd, &stat);

	return err ? err : cp_stat64(statbuf, &stat);
}

extern "C" long sys32_fstatat(unsigned int dfd, const char __user *filename,
			      struct stat64 __user *statbuf, int flag)
{
	struct kstat stat;
	// The descriptor arrives unsigned, and the cast restores negative values: 4294967196 becomes
	// -100 again.
	int err = vfs_fstatat((int)dfd, filename, &stat, flag);

	return err ? err : cp_stat64(statbuf, &stat);
}

/*
 * The 64-byte record of the 32-bit newstat family: 16-bit devices, ids
 * and link counts and a 32-bit size, refused (-EOVERFLOW) when they do not
 * fit; ids too large show as the overflow ids.
 */
extern "C" int cp_compat_stat(const struct kstat *stat, struct compat_stat __user *ubuf)
{
	struct compat_stat tmp;

	// Tested before encoding because a larger number would spill: minor 256 would set the lowest
	// bit of the major byte and name a different device.
	if (MAJOR(stat->dev) > 255 || MINOR(stat->dev) > 255 || MAJOR(stat->rdev) > 255 ||
	    MINOR(stat->rdev) > 255)
		return -EOVERFLOW;
	// The size limit is that of a signed 32-bit offset: 2147483647 bytes passes, one byte more is
	// refused.
	if (stat->ino > 0xffffffffULL || stat->nlink > 0xffff || stat->size > 0x7fffffffLL)
		return -EOVERFLOW;
	memset(&tmp, 0, sizeof(tmp));
	tmp.st_dev = old_encode_dev(stat->dev);
	tmp.st_ino = (u32)stat->ino;
	tmp.st_mode = stat->mode;
	tmp.st_nlink = (u16)stat->nlink;
	tmp.st_uid = high2lowuid(from_kuid_munged(current_user_ns(), stat->uid));
	tmp.st_gid = high2lowgid(from_kgid_munged(current_user_ns(), stat->gid));
	tmp.st_rdev = old_encode_dev(stat->rdev);
	tmp.st_size = (u32)stat->size;
	tmp.st_atime = (u32)stat->atime.tv_sec;
	tmp.st_atime_nsec = (u32)stat->atime.tv_nsec;
	tmp.st_mtime = (u32)stat->mtime.tv_sec;
	tmp.st_mtime_nsec = (u32)stat->mtime.tv_nsec;
	tmp.st_ctime = (u32)stat->ctime.tv_sec;
	tmp.st_ctime_nsec = (u32)stat->ctime.tv_nsec;
	tmp.st_blocks = (u32)stat->blocks;
	tmp.st_blksize = (u32)stat->blksize;
	return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

extern "C" long compat_sys_newstat(const char __user *filename, struct compat_stat __user *statbuf)
{
	struct kstat stat;
	int err = vfs_stat(filename, &stat);

	return err ? err : cp_compat_stat(&stat, statbuf);
}

extern "C" long compat_sys_newlstat(const char __user *filename, struct compat_stat __user *statbuf)
{
	struct kstat stat;
	int err = vfs_lstat(filename, &stat);

	return err ? err : cp_compat_stat(&stat, statbuf);
}

extern "C" long compat_sys_newfstatat(unsigned int dfd, const char __user *filename,
				      struct compat_stat __user *statbuf, int flag)
{
	struct kstat stat;
	int err = vfs_fstatat((int)dfd, filename, &stat, flag);

	return err ? err : cp_compat_stat(&stat, statbuf);
}

extern "C" long compat_sys_newfstat(unsigned int fd, struct compat_stat __user *statbuf)
{
	struct kstat stat;
	int err = vfs_fstat(fd, &stat);

	return err ? err : cp_compat_stat(&stat, statbuf);
}

// Usage is kept as 512-byte blocks plus a remainder below 512. The caller must hold i_lock or
// otherwise exclude other users. Adding 1000 to 3 blocks and 300 bytes: one whole block makes 4,
// the remaining 488 makes 788 bytes, and the carry leaves 5 blocks and 276 bytes.
extern "C" void __inode_add_bytes(struct inode *inode, loff_t bytes)
{
	inode->i_blocks += bytes >> 9;
	bytes &= 511;
	inode->i_bytes += bytes;
	// Both remainders are at most 511, so their sum is at most 1022 and a single carry is enough.
	if (inode->i_bytes >= 512) {
		inode->i_blocks++;
		inode->i_bytes -= 512;
	}
}
EXPORT_SYMBOL(__inode_add_bytes);

extern "C" void inode_add_bytes(struct inode *inode, loff_t bytes)
{
	SpinLock guard(inode->i_lock);
	__inode_add_bytes(inode, bytes);
}
EXPORT_SYMBOL(inode_add_bytes);

extern "C" void __inode_sub_bytes(struct inode *inode, loff_t bytes)
{
	inode->i_blocks -= bytes >> 9;
	bytes &= 511;
	// Borrow a block before subtracting, since i_bytes is unsigned and would wrap. Taking 1000
	// from 5 blocks and 276 bytes: 4 blocks, 488 exceeds 276, so 3 blocks and 788 bytes, then 300.
	if (inode->i_bytes < bytes) {
		inode->i_blocks--;
		inode->i_bytes += 512;
	}
	inode->i_bytes -= bytes;
}
EXPORT_SYMBOL(__inode_sub_bytes);

extern "C" void inode_sub_bytes(struct inode *inode, loff_t bytes)
{
	SpinLock guard(inode->i_lock);
	__inode_sub_bytes(inode, bytes);
}
EXPORT_SYMBOL(inode_sub_bytes);

extern "C" loff_t inode_get_bytes(struct inode *inode)
{
	loff_t ret;

	SpinLock guard(inode->i_lock);
	// Both counters are read under the lock, so a carry or borrow in progress is not seen half
	// done. The cast widens before the shift; 5 blocks and 276 bytes give 2836.
	ret = ((loff_t)inode->i_blocks << 9) + inode->i_bytes;
	return ret;
}
EXPORT_SYMBOL(inode_get_bytes);

extern "C" void inode_set_bytes(struct inode *inode, loff_t bytes)
{
	/* The caller provides the locking. */
	inode->i_blocks = bytes >> 9;
	// The mask keeps the remainder below 512, which the single carry and borrow above depend on.
	inode->i_bytes = bytes & 511;
}
EXPORT_SYMBOL(inode_set_bytes);
