/*
 * name_to_handle_at(2) and open_by_handle_at(2): a file named by a handle
 * its file system encodes, and opened again from that handle by a process
 * that may bypass read and search checks.
 */
#include <varno/exportfs.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/fsnotify.h>
#include <varno/file.h>
#include <varno/namei.h>
#include <varno/mount.h>
#include <varno/path.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/capability.h>
#include <varno/uaccess.h>
#include <varno/syscalls.h>
#include <varno/err.h>
#include <uapi/varno/stat.h>
#include "mount.h"

static long do_sys_name_to_handle(const struct path *path, struct file_handle __user *ufh,
				  int __user *mnt_id)
{
	struct file_handle f_handle;
	int handle_dwords, handle_bytes;
	struct file_handle *handle = nullptr;
	long retval;

	/* Only file systems that can decode handles may encode them. */
	if (!path->dentry->d_sb->s_export_op || !path->dentry->d_sb->s_export_op->fh_to_dentry)
		return -EOPNOTSUPP;

	if (copy_from_user(&f_handle, ufh, sizeof(struct file_handle)))
		return -EFAULT;

	if (f_handle.handle_bytes > MAX_HANDLE_SZ)
		return -EINVAL;

	handle = (struct file_handle *)kmalloc(sizeof(struct file_handle) + f_handle.handle_bytes,
					       GFP_KERNEL);
	if (!handle)
		return -ENOMEM;

	/* The length in 32-bit words; a non-connectable handle. */
	handle_dwords = f_handle.handle_bytes >> 2;
	retval = exportfs_encode_fh(path->dentry, (struct fid *)handle->f_handle, &handle_dwords, 0);
	handle->handle_type = (int)retval;
	handle_bytes = handle_dwords * sizeof(u32);
	handle->handle_bytes = handle_bytes;
	if ((handle->handle_bytes > f_handle.handle_bytes) || (retval == FILEID_INVALID) ||
	    (retval == -ENOSPC)) {
		/* Too small: only the header goes back, with the size needed. */
		handle_bytes = 0;
		retval = -EOVERFLOW;
	} else {
		retval = 0;
	}
	/* The mount id first, then the handle. */
	if (copy_to_user(mnt_id, &real_mount(path->mnt)->mnt_id, sizeof(*mnt_id)) ||
	    copy_to_user(ufh, handle, sizeof(struct file_handle) + handle_bytes))
		retval = -EFAULT;
	kfree(handle);
	return retval;
}

SYSCALL_DEFINE5(name_to_handle_at, int, dfd, const char __user *, name,
		struct file_handle __user *, handle, int __user *, mnt_id, int, flag)
{
	struct path path;
	int lookup_flags;
	long err;

	if ((flag & ~(AT_SYMLINK_FOLLOW | ATF_EMPTY_NAME)) != 0)
		return -EINVAL;

	lookup_flags = (flag & AT_SYMLINK_FOLLOW) ? LK_FOLLOW : 0;
	if (flag & ATF_EMPTY_NAME)
		lookup_flags |= LK_EMPTY;
	err = user_path_at(dfd, name, lookup_flags, &path);
	if (!err) {
		err = do_sys_name_to_handle(&path, handle, mnt_id);
		path_put(&path);
	}
	return err;
}

static struct vfsmount *get_vfsmount_from_fd(int fd)
{
	struct vfsmount *mnt;

	if (fd == AT_FDCWD) {
		struct fs_struct *fs = current->fs;

		spin_lock(&fs->lock);
		mnt = mntget(fs->pwd.mnt);
		spin_unlock(&fs->lock);
	} else {
		struct fd f = fdget(fd);

		if (!f.file)
			return (struct vfsmount *)ERR_PTR(-EBADF);
		mnt = mntget(f.file->f_path.mnt);
		fdput(f);
	}
	return mnt;
}

static int vfs_dentry_acceptable(void *, struct dentry *)
{
	return 1;
}

static int do_handle_to_path(int mountdirfd, struct file_handle *handle, struct path *path)
{
	int handle_dwords;

	path->mnt = get_vfsmount_from_fd(mountdirfd);
	if (IS_ERR(path->mnt))
		return PTR_ERR(path->mnt);

	handle_dwords = handle->handle_bytes >> 2;
	path->dentry = exportfs_decode_fh(path->mnt, (struct fid *)handle->f_handle, handle_dwords,
					  handle->handle_type, vfs_dentry_acceptable, nullptr);
	if (IS_ERR(path->dentry)) {
		int err = PTR_ERR(path->dentry);

		mntput(path->mnt);
		return err;
	}
	return 0;
}

static int handle_to_path(int mountdirfd, struct file_handle __user *ufh, struct path *path)
{
	struct file_handle f_handle;
	struct file_handle *handle = nullptr;
	int retval;

	/* The capability is checked before the handle is even read. */
	if (!capable(CAP_DAC_READ_SEARCH))
		return -EPERM;
	if (copy_from_user(&f_handle, ufh, sizeof(struct file_handle)))
		return -EFAULT;
	if ((f_handle.handle_bytes > MAX_HANDLE_SZ) || (f_handle.handle_bytes == 0))
		return -EINVAL;
	handle = (struct file_handle *)kmalloc(sizeof(struct file_handle) + f_handle.handle_bytes,
					       GFP_KERNEL);
	if (!handle)
		return -ENOMEM;
	/* The header was read already; copy the body after it. */
	*handle = f_handle;
	if (copy_from_user(&handle->f_handle, &ufh->f_handle, f_handle.handle_bytes)) {
		retval = -EFAULT;
		goto out_handle;
	}
	retval = do_handle_to_path(mountdirfd, handle, path);
out_handle:
	kfree(handle);
	return retval;
}

static long do_handle_open(int mountdirfd, struct file_handle __user *ufh, int open_flag)
{
	long retval = 0;
	struct path path;
	struct file *file;
	int fd;

	retval = handle_to_path(mountdirfd, ufh, &path);
	if (retval)
		return retval;

	fd = get_unused_fd_flags(open_flag);
	if (fd < 0) {
		path_put(&path);
		return fd;
	}
	file = file_open_root(path.dentry, path.mnt, "", open_flag, 0);
	if (IS_ERR(file)) {
		put_unused_fd(fd);
		retval = PTR_ERR(file);
	} else {
		retval = fd;
		fsnotify_open(file);
		fd_install(fd, file);
	}
	path_put(&path);
	return retval;
}

SYSCALL_DEFINE3(open_by_handle_at, int, mountdirfd, struct file_handle __user *, handle, int, flags)
{
	return do_handle_open(mountdirfd, handle, flags | O_LARGEFILE);
}

/* The 32-bit form: the open flags are taken as they come, without the large-file flag. */
COMPAT_SYSCALL_DEFINE3(open_by_handle_at, int, mountdirfd, struct file_handle __user *, handle,
		       int, flags)
{
	return do_handle_open(mountdirfd, handle, flags);
}
