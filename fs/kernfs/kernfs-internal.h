/*
 * What the kernfs sources share among themselves: the attribute record of a
 * node, the per-node open state, the locks of all hierarchies and the
 * operations tables the inode code installs.
 */
#pragma once
#include <varno/kernfs.h>
#include <varno/fs.h>
#include <varno/dcache.h>
#include <varno/xattr.h>
#include <varno/spinlock.h>
#include <varno/mutex.h>
#include <varno/wait.h>
#include <varno/list.h>

struct seq_operations;

/* The attributes of a node that outlive its inodes. */
struct kernfs_iattrs {
	struct iattr ia_iattr;
	void *ia_secdata;
	u32 ia_secdata_len;
	struct simple_xattrs xattrs;
};

/* The shared open state of a node with at least one open file. */
struct kernfs_open_node {
	atomic_t refcnt;
	atomic_t event;
	wait_queue_head_t poll;
	struct list_head files;
};

/*
 * The root of the hierarchy kn belongs to, kept by every directory. A node
 * made below a file (which linking then refuses) finds it further up.
 */
static inline struct kernfs_root *kernfs_root_of(struct kernfs_node *kn)
{
	while (kernfs_type(kn) != KERNFS_DIR)
		kn = kn->parent;
	return kn->dir.root;
}

static inline struct kernfs_node *kernfs_dentry_node(struct dentry *dentry)
{
	return (struct kernfs_node *)dentry->d_fsdata;
}

static inline struct kernfs_super_info *kernfs_info(struct super_block *sb)
{
	return (struct kernfs_super_info *)sb->s_fs_info;
}

static inline bool kernfs_active(const struct kernfs_node *kn)
{
	return atomic_read(&kn->active) >= 0;
}

#ifdef __cplusplus
extern "C" {
#endif

extern spinlock_t kernfs_rename_lock;
extern struct kmem_cache *kernfs_node_cache;

/* dir.cpp */
extern const struct dentry_operations kernfs_dops;
extern const struct file_operations kernfs_dir_fops;
extern const struct inode_operations kernfs_dir_iops;
struct kernfs_node *kernfs_find_ns(struct kernfs_node *parent, const char *name, const void *ns);
struct kernfs_node *kernfs_next_descendant_post(struct kernfs_node *pos, struct kernfs_node *root);

/* file.cpp */
extern const struct file_operations kernfs_file_fops;
extern const struct seq_operations kernfs_seq_ops;

/* inode.cpp */
extern const struct inode_operations kernfs_iops;
extern const struct xattr_handler *kernfs_xattr_handlers[];
void kernfs_evict_inode(struct inode *inode);
int kernfs_iop_permission(struct inode *inode, int mask);
int kernfs_iop_setattr(struct dentry *dentry, struct iattr *iattr);
int kernfs_iop_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
ssize_t kernfs_iop_listxattr(struct dentry *dentry, char *buf, size_t size);
struct kernfs_iattrs *kernfs_iattrs(struct kernfs_node *kn);
int __kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr);

/* symlink.cpp */
extern const struct inode_operations kernfs_symlink_iops;

/* mount.cpp */
extern const struct super_operations kernfs_sops;

#ifdef __cplusplus
}
#endif
