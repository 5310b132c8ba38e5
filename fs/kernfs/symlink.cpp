/*
 * kernfs symbolic links: a link node holds a reference on its target node,
 * and its text is the relative path from the link's directory to the
 * target, built when the link is read.
 */
#include "kernfs-internal.h"
#include <varno/dcache.h>
#include <varno/delayed_call.h>
#include <varno/libfs.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/export.h>
#include <varno/err.h>
#include <varno/errno.h>

namespace {

constexpr size_t LINK_MAX_TEXT = 4096;

/*
 * Writes into path (LINK_MAX_TEXT zeroed bytes) the way from parent to
 * target: "../" for each level up to their common ancestor, then the names
 * below it.
 */
int kernfs_get_target_path_locked(struct kernfs_node *parent, struct kernfs_node *target,
				  char *path)
{
	lockdep_assert_held(&kernfs_mutex);
	struct kernfs_node *base = parent, *kn;
	char *s = path;
	size_t len = 0;

	while (base->parent) {
		/* A root target has no parent to start the ancestor walk from. */
		kn = target->parent ? target->parent : target;
		while (kn->parent && base != kn)
			kn = kn->parent;
		if (base == kn)
			break;
		if ((size_t)(s - path) + 3 >= LINK_MAX_TEXT)
			return -ENAMETOOLONG;
		memcpy(s, "../", 3);
		s += 3;
		base = base->parent;
	}

	for (kn = target; kn->parent && kn != base; kn = kn->parent)
		len += strlen(kn->name) + 1;
	if (len < 2)
		return -EINVAL;
	len--;
	if ((size_t)(s - path) + len >= LINK_MAX_TEXT)
		return -ENAMETOOLONG;

	/* From the target up to base, each name ending where the previous began. */
	for (kn = target; kn->parent && kn != base; kn = kn->parent) {
		size_t slen = strlen(kn->name);

		len -= slen;
		memcpy(s + len, kn->name, slen);
		if (len)
			s[--len] = '/';
	}
	return 0;
}

const char *kernfs_iop_get_link(struct dentry *dentry, struct inode *inode,
				struct delayed_call *done)
{
	struct kernfs_node *kn;
	char *body;
	int error;

	if (!dentry)
		return (const char *)ERR_PTR(-ECHILD);
	body = (char *)kzalloc(LINK_MAX_TEXT, GFP_KERNEL);
	if (!body)
		return (const char *)ERR_PTR(-ENOMEM);

	kn = (struct kernfs_node *)inode->i_private;
	mutex_lock(&kernfs_mutex);
	error = kernfs_get_target_path_locked(kn->parent, kn->symlink.target_kn, body);
	mutex_unlock(&kernfs_mutex);
	if (error < 0) {
		kfree(body);
		return (const char *)ERR_PTR(error);
	}
	set_delayed_call(done, kfree_link, body);
	return body;
}

} // namespace

constinit const struct inode_operations kernfs_symlink_iops = {
	.get_link = kernfs_iop_get_link,
	.permission = kernfs_iop_permission,
	.readlink = generic_readlink,
	.setattr = kernfs_iop_setattr,
	.getattr = kernfs_iop_getattr,
	.listxattr = kernfs_iop_listxattr,
};

extern "C" struct kernfs_node *kernfs_create_link(struct kernfs_node *parent, const char *name,
						  struct kernfs_node *target)
{
	struct kernfs_node *kn;
	int error;

	kn = kernfs_new_node(parent, name, S_IFLNK | S_IRWXUGO, KERNFS_LINK);
	if (!kn)
		return (struct kernfs_node *)ERR_PTR(-ENOMEM);
	if (kernfs_ns_enabled(parent))
		kn->ns = target->ns;
	kn->symlink.target_kn = target;
	kernfs_get(target);

	error = kernfs_add_one(kn);
	if (!error)
		return kn;
	kernfs_put(kn);
	return (struct kernfs_node *)ERR_PTR(error);
}
EXPORT_SYMBOL_GPL(kernfs_create_link);
