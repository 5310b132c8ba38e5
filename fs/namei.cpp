/*
 * The path walk: a name becomes a (mount, dentry) pair, or a parent
 * directory and a last component.
 *
 * Every walk is first tried in RCU mode: no references and no locks, each
 * step checked afterwards by the sequence counts of the dentries it passed
 * (d_seq), of the mount tree (mount_lock) and of the task's root and
 * working directory (fs->seq). When that mode cannot go on (a cache miss, a
 * method that would sleep, a count that moved) the walk turns itself into a
 * reference walk in place (unlazy_walk) or gives up with -ECHILD and the
 * driver starts again with references. A walk that ends in -ESTALE runs a
 * third time with every cached dentry revalidated (LK_REVAL).
 *
 * Mount crossing, ".." and symbolic links are here too: they share the
 * walk's state and its mode switch.
 */
#include "internal.h"
#include "mount.h"
#include <varno/audit.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/dcache.h>
#include <varno/namei.h>
#include <varno/mount.h>
#include <varno/file.h>
#include <varno/sched.h>
#include <varno/cred.h>
#include <varno/slab.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/rwsem.h>
#include <varno/swait.h>
#include <varno/security.h>
#include <varno/posix_acl.h>
#include <varno/user_namespace.h>
#include <varno/export.h>

atomic_long_t nd_walks_rcu;
atomic_long_t nd_walks_ref;

/*
 * "protected_symlinks": links in sticky world-writable directories are
 * followed only by their owners (/proc/sys/fs/protected_symlinks, mode
 * 0600, 0 to 1).
 */
int sysctl_protected_symlinks = 1;

namespace {

template <typename T> T *err_cast(const void *p)
{
	return static_cast<T *>(const_cast<void *>(p));
}

inline int d_revalidate(struct dentry *dentry, unsigned int flags)
{
	if (unlikely(dentry->d_flags & D_HAS_REVALIDATE_OP))
		return dentry->d_op->d_revalidate(dentry, flags);
	return 1;
}

/*
 * A mount of part of a file system (a bind mount of a subtree) holds only
 * what lies below its root; ".." may not climb out of it.
 */
bool path_connected(const struct path *path)
{
	struct vfsmount *mnt = path->mnt;
	struct super_block *sb = mnt->mnt_sb;

	if (mnt->mnt_root == sb->s_root)
		return true;
	return is_subdir(path->dentry, mnt->mnt_root);
}

int __nd_alloc_stack(struct nameidata *nd)
{
	struct saved *p;

	if (nd->flags & LK_RCU) {
		p = static_cast<struct saved *>(kmalloc_array(MAXSYMLINKS, sizeof(*p), GFP_ATOMIC));
		if (unlikely(!p))
			return -ECHILD;
	} else {
		p = static_cast<struct saved *>(kmalloc_array(MAXSYMLINKS, sizeof(*p), GFP_KERNEL));
		if (unlikely(!p))
			return -ENOMEM;
	}
	memcpy(p, nd->internal, sizeof(nd->internal));
	nd->stack = p;
	return 0;
}

/* The third pending link moves the stack off the two embedded entries. */
inline int nd_alloc_stack(struct nameidata *nd)
{
	if (likely(nd->depth != ARRAY_SIZE(nd->internal)))
		return 0;
	if (likely(nd->stack != nd->internal))
		return 0;
	return __nd_alloc_stack(nd);
}

void drop_links(struct nameidata *nd)
{
	unsigned i = nd->depth;

	while (i--) {
		struct saved *last = nd->stack + i;

		do_delayed_call(&last->done);
		clear_delayed_call(&last->done);
	}
}

/*
 * Take the references an RCU walk did without. A failure leaves in path
 * exactly what was referenced: mnt cleared when no mount reference was
 * taken, dentry cleared when no dentry reference was.
 */
bool legitimize_path(struct nameidata *nd, struct path *path, unsigned seq)
{
	int res = __legitimize_mnt(path->mnt, nd->m_seq);

	if (unlikely(res)) {
		if (res > 0)
			path->mnt = nullptr;
		path->dentry = nullptr;
		return false;
	}
	if (unlikely(!lockref_get_not_dead(&path->dentry->d_lockref))) {
		path->dentry = nullptr;
		return false;
	}
	return !read_seqcount_retry(&path->dentry->d_seq, seq);
}

bool legitimize_links(struct nameidata *nd)
{
	for (unsigned i = 0; i < nd->depth; i++) {
		struct saved *last = nd->stack + i;

		if (unlikely(!legitimize_path(nd, &last->link, last->seq))) {
			drop_links(nd);
			nd->depth = i + 1;
			return false;
		}
	}
	return true;
}

/*
 * Leave RCU mode on a link the walk is about to push: the link is
 * referenced along with the walk, or dropped (as far as it was taken).
 */
int unlazy_link(struct nameidata *nd, struct path *link, unsigned seq)
{
	if (unlikely(!legitimize_path(nd, link, seq))) {
		drop_links(nd);
		nd->depth = 0;
		nd->flags &= ~LK_RCU;
		nd->path.mnt = nullptr;
		nd->path.dentry = nullptr;
		if (!(nd->flags & LK_ROOT))
			nd->root.mnt = nullptr;
		rcu_read_unlock();
	} else if (likely(unlazy_walk(nd, nullptr, 0) == 0)) {
		return 0;
	}
	path_put(link);
	return -ECHILD;
}

void set_root(struct nameidata *nd)
{
	struct fs_struct *fs = current->fs;

	if (nd->flags & LK_RCU) {
		unsigned seq;

		do {
			seq = read_seqcount_begin(&fs->seq);
			nd->root = fs->root;
			nd->root_seq = raw_read_seqcount_begin(&nd->root.dentry->d_seq);
		} while (read_seqcount_retry(&fs->seq, seq));
	} else {
		get_fs_root(fs, &nd->root);
	}
}

int nd_jump_root(struct nameidata *nd)
{
	if (nd->flags & LK_RCU) {
		struct dentry *d;

		nd->path = nd->root;
		d = nd->path.dentry;
		nd->inode = d->d_inode;
		nd->seq = nd->root_seq;
		if (unlikely(read_seqcount_retry(&d->d_seq, nd->seq)))
			return -ECHILD;
	} else {
		path_put(&nd->path);
		nd->path = nd->root;
		path_get(&nd->path);
		nd->inode = nd->path.dentry->d_inode;
	}
	nd->flags |= LK_JUMPED;
	return 0;
}

/*
 * Whether the mode bits alone grant search of a directory to the caller,
 * as generic_permission would decide it: the owner class by its own bit;
 * anyone else when the group and other classes both allow it and no access
 * ACL can name the caller. False means "ask the full check".
 */
inline bool search_granted_by_mode(struct inode *inode)
{
	const umode_t mode = inode->i_mode;

	if (unlikely(!(inode->i_opflags & I_OPFLAG_FASTPERM)))
		return false;
	if (likely(uid_eq(current_fsuid(), inode->i_uid)))
		return mode & S_IXUSR;
	if ((mode & S_IXUGO) != S_IXUGO)
		return false;
	if ((inode->i_sb->s_flags & SB_POSIXACL) && (mode & S_IRWXG))
		return READ_ONCE(inode->i_acl) == nullptr;
	return true;
}

int may_lookup(struct nameidata *nd)
{
	if (nd->flags & LK_RCU) {
		struct inode *inode = nd->inode;
		int err = likely(search_granted_by_mode(inode))
				  ? security_inode_permission(inode, MAY_EXEC | MAY_NOT_BLOCK)
				  : inode_permission(inode, MAY_EXEC | MAY_NOT_BLOCK);

		if (err != -ECHILD)
			return err;
		if (unlazy_walk(nd, nullptr, 0))
			return -ECHILD;
	}
	return inode_permission(nd->inode, MAY_EXEC);
}

/* Drop a path the walk got from a lookup: its mount only when it is not the walk's own. */
inline void path_put_conditional(struct path *path, struct nameidata *nd)
{
	dput(path->dentry);
	if (path->mnt != nd->path.mnt)
		mntput(path->mnt);
}

/* ---- Mount crossing ---- */

int follow_automount(struct path *path, struct nameidata *nd, bool *need_mntput)
{
	struct vfsmount *mnt;
	int err;

	if (!path->dentry->d_op || !path->dentry->d_op->d_automount)
		return -EREMOTE;

	/*
	 * A plain stat of the point itself (no intent, no trailing slash, not
	 * in the middle of a path) looks at the point and mounts nothing.
	 */
	if (!(nd->flags & (LK_PARENT | LK_DIRECTORY | LK_OPEN | LK_CREATE | LK_AUTOMOUNT)) &&
	    path->dentry->d_inode)
		return -EISDIR;

	if (path->dentry->d_sb->s_user_ns != &init_user_ns)
		return -EACCES;

	nd->total_link_count++;
	if (nd->total_link_count >= MAXSYMLINKS)
		return -ELOOP;

	mnt = path->dentry->d_op->d_automount(path);
	if (IS_ERR(mnt)) {
		if (PTR_ERR(mnt) == -EISDIR && (nd->flags & LK_PARENT))
			return -EREMOTE;
		return (int)PTR_ERR(mnt);
	}
	if (!mnt)	/* somebody else mounted it meanwhile */
		return 0;

	if (!*need_mntput) {
		mntget(path->mnt);
		*need_mntput = true;
	}
	err = finish_automount(mnt, path);
	switch (err) {
	case -EBUSY:
		/* Someone else's mount won the race: go through theirs. */
		return 0;
	case 0:
		path_put(path);
		path->mnt = mnt;
		path->dentry = dget(mnt->mnt_root);
		return 0;
	default:
		return err;
	}
}

int managed_dentry_rcu(struct dentry *dentry)
{
	return (dentry->d_flags & D_MANAGE_TRANSIT) ? dentry->d_op->d_manage(dentry, true) : 0;
}

/* Onto whatever is mounted on path, without references; false sends the walk to reference mode. */
bool __follow_mount_rcu(struct nameidata *nd, struct path *path, struct inode **inode,
			unsigned *seqp)
{
	for (;;) {
		struct mount *mounted;

		switch (managed_dentry_rcu(path->dentry)) {
		case -EISDIR:
			return true;
		case 0:
			break;
		default:
			return false;
		}

		if (!d_mountpoint(path->dentry))
			return !(path->dentry->d_flags & D_NEED_AUTOMOUNT);

		mounted = __lookup_mnt(path->mnt, path->dentry);
		if (!mounted)
			break;
		path->mnt = &mounted->mnt;
		path->dentry = mounted->mnt.mnt_root;
		nd->flags |= LK_JUMPED;
		*seqp = read_seqcount_begin(&path->dentry->d_seq);
		*inode = path->dentry->d_inode;
	}
	return !read_seqretry(&mount_lock, nd->m_seq) &&
	       !(path->dentry->d_flags & D_NEED_AUTOMOUNT);
}

/* ---- ".." ---- */

int follow_dotdot_rcu(struct nameidata *nd)
{
	struct inode *inode = nd->inode;

	for (;;) {
		if (path_equal(&nd->path, &nd->root))
			break;
		if (nd->path.dentry != nd->path.mnt->mnt_root) {
			struct dentry *old = nd->path.dentry;
			struct dentry *parent = READ_ONCE(old->d_parent);
			unsigned seq;

			inode = READ_ONCE(parent->d_inode);
			seq = read_seqcount_begin(&parent->d_seq);
			if (unlikely(read_seqcount_retry(&old->d_seq, nd->seq)))
				return -ECHILD;
			nd->path.dentry = parent;
			nd->seq = seq;
			if (unlikely(!path_connected(&nd->path)))
				return -ENOENT;
			break;
		} else {
			struct mount *mnt = real_mount(nd->path.mnt);
			struct mount *mparent = READ_ONCE(mnt->mnt_parent);
			struct dentry *mountpoint = READ_ONCE(mnt->mnt_mountpoint);
			struct inode *inode2 = READ_ONCE(mountpoint->d_inode);
			unsigned seq = read_seqcount_begin(&mountpoint->d_seq);

			if (unlikely(read_seqretry(&mount_lock, nd->m_seq)))
				return -ECHILD;
			if (&mparent->mnt == nd->path.mnt)
				break;
			/* We know that mountpoint was pinned. */
			nd->path.dentry = mountpoint;
			nd->path.mnt = &mparent->mnt;
			inode = inode2;
			nd->seq = seq;
		}
	}
	while (unlikely(d_mountpoint(nd->path.dentry))) {
		struct mount *mounted = __lookup_mnt(nd->path.mnt, nd->path.dentry);

		if (unlikely(read_seqretry(&mount_lock, nd->m_seq)))
			return -ECHILD;
		if (!mounted)
			break;
		nd->path.mnt = &mounted->mnt;
		nd->path.dentry = mounted->mnt.mnt_root;
		inode = nd->path.dentry->d_inode;
		nd->seq = read_seqcount_begin(&nd->path.dentry->d_seq);
	}
	nd->inode = inode;
	return 0;
}

int path_parent_directory(struct path *path)
{
	struct dentry *old = path->dentry;

	path->dentry = dget_parent(path->dentry);
	dput(old);
	if (unlikely(!path_connected(path)))
		return -ENOENT;
	return 0;
}

int follow_dotdot(struct nameidata *nd)
{
	for (;;) {
		if (path_equal(&nd->path, &nd->root))
			break;
		if (nd->path.dentry != nd->path.mnt->mnt_root) {
			int ret = path_parent_directory(&nd->path);

			if (ret)
				return ret;
			break;
		}
		if (!follow_up(&nd->path))
			break;
	}
	follow_mount(&nd->path);
	nd->inode = nd->path.dentry->d_inode;
	return 0;
}

/* ---- Symbolic links ---- */

int may_follow_link(struct nameidata *nd)
{
	const struct inode *inode;
	const struct inode *parent;
	kuid_t puid;

	if (!READ_ONCE(sysctl_protected_symlinks))
		return 0;

	/* The owner of a link may always follow it. */
	inode = nd->link_inode;
	if (uid_eq(current_fsuid(), inode->i_uid))
		return 0;

	/* Only a sticky world-writable directory is guarded. */
	parent = nd->inode;
	if ((parent->i_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH))
		return 0;

	/* The directory's owner put the link there (or allowed it): follow. */
	puid = parent->i_uid;
	if (uid_valid(puid) && uid_eq(puid, inode->i_uid))
		return 0;

	if (nd->flags & LK_RCU)
		return -ECHILD;

	audit_log_link_denied("follow_link", &nd->stack[0].link);
	return -EACCES;
}

int pick_link(struct nameidata *nd, struct path *link, struct inode *inode, unsigned seq)
{
	struct saved *last;
	int error;

	if (unlikely(nd->total_link_count++ >= MAXSYMLINKS)) {
		path_to_nameidata(link, nd);
		return -ELOOP;
	}
	if (!(nd->flags & LK_RCU)) {
		/* The stack entry and the position each hold the mount. */
		if (link->mnt == nd->path.mnt)
			mntget(link->mnt);
	}
	error = nd_alloc_stack(nd);
	if (unlikely(error)) {
		if (error == -ECHILD) {
			error = unlazy_link(nd, link, seq);
			if (error)
				return error;
			error = nd_alloc_stack(nd);
		}
		if (error) {
			path_put(link);
			return error;
		}
	}

	last = nd->stack + nd->depth++;
	last->link = *link;
	clear_delayed_call(&last->done);
	last->name = nullptr;
	nd->link_inode = inode;
	last->seq = seq;
	return 1;
}

/* The body of the top link, or NULL when following it moved the walk itself. */
const char *get_link(struct nameidata *nd)
{
	struct saved *last = nd->stack + nd->depth - 1;
	struct dentry *dentry = last->link.dentry;
	struct inode *inode = nd->link_inode;
	const char *res;
	int error;

	if (!(nd->flags & LK_RCU)) {
		touch_atime(&last->link);
	} else if (__atime_needs_update(&last->link, inode, true)) {
		if (unlikely(unlazy_walk(nd, nullptr, 0)))
			return err_cast<const char>(ERR_PTR(-ECHILD));
		touch_atime(&last->link);
	}

	error = security_inode_follow_link(dentry, inode, nd->flags & LK_RCU);
	if (unlikely(error))
		return err_cast<const char>(ERR_PTR(error));

	nd->last_type = LAST_BIND;
	res = inode->i_link;
	if (!res) {
		const char *(*get)(struct dentry *, struct inode *, struct delayed_call *);

		get = inode->i_op->get_link;
		if (nd->flags & LK_RCU) {
			res = get(nullptr, inode, &last->done);
			if (res == ERR_PTR(-ECHILD)) {
				if (unlikely(unlazy_walk(nd, nullptr, 0)))
					return err_cast<const char>(ERR_PTR(-ECHILD));
				res = get(dentry, inode, &last->done);
			}
		} else {
			res = get(dentry, inode, &last->done);
		}
		if (IS_ERR_OR_NULL(res))
			return res;
	}
	if (*res == '/') {
		if (!nd->root.mnt)
			set_root(nd);
		if (unlikely(nd_jump_root(nd)))
			return err_cast<const char>(ERR_PTR(-ECHILD));
		while (unlikely(*++res == '/'))
			;
	}
	if (!*res)
		res = nullptr;
	return res;
}

} /* namespace */

/* ---- Walk state ---- */

void set_nameidata(struct nameidata *p, int dfd, struct filename *name)
{
	struct nameidata *old = current->nameidata;

	p->stack = p->internal;
	p->depth = 0;
	p->dfd = dfd;
	p->name = name;
	p->total_link_count = old ? old->total_link_count : 0;
	p->saved = old;
	current->nameidata = p;
}

void restore_nameidata(void)
{
	struct nameidata *now = current->nameidata, *old = now->saved;

	current->nameidata = old;
	if (old)
		old->total_link_count = now->total_link_count;
	if (now->stack != now->internal)
		kfree(now->stack);
}

void path_to_nameidata(const struct path *path, struct nameidata *nd)
{
	if (!(nd->flags & LK_RCU)) {
		dput(nd->path.dentry);
		if (nd->path.mnt != path->mnt)
			mntput(nd->path.mnt);
	}
	nd->path.mnt = path->mnt;
	nd->path.dentry = path->dentry;
}

void put_link(struct nameidata *nd)
{
	struct saved *last = nd->stack + --nd->depth;

	do_delayed_call(&last->done);
	clear_delayed_call(&last->done);
	if (!(nd->flags & LK_RCU))
		path_put(&last->link);
}

void terminate_walk(struct nameidata *nd)
{
	drop_links(nd);
	if (!(nd->flags & LK_RCU)) {
		path_put(&nd->path);
		for (unsigned i = 0; i < nd->depth; i++)
			path_put(&nd->stack[i].link);
		if (nd->root.mnt && !(nd->flags & LK_ROOT)) {
			path_put(&nd->root);
			nd->root.mnt = nullptr;
		}
	} else {
		nd->flags &= ~LK_RCU;
		if (!(nd->flags & LK_ROOT))
			nd->root.mnt = nullptr;
		rcu_read_unlock();
	}
	nd->depth = 0;
}

/*
 * Turn an RCU walk into a reference walk in place: reference the pending
 * links, the position (and dentry, a child of it found under RCU), and the
 * root. On failure whatever could not be referenced is cleared, so that
 * terminate_walk drops exactly what was taken.
 */
int unlazy_walk(struct nameidata *nd, struct dentry *dentry, unsigned seq)
{
	struct dentry *parent = nd->path.dentry;

	BUG_ON(!(nd->flags & LK_RCU));

	nd->flags &= ~LK_RCU;
	if (unlikely(!legitimize_links(nd)))
		goto out2;
	if (unlikely(!legitimize_mnt(nd->path.mnt, nd->m_seq)))
		goto out2;
	if (unlikely(!lockref_get_not_dead(&parent->d_lockref)))
		goto out1;

	if (!dentry) {
		if (unlikely(read_seqcount_retry(&parent->d_seq, nd->seq)))
			goto out;
		BUG_ON(nd->inode != parent->d_inode);
	} else {
		if (!lockref_get_not_dead(&dentry->d_lockref))
			goto out;
		if (unlikely(read_seqcount_retry(&dentry->d_seq, seq)))
			goto drop_dentry;
	}

	if (nd->root.mnt && !(nd->flags & LK_ROOT)) {
		if (unlikely(!legitimize_path(nd, &nd->root, nd->root_seq))) {
			rcu_read_unlock();
			dput(dentry);
			return -ECHILD;
		}
	}

	rcu_read_unlock();
	return 0;

drop_dentry:
	rcu_read_unlock();
	dput(dentry);
	goto drop_root_mnt;
out2:
	nd->path.mnt = nullptr;
out1:
	nd->path.dentry = nullptr;
out:
	rcu_read_unlock();
drop_root_mnt:
	if (!(nd->flags & LK_ROOT))
		nd->root.mnt = nullptr;
	return -ECHILD;
}

int complete_walk(struct nameidata *nd)
{
	struct dentry *dentry;
	int status;

	if (nd->flags & LK_RCU) {
		if (!(nd->flags & LK_ROOT))
			nd->root.mnt = nullptr;
		if (unlikely(unlazy_walk(nd, nullptr, 0)))
			return -ECHILD;
		atomic_long_add(1, &nd_walks_rcu);
	} else {
		atomic_long_add(1, &nd_walks_ref);
	}

	dentry = nd->path.dentry;
	if (likely(!(nd->flags & LK_JUMPED)))
		return 0;
	if (likely(!(dentry->d_flags & D_HAS_WEAK_REVALIDATE_OP)))
		return 0;

	status = dentry->d_op->d_weak_revalidate(dentry, nd->flags);
	if (status > 0)
		return 0;
	if (!status)
		status = -ESTALE;
	return status;
}

const char *path_init(struct nameidata *nd, unsigned flags)
{
	const char *s = nd->name->name;

	nd->last_type = LAST_ROOT;
	nd->flags = flags | LK_JUMPED | LK_PARENT;
	nd->depth = 0;
	/*
	 * Each pass counts its links from where the walk began (the enclosing
	 * walk's count): links an abandoned RCU pass followed are followed
	 * again, and counting them twice would refuse a chain of 40 after a
	 * fallback.
	 */
	nd->total_link_count = nd->saved ? nd->saved->total_link_count : 0;
	if (flags & LK_ROOT) {
		struct dentry *root = nd->root.dentry;
		struct inode *inode = root->d_inode;

		if (*s) {
			if (!d_can_lookup(root))
				return err_cast<const char>(ERR_PTR(-ENOTDIR));
			int retval = inode_permission(inode, MAY_EXEC);
			if (retval)
				return err_cast<const char>(ERR_PTR(retval));
		}
		nd->path = nd->root;
		nd->inode = inode;
		if (flags & LK_RCU) {
			rcu_read_lock();
			nd->seq = raw_read_seqcount_begin(&nd->path.dentry->d_seq);
			nd->root_seq = nd->seq;
			nd->m_seq = read_seqbegin(&mount_lock);
		} else {
			path_get(&nd->path);
		}
		return s;
	}

	nd->root.mnt = nullptr;
	nd->path.mnt = nullptr;
	nd->path.dentry = nullptr;

	nd->m_seq = read_seqbegin(&mount_lock);
	if (*s == '/') {
		if (flags & LK_RCU)
			rcu_read_lock();
		set_root(nd);
		if (likely(!nd_jump_root(nd)))
			return s;
		nd->root.mnt = nullptr;
		rcu_read_unlock();
		return err_cast<const char>(ERR_PTR(-ECHILD));
	}
	if (nd->dfd == AT_FDCWD) {
		if (flags & LK_RCU) {
			struct fs_struct *fs = current->fs;
			unsigned seq;

			rcu_read_lock();
			do {
				seq = read_seqcount_begin(&fs->seq);
				nd->path = fs->pwd;
				nd->inode = nd->path.dentry->d_inode;
				nd->seq = raw_read_seqcount_begin(&nd->path.dentry->d_seq);
			} while (read_seqcount_retry(&fs->seq, seq));
		} else {
			get_fs_pwd(current->fs, &nd->path);
			nd->inode = nd->path.dentry->d_inode;
		}
		return s;
	}

	/* Relative to a directory descriptor. */
	struct fd f = fdget_raw((unsigned int)nd->dfd);
	struct dentry *dentry;

	if (!f.file)
		return err_cast<const char>(ERR_PTR(-EBADF));
	dentry = f.file->f_path.dentry;
	if (*s && unlikely(!d_can_lookup(dentry))) {
		fdput(f);
		return err_cast<const char>(ERR_PTR(-ENOTDIR));
	}
	nd->path = f.file->f_path;
	if (flags & LK_RCU) {
		rcu_read_lock();
		nd->inode = nd->path.dentry->d_inode;
		nd->seq = read_seqcount_begin(&nd->path.dentry->d_seq);
	} else {
		path_get(&nd->path);
		nd->inode = nd->path.dentry->d_inode;
	}
	fdput(f);
	return s;
}

int handle_dots(struct nameidata *nd, int type)
{
	if (type == LAST_DOTDOT) {
		if (!nd->root.mnt)
			set_root(nd);
		if (nd->flags & LK_RCU)
			return follow_dotdot_rcu(nd);
		return follow_dotdot(nd);
	}
	return 0;
}

/*
 * Pass over whatever is mounted on path, automount points and file
 * systems that manage the transit. The caller's mount is the caller's; a
 * mount taken here replaces it in path. 1 on success.
 */
int follow_managed(struct path *path, struct nameidata *nd)
{
	struct vfsmount *mnt = path->mnt;
	unsigned managed;
	bool need_mntput = false;
	int ret = 0;

	while (managed = READ_ONCE(path->dentry->d_flags), managed &= D_MANAGED_DENTRY,
	       unlikely(managed != 0)) {
		if (managed & D_MANAGE_TRANSIT) {
			BUG_ON(!path->dentry->d_op);
			BUG_ON(!path->dentry->d_op->d_manage);
			ret = path->dentry->d_op->d_manage(path->dentry, false);
			if (ret < 0)
				break;
		}

		if (managed & D_MOUNTED) {
			struct vfsmount *mounted = lookup_mnt(path);

			if (mounted) {
				dput(path->dentry);
				if (need_mntput)
					mntput(path->mnt);
				path->mnt = mounted;
				path->dentry = dget(mounted->mnt_root);
				need_mntput = true;
				continue;
			}
			/* Unmounted meanwhile: D_MOUNTED goes once the last mount has. */
		}

		if (managed & D_NEED_AUTOMOUNT) {
			ret = follow_automount(path, nd, &need_mntput);
			if (ret < 0)
				break;
			continue;
		}
		break;
	}

	if (need_mntput && path->mnt == mnt)
		mntput(path->mnt);
	if (ret == -EISDIR || !ret)
		ret = 1;
	if (need_mntput)
		nd->flags |= LK_JUMPED;
	if (unlikely(ret < 0))
		path_put_conditional(path, nd);
	return ret;
}

int lookup_fast(struct nameidata *nd, struct path *path, struct inode **inode, unsigned *seqp)
{
	struct vfsmount *mnt = nd->path.mnt;
	struct dentry *dentry, *parent = nd->path.dentry;
	int status = 1;
	int err;

	if (nd->flags & LK_RCU) {
		unsigned seq;
		bool negative;

		dentry = __d_lookup_rcu(parent, &nd->last, &seq);
		if (unlikely(!dentry)) {
			if (unlazy_walk(nd, nullptr, 0))
				return -ECHILD;
			return 0;
		}

		/* Inode and negativity are good only if d_seq says nothing moved. */
		*inode = d_backing_inode(dentry);
		negative = d_is_negative(dentry);
		if (unlikely(read_seqcount_retry(&dentry->d_seq, seq)))
			return -ECHILD;

		/* The parent must still be where the walk found it. */
		if (unlikely(read_seqcount_retry(&parent->d_seq, nd->seq)))
			return -ECHILD;

		*seqp = seq;
		status = d_revalidate(dentry, nd->flags);
		if (likely(status > 0)) {
			if (unlikely(negative))
				return -ENOENT;
			path->mnt = mnt;
			path->dentry = dentry;
			if (likely(__follow_mount_rcu(nd, path, inode, seqp)))
				return 1;
		}
		if (unlikely(unlazy_walk(nd, dentry, seq)))
			return -ECHILD;
		if (unlikely(status == -ECHILD))
			/* we'd been told to redo it in non-rcu mode */
			status = d_revalidate(dentry, nd->flags);
	} else {
		dentry = __d_lookup(parent, &nd->last);
		if (unlikely(!dentry))
			return 0;
		status = d_revalidate(dentry, nd->flags);
	}
	if (unlikely(status <= 0)) {
		if (!status)
			d_invalidate(dentry);
		dput(dentry);
		return status;
	}
	if (unlikely(d_is_negative(dentry))) {
		dput(dentry);
		return -ENOENT;
	}

	path->mnt = mnt;
	path->dentry = dentry;
	err = follow_managed(path, nd);
	if (likely(err > 0))
		*inode = d_backing_inode(path->dentry);
	return err;
}

/* A cache miss: ask the file system, under the directory's i_rwsem shared. */
struct dentry *lookup_slow(const struct qstr *name, struct dentry *dir, unsigned int flags)
{
	struct dentry *dentry = err_cast<struct dentry>(ERR_PTR(-ENOENT)), *old;
	struct inode *inode = dir->d_inode;
	DECLARE_SWAIT_QUEUE_HEAD(wq);

	down_read(&inode->i_rwsem);
	if (unlikely(inode->i_flags & IFL_DEAD))
		goto out;
again:
	dentry = d_alloc_parallel(dir, name, &wq);
	if (IS_ERR(dentry))
		goto out;
	if (unlikely(!d_in_lookup(dentry))) {
		/* Another task finished the lookup while we waited. */
		if ((dentry->d_flags & D_HAS_REVALIDATE_OP) && !(flags & LK_NO_REVAL)) {
			int error = d_revalidate(dentry, flags);

			if (unlikely(error <= 0)) {
				if (!error) {
					d_invalidate(dentry);
					dput(dentry);
					goto again;
				}
				dput(dentry);
				dentry = err_cast<struct dentry>(ERR_PTR(error));
			}
		}
	} else {
		old = inode->i_op->lookup(inode, dentry, flags);
		d_lookup_done(dentry);
		if (unlikely(old)) {
			dput(dentry);
			dentry = old;
		}
	}
out:
	up_read(&inode->i_rwsem);
	return dentry;
}

int should_follow_link(struct nameidata *nd, struct path *link, int follow, struct inode *inode,
		       unsigned seq)
{
	if (likely(!d_is_symlink(link->dentry)))
		return 0;
	if (!follow)
		return 0;
	/* The link must still be what the walk found. */
	if (nd->flags & LK_RCU) {
		if (read_seqcount_retry(&link->dentry->d_seq, seq))
			return -ECHILD;
	}
	return pick_link(nd, link, inode, seq);
}

/*
 * The common step of an RCU walk, done in place: nd->last names a cached
 * dentry of one of the wanted types (D_TYPE_* bits of want) with no
 * revalidation, nothing mounted on it and nothing managing it, and both
 * it and its parent are unchanged since the walk saw them. The walk moves
 * onto it and true is returned; anything else leaves nd as it was for
 * walk_component, which handles every case.
 */
static inline bool step_rcu(struct nameidata *nd, unsigned int (*want)(unsigned int type))
{
	struct dentry *parent = nd->path.dentry;
	struct dentry *dentry;
	struct inode *inode;
	unsigned int dflags;
	unsigned seq;

	dentry = __d_lookup_rcu(parent, &nd->last, &seq);
	if (unlikely(!dentry))
		return false;
	dflags = READ_ONCE(dentry->d_flags);
	inode = dentry->d_inode;
	if (unlikely(dflags & (D_HAS_REVALIDATE_OP | D_MANAGED_DENTRY)) || unlikely(!want(dflags & D_TYPE_MASK)))
		return false;
	if (unlikely(read_seqcount_retry(&dentry->d_seq, seq)) ||
	    unlikely(read_seqcount_retry(&parent->d_seq, nd->seq)))
		return false;
	nd->path.dentry = dentry;
	nd->inode = inode;
	nd->seq = seq;
	return true;
}

/* A directory the walk can go on through. */
static inline unsigned int want_directory(unsigned int type)
{
	return type == D_TYPE_DIRECTORY;
}

/* The last component, not followed any further: anything but a miss or a link. */
static inline unsigned int want_final(unsigned int type)
{
	return type != 0 && type != D_TYPE_SYMLINK;
}

int walk_component(struct nameidata *nd, int flags)
{
	struct path path;
	struct inode *inode;
	unsigned seq;
	int err;

	if (unlikely(nd->last_type != LAST_NORM)) {
		err = handle_dots(nd, nd->last_type);
		if (flags & WALK_PUT)
			put_link(nd);
		return err;
	}
	err = lookup_fast(nd, &path, &inode, &seq);
	if (unlikely(err <= 0)) {
		if (err < 0)
			return err;
		path.dentry = lookup_slow(&nd->last, nd->path.dentry, nd->flags);
		if (IS_ERR(path.dentry))
			return (int)PTR_ERR(path.dentry);

		path.mnt = nd->path.mnt;
		err = follow_managed(&path, nd);
		if (unlikely(err < 0))
			return err;

		if (unlikely(d_is_negative(path.dentry))) {
			path_to_nameidata(&path, nd);
			return -ENOENT;
		}

		seq = 0;	/* we are already out of RCU mode */
		inode = d_backing_inode(path.dentry);
	}

	if (flags & WALK_PUT)
		put_link(nd);
	err = should_follow_link(nd, &path, flags & WALK_GET, inode, seq);
	if (unlikely(err))
		return err;
	path_to_nameidata(&path, nd);
	nd->inode = inode;
	nd->seq = seq;
	return 0;
}

/*
 * Walk every component but the last, following links met on the way. On
 * return nd->last and nd->last_type describe the last component.
 */
int link_path_walk(const char *name, struct nameidata *nd)
{
	int err;

	while (*name == '/')
		name++;
	if (!*name)
		return 0;

	for (;;) {
		u64 hash_len;
		int type;

		err = may_lookup(nd);
		if (err)
			return err;

		hash_len = hash_name(nd->path.dentry, name);

		type = LAST_NORM;
		if (name[0] == '.') {
			switch (hashlen_len(hash_len)) {
			case 2:
				if (name[1] == '.') {
					type = LAST_DOTDOT;
					nd->flags |= LK_JUMPED;
				}
				break;
			case 1:
				type = LAST_DOT;
			}
		}
		if (likely(type == LAST_NORM)) {
			struct dentry *parent = nd->path.dentry;

			nd->flags &= ~LK_JUMPED;
			if (unlikely(parent->d_flags & D_HAS_HASH_OP)) {
				struct qstr this_name;

				this_name.hash_len = hash_len;
				this_name.name = reinterpret_cast<const unsigned char *>(name);
				err = parent->d_op->d_hash(parent, &this_name);
				if (err < 0)
					return err;
				hash_len = this_name.hash_len;
				name = reinterpret_cast<const char *>(this_name.name);
			}
		}

		nd->last.hash_len = hash_len;
		nd->last.name = reinterpret_cast<const unsigned char *>(name);
		nd->last_type = type;

		name += hashlen_len(hash_len);
		if (!*name)
			goto OK;
		/* A "/" follows: skip it and any more of them. */
		do {
			name++;
		} while (unlikely(*name == '/'));
		if (unlikely(!*name)) {
OK:
			/* The last component of the whole name, or of a trailing link. */
			if (!nd->depth)
				return 0;
			name = nd->stack[nd->depth - 1].name;
			if (!name)
				return 0;
			/* The last component of a nested link: step on and pop it. */
			err = walk_component(nd, WALK_GET | WALK_PUT);
		} else if (likely(nd->flags & LK_RCU) && likely(type == LAST_NORM) &&
			   likely(step_rcu(nd, want_directory))) {
			/* Onto a plain directory: nothing more to check. */
			continue;
		} else {
			err = walk_component(nd, WALK_GET);
		}
		if (err < 0)
			return err;

		if (err) {
			const char *s = get_link(nd);

			if (IS_ERR(s))
				return (int)PTR_ERR(s);
			err = 0;
			if (unlikely(!s)) {
				/* The link jumped (or was empty): done with it. */
				put_link(nd);
			} else {
				nd->stack[nd->depth - 1].name = name;
				name = s;
				continue;
			}
		}
		if (unlikely(!d_can_lookup(nd->path.dentry))) {
			if (nd->flags & LK_RCU) {
				if (unlazy_walk(nd, nullptr, 0))
					return -ECHILD;
			}
			return -ENOTDIR;
		}
	}
}

const char *trailing_symlink(struct nameidata *nd)
{
	const char *s;
	int error = may_follow_link(nd);

	if (unlikely(error))
		return err_cast<const char>(ERR_PTR(error));
	nd->flags |= LK_PARENT;
	nd->stack[0].name = nullptr;
	s = get_link(nd);
	return s ? s : "";
}

namespace {

int lookup_last(struct nameidata *nd)
{
	if (nd->last_type == LAST_NORM && nd->last.name[nd->last.len])
		nd->flags |= LK_FOLLOW | LK_DIRECTORY;

	nd->flags &= ~LK_PARENT;
	if (likely(nd->flags & LK_RCU) && likely(nd->last_type == LAST_NORM) && likely(!nd->depth) &&
	    likely(step_rcu(nd, want_final)))
		return 0;
	return walk_component(nd, (nd->flags & LK_FOLLOW) ? (nd->depth ? WALK_PUT | WALK_GET : WALK_GET) : 0);
}

int path_parentat(struct nameidata *nd, unsigned flags, struct path *parent)
{
	const char *s = path_init(nd, flags);
	int err;

	if (IS_ERR(s))
		return (int)PTR_ERR(s);
	err = link_path_walk(s, nd);
	if (!err)
		err = complete_walk(nd);
	if (!err) {
		*parent = nd->path;
		nd->path.mnt = nullptr;
		nd->path.dentry = nullptr;
	}
	terminate_walk(nd);
	return err;
}

/*
 * The last component of a mount-point lookup: no revalidation (umount
 * must reach a mount point even when its file system refuses it).
 */
int mountpoint_last(struct nameidata *nd, struct path *path)
{
	int error = 0;
	struct dentry *dentry;
	struct dentry *dir = nd->path.dentry;

	/* If we're in rcuwalk, drop out of it to handle last component */
	if (nd->flags & LK_RCU) {
		if (unlazy_walk(nd, nullptr, 0))
			return -ECHILD;
	}

	nd->flags &= ~LK_PARENT;

	if (unlikely(nd->last_type != LAST_NORM)) {
		error = handle_dots(nd, nd->last_type);
		if (error)
			return error;
		dentry = dget(nd->path.dentry);
	} else {
		dentry = d_lookup(dir, &nd->last);
		if (!dentry) {
			/* No cached dentry: ask the file system without revalidation. */
			dentry = lookup_slow(&nd->last, dir, nd->flags | LK_NO_REVAL);
			if (IS_ERR(dentry))
				return (int)PTR_ERR(dentry);
		}
	}
	if (d_is_negative(dentry)) {
		dput(dentry);
		return -ENOENT;
	}
	if (nd->depth)
		put_link(nd);
	path->dentry = dentry;
	path->mnt = nd->path.mnt;
	error = should_follow_link(nd, path, nd->flags & LK_FOLLOW, d_backing_inode(dentry), 0);
	if (unlikely(error))
		return error;
	mntget(path->mnt);
	follow_mount(path);
	return 0;
}

int path_mountpoint(struct nameidata *nd, unsigned flags, struct path *path)
{
	const char *s = path_init(nd, flags);
	int err;

	if (IS_ERR(s))
		return (int)PTR_ERR(s);
	while (!(err = link_path_walk(s, nd)) && (err = mountpoint_last(nd, path)) > 0) {
		s = trailing_symlink(nd);
		if (IS_ERR(s)) {
			err = (int)PTR_ERR(s);
			break;
		}
	}
	terminate_walk(nd);
	return err;
}

} /* namespace */

int path_lookupat(struct nameidata *nd, unsigned flags, struct path *path)
{
	const char *s = path_init(nd, flags);
	int err;

	if (IS_ERR(s))
		return (int)PTR_ERR(s);
	while (!(err = link_path_walk(s, nd)) && ((err = lookup_last(nd)) > 0)) {
		s = trailing_symlink(nd);
		if (IS_ERR(s)) {
			err = (int)PTR_ERR(s);
			break;
		}
	}
	if (!err)
		err = complete_walk(nd);

	if (!err && nd->flags & LK_DIRECTORY)
		if (!d_can_lookup(nd->path.dentry))
			err = -ENOTDIR;
	if (!err) {
		*path = nd->path;
		nd->path.mnt = nullptr;
		nd->path.dentry = nullptr;
	}
	terminate_walk(nd);
	return err;
}

int filename_lookup(int dfd, struct filename *name, unsigned flags, struct path *path,
		    struct path *root)
{
	int retval;
	struct nameidata nd;

	if (IS_ERR(name))
		return (int)PTR_ERR(name);
	if (unlikely(root)) {
		nd.root = *root;
		flags |= LK_ROOT;
	}
	set_nameidata(&nd, dfd, name);
	retval = path_lookupat(&nd, flags | LK_RCU, path);
	if (unlikely(retval == -ECHILD))
		retval = path_lookupat(&nd, flags, path);
	if (unlikely(retval == -ESTALE))
		retval = path_lookupat(&nd, flags | LK_REVAL, path);

	if (!retval)
		audit_inode(name, path->dentry, flags & LK_PARENT ? AUDIT_INODE_PARENT : 0);
	restore_nameidata();
	putname(name);
	return retval;
}

struct filename *filename_parentat(int dfd, struct filename *name, unsigned int flags,
				  struct path *parent, struct qstr *last, int *type)
{
	int retval;
	struct nameidata nd;

	if (IS_ERR(name))
		return name;
	set_nameidata(&nd, dfd, name);
	retval = path_parentat(&nd, flags | LK_RCU, parent);
	if (unlikely(retval == -ECHILD))
		retval = path_parentat(&nd, flags, parent);
	if (unlikely(retval == -ESTALE))
		retval = path_parentat(&nd, flags | LK_REVAL, parent);
	if (likely(!retval)) {
		*last = nd.last;
		*type = nd.last_type;
		audit_inode(name, parent->dentry, AUDIT_INODE_PARENT);
	} else {
		putname(name);
		name = err_cast<struct filename>(ERR_PTR(retval));
	}
	restore_nameidata();
	return name;
}

int filename_mountpoint(int dfd, struct filename *name, struct path *path, unsigned int flags)
{
	struct nameidata nd;
	int error;

	if (IS_ERR(name))
		return (int)PTR_ERR(name);
	set_nameidata(&nd, dfd, name);
	error = path_mountpoint(&nd, flags | LK_RCU, path);
	if (unlikely(error == -ECHILD))
		error = path_mountpoint(&nd, flags, path);
	if (unlikely(error == -ESTALE))
		error = path_mountpoint(&nd, flags | LK_REVAL, path);
	if (!error)
		audit_inode(name, path->dentry, 0);
	restore_nameidata();
	putname(name);
	return error;
}

/* ---- Entry points ---- */

extern "C" void path_get(const struct path *path)
{
	mntget(path->mnt);
	dget(path->dentry);
}
EXPORT_SYMBOL(path_get);

extern "C" void path_put(const struct path *path)
{
	dput(path->dentry);
	if (path->mnt)
		mntput(path->mnt);
}
EXPORT_SYMBOL(path_put);

extern "C" int kern_path(const char *name, unsigned int flags, struct path *path)
{
	return filename_lookup(AT_FDCWD, getname_kernel(name), flags, path, nullptr);
}
EXPORT_SYMBOL(kern_path);

extern "C" int user_path_at_empty(int dfd, const char __user *name, unsigned int flags,
				  struct path *path, int *empty)
{
	return filename_lookup(dfd, getname_flags(name, (int)flags, empty), flags, path, nullptr);
}
EXPORT_SYMBOL(user_path_at_empty);

extern "C" int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name,
			       unsigned int flags, struct path *path)
{
	struct path root = { mnt, dentry };

	/* the first argument of filename_lookup() is ignored with root */
	return filename_lookup(AT_FDCWD, getname_kernel(name), flags, path, &root);
}
EXPORT_SYMBOL(vfs_path_lookup);

extern "C" int kern_path_mountpoint(int dfd, const char *name, struct path *path,
				    unsigned int flags)
{
	return filename_mountpoint(dfd, getname_kernel(name), path, flags);
}
EXPORT_SYMBOL(kern_path_mountpoint);

extern "C" int user_path_mountpoint_at(int dfd, const char __user *name, unsigned int flags,
				       struct path *path)
{
	return filename_mountpoint(dfd, getname_flags(name, 0, nullptr), path, flags);
}
EXPORT_SYMBOL(user_path_mountpoint_at);

/*
 * A cached dentry of name in dir, revalidated; NULL when there is none (or
 * the file system refused the cached one).
 */
struct dentry *lookup_dcache(const struct qstr *name, struct dentry *dir, unsigned int flags)
{
	struct dentry *dentry = d_lookup(dir, name);

	if (dentry) {
		int error = d_revalidate(dentry, flags);

		if (unlikely(error <= 0)) {
			if (!error)
				d_invalidate(dentry);
			dput(dentry);
			return err_cast<struct dentry>(ERR_PTR(error));
		}
	}
	return dentry;
}

namespace {

/* The directory is locked: call its lookup on a dentry made for the name. */
struct dentry *lookup_real(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct dentry *old;

	if (unlikely(dir->i_flags & IFL_DEAD)) {
		dput(dentry);
		return err_cast<struct dentry>(ERR_PTR(-ENOENT));
	}
	old = dir->i_op->lookup(dir, dentry, flags);
	if (unlikely(old)) {
		dput(dentry);
		dentry = old;
	}
	return dentry;
}

} /* namespace */

struct dentry *__lookup_hash(const struct qstr *name, struct dentry *base, unsigned int flags)
{
	struct dentry *dentry = lookup_dcache(name, base, flags);

	if (dentry)
		return dentry;

	dentry = d_alloc(base, name);
	if (unlikely(!dentry))
		return err_cast<struct dentry>(ERR_PTR(-ENOMEM));

	return lookup_real(base->d_inode, dentry, flags);
}

namespace {

/*
 * The checks of a hashed component that holds no "/" or zero byte: it is
 * not empty, ".", or ".."; the file system may want its own hash (case
 * folding, ...).
 */
int check_component(struct dentry *base, struct qstr *this_name)
{
	const unsigned char *name = this_name->name;
	unsigned int len = this_name->len;

	if (!len)
		return -EACCES;
	if (unlikely(name[0] == '.')) {
		if (len < 2 || (len == 2 && name[1] == '.'))
			return -EACCES;
	}
	if (base->d_flags & D_HAS_HASH_OP) {
		int err = base->d_op->d_hash(base, this_name);

		if (err < 0)
			return err;
	}
	return 0;
}

/* Hash and check one component given as a string and a length, short of the search permission. */
int lookup_one_len_name(const char *name, struct dentry *base, int len, struct qstr *this_name)
{
	this_name->name = reinterpret_cast<const unsigned char *>(name);
	this_name->len = (u32)len;
	this_name->hash = full_name_hash(base, name, (unsigned int)len);
	if (name_has_slash_or_nul(name, (unsigned int)len))
		return -EACCES;
	return check_component(base, this_name);
}

/* The component's checks, the search permission in base last. */
int lookup_one_len_common(const char *name, struct dentry *base, int len, struct qstr *this_name)
{
	int err = lookup_one_len_name(name, base, len, this_name);

	return err ? err : inode_permission(base->d_inode, MAY_EXEC);
}

/*
 * The locked lookup of a component whose checks gave err: the search
 * permission in base checked unless the caller has done it.
 */
struct dentry *lookup_checked_locked(struct dentry *base, const struct qstr *this_name, int err,
				     bool searchable)
{
	WARN_ON_ONCE(!rwsem_is_locked(&base->d_inode->i_rwsem));

	if (!err && !searchable)
		err = inode_permission(base->d_inode, MAY_EXEC);
	if (err)
		return err_cast<struct dentry>(ERR_PTR(err));

	return __lookup_hash(this_name, base, 0);
}

} /* namespace */

struct dentry *lookup_one_string(const char *name, struct dentry *base, bool searchable)
{
	struct qstr this_name;
	int err;

	/* One pass finds the end and the hash; a "/" ends the component before the string. */
	this_name.name = reinterpret_cast<const unsigned char *>(name);
	this_name.hash_len = hash_name(base, name);
	err = name[this_name.len] ? -EACCES : check_component(base, &this_name);
	return lookup_checked_locked(base, &this_name, err, searchable);
}

extern "C" struct dentry *lookup_one_len(const char *name, struct dentry *base, int len)
{
	struct qstr this_name;
	int err = lookup_one_len_name(name, base, len, &this_name);

	return lookup_checked_locked(base, &this_name, err, false);
}
EXPORT_SYMBOL(lookup_one_len);

extern "C" struct dentry *lookup_one_len_unlocked(const char *name, struct dentry *base, int len)
{
	struct qstr this_name;
	struct dentry *ret;
	int err;

	err = lookup_one_len_common(name, base, len, &this_name);
	if (err)
		return err_cast<struct dentry>(ERR_PTR(err));

	ret = lookup_dcache(&this_name, base, 0);
	if (!ret)
		ret = lookup_slow(&this_name, base, 0);
	return ret;
}
EXPORT_SYMBOL(lookup_one_len_unlocked);

extern "C" struct dentry *kern_path_locked(const char *name, struct path *path)
{
	struct filename *filename;
	struct dentry *d;
	struct qstr last;
	int type;

	filename = filename_parentat(AT_FDCWD, getname_kernel(name), 0, path, &last, &type);
	if (IS_ERR(filename))
		return err_cast<struct dentry>(filename);
	if (unlikely(type != LAST_NORM)) {
		path_put(path);
		putname(filename);
		return err_cast<struct dentry>(ERR_PTR(-EINVAL));
	}
	down_write(&path->dentry->d_inode->i_rwsem);
	d = __lookup_hash(&last, path->dentry, 0);
	if (IS_ERR(d)) {
		up_write(&path->dentry->d_inode->i_rwsem);
		path_put(path);
	}
	putname(filename);
	return d;
}

/*
 * A negative dentry for the last component of name, the parent locked
 * exclusively and write access to its mount held; or an error pointer
 * with nothing held.
 */
struct dentry *filename_create(int dfd, struct filename *name, struct path *path,
			       unsigned int lookup_flags)
{
	struct dentry *dentry = err_cast<struct dentry>(ERR_PTR(-EEXIST));
	struct qstr last;
	int type;
	int err2 = 0;
	int error;
	bool is_dir = (lookup_flags & LK_DIRECTORY);

	/* Only LK_REVAL matters here; LK_DIRECTORY tells that a trailing slash is allowed. */
	lookup_flags &= LK_REVAL;

	name = filename_parentat(dfd, name, lookup_flags, path, &last, &type);
	if (IS_ERR(name))
		return err_cast<struct dentry>(name);

	/* Yucky last component or no last component at all? (foo/., foo/.., /////) */
	if (unlikely(type != LAST_NORM))
		goto out;

	/* Take write access now, but report its failure only once the name is known to be new. */
	err2 = mnt_want_write(path->mnt);
	/* Do the final lookup. */
	lookup_flags |= LK_CREATE | LK_EXCL;
	down_write(&path->dentry->d_inode->i_rwsem);
	dentry = __lookup_hash(&last, path->dentry, lookup_flags);
	if (IS_ERR(dentry))
		goto unlock;

	error = -EEXIST;
	if (d_is_positive(dentry))
		goto fail;

	/* A trailing slash is an error unless creating a directory. */
	if (unlikely(!is_dir && last.name[last.len])) {
		error = -ENOENT;
		goto fail;
	}
	if (unlikely(err2)) {
		error = err2;
		goto fail;
	}
	putname(name);
	return dentry;
fail:
	dput(dentry);
	dentry = err_cast<struct dentry>(ERR_PTR(error));
unlock:
	up_write(&path->dentry->d_inode->i_rwsem);
	if (!err2)
		mnt_drop_write(path->mnt);
out:
	path_put(path);
	putname(name);
	return dentry;
}

extern "C" struct dentry *kern_path_create(int dfd, const char *pathname, struct path *path,
					   unsigned int lookup_flags)
{
	return filename_create(dfd, getname_kernel(pathname), path, lookup_flags);
}
EXPORT_SYMBOL(kern_path_create);

extern "C" void done_path_create(struct path *path, struct dentry *dentry)
{
	dput(dentry);
	up_write(&path->dentry->d_inode->i_rwsem);
	mnt_drop_write(path->mnt);
	path_put(path);
}
EXPORT_SYMBOL(done_path_create);

extern "C" struct dentry *user_path_create(int dfd, const char __user *pathname,
					   struct path *path, unsigned int lookup_flags)
{
	return filename_create(dfd, getname_flags(pathname, 0, nullptr), path, lookup_flags);
}
EXPORT_SYMBOL(user_path_create);

/* ---- Mount crossing for everyone ---- */

extern "C" int follow_up(struct path *path)
{
	struct mount *mnt = real_mount(path->mnt);
	struct mount *parent;
	struct dentry *mountpoint;

	read_seqlock_excl(&mount_lock);
	parent = mnt->mnt_parent;
	if (parent == mnt) {
		read_sequnlock_excl(&mount_lock);
		return 0;
	}
	mntget(&parent->mnt);
	mountpoint = dget(mnt->mnt_mountpoint);
	read_sequnlock_excl(&mount_lock);
	dput(path->dentry);
	path->dentry = mountpoint;
	mntput(path->mnt);
	path->mnt = &parent->mnt;
	return 1;
}
EXPORT_SYMBOL(follow_up);

extern "C" int follow_down_one(struct path *path)
{
	struct vfsmount *mounted = lookup_mnt(path);

	if (mounted) {
		dput(path->dentry);
		mntput(path->mnt);
		path->mnt = mounted;
		path->dentry = dget(mounted->mnt_root);
		return 1;
	}
	return 0;
}
EXPORT_SYMBOL(follow_down_one);

void follow_mount(struct path *path)
{
	while (d_mountpoint(path->dentry)) {
		struct vfsmount *mounted = lookup_mnt(path);

		if (!mounted)
			break;
		dput(path->dentry);
		mntput(path->mnt);
		path->mnt = mounted;
		path->dentry = dget(mounted->mnt_root);
	}
}

/* Like follow_mount, honouring a file system that manages the transit; no automounts. */
extern "C" int follow_down(struct path *path)
{
	unsigned managed;
	int ret;

	while (managed = READ_ONCE(path->dentry->d_flags), unlikely(managed & D_MANAGED_DENTRY)) {
		if (managed & D_MANAGE_TRANSIT) {
			BUG_ON(!path->dentry->d_op);
			BUG_ON(!path->dentry->d_op->d_manage);
			ret = path->dentry->d_op->d_manage(path->dentry, false);
			if (ret < 0)
				return ret == -EISDIR ? 0 : ret;
		}

		if (managed & D_MOUNTED) {
			struct vfsmount *mounted = lookup_mnt(path);

			if (!mounted)
				break;
			dput(path->dentry);
			mntput(path->mnt);
			path->mnt = mounted;
			path->dentry = dget(mounted->mnt_root);
			continue;
		}
		break;
	}
	return 0;
}
EXPORT_SYMBOL(follow_down);

/* A link body that is a place, not a text (a descriptor link): move the walk there. */
extern "C" void nd_jump_link(struct path *path)
{
	struct nameidata *nd = current->nameidata;

	path_put(&nd->path);
	nd->path = *path;
	nd->inode = nd->path.dentry->d_inode;
	nd->flags |= LK_JUMPED;
}

extern "C" int path_pts(struct path *path)
{
	/* From the parent of path to its child "pts" and onto what is mounted there. */
	struct dentry *child, *parent;
	struct qstr this_name;
	int ret;

	ret = path_parent_directory(path);
	if (ret)
		return ret;

	parent = path->dentry;
	this_name.name = reinterpret_cast<const unsigned char *>("pts");
	this_name.len = 3;
	this_name.hash = 0;
	child = d_hash_and_lookup(parent, &this_name);
	if (IS_ERR_OR_NULL(child))
		return -ENOENT;

	path->dentry = child;
	dput(parent);
	follow_mount(path);
	return 0;
}

/* ---- Locking two directories for a rename ---- */

extern "C" struct dentry *lock_rename(struct dentry *p1, struct dentry *p2)
{
	struct dentry *p;

	if (p1 == p2) {
		down_write(&p1->d_inode->i_rwsem);
		return nullptr;
	}

	mutex_lock(&p1->d_inode->i_sb->s_vfs_rename_mutex);

	p = d_ancestor(p2, p1);
	if (p) {
		down_write(&p2->d_inode->i_rwsem);
		down_write(&p1->d_inode->i_rwsem);
		return p;
	}

	p = d_ancestor(p1, p2);
	if (p) {
		down_write(&p1->d_inode->i_rwsem);
		down_write(&p2->d_inode->i_rwsem);
		return p;
	}

	down_write(&p1->d_inode->i_rwsem);
	down_write(&p2->d_inode->i_rwsem);
	return nullptr;
}
EXPORT_SYMBOL(lock_rename);

extern "C" void unlock_rename(struct dentry *p1, struct dentry *p2)
{
	up_write(&p1->d_inode->i_rwsem);
	if (p1 != p2) {
		up_write(&p2->d_inode->i_rwsem);
		mutex_unlock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
	}
}
EXPORT_SYMBOL(unlock_rename);
