/*
 * The "sysfs" file system: one kernfs hierarchy, mounted once per network
 * namespace tag.
 */
#include "sysfs.h"
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>

namespace {

constexpr unsigned long SYSFS_MAGIC = 0x62656572;

struct dentry *sysfs_mount(struct file_system_type *fs_type, int flags, const char *, void *)
{
	// Mounts made by the kernel itself skip the permission check; others need the right to mount
	// for the current network namespace.
	if (!(flags & MS_KERNMOUNT)) {
		if (!kobj_ns_current_may_mount(KOBJ_NS_TYPE_NET))
			return (struct dentry *)ERR_PTR(-EPERM);
	}

	void *ns = kobj_ns_grab_current(KOBJ_NS_TYPE_NET);
	bool new_sb = false;
	struct dentry *root = kernfs_mount_ns(fs_type, flags, sysfs_root, SYSFS_MAGIC, &new_sb, ns);
	// The namespace reference passes to a newly made superblock, which keeps it until
	// sysfs_kill_sb. On an error, or when an existing superblock is reused, nobody takes it over,
	// so it is dropped here.
	if (IS_ERR(root) || !new_sb)
		kobj_ns_drop(KOBJ_NS_TYPE_NET, ns);
	else
		root->d_sb->s_iflags |= SB_I_USERNS_VISIBLE;
	return root;
}

void sysfs_kill_sb(struct super_block *sb)
{
	// The tag has to be read first, because kernfs_kill_sb tears down the superblock data that
	// holds it.
	void *ns = (void *)kernfs_super_ns(sb);

	kernfs_kill_sb(sb);
	kobj_ns_drop(KOBJ_NS_TYPE_NET, ns);
}

constinit struct file_system_type sysfs_fs_type = {
	.name = "sysfs",
	.fs_flags = FS_USERNS_MOUNT,
	.mount = sysfs_mount,
	.kill_sb = sysfs_kill_sb,
	.owner = nullptr,
	.next = nullptr,
	.fs_supers = {},
};

} // namespace

extern "C" {

constinit struct kernfs_root *sysfs_root;
constinit struct kernfs_node *sysfs_root_kn;

int __init sysfs_init(void)
{
	sysfs_root = kernfs_create_root(nullptr, KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK, nullptr);
	if (IS_ERR(sysfs_root))
		return (int)PTR_ERR(sysfs_root);

	sysfs_root_kn = sysfs_root->kn;

	int err = register_filesystem(&sysfs_fs_type);
	// Without a registered file system the hierarchy could not be mounted, so the root made above
	// is destroyed again.
	if (err) {
		kernfs_destroy_root(sysfs_root);
		return err;
	}
	return 0;
}

} // extern "C"

extern "C" {
/* /sys/fs, made by the mount start-up once sysfs exists. */
constinit struct kobject *fs_kobj;
}
