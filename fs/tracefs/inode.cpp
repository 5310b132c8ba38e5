/*
 * tracefs: one super block shared by every mount and by the internal mount
 * that the first created entry pins (each entry holds one use of it until
 * it is removed). Entries are made by kernel code only; the instances
 * directory hands user-space mkdir and rmdir to the tracing core's
 * callbacks with its directory locks released, so that the callbacks can
 * create and remove the instance's entries through the calls below.
 */
#include <varno/tracefs.h>
#include <varno/kobject.h>
#include <varno/sysfs.h>
#include "internal.h"
#include <varno/fs.h>
#include <varno/dcache.h>
#include <varno/namei.h>
#include <varno/stat.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/libfs.h>
#include <varno/mount.h>
#include <varno/parser.h>
#include <varno/printk.h>
#include <varno/rw.h>
#include <varno/seq_file.h>
#include <varno/fsnotify.h>
#include <varno/cred.h>
#include <varno/sched.h>
#include <varno/uidgid.h>
#include <varno/user_namespace.h>

#undef pr_fmt
#define pr_fmt(fmt) fmt

/* The internal mount and its uses: one per created entry. */
constinit struct vfsmount *tracefs_mount;
constinit int tracefs_mount_count;

namespace {

struct tracefs_mount_opts {
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
};

struct tracefs_fs_info {
	struct tracefs_mount_opts mount_opts;
};

constinit bool tracefs_registered;

struct tracefs_instance_ops {
	int (*mkdir)(const char *name);
	int (*rmdir)(const char *name);
};
constinit struct tracefs_instance_ops tracefs_ops;

ssize_t default_read_file(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return 0;
}

ssize_t default_write_file(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	return (ssize_t)count;
}

/* A new copy of the entry's name; the caller frees it. */
char *get_dname(struct dentry *dentry)
{
	const char *dname = reinterpret_cast<const char *>(dentry->d_name.name);
	size_t len = dentry->d_name.len;
	char *name = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));

	if (!name)
		return nullptr;
	memcpy(name, dname, len);
	name[len] = 0;
	return name;
}

int tracefs_syscall_mkdir(struct inode *inode, struct dentry *dentry, umode_t mode)
{
	char *name = get_dname(dentry);
	int ret;

	if (!name)
		return -ENOMEM;
	/* The callback creates the instance's entries in this directory itself. */
	inode_unlock(inode);
	ret = tracefs_ops.mkdir(name);
	inode_lock(inode);
	kfree(name);
	return ret;
}

int tracefs_syscall_rmdir(struct inode *inode, struct dentry *dentry)
{
	struct inode *victim = d_inode(dentry);
	char *name = get_dname(dentry);
	int ret;

	if (!name)
		return -ENOMEM;
	/* The callback removes the instance, directory and all, itself. */
	inode_unlock(inode);
	inode_unlock(victim);
	ret = tracefs_ops.rmdir(name);
	inode_lock(inode);
	inode_lock(victim);
	kfree(name);
	return ret;
}

constinit const struct inode_operations tracefs_dir_inode_operations = {
	.lookup = simple_lookup,
	.mkdir = tracefs_syscall_mkdir,
	.rmdir = tracefs_syscall_rmdir,
};

struct inode *tracefs_get_inode(struct super_block *sb)
{
	struct inode *inode = new_inode(sb);

	if (inode) {
		inode->i_ino = get_next_ino();
		inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	}
	return inode;
}

enum { Opt_uid, Opt_gid, Opt_mode, Opt_err };

constinit const match_table_t tokens = {
	{ Opt_uid, "uid=%u" },
	{ Opt_gid, "gid=%u" },
	{ Opt_mode, "mode=%o" },
	{ Opt_err, nullptr },
};

/* Parses into opts, which holds the values that stay when not given. */
int tracefs_parse_options(char *data, struct tracefs_mount_opts *opts)
{
	substring_t args[MAX_OPT_ARGS];
	int option;
	char *p;

	while ((p = strsep(&data, ",")) != nullptr) {
		if (!*p)
			continue;
		switch (match_token(p, tokens, args)) {
		case Opt_uid: {
			if (match_int(&args[0], &option))
				return -EINVAL;
			kuid_t uid = make_kuid(current_user_ns(), (uid_t)option);
			if (!uid_valid(uid))
				return -EINVAL;
			opts->uid = uid;
			break;
		}
		case Opt_gid: {
			if (match_int(&args[0], &option))
				return -EINVAL;
			kgid_t gid = make_kgid(current_user_ns(), (gid_t)option);
			if (!gid_valid(gid))
				return -EINVAL;
			opts->gid = gid;
			break;
		}
		case Opt_mode:
			if (match_octal(&args[0], &option))
				return -EINVAL;
			opts->mode = (umode_t)(option & S_IALLUGO);
			break;
		default:
			/* Options that match no pattern are ignored. */
			break;
		}
	}
	return 0;
}

void tracefs_apply_options(struct super_block *sb)
{
	struct tracefs_fs_info *fsi = static_cast<struct tracefs_fs_info *>(sb->s_fs_info);
	struct inode *inode = d_inode(sb->s_root);
	struct tracefs_mount_opts *opts = &fsi->mount_opts;

	inode->i_mode &= ~S_IALLUGO;
	inode->i_mode |= opts->mode;
	inode->i_uid = opts->uid;
	inode->i_gid = opts->gid;
}

int tracefs_remount(struct super_block *sb, int *flags, char *data)
{
	struct tracefs_fs_info *fsi = static_cast<struct tracefs_fs_info *>(sb->s_fs_info);
	/* The mode starts again from the default; owner and group stay unless given. */
	struct tracefs_mount_opts opts = { fsi->mount_opts.uid, fsi->mount_opts.gid,
					   TRACEFS_DEFAULT_MODE };

	sync_filesystem(sb);
	if (tracefs_parse_options(data, &opts))
		return -EINVAL;
	fsi->mount_opts = opts;
	tracefs_apply_options(sb);
	return 0;
}

int tracefs_show_options(struct seq_file *m, struct dentry *root)
{
	struct tracefs_fs_info *fsi = static_cast<struct tracefs_fs_info *>(root->d_sb->s_fs_info);
	struct tracefs_mount_opts *opts = &fsi->mount_opts;

	if (!uid_eq(opts->uid, GLOBAL_ROOT_UID))
		seq_printf(m, ",uid=%u", from_kuid_munged(&init_user_ns, opts->uid));
	if (!gid_eq(opts->gid, GLOBAL_ROOT_GID))
		seq_printf(m, ",gid=%u", from_kgid_munged(&init_user_ns, opts->gid));
	if (opts->mode != TRACEFS_DEFAULT_MODE)
		seq_printf(m, ",mode=%o", opts->mode);
	return 0;
}

constinit const struct super_operations tracefs_super_operations = {
	.statfs = simple_statfs,
	.remount_fs = tracefs_remount,
	.show_options = tracefs_show_options,
};

int trace_fill_super(struct super_block *sb, void *data, int silent)
{
	static const struct tree_descr trace_files[] = { { "" } };
	struct tracefs_fs_info *fsi;
	int err;

	save_mount_options(sb, static_cast<char *>(data));
	fsi = static_cast<struct tracefs_fs_info *>(kzalloc(sizeof(*fsi), GFP_KERNEL));
	sb->s_fs_info = fsi;
	if (!fsi) {
		err = -ENOMEM;
		goto fail;
	}
	fsi->mount_opts = { GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, TRACEFS_DEFAULT_MODE };
	err = tracefs_parse_options(static_cast<char *>(data), &fsi->mount_opts);
	if (err)
		goto fail;
	err = simple_fill_super(sb, TRACEFS_MAGIC, trace_files);
	if (err)
		goto fail;
	sb->s_op = &tracefs_super_operations;
	tracefs_apply_options(sb);
	return 0;

fail:
	kfree(fsi);
	sb->s_fs_info = nullptr;
	return err;
}

struct dentry *trace_mount(struct file_system_type *fs_type, int flags, const char *dev_name,
			   void *data)
{
	return mount_single(fs_type, flags, data, trace_fill_super);
}

/* The info record goes with the shared super block; the teardown drops every entry. */
void tracefs_kill_sb(struct super_block *sb)
{
	kfree(sb->s_fs_info);
	sb->s_fs_info = nullptr;
	kill_litter_super(sb);
}

struct file_system_type trace_fs_type = {
	.name = "tracefs",
	.mount = trace_mount,
	.kill_sb = tracefs_kill_sb,
};

/*
 * Pins the internal mount and looks the name up with the parent locked.
 * On success the parent stays locked until end_creating or failed_creating.
 */
struct dentry *start_creating(const char *name, struct dentry *parent)
{
	pr_debug("tracefs: creating file '%s'\n", name);
	return simple_start_creating(&trace_fs_type, &tracefs_mount, &tracefs_mount_count, name,
				     parent);
}

struct dentry *failed_creating(struct dentry *dentry)
{
	return simple_failed_creating(dentry, &tracefs_mount, &tracefs_mount_count);
}

/* The lookup's reference stays: it pins the entry until it is removed. */
struct dentry *end_creating(struct dentry *dentry)
{
	return simple_end_creating(dentry);
}

struct dentry *__create_dir(const char *name, struct dentry *parent,
			    const struct inode_operations *ops)
{
	struct dentry *dentry = start_creating(name, parent);
	struct inode *inode;

	if (IS_ERR(dentry))
		return nullptr;
	inode = tracefs_get_inode(dentry->d_sb);
	if (!inode)
		return failed_creating(dentry);

	inode->i_mode = S_IFDIR | 0755;
	inode->i_op = ops;
	inode->i_fop = &simple_dir_operations;
	/* "." is a link to the directory itself. */
	inc_nlink(inode);
	d_instantiate(dentry, inode);
	inc_nlink(d_inode(dentry->d_parent));
	fsnotify_mkdir(d_inode(dentry->d_parent), dentry);
	return end_creating(dentry);
}

bool positive_and_hashed(struct dentry *dentry)
{
	return d_really_is_positive(dentry) && !d_unhashed(dentry);
}

/* With the parent locked: 0 when removed or not there to remove. */
int __tracefs_remove(struct dentry *dentry, struct dentry *parent)
{
	int ret = 0;

	if (positive_and_hashed(dentry)) {
		dget(dentry);
		if (d_is_dir(dentry))
			ret = simple_rmdir(d_inode(parent), dentry);
		else
			ret = simple_unlink(d_inode(parent), dentry);
		if (!ret)
			d_delete(dentry);
		dput(dentry);
	}
	return ret;
}

} // namespace

constinit const struct file_operations tracefs_file_operations = {
	.llseek = noop_llseek,
	.read = default_read_file,
	.write = default_write_file,
	.open = simple_open,
};

namespace {

/* A mode without a file type is a regular file's; any other type is a fatal error. */
umode_t file_mode(umode_t mode)
{
	if (!(mode & S_IFMT))
		mode |= S_IFREG;
	BUG_ON(!S_ISREG(mode));
	return mode;
}

/*
 * The parent locked and a use of the mount pinned for the entry: the new
 * file's inode on dentry; false without memory.
 */
bool make_file(struct dentry *dentry, umode_t mode, void *data, const struct file_operations *fops)
{
	struct inode *inode = tracefs_get_inode(dentry->d_sb);

	if (!inode)
		return false;
	inode->i_mode = mode;
	inode->i_fop = fops ? fops : &tracefs_file_operations;
	inode->i_private = data;
	d_instantiate(dentry, inode);
	fsnotify_create(d_inode(dentry->d_parent), dentry);
	return true;
}

} // namespace

struct dentry *tracefs_create_file(const char *name, umode_t mode, struct dentry *parent,
				   void *data, const struct file_operations *fops)
{
	struct dentry *dentry;

	mode = file_mode(mode);
	dentry = start_creating(name, parent);
	if (IS_ERR(dentry))
		return nullptr;
	if (!make_file(dentry, mode, data, fops))
		return failed_creating(dentry);
	return end_creating(dentry);
}
EXPORT_SYMBOL_GPL(tracefs_create_file);

/*
 * Each file as tracefs_create_file makes it, in order, with the uses of
 * the mount pinned and the parent locked once for all of them; the uses
 * of the files that could not be made are released at the end.
 */
int tracefs_create_files(struct dentry *parent, const struct tracefs_file_desc *files, int n,
			 struct dentry **dentries)
{
	int made = 0;

	if (n <= 0)
		return 0;
	if (simple_pin_fs_uses(&trace_fs_type, &tracefs_mount, &tracefs_mount_count, n)) {
		for (int i = 0; dentries && i < n; i++)
			dentries[i] = nullptr;
		return 0;
	}
	if (!parent)
		parent = tracefs_mount->mnt_root;
	inode_lock(d_inode(parent));
	/* Every lookup's search permission in the parent, which cannot change while it is locked. */
	int search_err = inode_permission(d_inode(parent), MAY_EXEC);
	for (int i = 0; i < n; i++) {
		umode_t mode = file_mode(files[i].mode);
		struct dentry *dentry;

		pr_debug("tracefs: creating file '%s'\n", files[i].name);
		dentry = search_err ? (struct dentry *)ERR_PTR(search_err)
				    : simple_lookup_new_searchable(files[i].name, parent);
		if (!IS_ERR(dentry) && !make_file(dentry, mode, files[i].data, files[i].fops)) {
			dput(dentry);
			dentry = (struct dentry *)ERR_PTR(-ENOMEM);
		}
		if (IS_ERR(dentry))
			dentry = nullptr;
		else
			made++;
		if (dentries)
			dentries[i] = dentry;
	}
	inode_unlock(d_inode(parent));
	for (int i = made; i < n; i++)
		simple_release_fs(&tracefs_mount, &tracefs_mount_count);
	return made;
}
EXPORT_SYMBOL_GPL(tracefs_create_files);

struct dentry *tracefs_create_dir(const char *name, struct dentry *parent)
{
	return __create_dir(name, parent, &simple_dir_inode_operations);
}
EXPORT_SYMBOL_GPL(tracefs_create_dir);

struct dentry *tracefs_create_instance_dir(const char *name, struct dentry *parent,
					   int (*mkdir)(const char *name),
					   int (*rmdir)(const char *name))
{
	struct dentry *dentry;

	/* Only one instances directory. */
	if (WARN_ON(tracefs_ops.mkdir || tracefs_ops.rmdir))
		return nullptr;
	dentry = __create_dir(name, parent, &tracefs_dir_inode_operations);
	if (!dentry)
		return nullptr;
	tracefs_ops.mkdir = mkdir;
	tracefs_ops.rmdir = rmdir;
	return dentry;
}

void tracefs_remove(struct dentry *dentry)
{
	struct dentry *parent;
	int ret;

	if (IS_ERR_OR_NULL(dentry))
		return;
	parent = dentry->d_parent;
	inode_lock(d_inode(parent));
	ret = __tracefs_remove(dentry, parent);
	inode_unlock(d_inode(parent));
	if (!ret)
		simple_release_fs(&tracefs_mount, &tracefs_mount_count);
}
EXPORT_SYMBOL_GPL(tracefs_remove);

/*
 * Depth first, one directory locked at a time (parent before child, never
 * both); the walk of a directory restarts after every removal because its
 * list may change while it is unlocked. A child directory is entered only
 * while it has a positive entry, so a directory that an open reader's
 * cursor keeps non-empty is removed rather than entered forever.
 */
void tracefs_remove_recursive(struct dentry *dentry)
{
	struct dentry *child, *parent;

	if (IS_ERR_OR_NULL(dentry))
		return;
	parent = dentry;
down:
	inode_lock(d_inode(parent));
loop:
	spin_lock(&parent->d_lock);
	list_for_each_entry(child, &parent->d_subdirs, d_child) {
		if (!positive_and_hashed(child))
			continue;
		if (d_is_dir(child) && !simple_empty(child)) {
			spin_unlock(&parent->d_lock);
			inode_unlock(d_inode(parent));
			parent = child;
			goto down;
		}
		spin_unlock(&parent->d_lock);
		if (!__tracefs_remove(child, parent))
			simple_release_fs(&tracefs_mount, &tracefs_mount_count);
		goto loop;
	}
	spin_unlock(&parent->d_lock);
	inode_unlock(d_inode(parent));
	child = parent;
	parent = parent->d_parent;
	inode_lock(d_inode(parent));
	if (child != dentry)
		goto loop;
	if (!__tracefs_remove(child, parent))
		simple_release_fs(&tracefs_mount, &tracefs_mount_count);
	inode_unlock(d_inode(parent));
}
EXPORT_SYMBOL_GPL(tracefs_remove_recursive);

bool tracefs_initialized(void)
{
	return tracefs_registered;
}

namespace {

int __init tracefs_init(void)
{
	int retval;

	if (sysfs_create_mount_point(kernel_kobj, "tracing"))
		return -EINVAL;
	retval = register_filesystem(&trace_fs_type);
	if (!retval)
		tracefs_registered = true;
	return retval;
}

} // namespace
core_initcall(tracefs_init);
