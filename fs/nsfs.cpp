/*
 * nsfs: the internal pseudo file system whose files stand for namespaces
 * of every kind, named "<kind>:[<inode number>]". A namespace keeps at most
 * one such dentry, published lock-free in its stashed word; the dentry goes
 * as soon as its last reference does.
 */
#include "mount.h"
#include "internal.h"
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/dcache.h>
#include <varno/libfs.h>
#include <varno/path.h>
#include <varno/proc_ns.h>
#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/seq_file.h>
#include <varno/rcupdate.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <varno/init.h>
#include <varno/lockref.h>
#include <varno/cred.h>

// Turns a counted reference to a namespace into a path, a descriptor or a name. ns_get_path and
// open_related_ns take a fresh reference and pass it to __ns_get_path, which reuses the stashed
// dentry or builds an inode and dentry and tries to publish them. When it loses that race it
// answers -EAGAIN, and both callers start again with a new reference. The inode then owns the
// namespace reference until nsfs_evict puts it. nsfs_init has to run first, because every path is
// made on nsfs_mnt.
#define NSFS_MAGIC 0x6e736673

/* The nsfs ioctls. */
#define NS_GET_USERNS	0xb701
#define NS_GET_PARENT	0xb702

static struct vfsmount *nsfs_mnt;

static long ns_ioctl(struct file *filp, unsigned int ioctl, unsigned long arg);

static const struct file_operations ns_file_operations = {
	.unlocked_ioctl = ns_ioctl,
};

static char *ns_dname(struct dentry *dentry, char *buffer, int buflen)
{
	struct inode *inode = d_inode(dentry);
	const struct proc_ns_operations *ns_ops = (const struct proc_ns_operations *)dentry->d_fsdata;

	return dynamic_dname(dentry, buffer, buflen, "%s:[%lu]", ns_ops->name, inode->i_ino);
}

static void ns_prune_dentry(struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);

	// A dentry that lost the race in __ns_get_path has been made negative by d_delete, so it skips
	// this and leaves the winner's stash in place.
	if (inode) {
		struct ns_common *ns = (struct ns_common *)inode->i_private;

		atomic_long_set(&ns->stashed, 0);
	}
}

static const struct dentry_operations ns_dentry_operations = {
	.d_delete = always_delete_dentry,
	.d_prune = ns_prune_dentry,
	.d_dname = ns_dname,
};

extern "C" bool is_nsfs_dentry(struct dentry *dentry)
{
	return dentry->d_op == &ns_dentry_operations;
}

static void nsfs_evict(struct inode *inode)
{
	struct ns_common *ns = (struct ns_common *)inode->i_private;

	// The put comes last because it may drop the final reference and free ns.
	clear_inode(inode);
	ns->ops->put(ns);
}

static int nsfs_show_path(struct seq_file *seq, struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	const struct proc_ns_operations *ns_ops = (const struct proc_ns_operations *)dentry->d_fsdata;

	seq_printf(seq, "%s:[%lu]", ns_ops->name, inode->i_ino);
	return 0;
}

static const struct super_operations nsfs_ops = {
	.evict_inode = nsfs_evict,
	.statfs = simple_statfs,
	.show_path = nsfs_show_path,
};

/* Takes over the caller's reference on ns (kept by the inode, or dropped). */
extern "C" void *__ns_get_path(struct path *path, struct ns_common *ns)
{
	struct vfsmount *mnt = nsfs_mnt;
	struct qstr qname = { .name = (const unsigned char *)"" };
	struct dentry *dentry;
	struct inode *inode;
	unsigned long d;

	// The read section keeps the stashed dentry's memory valid between loading the pointer and
	// taking a reference; a dentry already dying refuses the reference and sends us to the slow
	// path.
	rcu_read_lock();
	d = atomic_long_read(&ns->stashed);
	if (!d)
		goto slow;
	dentry = (struct dentry *)d;
	if (!lockref_get_not_dead(&dentry->d_lockref))
		goto slow;
	rcu_read_unlock();
	// The reused dentry's inode already holds a namespace reference, so the caller's is surplus.
	ns->ops->put(ns);
got_it:
	path->mnt = mntget(mnt);
	path->dentry = dentry;
	return nullptr;
slow:
	rcu_read_unlock();
	inode = new_inode_pseudo(mnt->mnt_sb);
	if (!inode) {
		// No inode owns the reference yet, so it is put by hand; once i_private is set, iput does
		// it through nsfs_evict.
		ns->ops->put(ns);
		return ERR_PTR(-ENOMEM);
	}
	inode->i_ino = ns->inum;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
	inode->i_flags |= IFL_IMMUTABLE;
	inode->i_mode = S_IFREG | S_IRUGO;
	inode->i_fop = &ns_file_operations;
	inode->i_private = ns;

	dentry = d_alloc_pseudo(mnt->mnt_sb, &qname);
	if (!dentry) {
		iput(inode);
		return ERR_PTR(-ENOMEM);
	}
	d_instantiate(dentry, inode);
	// Set before publishing: it delays freeing by a grace period, which the lockless lookup above
	// relies on.
	dentry->d_flags |= D_RCU_VISIBLE;
	dentry->d_fsdata = (void *)ns->ops;
	// If two callers both read 0, the first stores its dentry A; the second gets A back, drops its
	// own dentry and returns -EAGAIN, and its retry normally finds A.
	d = atomic_long_cmpxchg(&ns->stashed, 0, (unsigned long)dentry);
	if (d) {
		/* Someone published first: drop ours and look again. */
		d_delete(dentry);
		dput(dentry);
		cpu_relax();
		return ERR_PTR(-EAGAIN);
	}
	goto got_it;
}

extern "C" int ns_get_path(struct path *path, struct task_struct *task,
			   const struct proc_ns_operations *ns_ops)
{
	void *ret;

	do {
		// Taken anew on each pass, since __ns_get_path consumes the reference even when it fails.
		struct ns_common *ns = ns_ops->get(task);

		if (!ns)
			return -ENOENT;
		ret = __ns_get_path(path, ns);
	} while (ret == ERR_PTR(-EAGAIN));

	return PTR_ERR_OR_ZERO(ret);
}

extern "C" int ns_get_name(char *buf, size_t size, struct task_struct *task,
			   const struct proc_ns_operations *ns_ops)
{
	struct ns_common *ns;
	int res = -ENOENT;

	ns = ns_ops->get(task);
	if (ns) {
		// The result is the full length even when truncated: "net:[4026531840]" gives 16 with a
		// size of 8, while buf holds "net:[40".
		res = snprintf(buf, size, "%s:[%u]", ns_ops->name, ns->inum);
		ns_ops->put(ns);
	}
	return res;
}

/* A new close-on-exec descriptor open read-only on the namespace related to ns. */
static int open_related_ns(struct ns_common *ns, struct ns_common *(*get_ns)(struct ns_common *ns))
{
	struct path path = {};
	struct file *f;
	void *err;
	int fd;

	// Reserved first, so that once the file is open nothing can fail; each error path below gives
	// the number back.
	fd = get_unused_fd_flags(O_CLOEXEC);
	if (fd < 0)
		return fd;

	do {
		struct ns_common *relative = get_ns(ns);

		if (IS_ERR(relative)) {
			put_unused_fd(fd);
			return PTR_ERR(relative);
		}
		err = __ns_get_path(&path, relative);
	} while (err == ERR_PTR(-EAGAIN));

	if (IS_ERR(err)) {
		put_unused_fd(fd);
		return PTR_ERR(err);
	}

	f = dentry_open(&path, O_RDONLY, current_cred());
	// An opened file holds its own path reference, so ours goes on success and failure alike.
	path_put(&path);
	if (IS_ERR(f)) {
		put_unused_fd(fd);
		return PTR_ERR(f);
	}
	fd_install(fd, f);
	return fd;
}

static long ns_ioctl(struct file *filp, unsigned int ioctl, unsigned long)
{
	struct ns_common *ns = (struct ns_common *)file_inode(filp)->i_private;

	switch (ioctl) {
	case NS_GET_USERNS:
		return open_related_ns(ns, ns_get_owner);
	case NS_GET_PARENT:
		// Only kinds of namespace that supply get_parent can answer this request.
		if (!ns->ops->get_parent)
			return -EINVAL;
		return open_related_ns(ns, ns->ops->get_parent);
	default:
		return -ENOTTY;
	}
}

extern "C" struct file *proc_ns_fget(int fd)
{
	struct file *file = fget(fd);

	if (!file)
		return (struct file *)ERR_PTR(-EBADF);
	// The operations table identifies an nsfs file, which makes its i_private a namespace. An
	// O_PATH open carries empty_fops and is refused too. On success the caller must fput the file.
	if (file->f_op != &ns_file_operations) {
		fput(file);
		return (struct file *)ERR_PTR(-EINVAL);
	}
	return file;
}

static struct dentry *nsfs_mount(struct file_system_type *fs_type, int, const char *, void *)
{
	return mount_pseudo_xattr(fs_type, "nsfs:", &nsfs_ops, nullptr, &ns_dentry_operations, NSFS_MAGIC);
}

static struct file_system_type nsfs = {
	.name = "nsfs",
	.mount = nsfs_mount,
	.kill_sb = kill_anon_super,
};

extern "C" void __init nsfs_init(void)
{
	// __ns_get_path uses this mount unchecked, so a failure here halts the boot.
	nsfs_mnt = kern_mount(&nsfs);
	if (IS_ERR(nsfs_mnt))
		panic("can't set nsfs up\n");
	/* nsfs files may be bind-mounted: that keeps a namespace alive. */
	nsfs_mnt->mnt_sb->s_flags &= ~SB_NOUSER;
}
