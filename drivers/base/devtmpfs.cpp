/*
 * devtmpfs: a tmpfs instance of device nodes kept by the kernel. Every
 * device with a number gets a node as it is added and loses it as it is
 * deleted. One thread, "kdevtmpfs", does all the file-system work from a
 * mount namespace of its own whose root is the instance; adding and
 * deleting devices hand it requests and wait for the answer. Only nodes and
 * directories the thread made (marked through their private pointer) are
 * ever removed.
 */
#include <varno/device.h>
#include <varno/devtmpfs.h>
#include <varno/fs.h>
#include <varno/dcache.h>
#include <varno/kstrtox.h>
#include <varno/gfp.h>
#include <varno/fs_struct.h>
#include <varno/namei.h>
#include <varno/mount.h>
#include <varno/nsproxy.h>
#include <varno/shmem_fs.h>
#include <varno/stat.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/completion.h>
#include <varno/spinlock.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/printk.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <uapi/varno/sched.h>

#undef pr_fmt
#define pr_fmt(fmt) "devtmpfs: " fmt

namespace {

/* The "kdevtmpfs" thread; its address also marks what it created. */
constinit struct task_struct *thread;

constinit bool mount_dev;

DEFINE_SPINLOCK(req_lock);

struct req {
	struct req *next;
	struct completion done;
	int err;
	const char *name;
	umode_t mode; /* 0: removal */
	kuid_t uid;
	kgid_t gid;
	struct device *dev;
};

constinit struct req *requests;

DECLARE_COMPLETION(setup_done);

int __init mount_param(char *str)
{
	mount_dev = simple_strtoul(str, nullptr, 0) != 0;
	return 1;
}
__setup("devtmpfs.mount=", mount_param);

struct dentry *dev_mount(struct file_system_type *fs_type, int flags, const char *dev_name, void *data)
{
	return mount_single(fs_type, flags, data, shmem_fill_super);
}

constinit struct file_system_type dev_fs_type = {
	.name = "devtmpfs",
	.mount = dev_mount,
	.kill_sb = kill_litter_super,
};

/* Block devices get block nodes; every other device a character node. */
bool is_blockdev(struct device *dev)
{
	return dev->class_ && dev->class_->name && !strcmp(dev->class_->name, "block");
}

void *ownership_marker()
{
	return &thread;
}

int queue_and_wait(struct req *req)
{
	init_completion(&req->done);
	{
		SpinLock guard(req_lock);
		req->next = requests;
		requests = req;
	}
	wake_up_process(thread);
	wait_for_completion(&req->done);
	return req->err;
}

int dev_mkdir(const char *name, umode_t mode)
{
	struct path path;
	struct dentry *dentry = kern_path_create(AT_FDCWD, name, &path, LK_DIRECTORY);
	if (IS_ERR(dentry))
		return (int)PTR_ERR(dentry);

	int err = vfs_mkdir(d_inode(path.dentry), dentry, mode);
	if (!err)
		/* Ours: removable when its last node goes. */
		d_inode(dentry)->i_private = ownership_marker();
	done_path_create(&path, dentry);
	return err;
}

int create_path(const char *nodepath)
{
	char *path = kstrdup(nodepath, GFP_KERNEL);
	if (!path)
		return -ENOMEM;

	int err = 0;
	for (char *s = path;; s++) {
		s = strchr(s, '/');
		if (!s)
			break;
		s[0] = '\0';
		err = dev_mkdir(path, 0755);
		if (err && err != -EEXIST)
			break;
		s[0] = '/';
	}
	kfree(path);
	return err;
}

int handle_create(const char *nodename, umode_t mode, kuid_t uid, kgid_t gid, struct device *dev)
{
	struct path path;
	struct dentry *dentry = kern_path_create(AT_FDCWD, nodename, &path, 0);
	if (dentry == ERR_PTR(-ENOENT)) {
		create_path(nodename);
		dentry = kern_path_create(AT_FDCWD, nodename, &path, 0);
	}
	if (IS_ERR(dentry))
		return (int)PTR_ERR(dentry);

	int err = vfs_mknod(d_inode(path.dentry), dentry, mode, dev->devt);
	if (!err) {
		struct iattr newattrs = {};
		newattrs.ia_mode = mode;
		newattrs.ia_uid = uid;
		newattrs.ia_gid = gid;
		newattrs.ia_valid = IATTR_MODE | IATTR_UID | IATTR_GID;
		inode_lock(d_inode(dentry));
		notify_change(dentry, &newattrs, nullptr);
		inode_unlock(d_inode(dentry));

		d_inode(dentry)->i_private = ownership_marker();
	}
	done_path_create(&path, dentry);
	return err;
}

int dev_rmdir(const char *name)
{
	struct path parent;
	struct dentry *dentry = kern_path_locked(name, &parent);
	if (IS_ERR(dentry))
		return (int)PTR_ERR(dentry);

	int err;
	if (d_really_is_positive(dentry)) {
		if (d_inode(dentry)->i_private == ownership_marker())
			err = vfs_rmdir(d_inode(parent.dentry), dentry);
		else
			err = -EPERM;
	} else {
		err = -ENOENT;
	}
	dput(dentry);
	inode_unlock(d_inode(parent.dentry));
	path_put(&parent);
	return err;
}

int delete_path(const char *nodepath)
{
	char *path = kstrdup(nodepath, GFP_KERNEL);
	if (!path)
		return -ENOMEM;

	int err = 0;
	for (;;) {
		char *base = strrchr(path, '/');
		if (!base)
			break;
		base[0] = '\0';
		err = dev_rmdir(path);
		if (err)
			break;
	}
	kfree(path);
	return err;
}

/* Whether the node at path is the one this device's node was made as. */
bool dev_mynode(struct device *dev, struct inode *inode, struct kstat *stat)
{
	if (inode->i_private != ownership_marker())
		return false;
	if (is_blockdev(dev)) {
		if (!S_ISBLK(stat->mode))
			return false;
	} else if (!S_ISCHR(stat->mode)) {
		return false;
	}
	return stat->rdev == dev->devt;
}

int handle_remove(const char *nodename, struct device *dev)
{
	struct path parent;
	struct dentry *dentry = kern_path_locked(nodename, &parent);
	if (IS_ERR(dentry))
		return (int)PTR_ERR(dentry);

	int deleted = 0;
	int err;
	if (d_really_is_positive(dentry)) {
		struct kstat stat;
		struct path p = { .mnt = parent.mnt, .dentry = dentry };
		err = vfs_getattr(&p, &stat);
		if (!err && dev_mynode(dev, d_inode(dentry), &stat)) {
			struct iattr newattrs = {};
			/* Nobody may open it through a link that outlives the removal. */
			newattrs.ia_uid = GLOBAL_ROOT_UID;
			newattrs.ia_gid = GLOBAL_ROOT_GID;
			newattrs.ia_mode = stat.mode & ~0777;
			newattrs.ia_valid = IATTR_UID | IATTR_GID | IATTR_MODE;
			inode_lock(d_inode(dentry));
			notify_change(dentry, &newattrs, nullptr);
			inode_unlock(d_inode(dentry));
			err = vfs_unlink(d_inode(parent.dentry), dentry, nullptr);
			if (!err || err == -ENOENT)
				deleted = 1;
		}
	} else {
		err = -ENOENT;
	}
	dput(dentry);
	inode_unlock(d_inode(parent.dentry));
	path_put(&parent);

	if (deleted && strchr(nodename, '/'))
		delete_path(nodename);
	return err;
}

int handle(const char *name, umode_t mode, kuid_t uid, kgid_t gid, struct device *dev)
{
	if (mode)
		return handle_create(name, mode, uid, gid, dev);
	return handle_remove(name, dev);
}

int devtmpfsd(void *p)
{
	int *err = static_cast<int *>(p);
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);

	*err = (int)sys_unshare(CLONE_NEWNS);
	if (*err)
		goto out;
	{
		/* Mount options are read as a whole page. */
		char *options = (char *)__get_free_page(GFP_KERNEL | __GFP_ZERO);
		if (!options) {
			*err = -ENOMEM;
			goto out;
		}
		strcpy(options, "mode=0755");
		*err = (int)sys_mount((char __user *)"devtmpfs", (char __user *)"/",
				      (char __user *)"devtmpfs", MS_SILENT, (void __user *)options);
		free_page((unsigned long)options);
		if (*err)
			goto out;
	}
	/* "/.." is the root of what is mounted over "/": make it the root. */
	sys_chdir((const char __user *)"/..");
	sys_chroot((const char __user *)".");
	set_fs(old_fs);
	complete(&setup_done);

	/* Explicit calls: dropped while the requests are handled and before sleeping. */
	for (;;) {
		spin_lock(&req_lock);
		while (requests) {
			struct req *req = requests;
			requests = nullptr;
			spin_unlock(&req_lock);
			while (req) {
				struct req *next = req->next;
				req->err = handle(req->name, req->mode, req->uid, req->gid, req->dev);
				complete(&req->done);
				req = next;
			}
			spin_lock(&req_lock);
		}
		/* Sleeping is declared before the lock goes, so no wake-up is lost. */
		__set_current_state(TASK_INTERRUPTIBLE);
		spin_unlock(&req_lock);
		schedule();
	}
	return 0;
out:
	set_fs(old_fs);
	complete(&setup_done);
	return *err;
}

} // namespace

int devtmpfs_create_node(struct device *dev)
{
	if (!thread)
		return 0;

	struct req req = {};
	const char *tmp = nullptr;
	req.mode = 0;
	req.uid = GLOBAL_ROOT_UID;
	req.gid = GLOBAL_ROOT_GID;
	req.name = device_get_devnode(dev, &req.mode, &req.uid, &req.gid, &tmp);
	if (!req.name)
		return -ENOMEM;

	if (req.mode == 0)
		req.mode = 0600;
	req.mode |= is_blockdev(dev) ? S_IFBLK : S_IFCHR;
	req.dev = dev;

	int err = queue_and_wait(&req);
	kfree(tmp);
	return err;
}

int devtmpfs_delete_node(struct device *dev)
{
	if (!thread)
		return 0;

	struct req req = {};
	const char *tmp = nullptr;
	/*
	 * Only the name is wanted; the naming callbacks still get somewhere to
	 * put a mode and owner, so one that does not check for none is safe.
	 */
	umode_t unused_mode = 0;
	kuid_t unused_uid = GLOBAL_ROOT_UID;
	kgid_t unused_gid = GLOBAL_ROOT_GID;
	req.name = device_get_devnode(dev, &unused_mode, &unused_uid, &unused_gid, &tmp);
	if (!req.name)
		return -ENOMEM;
	req.mode = 0;
	req.dev = dev;

	int err = queue_and_wait(&req);
	kfree(tmp);
	return err;
}

int devtmpfs_mount(const char *mntdir)
{
	if (!mount_dev || !thread)
		return 0;

	int err = (int)sys_mount((char __user *)"devtmpfs", (char __user *)mntdir, (char __user *)"devtmpfs",
				 MS_SILENT, nullptr);
	if (err)
		pr_info("error mounting %i\n", err);
	else
		pr_info("mounted\n");
	return err;
}

int __init devtmpfs_init(void)
{
	int err = register_filesystem(&dev_fs_type);
	if (err) {
		pr_err("unable to register devtmpfs type %i\n", err);
		return err;
	}

	thread = kthread_run(devtmpfsd, &err, "kdevtmpfs");
	if (!IS_ERR(thread)) {
		wait_for_completion(&setup_done);
	} else {
		err = (int)PTR_ERR(thread);
		thread = nullptr;
	}

	if (err) {
		pr_err("unable to create devtmpfs %i\n", err);
		unregister_filesystem(&dev_fs_type);
		thread = nullptr;
		return err;
	}
	pr_info("initialized\n");
	return 0;
}
