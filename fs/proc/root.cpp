/*
 * The proc file system type: one super block per pid namespace, the root
 * directory that shows the static entries and then the processes, the
 * "gid=" and "hidepid=" options, and the "self" and "thread-self" links.
 */
#include "internal.h"
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/libfs.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/tty_driver.h>
#include <varno/parser.h>
#include <varno/pid_namespace.h>
#include <varno/printk.h>
#include <varno/sched/signal.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/user_namespace.h>
#include <varno/delayed_call.h>
#include <varno/uaccess.h>
#include <varno/rw.h>
#include <varno/proc_ns.h>

namespace {

// Stored in s_magic by proc_fill_super(); simple_statfs() reports it as the file system type.
constexpr unsigned long PROC_SUPER_MAGIC = 0x9fa0;
// Root directory positions below this belong to the static entries. proc_root_readdir() jumps here
// once they are done, and proc_pid_readdir() takes over.
constexpr loff_t FIRST_PROCESS_ENTRY = 256;

enum { Opt_gid, Opt_hidepid, Opt_err };

constinit const match_table_t tokens = {
	{ Opt_hidepid, "hidepid=%u" },
	{ Opt_gid, "gid=%u" },
	{ Opt_err, nullptr },
};

/* A digit must follow the equals sign for a piece to match. */
bool value_is_number(const substring_t *arg)
{
	// The range test comes first: a piece matched without an argument leaves both pointers null,
	// and then nothing is dereferenced.
	return arg->from < arg->to && *arg->from >= '0' && *arg->from <= '9';
}

} // namespace

extern "C" {

unsigned int self_inum;
unsigned int thread_self_inum;

/* Parses "gid=" and "hidepid=" into the namespace: 1 when every piece was applied, 0 otherwise. */
static int proc_parse_options(char *options, struct pid_namespace *pid)
{
	char *p;
	substring_t args[MAX_OPT_ARGS];
	int option;

	if (!options)
		return 1;

	while ((p = strsep(&options, ",")) != nullptr) {
		int token;

		// Empty pieces, as in "gid=5,,hidepid=1" or an empty string, are skipped and do not count
		// as errors.
		if (!*p)
			continue;
		args[0].to = args[0].from = nullptr;
		token = match_token(p, tokens, args);
		if (token != Opt_err && !value_is_number(&args[0]))
			token = Opt_err;
		switch (token) {
		case Opt_gid:
			if (match_int(&args[0], &option))
				return 0;
			// The number is read in the user namespace of the caller and stored as a kernel-wide
			// id. Pieces take effect as they are parsed, so "gid=5,hidepid=9" has already set the
			// group when the second piece fails.
			pid->pid_gid = make_kgid(current_user_ns(), (gid_t)option);
			break;
		case Opt_hidepid:
			if (match_int(&args[0], &option))
				return 0;
			if (option < 0 || option > 2) {
				pr_err("proc: hidepid value must be between 0 and 2.\n");
				return 0;
			}
			pid->hide_pid = option;
			break;
		default:
			pr_err("proc: unrecognized mount option \"%s\" or missing value\n", p);
			return 0;
		}
	}
	return 1;
}

// Prints the options in the form proc_parse_options() reads back. A group of global root and a
// hidepid of 0 are left out.
static int proc_show_options(struct seq_file *seq, struct dentry *root)
{
	struct super_block *sb = root->d_sb;
	auto *pid = static_cast<struct pid_namespace *>(sb->s_fs_info);

	if (!gid_eq(pid->pid_gid, GLOBAL_ROOT_GID))
		seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, pid->pid_gid));
	if (pid->hide_pid != 0)
		seq_printf(seq, ",hidepid=%u", (unsigned int)pid->hide_pid);
	return 0;
}

// The options live in the pid namespace, not in the mount, so a remount changes them for whoever
// uses proc of that namespace.
static int proc_remount(struct super_block *sb, int *flags, char *data)
{
	auto *pid = static_cast<struct pid_namespace *>(sb->s_fs_info);

	sync_filesystem(sb);
	return !proc_parse_options(data, pid) ? -EINVAL : 0;
}

const struct super_operations proc_sops = {
	.alloc_inode = proc_alloc_inode,
	.destroy_inode = proc_destroy_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = proc_evict_inode,
	.statfs = simple_statfs,
	.remount_fs = proc_remount,
	.show_options = proc_show_options,
};

// Fills a new super block whose s_fs_info mount_ns() has already set to the pid namespace. An
// error return needs no cleanup here: the half-built super block is torn down through
// proc_kill_sb(), which copes with links that were not made.
static int proc_fill_super(struct super_block *s, void *data, int silent)
{
	// Taken before the first return that can fail, because proc_kill_sb() drops this reference
	// without a condition.
	auto *ns = get_pid_ns(static_cast<struct pid_namespace *>(s->s_fs_info));
	struct inode *root_inode;
	int ret;

	(void)ns;
	if (!proc_parse_options(static_cast<char *>(data), ns))
		return -EINVAL;

	s->s_iflags |= SB_I_USERNS_VISIBLE | SB_I_NOEXEC | SB_I_NODEV;
	s->s_flags |= SB_NODIRATIME;
	// The two block size fields must agree: 1 << 10 is 1024.
	s->s_blocksize = 1024;
	s->s_blocksize_bits = 10;
	s->s_magic = PROC_SUPER_MAGIC;
	s->s_op = &proc_sops;
	s->s_time_gran = 1;
	s->s_stack_depth = 2;

	// The root inode gets its own reference on proc_root, on top of the initial count of 1.
	pde_get(&proc_root);
	root_inode = proc_get_inode(s, &proc_root);
	if (!root_inode) {
		pr_err("proc_fill_super: get root inode failed\n");
		return -ENOMEM;
	}

	// d_make_root() takes over the inode and releases it itself on failure, so no iput() is needed
	// below.
	s->s_root = d_make_root(root_inode);
	if (!s->s_root) {
		pr_err("proc_fill_super: allocate dentry failed\n");
		return -ENOMEM;
	}

	// The links are added under s_root, so they can be set up only now that it exists.
	ret = proc_setup_self(s);
	if (ret)
		return ret;
	return proc_setup_thread_self(s);
}

static struct dentry *proc_mount(struct file_system_type *fs_type, int flags, const char *dev_name,
				 void *data)
{
	struct pid_namespace *ns;

	// A kernel mount, as from pid_ns_prepare_proc(), passes the namespace itself in data. It must
	// not reach proc_parse_options() as a string, so data is cleared; null means no options. Other
	// mounts get the caller's active pid namespace.
	if (flags & MS_KERNMOUNT) {
		ns = static_cast<struct pid_namespace *>(data);
		data = nullptr;
	} else {
		ns = task_active_pid_ns(current);
	}
	return mount_ns(fs_type, flags, data, ns, ns->user_ns, proc_fill_super);
}

// The two link dentries are pinned by proc_setup_link() and must be let go before
// kill_anon_super() tears down the dentry tree. They are null when filling failed early. The
// namespace reference goes last, since ns is used up to that point.
static void proc_kill_sb(struct super_block *sb)
{
	auto *ns = static_cast<struct pid_namespace *>(sb->s_fs_info);

	if (ns->proc_self)
		dput(ns->proc_self);
	if (ns->proc_thread_self)
		dput(ns->proc_thread_self);
	ns->proc_self = nullptr;
	ns->proc_thread_self = nullptr;
	kill_anon_super(sb);
	put_pid_ns(ns);
}

static struct file_system_type proc_fs_type = {
	.name = "proc",
	.fs_flags = FS_USERNS_MOUNT,
	.mount = proc_mount,
	.kill_sb = proc_kill_sb,
};

/* ---- the root directory ---- */

static int proc_root_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
	generic_fillattr(d_inode(dentry), stat);
	// Each process appears as a directory under the root, so it counts as a link: 20 static links
	// and 150 processes give 170.
	stat->nlink = proc_root.nlink + (unsigned int)nr_processes();
	return 0;
}

// Processes are tried first; a null result from proc_pid_lookup() means the name was resolved. Any
// other result sends the name on to the static entries.
static struct dentry *proc_root_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	if (!proc_pid_lookup(dir, dentry, flags))
		return nullptr;
	return proc_lookup(dir, dentry, flags);
}

/*
 * The static entries, then the processes from position 256 on. The
 * processes follow whenever no static entry is left, also when the
 * position had passed the last one already (entries removed since the
 * previous call): only a full buffer stops before them.
 */
static int proc_root_readdir(struct file *file, struct dir_context *ctx)
{
	if (ctx->pos < FIRST_PROCESS_ENTRY) {
		bool ended;
		int error = proc_readdir_de_ended(file, ctx, &proc_root, &ended);

		// Not ended without an error means the buffer is full. The position then stays among the
		// static entries and the next call goes on from there.
		if (error < 0 || !ended)
			return error;
		ctx->pos = FIRST_PROCESS_ENTRY;
	}
	return proc_pid_readdir(file, ctx);
}

static const struct file_operations proc_root_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_root_readdir,
};

static const struct inode_operations proc_root_inode_operations = {
	.lookup = proc_root_lookup,
	.getattr = proc_root_getattr,
};

// The root of the static tree, built at compile time because the other entries hang below it. It
// is its own parent, which ends upward walks, and namelen must equal the length of name, here 5.
struct proc_dir_entry proc_root = {
	.low_ino = PROC_ROOT_INO,
	.mode = S_IFDIR | S_IRUGO | S_IXUGO,
	.nlink = 2,
	.proc_iops = &proc_root_inode_operations,
	.proc_fops = &proc_root_operations,
	.parent = &proc_root,
	.subdir = RB_ROOT,
	.count = ATOMIC_INIT(1),
	.pde_unload_lock = __SPIN_LOCK_UNLOCKED(proc_root.pde_unload_lock),
	.namelen = 5,
	.name = "/proc",
};

/* ---- self and thread-self ---- */

static const char *proc_self_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	struct pid_namespace *ns = proc_inode_pid_ns(inode);
	pid_t tgid = task_tgid_nr_ns(current, ns);
	char *name;

	// An id of 0 means the caller is not visible in that namespace, so the link has no target.
	if (!tgid)
		return (const char *)ERR_PTR(-ENOENT);
	// A null dentry marks a lookup in RCU mode, where sleeping is forbidden. The allocation is
	// then atomic, and a failure returns -ECHILD, which makes the path walk start again in the
	// mode that may sleep. Twelve bytes hold the longest int, 11 characters with its sign, and the
	// terminator.
	name = static_cast<char *>(kmalloc(12, dentry ? GFP_KERNEL : GFP_ATOMIC));
	if (!name)
		return (const char *)ERR_PTR(dentry ? -ENOMEM : -ECHILD);
	snprintf(name, 12, "%d", tgid);
	// Hands the buffer to the caller, which frees it through kfree_link once the path walk is done
	// with the text.
	set_delayed_call(done, kfree_link, name);
	return name;
}

static int proc_self_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
	pid_t tgid = task_tgid_nr_ns(current, proc_inode_pid_ns(d_inode(dentry)));
	char tmp[12];

	if (!tgid)
		return -ENOENT;
	snprintf(tmp, sizeof(tmp), "%d", tgid);
	return readlink_copy(buffer, buflen, tmp);
}

static const struct inode_operations proc_self_inode_operations = {
	.get_link = proc_self_get_link,
	.readlink = proc_self_readlink,
};

static const char *proc_thread_self_get_link(struct dentry *dentry, struct inode *inode,
					     struct delayed_call *done)
{
	struct pid_namespace *ns = proc_inode_pid_ns(inode);
	pid_t tgid = task_tgid_nr_ns(current, ns);
	pid_t pid = task_pid_nr_ns(current, ns);
	char *name;

	// The thread's own id decides here, with the same meaning of 0 as in proc_self_get_link().
	if (!pid)
		return (const char *)ERR_PTR(-ENOENT);
	// Two ten-digit ids, the six characters of "/task/" and the terminator need 27 bytes.
	name = static_cast<char *>(kmalloc(32, dentry ? GFP_KERNEL : GFP_ATOMIC));
	if (!name)
		return (const char *)ERR_PTR(dentry ? -ENOMEM : -ECHILD);
	snprintf(name, 32, "%d/task/%d", tgid, pid);
	set_delayed_call(done, kfree_link, name);
	return name;
}

static int proc_thread_self_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
	struct pid_namespace *ns = proc_inode_pid_ns(d_inode(dentry));
	pid_t tgid = task_tgid_nr_ns(current, ns);
	pid_t pid = task_pid_nr_ns(current, ns);
	char tmp[32];

	if (!pid)
		return -ENOENT;
	snprintf(tmp, sizeof(tmp), "%d/task/%d", tgid, pid);
	return readlink_copy(buffer, buflen, tmp);
}

static const struct inode_operations proc_thread_self_inode_operations = {
	.get_link = proc_thread_self_get_link,
	.readlink = proc_thread_self_readlink,
};

// Creates a symlink directly under the root, holding the root inode's lock while the name is
// added. On success *slot keeps the dentry reference, which proc_kill_sb() drops; on failure *slot
// is left untouched and nothing stays allocated.
static int proc_setup_link(struct super_block *s, const char *name, unsigned int ino,
			   const struct inode_operations *iops, struct dentry **slot, const char *what)
{
	struct inode *root_inode = d_inode(s->s_root);
	struct dentry *link;

	inode_lock(root_inode);
	link = d_alloc_name(s->s_root, name);
	if (link) {
		struct inode *inode = new_inode_pseudo(s);
		if (inode) {
			inode->i_ino = ino;
			inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
			inode->i_mode = S_IFLNK | S_IRWXUGO;
			inode->i_uid = GLOBAL_ROOT_UID;
			inode->i_gid = GLOBAL_ROOT_GID;
			inode->i_op = iops;
			d_add(link, inode);
		} else {
			// A dentry without an inode is of no use; dropping it and clearing link leads into the
			// shared error path after the unlock.
			dput(link);
			link = nullptr;
		}
	}
	inode_unlock(root_inode);
	if (!link) {
		pr_err("proc_fill_super: can't allocate %s\n", what);
		return -ENOMEM;
	}
	*slot = link;
	return 0;
}

int proc_setup_self(struct super_block *s)
{
	auto *ns = static_cast<struct pid_namespace *>(s->s_fs_info);

	return proc_setup_link(s, "self", self_inum, &proc_self_inode_operations, &ns->proc_self,
			       "/proc/self");
}

int proc_setup_thread_self(struct super_block *s)
{
	auto *ns = static_cast<struct pid_namespace *>(s->s_fs_info);

	return proc_setup_link(s, "thread-self", thread_self_inum, &proc_thread_self_inode_operations,
			       &ns->proc_thread_self, "/proc/thread_self");
}

// The number is drawn once at boot and shared by the "self" inodes of all super blocks.
void __init proc_self_init(void)
{
	proc_alloc_inum(&self_inum);
}

void __init proc_thread_self_init(void)
{
	proc_alloc_inum(&thread_self_inum);
}

/* ---- the internal mount of a pid namespace ---- */

int pid_ns_prepare_proc(struct pid_namespace *ns)
{
	struct vfsmount *mnt = kern_mount_data(&proc_fs_type, ns);

	// On failure ns->proc_mnt is not touched. On success pid_ns_release_proc() must later undo the
	// mount.
	if (IS_ERR(mnt))
		return (int)PTR_ERR(mnt);
	ns->proc_mnt = mnt;
	return 0;
}

void pid_ns_release_proc(struct pid_namespace *ns)
{
	kern_unmount(ns->proc_mnt);
}

void __init proc_root_init(void)
{
	// The inode cache comes before the registration, since a mount may need inodes as soon as the
	// type is known.
	proc_init_inodecache();
	if (register_filesystem(&proc_fs_type))
		return;
	proc_self_init();
	proc_thread_self_init();
	proc_symlink("mounts", nullptr, "self/mounts");
	proc_net_init();
	proc_mkdir("sysvipc", nullptr);
	proc_mkdir("fs", nullptr);
	proc_mkdir("driver", nullptr);
	// Needs the "fs" directory made above.
	proc_create_mount_point("fs/nfsd");
	proc_tty_init();
	proc_mkdir("bus", nullptr);
	proc_sys_init();
}

} // extern "C"
