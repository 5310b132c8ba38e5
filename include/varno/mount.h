/*
 * The public half of a mount: what the rest of the kernel holds of a mounted
 * file system. The mount tree's own record (fs/mount.h) embeds it.
 */
#pragma once
#include <varno/types.h>

struct dentry;
struct super_block;
struct path;
struct file_system_type;

/* mnt_flags */
#define MNT_NOSUID		0x1
#define MNT_NODEV		0x2
#define MNT_NOEXEC		0x4
#define MNT_NOATIME		0x8
#define MNT_NODIRATIME		0x10
#define MNT_RELATIME		0x20
#define MNT_READONLY		0x40
#define MNT_SHRINKABLE		0x100
#define MNT_WRITE_HOLD		0x200
#define MNT_SHARED		0x1000
#define MNT_UNBINDABLE		0x2000
#define MNT_INTERNAL		0x4000
#define MNT_LOCK_ATIME		0x40000
#define MNT_LOCK_NOEXEC		0x80000
#define MNT_LOCK_NOSUID		0x100000
#define MNT_LOCK_NODEV		0x200000
#define MNT_LOCK_READONLY	0x400000
#define MNT_LOCKED		0x800000
#define MNT_DOOMED		0x1000000
#define MNT_SYNC_UMOUNT		0x2000000
#define MNT_MARKED		0x4000000
#define MNT_UMOUNT		0x8000000

#define MNT_ATIME_MASK		(MNT_NOATIME | MNT_NODIRATIME | MNT_RELATIME)
#define MNT_USER_SETTABLE_MASK	0x7f
#define MNT_SHARED_MASK		MNT_UNBINDABLE
#define MNT_INTERNAL_FLAGS	(MNT_INTERNAL | MNT_DOOMED | MNT_SYNC_UMOUNT | MNT_MARKED)

struct vfsmount {
	struct dentry *mnt_root;
	struct super_block *mnt_sb;
	int mnt_flags;
};
