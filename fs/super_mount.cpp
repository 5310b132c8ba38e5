/*
 * Mounting super blocks (the mount_* helpers a file system's mount
 * operation is built from), remounting, the emergency remount, and freezing.
 *
 * Freezing goes through three levels, each guarded by a per-CPU rw
 * semaphore that writers of that level hold for reading: writes, page
 * faults, internal file-system changes. The level-1 semaphore comes before
 * s_umount in the lock order, so the freezer drops s_umount while it waits
 * for writers to leave.
 */
#include <varno/security.h>
#include <varno/fs.h>
#include <varno/dcache.h>
#include <varno/genhd.h>
#include <varno/fs_pin.h>
#include <varno/slab.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/string.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/sched.h>
#include <varno/user_namespace.h>
#include <varno/percpu-rwsem.h>
#include <varno/workqueue.h>
#include <varno/export.h>
#include <asm/page.h>
#include "internal.h"
#include "mount.h"
#include <varno/blkdev.h>

struct dentry *mount_fs(struct file_system_type *type, int flags, const char *name, void *data)
{
	struct dentry *root;
	struct super_block *sb;
	char *secdata = nullptr;
	int error;

	/* The file system never sees the security options: they are set aside for the security modules. */
	if (data && !(type->fs_flags & FS_BINARY_MOUNTDATA)) {
		secdata = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
		if (!secdata)
			return (struct dentry *)ERR_PTR(-ENOMEM);
		error = security_sb_copy_data((char *)data, secdata);
		if (error) {
			kfree(secdata);
			return (struct dentry *)ERR_PTR(error);
		}
	}

	root = type->mount(type, flags, name, data);
	if (IS_ERR(root)) {
		kfree(secdata);
		return root;
	}
	sb = root->d_sb;
	BUG_ON(!sb);
	sb->s_flags |= SB_BORN;
	error = security_sb_kern_mount(sb, flags, secdata);
	kfree(secdata);
	if (error) {
		dput(root);
		deactivate_locked_super(sb);
		return (struct dentry *)ERR_PTR(error);
	}
	WARN_ON(!sb->s_bdi);
	WARN((sb->s_maxbytes < 0), "%s set sb->s_maxbytes to negative value (%lld)\n",
	     type->name, (long long)sb->s_maxbytes);
	up_write(&sb->s_umount);
	return root;
}

int set_bdev_super(struct super_block *s, void *data)
{
	struct block_device *bdev = (struct block_device *)data;

	s->s_bdev = bdev;
	s->s_dev = bdev->bd_dev;
	/* Its dirty pages are written back by the disk's flusher, not the no-op one. */
	if (bdev->bd_queue)
		s->s_bdi = bdev->bd_queue->backing_dev_info;
	return 0;
}

int test_bdev_super(struct super_block *s, void *data)
{
	return (void *)s->s_bdev == data;
}

struct dentry *mount_bdev(struct file_system_type *fs_type, int flags, const char *dev_name,
			  void *data, int (*fill_super)(struct super_block *, void *, int))
{
	struct block_device *bdev;
	struct super_block *s;
	fmode_t mode = FM_READ | FMODE_EXCL;
	int error = 0;

	if (!(flags & SB_RDONLY))
		mode |= FM_WRITE;

	bdev = blkdev_get_by_path(dev_name, mode, fs_type);
	if (IS_ERR(bdev))
		return (struct dentry *)ERR_PTR(PTR_ERR(bdev));

	/* Under the freeze mutex, so that no freeze of the device starts while the super block is found. */
	mutex_lock(&bdev->bd_fsfreeze_mutex);
	if (bdev->bd_fsfreeze_count > 0) {
		mutex_unlock(&bdev->bd_fsfreeze_mutex);
		error = -EBUSY;
		goto error_bdev;
	}
	s = sget(fs_type, test_bdev_super, set_bdev_super, flags | (int)SB_NOSEC, bdev);
	mutex_unlock(&bdev->bd_fsfreeze_mutex);
	if (IS_ERR(s))
		goto error_s;

	if (s->s_root) {
		if ((flags ^ (int)s->s_flags) & SB_RDONLY) {
			deactivate_locked_super(s);
			error = -EBUSY;
			goto error_bdev;
		}
		/* The super block holds the device already; ours goes. */
		up_write(&s->s_umount);
		blkdev_put(bdev, mode);
		down_write(&s->s_umount);
	} else {
		char b[BDEVNAME_SIZE];

		s->s_mode = mode;
		snprintf(s->s_id, sizeof(s->s_id), "%s", bdevname(bdev, b));
		sb_set_blocksize(s, (int)block_size(bdev));
		error = fill_super(s, data, flags & SB_SILENT ? 1 : 0);
		if (error) {
			deactivate_locked_super(s);
			goto error;
		}
		s->s_flags |= SB_ACTIVE;
		bdev->bd_super = s;
	}
	return dget(s->s_root);

error_s:
	error = (int)PTR_ERR(s);
error_bdev:
	blkdev_put(bdev, mode);
error:
	return (struct dentry *)ERR_PTR(error);
}

void kill_block_super(struct super_block *sb)
{
	struct block_device *bdev = sb->s_bdev;
	fmode_t mode = sb->s_mode;

	bdev->bd_super = nullptr;
	generic_shutdown_super(sb);
	sync_blockdev(bdev);
	WARN_ON_ONCE(!(mode & FMODE_EXCL));
	blkdev_put(bdev, mode | FMODE_EXCL);
}

struct dentry *mount_nodev(struct file_system_type *fs_type, int flags, void *data,
			   int (*fill_super)(struct super_block *, void *, int))
{
	int error;
	struct super_block *s = sget(fs_type, nullptr, set_anon_super, flags, nullptr);

	if (IS_ERR(s))
		return (struct dentry *)ERR_PTR(PTR_ERR(s));

	error = fill_super(s, data, flags & SB_SILENT ? 1 : 0);
	if (error) {
		deactivate_locked_super(s);
		return (struct dentry *)ERR_PTR(error);
	}
	s->s_flags |= SB_ACTIVE;
	return dget(s->s_root);
}

int compare_single(struct super_block *s, void *p)
{
	return 1;
}

struct dentry *mount_single(struct file_system_type *fs_type, int flags, void *data,
			    int (*fill_super)(struct super_block *, void *, int))
{
	struct super_block *s;
	int error;

	s = sget(fs_type, compare_single, set_anon_super, flags, nullptr);
	if (IS_ERR(s))
		return (struct dentry *)ERR_PTR(PTR_ERR(s));
	if (!s->s_root) {
		error = fill_super(s, data, flags & SB_SILENT ? 1 : 0);
		if (error) {
			deactivate_locked_super(s);
			return (struct dentry *)ERR_PTR(error);
		}
		s->s_flags |= SB_ACTIVE;
	} else {
		/* The one instance takes the new mount's flags and data. */
		(void)do_remount_sb(s, flags, data, 0);
	}
	return dget(s->s_root);
}

int ns_test_super(struct super_block *sb, void *data)
{
	return sb->s_fs_info == data;
}

int ns_set_super(struct super_block *sb, void *data)
{
	sb->s_fs_info = data;
	return set_anon_super(sb, nullptr);
}

struct dentry *mount_ns(struct file_system_type *fs_type, int flags, void *data, void *ns,
			struct user_namespace *user_ns,
			int (*fill_super)(struct super_block *, void *, int))
{
	struct super_block *sb;

	if (!(flags & MS_KERNMOUNT) && !ns_capable(user_ns, CAP_SYS_ADMIN))
		return (struct dentry *)ERR_PTR(-EPERM);

	sb = sget_userns(fs_type, ns_test_super, ns_set_super, flags, user_ns, ns);
	if (IS_ERR(sb))
		return (struct dentry *)ERR_PTR(PTR_ERR(sb));

	if (!sb->s_root) {
		int err = fill_super(sb, data, flags & SB_SILENT ? 1 : 0);
		if (err) {
			deactivate_locked_super(sb);
			return (struct dentry *)ERR_PTR(err);
		}
		sb->s_flags |= SB_ACTIVE;
	}
	return sb->s_root ? dget(sb->s_root) : nullptr;
}

int do_remount_sb(struct super_block *sb, int sb_flags, void *data, int force)
{
	int retval;
	int remount_ro;
	unsigned long flags = (unsigned long)(unsigned int)sb_flags;

	if (sb->s_writers.frozen != SB_UNFROZEN)
		return -EBUSY;
	if (!(flags & SB_RDONLY) && bdev_read_only(sb->s_bdev))
		return -EACCES;

	remount_ro = (flags & SB_RDONLY) && !sb_rdonly(sb);

	if (remount_ro) {
		if (!hlist_empty(&sb->s_pins)) {
			up_write(&sb->s_umount);
			group_pin_kill(&sb->s_pins);
			down_write(&sb->s_umount);
			if (!sb->s_root)
				return 0;
			if (sb->s_writers.frozen != SB_UNFROZEN)
				return -EBUSY;
			remount_ro = (flags & SB_RDONLY) && !sb_rdonly(sb);
		}
	}
	shrink_dcache_sb(sb);

	/* Going read-only: no file may stay open for writing. */
	if (remount_ro) {
		if (force) {
			sb->s_readonly_remount = 1;
			smp_wmb();
		} else {
			retval = sb_prepare_remount_readonly(sb);
			if (retval)
				return retval;
		}
	}

	if (sb->s_op->remount_fs) {
		int fs_flags = (int)flags;

		retval = sb->s_op->remount_fs(sb, &fs_flags, (char *)data);
		flags = (unsigned long)(unsigned int)fs_flags;
		if (retval) {
			if (!force)
				goto cancel_readonly;
			WARN(1, "forced remount of a %s fs returned %i\n", sb->s_type->name, retval);
		}
	}
	WRITE_ONCE(sb->s_flags, (sb->s_flags & ~(unsigned long)SB_REMOUNT_MASK) |
				(flags & SB_REMOUNT_MASK));
	smp_wmb();
	sb->s_readonly_remount = 0;

	if (remount_ro && sb->s_bdev)
		invalidate_bdev(sb->s_bdev);
	return 0;

cancel_readonly:
	sb->s_readonly_remount = 0;
	return retval;
}

static void do_emergency_remount_one(struct super_block *sb, void *arg)
{
	if (sb->s_bdev && !sb_rdonly(sb))
		(void)do_remount_sb(sb, SB_RDONLY, nullptr, 1);
}

static void do_emergency_remount(struct work_struct *work)
{
	iterate_supers_exclusive(do_emergency_remount_one, nullptr);
	kfree(work);
	printk("Emergency Remount complete\n");
}

void emergency_remount(void)
{
	struct work_struct *work = (struct work_struct *)kmalloc(sizeof(*work), GFP_ATOMIC);

	if (work) {
		INIT_WORK(work, do_emergency_remount);
		schedule_work(work);
	}
}

int __sb_start_write(struct super_block *sb, int level, bool wait)
{
	struct percpu_rw_semaphore *sem = &sb->s_writers.rw_sem[level - 1];

	if (wait) {
		percpu_down_read(sem);
		return 1;
	}
	return percpu_down_read_trylock(sem);
}

void __sb_end_write(struct super_block *sb, int level)
{
	percpu_up_read(&sb->s_writers.rw_sem[level - 1]);
}

static void sb_wait_write(struct super_block *sb, int level)
{
	percpu_down_write(&sb->s_writers.rw_sem[level - 1]);
}

static void sb_freeze_unlock(struct super_block *sb)
{
	for (int level = SB_FREEZE_LEVELS - 1; level >= 0; level--)
		percpu_up_write(&sb->s_writers.rw_sem[level]);
}

/*
 * A frozen file system stays frozen after the freezing task has gone (the
 * freeze ioctl's caller may exit, the thaw may come from another program
 * or from a worker): the levels are held on behalf of no task until the
 * thaw takes them over.
 */
static void sb_freeze_hand_off(struct super_block *sb)
{
	for (int level = SB_FREEZE_LEVELS - 1; level >= 0; level--)
		percpu_rwsem_release(&sb->s_writers.rw_sem[level]);
}

static void sb_freeze_take_over(struct super_block *sb)
{
	for (int level = 0; level < SB_FREEZE_LEVELS; level++)
		percpu_rwsem_acquire(&sb->s_writers.rw_sem[level]);
}

int freeze_super(struct super_block *sb)
{
	int ret;

	atomic_inc(&sb->s_active);
	down_write(&sb->s_umount);
	if (sb->s_writers.frozen != SB_UNFROZEN) {
		deactivate_locked_super(sb);
		return -EBUSY;
	}

	if (!(sb->s_flags & SB_BORN)) {
		/* Nothing to freeze; the reference taken above goes too. */
		deactivate_locked_super(sb);
		return 0;
	}

	if (sb_rdonly(sb)) {
		/* Nothing writes to it: frozen at once, no level taken. */
		sb->s_writers.frozen = SB_FREEZE_COMPLETE;
		up_write(&sb->s_umount);
		return 0;
	}

	sb->s_writers.frozen = SB_FREEZE_WRITE;
	/* Writers may hold level 1 and wait for s_umount: let them finish first. */
	up_write(&sb->s_umount);
	sb_wait_write(sb, SB_FREEZE_WRITE);
	down_write(&sb->s_umount);

	sb->s_writers.frozen = SB_FREEZE_PAGEFAULT;
	sb_wait_write(sb, SB_FREEZE_PAGEFAULT);

	sync_filesystem(sb);

	sb->s_writers.frozen = SB_FREEZE_FS;
	sb_wait_write(sb, SB_FREEZE_FS);

	if (sb->s_op->freeze_fs) {
		ret = sb->s_op->freeze_fs(sb);
		if (ret) {
			printk(KERN_ERR "VFS:Filesystem freeze failed\n");
			sb->s_writers.frozen = SB_UNFROZEN;
			sb_freeze_unlock(sb);
			wake_up(&sb->s_writers.wait_unfrozen);
			deactivate_locked_super(sb);
			return ret;
		}
	}
	/* The active reference taken above is kept until the thaw. */
	sb->s_writers.frozen = SB_FREEZE_COMPLETE;
	sb_freeze_hand_off(sb);
	up_write(&sb->s_umount);
	return 0;
}

int thaw_super(struct super_block *sb)
{
	int error;

	down_write(&sb->s_umount);
	if (sb->s_writers.frozen != SB_FREEZE_COMPLETE) {
		up_write(&sb->s_umount);
		return -EINVAL;
	}

	if (sb_rdonly(sb)) {
		sb->s_writers.frozen = SB_UNFROZEN;
		goto out;
	}

	if (sb->s_op->unfreeze_fs) {
		error = sb->s_op->unfreeze_fs(sb);
		if (error) {
			printk(KERN_ERR "VFS:Filesystem thaw failed\n");
			up_write(&sb->s_umount);
			return error;
		}
	}
	sb->s_writers.frozen = SB_UNFROZEN;
	sb_freeze_take_over(sb);
	sb_freeze_unlock(sb);
out:
	wake_up(&sb->s_writers.wait_unfrozen);
	deactivate_locked_super(sb);
	return 0;
}

EXPORT_SYMBOL(mount_bdev);
EXPORT_SYMBOL(kill_block_super);
EXPORT_SYMBOL(mount_nodev);
EXPORT_SYMBOL(mount_single);
EXPORT_SYMBOL(mount_ns);
EXPORT_SYMBOL(freeze_super);
EXPORT_SYMBOL(thaw_super);
EXPORT_SYMBOL(__sb_start_write);
EXPORT_SYMBOL(__sb_end_write);
