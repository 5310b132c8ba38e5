/*
 * File handles in and out of the dentry cache: an inode is encoded by its
 * file system (or as inode number and generation), and a handle decoded to
 * a dentry that may stand disconnected from the tree; reconnection asks
 * each directory on the way for its parent and finds its name there, so
 * that the result can be named from its file system's root.
 */
#include <varno/exportfs.h>
#include <varno/fs.h>
#include <varno/dcache.h>
#include <varno/namei.h>
#include <varno/libfs.h>
#include <varno/mount.h>
#include <varno/path.h>
#include <varno/stat.h>
#include <varno/file.h>
#include <varno/cred.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/bug.h>
#include <varno/err.h>

static int get_name(const struct path *path, char *name, struct dentry *child);

static int exportfs_get_name(struct vfsmount *mnt, struct dentry *dir, char *name, struct dentry *child)
{
	const struct export_operations *nop = dir->d_sb->s_export_op;
	struct path path = { .mnt = mnt, .dentry = dir };

	if (nop->get_name)
		return nop->get_name(dir, name, child);
	return get_name(&path, name, child);
}

/* result if acceptable, else an acceptable alias of its inode (result dropped), else NULL. */
static struct dentry *find_acceptable_alias(struct dentry *result,
					    int (*acceptable)(void *context, struct dentry *dentry),
					    void *context)
{
	struct dentry *dentry, *toput = nullptr;
	struct inode *inode;

	if (acceptable(context, result))
		return result;

	inode = result->d_inode;
	spin_lock(&inode->i_lock);
	hlist_for_each_entry(dentry, &inode->i_dentry, d_u.d_alias) {
		dget(dentry);
		spin_unlock(&inode->i_lock);
		if (toput)
			dput(toput);
		if (dentry != result && acceptable(context, dentry)) {
			dput(result);
			return dentry;
		}
		spin_lock(&inode->i_lock);
		toput = dentry;
	}
	spin_unlock(&inode->i_lock);

	if (toput)
		dput(toput);
	return nullptr;
}

/* Whether dentry's parents reach a connected ancestor. */
static bool dentry_connected(struct dentry *dentry)
{
	dget(dentry);
	while (dentry->d_flags & D_DISCONNECTED) {
		struct dentry *parent = dget_parent(dentry);

		dput(dentry);
		if (dentry == parent) {
			dput(parent);
			return false;
		}
		dentry = parent;
	}
	dput(dentry);
	return true;
}

static void clear_disconnected(struct dentry *dentry)
{
	dget(dentry);
	while (dentry->d_flags & D_DISCONNECTED) {
		struct dentry *parent = dget_parent(dentry);

		WARN_ON_ONCE(IS_ROOT(dentry));

		spin_lock(&dentry->d_lock);
		dentry->d_flags &= ~D_DISCONNECTED;
		spin_unlock(&dentry->d_lock);

		dput(dentry);
		dentry = parent;
	}
	dput(dentry);
}

/*
 * Reconnects the top of a disconnected piece to its parent: the parent
 * (referenced) to continue from, NULL when someone else connected it
 * meanwhile, or an error.
 */
static struct dentry *reconnect_one(struct vfsmount *mnt, struct dentry *dentry, char *nbuf)
{
	struct dentry *parent;
	struct dentry *tmp;
	int err;

	parent = (struct dentry *)ERR_PTR(-EACCES);
	inode_lock(dentry->d_inode);
	if (mnt->mnt_sb->s_export_op->get_parent)
		parent = mnt->mnt_sb->s_export_op->get_parent(dentry);
	inode_unlock(dentry->d_inode);

	if (IS_ERR(parent))
		return parent;

	err = exportfs_get_name(mnt, parent, nbuf, dentry);
	if (err == -ENOENT)
		goto out_reconnected;
	if (err)
		goto out_err;
	tmp = lookup_one_len_unlocked(nbuf, parent, strlen(nbuf));
	if (IS_ERR(tmp)) {
		err = PTR_ERR(tmp);
		goto out_err;
	}
	if (tmp != dentry) {
		/* Renamed since its name was read: that looked it up, so it is connected. */
		dput(tmp);
		goto out_reconnected;
	}
	dput(tmp);
	if (IS_ROOT(dentry)) {
		err = -ESTALE;
		goto out_err;
	}
	return parent;

out_err:
	dput(parent);
	return (struct dentry *)ERR_PTR(err);
out_reconnected:
	dput(parent);
	if (!dentry_connected(dentry))
		return (struct dentry *)ERR_PTR(-ESTALE);
	return nullptr;
}

static int reconnect_path(struct vfsmount *mnt, struct dentry *target_dir, char *nbuf)
{
	struct dentry *dentry, *parent;

	dentry = dget(target_dir);

	while (dentry->d_flags & D_DISCONNECTED) {
		BUG_ON(dentry == mnt->mnt_sb->s_root);

		if (IS_ROOT(dentry))
			parent = reconnect_one(mnt, dentry, nbuf);
		else
			parent = dget_parent(dentry);

		if (!parent)
			break;
		dput(dentry);
		if (IS_ERR(parent))
			return PTR_ERR(parent);
		dentry = parent;
	}
	dput(dentry);
	clear_disconnected(target_dir);
	return 0;
}

struct getdents_callback {
	struct dir_context ctx;
	char *name;		/* the name found, with its terminator */
	u64 ino;		/* the inode number looked for */
	int found;
	int sequence;		/* entries seen: a pass that adds none ends the search */
};

static int filldir_one(struct dir_context *ctx, const char *name, int len, loff_t, u64 ino, unsigned int)
{
	struct getdents_callback *buf = container_of(ctx, struct getdents_callback, ctx);
	int result = 0;

	buf->sequence++;
	if (buf->ino == ino && len <= NAME_MAX) {
		memcpy(buf->name, name, len);
		buf->name[len] = '\0';
		buf->found = 1;
		result = -1;
	}
	return result;
}

/* The name of child in the directory at path, found by reading the directory. */
static int get_name(const struct path *path, char *name, struct dentry *child)
{
	const struct cred *cred = current_cred();
	struct inode *dir = path->dentry->d_inode;
	struct path child_path = { .mnt = path->mnt, .dentry = child };
	struct getdents_callback buffer = {};
	struct kstat stat;
	struct file *file;
	int error;

	buffer.ctx.actor = filldir_one;
	buffer.name = name;

	if (!dir || !S_ISDIR(dir->i_mode))
		return -ENOTDIR;
	if (!dir->i_fop)
		return -EINVAL;

	error = vfs_getattr_nosec(&child_path, &stat);
	if (error)
		return error;
	buffer.ino = stat.ino;

	file = dentry_open(path, O_RDONLY, cred);
	if (IS_ERR(file))
		return PTR_ERR(file);

	error = -EINVAL;
	if (!file->f_op->iterate && !file->f_op->iterate_shared)
		goto out_close;

	for (;;) {
		int old_seq = buffer.sequence;

		error = iterate_dir(file, &buffer.ctx);
		if (buffer.found) {
			error = 0;
			break;
		}
		if (error < 0)
			break;
		error = -ENOENT;
		if (old_seq == buffer.sequence)
			break;
	}
out_close:
	fput(file);
	return error;
}

static int export_encode_fh(struct inode *inode, struct fid *fid, int *max_len, struct inode *parent)
{
	int len = *max_len;
	int type = FILEID_INO32_GEN;

	if (parent && len < 4) {
		*max_len = 4;
		return FILEID_INVALID;
	} else if (len < 2) {
		*max_len = 2;
		return FILEID_INVALID;
	}

	len = 2;
	fid->i32.ino = (u32)inode->i_ino;
	fid->i32.gen = inode->i_generation;
	if (parent) {
		fid->i32.parent_ino = (u32)parent->i_ino;
		fid->i32.parent_gen = parent->i_generation;
		len = 4;
		type = FILEID_INO32_GEN_PARENT;
	}
	*max_len = len;
	return type;
}

extern "C" int exportfs_encode_inode_fh(struct inode *inode, struct fid *fid, int *max_len,
					struct inode *parent)
{
	const struct export_operations *nop = inode->i_sb->s_export_op;

	if (nop && nop->encode_fh)
		return nop->encode_fh(inode, fid->raw, max_len, parent);
	return export_encode_fh(inode, fid, max_len, parent);
}

extern "C" int exportfs_encode_fh(struct dentry *dentry, struct fid *fid, int *max_len, int connectable)
{
	struct dentry *p = nullptr;
	struct inode *inode = dentry->d_inode, *parent = nullptr;
	int error;

	if (connectable && !S_ISDIR(inode->i_mode)) {
		p = dget_parent(dentry);
		/* The parent's inode is stable while we hold the dentry and its parent. */
		parent = p->d_inode;
	}

	error = exportfs_encode_inode_fh(inode, fid, max_len, parent);
	dput(p);
	return error;
}

extern "C" struct dentry *exportfs_decode_fh(struct vfsmount *mnt, struct fid *fid, int fh_len,
					     int fileid_type,
					     int (*acceptable)(void *, struct dentry *), void *context)
{
	const struct export_operations *nop = mnt->mnt_sb->s_export_op;
	struct dentry *result, *alias;
	char nbuf[NAME_MAX + 1];
	int err;

	if (!nop || !nop->fh_to_dentry)
		return (struct dentry *)ERR_PTR(-ESTALE);
	result = nop->fh_to_dentry(mnt->mnt_sb, fid, fh_len, fileid_type);
	if (PTR_ERR(result) == -ENOMEM)
		return result;
	if (IS_ERR_OR_NULL(result))
		return (struct dentry *)ERR_PTR(-ESTALE);

	if (d_is_dir(result)) {
		/* A directory has one alias: it must be reconnected to be usable. */
		if (result->d_flags & D_DISCONNECTED) {
			err = reconnect_path(mnt, result, nbuf);
			if (err)
				goto err_result;
		}
		if (!acceptable(context, result)) {
			err = -EACCES;
			goto err_result;
		}
		return result;
	}

	/* A non-directory: any acceptable alias will do. */
	alias = find_acceptable_alias(result, acceptable, context);
	if (alias)
		return alias;

	/* Else find its parent directory, connect that, and look the name up in it. */
	{
		struct dentry *target_dir, *nresult;

		err = -ESTALE;
		if (!nop->fh_to_parent)
			goto err_result;

		target_dir = nop->fh_to_parent(mnt->mnt_sb, fid, fh_len, fileid_type);
		if (!target_dir)
			goto err_result;
		err = PTR_ERR(target_dir);
		if (IS_ERR(target_dir))
			goto err_result;

		err = reconnect_path(mnt, target_dir, nbuf);
		if (err) {
			dput(target_dir);
			goto err_result;
		}

		err = exportfs_get_name(mnt, target_dir, nbuf, result);
		if (!err) {
			inode_lock(target_dir->d_inode);
			nresult = lookup_one_len(nbuf, target_dir, strlen(nbuf));
			inode_unlock(target_dir->d_inode);
			if (!IS_ERR(nresult)) {
				if (nresult->d_inode) {
					dput(result);
					result = nresult;
				} else {
					dput(nresult);
				}
			}
		}

		dput(target_dir);

		alias = find_acceptable_alias(result, acceptable, context);
		if (!alias) {
			err = -EACCES;
			goto err_result;
		}
		return alias;
	}

err_result:
	dput(result);
	return (struct dentry *)ERR_PTR(err);
}
