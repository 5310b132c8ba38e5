/*
 * Open files and the name operations in the running kernel: opening and
 * creating, mkdir, mknod, symlink, link, unlink, rmdir and rename with the
 * errors POSIX and the system's rules give, sticky directories, open-time
 * write access, temporary files, link bodies, the release of the last file
 * reference (task work for tasks, the work item for kernel threads) and the
 * open-file limit; on several processors, renames racing unlinks and
 * lookups.
 *
 * Each case works on a fresh instance of a small fixture file system (the
 * root file system's operations, plus a rename that can exchange and a
 * tmpfile) made the current directory for the case, so that names are
 * relative and an absolute name reaches another mount. Unmounting it at the
 * end checks that every file, dentry and inode the case made is gone.
 */
#include <varno/ktest.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/fs_struct.h>
#include <varno/dcache.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/libfs.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/completion.h>
#include <varno/task_work.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/rcupdate.h>
#include <varno/kstrtox.h>
#include <varno/delay.h>
#include <varno/cpumask.h>
#include <varno/sched/affinity.h>
#include <varno/fs_name_calls.h>
#include <varno/init.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/string.h>
#include "ktest_child.h"
#include "ktest_vfs.h"
#include "../../fs/internal.h"
#include <varno/ramfs.h>
#include <varno/fcntl.h>
#include <varno/fdtable.h>
#include <varno/filelock.h>
#include <varno/mutex.h>



namespace {

using ktest_child::KernelAccess;

/* ---- The fixture file system ---- */

/* Exchanges only swap the names; a directory changing parents moves one link. */
int fx_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
	      struct dentry *new_dentry, unsigned int flags)
{
	if (flags & RENAME_EXCHANGE) {
		bool old_is_dir = d_is_dir(old_dentry), new_is_dir = d_is_dir(new_dentry);

		if (old_dir != new_dir && old_is_dir != new_is_dir) {
			struct inode *gains = old_is_dir ? new_dir : old_dir;
			struct inode *loses = old_is_dir ? old_dir : new_dir;

			inc_nlink(gains);
			drop_nlink(loses);
		}
		return 0;
	}
	return simple_rename(old_dir, old_dentry, new_dir, new_dentry, flags);
}

constinit const struct inode_operations fx_file_iops = {
	.setattr = simple_setattr,
	.getattr = simple_getattr,
};

int fx_tmpfile(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	struct inode *inode = new_inode(dir->i_sb);

	if (!inode)
		return -ENOSPC;
	inode->i_ino = get_next_ino();
	inode_init_owner(inode, dir, mode);
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	inode->i_op = &fx_file_iops;
	inode->i_fop = &ramfs_file_operations;
	d_tmpfile(dentry, inode);
	return 0;
}

/* The fixture's root directory: the root file system's operations with the two above. */
constinit struct inode_operations fx_root_iops;

int fx_fill_super(struct super_block *sb, void *data, int silent)
{
	int err = ramfs_fill_super(sb, data, silent);

	if (!err)
		sb->s_root->d_inode->i_op = &fx_root_iops;
	return err;
}

struct dentry *fx_mount(struct file_system_type *type, int flags, const char *dev, void *data)
{
	return mount_nodev(type, flags, data, fx_fill_super);
}

struct file_system_type fx_type = {
	.name = "namestest",
	.mount = fx_mount,
	.kill_sb = ramfs_kill_sb,
};

int names_init(void)
{
	fx_root_iops = ramfs_dir_inode_operations;
	fx_root_iops.rename = fx_rename;
	fx_root_iops.tmpfile = fx_tmpfile;
	return 0;
}

/*
 * One instance of the fixture, the current directory while it lives (the
 * suite's children share it through CLONE_FS). finish() unmounts it and
 * checks that the case left no file, dentry or inode behind.
 */
class NamesFs : public ktest_vfs::CwdFs {
public:
	NamesFs() : CwdFs(&fx_type, true) {}
};

/* ---- Operations by name, as the system calls run them ---- */

long k_mkdir(const char *p, umode_t mode = 0755)
{
	KernelAccess ka;
	return do_mkdirat(AT_FDCWD, p, mode);
}

long k_mknod(const char *p, umode_t mode, unsigned int dev = 0)
{
	KernelAccess ka;
	return do_mknodat(AT_FDCWD, p, mode, dev);
}

long k_symlink(const char *body, const char *p)
{
	KernelAccess ka;
	return do_symlinkat(body, AT_FDCWD, p);
}

long k_link(const char *from, const char *to, int flags = 0)
{
	KernelAccess ka;
	return do_linkat(AT_FDCWD, from, AT_FDCWD, to, flags);
}

long k_unlink(const char *p)
{
	KernelAccess ka;
	return do_unlinkat(AT_FDCWD, p);
}

long k_unlinkat(const char *p, int flags)
{
	KernelAccess ka;
	return sys_unlinkat(AT_FDCWD, p, flags);
}

long k_rmdir(const char *p)
{
	KernelAccess ka;
	return do_rmdir(AT_FDCWD, p);
}

long k_rename(const char *from, const char *to, unsigned int flags = 0)
{
	KernelAccess ka;
	return do_renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
}

long k_readlink(const char *p, char *buf, int size)
{
	KernelAccess ka;
	return do_readlinkat(AT_FDCWD, p, buf, size);
}

long k_create(const char *p, umode_t mode = 0644)
{
	return k_mknod(p, (umode_t)(S_IFREG | mode));
}

/* Opens and closes: 0 or the error. */
long k_open(const char *p, int flags, umode_t mode = 0644)
{
	struct file *f = filp_open(p, flags, mode);

	if (IS_ERR(f))
		return PTR_ERR(f);
	/* A kernel thread's fput would defer the release: the checks after it want it done. */
	if (current->flags & PF_KTHREAD)
		__fput_sync(f);
	else
		fput(f);
	return 0;
}

/* The inode a name leads to now (the fixture's names pin it), or NULL. */
struct inode *inode_of(const char *p, unsigned int flags = 0)
{
	struct path path;

	if (kern_path(p, flags, &path))
		return nullptr;
	struct inode *inode = path.dentry->d_inode;
	path_put(&path);
	return inode;
}

bool exists(const char *p)
{
	return inode_of(p) != nullptr;
}

/*
 * The case tree: d/ holding f2 and the empty directory d/sub, the empty
 * directory e, the file f, the link l to f and the dangling link dl.
 */
bool make_tree(struct ktest *t)
{
	bool ok = k_mkdir("d") == 0 && k_create("d/f2") == 0 && k_mkdir("d/sub") == 0 && k_mkdir("e") == 0 &&
		  k_create("f") == 0 && k_symlink("f", "l") == 0 && k_symlink("missing", "dl") == 0;
	KTEST_EXPECT(t, ok);
	return ok;
}

struct ErrCase {
	const char *name;
	long (*op)(void);
	long want;
};

void run_cases(struct ktest *t, const ErrCase *cases, size_t n)
{
	for (size_t i = 0; i < n; i++)
		KTEST_CASE_EQ(t, cases[i].name, cases[i].op(), cases[i].want);
}

/* ---- Opening ---- */

void open_errors(struct ktest *t)
{
	NamesFs fs;
	KTEST_ASSERT(t, fs.ok());
	KTEST_ASSERT(t, make_tree(t));

	const ErrCase cases[] = {
		{ "missing name", [] { return k_open("nope", O_RDONLY); }, -ENOENT },
		{ "missing directory on the way", [] { return k_open("nodir/x", O_CREAT | O_RDWR); }, -ENOENT },
		{ "exclusive create of an existing name", [] { return k_open("f", O_CREAT | O_EXCL | O_RDWR); },
		  -EEXIST },
		{ "exclusive create of a dangling link", [] { return k_open("dl", O_CREAT | O_EXCL | O_RDWR); },
		  -EEXIST },
		{ "create with a trailing slash", [] { return k_open("new/", O_CREAT | O_RDWR); }, -EISDIR },
		{ "create on a directory", [] { return k_open("d", O_CREAT | O_RDONLY); }, -EISDIR },
		{ "write to a directory", [] { return k_open("d", O_WRONLY); }, -EISDIR },
		{ "directory required", [] { return k_open("f", O_RDONLY | O_DIRECTORY); }, -ENOTDIR },
		{ "file with a trailing slash", [] { return k_open("f/", O_RDONLY); }, -ENOTDIR },
		{ "walk through a file", [] { return k_open("f/x", O_RDONLY); }, -ENOTDIR },
		{ "final link not followed", [] { return k_open("l", O_RDONLY | O_NOFOLLOW); }, -ELOOP },
		{ "temporary file read-only", [] { return k_open(".", O_TMPFILE | O_RDONLY); }, -EINVAL },
		{ "temporary file without O_DIRECTORY", [] { return k_open(".", __O_TMPFILE | O_RDWR); },
		  -EINVAL },
		{ "temporary file where unsupported", [] { return k_open("d", O_TMPFILE | O_RDWR); },
		  -EOPNOTSUPP },
		{ "temporary file in a file", [] { return k_open("f", O_TMPFILE | O_RDWR); }, -ENOTDIR },
		{ "direct I/O", [] { return k_open("f", O_RDONLY | O_DIRECT); }, -EINVAL },
		{ "existing file", [] { return k_open("f", O_RDWR); }, 0 },
		{ "existing file with O_CREAT", [] { return k_open("f", O_CREAT | O_RDWR); }, 0 },
		{ "through a link", [] { return k_open("l", O_RDONLY); }, 0 },
		{ "directory read-only", [] { return k_open("d", O_RDONLY | O_DIRECTORY); }, 0 },
		{ "directory by dot", [] { return k_open(".", O_RDONLY); }, 0 },
		{ "link itself, path only", [] { return k_open("l", O_PATH | O_NOFOLLOW); }, 0 },
	};
	run_cases(t, cases, ARRAY_SIZE(cases));

	/* O_CREAT through a dangling link creates its target, with the umask applied. */
	KTEST_EXPECT_EQ(t, k_open("dl", O_CREAT | O_WRONLY, 0666), 0);
	struct inode *target = inode_of("missing");
	KTEST_ASSERT(t, target);
	KTEST_EXPECT_EQ(t, target->i_mode, S_IFREG | 0644);
	KTEST_EXPECT(t, inode_of("dl", LK_FOLLOW) == target);
	/* A new name: created, a regular file. */
	KTEST_EXPECT_EQ(t, k_open("new", O_CREAT | O_EXCL | O_RDWR, 0600), 0);
	KTEST_EXPECT(t, inode_of("new") && inode_of("new")->i_mode == (S_IFREG | 0600));
	fs.finish(t);
}

/* The file-object side of opening: access bits, write access, truncation, path-only and temporary files. */
void open_modes(struct ktest *t)
{
	NamesFs fs;
	KTEST_ASSERT(t, fs.ok());
	KTEST_ASSERT(t, make_tree(t));
	struct inode *f = inode_of("f");
	KTEST_ASSERT(t, f);

	/* A reader counts on i_readcount, a writer holds write access to the inode and the mount. */
	struct file *r = filp_open("f", O_RDONLY, 0);
	KTEST_ASSERT(t, !IS_ERR(r));
	KTEST_EXPECT_EQ(t, r->f_mode & (FM_READ | FM_WRITE | FM_WRITER | FM_PATH), FM_READ);
	KTEST_EXPECT(t, r->f_mode & FM_CAN_READ);
	KTEST_EXPECT(t, r->f_mode & FM_ATOMIC_POS);
	KTEST_EXPECT_EQ(t, atomic_read(&f->i_readcount), 1);
	struct file *w = filp_open("f", O_WRONLY, 0);
	KTEST_ASSERT(t, !IS_ERR(w));
	KTEST_EXPECT_EQ(t, w->f_mode & (FM_READ | FM_WRITE | FM_WRITER), FM_WRITE | FM_WRITER);
	KTEST_EXPECT_EQ(t, atomic_read(&f->i_writecount), 1);
	/* Open flags that only steer the open are not kept. */
	KTEST_EXPECT_EQ(t, w->f_flags & (O_CREAT | O_EXCL | O_TRUNC), 0u);
	KTEST_EXPECT_EQ(t, deny_write_access(r), -ETXTBSY);
	__fput_sync(w);
	KTEST_EXPECT_EQ(t, atomic_read(&f->i_writecount), 0);
	/* Write access denied (the inode is mapped for execution): writers get -ETXTBSY. */
	KTEST_EXPECT_EQ(t, deny_write_access(r), 0);
	KTEST_EXPECT_EQ(t, k_open("f", O_RDWR), -ETXTBSY);
	KTEST_EXPECT_EQ(t, k_open("f", O_RDONLY), 0);
	allow_write_access(r);
	__fput_sync(r);
	KTEST_EXPECT_EQ(t, atomic_read(&f->i_readcount), 0);

	/* O_TRUNC truncates a regular file even when opened read-only. */
	struct path fp;
	KTEST_ASSERT(t, kern_path("f", 0, &fp) == 0);
	KTEST_EXPECT_EQ(t, vfs_truncate(&fp, 100), 0);
	path_put(&fp);
	KTEST_EXPECT_EQ(t, f->i_size, 100);
	KTEST_EXPECT_EQ(t, k_open("f", O_RDONLY | O_TRUNC), 0);
	KTEST_EXPECT_EQ(t, f->i_size, 0);

	/* A path-only open: no I/O, no write access, no open method, whatever access was asked. */
	struct file *p = filp_open("l", O_PATH | O_NOFOLLOW | O_RDWR, 0);
	KTEST_ASSERT(t, !IS_ERR(p));
	KTEST_EXPECT_EQ(t, p->f_mode, FM_PATH);
	KTEST_EXPECT(t, S_ISLNK(file_inode(p)->i_mode));
	__fput_sync(p);

	/* Opens below a given root: ".." stops there; a link as the start is refused. */
	struct path dp, lp;
	KTEST_ASSERT(t, kern_path("d", 0, &dp) == 0);
	KTEST_ASSERT(t, kern_path("l", 0, &lp) == 0);
	struct file *below = file_open_root(dp.dentry, dp.mnt, "../../f2", O_RDONLY, 0);
	KTEST_EXPECT(t, !IS_ERR(below) && file_inode(below) == inode_of("d/f2"));
	if (!IS_ERR(below))
		__fput_sync(below);
	KTEST_EXPECT_EQ(t, PTR_ERR(file_open_root(dp.dentry, dp.mnt, "../f", O_RDONLY, 0)), -ENOENT);
	KTEST_EXPECT_EQ(t, PTR_ERR(file_open_root(lp.dentry, lp.mnt, "x", O_RDONLY, 0)), -ELOOP);
	path_put(&lp);
	path_put(&dp);

	/* Temporary files: no name; linkable later unless made with O_EXCL. */
	for (int excl = 0; excl < 2; excl++) {
		struct file *tf = filp_open(".", O_TMPFILE | O_RDWR | (excl ? O_EXCL : 0), 0600);
		KTEST_ASSERT(t, !IS_ERR(tf));
		struct inode *ti = file_inode(tf);
		KTEST_EXPECT_EQ(t, ti->i_nlink, 0u);
		KTEST_EXPECT_EQ(t, !!(ti->i_state & I_RELINKABLE), !excl);
		struct path parent;
		KTEST_ASSERT(t, kern_path(".", LK_DIRECTORY, &parent) == 0);
		inode_lock(parent.dentry->d_inode);
		struct dentry *name = lookup_one_len("named", parent.dentry, 5);
		KTEST_ASSERT(t, !IS_ERR(name));
		KTEST_EXPECT_EQ(t, vfs_link(tf->f_path.dentry, parent.dentry->d_inode, name, nullptr),
				excl ? -ENOENT : 0);
		dput(name);
		inode_unlock(parent.dentry->d_inode);
		path_put(&parent);
		KTEST_EXPECT_EQ(t, ti->i_nlink, excl ? 0u : 1u);
		KTEST_EXPECT(t, !(ti->i_state & I_RELINKABLE));
		__fput_sync(tf);
		if (!excl) {
			KTEST_EXPECT(t, inode_of("named") == ti);
			KTEST_EXPECT_EQ(t, k_unlink("named"), 0);
		}
	}
	/* The umask trims a temporary file's mode as it does a named one's (the fixture has no ACLs). */
	KTEST_ASSERT(t, current_umask() & 0666);
	struct file *um = filp_open(".", O_TMPFILE | O_RDWR, 0666);
	KTEST_ASSERT(t, !IS_ERR(um));
	KTEST_EXPECT_EQ(t, file_inode(um)->i_mode, S_IFREG | (0666 & ~current_umask()));
	__fput_sync(um);
	fs.finish(t);
}

/* On a read-only mount an existing name answers as usual; only a change reports -EROFS. */
void read_only_mount(struct ktest *t)
{
	NamesFs fs;
	KTEST_ASSERT(t, fs.ok());
	KTEST_ASSERT(t, make_tree(t));
	fs.mnt()->mnt_flags |= MNT_READONLY;

	const ErrCase cases[] = {
		{ "O_CREAT of an existing file", [] { return k_open("f", O_CREAT | O_RDONLY); }, 0 },
		{ "O_CREAT|O_EXCL of an existing file", [] { return k_open("f", O_CREAT | O_EXCL | O_RDWR); },
		  -EEXIST },
		{ "O_CREAT of a missing name", [] { return k_open("new", O_CREAT | O_RDWR); }, -EROFS },
		{ "O_CREAT of a missing name, read-only", [] { return k_open("new", O_CREAT | O_RDONLY); },
		  -EROFS },
		{ "open for writing", [] { return k_open("f", O_WRONLY); }, -EROFS },
		{ "truncation", [] { return k_open("f", O_RDONLY | O_TRUNC); }, -EROFS },
		{ "open for reading", [] { return k_open("f", O_RDONLY); }, 0 },
		{ "mkdir of an existing name", [] { return k_mkdir("d"); }, -EEXIST },
		{ "mkdir of a new name", [] { return k_mkdir("nd"); }, -EROFS },
		{ "unlink", [] { return k_unlink("f"); }, -EROFS },
		{ "rmdir", [] { return k_rmdir("e"); }, -EROFS },
		{ "rename", [] { return k_rename("f", "g"); }, -EROFS },
		{ "link", [] { return k_link("f", "h"); }, -EROFS },
	};
	run_cases(t, cases, ARRAY_SIZE(cases));
	KTEST_EXPECT(t, exists("f") && !exists("new") && !exists("nd") && !exists("g"));
	fs.mnt()->mnt_flags &= ~MNT_READONLY;
	fs.finish(t);
}

/* ---- Creating names ---- */

void create_errors(struct ktest *t)
{
	NamesFs fs;
	KTEST_ASSERT(t, fs.ok());
	KTEST_ASSERT(t, make_tree(t));

	const ErrCase cases[] = {
		{ "mkdir existing", [] { return k_mkdir("d"); }, -EEXIST },
		{ "mkdir over a dangling link", [] { return k_mkdir("dl"); }, -EEXIST },
		{ "mkdir in a missing directory", [] { return k_mkdir("nodir/x"); }, -ENOENT },
		{ "mkdir through a file", [] { return k_mkdir("f/x"); }, -ENOTDIR },
		{ "mkdir dot", [] { return k_mkdir("."); }, -EEXIST },
		{ "mkdir dot-dot", [] { return k_mkdir("d/.."); }, -EEXIST },
		{ "mkdir root", [] { return k_mkdir("/"); }, -EEXIST },
		{ "mkdir with a trailing slash", [] { return k_mkdir("nd/"); }, 0 },
		{ "mknod directory type", [] { return k_mknod("n1", S_IFDIR | 0755); }, -EPERM },
		{ "mknod unknown type", [] { return k_mknod("n2", 0030000 | 0644); }, -EINVAL },
		{ "mknod unknown type in a missing directory", [] { return k_mknod("nodir/n", 0030000); },
		  -EINVAL },
		{ "mknod existing", [] { return k_mknod("f", S_IFREG | 0644); }, -EEXIST },
		{ "mknod with a trailing slash", [] { return k_mknod("n3/", S_IFREG | 0644); }, -ENOENT },
		{ "mknod type 0", [] { return k_mknod("n4", 0644); }, 0 },
		{ "mknod fifo", [] { return k_mknod("n5", S_IFIFO | 0644); }, 0 },
		{ "mknod character device", [] { return k_mknod("n6", S_IFCHR | 0600, 0x0103); }, 0 },
		{ "symlink empty body", [] { return k_symlink("", "s1"); }, -ENOENT },
		{ "symlink existing", [] { return k_symlink("f", "l"); }, -EEXIST },
		{ "symlink with a trailing slash", [] { return k_symlink("f", "s2/"); }, -ENOENT },
		{ "symlink", [] { return k_symlink("f", "s3"); }, 0 },
		{ "link a directory", [] { return k_link("d", "dh"); }, -EPERM },
		{ "link onto an existing name", [] { return k_link("f", "l"); }, -EEXIST },
		{ "link with a trailing slash", [] { return k_link("f", "h1/"); }, -ENOENT },
		{ "link a missing name", [] { return k_link("nope", "h2"); }, -ENOENT },
		{ "linkat unknown flag", [] { return k_link("f", "h3", 0x1); }, -EINVAL },
		{ "link across mounts", [] { return k_link("f", "/vfs_names_xdev"); }, -EXDEV },
		{ "link", [] { return k_link("f", "h"); }, 0 },
		{ "link a link itself", [] { return k_link("l", "lh"); }, 0 },
		{ "link a link's target", [] { return k_link("l", "fh", AT_SYMLINK_FOLLOW); }, 0 },
	};
	run_cases(t, cases, ARRAY_SIZE(cases));

	struct inode *f = inode_of("f");
	KTEST_ASSERT(t, f);
	KTEST_EXPECT_EQ(t, f->i_nlink, 3u);
	KTEST_EXPECT(t, inode_of("h") == f && inode_of("fh") == f);
	KTEST_EXPECT(t, inode_of("lh") == inode_of("l"));
	KTEST_EXPECT(t, inode_of("nd") && S_ISDIR(inode_of("nd")->i_mode));
	KTEST_EXPECT(t, inode_of("n4") && inode_of("n4")->i_mode == (S_IFREG | 0644));
	KTEST_EXPECT(t, inode_of("n5") && S_ISFIFO(inode_of("n5")->i_mode));
	/* The user's device encoding: major 1, minor 3. */
	KTEST_EXPECT(t, inode_of("n6") && inode_of("n6")->i_rdev == MKDEV(1, 3));
	/* A directory's mode keeps only the permission and sticky bits. */
	KTEST_EXPECT_EQ(t, k_mkdir("sd", 07777), 0);
	KTEST_EXPECT(t, inode_of("sd") && inode_of("sd")->i_mode == (S_IFDIR | 01755));

	/* The link limit of a super block caps a directory's links (mkdir) and an inode's (link). */
	fs.sb()->s_max_links = f->i_nlink;
	KTEST_EXPECT_EQ(t, k_link("f", "h4"), -EMLINK);
	fs.sb()->s_max_links = inode_of("d")->i_nlink;
	KTEST_EXPECT_EQ(t, k_mkdir("d/sub2"), -EMLINK);
	fs.sb()->s_max_links = 0;
	fs.finish(t);
}

/* ---- Removing names ---- */

void remove_errors(struct ktest *t)
{
	NamesFs fs;
	KTEST_ASSERT(t, fs.ok());
	KTEST_ASSERT(t, make_tree(t));

	const ErrCase cases[] = {
		{ "rmdir non-empty", [] { return k_rmdir("d"); }, -ENOTEMPTY },
		{ "rmdir dot", [] { return k_rmdir("."); }, -EINVAL },
		{ "rmdir dot-dot", [] { return k_rmdir("d/.."); }, -ENOTEMPTY },
		{ "rmdir root", [] { return k_rmdir("/"); }, -EBUSY },
		{ "rmdir a file", [] { return k_rmdir("f"); }, -ENOTDIR },
		{ "rmdir a symbolic link", [] { return k_rmdir("l"); }, -ENOTDIR },
		{ "rmdir missing", [] { return k_rmdir("nope"); }, -ENOENT },
		{ "unlink a directory", [] { return k_unlink("d"); }, -EISDIR },
		{ "unlink a directory with a slash", [] { return k_unlink("d/"); }, -EISDIR },
		{ "unlink a file with a slash", [] { return k_unlink("f/"); }, -ENOTDIR },
		{ "unlink missing with a slash", [] { return k_unlink("nope/"); }, -ENOENT },
		{ "unlink missing", [] { return k_unlink("nope"); }, -ENOENT },
		{ "unlink dot", [] { return k_unlink("."); }, -EISDIR },
		{ "unlink root", [] { return k_unlink("/"); }, -EISDIR },
		{ "unlinkat unknown flag", [] { return k_unlinkat("e", 0x1); }, -EINVAL },
		{ "unlinkat unknown flag with removedir", [] { return k_unlinkat("e", AT_REMOVEDIR | 0x1); },
		  -EINVAL },
		{ "unlinkat removedir", [] { return k_unlinkat("e", AT_REMOVEDIR); }, 0 },
		{ "unlink a link", [] { return k_unlink("l"); }, 0 },
		{ "unlink a dangling link", [] { return k_unlink("dl"); }, 0 },
		{ "unlink", [] { return k_unlink("f"); }, 0 },
		{ "rmdir empty", [] { return k_rmdir("d/sub"); }, 0 },
	};
	run_cases(t, cases, ARRAY_SIZE(cases));
	KTEST_EXPECT(t, !exists("e") && !exists("f") && !exists("l") && !exists("d/sub"));
	KTEST_EXPECT(t, exists("d/f2"));

	/* An open file outlives its name; its inode goes with the last reference. */
	KTEST_EXPECT_EQ(t, k_create("o"), 0);
	struct file *o = filp_open("o", O_RDWR, 0);
	KTEST_ASSERT(t, !IS_ERR(o));
	KTEST_EXPECT_EQ(t, k_unlink("o"), 0);
	KTEST_EXPECT_EQ(t, file_inode(o)->i_nlink, 0u);
	KTEST_EXPECT(t, !exists("o"));
	__fput_sync(o);

	/* After rmdir of an open directory nothing can be created or found in it. */
	KTEST_EXPECT_EQ(t, k_mkdir("gone"), 0);
	struct file *g = filp_open("gone", O_RDONLY | O_DIRECTORY, 0);
	KTEST_ASSERT(t, !IS_ERR(g));
	KTEST_EXPECT_EQ(t, k_rmdir("gone"), 0);
	struct dentry *dir = g->f_path.dentry;
	KTEST_EXPECT(t, dir->d_inode->i_flags & IFL_DEAD);
	inode_lock(dir->d_inode);
	struct dentry *child = lookup_one_len("x", dir, 1);
	if (!IS_ERR(child)) {
		KTEST_EXPECT_EQ(t, vfs_create(dir->d_inode, child, 0644, true), -ENOENT);
		KTEST_EXPECT_EQ(t, vfs_mkdir(dir->d_inode, child, 0755), -ENOENT);
		dput(child);
	} else {
		KTEST_EXPECT_EQ(t, PTR_ERR(child), -ENOENT);
	}
	inode_unlock(dir->d_inode);
	__fput_sync(g);
	fs.finish(t);
}

/* ---- Rename ---- */

void rename_errors(struct ktest *t)
{
	NamesFs fs;
	KTEST_ASSERT(t, fs.ok());
	KTEST_ASSERT(t, make_tree(t));
	KTEST_ASSERT(t, k_create("g") == 0 && k_mkdir("d/sub/deep") == 0);

	const ErrCase cases[] = {
		{ "unknown flag", [] { return k_rename("f", "x", 8); }, -EINVAL },
		{ "exchange with noreplace", [] { return k_rename("f", "g", RENAME_EXCHANGE | RENAME_NOREPLACE); },
		  -EINVAL },
		{ "exchange with whiteout", [] { return k_rename("f", "g", RENAME_EXCHANGE | RENAME_WHITEOUT); },
		  -EINVAL },
		{ "missing source", [] { return k_rename("nope", "x"); }, -ENOENT },
		{ "source in a missing directory", [] { return k_rename("nodir/x", "x"); }, -ENOENT },
		{ "across mounts", [] { return k_rename("f", "/vfs_names_xdev"); }, -EXDEV },
		{ "across mounts before the names", [] { return k_rename("nope", "/."); }, -EXDEV },
		{ "dot as source", [] { return k_rename(".", "x"); }, -EBUSY },
		{ "dot-dot as target", [] { return k_rename("f", "d/.."); }, -EBUSY },
		{ "noreplace onto dot", [] { return k_rename("f", ".", RENAME_NOREPLACE); }, -EEXIST },
		{ "noreplace onto an existing name", [] { return k_rename("f", "g", RENAME_NOREPLACE); },
		  -EEXIST },
		{ "exchange with a missing name", [] { return k_rename("f", "nope", RENAME_EXCHANGE); }, -ENOENT },
		{ "exchange with a file named with a slash", [] { return k_rename("d", "f/", RENAME_EXCHANGE); },
		  -ENOTDIR },
		{ "file with a trailing slash", [] { return k_rename("f/", "x"); }, -ENOTDIR },
		{ "file to a name with a trailing slash", [] { return k_rename("f", "x/"); }, -ENOTDIR },
		{ "file onto a directory", [] { return k_rename("f", "e"); }, -EISDIR },
		{ "directory onto a file", [] { return k_rename("e", "f"); }, -ENOTDIR },
		{ "directory onto a non-empty directory", [] { return k_rename("e", "d"); }, -ENOTEMPTY },
		{ "directory into itself", [] { return k_rename("d", "d/sub/x"); }, -EINVAL },
		{ "directory into its own subdirectory", [] { return k_rename("d", "d/sub/deep/x"); }, -EINVAL },
		{ "directory onto its ancestor", [] { return k_rename("d/sub/deep", "d"); }, -ENOTEMPTY },
		{ "exchange with an ancestor", [] { return k_rename("d/sub", "d", RENAME_EXCHANGE); }, -EINVAL },
		{ "file onto a file", [] { return k_rename("g", "f"); }, 0 },
	};
	run_cases(t, cases, ARRAY_SIZE(cases));
	KTEST_EXPECT(t, !exists("g") && exists("f"));
	fs.finish(t);
}

void rename_semantics(struct ktest *t)
{
	NamesFs fs;
	KTEST_ASSERT(t, fs.ok());
	KTEST_ASSERT(t, make_tree(t));

	/* A name onto another name of the same file: nothing changes. */
	KTEST_ASSERT(t, k_link("f", "h") == 0);
	struct inode *f = inode_of("f");
	KTEST_EXPECT_EQ(t, k_rename("f", "h"), 0);
	KTEST_EXPECT(t, inode_of("f") == f && inode_of("h") == f);
	KTEST_EXPECT_EQ(t, f->i_nlink, 2u);

	/* Exchange of a file and a directory swaps them. */
	struct inode *e = inode_of("e");
	KTEST_EXPECT_EQ(t, k_rename("f", "e", RENAME_EXCHANGE), 0);
	KTEST_EXPECT(t, inode_of("e") == f && inode_of("f") == e);
	KTEST_EXPECT_EQ(t, k_rename("f", "e", RENAME_EXCHANGE), 0);

	/* A directory moved into another: the link counts follow. */
	struct inode *root = inode_of(".");
	unsigned int root_links = root->i_nlink, d_links = inode_of("d")->i_nlink;
	KTEST_EXPECT_EQ(t, k_rename("e", "d/e"), 0);
	KTEST_EXPECT_EQ(t, root->i_nlink, root_links - 1);
	KTEST_EXPECT_EQ(t, inode_of("d")->i_nlink, d_links + 1);
	KTEST_EXPECT(t, inode_of("d/e") == e && !exists("e"));
	/* ".." of the moved directory is its new parent. */
	KTEST_EXPECT(t, inode_of("d/e/..") == inode_of("d"));

	/* A directory onto an empty one replaces it; the replaced one is dead. */
	KTEST_ASSERT(t, k_mkdir("victim") == 0);
	struct path vp;
	KTEST_ASSERT(t, kern_path("victim", 0, &vp) == 0);
	KTEST_EXPECT_EQ(t, k_rename("d/e", "victim"), 0);
	KTEST_EXPECT(t, vp.dentry->d_inode->i_flags & IFL_DEAD);
	KTEST_EXPECT(t, inode_of("victim") == e);
	path_put(&vp);

	/* noreplace onto a free name moves. */
	KTEST_EXPECT_EQ(t, k_rename("victim", "moved", RENAME_NOREPLACE), 0);
	KTEST_EXPECT(t, inode_of("moved") == e);

	/* A link limit on the super block: a directory cannot move into a directory at the limit. */
	fs.sb()->s_max_links = inode_of("d")->i_nlink;
	KTEST_EXPECT_EQ(t, k_rename("moved", "d/moved"), -EMLINK);
	/* Within one directory the count does not change: allowed. */
	KTEST_EXPECT_EQ(t, k_rename("d/sub", "d/sub2"), 0);
	fs.sb()->s_max_links = 0;
	fs.finish(t);
}

/* ---- Permissions: sticky directories, open, creation rights ---- */

constexpr u32 UID_A = 1000, UID_B = 2000;

void set_owner(const char *p, u32 uid, umode_t mode)
{
	struct inode *inode = inode_of(p);

	if (inode) {
		inode->i_uid = KUIDT_INIT(uid);
		inode->i_gid = KGIDT_INIT(uid);
		inode->i_mode = (umode_t)((inode->i_mode & S_IFMT) | mode);
	}
}

void as_user_a(struct ktest *t)
{
	const ktest_child::Ids u = { UID_A, UID_A, UID_A, UID_A };
	KTEST_ASSERT(t, ktest_child::become(u, u, false) == 0);

	const ErrCase cases[] = {
		/* Sticky directory owned by root: only one's own files go. */
		{ "unlink another's file in a sticky directory", [] { return k_unlink("st/other"); }, -EPERM },
		{ "rename another's file in a sticky directory", [] { return k_rename("st/other", "st/x"); },
		  -EPERM },
		{ "replace another's file in a sticky directory", [] { return k_rename("st/own", "st/other"); },
		  -EPERM },
		{ "unlink one's own file in a sticky directory", [] { return k_unlink("st/own"); }, 0 },
		/* The owner of a sticky directory removes anything in it. */
		{ "unlink in one's own sticky directory", [] { return k_unlink("mine/other"); }, 0 },
		/* Without the sticky bit, write permission on the directory is enough. */
		{ "unlink in a plain writable directory", [] { return k_unlink("pub/other"); }, 0 },
		{ "create in a directory without write permission", [] { return k_create("ro/x"); }, -EACCES },
		{ "mkdir in a directory without write permission", [] { return k_mkdir("ro/x"); }, -EACCES },
		{ "unlink in a directory without write permission", [] { return k_unlink("ro/file"); },
		  -EACCES },
		{ "existing name before permission", [] { return k_mkdir("ro/file"); }, -EEXIST },
		{ "open another's private file", [] { return k_open("secret", O_RDONLY); }, -EACCES },
		{ "create through O_CREAT without write permission",
		  [] { return k_open("ro/y", O_CREAT | O_RDWR); }, -EACCES },
		{ "open another's file without access time", [] { return k_open("ro/file", O_RDONLY | O_NOATIME); },
		  -EPERM },
		{ "open another's file", [] { return k_open("ro/file", O_RDONLY); }, 0 },
		{ "hard link to another's private file", [] { return k_link("secret", "pub/h"); }, -EPERM },
		{ "hard link to another's set-user-id file", [] { return k_link("suid", "pub/h"); }, -EPERM },
		{ "character device without the capability", [] { return k_mknod("pub/c", S_IFCHR | 0600, 1); },
		  -EPERM },
		{ "fifo without the capability", [] { return k_mknod("pub/p", S_IFIFO | 0600); }, 0 },
		{ "whiteout without the capability", [] { return k_rename("pub/p", "pub/q", RENAME_WHITEOUT); },
		  -EPERM },
		{ "linkat of an empty name without the capability",
		  [] { return k_link("", "pub/e", AT_EMPTY_PATH); }, -ENOENT },
		{ "rename of another's directory to another parent", [] { return k_rename("pub/odir", "odir2"); },
		  -EACCES },
	};
	run_cases(t, cases, ARRAY_SIZE(cases));
}

void permissions(struct ktest *t)
{
	NamesFs fs;
	KTEST_ASSERT(t, fs.ok());
	/* The fixture's root is writable by everyone; each directory sets its own rules. */
	set_owner(".", 0, 0777);
	bool ok = k_mkdir("st") == 0 && k_create("st/own") == 0 && k_create("st/other") == 0 &&
		  k_mkdir("mine") == 0 && k_create("mine/other") == 0 && k_mkdir("pub") == 0 &&
		  k_create("pub/other") == 0 && k_mkdir("pub/odir") == 0 && k_mkdir("ro") == 0 &&
		  k_create("ro/file") == 0 && k_create("secret") == 0 && k_create("suid") == 0;
	KTEST_ASSERT(t, ok);
	set_owner("st", 0, 01777);
	set_owner("st/own", UID_A, 0644);
	set_owner("st/other", UID_B, 0666);
	set_owner("mine", UID_A, 01777);
	set_owner("mine/other", UID_B, 0666);
	set_owner("pub", 0, 0777);
	set_owner("pub/other", UID_B, 0644);
	set_owner("pub/odir", UID_B, 0755);
	set_owner("ro", 0, 0755);
	set_owner("ro/file", 0, 0644);
	set_owner("secret", 0, 0600);
	set_owner("suid", UID_B, 04755);

	KTEST_EXPECT_EQ(t, ktest_child::in_child(t, as_user_a), 0);
	KTEST_EXPECT(t, exists("st/other") && !exists("st/own") && !exists("mine/other") && !exists("pub/other"));
	KTEST_EXPECT(t, exists("pub/p") && !exists("pub/c"));

	/* The capable caller passes the same checks. */
	KTEST_EXPECT_EQ(t, k_unlink("st/other"), 0);
	KTEST_EXPECT_EQ(t, k_mknod("pub/c", S_IFCHR | 0600, 1), 0);
	KTEST_EXPECT_EQ(t, k_link("secret", "pub/h"), 0);
	fs.finish(t);
}

/* ---- Link bodies ---- */

void link_bodies(struct ktest *t)
{
	NamesFs fs;
	KTEST_ASSERT(t, fs.ok());
	KTEST_ASSERT(t, make_tree(t));
	KTEST_ASSERT(t, k_symlink("some/longer/body", "long") == 0);

	char buf[32];
	memset(buf, 'x', sizeof(buf));
	KTEST_EXPECT_EQ(t, k_readlink("long", buf, sizeof(buf)), 16);
	KTEST_EXPECT(t, !memcmp(buf, "some/longer/body", 16) && buf[16] == 'x');
	/* A short buffer gets exactly its size, and no terminator. */
	memset(buf, 'x', sizeof(buf));
	KTEST_EXPECT_EQ(t, k_readlink("long", buf, 4), 4);
	KTEST_EXPECT(t, !memcmp(buf, "some", 4) && buf[4] == 'x');

	const ErrCase cases[] = {
		{ "readlink of a file", [] { char b[8]; return k_readlink("f", b, 8); }, -EINVAL },
		{ "readlink of a directory", [] { char b[8]; return k_readlink("d", b, 8); }, -EINVAL },
		{ "readlink with no buffer", [] { char b[8]; return k_readlink("l", b, 0); }, -EINVAL },
		{ "readlink with a negative size", [] { char b[8]; return k_readlink("l", b, -1); }, -EINVAL },
		{ "readlink missing", [] { char b[8]; return k_readlink("nope", b, 8); }, -ENOENT },
		{ "readlink of a dangling link", [] { char b[8]; return k_readlink("dl", b, 8); }, 7 },
	};
	run_cases(t, cases, ARRAY_SIZE(cases));

	/*
	 * An empty name asks about the descriptor itself: a path-only descriptor
	 * of a link gives its body, one of a regular file "no entry".
	 */
	static const struct {
		const char *name;
		const char *file;
		long result;
	} empty_cases[] = {
		{ "empty name on a link's descriptor", "l", 1 },
		{ "empty name on a file's descriptor", "f", -ENOENT },
	};
	for (const auto &c : empty_cases) {
		struct file *pf = filp_open(c.file, O_PATH | O_NOFOLLOW, 0);
		KTEST_ASSERT(t, !IS_ERR(pf));
		int fd = get_unused_fd_flags(0);
		KTEST_ASSERT(t, fd >= 0);
		fd_install((unsigned int)fd, pf);
		KernelAccess ka;
		memset(buf, 'x', sizeof(buf));
		KTEST_CASE_EQ(t, c.name, do_readlinkat(fd, "", buf, sizeof(buf)), c.result);
		if (c.result > 0)
			KTEST_CASE_EQ(t, c.name, buf[0] == 'f' && buf[1] == 'x', true);
		KTEST_CASE_EQ(t, c.name, sys_close((unsigned int)fd), 0L);
	}
	flush_delayed_fput();

	/* vfs_get_link outside a walk: the body, or -EINVAL for what is not a link. */
	struct path p;
	KTEST_ASSERT(t, kern_path("long", 0, &p) == 0);
	DEFINE_DELAYED_CALL(done);
	const char *body = vfs_get_link(p.dentry, &done);
	KTEST_EXPECT(t, !IS_ERR(body) && !strcmp(body, "some/longer/body"));
	do_delayed_call(&done);
	path_put(&p);
	KTEST_ASSERT(t, kern_path("f", 0, &p) == 0);
	KTEST_EXPECT_EQ(t, PTR_ERR(vfs_get_link(p.dentry, &done)), -EINVAL);
	path_put(&p);
	fs.finish(t);
}

/* ---- The last reference ---- */

struct release_log {
	atomic_t count;
	struct task_struct *task;
	struct completion done;
};
release_log rel;

int record_release(struct inode *inode, struct file *file)
{
	rel.task = current;
	atomic_inc(&rel.count);
	complete(&rel.done);
	return 0;
}

/* No read or write method: the file gets neither FM_CAN_READ nor FM_CAN_WRITE. */
constinit const struct file_operations release_fops = {
	.release = record_release,
};

struct file *fixture_file(struct ktest *t, fmode_t mode)
{
	struct path p;

	if (kern_path("f", 0, &p))
		return (struct file *)ERR_PTR(-ENOENT);
	struct file *file = alloc_file(&p, mode, &release_fops);
	if (IS_ERR(file))
		path_put(&p);
	return file;
}

void release_by_task_work(struct ktest *t)
{
	/* A process's last fput waits for its way back to user mode (here: its task work). */
	current->flags &= ~PF_KTHREAD;
	struct file *file = fixture_file(t, FM_READ);
	KTEST_ASSERT(t, !IS_ERR(file));
	int before = atomic_read(&rel.count);
	fput(file);
	KTEST_EXPECT_EQ(t, atomic_read(&rel.count), before);
	task_work_run();
	KTEST_EXPECT_EQ(t, atomic_read(&rel.count), before + 1);
	KTEST_EXPECT(t, rel.task == current);
	current->flags |= PF_KTHREAD;
}

void last_reference(struct ktest *t)
{
	NamesFs fs;
	KTEST_ASSERT(t, fs.ok());
	KTEST_ASSERT(t, make_tree(t));
	atomic_set(&rel.count, 0);
	init_completion(&rel.done);
	unsigned long files = get_nr_files_exact();

	struct file *file = fixture_file(t, FM_READ);
	KTEST_ASSERT(t, !IS_ERR(file));
	KTEST_EXPECT_EQ(t, file->f_mode & (FM_CAN_READ | FM_CAN_WRITE), 0u);
	KTEST_EXPECT_EQ(t, atomic_read(&file->f_inode->i_readcount), 1);
	KTEST_EXPECT_EQ(t, get_nr_files_exact(), files + 1);

	/* Not the last reference: nothing happens. */
	get_file(file);
	fput(file);
	KTEST_EXPECT_EQ(t, atomic_read(&rel.count), 0);
	/* A kernel thread's last reference: released by the work item, in another task. */
	fput(file);
	KTEST_EXPECT(t, wait_for_completion_timeout(&rel.done, 5 * HZ));
	/* The release routine runs part way through; let the work item finish the rest. */
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, atomic_read(&rel.count), 1);
	KTEST_EXPECT(t, rel.task != current);
	KTEST_EXPECT_EQ(t, atomic_read(&inode_of("f")->i_readcount), 0);
	KTEST_EXPECT_EQ(t, get_nr_files_exact(), files);

	/* __fput_sync releases at once, in the caller. */
	file = fixture_file(t, FM_READ | FM_WRITE);
	KTEST_ASSERT(t, !IS_ERR(file));
	__fput_sync(file);
	KTEST_EXPECT_EQ(t, atomic_read(&rel.count), 2);
	KTEST_EXPECT(t, rel.task == current);

	/* A task's last reference: at its task work, in the task itself. */
	KTEST_EXPECT_EQ(t, ktest_child::in_child(t, release_by_task_work), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&rel.count), 3);

	/* A file never opened is dropped without a release. */
	file = get_empty_filp();
	KTEST_ASSERT(t, !IS_ERR(file));
	KTEST_EXPECT_EQ(t, get_nr_files_exact(), files + 1);
	put_filp(file);
	KTEST_EXPECT_EQ(t, get_nr_files_exact(), files);
	KTEST_EXPECT_EQ(t, atomic_read(&rel.count), 3);
	fs.finish(t);
}

/* ---- The open-file limit ---- */

void unprivileged_alloc(struct ktest *t)
{
	const ktest_child::Ids u = { UID_A, UID_A, UID_A, UID_A };
	KTEST_ASSERT(t, ktest_child::become(u, u, false) == 0);
	struct file *f = get_empty_filp();
	KTEST_EXPECT_EQ(t, PTR_ERR_OR_ZERO(f), -ENFILE);
	if (!IS_ERR(f))
		put_filp(f);
}

void file_limit(struct ktest *t)
{
	const struct {
		unsigned long total, free, want;
	} sizes[] = {
		{ 1048576, 786432, 262144 },
		/* The formula gives 1638: the floor holds. */
		{ 16384, 8192, 8192 },
		{ 262144, 262144, 104857 },
	};
	for (const auto &s : sizes)
		KTEST_EXPECT_EQ(t, files_maxfiles_for(s.total, s.free), s.want);

	/* At the limit an unprivileged allocation fails; the administrator's still succeeds. */
	unsigned long saved = files_stat.max_files;
	files_stat.max_files = 0;
	KTEST_EXPECT_EQ(t, ktest_child::in_child(t, unprivileged_alloc), 0);
	struct file *f = get_empty_filp();
	KTEST_EXPECT(t, !IS_ERR(f));
	if (!IS_ERR(f))
		put_filp(f);
	files_stat.max_files = saved;
	KTEST_EXPECT_EQ(t, files_stat.nr_free_files, 0ul);
}

/* ---- Renames racing unlinks and lookups ---- */

unsigned int race_seconds = 2;

int __init names_soak_setup(char *str)
{
	unsigned int v;
	if (!kstrtouint(str, 10, &v) && v)
		race_seconds = v;
	return 1;
}
__setup("vfs_names_soak=", names_soak_setup);

struct race_state {
	atomic_t stop;
	atomic_t errors;
	atomic_long_t rounds;
	struct inode *x, *z;
};
race_state rs;

void race_error(const char *what, long err)
{
	if (atomic_inc_return(&rs.errors) <= 5)
		printk(KERN_ERR "vfs.names race: %s gave %ld\n", what, err);
}

/* Only this thread moves x: every rename succeeds. */
int race_move_file(void *)
{
	while (!atomic_read(&rs.stop)) {
		long e1 = k_rename("ra/x", "rb/x"), e2 = k_rename("rb/x", "ra/x");
		if (e1 || e2)
			race_error("moving x", e1 ? e1 : e2);
		atomic_long_add(1, &rs.rounds);
	}
	do_exit(0);
}

/* Only this thread moves the directory sub (holding z). */
int race_move_dir(void *)
{
	while (!atomic_read(&rs.stop)) {
		long e1 = k_rename("ra/sub", "rb/sub"), e2 = k_rename("rb/sub", "ra/sub", RENAME_NOREPLACE);
		if (e1 || e2)
			race_error("moving sub", e1 ? e1 : e2);
	}
	do_exit(0);
}

/* Only this thread makes and removes y. */
int race_churn(void *)
{
	while (!atomic_read(&rs.stop)) {
		long e1 = k_create("ra/y"), e2 = k_rename("ra/y", "rb/y"), e3 = k_unlink("rb/y");
		if (e1 || e2 || e3)
			race_error("churning y", e1 ? e1 : e2 ? e2 : e3);
	}
	do_exit(0);
}

/* A name found at all is found with its one inode. */
void race_look(const char *p, struct inode *want)
{
	struct path path;
	int err = kern_path(p, 0, &path);

	if (!err) {
		if (path.dentry->d_inode != want)
			race_error(p, -EIO);
		path_put(&path);
	} else if (err != -ENOENT) {
		race_error(p, err);
	}
}

int race_lookup(void *)
{
	while (!atomic_read(&rs.stop)) {
		race_look("ra/x", rs.x);
		race_look("rb/x", rs.x);
		race_look("ra/sub/z", rs.z);
		race_look("rb/sub/z", rs.z);
		struct path path;
		int err = kern_path("rb/y", 0, &path);
		if (!err)
			path_put(&path);
		else if (err != -ENOENT)
			race_error("rb/y", err);
	}
	do_exit(0);
}

void rename_race(struct ktest *t)
{
	NamesFs fs;
	KTEST_ASSERT(t, fs.ok());
	bool ok = k_mkdir("ra") == 0 && k_mkdir("rb") == 0 && k_create("ra/x") == 0 && k_mkdir("ra/sub") == 0 &&
		  k_create("ra/sub/z") == 0;
	KTEST_ASSERT(t, ok);
	atomic_set(&rs.stop, 0);
	atomic_set(&rs.errors, 0);
	atomic_long_set(&rs.rounds, 0);
	rs.x = inode_of("ra/x");
	rs.z = inode_of("ra/sub/z");

	/* The threads (which inherit this one's processors) go where the balancer puts them. */
	set_cpus_allowed_ptr(current, cpu_online_mask);
	int (*const fns[])(void *) = { race_move_file, race_move_dir, race_churn, race_lookup, race_lookup };
	pid_t pids[ARRAY_SIZE(fns)];
	for (size_t i = 0; i < ARRAY_SIZE(fns); i++)
		pids[i] = kernel_thread(fns[i], nullptr, CLONE_FS | CLONE_FILES | SIGCHLD);
	/*
	 * A second at a time: one uninterruptible sleep of the soak's minutes
	 * would outlast the hung-task time-out and be reported as hung.
	 */
	for (unsigned int s = 0; s < race_seconds; s++)
		msleep(1000);
	atomic_set(&rs.stop, 1);
	{
		KernelAccess ka;
		for (pid_t pid : pids) {
			int status = 0;
			KTEST_EXPECT(t, pid > 0 && kernel_wait4(pid, &status, 0, nullptr) == pid);
		}
	}
	KTEST_EXPECT_EQ(t, atomic_read(&rs.errors), 0);
	KTEST_EXPECT(t, atomic_long_read(&rs.rounds) > 0);

	/* Consistent at rest: each name once, where its last move left it, with its links. */
	KTEST_EXPECT(t, inode_of("ra/x") == rs.x && !exists("rb/x"));
	KTEST_EXPECT(t, inode_of("ra/sub/z") == rs.z && !exists("rb/sub"));
	KTEST_EXPECT(t, !exists("ra/y") && !exists("rb/y"));
	KTEST_EXPECT_EQ(t, rs.x->i_nlink, 1u);
	KTEST_EXPECT_EQ(t, inode_of("ra")->i_nlink, 3u);
	KTEST_EXPECT_EQ(t, inode_of("rb")->i_nlink, 2u);

	/* Everything removed and the caches shrunk: the counts are back (checked at unmount too). */
	long dentries_with_tree = get_nr_dentry();
	KTEST_EXPECT(t, k_unlink("ra/sub/z") == 0 && k_rmdir("ra/sub") == 0 && k_unlink("ra/x") == 0 &&
			     k_rmdir("ra") == 0 && k_rmdir("rb") == 0);
	shrink_dcache_sb(fs.sb());
	KTEST_EXPECT(t, get_nr_dentry() <= dentries_with_tree - 5);
	fs.finish(t);
}

/* ---- Delegations ---- */

/* The holder hears of each break and keeps its delegation until the case returns it. */
atomic_t deleg_breaks;

bool deleg_break(struct file_lock *)
{
	atomic_inc(&deleg_breaks);
	return false;
}

constinit const struct lock_manager_operations deleg_ops = {
	.lm_break = deleg_break,
	.lm_change = lease_modify,
};

/* A read delegation on the file open as f: 0 or the error. */
int delegate(struct file *f)
{
	struct file_lock *fl = locks_alloc_lock();

	if (!fl)
		return -ENOMEM;
	fl->fl_owner = f;
	fl->fl_pid = current->tgid;
	fl->fl_file = f;
	fl->fl_flags = FL_DELEG;
	fl->fl_type = F_RDLCK;
	fl->fl_end = FL_OFFSET_MAX;
	fl->fl_lmops = &deleg_ops;
	void *priv = nullptr;
	struct file_lock *taken = fl;
	int err = vfs_setlease(f, F_RDLCK, &taken, &priv);
	if (taken)
		locks_free_lock(taken);
	return err;
}

int undelegate(struct file *f)
{
	void *owner = f;
	return vfs_setlease(f, F_UNLCK, nullptr, &owner);
}

struct deleg_run {
	long (*fn)();
	atomic_t done;
	long result;
};
deleg_run dr;

int deleg_runner(void *)
{
	dr.result = dr.fn();
	atomic_set(&dr.done, 1);
	do_exit(0);
}

/*
 * Unlinking, renaming or replacing a delegated file waits for the break with
 * neither the directory nor the file locked, and finishes once the
 * delegation is given back.
 */
void delegation_breaks(struct ktest *t)
{
	NamesFs fs;
	KTEST_ASSERT(t, fs.ok());
	struct deleg_case {
		const char *what;
		long (*fn)();
		const char *gone, *kept;
	};
	const deleg_case cases[] = {
		{ "unlink", [] { return k_unlink("dl/f"); }, "dl/f", nullptr },
		{ "rename", [] { return k_rename("dl/f", "dl/g"); }, "dl/f", "dl/g" },
		{ "rename onto it", [] { return k_rename("dl/o", "dl/f"); }, "dl/o", "dl/f" },
		{ "rename to another directory", [] { return k_rename("dl/f", "f2"); }, "dl/f", "f2" },
	};
	KTEST_ASSERT(t, k_mkdir("dl") == 0);
	struct inode *dir = inode_of("dl"), *root = inode_of(".");
	for (const deleg_case &c : cases) {
		KTEST_ASSERT(t, k_create("dl/f") == 0 && k_create("dl/o") == 0);
		struct file *f = filp_open("dl/f", O_RDONLY, 0);
		KTEST_ASSERT(t, !IS_ERR(f));
		struct inode *inode = file_inode(f);
		atomic_set(&deleg_breaks, 0);
		KTEST_EXPECT_EQ(t, delegate(f), 0);
		dr.fn = c.fn;
		dr.result = 1;
		atomic_set(&dr.done, 0);
		pid_t pid = kernel_thread(deleg_runner, nullptr, CLONE_FS | CLONE_FILES | SIGCHLD);
		KTEST_EXPECT(t, pid > 0);
		for (int i = 0; i < 5000 && !atomic_read(&deleg_breaks); i++)
			msleep(1);
		msleep(20);
		KTEST_CASE_EQ(t, c.what, atomic_read(&deleg_breaks), 1);
		KTEST_CASE_EQ(t, c.what, atomic_read(&dr.done), 0);
		/* While it waits nothing of the operation is locked. */
		bool free_dir = down_write_trylock(&dir->i_rwsem);
		if (free_dir)
			up_write(&dir->i_rwsem);
		bool free_root = down_write_trylock(&root->i_rwsem);
		if (free_root)
			up_write(&root->i_rwsem);
		bool free_file = down_write_trylock(&inode->i_rwsem);
		if (free_file)
			up_write(&inode->i_rwsem);
		bool free_mutex = mutex_trylock(&fs.sb()->s_vfs_rename_mutex);
		if (free_mutex)
			mutex_unlock(&fs.sb()->s_vfs_rename_mutex);
		KTEST_CASE_EQ(t, c.what, free_dir && free_root && free_file && free_mutex, true);
		KTEST_CASE_EQ(t, c.what, undelegate(f), 0);
		{
			KernelAccess ka;
			int status = 0;
			KTEST_EXPECT(t, pid > 0 && kernel_wait4(pid, &status, 0, nullptr) == pid);
		}
		KTEST_CASE_EQ(t, c.what, dr.result, 0);
		KTEST_CASE_EQ(t, c.what, exists(c.gone), false);
		KTEST_CASE_EQ(t, c.what, !c.kept || exists(c.kept), true);
		__fput_sync(f);
		const char *const left[] = { "dl/f", "dl/g", "dl/o", "f2" };
		for (const char *n : left)
			k_unlink(n);
	}
	KTEST_EXPECT_EQ(t, k_rmdir("dl"), 0);
	fs.finish(t);
}

const struct ktest_case vfs_names_cases[] = {
	KTEST_CASE(open_errors),
	KTEST_CASE(open_modes),
	KTEST_CASE(read_only_mount),
	KTEST_CASE(create_errors),
	KTEST_CASE(remove_errors),
	KTEST_CASE(rename_errors),
	KTEST_CASE(rename_semantics),
	KTEST_CASE(permissions),
	KTEST_CASE(link_bodies),
	KTEST_CASE(last_reference),
	KTEST_CASE(file_limit),
	KTEST_CASE(rename_race),
	KTEST_CASE(delegation_breaks),
};

} // namespace

/* The suite's name has a dot, which KTEST_SUITE's identifier cannot carry. */
[[gnu::used, gnu::retain, gnu::section("ktest_suites"), gnu::aligned(8)]]
constinit static const struct ktest_suite vfs_names_suite = {
	"vfs.names", vfs_names_cases, sizeof(vfs_names_cases) / sizeof(vfs_names_cases[0]), names_init,
};
