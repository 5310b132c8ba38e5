/*
 * A place in the file-system name space: a mount and a dentry within it.
 * A path held by its owner carries one reference on each.
 */
#pragma once

struct dentry;
struct vfsmount;

struct path {
	struct vfsmount *mnt;
	struct dentry *dentry;
};
