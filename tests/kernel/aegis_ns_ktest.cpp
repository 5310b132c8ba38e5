/*
 * Aegis namespace lookup by name under RCU: a child namespace is found
 * with a reference while it lives, and not at all once its last reference
 * is gone (a removal unlinks it, a reader that walked the list before the
 * unlink still reaches it until the grace period ends); a profile's
 * interface file looked up before the profile's removal and opened after it
 * finds no record rather than the freed one.
 */
#include <varno/ktest.h>
#include <varno/atomic.h>
#include <varno/binfmts.h>
#include <varno/cred.h>
#include <varno/sched.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/list.h>
#include <varno/mount.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/security.h>
#include <varno/string.h>
#include "../../security/aegis/include/aegisfs.h"
#include "../../security/aegis/include/policy.h"

namespace {

void find_namespace_takes_live_ones_only(struct ktest *t)
{
	struct aa_namespace *parent = alloc_namespace(nullptr, "ktest_parent");
	KTEST_ASSERT(t, parent);
	struct aa_namespace *child = alloc_namespace(parent->base.hname, "ktest_child");
	if (!child)
		free_namespace(parent);
	KTEST_ASSERT(t, child);
	atomic_t *count = &child->unconfined->count.refcount;
	/* the parent's list holds the child's one reference */
	list_add_rcu(&child->base.list, &parent->sub_ns);

	struct aa_namespace *found = aa_find_namespace(parent, "ktest_child");
	KTEST_EXPECT(t, found == child);
	KTEST_EXPECT_EQ(t, atomic_read(count), 2);
	if (found)
		atomic_dec(count);
	KTEST_EXPECT(t, !aa_find_namespace(parent, "ktest_other"));

	/* the moment after a removal dropped the last reference, before the grace period */
	atomic_set(count, 0);
	found = aa_find_namespace(parent, "ktest_child");
	KTEST_EXPECT(t, !found);
	KTEST_EXPECT_EQ(t, atomic_read(count), 0);

	atomic_set(count, 1);
	list_del_init(&child->base.list);
	free_namespace(child);
	free_namespace(parent);
}

/* Reads the file from its start; the text, or "" when the read fails. */
const char *read_text(struct file *f, char *buf, size_t size)
{
	int n = kernel_read(f, 0, buf, size - 1);
	buf[n > 0 ? n : 0] = 0;
	return buf;
}

/*
 * A profile's "name" file held by a path (as an open that has looked it up
 * holds it) while the profile is removed and its record freed: an open made
 * before keeps its own record, one made after is refused as the removed name.
 */
void removed_profile_file_opens_no_freed_record(struct ktest *t)
{
	struct file_system_type *fs = get_fs_type("securityfs");
	KTEST_ASSERT(t, fs);
	struct vfsmount *mnt = vfs_kern_mount(fs, 0, fs->name, nullptr);
	put_filesystem(fs);
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct dentry *dir = securityfs_create_dir("ktest_aegisfs", nullptr);
	struct aa_namespace *ns = alloc_namespace(nullptr, "ktest_fs");
	struct aa_profile *profile = aa_alloc_profile("ktest_prof");
	if (IS_ERR(dir) || !ns || !profile) {
		aa_free_profile(profile);
		free_namespace(ns);
		securityfs_remove(IS_ERR(dir) ? nullptr : dir);
		kern_unmount(mnt);
	}
	KTEST_ASSERT(t, !IS_ERR(dir) && ns && profile);
	profile->ns = aa_get_namespace(ns);
	rcu_assign_pointer(profile->replacedby->profile, aa_get_profile(profile));
	int error = __aa_fs_profile_mkdir(profile, dir);
	KTEST_EXPECT_EQ(t, error, 0);
	struct dentry *name = error ? nullptr : profile->dents[AAFS_PROF_NAME];
	struct path path = { mnt, dget(name) };
	char buf[32];

	struct file *before = name ? dentry_open(&path, O_RDONLY, current_cred()) : nullptr;
	KTEST_EXPECT(t, !IS_ERR_OR_NULL(before));
	if (IS_ERR(before))
		before = nullptr;
	if (before)
		KTEST_EXPECT_STREQ(t, read_text(before, buf, sizeof(buf)), "ktest_prof\n");

	/* the removal: the record names the namespace's unconfined profile, the files go */
	__aa_update_replacedby(profile, ns->unconfined);
	__aa_fs_profile_rmdir(profile);
	aa_put_profile(profile);
	if (before) {
		KTEST_EXPECT_STREQ(t, read_text(before, buf, sizeof(buf)), "unconfined\n");
		__fput_sync(before);
	}
	/* the profile's free drops its record reference after a grace period: the record is gone */
	rcu_barrier();

	if (name) {
		struct file *after = dentry_open(&path, O_RDONLY, current_cred());
		KTEST_EXPECT_EQ(t, PTR_ERR_OR_ZERO(after), (long)-ENOENT);
		if (!IS_ERR(after))
			__fput_sync(after);
	}
	dput(path.dentry);
	securityfs_remove(dir);
	kern_unmount(mnt);
	aa_put_namespace(ns);
}

} // namespace

KTEST_SUITE(aegis_ns, KTEST_CASE(find_namespace_takes_live_ones_only),
	    KTEST_CASE(removed_profile_file_opens_no_freed_record));
