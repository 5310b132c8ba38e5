/*
 * kernfs mounts: a hierarchy can be mounted any number of times; mounts of
 * the same (root, namespace tag) share one super block, and a super block
 * shows only the children whose tag is its own.
 */
#include "kernfs-internal.h"
#include <varno/dcache.h>
#include <varno/namei.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/user_namespace.h>
#include <varno/init.h>
#include <varno/export.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/bug.h>

struct kmem_cache *kernfs_node_cache;

namespace {

// Without a remount_fs callback any options are accepted and nothing changes.
int kernfs_sop_remount_fs(struct super_block *sb, int *flags, char *data)
{
	struct kernfs_root *root = kernfs_info(sb)->root;
	struct kernfs_syscall_ops *scops = root->syscall_ops;

	if (scops && scops->remount_fs)
		return scops->remount_fs(root, flags, data);
	return 0;
}

int kernfs_sop_show_options(struct seq_file *sf, struct dentry *dentry)
{
	struct kernfs_root *root = kernfs_root_of(kernfs_dentry_node(dentry));
	struct kernfs_syscall_ops *scops = root->syscall_ops;

	if (scops && scops->show_options)
		return scops->show_options(sf, root);
	return 0;
}

int kernfs_sop_show_path(struct seq_file *sf, struct dentry *dentry)
{
	struct kernfs_node *node = kernfs_dentry_node(dentry);
	struct kernfs_root *root = kernfs_root_of(node);
	struct kernfs_syscall_ops *scops = root->syscall_ops;

	if (scops && scops->show_path)
		return scops->show_path(sf, node, root);

	/* The path below the super block's root, with blanks and backslashes escaped. */
	char *buf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	// The path is built backwards from the end of buf, so p points somewhere inside it and kfree
	// below must get buf, not p.
	char *p = dentry_path_raw(dentry, buf, PATH_MAX);
	if (!IS_ERR(p))
		seq_escape(sf, p, " \t\n\\");
	kfree(buf);
	return 0;
}

int kernfs_fill_super(struct super_block *sb, unsigned long magic)
{
	struct kernfs_super_info *info = kernfs_info(sb);
	struct inode *inode;
	struct dentry *root;

	info->sb = sb;
	/* User space must never find programs or device nodes here. */
	sb->s_iflags |= SB_I_NOEXEC | SB_I_NODEV;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = magic;
	sb->s_op = &kernfs_sops;
	sb->s_xattr = kernfs_xattr_handlers;
	sb->s_time_gran = 1;

	// Held because kernfs_get_inode initialises a new inode, which requires this mutex.
	mutex_lock(&kernfs_mutex);
	inode = kernfs_get_inode(sb, info->root->kn);
	mutex_unlock(&kernfs_mutex);
	if (!inode) {
		pr_debug("kernfs: could not get root inode\n");
		return -ENOMEM;
	}

	// On failure d_make_root drops the inode itself, so no iput is needed here.
	root = d_make_root(inode);
	if (!root) {
		pr_debug("%s: could not get root dentry!\n", "kernfs_fill_super");
		return -ENOMEM;
	}
	// This reference backs the root dentry's d_fsdata; kernfs_kill_sb drops it.
	kernfs_get(info->root->kn);
	root->d_fsdata = info->root->kn;
	// A set s_root marks the super block as filled, which kernfs_mount_ns and kernfs_kill_sb rely
	// on.
	sb->s_root = root;
	sb->s_d_op = &kernfs_dops;
	return 0;
}

// Super blocks match by root and tag pointer alone; the magic number and mount flags play no part.
int kernfs_test_super(struct super_block *sb, void *data)
{
	struct kernfs_super_info *sb_info = kernfs_info(sb);
	struct kernfs_super_info *info = (struct kernfs_super_info *)data;

	return sb_info->root == info->root && sb_info->ns == info->ns;
}

int kernfs_set_super(struct super_block *sb, void *data)
{
	int error = set_anon_super(sb, data);

	if (!error)
		sb->s_fs_info = data;
	return error;
}

/* The child of parent on the way down to child, or NULL when parent is not above it. */
struct kernfs_node *find_next_ancestor(struct kernfs_node *child, struct kernfs_node *parent)
{
	if (child == parent)
		return nullptr;
	// For nodes root, a, b, c, each below the last, child c gives a for parent root and b for
	// parent a. With parent NULL the walk stops at root itself.
	while (child->parent != parent) {
		if (!child->parent)
			return nullptr;
		child = child->parent;
	}
	return child;
}

} // namespace

constinit const struct super_operations kernfs_sops = {
	.drop_inode = generic_delete_inode,
	.evict_inode = kernfs_evict_inode,
	.statfs = simple_statfs,
	.remount_fs = kernfs_sop_remount_fs,
	.show_options = kernfs_sop_show_options,
	.show_path = kernfs_sop_show_path,
};

extern "C" struct kernfs_node *kernfs_node_from_dentry(struct dentry *dentry)
{
	if (dentry->d_sb->s_op == &kernfs_sops)
		return kernfs_dentry_node(dentry);
	return nullptr;
}

extern "C" const void *kernfs_super_ns(struct super_block *sb)
{
	return kernfs_info(sb)->ns;
}

extern "C" struct kernfs_root *kernfs_root_from_sb(struct super_block *sb)
{
	if (sb->s_op == &kernfs_sops)
		return kernfs_info(sb)->root;
	return nullptr;
}

// Walks down from the super block's root, one name per turn, until it reaches kn. The caller gets
// a counted dentry, or an error pointer with nothing held.
extern "C" struct dentry *kernfs_node_dentry(struct kernfs_node *kn, struct super_block *sb)
{
	struct dentry *dentry;
	struct kernfs_node *knparent;

	BUG_ON(sb->s_op != &kernfs_sops);
	dentry = dget(sb->s_root);
	if (!kn->parent)
		return dentry;

	knparent = find_next_ancestor(kn, nullptr);
	if (WARN_ON(!knparent)) {
		dput(dentry);
		return (struct dentry *)ERR_PTR(-EINVAL);
	}
	for (;;) {
		struct dentry *dtmp;
		struct kernfs_node *kntmp;

		if (kn == knparent)
			return dentry;
		kntmp = find_next_ancestor(kn, knparent);
		if (WARN_ON(!kntmp)) {
			dput(dentry);
			return (struct dentry *)ERR_PTR(-EINVAL);
		}
		// This lookup takes the directory's lock itself when needed, so the caller must not hold
		// it.
		dtmp = lookup_one_len_unlocked(kntmp->name, dentry, (int)strlen(kntmp->name));
		// The found dentry holds its own reference on its parent, so the walk keeps only the
		// newest one.
		dput(dentry);
		if (IS_ERR(dtmp))
			return dtmp;
		knparent = kntmp;
		dentry = dtmp;
	}
}

extern "C" struct dentry *kernfs_mount_ns(struct file_system_type *fs_type, int flags,
					  struct kernfs_root *root, unsigned long magic,
					  bool *new_sb_created, const void *ns)
{
	struct super_block *sb;
	struct kernfs_super_info *info;
	int error;

	info = (struct kernfs_super_info *)kzalloc(sizeof(*info), GFP_KERNEL);
	if (!info)
		return (struct dentry *)ERR_PTR(-ENOMEM);
	info->root = root;
	info->ns = ns;
	/* Empty, so a super block shut down before it joined supers can leave it alike. */
	INIT_LIST_HEAD(&info->node);

	// Returns either a matching super block or a new one that carries info, in both cases locked.
	sb = sget_userns(fs_type, kernfs_test_super, kernfs_set_super, flags, &init_user_ns, info);
	// If an existing super block matched, or none could be made, info was not adopted and is freed
	// here; otherwise kernfs_kill_sb frees it.
	if (IS_ERR(sb) || sb->s_fs_info != info)
		kfree(info);
	if (IS_ERR(sb))
		return (struct dentry *)sb;

	// s_root is still NULL only on a super block that has yet to be filled, so this must be read
	// before the filling below.
	if (new_sb_created)
		*new_sb_created = !sb->s_root;

	if (!sb->s_root) {
		struct kernfs_super_info *sb_info = kernfs_info(sb);

		error = kernfs_fill_super(sb, magic);
		if (error) {
			// The shutdown also disposes of the adopted info, so it is not freed again here.
			deactivate_locked_super(sb);
			return (struct dentry *)ERR_PTR(error);
		}
		sb->s_flags |= SB_ACTIVE;

		MutexGuard guard(kernfs_mutex);
		// Joins only when filled, so kernfs_pin_sb and the notification work do not meet a
		// half-built super block.
		list_add(&sb_info->node, &root->supers);
	}
	return dget(sb->s_root);
}
EXPORT_SYMBOL_GPL(kernfs_mount_ns);

extern "C" void kernfs_kill_sb(struct super_block *sb)
{
	struct kernfs_super_info *info = kernfs_info(sb);
	// Read now, because info is freed before the last put.
	struct kernfs_node *root_kn = info->root->kn;
	/* Only a finished super block's root dentry holds the root node. */
	bool had_root = sb->s_root != nullptr;

	mutex_lock(&kernfs_mutex);
	// Leaves the list before teardown, so that walks of supers under kernfs_mutex no longer find
	// it. On an entry that never joined this is harmless.
	list_del_init(&info->node);
	mutex_unlock(&kernfs_mutex);

	kill_anon_super(sb);
	kfree(info);
	// Comes after kill_anon_super, which still drops dentries and inodes that point to nodes.
	if (had_root)
		kernfs_put(root_kn);
}
EXPORT_SYMBOL_GPL(kernfs_kill_sb);

// Gives NULL when no mount has this tag, ERR_PTR(-EINVAL) when the one found is shutting down, and
// otherwise a super block whose active count the caller must drop.
extern "C" struct super_block *kernfs_pin_sb(struct kernfs_root *root, const void *ns)
{
	struct kernfs_super_info *info;
	struct super_block *sb = nullptr;

	MutexGuard guard(kernfs_mutex);
	list_for_each_entry(info, &root->supers, node) {
		if (info->ns == ns) {
			sb = info->sb;
			// A count of zero means teardown has begun and must not be revived, so the count is
			// raised only from a non-zero value.
			if (!atomic_inc_not_zero(&info->sb->s_active))
				sb = (struct super_block *)ERR_PTR(-EINVAL);
			break;
		}
	}
	return sb;
}

extern "C" void __init kernfs_init(void)
{
	// SLAB_PANIC stops the boot on failure, so the result needs no check. It must run before the
	// first node is allocated.
	kernfs_node_cache = kmem_cache_create("kernfs_node_cache", sizeof(struct kernfs_node), 0,
					      SLAB_PANIC, nullptr);
}
