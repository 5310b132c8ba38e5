/*
 * Opening a path into a file object, the open flags of the open calls, and
 * the VFS half of open, openat and creat.
 *
 * A file is opened in two steps: get_empty_filp gives an unopened object
 * (released with put_filp if the open fails), and do_dentry_open binds it
 * to a path, takes write access when it writes and calls the file's open.
 * From then on only fput releases it.
 */
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/dnotify.h>
#include <varno/pagemap.h>
#include <varno/dcache.h>
#include <varno/fsnotify.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/cred.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/module.h>
#include <varno/syscalls.h>
#include <varno/fs_name_calls.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include "internal.h"

namespace {

/*
 * The f_mode access bits of an open's access mode: 0 reads, 1 writes, 2 both,
 * 3 neither; plus FM_NONOTIFY, which only kernel callers pass (a notification
 * listener's own open of an object must raise no event, or it would wait for itself).
 */
inline fmode_t open_fmode(unsigned int flags)
{
	return (fmode_t)(((flags + 1) & O_ACCMODE) | (flags & FM_NONOTIFY));
}

/* The permission an access mode asks for; mode 3 asks for both. */
inline int acc_mode_of(int flags)
{
	static constexpr int modes[4] = { MAY_READ, MAY_WRITE, MAY_READ | MAY_WRITE, MAY_READ | MAY_WRITE };
	return modes[flags & O_ACCMODE];
}

#define O_TMPFILE_MASK	(__O_TMPFILE | O_DIRECTORY | O_CREAT)

constinit const struct file_operations empty_fops = {};

int do_dentry_open(struct file *f, struct inode *inode, int (*open)(struct inode *, struct file *),
		   const struct cred *cred)
{
	int error;

	f->f_mode = open_fmode(f->f_flags) | FM_LSEEK | FM_PREAD | FM_PWRITE;
	path_get(&f->f_path);
	f->f_inode = inode;
	f->f_mapping = inode->i_mapping;

	/* A path-only file does no I/O: no write access, no open method, no device. */
	if (unlikely(f->f_flags & O_PATH)) {
		f->f_mode = FM_PATH;
		f->f_op = &empty_fops;
		return 0;
	}

	if ((f->f_mode & FM_WRITE) && !special_file(inode->i_mode)) {
		error = get_write_access(inode);
		if (unlikely(error))
			goto cleanup_file;
		error = __mnt_want_write(f->f_path.mnt);
		if (unlikely(error)) {
			put_write_access(inode);
			goto cleanup_file;
		}
		f->f_mode |= FM_WRITER;
	}

	/* Positions of regular files and directories move atomically under f_pos_lock. */
	if (S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode))
		f->f_mode |= FM_ATOMIC_POS;

	f->f_op = inode->i_fop;
	if (unlikely(WARN_ON(!f->f_op))) {
		error = -ENODEV;
		goto cleanup_all;
	}
	if (unlikely(!try_module_get(f->f_op->owner))) {
		error = -ENODEV;
		goto cleanup_all;
	}

	error = security_file_open(f, cred);
	if (error)
		goto cleanup_module;

	error = break_lease(file_inode(f), f->f_flags);
	if (error)
		goto cleanup_module;
	if (!open)
		open = f->f_op->open;
	if (open) {
		error = open(inode, f);
		if (error)
			goto cleanup_module;
	}
	if ((f->f_mode & (FM_READ | FM_WRITE)) == FM_READ)
		i_readcount_inc(inode);
	if ((f->f_mode & FM_READ) && likely(f->f_op->read || f->f_op->read_iter))
		f->f_mode |= FM_CAN_READ;
	if ((f->f_mode & FM_WRITE) && likely(f->f_op->write || f->f_op->write_iter))
		f->f_mode |= FM_CAN_WRITE;

	/* These only mattered to the open itself. */
	f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
	file_ra_state_init(&f->f_ra, f->f_mapping->host->i_mapping);
	return 0;

cleanup_module:
	module_put(f->f_op->owner);
cleanup_all:
	if (f->f_mode & FM_WRITER) {
		put_write_access(inode);
		__mnt_drop_write(f->f_path.mnt);
	}
	f->f_op = nullptr;
cleanup_file:
	path_put(&f->f_path);
	f->f_path.mnt = nullptr;
	f->f_path.dentry = nullptr;
	f->f_inode = nullptr;
	return error;
}

} // namespace

int build_open_flags(int flags, umode_t mode, struct open_flags *op)
{
	int lookup_flags = 0;
	int acc_mode = acc_mode_of(flags);

	/*
	 * Only the defined flags reach the file: close-on-exec belongs to the
	 * descriptor, and the no-notification bit and every undefined bit are
	 * never taken from a request.
	 */
	constexpr int open_request_flags = O_ACCMODE | O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC | O_APPEND |
					   O_NONBLOCK | O_DSYNC | FASYNC | O_DIRECT | O_LARGEFILE | O_DIRECTORY |
					   O_NOFOLLOW | O_NOATIME | __O_SYNC | O_PATH | __O_TMPFILE;
	static_assert(open_request_flags == 0x77ffc3 && !(open_request_flags & (O_CLOEXEC | (int)FM_NONOTIFY)));
	flags &= open_request_flags;

	if (flags & (O_CREAT | __O_TMPFILE))
		op->mode = (umode_t)((mode & S_IALLUGO) | S_IFREG);
	else
		op->mode = 0;

	/* O_SYNC is __O_SYNC | O_DSYNC. */
	if (flags & __O_SYNC)
		flags |= O_DSYNC;

	if (flags & __O_TMPFILE) {
		if ((flags & O_TMPFILE_MASK) != O_TMPFILE)
			return -EINVAL;
		if (!(acc_mode & MAY_WRITE))
			return -EINVAL;
	} else if (flags & O_PATH) {
		/* A path-only open keeps only the flags that steer the lookup. */
		flags &= O_DIRECTORY | O_NOFOLLOW | O_PATH;
		acc_mode = 0;
	}

	op->open_flag = flags;

	/* Truncation needs write permission; appending is told apart for the security modules. */
	if (flags & O_TRUNC)
		acc_mode |= MAY_WRITE;
	if (flags & O_APPEND)
		acc_mode |= MAY_APPEND;
	op->acc_mode = acc_mode;

	op->intent = flags & O_PATH ? 0 : LK_OPEN;
	if (flags & O_CREAT) {
		op->intent |= LK_CREATE;
		if (flags & O_EXCL)
			op->intent |= LK_EXCL;
	}

	if (flags & O_DIRECTORY)
		lookup_flags |= LK_DIRECTORY;
	if (!(flags & O_NOFOLLOW))
		lookup_flags |= LK_FOLLOW;
	op->lookup_flags = lookup_flags;
	return 0;
}

extern "C" {

int vfs_open(const struct path *path, struct file *file, const struct cred *cred)
{
	file->f_path = *path;
	return do_dentry_open(file, d_backing_inode(path->dentry), nullptr, cred);
}
EXPORT_SYMBOL(vfs_open);

int finish_open(struct file *file, struct dentry *dentry, int (*open)(struct inode *, struct file *),
		int *opened)
{
	int error;

	BUG_ON(*opened & FILE_OPENED);
	file->f_path.dentry = dentry;
	error = do_dentry_open(file, d_backing_inode(dentry), open, current_cred());
	if (!error)
		*opened |= FILE_OPENED;
	return error;
}
EXPORT_SYMBOL(finish_open);

/* A file system's atomic open that only looked the name up: the caller opens dentry. */
int finish_no_open(struct file *file, struct dentry *dentry)
{
	file->f_path.dentry = dentry;
	return 1;
}
EXPORT_SYMBOL(finish_no_open);

/* A direct-I/O open needs a mapping that can do direct I/O. */
int open_check_o_direct(struct file *f)
{
	if (f->f_flags & O_DIRECT) {
		if (!f->f_mapping || !f->f_mapping->a_ops || !f->f_mapping->a_ops->direct_IO)
			return -EINVAL;
	}
	return 0;
}

struct file *dentry_open(const struct path *path, int flags, const struct cred *cred)
{
	int error;
	struct file *f;

	/* The path is referenced by the caller, so it cannot be a negative dentry. */
	BUG_ON(!path->mnt);

	f = get_empty_filp();
	if (!IS_ERR(f)) {
		f->f_flags = (unsigned int)flags;
		error = vfs_open(path, f, cred);
		if (!error) {
			error = open_check_o_direct(f);
			if (error) {
				fput(f);
				f = (struct file *)ERR_PTR(error);
			}
		} else {
			put_filp(f);
			f = (struct file *)ERR_PTR(error);
		}
	}
	return f;
}
EXPORT_SYMBOL(dentry_open);

/* A second open of what an open file names, with its flags and its opener's credentials. */
struct file *filp_clone_open(struct file *oldfile)
{
	struct file *file = get_empty_filp();
	int retval;

	if (IS_ERR(file))
		return file;
	file->f_flags = oldfile->f_flags;
	retval = vfs_open(&oldfile->f_path, file, oldfile->f_cred);
	if (retval) {
		put_filp(file);
		return (struct file *)ERR_PTR(retval);
	}
	return file;
}
EXPORT_SYMBOL(filp_clone_open);

struct file *file_open_name(struct filename *name, int flags, umode_t mode)
{
	struct open_flags op;
	int err = build_open_flags(flags, mode, &op);

	return err ? (struct file *)ERR_PTR(err) : do_filp_open(AT_FDCWD, name, &op);
}

struct file *filp_open(const char *filename, int flags, umode_t mode)
{
	struct filename *name = getname_kernel(filename);
	struct file *file = (struct file *)ERR_PTR(PTR_ERR(name));

	if (!IS_ERR(name)) {
		file = file_open_name(name, flags, mode);
		putname(name);
	}
	return file;
}
EXPORT_SYMBOL(filp_open);

struct file *file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *filename,
			    int flags, umode_t mode)
{
	struct open_flags op;
	int err = build_open_flags(flags, mode, &op);

	if (err)
		return (struct file *)ERR_PTR(err);
	return do_file_open_root(dentry, mnt, filename, &op);
}
EXPORT_SYMBOL(file_open_root);

/* The close of a descriptor: the file's flush, then the reference the descriptor held. */
int filp_close(struct file *filp, void *id)
{
	int retval = 0;

	if (!atomic_long_read(&filp->f_count)) {
		printk(KERN_ERR "VFS: Close: file count is 0\n");
		return 0;
	}
	if (filp->f_op && filp->f_op->flush)
		retval = filp->f_op->flush(filp, id);
	if (!(filp->f_mode & FM_PATH)) {
		dnotify_flush(filp, id);
		locks_remove_posix(filp, id);
	}
	fput(filp);
	return retval;
}
EXPORT_SYMBOL(filp_close);

int generic_file_open(struct inode *inode, struct file *filp)
{
	/* A caller that cannot hold a position past 2 GiB must ask for large files to open one. */
	constexpr loff_t MAX_NON_LFS = 0x7fffffff;
	if (!(filp->f_flags & O_LARGEFILE) && READ_ONCE(inode->i_size) > MAX_NON_LFS)
		return -EOVERFLOW;
	return 0;
}
EXPORT_SYMBOL(generic_file_open);

/* Files without a position: no seeking, no positioned reads or writes. */
int nonseekable_open(struct inode *inode, struct file *filp)
{
	filp->f_mode &= ~(FM_LSEEK | FM_PREAD | FM_PWRITE);
	return 0;
}
EXPORT_SYMBOL(nonseekable_open);

long do_sys_open(int dfd, const char __user *filename, int flags, umode_t mode)
{
	struct open_flags op;
	int fd = build_open_flags(flags, mode, &op);
	struct filename *tmp;

	if (fd)
		return fd;
	tmp = getname(filename);
	if (IS_ERR(tmp))
		return PTR_ERR(tmp);
	fd = get_unused_fd_flags((unsigned int)flags);
	if (fd >= 0) {
		struct file *f = do_filp_open(dfd, tmp, &op);
		if (IS_ERR(f)) {
			put_unused_fd((unsigned int)fd);
			fd = (int)PTR_ERR(f);
		} else {
			fsnotify_open(f);
			fd_install((unsigned int)fd, f);
		}
	}
	putname(tmp);
	return fd;
}

} // extern "C"

/* Offsets are always 64 bits wide on this machine. */
SYSCALL_DEFINE3(open, const char __user *, filename, int, flags, umode_t, mode)
{
	return do_sys_open(AT_FDCWD, filename, flags | O_LARGEFILE, mode);
}

SYSCALL_DEFINE4(openat, int, dfd, const char __user *, filename, int, flags, umode_t, mode)
{
	return do_sys_open(dfd, filename, flags | O_LARGEFILE, mode);
}

SYSCALL_DEFINE2(creat, const char __user *, pathname, umode_t, mode)
{
	return do_sys_open(AT_FDCWD, pathname, O_CREAT | O_WRONLY | O_TRUNC | O_LARGEFILE, mode);
}
