/*
 * STAND-IN for grafting automounted file systems (finish_automount), which
 * comes with the mount system calls (do_add_mount). Until then an
 * automount point's new mount cannot be attached: it is dropped and the
 * walk fails with -ENODEV, so no walk passes through a point it could not
 * mount. No built-in file system has automount points yet.
 */
#include <varno/mount.h>
#include <varno/path.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include "mount.h"

extern "C" int finish_automount(struct vfsmount *m, struct path *path)
{
	/* The new mount comes with two references: the method's and the caller's. */
	BUG_ON(mnt_get_count(real_mount(m)) < 2);

	if (m->mnt_sb == path->mnt->mnt_sb && m->mnt_root == path->dentry) {
		mntput(m);
		mntput(m);
		return -ELOOP;
	}
	mntput(m);
	mntput(m);
	return -ENODEV;
}
