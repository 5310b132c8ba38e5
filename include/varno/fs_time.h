/*
 * The file times of every read and write, with the coarse clock read in
 * line: for the paths that stamp an inode on each call (pipes).
 */
#pragma once
#include <varno/fs.h>
#include <varno/timekeeper_internal.h>

/*
 * current_time() for the callers of every read and write: a file system
 * that keeps nanoseconds takes the coarse clock's reading as it is, read in
 * line; the rest (and the warning of an inode without a super block) go
 * through current_time().
 */
static __always_inline struct timespec64 current_time_fast(struct inode *inode)
{
	const struct super_block *sb = inode->i_sb;

	if (likely(sb) && likely(sb->s_time_gran == 1))
		return current_kernel_time64_inline();
	return current_time(inode);
}

/* The same for a caller that has read the inode's super block already, so knows it is there. */
static __always_inline struct timespec64 current_time_sb(struct inode *inode, const struct super_block *sb)
{
	if (likely(sb->s_time_gran == 1))
		return current_kernel_time64_inline();
	return current_time(inode);
}
