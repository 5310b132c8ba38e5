/*
 * The "devices" control group: whether the tasks of a cgroup may open
 * device nodes for reading or writing and create them. The file system
 * asks through devcgroup_inode_permission and devcgroup_inode_mknod.
 */
#pragma once
#include <varno/fs.h>
#include <varno/types.h>

/* Access bits of an exception. */
#define DEVCG_ACC_MKNOD 1
#define DEVCG_ACC_READ  2
#define DEVCG_ACC_WRITE 4
#define DEVCG_ACC_MASK  (DEVCG_ACC_MKNOD | DEVCG_ACC_READ | DEVCG_ACC_WRITE)

/* Device kinds of an exception. */
#define DEVCG_DEV_BLOCK 1
#define DEVCG_DEV_CHAR  2
#define DEVCG_DEV_ALL   4

extern "C" {

/* 0 when the current task's cgroup allows the access, -EPERM when it refuses it. */
int __devcgroup_check_permission(short type, u32 major, u32 minor, short access);
int __devcgroup_inode_permission(struct inode *inode, int mask);
int devcgroup_inode_mknod(int mode, dev_t dev);

} // extern "C"

/* Only device nodes are the controller's to judge. */
static inline int devcgroup_inode_permission(struct inode *inode, int mask)
{
	if (!inode->i_rdev)
		return 0;
	if (!S_ISBLK(inode->i_mode) && !S_ISCHR(inode->i_mode))
		return 0;
	return __devcgroup_inode_permission(inode, mask);
}
