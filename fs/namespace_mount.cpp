/*
 * The mount(2) and pivot_root(2) system calls: a mount request becomes a
 * remount, a bind, a change of propagation, a move or a new mount, and
 * every new or moved tree is grafted through attach_recursive_mnt, which
 * also places the copies that propagation hands to the destination's peers
 * and slaves.
 */
#include "mount.h"
#include "pnode.h"
#include "internal.h"
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/namei.h>
#include <varno/dcache.h>
#include <varno/libfs.h>
#include <varno/path.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/capability.h>
#include <varno/security.h>
#include <varno/user_namespace.h>
#include <varno/uaccess.h>
#include <varno/syscalls.h>
#include <varno/seq_file.h>
#include <varno/rcupdate.h>
#include <varno/mnt_namespace.h>
#include <varno/bug.h>

#define MNT_OPTIONS_SIZE 4096

static inline bool check_mnt(struct mount *mnt)
{
	return mnt->mnt_ns == current_mnt_ns();
}

/* ---- Grafting ---- */

static int attach_recursive_mnt(struct mount *source_mnt, struct mount *dest_mnt,
				struct mountpoint *dest_mp, struct path *parent_path)
{
	HLIST_HEAD(tree_list);
	struct mnt_namespace *ns = dest_mnt->mnt_ns;
	struct mountpoint *smp;
	struct mount *child, *p;
	struct hlist_node *n;
	int err;

	/* Where propagation may put a mount that already sits at a copy's place. */
	smp = get_mountpoint(source_mnt->mnt.mnt_root);
	if (IS_ERR(smp))
		return PTR_ERR(smp);

	if (!parent_path) {
		err = count_mounts(ns, source_mnt);
		if (err)
			goto out;
	}

	if (IS_MNT_SHARED(dest_mnt)) {
		err = invent_group_ids(source_mnt, true);
		if (err)
			goto out;
		err = propagate_mnt(dest_mnt, dest_mp, source_mnt, &tree_list);
		lock_mount_hash();
		if (err)
			goto out_cleanup_ids;
		for (p = source_mnt; p; p = next_mnt(p, source_mnt))
			set_mnt_shared(p);
	} else {
		lock_mount_hash();
	}
	if (parent_path) {
		detach_mnt(source_mnt, parent_path);
		attach_mnt(source_mnt, dest_mnt, dest_mp);
		touch_mnt_namespace(source_mnt->mnt_ns);
	} else {
		mnt_set_mountpoint(dest_mnt, dest_mp, source_mnt);
		commit_tree(source_mnt);
	}

	hlist_for_each_entry_safe(child, n, &tree_list, mnt_hash) {
		struct mount *q;

		hlist_del_init(&child->mnt_hash);
		/* A mount already at the copy's place goes on top of the copy. */
		q = __lookup_mnt(&child->mnt_parent->mnt, child->mnt_mountpoint);
		if (q)
			mnt_change_mountpoint(child, smp, q);
		commit_tree(child);
	}
	put_mountpoint(smp);
	unlock_mount_hash();
	return 0;

out_cleanup_ids:
	while (!hlist_empty(&tree_list)) {
		child = hlist_entry(tree_list.first, struct mount, mnt_hash);
		child->mnt_parent->mnt_ns->pending_mounts = 0;
		umount_tree(child, UMOUNT_SYNC);
	}
	unlock_mount_hash();
	cleanup_group_ids(source_mnt, nullptr);
out:
	ns->pending_mounts = 0;
	read_seqlock_excl(&mount_lock);
	put_mountpoint(smp);
	read_sequnlock_excl(&mount_lock);
	return err;
}

static int graft_tree(struct mount *mnt, struct mount *p, struct mountpoint *mp)
{
	if (mnt->mnt.mnt_sb->s_flags & SB_NOUSER)
		return -EINVAL;
	if (d_is_dir(mp->m_dentry) != d_is_dir(mnt->mnt.mnt_root))
		return -ENOTDIR;
	return attach_recursive_mnt(mnt, p, mp, nullptr);
}

/* Grafts the detached mount on the topmost mount at path. */
static int do_add_mount(struct mount *newmnt, struct path *path, int mnt_flags)
{
	struct mountpoint *mp;
	struct mount *parent;
	int err;

	mnt_flags &= ~MNT_INTERNAL_FLAGS;

	mp = lock_mount(path);
	if (IS_ERR(mp))
		return PTR_ERR(mp);

	parent = real_mount(path->mnt);
	err = -EINVAL;
	if (unlikely(!check_mnt(parent))) {
		/* Only an automount may land outside the caller's namespace, and only in a live one. */
		if (!(mnt_flags & MNT_SHRINKABLE))
			goto unlock;
		if (!parent->mnt_ns)
			goto unlock;
	}

	/* The same file system again on its own root. */
	err = -EBUSY;
	if (path->mnt->mnt_sb == newmnt->mnt.mnt_sb && path->mnt->mnt_root == path->dentry)
		goto unlock;

	err = -EINVAL;
	if (d_is_symlink(newmnt->mnt.mnt_root))
		goto unlock;

	newmnt->mnt.mnt_flags = mnt_flags;
	err = graft_tree(newmnt, parent, mp);
unlock:
	unlock_mount(mp);
	return err;
}

extern "C" int finish_automount(struct vfsmount *m, struct path *path)
{
	struct mount *mnt = real_mount(m);
	int err;

	/* The method's reference and the one the walk keeps until it has crossed. */
	BUG_ON(mnt_get_count(mnt) < 2);

	if (m->mnt_sb == path->mnt->mnt_sb && m->mnt_root == path->dentry) {
		err = -ELOOP;
		goto fail;
	}

	err = do_add_mount(mnt, path, path->mnt->mnt_flags | MNT_SHRINKABLE);
	if (!err)
		return 0;
fail:
	/* Remove it from any expiry list it was put on. */
	if (!list_empty(&mnt->mnt_expire)) {
		down_write(&namespace_sem);
		list_del_init(&mnt->mnt_expire);
		namespace_unlock();
	}
	mntput(m);
	mntput(m);
	return err;
}

/* ---- The actions of mount(2) ---- */

static int do_remount(struct path *path, int flags, int mnt_flags, void *data)
{
	struct super_block *sb = path->mnt->mnt_sb;
	struct mount *mnt = real_mount(path->mnt);
	int err;

	if (!check_mnt(mnt))
		return -EINVAL;
	if (path->dentry != path->mnt->mnt_root)
		return -EINVAL;

	/* What a more privileged owner locked may not be loosened. */
	if ((mnt->mnt.mnt_flags & MNT_LOCK_READONLY) && !(mnt_flags & MNT_READONLY))
		return -EPERM;
	if ((mnt->mnt.mnt_flags & MNT_LOCK_NODEV) && !(mnt_flags & MNT_NODEV))
		return -EPERM;
	if ((mnt->mnt.mnt_flags & MNT_LOCK_NOSUID) && !(mnt_flags & MNT_NOSUID))
		return -EPERM;
	if ((mnt->mnt.mnt_flags & MNT_LOCK_NOEXEC) && !(mnt_flags & MNT_NOEXEC))
		return -EPERM;
	if ((mnt->mnt.mnt_flags & MNT_LOCK_ATIME) &&
	    ((mnt->mnt.mnt_flags & MNT_ATIME_MASK) != (mnt_flags & MNT_ATIME_MASK)))
		return -EPERM;

	err = security_sb_remount(sb, data);
	if (err)
		return err;

	down_write(&sb->s_umount);
	if (flags & MS_BIND)
		err = change_mount_flags(path->mnt, flags);
	else if (!capable(CAP_SYS_ADMIN))
		err = -EPERM;
	else
		err = do_remount_sb(sb, flags, data, 0);
	if (!err) {
		lock_mount_hash();
		mnt_flags |= mnt->mnt.mnt_flags & ~MNT_USER_SETTABLE_MASK;
		mnt->mnt.mnt_flags = mnt_flags;
		touch_mnt_namespace(mnt->mnt_ns);
		unlock_mount_hash();
	}
	up_write(&sb->s_umount);
	return err;
}

/* Whether binding the namespace file at dentry would let a namespace hold itself. */
static bool mnt_ns_loop(struct dentry *dentry)
{
	struct mnt_namespace *mnt_ns;

	if (!is_mnt_ns_file(dentry))
		return false;
	mnt_ns = to_mnt_ns((struct ns_common *)d_inode(dentry)->i_private);
	return current_mnt_ns()->seq >= mnt_ns->seq;
}

static bool has_locked_children(struct mount *mnt, struct dentry *dentry)
{
	struct mount *child;

	list_for_each_entry(child, &mnt->mnt_mounts, mnt_child) {
		if (!is_subdir(child->mnt_mountpoint, dentry))
			continue;
		if (child->mnt.mnt_flags & MNT_LOCKED)
			return true;
	}
	return false;
}

static int do_loopback(struct path *path, const char *old_name, int recurse)
{
	struct path old_path;
	struct mount *mnt = nullptr, *old, *parent;
	struct mountpoint *mp;
	int err;

	if (!old_name || !*old_name)
		return -EINVAL;
	err = kern_path(old_name, LK_FOLLOW | LK_AUTOMOUNT, &old_path);
	if (err)
		return err;

	err = -EINVAL;
	if (mnt_ns_loop(old_path.dentry))
		goto out;

	mp = lock_mount(path);
	err = PTR_ERR(mp);
	if (IS_ERR(mp))
		goto out;

	old = real_mount(old_path.mnt);
	parent = real_mount(path->mnt);

	err = -EINVAL;
	if (IS_MNT_UNBINDABLE(old))
		goto out2;
	if (!check_mnt(parent))
		goto out2;
	if (!check_mnt(old) && !is_nsfs_dentry(old_path.dentry))
		goto out2;
	if (!recurse && has_locked_children(old, old_path.dentry))
		goto out2;

	if (recurse)
		mnt = copy_tree(old, old_path.dentry, CL_COPY_MNT_NS_FILE);
	else
		mnt = clone_mnt(old, old_path.dentry, 0);
	if (IS_ERR(mnt)) {
		err = PTR_ERR(mnt);
		goto out2;
	}

	mnt->mnt.mnt_flags &= ~MNT_LOCKED;

	err = graft_tree(mnt, parent, mp);
	if (err) {
		lock_mount_hash();
		umount_tree(mnt, UMOUNT_SYNC);
		unlock_mount_hash();
	}
out2:
	unlock_mount(mp);
out:
	path_put(&old_path);
	return err;
}

/* The one propagation type asked for, or 0 for a malformed request. */
static int flags_to_propagation_type(int ms_flags)
{
	int type = ms_flags & ~(MS_REC | MS_SILENT);

	if (type & ~(MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE))
		return 0;
	if (!type || (type & (type - 1)))
		return 0;
	return type;
}

static int do_change_type(struct path *path, int flag)
{
	struct mount *m;
	struct mount *mnt = real_mount(path->mnt);
	bool recurse = flag & MS_REC;
	int type;
	int err = 0;

	if (path->dentry != path->mnt->mnt_root)
		return -EINVAL;
	/*
	 * Only a mount of the caller's namespace: may_mount vouched for the
	 * caller there alone, and a detached mount has no peers to join.
	 */
	if (!check_mnt(mnt))
		return -EINVAL;

	type = flags_to_propagation_type(flag);
	if (!type)
		return -EINVAL;

	down_write(&namespace_sem);
	if (type == MS_SHARED) {
		err = invent_group_ids(mnt, recurse);
		if (err)
			goto out_unlock;
	}

	lock_mount_hash();
	for (m = mnt; m; m = recurse ? next_mnt(m, mnt) : nullptr)
		change_mnt_propagation(m, type);
	unlock_mount_hash();

out_unlock:
	namespace_unlock();
	return err;
}

static bool tree_contains_unbindable(struct mount *mnt)
{
	struct mount *p;

	for (p = mnt; p; p = next_mnt(p, mnt)) {
		if (IS_MNT_UNBINDABLE(p))
			return true;
	}
	return false;
}

static int do_move_mount(struct path *path, const char *old_name)
{
	struct path old_path, parent_path;
	struct mount *p, *old;
	struct mountpoint *mp;
	int err;

	if (!old_name || !*old_name)
		return -EINVAL;
	err = kern_path(old_name, LK_FOLLOW, &old_path);
	if (err)
		return err;

	mp = lock_mount(path);
	err = PTR_ERR(mp);
	if (IS_ERR(mp))
		goto out;

	old = real_mount(old_path.mnt);
	p = real_mount(path->mnt);

	err = -EINVAL;
	if (!check_mnt(p) || !check_mnt(old))
		goto out1;
	if (old->mnt.mnt_flags & MNT_LOCKED)
		goto out1;
	if (old_path.dentry != old_path.mnt->mnt_root)
		goto out1;
	if (!mnt_has_parent(old))
		goto out1;
	if (d_is_dir(path->dentry) != d_is_dir(old_path.dentry))
		goto out1;
	/* A mount in a shared parent has copies that would stay behind. */
	if (IS_MNT_SHARED(old->mnt_parent))
		goto out1;
	/* Unbindable mounts cannot be copied to the destination's peers. */
	if (IS_MNT_SHARED(p) && tree_contains_unbindable(old))
		goto out1;

	err = -ELOOP;
	for (; mnt_has_parent(p); p = p->mnt_parent)
		if (p == old)
			goto out1;

	err = attach_recursive_mnt(old, real_mount(path->mnt), mp, &parent_path);
	if (err)
		goto out1;

	/* A moved mount no longer expires on its own. */
	list_del_init(&old->mnt_expire);
out1:
	unlock_mount(mp);
out:
	if (!err)
		path_put(&parent_path);
	path_put(&old_path);
	return err;
}

static struct vfsmount *fs_set_subtype(struct vfsmount *mnt, const char *fstype)
{
	const char *subtype = strchr(fstype, '.');
	int err;

	if (subtype) {
		subtype++;
		err = -EINVAL;
		if (!subtype[0])
			goto err;
	} else {
		subtype = "";
	}

	mnt->mnt_sb->s_subtype = kstrdup(subtype, GFP_KERNEL);
	err = -ENOMEM;
	if (!mnt->mnt_sb->s_subtype)
		goto err;
	return mnt;
err:
	mntput(mnt);
	return (struct vfsmount *)ERR_PTR(err);
}

static bool mnt_already_visible(struct mnt_namespace *ns, struct vfsmount *newm, int *new_mnt_flags)
{
	int new_flags = *new_mnt_flags;
	struct mount *mnt;
	bool visible = false;

	down_read(&namespace_sem);
	list_for_each_entry(mnt, &ns->list, mnt_list) {
		struct mount *child;
		int mnt_flags;
		bool covers = false;

		if (mnt->mnt.mnt_sb->s_type != newm->mnt_sb->s_type)
			continue;
		/* Only a mount of the whole file system shows all of it. */
		if (mnt->mnt.mnt_root != mnt->mnt.mnt_sb->s_root)
			continue;

		mnt_flags = mnt->mnt.mnt_flags;
		/* A read-only super block locks read-only as well. */
		if (mnt->mnt.mnt_sb->s_flags & SB_RDONLY)
			mnt_flags |= MNT_LOCK_READONLY;
		if ((mnt_flags & MNT_LOCK_READONLY) && !(new_flags & MNT_READONLY))
			continue;
		if ((mnt_flags & MNT_LOCK_ATIME) &&
		    ((mnt_flags & MNT_ATIME_MASK) != (new_flags & MNT_ATIME_MASK)))
			continue;

		/* Locked children may hide only permanently empty directories. */
		list_for_each_entry(child, &mnt->mnt_mounts, mnt_child) {
			if (!(child->mnt.mnt_flags & MNT_LOCKED))
				continue;
			if (!is_empty_dir_inode(child->mnt_mountpoint->d_inode)) {
				covers = true;
				break;
			}
		}
		if (covers)
			continue;

		*new_mnt_flags |= mnt_flags & (MNT_LOCK_READONLY | MNT_LOCK_ATIME);
		visible = true;
		break;
	}
	up_read(&namespace_sem);
	return visible;
}

static bool mount_too_revealing(struct vfsmount *mnt, int *new_mnt_flags)
{
	const unsigned long required_iflags = SB_I_NOEXEC | SB_I_NODEV;
	struct mnt_namespace *ns = current_mnt_ns();
	unsigned long s_iflags;

	if (ns->user_ns == &init_user_ns)
		return false;

	s_iflags = mnt->mnt_sb->s_iflags;
	if (!(s_iflags & SB_I_USERNS_VISIBLE))
		return false;

	if ((s_iflags & required_iflags) != required_iflags) {
		WARN_ONCE(1, "Expected s_iflags to contain 0x%lx\n", required_iflags);
		return true;
	}

	return !mnt_already_visible(ns, mnt, new_mnt_flags);
}

static int do_new_mount(struct path *path, const char *fstype, int sb_flags, int mnt_flags,
			const char *name, void *data)
{
	struct file_system_type *type;
	struct vfsmount *mnt;
	int err;

	if (!fstype)
		return -EINVAL;

	type = get_fs_type(fstype);
	if (!type)
		return -ENODEV;

	mnt = vfs_kern_mount(type, sb_flags, name, data);
	if (!IS_ERR(mnt) && (type->fs_flags & FS_HAS_SUBTYPE) && !mnt->mnt_sb->s_subtype)
		mnt = fs_set_subtype(mnt, fstype);

	put_filesystem(type);
	if (IS_ERR(mnt))
		return PTR_ERR(mnt);

	if (mount_too_revealing(mnt, &mnt_flags)) {
		mntput(mnt);
		return -EPERM;
	}

	err = do_add_mount(real_mount(mnt), path, mnt_flags);
	if (err)
		mntput(mnt);
	return err;
}

/* ---- mount(2) ---- */

extern "C" long do_mount(const char *dev_name, const char __user *dir_name, const char *type_page,
			 unsigned long flags, void *data_page)
{
	struct path path;
	int mnt_flags = 0;
	long retval;

	if ((flags & MS_MGC_MSK) == MS_MGC_VAL)
		flags &= ~MS_MGC_MSK;

	if (data_page)
		((char *)data_page)[MNT_OPTIONS_SIZE - 1] = 0;

	retval = user_path(dir_name, &path);
	if (retval)
		return retval;

	retval = security_sb_mount(dev_name, &path, type_page, flags, data_page);
	if (retval)
		goto dput_out;
	retval = -EPERM;
	if (!may_mount())
		goto dput_out;
	if ((flags & MS_MANDLOCK) && !capable(CAP_SYS_ADMIN))
		goto dput_out;

	/* Per-mount flags: relatime unless told otherwise. */
	if (!(flags & MS_NOATIME))
		mnt_flags |= MNT_RELATIME;
	if (flags & MS_NOSUID)
		mnt_flags |= MNT_NOSUID;
	if (flags & MS_NODEV)
		mnt_flags |= MNT_NODEV;
	if (flags & MS_NOEXEC)
		mnt_flags |= MNT_NOEXEC;
	if (flags & MS_NOATIME)
		mnt_flags |= MNT_NOATIME;
	if (flags & MS_NODIRATIME)
		mnt_flags |= MNT_NODIRATIME;
	if (flags & MS_STRICTATIME)
		mnt_flags &= ~(MNT_RELATIME | MNT_NOATIME);
	if (flags & MS_RDONLY)
		mnt_flags |= MNT_READONLY;

	/* A remount that names no atime rule keeps the mount's current one. */
	if ((flags & MS_REMOUNT) &&
	    !(flags & (MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME))) {
		mnt_flags &= ~MNT_ATIME_MASK;
		mnt_flags |= path.mnt->mnt_flags & MNT_ATIME_MASK;
	}

	flags &= ~(MS_NOSUID | MS_NOEXEC | MS_NODEV | MS_ACTIVE | MS_BORN | MS_NOATIME |
		   MS_NODIRATIME | MS_RELATIME | MS_KERNMOUNT | MS_STRICTATIME |
		   MS_NOREMOTELOCK | MS_SUBMOUNT);

	if (flags & MS_REMOUNT)
		retval = do_remount(&path, flags, mnt_flags, data_page);
	else if (flags & MS_BIND)
		retval = do_loopback(&path, dev_name, flags & MS_REC);
	else if (flags & (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE))
		retval = do_change_type(&path, flags);
	else if (flags & MS_MOVE)
		retval = do_move_mount(&path, dev_name);
	else
		retval = do_new_mount(&path, type_page, flags, mnt_flags, dev_name, data_page);
dput_out:
	path_put(&path);
	return retval;
}

extern "C" void *copy_mount_options(const void __user *data)
{
	unsigned long limit, size, i;
	char *copy;

	if (!data)
		return nullptr;

	copy = (char *)kmalloc(MNT_OPTIONS_SIZE, GFP_KERNEL);
	if (!copy)
		return ERR_PTR(-ENOMEM);

	/* Up to a page, or to the end of the user address space, whichever is nearer. */
	limit = user_addr_max();
	size = MNT_OPTIONS_SIZE;
	if ((unsigned long)data >= limit)
		size = 0;
	else if (limit - (unsigned long)data < size)
		size = limit - (unsigned long)data;

	/* Copy what is readable; options may end just before an unmapped page. */
	for (i = 0; i < size; i++) {
		if (copy_from_user(copy + i, (const char __user *)data + i, 1))
			break;
	}
	if (!i) {
		kfree(copy);
		return ERR_PTR(-EFAULT);
	}
	memset(copy + i, 0, MNT_OPTIONS_SIZE - i);
	return copy;
}

extern "C" char *copy_mount_string(const void __user *data)
{
	return data ? strndup_user((const char *)data, PAGE_SIZE) : nullptr;
}

namespace {

/*
 * A mount request from user memory: the type, device and option page are
 * copied in, the option page is handed to @convert (when given) before the
 * mount, and every copy is freed after.
 */
long mount_from_user(const void __user *dev_name, const char __user *dir_name, const void __user *type,
		     unsigned long flags, const void __user *data, void (*convert)(const char *type, char *page))
{
	char *kernel_type;
	char *kernel_dev;
	void *options;
	long ret;

	kernel_type = copy_mount_string(type);
	ret = PTR_ERR(kernel_type);
	if (IS_ERR(kernel_type))
		goto out_type;

	kernel_dev = copy_mount_string(dev_name);
	ret = PTR_ERR(kernel_dev);
	if (IS_ERR(kernel_dev))
		goto out_dev;

	options = copy_mount_options(data);
	ret = PTR_ERR(options);
	if (IS_ERR(options))
		goto out_data;

	if (convert && kernel_type && options)
		convert(kernel_type, (char *)options);
	ret = do_mount(kernel_dev, dir_name, kernel_type, flags, options);

	kfree(options);
out_data:
	kfree(kernel_dev);
out_dev:
	kfree(kernel_type);
out_type:
	return ret;
}

} // namespace

SYSCALL_DEFINE5(mount, char __user *, dev_name, char __user *, dir_name, char __user *, type,
		unsigned long, flags, void __user *, data)
{
	return mount_from_user(dev_name, dir_name, type, flags, data, nullptr);
}

namespace {

/* Fields of an option page at byte offsets: the 32-bit records are packed differently. */
template <typename T>
T opt_get(const char *page, unsigned int off)
{
	T v;
	memcpy(&v, page + off, sizeof(v));
	return v;
}

template <typename T>
void opt_put(char *page, unsigned int off, T v)
{
	memcpy(page + off, &v, sizeof(v));
}

/* One field of a 32-bit option record: where it is, where it goes and how wide it becomes there. */
struct opt_move {
	u8 from, to;
	u8 to_size;	/* 4 or 8 bytes; 8 also clears the padding after a 4-byte field */
	bool sign;	/* sign-extended, else zero-extended */
};

/*
 * Moves the fields of a record whose fields are Src wide to their native
 * places. Every field is read before any is written, so no source field is
 * overwritten before it has been read.
 */
template <typename Src, size_t N>
void widen_fields(char *page, const opt_move (&moves)[N])
{
	u64 v[N];

	for (size_t i = 0; i < N; i++) {
		Src x = opt_get<Src>(page, moves[i].from);
		v[i] = moves[i].sign ? (u64)(s64)(s32)x : (u64)x;
	}
	for (size_t i = 0; i < N; i++) {
		if (moves[i].to_size == 8)
			opt_put<u64>(page, moves[i].to, v[i]);
		else
			opt_put<u32>(page, moves[i].to, (u32)v[i]);
	}
}

void ncp_data_from_compat(char *page)
{
	/* Version 3: the 16-bit ids and modes become 32-bit ones; the fields between stay. */
	static constexpr opt_move v3[] = {
		{ 8, 8, 4, false }, { 48, 48, 4, false }, { 50, 52, 4, false }, { 52, 56, 4, false },
		{ 54, 60, 4, false },
	};
	/* Version 4: 32-bit longs become 64-bit ones; the watchdog's process id keeps its sign. */
	static constexpr opt_move v4[] = {
		{ 4, 8, 8, false },   { 8, 16, 8, false },  { 12, 24, 8, true },  { 16, 32, 4, false },
		{ 20, 36, 4, false }, { 24, 40, 8, false }, { 28, 48, 8, false }, { 32, 56, 8, false },
		{ 36, 64, 8, false }, { 40, 72, 8, false },
	};
	const s32 version = opt_get<s32>(page, 0);

	if (version == 3)
		widen_fields<u16>(page, v3);
	else if (version == 4)
		widen_fields<u32>(page, v4);
}

void nfs4_data_from_compat(char *page)
{
	/*
	 * Version 1: the ten ints at the start stay; the three (length,
	 * pointer) strings, the address and the flavour list get 64-bit pointers.
	 */
	static constexpr opt_move v1[] = {
		{ 40, 40, 8, false }, { 44, 48, 8, false }, { 48, 56, 8, false }, { 52, 64, 8, false },
		{ 56, 72, 8, false }, { 60, 80, 8, false }, { 64, 88, 8, false }, { 68, 96, 8, false },
		{ 72, 104, 4, false }, { 76, 108, 4, false }, { 80, 112, 8, false },
	};

	if (opt_get<s32>(page, 0) == 1)
		widen_fields<u32>(page, v1);
}

} // namespace

/*
 * The 32-bit form: the same request with 32-bit pointers and flag word; the
 * option records of "ncpfs" and "nfs4", which hold 16-bit ids or 32-bit
 * pointers, are widened in place to their native layouts first.
 */
COMPAT_SYSCALL_DEFINE5(mount, const char __user *, dev_name, const char __user *, dir_name,
		       const char __user *, type, unsigned int, flags, const void __user *, data)
{
	return mount_from_user(dev_name, dir_name, type, flags, data, [](const char *fstype, char *page) {
		if (!strcmp(fstype, "ncpfs"))
			ncp_data_from_compat(page);
		else if (!strcmp(fstype, "nfs4"))
			nfs4_data_from_compat(page);
	});
}

/* ---- pivot_root(2) ---- */

SYSCALL_DEFINE2(pivot_root, const char __user *, new_root, const char __user *, put_old)
{
	struct path newp, old, parent_path, root_parent, root;
	struct mount *new_mnt, *root_mnt, *old_mnt;
	struct mountpoint *old_mp, *root_mp;
	int error;

	if (!may_mount())
		return -EPERM;

	error = user_path_at(AT_FDCWD, new_root, LK_FOLLOW | LK_DIRECTORY, &newp);
	if (error)
		goto out0;

	error = user_path_at(AT_FDCWD, put_old, LK_FOLLOW | LK_DIRECTORY, &old);
	if (error)
		goto out1;

	error = security_sb_pivotroot(&old, &newp);
	if (error)
		goto out2;

	get_fs_root(current->fs, &root);
	old_mp = lock_mount(&old);
	error = PTR_ERR(old_mp);
	if (IS_ERR(old_mp))
		goto out3;

	error = -EINVAL;
	new_mnt = real_mount(newp.mnt);
	root_mnt = real_mount(root.mnt);
	old_mnt = real_mount(old.mnt);
	if (IS_MNT_SHARED(old_mnt) || IS_MNT_SHARED(new_mnt->mnt_parent) ||
	    IS_MNT_SHARED(root_mnt->mnt_parent))
		goto out4;
	if (!check_mnt(root_mnt) || !check_mnt(new_mnt))
		goto out4;
	if (new_mnt->mnt.mnt_flags & MNT_LOCKED)
		goto out4;
	error = -ENOENT;
	if (d_unlinked(newp.dentry))
		goto out4;
	error = -EBUSY;
	if (new_mnt == root_mnt || old_mnt == root_mnt)
		goto out4;
	error = -EINVAL;
	if (root.mnt->mnt_root != root.dentry)
		goto out4;
	if (!mnt_has_parent(root_mnt))
		goto out4;
	root_mp = root_mnt->mnt_mp;
	if (newp.mnt->mnt_root != newp.dentry)
		goto out4;
	if (!mnt_has_parent(new_mnt))
		goto out4;
	/* put_old must be reachable from the new root, and the new root from the old. */
	if (!is_path_reachable(old_mnt, old.dentry, &newp))
		goto out4;
	if (!is_path_reachable(new_mnt, newp.dentry, &root))
		goto out4;

	/*
	 * Pinned: detaching the old root would otherwise free it. Under
	 * mount_lock, as every change of the count is: the last mntput of a
	 * detached mount drops its children's records without namespace_sem.
	 */
	lock_mount_hash();
	root_mp->m_count++;
	detach_mnt(new_mnt, &parent_path);
	detach_mnt(root_mnt, &root_parent);
	if (root_mnt->mnt.mnt_flags & MNT_LOCKED) {
		new_mnt->mnt.mnt_flags |= MNT_LOCKED;
		root_mnt->mnt.mnt_flags &= ~MNT_LOCKED;
	}
	attach_mnt(root_mnt, old_mnt, old_mp);
	attach_mnt(new_mnt, real_mount(root_parent.mnt), root_mp);
	touch_mnt_namespace(current_mnt_ns());
	list_del_init(&new_mnt->mnt_expire);
	put_mountpoint(root_mp);
	unlock_mount_hash();
	chroot_fs_refs(&root, &newp);
	error = 0;
out4:
	unlock_mount(old_mp);
	if (!error) {
		path_put(&root_parent);
		path_put(&parent_path);
	}
out3:
	path_put(&root);
out2:
	path_put(&old);
out1:
	path_put(&newp);
out0:
	return error;
}

/* ---- Looking a name up below a detached mount ---- */

extern "C" struct dentry *mount_subtree(struct vfsmount *mnt, const char *name)
{
	struct mnt_namespace *ns;
	struct super_block *s;
	struct path path;
	int err;

	ns = create_mnt_ns(mnt);
	if (IS_ERR(ns))
		return (struct dentry *)ns;

	err = vfs_path_lookup(mnt->mnt_root, mnt, name, LK_FOLLOW | LK_AUTOMOUNT, &path);

	put_mnt_ns(ns);

	if (err)
		return (struct dentry *)ERR_PTR(err);

	/* The super block stays active and locked for the caller. */
	s = path.mnt->mnt_sb;
	atomic_inc(&s->s_active);
	mntput(path.mnt);
	down_write(&s->s_umount);
	return path.dentry;
}

/* ---- Option strings kept for display ---- */

extern "C" void save_mount_options(struct super_block *sb, char *options)
{
	BUG_ON(sb->s_options);
	rcu_assign_pointer(sb->s_options, kstrdup(options, GFP_KERNEL));
}

extern "C" void replace_mount_options(struct super_block *sb, char *options)
{
	char *old = sb->s_options;

	rcu_assign_pointer(sb->s_options, options);
	if (old) {
		synchronize_rcu();
		kfree(old);
	}
}

extern "C" int generic_show_options(struct seq_file *m, struct dentry *root)
{
	const char *options;

	rcu_read_lock();
	options = rcu_dereference(root->d_sb->s_options);
	if (options != nullptr && options[0]) {
		seq_putc(m, ',');
		seq_escape(m, options, " \t\n\\");
	}
	rcu_read_unlock();
	return 0;
}
