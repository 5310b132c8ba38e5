/*
 * sysfs attribute groups: a set of text and binary attributes, in the
 * kobject's own directory or in a named subdirectory of it, each shown with
 * its own mode or with the one the group's visibility callback gives for
 * this object (0 hides it).
 */
#include "sysfs.h"
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/lock_guard.h>
#include <varno/printk.h>

namespace {

/* Group files are never world-writable nor executable. */
constexpr umode_t GROUP_MODE_MASK = 0664 | SYSFS_PREALLOC;

// Either array may be null, and each ends with a null pointer. The removal result is ignored, so a
// name without a file, such as a hidden attribute, is simply passed over.
void remove_files(struct kernfs_node *parent, const struct attribute_group *grp)
{
	if (grp->attrs)
		for (struct attribute *const *attr = grp->attrs; *attr; attr++)
			kernfs_remove_by_name(parent, (*attr)->name);
	if (grp->bin_attrs)
		for (struct bin_attribute *const *bin_attr = grp->bin_attrs; *bin_attr; bin_attr++)
			kernfs_remove_by_name(parent, (*bin_attr)->attr.name);
}

// Bits outside the mask are dropped with a warning instead of failing the call: 0666 becomes 0664,
// and 0755 becomes 0644.
umode_t checked_mode(const char *name, umode_t mode)
{
	if (mode & ~GROUP_MODE_MASK) {
		pr_warn("Attribute %s: Invalid permissions 0%o\n", name, mode);
		mode &= GROUP_MODE_MASK;
	}
	return mode;
}

// Creates the text files, then the binary ones, stopping at the first error. A failure in either
// half removes the files of the whole group, including, on an update, those that existed before
// the call.
int create_files(struct kernfs_node *parent, struct kobject *kobj, const struct attribute_group *grp,
		 int update)
{
	int error = 0;

	if (grp->attrs) {
		int i = 0;
		// i is the array position, not a count of files made: if entry 1 of three is hidden, the
		// callback still gets 2 for the last one.
		for (struct attribute *const *attr = grp->attrs; *attr && !error; i++, attr++) {
			umode_t mode = (*attr)->mode;

			/* Re-created below only when still visible, possibly with a new mode. */
			if (update)
				kernfs_remove_by_name(parent, (*attr)->name);
			if (grp->is_visible) {
				mode = grp->is_visible(kobj, *attr, i);
				// Tested before checked_mode, so only a 0 from the callback itself hides the file;
				// a returned 0001 is masked to 0 and the file is still created.
				if (!mode)
					continue;
			}
			mode = checked_mode((*attr)->name, mode);
			error = sysfs_add_file_mode_ns(parent, *attr, false, mode, nullptr);
		}
		if (error) {
			remove_files(parent, grp);
			return error;
		}
	}

	if (grp->bin_attrs) {
		int i = 0;
		for (struct bin_attribute *const *bin_attr = grp->bin_attrs; *bin_attr && !error;
		     i++, bin_attr++) {
			umode_t mode = (*bin_attr)->attr.mode;

			if (update)
				kernfs_remove_by_name(parent, (*bin_attr)->attr.name);
			if (grp->is_bin_visible) {
				mode = grp->is_bin_visible(kobj, *bin_attr, i);
				if (!mode)
					continue;
			}
			mode = checked_mode((*bin_attr)->attr.name, mode);
			error = sysfs_add_file_mode_ns(parent, &(*bin_attr)->attr, true, mode, nullptr);
		}
		if (error)
			remove_files(parent, grp);
	}
	return error;
}

} // namespace

extern "C" {

// Common body of create (update 0) and update (update 1). Once the directory is settled, kn
// carries one reference in each branch, which the single kernfs_put at the end drops.
int internal_create_group(struct kobject *kobj, int update, const struct attribute_group *grp)
{
	BUG_ON(!kobj || (!update && !kobj->sd));

	/* Updating an object that has not been added yet. */
	if (unlikely(update && !kobj->sd))
		return -EINVAL;
	if (!grp->attrs && !grp->bin_attrs) {
		WARN(1, "sysfs: (bin_)attrs not set by subsystem for group: %s/%s\n", kobject_name(kobj),
		     grp->name ? grp->name : "");
		return -EINVAL;
	}

	struct kernfs_node *kn;
	if (grp->name) {
		if (update) {
			kn = kernfs_find_and_get(kobj->sd, grp->name);
			if (!kn)
				return -EINVAL;
		} else {
			kn = kernfs_create_dir_ns(kobj->sd, grp->name, S_IFDIR | 0755, kobj, nullptr);
			if (IS_ERR(kn)) {
				if (PTR_ERR(kn) == -EEXIST)
					sysfs_warn_dup(kobj->sd, grp->name);
				return (int)PTR_ERR(kn);
			}
			// The lookup in the update branch returns a counted node; this takes the matching
			// reference for a newly created one.
			kernfs_get(kn);
		}
	} else {
		kn = kobj->sd;
		kernfs_get(kn);
	}

	int error = create_files(kn, kobj, grp, update);
	// An unnamed group lives in the kobject's own directory, which must stay. A named subdirectory
	// is removed, after a failed update too, and the reference held here keeps kn valid until the
	// put.
	if (error && grp->name)
		kernfs_remove(kn);
	kernfs_put(kn);
	return error;
}

int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp)
{
	return internal_create_group(kobj, 0, grp);
}
EXPORT_SYMBOL_GPL(sysfs_create_group);

int sysfs_create_groups(struct kobject *kobj, const struct attribute_group **groups)
{
	if (!groups)
		return 0;

	for (int i = 0; groups[i]; i++) {
		int error = sysfs_create_group(kobj, groups[i]);
		if (error) {
			// The failing group has already undone its own files, so the rollback starts one
			// before it: a failure at index 2 removes groups 1 and 0.
			while (--i >= 0)
				sysfs_remove_group(kobj, groups[i]);
			return error;
		}
	}
	return 0;
}
EXPORT_SYMBOL_GPL(sysfs_create_groups);

// A named group must already have its directory, or the result is -EINVAL. Visibility is asked
// again for each attribute, so files can appear, vanish or change mode.
int sysfs_update_group(struct kobject *kobj, const struct attribute_group *grp)
{
	return internal_create_group(kobj, 1, grp);
}
EXPORT_SYMBOL_GPL(sysfs_update_group);

void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp)
{
	struct kernfs_node *parent = kobj->sd;
	struct kernfs_node *kn;

	if (grp->name) {
		kn = kernfs_find_and_get(parent, grp->name);
		if (!kn) {
			WARN(1, "sysfs group '%s' not found for kobject '%s'\n", grp->name,
			     kobject_name(kobj));
			return;
		}
	} else {
		kn = parent;
		kernfs_get(kn);
	}

	remove_files(kn, grp);
	if (grp->name)
		kernfs_remove(kn);
	kernfs_put(kn);
}
EXPORT_SYMBOL_GPL(sysfs_remove_group);

void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group **groups)
{
	if (!groups)
		return;
	for (int i = 0; groups[i]; i++)
		sysfs_remove_group(kobj, groups[i]);
}
EXPORT_SYMBOL_GPL(sysfs_remove_groups);

// Adds text attributes to a named directory that must already exist. grp->attrs must not be null,
// and neither bin_attrs nor the visibility callbacks are consulted.
int sysfs_merge_group(struct kobject *kobj, const struct attribute_group *grp)
{
	struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, grp->name);
	if (!parent)
		return -ENOENT;

	int error = 0;
	struct attribute *const *attr;
	for (attr = grp->attrs; *attr && !error; ++attr)
		error = sysfs_add_file(parent, *attr, false);
	if (error) {
		while (--attr >= grp->attrs)
			kernfs_remove_by_name(parent, (*attr)->name);
	}
	kernfs_put(parent);
	return error;
}
EXPORT_SYMBOL_GPL(sysfs_merge_group);

// Takes out only the files listed in grp->attrs and leaves the directory in place. A missing
// directory is accepted silently, whereas sysfs_remove_group warns.
void sysfs_unmerge_group(struct kobject *kobj, const struct attribute_group *grp)
{
	struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, grp->name);
	if (!parent)
		return;
	for (struct attribute *const *attr = grp->attrs; *attr; ++attr)
		kernfs_remove_by_name(parent, (*attr)->name);
	kernfs_put(parent);
}
EXPORT_SYMBOL_GPL(sysfs_unmerge_group);

int sysfs_add_link_to_group(struct kobject *kobj, const char *group_name, struct kobject *target,
			    const char *link_name)
{
	struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, group_name);
	if (!parent)
		return -ENOENT;

	int error = sysfs_create_link_sd(parent, target, link_name);
	kernfs_put(parent);
	return error;
}
EXPORT_SYMBOL_GPL(sysfs_add_link_to_group);

void sysfs_remove_link_from_group(struct kobject *kobj, const char *group_name, const char *link_name)
{
	struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, group_name);
	if (parent) {
		kernfs_remove_by_name(parent, link_name);
		kernfs_put(parent);
	}
}
EXPORT_SYMBOL_GPL(sysfs_remove_link_from_group);

// Links to the entry target_name inside target_kobj's directory, using the same name in kobj's
// own. -ENOENT means that the target directory or the entry is absent.
int __compat_only_sysfs_link_entry_to_kobj(struct kobject *kobj, struct kobject *target_kobj,
					   const char *target_name)
{
	struct kernfs_node *target;
	{
		// Reading the pointer and taking the reference form one step under the lock, so the
		// directory cannot be released in between.
		SpinLock guard(sysfs_symlink_target_lock);
		target = target_kobj->sd;
		if (target)
			kernfs_get(target);
	}
	if (!target)
		return -ENOENT;

	struct kernfs_node *entry = kernfs_find_and_get(target, target_name);
	if (!entry) {
		kernfs_put(target);
		return -ENOENT;
	}

	struct kernfs_node *link = kernfs_create_link(kobj->sd, target_name, entry);
	int error = 0;
	if (IS_ERR(link)) {
		error = (int)PTR_ERR(link);
		if (error == -EEXIST)
			sysfs_warn_dup(kobj->sd, target_name);
	}
	kernfs_put(entry);
	kernfs_put(target);
	return error;
}
EXPORT_SYMBOL_GPL(__compat_only_sysfs_link_entry_to_kobj);

} // extern "C"
