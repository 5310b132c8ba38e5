/*
 * sysfs symbolic links: a link node in one kobject's directory that refers
 * to another kobject's directory node.
 */
#include "sysfs.h"
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/lock_guard.h>

namespace {

// Common end of the link creators. parent and name must be non-null, while a target without a
// directory is an ordinary failure, -ENOENT.
int sysfs_do_create_link_sd(struct kernfs_node *parent, struct kobject *target_kobj,
			    const char *name, bool warn)
{
	BUG_ON(!name || !parent);

	struct kernfs_node *target;
	{
		/* The target's directory may be going away: take it only while it is there. */
		SpinLock guard(sysfs_symlink_target_lock);
		target = target_kobj->sd;
		if (target)
			kernfs_get(target);
	}
	if (!target)
		return -ENOENT;

	struct kernfs_node *kn = kernfs_create_link(parent, name, target);
	// The reference only had to cover the creation call, so it is dropped before the result is
	// looked at.
	kernfs_put(target);
	if (!IS_ERR(kn))
		return 0;

	// warn affects only the report of a duplicate name; the caller gets -EEXIST either way.
	if (warn && PTR_ERR(kn) == -EEXIST)
		sysfs_warn_dup(parent, name);
	return (int)PTR_ERR(kn);
}

// A null kobj places the link in the sysfs root directory. A kobject without a directory gives
// -EFAULT, which keeps a null parent from reaching the BUG_ON.
int sysfs_do_create_link(struct kobject *kobj, struct kobject *target, const char *name, bool warn)
{
	struct kernfs_node *parent;

	if (!kobj)
		parent = sysfs_root_kn;
	else
		parent = kobj->sd;
	if (!parent)
		return -EFAULT;
	return sysfs_do_create_link_sd(parent, target, name, warn);
}

} // namespace

extern "C" {

int sysfs_create_link_sd(struct kernfs_node *kn, struct kobject *target, const char *name)
{
	return sysfs_do_create_link_sd(kn, target, name, true);
}

int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name)
{
	return sysfs_do_create_link(kobj, target, name, true);
}
EXPORT_SYMBOL_GPL(sysfs_create_link);

int sysfs_create_link_nowarn(struct kobject *kobj, struct kobject *target, const char *name)
{
	return sysfs_do_create_link(kobj, target, name, false);
}
EXPORT_SYMBOL_GPL(sysfs_create_link_nowarn);

void sysfs_delete_link(struct kobject *kobj, struct kobject *targ, const char *name)
{
	const void *ns = nullptr;
	{
		SpinLock guard(sysfs_symlink_target_lock);
		// The target's namespace tag matters only if the directory holding the link is tagged;
		// otherwise ns stays null and the removal looks for an untagged name.
		if (targ->sd && kernfs_ns_enabled(kobj->sd))
			ns = targ->sd->ns;
	}
	kernfs_remove_by_name_ns(kobj->sd, name, ns);
}

void sysfs_remove_link(struct kobject *kobj, const char *name)
{
	struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;

	kernfs_remove_by_name(parent, name);
}
EXPORT_SYMBOL_GPL(sysfs_remove_link);

// Renames within the same directory, and can move the link to another namespace tag through
// new_ns. The old link is looked up by both name and the target's current tag.
int sysfs_rename_link_ns(struct kobject *kobj, struct kobject *targ, const char *old,
			 const char *new_name, const void *new_ns)
{
	struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
	const void *old_ns = targ->sd ? targ->sd->ns : nullptr;

	struct kernfs_node *kn = kernfs_find_and_get_ns(parent, old, old_ns);
	if (!kn)
		return -ENOENT;

	int result = -EINVAL;
	// The type test must come first, since symlink is meaningful only for a link node. An entry of
	// another type, or a link to a different kobject, is left alone with -EINVAL.
	if (kernfs_type(kn) == KERNFS_LINK && kn->symlink.target_kn->priv == targ)
		result = kernfs_rename_ns(kn, parent, new_name, new_ns);
	kernfs_put(kn);
	return result;
}
EXPORT_SYMBOL_GPL(sysfs_rename_link_ns);

} // extern "C"
