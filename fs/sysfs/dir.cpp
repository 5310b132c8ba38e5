/*
 * sysfs directories: one per kobject, named after it, whose node's priv is
 * the kobject. The kobject's sd is read and cleared under
 * sysfs_symlink_target_lock, so that a link being made to it either holds a
 * reference on a live directory or finds none.
 */
#include "sysfs.h"
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/lock_guard.h>
#include <varno/printk.h>
#include <varno/slab.h>

extern "C" {

// Guards the clearing of a kobject's sd in sysfs_remove_dir, so code that reads sd under this lock
// sees either a directory not yet detached or null.
constinit DEFINE_SPINLOCK(sysfs_symlink_target_lock);

void sysfs_warn_dup(struct kernfs_node *parent, const char *name)
{
	constexpr size_t PATH_LEN = 4096;
	char *buf = (char *)kzalloc(PATH_LEN, GFP_KERNEL);

	// Without memory for the path the warning still appears, with an empty directory part.
	if (buf)
		kernfs_path_from_node(parent, nullptr, buf, PATH_LEN);
	WARN(1, "sysfs: cannot create duplicate filename '%s/%s'\n", buf ? buf : "", name);
	kfree(buf);
}

int sysfs_create_dir_ns(struct kobject *kobj, const void *ns)
{
	BUG_ON(!kobj);

	// No parent means the sysfs root; a parent without a directory of its own gives -ENOENT.
	struct kernfs_node *parent = kobj->parent ? kobj->parent->sd : sysfs_root_kn;
	if (!parent)
		return -ENOENT;

	struct kernfs_node *kn = kernfs_create_dir_ns(parent, kobject_name(kobj), S_IFDIR | 0755,
						      kobj, ns);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_warn_dup(parent, kobject_name(kobj));
		return (int)PTR_ERR(kn);
	}
	// Set only on success, so a failed creation leaves sd as it was.
	kobj->sd = kn;
	return 0;
}

void sysfs_remove_dir(struct kobject *kobj)
{
	struct kernfs_node *kn;
	{
		// Whoever swaps sd for null here owns the removal, so a second call finds null and does
		// nothing. The lock covers only the swap, and the node is removed after it is released.
		SpinLock guard(sysfs_symlink_target_lock);
		kn = kobj->sd;
		kobj->sd = nullptr;
	}
	if (kn) {
		WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
		kernfs_remove(kn);
	}
}

int sysfs_rename_dir_ns(struct kobject *kobj, const char *new_name, const void *new_ns)
{
	// The parent is looked up with a reference, which keeps it valid across the rename and is
	// dropped afterwards.
	struct kernfs_node *parent = kernfs_get_parent(kobj->sd);
	int ret = kernfs_rename_ns(kobj->sd, parent, new_name, new_ns);
	kernfs_put(parent);
	return ret;
}

int sysfs_move_dir_ns(struct kobject *kobj, struct kobject *new_parent_kobj, const void *new_ns)
{
	struct kernfs_node *kn = kobj->sd;
	// Without a new parent, or with one that has no directory, the directory moves to the sysfs
	// root. It keeps its name.
	struct kernfs_node *new_parent =
		new_parent_kobj && new_parent_kobj->sd ? new_parent_kobj->sd : sysfs_root_kn;

	return kernfs_rename_ns(kn, new_parent, kn->name, new_ns);
}

int sysfs_create_mount_point(struct kobject *parent_kobj, const char *name)
{
	struct kernfs_node *parent = parent_kobj->sd;
	struct kernfs_node *kn = kernfs_create_empty_dir(parent, name);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_warn_dup(parent, name);
		return (int)PTR_ERR(kn);
	}
	return 0;
}
EXPORT_SYMBOL_GPL(sysfs_create_mount_point);

void sysfs_remove_mount_point(struct kobject *parent_kobj, const char *name)
{
	kernfs_remove_by_name_ns(parent_kobj->sd, name, nullptr);
}
EXPORT_SYMBOL_GPL(sysfs_remove_mount_point);

} // extern "C"
