/*
 * A mount without flags on a super block without flags, for fixture files
 * made by hand: mmap asks the mount of every file it maps whether it may
 * execute from it.
 */
#pragma once
#include <varno/fs.h>
#include <varno/mount.h>

namespace ktest_mm {

inline struct vfsmount *plain_mount()
{
	static struct super_block sb;
	static struct vfsmount mnt;
	mnt.mnt_sb = &sb;
	return &mnt;
}

} // namespace ktest_mm
