/*
 * devpts: one instance per mount. The root holds the instance's "ptmx"
 * node (5:2) and one node per open pseudo terminal, named by its number
 * and pointing at the slave (136:n). The numbers come from a per-instance
 * allocator under system-wide limits (kernel.pty.max, kernel.pty.reserve):
 * instances outside the initial mount namespace leave the reserve alone.
 */
#define pr_fmt(fmt) "devpts: " fmt

#include <varno/devpts_fs.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/fsnotify.h>
#include <varno/init.h>
#include <varno/kdev_t.h>
#include <varno/kernel.h>
#include <varno/libfs.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/nsproxy.h>
#include <varno/parser.h>
#include <varno/path.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/user_namespace.h>
#include <varno/bug.h>
#include <varno/cdev.h>

// Each mount builds its own super block with a pts_fs_info record that holds the parsed options,
// the number allocator and the ptmx dentry. A caller opening a terminal pins an instance with
// devpts_acquire, reserves a number with devpts_new_index and publishes the slave node with
// devpts_pty_new. Teardown undoes these with devpts_pty_kill, devpts_kill_index and
// devpts_release. Numbers are private to an instance, but the count checked against the sysctl
// limits is shared by all instances, so both are changed under allocated_ptys_lock.
DEFINE_MUTEX(devpts_mutex);
EXPORT_SYMBOL(devpts_mutex);
// Guards pty_count and the allocated_ptys allocator of every instance; the limit check and the
// increment must happen in one hold, or two openers could both take the last slot.
DEFINE_MUTEX(allocated_ptys_lock);

constinit int pty_limit = NR_UNIX98_PTY_DEFAULT;
constinit int pty_reserve = NR_UNIX98_PTY_RESERVE;
// Terminals allocated across all instances, not per mount.
constinit int pty_count;

namespace {

constinit int pty_limit_min = 0;
constinit int pty_limit_max = INT_MAX;

// The handlers write straight into the variables, so a new limit applies from the next
// devpts_new_index call; terminals already open stay, even if the count is then above the limit.
// "nr" is read-only because only the allocator may change the count.
constinit struct ctl_table pty_table[] = {
	{
		.procname = "max",
		.data = &pty_limit,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &pty_limit_min,
		.extra2 = &pty_limit_max,
	},
	{
		.procname = "reserve",
		.data = &pty_reserve,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &pty_limit_min,
		.extra2 = &pty_limit_max,
	},
	{
		.procname = "nr",
		.data = &pty_count,
		.maxlen = sizeof(int),
		.mode = 0444,
		.proc_handler = proc_dointvec,
	},
	{}
};

enum { Opt_uid, Opt_gid, Opt_mode, Opt_ptmxmode, Opt_newinstance, Opt_max, Opt_err };

// The entry with a null pattern must stay last: it ends the match_token search and yields Opt_err
// for an unknown word.
constinit const match_table_t tokens = {
	{ Opt_uid, "uid=%u" },
	{ Opt_gid, "gid=%u" },
	{ Opt_mode, "mode=%o" },
	{ Opt_ptmxmode, "ptmxmode=%o" },
	{ Opt_newinstance, "newinstance" },
	{ Opt_max, "max=%d" },
	{ Opt_err, nullptr },
};

// Tells the parser whether to decide the reserve right: it is set at mount time and a remount
// leaves it as it was.
enum class ParseFor { mount, remount };

// Gives null until devpts_fill_super has attached the record, a case devpts_kill_sb has to handle.
inline struct pts_fs_info *DEVPTS_SB(struct super_block *sb)
{
	return static_cast<struct pts_fs_info *>(sb->s_fs_info);
}

/*
 * Every option not given goes back to its default, on a remount too: the
 * option string is the whole new state, not a change to the old one.
 */
int parse_mount_options(char *data, ParseFor op, struct pts_mount_opts *opts)
{
	substring_t args[MAX_OPT_ARGS];
	int option;
	kuid_t uid;
	kgid_t gid;
	char *p;

	// These writes go directly into the live options, so an error further down leaves the defaults
	// plus whatever options were parsed before it.
	opts->setuid = 0;
	opts->setgid = 0;
	opts->uid = GLOBAL_ROOT_UID;
	opts->gid = GLOBAL_ROOT_GID;
	opts->mode = DEVPTS_DEFAULT_MODE;
	opts->ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
	opts->max = NR_UNIX98_PTY_MAX;

	/* Only the initial mount namespace's instances may dip into the reserve. */
	if (op == ParseFor::mount)
		opts->reserve = current->nsproxy->mnt_ns == init_nsproxy.mnt_ns;

	while ((p = strsep(&data, ",")) != nullptr) {
		// An empty piece, as between the commas of "uid=5,,gid=5", is skipped rather than
		// rejected.
		if (!*p)
			continue;
		switch (match_token(p, tokens, args)) {
		case Opt_uid:
			if (match_int(&args[0], &option))
				return -EINVAL;
			// The number is read in the user namespace of the mounting task; an id with no mapping
			// there is refused.
			uid = make_kuid(current_user_ns(), (uid_t)option);
			if (!uid_valid(uid))
				return -EINVAL;
			opts->uid = uid;
			opts->setuid = 1;
			break;
		case Opt_gid:
			if (match_int(&args[0], &option))
				return -EINVAL;
			gid = make_kgid(current_user_ns(), (gid_t)option);
			if (!gid_valid(gid))
				return -EINVAL;
			opts->gid = gid;
			opts->setgid = 1;
			break;
		case Opt_mode:
			if (match_octal(&args[0], &option))
				return -EINVAL;
			// Only permission, setuid, setgid and sticky bits are kept, so a file type cannot slip
			// in: mode=100620 becomes 0620.
			opts->mode = (umode_t)(option & S_IALLUGO);
			break;
		case Opt_ptmxmode:
			if (match_octal(&args[0], &option))
				return -EINVAL;
			opts->ptmxmode = (umode_t)(option & S_IALLUGO);
			break;
		// Accepted without effect, since every mount is an instance of its own.
		case Opt_newinstance:
			break;
		case Opt_max:
			// The value bounds the index, not just a count: max=2 allows numbers 0 and 1, and
			// max=0 allows none.
			if (match_int(&args[0], &option) || option < 0 ||
			    option > NR_UNIX98_PTY_MAX)
				return -EINVAL;
			opts->max = option;
			break;
		default:
			pr_err("called with bogus options\n");
			return -EINVAL;
		}
	}
	return 0;
}

int mknod_ptmx(struct super_block *sb)
{
	struct pts_fs_info *fsi = DEVPTS_SB(sb);
	struct pts_mount_opts *opts = &fsi->mount_opts;
	struct dentry *root = sb->s_root;
	struct inode *inode;
	struct dentry *dentry;
	int rc = 0;

	// Held over both the check and the d_add, so that two callers cannot each add a "ptmx" entry.
	inode_lock(d_inode(root));

	/* A remount finds the node already there. */
	if (fsi->ptmx_dentry)
		goto out;

	dentry = d_alloc_name(root, "ptmx");
	if (!dentry) {
		pr_err("Unable to alloc dentry for ptmx node\n");
		rc = -ENOMEM;
		goto out;
	}

	inode = new_inode(sb);
	if (!inode) {
		pr_err("Unable to alloc inode for ptmx node\n");
		dput(dentry);
		rc = -ENOMEM;
		goto out;
	}

	// Inode 1 is the root and 2 is ptmx, which is why terminal nodes start at 3.
	inode->i_ino = 2;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
	init_special_inode(inode, S_IFCHR | opts->ptmxmode, MKDEV(TTYAUX_MAJOR, PTMX_MINOR));
	inode->i_uid = current_fsuid();
	inode->i_gid = current_fsgid();

	d_add(dentry, inode);
	fsi->ptmx_dentry = dentry;
out:
	inode_unlock(d_inode(root));
	return rc;
}

// Changes only the mode of the existing node; its owner stays as set at creation.
void update_ptmx_mode(struct pts_fs_info *fsi)
{
	struct inode *inode;

	if (fsi->ptmx_dentry) {
		inode = d_inode(fsi->ptmx_dentry);
		inode->i_mode = S_IFCHR | fsi->mount_opts.ptmxmode;
	}
}

} // namespace

/* The ptmx node follows the options even when parsing failed half-way. */
extern "C" int devpts_remount(struct super_block *sb, int *flags, char *data)
{
	struct pts_fs_info *fsi = DEVPTS_SB(sb);
	int err;

	sync_filesystem(sb);
	// Terminal nodes that already exist keep their owner and mode; the new options count for nodes
	// made later.
	err = parse_mount_options(data, ParseFor::remount, &fsi->mount_opts);
	update_ptmx_mode(fsi);
	return err;
}

extern "C" int devpts_show_options(struct seq_file *seq, struct dentry *root)
{
	struct pts_fs_info *fsi = DEVPTS_SB(root->d_sb);
	struct pts_mount_opts *opts = &fsi->mount_opts;

	// An owner is shown only if it was given, because without the option each node takes the ids
	// of the task that creates it.
	if (opts->setuid)
		seq_printf(seq, ",uid=%u", from_kuid_munged(&init_user_ns, opts->uid));
	if (opts->setgid)
		seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, opts->gid));
	seq_printf(seq, ",mode=%03o", opts->mode);
	seq_printf(seq, ",ptmxmode=%03o", opts->ptmxmode);
	if (opts->max < NR_UNIX98_PTY_MAX)
		seq_printf(seq, ",max=%d", opts->max);
	return 0;
}

namespace {

constinit const struct super_operations devpts_sops = {
	.statfs = simple_statfs,
	.remount_fs = devpts_remount,
	.show_options = devpts_show_options,
};

struct pts_fs_info *new_pts_fs_info(struct super_block *sb)
{
	auto *fsi = static_cast<struct pts_fs_info *>(kzalloc(sizeof(struct pts_fs_info), GFP_KERNEL));

	if (!fsi)
		return nullptr;
	ida_init(&fsi->allocated_ptys);
	fsi->mount_opts.mode = DEVPTS_DEFAULT_MODE;
	fsi->mount_opts.ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
	fsi->sb = sb;
	return fsi;
}

int devpts_fill_super(struct super_block *s, void *data, int silent)
{
	struct inode *inode;
	int error;

	// The nodes here are device nodes, and with this flag set the kernel would refuse to open
	// them.
	s->s_iflags &= ~SB_I_NODEV;
	s->s_blocksize = 1024;
	s->s_blocksize_bits = 10;
	s->s_magic = DEVPTS_SUPER_MAGIC;
	s->s_op = &devpts_sops;
	s->s_time_gran = 1;

	error = -ENOMEM;
	s->s_fs_info = new_pts_fs_info(s);
	if (!s->s_fs_info)
		goto fail;

	error = parse_mount_options(static_cast<char *>(data), ParseFor::mount,
				    &DEVPTS_SB(s)->mount_opts);
	if (error)
		goto fail;

	// Set again because the successful parse left error at 0, and the failures below would
	// otherwise be reported as success.
	error = -ENOMEM;
	inode = new_inode(s);
	if (!inode)
		goto fail;
	inode->i_ino = 1;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
	inode->i_mode = S_IFDIR | S_IRUGO | S_IXUGO | S_IWUSR;
	inode->i_op = &simple_dir_inode_operations;
	inode->i_fop = &simple_dir_operations;
	set_nlink(inode, 2);

	// On failure d_make_root drops the inode itself, so the error path must not.
	s->s_root = d_make_root(inode);
	if (!s->s_root) {
		pr_err("get root dentry failed\n");
		goto fail;
	}

	error = mknod_ptmx(s);
	if (error)
		goto fail_dput;

	return 0;
fail_dput:
	dput(s->s_root);
	// Cleared so that the later teardown of the super block does not drop the root a second time.
	s->s_root = nullptr;
fail:
	/* The instance record goes with the failed super block (devpts_kill_sb). */
	return error;
}

} // namespace

extern "C" struct dentry *devpts_mount(struct file_system_type *fs_type, int flags,
				       const char *dev_name, void *data)
{
	// mount_nodev makes a fresh super block on each call, which is what keeps instances separate.
	return mount_nodev(fs_type, flags, data, devpts_fill_super);
}

extern "C" void devpts_kill_sb(struct super_block *sb)
{
	// Null when the mount failed before the record was allocated.
	struct pts_fs_info *fsi = DEVPTS_SB(sb);

	if (fsi)
		ida_destroy(&fsi->allocated_ptys);
	kfree(fsi);
	sb->s_fs_info = nullptr;
	// The litter variant also drops the references that d_add left on the nodes, which nothing
	// else would release for ptmx.
	kill_litter_super(sb);
}

namespace {

constinit struct file_system_type devpts_fs_type = {
	.name = "devpts",
	.mount = devpts_mount,
	.kill_sb = devpts_kill_sb,
};

/*
 * A "ptmx" outside devpts (the /dev/ptmx device node) is served by the
 * instance mounted at "pts" beside it.
 */
int devpts_ptmx_path(struct path *path)
{
	struct super_block *sb;
	int err;

	err = path_pts(path);
	if (err)
		return err;

	sb = path->mnt->mnt_sb;
	// The path must be the top of a devpts mount; a devpts directory entry reached in some other
	// way is not accepted as an instance.
	if (sb->s_magic != DEVPTS_SUPER_MAGIC || path->mnt->mnt_root != path->dentry)
		return -ENODEV;
	return 0;
}

} // namespace

// Returns the instance record or an ERR_PTR, never null for a path problem. Each success must be
// paired with devpts_release.
extern "C" struct pts_fs_info *devpts_acquire(struct file *filp)
{
	struct pts_fs_info *result;
	struct path path;
	struct super_block *sb;
	int err;

	path = filp->f_path;
	path_get(&path);

	if (path.mnt->mnt_sb->s_magic != DEVPTS_SUPER_MAGIC) {
		err = devpts_ptmx_path(&path);
		if (err) {
			result = static_cast<struct pts_fs_info *>(ERR_PTR(err));
			goto out;
		}
	}

	sb = path.mnt->mnt_sb;
	// Taken before path_put: from here this active reference, not the path, keeps the super block
	// and its record alive after an unmount.
	atomic_inc(&sb->s_active);
	result = DEVPTS_SB(sb);
out:
	path_put(&path);
	return result;
}
EXPORT_SYMBOL(devpts_acquire);

extern "C" void devpts_release(struct pts_fs_info *fsi)
{
	deactivate_super(fsi->sb);
}
EXPORT_SYMBOL(devpts_release);

extern "C" int devpts_new_index(struct pts_fs_info *fsi)
{
	int index;
	int ida_ret;

retry:
	// Preallocates memory outside the mutex, as it may sleep. Another opener can use that memory
	// up first; ida_get_new then returns -EAGAIN and the whole sequence starts over, including the
	// limit check.
	if (!ida_pre_get(&fsi->allocated_ptys, GFP_KERNEL))
		return -ENOMEM;

	mutex_lock(&allocated_ptys_lock);
	// With a limit of 100 and a reserve of 20, an instance without the reserve right is refused
	// once 80 terminals exist system-wide, while one with it can go on to 100. A reserve at or
	// above the limit shuts the former out entirely.
	if (pty_count >= pty_limit - (fsi->mount_opts.reserve ? 0 : pty_reserve)) {
		mutex_unlock(&allocated_ptys_lock);
		return -ENOSPC;
	}

	ida_ret = ida_get_new(&fsi->allocated_ptys, &index);
	if (ida_ret < 0) {
		mutex_unlock(&allocated_ptys_lock);
		if (ida_ret == -EAGAIN)
			goto retry;
		return -EIO;
	}

	// The allocator hands out the lowest free number, so reaching max means all numbers below it
	// are taken. The number goes back before the error, and pty_count has not been raised yet.
	if (index >= fsi->mount_opts.max) {
		ida_remove(&fsi->allocated_ptys, index);
		mutex_unlock(&allocated_ptys_lock);
		return -ENOSPC;
	}
	pty_count++;
	mutex_unlock(&allocated_ptys_lock);
	return index;
}
EXPORT_SYMBOL(devpts_new_index);

// Call exactly once for each index devpts_new_index returned, since the count drops
// unconditionally.
extern "C" void devpts_kill_index(struct pts_fs_info *fsi, int idx)
{
	MutexGuard guard(allocated_ptys_lock);

	ida_remove(&fsi->allocated_ptys, idx);
	pty_count--;
}
EXPORT_SYMBOL(devpts_kill_index);

// The index must come from devpts_new_index on the same instance. The returned dentry is what
// devpts_pty_kill later takes; failure gives an ERR_PTR and leaves the index allocated for the
// caller to return.
extern "C" struct dentry *devpts_pty_new(struct pts_fs_info *fsi, int index, void *priv)
{
	struct dentry *dentry;
	struct super_block *sb = fsi->sb;
	struct inode *inode;
	struct dentry *root;
	struct pts_mount_opts *opts;
	// Fits the longest int, eleven characters with its sign, and the terminator.
	char s[12];

	root = sb->s_root;
	opts = &fsi->mount_opts;

	inode = new_inode(sb);
	if (!inode)
		return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));

	inode->i_ino = (unsigned long)index + 3;
	inode->i_uid = opts->setuid ? opts->uid : current_fsuid();
	inode->i_gid = opts->setgid ? opts->gid : current_fsgid();
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
	init_special_inode(inode, S_IFCHR | opts->mode, MKDEV(UNIX98_PTY_SLAVE_MAJOR, (unsigned int)index));

	snprintf(s, sizeof(s), "%d", index);

	dentry = d_alloc_name(root, s);
	if (dentry) {
		// Set before d_add makes the name visible, so a lookup that finds the node also finds its
		// private data.
		dentry->d_fsdata = priv;
		d_add(dentry, inode);
		fsnotify_create(d_inode(root), dentry);
	} else {
		// No dentry took over the inode, so its reference is dropped here.
		iput(inode);
		dentry = static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
	}
	return dentry;
}
EXPORT_SYMBOL(devpts_pty_new);

extern "C" void *devpts_get_priv(struct dentry *dentry)
{
	// Other file systems use d_fsdata for their own purposes, so the pointer is handed out only
	// for a devpts dentry.
	if (dentry->d_sb->s_magic != DEVPTS_SUPER_MAGIC)
		return nullptr;
	return dentry->d_fsdata;
}
EXPORT_SYMBOL(devpts_get_priv);

extern "C" void devpts_pty_kill(struct dentry *dentry)
{
	WARN_ON_ONCE(dentry->d_sb->s_magic != DEVPTS_SUPER_MAGIC);

	// Cleared first, so anyone still holding the dentry gets null from devpts_get_priv instead of
	// a pointer to a terminal being torn down.
	dentry->d_fsdata = nullptr;
	drop_nlink(dentry->d_inode);
	d_delete(dentry);
	/* The reference d_add kept since the node was made. */
	dput(dentry);
}
EXPORT_SYMBOL(devpts_pty_kill);

namespace {

int __init init_devpts_fs(void)
{
	int err = register_filesystem(&devpts_fs_type);

	/* The limits are tunable only once the file system exists. */
	if (!err)
		register_sysctl("kernel/pty", pty_table);
	return err;
}

} // namespace
fs_initcall(init_devpts_fs);
