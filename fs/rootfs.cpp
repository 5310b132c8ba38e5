/*
 * The root file system. It is a tmpfs instance (mm/shmem_fs.cpp) unless
 * tmpfs could not be set up or another root is asked for; then it is a
 * ramfs instance (fs/ramfs/inode.cpp).
 */
#include <varno/splice.h>
#include <varno/fs.h>
#include <varno/dcache.h>
#include <varno/namei.h>
#include <varno/stat.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/atomic.h>
#include <varno/bitops.h>
#include <varno/export.h>
#include <asm/page.h>
#include <varno/pagemap.h>
#include <varno/rw.h>
#include <varno/libfs.h>
#include <varno/shmem_fs.h>
#include <varno/ramfs.h>
#include <varno/printk.h>
#include <varno/root_dev.h>
#include "internal.h"

static unsigned long rootfs_mounted;
static bool rootfs_is_tmpfs;

/* A ramfs root has its info record to free; a tmpfs root frees its own. */
static void rootfs_kill_sb(struct super_block *sb)
{
	if (sb->s_magic == RAMFS_MAGIC)
		ramfs_kill_sb(sb);
	else
		kill_litter_super(sb);
}

/* The root is mounted once per boot; later mounts of the type find no device. */
static struct dentry *rootfs_mount(struct file_system_type *fs_type, int flags,
				   const char *dev_name, void *data)
{
	if (test_and_set_bit(0, &rootfs_mounted))
		return (struct dentry *)ERR_PTR(-ENODEV);
	return mount_nodev(fs_type, flags, data, rootfs_is_tmpfs ? shmem_fill_super : ramfs_fill_super);
}

static struct file_system_type rootfs_fs_type = {
	.name = "rootfs",
	.mount = rootfs_mount,
	.kill_sb = rootfs_kill_sb,
};

int init_rootfs(void)
{
	int err = register_filesystem(&rootfs_fs_type);

	if (err)
		return err;
	/*
	 * tmpfs backs the root unless a root device is named or "rootfstype="
	 * asks for something else; it needs its inode cache and internal mount
	 * first.
	 */
	if ((!root_fs_names || strstr(root_fs_names, "tmpfs")) && !saved_root_name[0]) {
		if (shmem_init() == 0)
			rootfs_is_tmpfs = true;
		else
			pr_err("rootfs: tmpfs unavailable, the root keeps its data in plain memory\n");
	}
	if (!rootfs_is_tmpfs)
		return init_ramfs_fs();
	return 0;
}
