/*
 * debugfs, the file system: one super block, mounted internally by the
 * creation calls (every entry holds one pin of that mount) and shared by
 * every user mount of "debugfs". Directories are plain in-memory
 * directories; a regular file's inode carries a proxy table and its dentry
 * the creator's real operations (see file.cpp).
 */
#define pr_fmt(fmt) "debugfs: " fmt

#include <varno/debugfs.h>
#include <varno/kobject.h>
#include <varno/sysfs.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/fsnotify.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/libfs.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/parser.h>
#include <varno/printk.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/srcu.h>
#include <varno/string.h>
#include <varno/cred.h>
#include <varno/sched.h>
#include <varno/uidgid.h>
#include <varno/user_namespace.h>
#include <varno/pagemap.h>
#include "internal.h"

#define DEBUGFS_DEFAULT_MODE 0700

namespace {

constinit struct vfsmount *debugfs_mount;
constinit int debugfs_mount_count;
constinit bool debugfs_registered;

struct debugfs_mount_opts {
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
};

struct debugfs_fs_info {
	struct debugfs_mount_opts mount_opts;
};

enum {
	Opt_uid,
	Opt_gid,
	Opt_mode,
	Opt_err
};

constinit const match_table_t tokens = {
	{ Opt_uid, "uid=%u" },
	{ Opt_gid, "gid=%u" },
	{ Opt_mode, "mode=%o" },
	{ Opt_err, nullptr },
};

struct inode *debugfs_get_inode(struct super_block *sb)
{
	struct inode *inode = new_inode(sb);

	if (inode) {
		inode->i_ino = get_next_ino();
		inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	}
	return inode;
}

/* Resets the mode first: a remount that leaves it out gets the default back. */
int debugfs_parse_options(char *data, struct debugfs_mount_opts *opts)
{
	substring_t args[MAX_OPT_ARGS];
	int option;
	int token;
	kuid_t uid;
	kgid_t gid;
	char *p;

	opts->mode = DEBUGFS_DEFAULT_MODE;

	while ((p = strsep(&data, ",")) != nullptr) {
		if (!*p)
			continue;

		token = match_token(p, tokens, args);
		switch (token) {
		case Opt_uid:
			if (match_int(&args[0], &option))
				return -EINVAL;
			uid = make_kuid(current_user_ns(), (uid_t)option);
			if (!uid_valid(uid))
				return -EINVAL;
			opts->uid = uid;
			break;
		case Opt_gid:
			if (match_int(&args[0], &option))
				return -EINVAL;
			gid = make_kgid(current_user_ns(), (gid_t)option);
			if (!gid_valid(gid))
				return -EINVAL;
			opts->gid = gid;
			break;
		case Opt_mode:
			if (match_octal(&args[0], &option))
				return -EINVAL;
			opts->mode = (umode_t)(option & S_IALLUGO);
			break;
		/* Anything else is ignored: other mount options reach here too. */
		}
	}
	return 0;
}

void debugfs_apply_options(struct super_block *sb)
{
	auto *fsi = static_cast<struct debugfs_fs_info *>(sb->s_fs_info);
	struct inode *inode = d_inode(sb->s_root);
	struct debugfs_mount_opts *opts = &fsi->mount_opts;

	inode->i_mode &= ~S_IALLUGO;
	inode->i_mode |= opts->mode;
	inode->i_uid = opts->uid;
	inode->i_gid = opts->gid;
}

int debugfs_remount(struct super_block *sb, int *flags, char *data)
{
	auto *fsi = static_cast<struct debugfs_fs_info *>(sb->s_fs_info);
	/* Parsed into a copy: a refused remount changes neither the root nor what is shown. */
	struct debugfs_mount_opts opts = fsi->mount_opts;
	int err;

	sync_filesystem(sb);
	err = debugfs_parse_options(data, &opts);
	if (err)
		return err;
	fsi->mount_opts = opts;
	debugfs_apply_options(sb);
	return 0;
}

int debugfs_show_options(struct seq_file *m, struct dentry *root)
{
	auto *fsi = static_cast<struct debugfs_fs_info *>(root->d_sb->s_fs_info);
	struct debugfs_mount_opts *opts = &fsi->mount_opts;

	if (!uid_eq(opts->uid, GLOBAL_ROOT_UID))
		seq_printf(m, ",uid=%u", from_kuid_munged(&init_user_ns, opts->uid));
	if (!gid_eq(opts->gid, GLOBAL_ROOT_GID))
		seq_printf(m, ",gid=%u", from_kgid_munged(&init_user_ns, opts->gid));
	if (opts->mode != DEBUGFS_DEFAULT_MODE)
		seq_printf(m, ",mode=%o", opts->mode);
	return 0;
}

void debugfs_evict_inode(struct inode *inode)
{
	truncate_inode_pages_final(&inode->i_data);
	clear_inode(inode);
	if (S_ISLNK(inode->i_mode))
		kfree(inode->i_link);
}

constinit const struct super_operations debugfs_super_operations = {
	.evict_inode = debugfs_evict_inode,
	.statfs = simple_statfs,
	.remount_fs = debugfs_remount,
	.show_options = debugfs_show_options,
};

struct vfsmount *debugfs_automount(struct path *path)
{
	auto f = reinterpret_cast<debugfs_automount_t>(path->dentry->d_fsdata);

	return f(path->dentry, d_inode(path->dentry)->i_private);
}

constinit const struct dentry_operations debugfs_dops = {
	.d_delete = always_delete_dentry,
	.d_iput = debugfs_d_iput,
	.d_automount = debugfs_automount,
};

int debug_fill_super(struct super_block *sb, void *data, int silent)
{
	static const struct tree_descr debug_files[] = { { "" } };
	struct debugfs_fs_info *fsi;
	int err;

	save_mount_options(sb, static_cast<char *>(data));

	fsi = static_cast<struct debugfs_fs_info *>(kzalloc(sizeof(*fsi), GFP_KERNEL));
	sb->s_fs_info = fsi;
	if (!fsi) {
		err = -ENOMEM;
		goto fail;
	}

	err = debugfs_parse_options(static_cast<char *>(data), &fsi->mount_opts);
	if (err)
		goto fail;

	err = simple_fill_super(sb, DEBUGFS_MAGIC, debug_files);
	if (err)
		goto fail;

	sb->s_op = &debugfs_super_operations;
	sb->s_d_op = &debugfs_dops;
	debugfs_apply_options(sb);
	return 0;

fail:
	kfree(fsi);
	sb->s_fs_info = nullptr;
	return err;
}

struct dentry *debug_mount(struct file_system_type *fs_type, int flags, const char *dev_name,
			   void *data)
{
	return mount_single(fs_type, flags, data, debug_fill_super);
}

void debugfs_kill_sb(struct super_block *sb)
{
	void *fsi = sb->s_fs_info;

	kill_litter_super(sb);
	kfree(fsi);
}

constinit struct file_system_type debug_fs_type = {
	.name = "debugfs",
	.mount = debug_mount,
	.kill_sb = debugfs_kill_sb,
};

/*
 * The first step of every creation: pins the internal mount and returns the
 * new negative dentry with its parent's inode locked, or an error pointer
 * (an error-pointer parent comes back as it is, with nothing pinned).
 */
struct dentry *start_creating(const char *name, struct dentry *parent)
{
	if (IS_ERR(parent))
		return parent;
	pr_debug("creating file '%s'\n", name);
	return simple_start_creating(&debug_fs_type, &debugfs_mount, &debugfs_mount_count, name,
				     parent);
}

struct dentry *failed_creating(struct dentry *dentry)
{
	return simple_failed_creating(dentry, &debugfs_mount, &debugfs_mount_count);
}

struct dentry *end_creating(struct dentry *dentry)
{
	return simple_end_creating(dentry);
}

struct dentry *__debugfs_create_file(const char *name, umode_t mode, struct dentry *parent,
				     void *data, const struct file_operations *proxy_fops,
				     const struct file_operations *real_fops)
{
	struct dentry *dentry;
	struct inode *inode;

	if (!(mode & S_IFMT))
		mode |= S_IFREG;
	BUG_ON(!S_ISREG(mode));

	dentry = start_creating(name, parent);
	if (IS_ERR(dentry))
		return nullptr;

	inode = debugfs_get_inode(dentry->d_sb);
	if (unlikely(!inode))
		return failed_creating(dentry);

	inode->i_mode = mode;
	inode->i_private = data;
	inode->i_fop = proxy_fops;
	dentry->d_fsdata = const_cast<struct file_operations *>(real_fops);

	/* The lookup's reference is the tree's pin: removal drops it, and the last user frees the entry. */
	d_instantiate(dentry, inode);
	fsnotify_create(d_inode(dentry->d_parent), dentry);
	return end_creating(dentry);
}

/* Removes one entry; the parent's inode is locked. 0 once it is gone. */
int __debugfs_remove(struct dentry *dentry, struct dentry *parent)
{
	int ret = 0;

	if (d_really_is_positive(dentry) && !d_unhashed(dentry)) {
		dget(dentry);
		if (d_is_dir(dentry))
			ret = simple_rmdir(d_inode(parent), dentry);
		else
			simple_unlink(d_inode(parent), dentry);
		if (!ret)
			d_delete(dentry);
		dput(dentry);
	}
	return ret;
}

bool debugfs_positive(struct dentry *dentry)
{
	return d_really_is_positive(dentry) && !d_unhashed(dentry);
}

} // namespace

extern "C" struct dentry *debugfs_create_file(const char *name, umode_t mode,
					      struct dentry *parent, void *data,
					      const struct file_operations *fops)
{
	return __debugfs_create_file(name, mode, parent, data,
				     fops ? &debugfs_full_proxy_file_operations
					  : &debugfs_noop_file_operations,
				     fops);
}
EXPORT_SYMBOL_GPL(debugfs_create_file);

extern "C" struct dentry *debugfs_create_file_unsafe(const char *name, umode_t mode,
						     struct dentry *parent, void *data,
						     const struct file_operations *fops)
{
	return __debugfs_create_file(name, mode, parent, data,
				     fops ? &debugfs_open_proxy_file_operations
					  : &debugfs_noop_file_operations,
				     fops);
}
EXPORT_SYMBOL_GPL(debugfs_create_file_unsafe);

extern "C" struct dentry *debugfs_create_file_size(const char *name, umode_t mode,
						   struct dentry *parent, void *data,
						   const struct file_operations *fops,
						   loff_t file_size)
{
	struct dentry *de = debugfs_create_file(name, mode, parent, data, fops);

	if (de)
		d_inode(de)->i_size = file_size;
	return de;
}
EXPORT_SYMBOL_GPL(debugfs_create_file_size);

extern "C" struct dentry *debugfs_create_dir(const char *name, struct dentry *parent)
{
	struct dentry *dentry = start_creating(name, parent);
	struct inode *inode;

	if (IS_ERR(dentry))
		return nullptr;

	inode = debugfs_get_inode(dentry->d_sb);
	if (unlikely(!inode))
		return failed_creating(dentry);

	inode->i_mode = S_IFDIR | 0755;
	inode->i_op = &simple_dir_inode_operations;
	inode->i_fop = &simple_dir_operations;

	/* Directories start with two links: their name and their ".". */
	inc_nlink(inode);
	d_instantiate(dentry, inode);
	inc_nlink(d_inode(dentry->d_parent));
	fsnotify_mkdir(d_inode(dentry->d_parent), dentry);
	return end_creating(dentry);
}
EXPORT_SYMBOL_GPL(debugfs_create_dir);

extern "C" struct dentry *debugfs_create_automount(const char *name, struct dentry *parent,
						   debugfs_automount_t f, void *data)
{
	struct dentry *dentry = start_creating(name, parent);
	struct inode *inode;

	if (IS_ERR(dentry))
		return nullptr;

	inode = debugfs_get_inode(dentry->d_sb);
	if (unlikely(!inode))
		return failed_creating(dentry);

	make_empty_dir_inode(inode);
	inode->i_flags |= IFL_AUTOMOUNT;
	inode->i_private = data;
	dentry->d_fsdata = reinterpret_cast<void *>(f);
	/* The empty directory has its two links already. */
	d_instantiate(dentry, inode);
	inc_nlink(d_inode(dentry->d_parent));
	fsnotify_mkdir(d_inode(dentry->d_parent), dentry);
	return end_creating(dentry);
}
EXPORT_SYMBOL(debugfs_create_automount);

extern "C" struct dentry *debugfs_create_symlink(const char *name, struct dentry *parent,
						 const char *target)
{
	struct dentry *dentry;
	struct inode *inode;
	char *link = kstrdup(target, GFP_KERNEL);

	if (!link)
		return nullptr;

	dentry = start_creating(name, parent);
	if (IS_ERR(dentry)) {
		kfree(link);
		return nullptr;
	}

	inode = debugfs_get_inode(dentry->d_sb);
	if (unlikely(!inode)) {
		kfree(link);
		return failed_creating(dentry);
	}
	inode->i_mode = S_IFLNK | S_IRWXUGO;
	inode->i_op = &simple_symlink_inode_operations;
	inode->i_link = link;
	d_instantiate(dentry, inode);
	return end_creating(dentry);
}
EXPORT_SYMBOL_GPL(debugfs_create_symlink);

extern "C" void debugfs_remove(struct dentry *dentry)
{
	struct dentry *parent;
	int ret;

	if (IS_ERR_OR_NULL(dentry))
		return;

	parent = dentry->d_parent;
	inode_lock(d_inode(parent));
	ret = __debugfs_remove(dentry, parent);
	inode_unlock(d_inode(parent));
	/* A directory that still has entries stays, and keeps its pin. */
	if (!ret)
		simple_release_fs(&debugfs_mount, &debugfs_mount_count);

	synchronize_srcu(&debugfs_srcu);
}
EXPORT_SYMBOL_GPL(debugfs_remove);

extern "C" void debugfs_remove_recursive(struct dentry *dentry)
{
	struct dentry *child, *parent;

	if (IS_ERR_OR_NULL(dentry))
		return;

	parent = dentry;
down:
	inode_lock(d_inode(parent));
loop:
	/*
	 * The child list is looked at under the parent's d_lock only while
	 * choosing; removal happens with it dropped, so the scan restarts.
	 */
	spin_lock(&parent->d_lock);
	list_for_each_entry(child, &parent->d_subdirs, d_child) {
		if (!debugfs_positive(child))
			continue;

		/*
		 * Entries of its own: descend. A child list holding only
		 * what is not an entry (the cursor of an open directory)
		 * makes a leaf, or the walk would go down and up for ever.
		 */
		if (!simple_empty(child)) {
			spin_unlock(&parent->d_lock);
			inode_unlock(d_inode(parent));
			parent = child;
			goto down;
		}

		spin_unlock(&parent->d_lock);

		if (!__debugfs_remove(child, parent))
			simple_release_fs(&debugfs_mount, &debugfs_mount_count);

		goto loop;
	}
	spin_unlock(&parent->d_lock);

	inode_unlock(d_inode(parent));
	child = parent;
	parent = parent->d_parent;
	inode_lock(d_inode(parent));

	if (child != dentry)
		/* The emptied directory is a leaf of its parent now. */
		goto loop;

	if (!__debugfs_remove(child, parent))
		simple_release_fs(&debugfs_mount, &debugfs_mount_count);
	inode_unlock(d_inode(parent));

	synchronize_srcu(&debugfs_srcu);
}
EXPORT_SYMBOL_GPL(debugfs_remove_recursive);

extern "C" struct dentry *debugfs_rename(struct dentry *old_dir, struct dentry *old_dentry,
					 struct dentry *new_dir, const char *new_name)
{
	int error;
	struct dentry *dentry = nullptr, *trap;
	struct name_snapshot old_name;

	if (IS_ERR_OR_NULL(old_dir) || IS_ERR_OR_NULL(old_dentry) || IS_ERR_OR_NULL(new_dir))
		return nullptr;

	trap = lock_rename(new_dir, old_dir);
	/* Source and destination directories must be there; the entry too. */
	if (d_really_is_negative(old_dir) || d_really_is_negative(new_dir))
		goto exit;
	/* Neither a directory moved below itself nor a mount point. */
	if (d_really_is_negative(old_dentry) || old_dentry == trap || d_mountpoint(old_dentry))
		goto exit;
	dentry = lookup_one_len(new_name, new_dir, (int)strlen(new_name));
	/* The new name must be free. */
	if (IS_ERR(dentry) || dentry == trap || d_really_is_positive(dentry))
		goto exit;

	take_dentry_name_snapshot(&old_name, old_dentry);

	error = simple_rename(d_inode(old_dir), old_dentry, d_inode(new_dir), dentry, 0);
	if (error) {
		release_dentry_name_snapshot(&old_name);
		goto exit;
	}
	d_move(old_dentry, dentry);
	fsnotify_move(d_inode(old_dir), d_inode(new_dir), old_name.name, d_is_dir(old_dentry),
		      nullptr, old_dentry);
	release_dentry_name_snapshot(&old_name);
	unlock_rename(new_dir, old_dir);
	dput(dentry);
	return old_dentry;
exit:
	if (dentry && !IS_ERR(dentry))
		dput(dentry);
	unlock_rename(new_dir, old_dir);
	return nullptr;
}
EXPORT_SYMBOL_GPL(debugfs_rename);

extern "C" bool debugfs_initialized(void)
{
	return debugfs_registered;
}
EXPORT_SYMBOL_GPL(debugfs_initialized);

static int __init debugfs_init(void)
{
	int retval;

	retval = sysfs_create_mount_point(kernel_kobj, "debug");
	if (retval)
		return retval;
	retval = register_filesystem(&debug_fs_type);
	if (retval) {
		sysfs_remove_mount_point(kernel_kobj, "debug");
		return retval;
	}
	debugfs_registered = true;
	return 0;
}
core_initcall(debugfs_init);
