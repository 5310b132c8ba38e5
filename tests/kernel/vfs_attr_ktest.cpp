/*
 * Attributes in the running kernel: stat of each kind of file and the user
 * records, the byte-usage counter, the rules of notify_change (ownership,
 * set-id clearing, immutable and append-only inodes, sizes), the utime
 * family, directory records and their resumption while names go, the
 * extended-attribute name spaces and limits, and POSIX ACLs (validation,
 * evaluation, inheritance, chmod).
 *
 * Each case works on a fresh instance of a small file system of the
 * suite's own (in-memory, with attribute handlers and ACLs on), made the
 * current directory while it lives; unmounting it must leave no file,
 * dentry or inode behind.
 */
#include <varno/ktest.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/fs_struct.h>
#include <varno/dcache.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/libfs.h>
#include <varno/stat.h>
#include <varno/xattr.h>
#include <varno/splice.h>
#include <varno/binfmts.h>
#include <varno/posix_acl.h>
#include <varno/fs_attr_calls.h>
#include <varno/process_calls.h>
#include <varno/cred.h>
#include <varno/user_namespace.h>
#include <varno/capability.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <varno/rcupdate.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <uapi/varno/stat.h>
#include <uapi/varno/dirent.h>
#include <uapi/varno/time.h>
#include "ktest_child.h"
#include "ktest_vfs.h"
#include "ktest_threads.h"
#include "../../fs/internal.h"
#include <varno/ramfs.h>

namespace {

using ktest_child::KernelAccess;

/* ---- The fixture file system: in-memory inodes with attribute lists and ACLs ---- */

struct ax_inode {
	struct inode vfs;
	struct simple_xattrs xattrs;
};

struct ax_inode *AX(struct inode *inode)
{
	return container_of(inode, struct ax_inode, vfs);
}

struct inode *ax_alloc_inode(struct super_block *sb)
{
	struct ax_inode *ai = (struct ax_inode *)kzalloc(sizeof(*ai), GFP_KERNEL);

	if (!ai)
		return nullptr;
	inode_init_once(&ai->vfs);
	simple_xattrs_init(&ai->xattrs);
	return &ai->vfs;
}

void ax_free_rcu(struct callback_head *head)
{
	kfree(AX(container_of(head, struct inode, i_rcu)));
}

void ax_destroy_inode(struct inode *inode)
{
	simple_xattrs_free(&AX(inode)->xattrs);
	call_rcu(&inode->i_rcu, ax_free_rcu);
}

void ax_evict_inode(struct inode *inode)
{
	truncate_inode_pages_final(&inode->i_data);
	if (S_ISLNK(inode->i_mode)) {
		kfree(inode->i_link);
		inode->i_link = nullptr;
	}
	clear_inode(inode);
}

constinit const struct super_operations ax_sops = {
	.alloc_inode = ax_alloc_inode,
	.destroy_inode = ax_destroy_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = ax_evict_inode,
	.statfs = simple_statfs,
};

int ax_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);
	int err = simple_setattr(dentry, attr);

	if (!err && (attr->ia_valid & IATTR_MODE))
		err = posix_acl_chmod(inode, inode->i_mode);
	return err;
}

ssize_t ax_listxattr(struct dentry *dentry, char *buffer, size_t size)
{
	return simple_xattr_list(d_inode(dentry), &AX(d_inode(dentry))->xattrs, buffer, size);
}

constinit const struct inode_operations ax_file_iops = {
	.setattr = ax_setattr,
	.listxattr = ax_listxattr,
	.set_acl = simple_set_acl,
};

constinit const struct inode_operations ax_special_iops = {
	.setattr = ax_setattr,
	.listxattr = ax_listxattr,
	.set_acl = simple_set_acl,
};

constinit const struct inode_operations ax_symlink_iops = {
	.get_link = simple_get_link,
	.setattr = ax_setattr,
	.listxattr = ax_listxattr,
};

extern const struct inode_operations ax_dir_iops;

struct inode *ax_get_inode(struct super_block *sb, struct inode *dir, umode_t mode, dev_t dev)
{
	struct inode *inode = new_inode(sb);

	if (!inode)
		return nullptr;
	inode->i_ino = get_next_ino();
	inode_init_owner(inode, dir, mode);
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	switch (mode & S_IFMT) {
	default:
		init_special_inode(inode, mode, dev);
		inode->i_op = &ax_special_iops;
		break;
	case S_IFREG:
		inode->i_op = &ax_file_iops;
		inode->i_fop = &ramfs_file_operations;
		break;
	case S_IFDIR:
		inode->i_op = &ax_dir_iops;
		inode->i_fop = &simple_dir_operations;
		inc_nlink(inode);
		break;
	case S_IFLNK:
		inode->i_op = &ax_symlink_iops;
		break;
	}
	return inode;
}

int ax_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	struct inode *inode = ax_get_inode(dir->i_sb, dir, mode, dev);
	int err;

	if (!inode)
		return -ENOSPC;
	err = simple_acl_create(dir, inode);
	if (err) {
		iput(inode);
		return err;
	}
	d_instantiate(dentry, inode);
	dget(dentry);
	dir->i_mtime = dir->i_ctime = current_time(dir);
	return 0;
}

int ax_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	int err = ax_mknod(dir, dentry, mode | S_IFDIR, 0);

	if (!err)
		inc_nlink(dir);
	return err;
}

int ax_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool excl)
{
	return ax_mknod(dir, dentry, mode | S_IFREG, 0);
}

int ax_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
	size_t len = strlen(symname);
	char *body = kstrdup(symname, GFP_KERNEL);
	struct inode *inode;

	if (!body)
		return -ENOMEM;
	inode = ax_get_inode(dir->i_sb, dir, S_IFLNK | S_IRWXUGO, 0);
	if (!inode) {
		kfree(body);
		return -ENOSPC;
	}
	inode->i_link = body;
	inode->i_size = (loff_t)len;
	d_instantiate(dentry, inode);
	dget(dentry);
	return 0;
}

constinit const struct inode_operations ax_dir_iops = {
	.lookup = simple_lookup,
	.create = ax_create,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = ax_symlink,
	.mkdir = ax_mkdir,
	.rmdir = simple_rmdir,
	.mknod = ax_mknod,
	.rename = simple_rename,
	.setattr = ax_setattr,
	.listxattr = ax_listxattr,
	.set_acl = simple_set_acl,
};

/* Every attribute of a name space lives in the inode's list under its full name. */
int ax_xattr_get(const struct xattr_handler *h, struct dentry *dentry, struct inode *inode,
		 const char *name, void *buffer, size_t size)
{
	return simple_xattr_get(&AX(inode)->xattrs, xattr_full_name(h, name), buffer, size);
}

int ax_xattr_set(const struct xattr_handler *h, struct dentry *dentry, struct inode *inode,
		 const char *name, const void *value, size_t size, int flags)
{
	return simple_xattr_set(&AX(inode)->xattrs, xattr_full_name(h, name), value, size, flags);
}

/* An attribute larger than any caller may receive, to see the get limit. */
constexpr int HUGE_VALUE = XATTR_SIZE_MAX + 100;

int ax_huge_get(const struct xattr_handler *h, struct dentry *dentry, struct inode *inode,
		const char *name, void *buffer, size_t size)
{
	if (!buffer || !size)
		return HUGE_VALUE;
	return size < HUGE_VALUE ? -ERANGE : HUGE_VALUE;
}

constinit const struct xattr_handler ax_user_handler = {
	.prefix = XATTR_USER_PREFIX, .get = ax_xattr_get, .set = ax_xattr_set,
};
constinit const struct xattr_handler ax_trusted_handler = {
	.prefix = XATTR_TRUSTED_PREFIX, .get = ax_xattr_get, .set = ax_xattr_set,
};
constinit const struct xattr_handler ax_huge_handler = {
	.name = "system.huge", .get = ax_huge_get,
};

const struct xattr_handler *ax_handlers[] = {
	&ax_user_handler, &ax_trusted_handler, &posix_acl_access_xattr_handler,
	&posix_acl_default_xattr_handler, &ax_huge_handler, nullptr,
};

int ax_fill_super(struct super_block *sb, void *data, int silent)
{
	sb->s_maxbytes = 1LL << 40;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = 0x41545452;
	sb->s_op = &ax_sops;
	sb->s_xattr = ax_handlers;
	sb->s_flags |= SB_POSIXACL;
	sb->s_time_gran = 1;
	sb->s_root = d_make_root(ax_get_inode(sb, nullptr, S_IFDIR | 0777, 0));
	return sb->s_root ? 0 : -ENOMEM;
}

struct dentry *ax_mount(struct file_system_type *type, int flags, const char *dev, void *data)
{
	return mount_nodev(type, flags, data, ax_fill_super);
}

struct file_system_type ax_type = {
	.name = "attrtest",
	.mount = ax_mount,
	.kill_sb = kill_litter_super,
};

/* One instance of the fixture, the current directory (umask 022) while it lives. */
class AttrFs : public ktest_vfs::CwdFs {
public:
	AttrFs() : CwdFs(&ax_type) {}
};

struct Groups {
	int n;
	gid_t g[4];
};

/* Acting as another user for the scope of the object: these ids and groups, no capability. */
class AsUser {
public:
	AsUser(uid_t uid, gid_t gid, Groups groups = { 0, {} }, bool active = true)
	{
		if (!active)
			return;
		struct cred *n = prepare_creds();

		if (!n)
			return;
		n->uid = n->euid = n->suid = n->fsuid = KUIDT_INIT(uid);
		n->gid = n->egid = n->sgid = n->fsgid = KGIDT_INIT(gid);
		n->cap_effective = n->cap_permitted = n->cap_ambient = CAP_EMPTY_SET;
		struct group_info *gi = groups_alloc(groups.n);

		if (!gi) {
			abort_creds(n);
			return;
		}
		for (int i = 0; i < groups.n; i++)
			gi->gid[i] = KGIDT_INIT(groups.g[i]);
		groups_sort(gi);
		set_groups(n, gi);
		put_group_info(gi);
		cred_ = n;
		old_ = override_creds(n);
	}
	~AsUser()
	{
		if (cred_) {
			revert_creds(old_);
			put_cred(cred_);
		}
	}
	AsUser(const AsUser &) = delete;
	AsUser &operator=(const AsUser &) = delete;
	bool ok() const { return cred_; }

private:
	struct cred *cred_ = nullptr;
	const struct cred *old_ = nullptr;
};

/* ---- Operations by name, as the system calls run them ---- */

long k_mkdir(const char *p, umode_t mode = 0755)
{
	KernelAccess ka;
	return do_mkdirat(AT_FDCWD, p, mode);
}

u32 new_dev(dev_t dev)
{
	return (MINOR(dev) & 0xff) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xffu) << 12);
}

/* dev in the kernel's form; the call takes the user's encoding. */
long k_mknod(const char *p, umode_t mode, dev_t dev = 0)
{
	KernelAccess ka;
	return do_mknodat(AT_FDCWD, p, mode, new_dev(dev));
}

long k_symlink(const char *target, const char *p)
{
	KernelAccess ka;
	return do_symlinkat(target, AT_FDCWD, p);
}

long k_unlink(const char *p)
{
	KernelAccess ka;
	return do_unlinkat(AT_FDCWD, p);
}

/* A regular file with this mode, owner and group (made by the suite's root). */
long k_file(const char *p, umode_t mode, uid_t uid = 0, gid_t gid = 0)
{
	long err = k_mknod(p, S_IFREG | mode);
	struct path path;

	if (err)
		return err;
	err = kern_path(p, 0, &path);
	if (err)
		return err;
	struct inode *inode = d_inode(path.dentry);

	inode->i_mode = S_IFREG | mode;
	inode->i_uid = KUIDT_INIT(uid);
	inode->i_gid = KGIDT_INIT(gid);
	path_put(&path);
	return 0;
}

/* The inode at p (not following a last link), with a reference the Inode object drops. */
class Node {
public:
	explicit Node(const char *p, unsigned int flags = 0) { err_ = kern_path(p, flags, &path_); }
	~Node()
	{
		if (!err_)
			path_put(&path_);
	}
	Node(const Node &) = delete;
	Node &operator=(const Node &) = delete;
	bool ok() const { return !err_; }
	struct inode *inode() const { return d_inode(path_.dentry); }
	struct dentry *dentry() const { return path_.dentry; }
	const struct path *path() const { return &path_; }

private:
	struct path path_ = {};
	int err_;
};

bool ts_eq(struct timespec64 a, struct timespec64 b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

/* ---- stat ---- */

void stat_reports_each_file_type(struct ktest *t)
{
	AttrFs fs;
	KTEST_ASSERT(t, fs.ok());
	KTEST_ASSERT(t, k_file("target", 0644) == 0);
	KTEST_ASSERT(t, k_mkdir("dir", 0750) == 0);
	KTEST_ASSERT(t, k_symlink("target", "link") == 0);
	KTEST_ASSERT(t, k_mknod("chr", S_IFCHR | 0600, MKDEV(8, 300)) == 0);
	KTEST_ASSERT(t, k_mknod("blk", S_IFBLK | 0660, MKDEV(259, 1)) == 0);
	KTEST_ASSERT(t, k_mknod("fifo", S_IFIFO | 0640) == 0);

	static const struct {
		const char *name;
		umode_t mode;
		unsigned int nlink;
		dev_t rdev;
		loff_t size;
	} cases[] = {
		{ "target", S_IFREG | 0644, 1, 0, 0 },
		{ "dir", S_IFDIR | 0750, 2, 0, 0 },
		{ "link", S_IFLNK | 0777, 1, 0, 6 },
		{ "chr", S_IFCHR | 0600, 1, MKDEV(8, 300), 0 },
		{ "blk", S_IFBLK | 0640, 1, MKDEV(259, 1), 0 }, /* 0660 less the umask */
		{ "fifo", S_IFIFO | 0640, 1, 0, 0 },
	};
	for (const auto &c : cases) {
		Node n(c.name);
		KTEST_ASSERT(t, n.ok());
		struct inode *inode = n.inode();
		struct kstat st;

		KTEST_CASE_EQ(t, c.name, vfs_getattr(n.path(), &st), 0);
		KTEST_CASE_EQ(t, c.name, st.mode, c.mode);
		KTEST_CASE_EQ(t, c.name, st.nlink, c.nlink);
		KTEST_CASE_EQ(t, c.name, st.rdev, c.rdev);
		KTEST_CASE_EQ(t, c.name, st.size, c.size);
		KTEST_CASE_EQ(t, c.name, st.ino, inode->i_ino);
		KTEST_CASE_EQ(t, c.name, st.dev, fs.sb()->s_dev);
		KTEST_CASE_EQ(t, c.name, st.uid.val, 0);
		KTEST_CASE_EQ(t, c.name, st.gid.val, 0);
		KTEST_CASE_EQ(t, c.name, st.blksize, 4096);
		KTEST_CASE_EQ(t, c.name, st.blocks, 0);
		KTEST_EXPECT(t, ts_eq(st.mtime, inode->i_mtime) && ts_eq(st.ctime, inode->i_ctime) &&
					ts_eq(st.atime, inode->i_atime));

		/* The native record, as newlstat gives it. */
		struct stat us;
		memset(&us, 0xa5, sizeof(us));
		{
			KernelAccess ka;
			KTEST_CASE_EQ(t, c.name, sys_newlstat(c.name, &us), 0);
		}
		KTEST_CASE_EQ(t, c.name, us.st_dev, new_dev(fs.sb()->s_dev));
		KTEST_CASE_EQ(t, c.name, us.st_ino, inode->i_ino);
		KTEST_CASE_EQ(t, c.name, us.st_nlink, c.nlink);
		KTEST_CASE_EQ(t, c.name, us.st_mode, c.mode);
		KTEST_CASE_EQ(t, c.name, us.st_uid, 0);
		KTEST_CASE_EQ(t, c.name, us.__pad0, 0);
		KTEST_CASE_EQ(t, c.name, us.st_rdev, new_dev(c.rdev));
		KTEST_CASE_EQ(t, c.name, us.st_size, c.size);
		KTEST_CASE_EQ(t, c.name, us.st_blksize, 4096);
		KTEST_CASE_EQ(t, c.name, us.st_gid, 0);
		KTEST_CASE_EQ(t, c.name, us.st_blocks, 0);
		KTEST_CASE_EQ(t, c.name, us.st_atime, inode->i_atime.tv_sec);
		KTEST_CASE_EQ(t, c.name, us.st_atime_nsec, inode->i_atime.tv_nsec);
		KTEST_CASE_EQ(t, c.name, us.st_mtime, inode->i_mtime.tv_sec);
		KTEST_CASE_EQ(t, c.name, us.st_mtime_nsec, inode->i_mtime.tv_nsec);
		KTEST_CASE_EQ(t, c.name, us.st_ctime, inode->i_ctime.tv_sec);
		KTEST_CASE_EQ(t, c.name, us.st_ctime_nsec, inode->i_ctime.tv_nsec);
		KTEST_CASE_EQ(t, c.name, us.__unused[0] | us.__unused[1] | us.__unused[2], 0);
	}
	/* The 12-bit-major encoding: major 8, minor 300. */
	{
		struct stat us;
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, sys_newstat("chr", &us), 0);
		KTEST_EXPECT_EQ(t, us.st_rdev, 0x10082c);
	}
	/* newstat follows the link, newlstat does not. */
	{
		Node target("target");
		KTEST_ASSERT(t, target.ok());
		struct stat us;
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, sys_newstat("link", &us), 0);
		KTEST_EXPECT_EQ(t, us.st_ino, target.inode()->i_ino);
		KTEST_EXPECT_EQ(t, sys_newlstat("link", &us), 0);
		KTEST_EXPECT_EQ(t, us.st_mode, S_IFLNK | 0777);
	}
	/* newfstatat: flags, an empty name (the directory itself only with 0x1000). */
	{
		struct stat us;
		struct kstat st;
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, sys_newfstatat(AT_FDCWD, "target", &us, 0x2), -EINVAL);
		KTEST_EXPECT_EQ(t, sys_newfstatat(AT_FDCWD, "", &us, 0), -ENOENT);
		KTEST_EXPECT_EQ(t, sys_newfstatat(AT_FDCWD, "", &us, ATF_EMPTY_NAME), 0);
		KTEST_EXPECT_EQ(t, us.st_ino, fs.sb()->s_root->d_inode->i_ino);
		KTEST_EXPECT_EQ(t, sys_newfstatat(AT_FDCWD, "link", &us, ATF_NO_AUTOMOUNT | AT_SYMLINK_NOFOLLOW), 0);
		KTEST_EXPECT_EQ(t, us.st_mode, S_IFLNK | 0777);
		KTEST_EXPECT_EQ(t, vfs_stat("missing", &st), -ENOENT);
		KTEST_EXPECT_EQ(t, sys_newfstat(7, &us), -EBADF);
	}
	/* A record that cannot be written. */
	{
		ktest_user::UserPage up;
		KTEST_ASSERT(t, up.ok());
		memcpy(up.at(0), "target", 7);
		up.limit_at_end();
		KTEST_EXPECT_EQ(t, sys_newstat((const char *)up.at(0), (struct stat *)up.at(4096 - 100)), -EFAULT);
		KTEST_EXPECT_EQ(t, sys_newstat((const char *)up.at(0), (struct stat *)up.at(4096 - 144)), 0);
	}
	fs.finish(t);
}

/* The old 16-bit record refuses what does not fit; the 32-bit stat64 record carries it all. */
void old_and_stat64_records(struct ktest *t)
{
	struct kstat st = {};
	st.ino = 65535;
	st.nlink = 3;
	st.mode = S_IFCHR | 0600;
	st.uid = KUIDT_INIT(100000);
	st.gid = KGIDT_INIT(7);
	st.rdev = MKDEV(8, 300);
	st.dev = MKDEV(0, 33);
	st.size = 0x100000123LL;
	st.atime = { 0x100000001LL, 5 };
	st.blksize = 4096;
	st.blocks = 8;

	KernelAccess ka;
	struct __old_kernel_stat old;
	KTEST_EXPECT_EQ(t, cp_old_stat(&st, &old), 0);
	KTEST_EXPECT_EQ(t, old.st_ino, 65535);
	KTEST_EXPECT_EQ(t, old.st_uid, 65534);
	KTEST_EXPECT_EQ(t, old.st_gid, 7);
	KTEST_EXPECT_EQ(t, old.st_rdev, (8 << 8 | 300) & 0xffff);
	KTEST_EXPECT_EQ(t, old.st_dev, 33);
	KTEST_EXPECT_EQ(t, old.st_size, 0x123);
	KTEST_EXPECT_EQ(t, old.st_atime, 1);
	KTEST_EXPECT_EQ(t, old.__pad, 0);
	st.ino = 65536;
	KTEST_EXPECT_EQ(t, cp_old_stat(&st, &old), -EOVERFLOW);
	st.ino = 1;
	st.nlink = 65536;
	KTEST_EXPECT_EQ(t, cp_old_stat(&st, &old), -EOVERFLOW);
	st.nlink = 3;

	/* The 32-bit newstat record: 16-bit devices and link counts, 32-bit inode numbers and sizes. */
	struct compat_stat cs;
	KTEST_EXPECT_EQ(t, cp_compat_stat(&st, &cs), -EOVERFLOW); /* minor 300 */
	st.rdev = MKDEV(8, 30);
	KTEST_EXPECT_EQ(t, cp_compat_stat(&st, &cs), -EOVERFLOW); /* size above 2^31 - 1 */
	st.size = 0x7fffffff;
	KTEST_EXPECT_EQ(t, cp_compat_stat(&st, &cs), 0);
	KTEST_EXPECT_EQ(t, cs.st_rdev, 8 << 8 | 30);
	KTEST_EXPECT_EQ(t, cs.st_dev, 33);
	KTEST_EXPECT_EQ(t, cs.st_uid, 65534);
	KTEST_EXPECT_EQ(t, cs.st_ino, 1);
	KTEST_EXPECT_EQ(t, cs.st_atime, 1);
	KTEST_EXPECT_EQ(t, cs.__pad1 | cs.__pad2 | cs.__unused4 | cs.__unused5, 0);
	st.ino = 0x100000000LL;
	KTEST_EXPECT_EQ(t, cp_compat_stat(&st, &cs), -EOVERFLOW);
	st.ino = 1;
	st.nlink = 65536;
	KTEST_EXPECT_EQ(t, cp_compat_stat(&st, &cs), -EOVERFLOW);
	st.nlink = 3;
	st.rdev = MKDEV(8, 300);
	st.size = 0x100000123LL;

	struct stat64 s64;
	memset(&s64, 0, sizeof(s64));
	st.ino = 0x123456789aLL;
	KTEST_EXPECT_EQ(t, cp_stat64(&s64, &st), 0);
	KTEST_EXPECT_EQ(t, s64.st_rdev, 0x10082c);
	KTEST_EXPECT_EQ(t, s64.__st_ino, 0x3456789a);
	KTEST_EXPECT_EQ(t, s64.st_ino, 0x123456789aLL);
	KTEST_EXPECT_EQ(t, s64.st_uid, 100000);
	KTEST_EXPECT_EQ(t, s64.st_size, 0x100000123LL);
	KTEST_EXPECT_EQ(t, s64.st_blocks, 8);
	KTEST_EXPECT_EQ(t, s64.st_atime_nsec, 5);
}

void byte_usage_counter(struct ktest *t)
{
	static const struct {
		u64 blocks;
		unsigned short bytes;
		bool add;
		loff_t n;
		u64 want_blocks;
		unsigned short want_bytes;
	} cases[] = {
		{ 0, 400, true, 700, 2, 76 },
		{ 1, 50, false, 100, 0, 462 },
		{ 3, 0, true, 512, 4, 0 },
		{ 3, 511, true, 1, 4, 0 },
		{ 4, 0, false, 1, 3, 511 },
		{ 4, 10, false, 1034, 2, 0 },
	};
	struct inode *inode = (struct inode *)kzalloc(sizeof(*inode), GFP_KERNEL);
	KTEST_ASSERT(t, inode);
	spin_lock_init(&inode->i_lock);
	for (const auto &c : cases) {
		inode->i_blocks = c.blocks;
		inode->i_bytes = c.bytes;
		if (c.add)
			inode_add_bytes(inode, c.n);
		else
			inode_sub_bytes(inode, c.n);
		KTEST_EXPECT_EQ(t, inode->i_blocks, c.want_blocks);
		KTEST_EXPECT_EQ(t, inode->i_bytes, c.want_bytes);
		KTEST_EXPECT_EQ(t, inode_get_bytes(inode), (loff_t)(c.want_blocks * 512 + c.want_bytes));
	}
	inode_set_bytes(inode, 1025);
	KTEST_EXPECT(t, inode->i_blocks == 2 && inode->i_bytes == 1);
	kfree(inode);
}

/* ---- Attribute changes ---- */

constexpr uid_t OWNER = 1000, OTHER = 2000;
constexpr gid_t GROUP = 50, OTHER_GROUP = 60;

/* chmod, chown and truncation by the rules of notify_change, as root, owner and stranger. */
void notify_change_rules(struct ktest *t)
{
	AttrFs fs;
	KTEST_ASSERT(t, fs.ok());

	enum Op { CHMOD, CHOWN, TRUNCATE };
	enum Who { ROOT, OWNER_NOT_IN_GROUP, OWNER_IN_GROUPS, STRANGER };
	static const struct {
		const char *name;
		Who who;
		umode_t mode;    /* the file's mode before */
		Op op;
		long a, b;       /* chmod: mode; chown: uid, gid; truncate: length */
		long result;
		umode_t want_mode;
		uid_t want_uid;
		gid_t want_gid;
	} cases[] = {
		/* Owner changes strip set-user-id, and set-group-id when group-executable. */
		{ "root chown strips suid and sgid", ROOT, 06755, CHOWN, 3000, -1, 0, 0755, 3000, GROUP },
		{ "sgid without group exec stays", ROOT, 06744, CHOWN, 3000, -1, 0, 02744, 3000, GROUP },
		{ "-1 ids keep both", ROOT, 04755, CHOWN, -1, -1, 0, 0755, OWNER, GROUP },
		{ "root chgrp", ROOT, 0644, CHOWN, -1, 77, 0, 0644, OWNER, 77 },
		{ "owner gives the file away", OWNER_NOT_IN_GROUP, 0644, CHOWN, OTHER, -1, -EPERM, 0644, OWNER, GROUP },
		{ "owner to own uid", OWNER_NOT_IN_GROUP, 0644, CHOWN, OWNER, -1, 0, 0644, OWNER, GROUP },
		{ "owner chgrp to a member group", OWNER_IN_GROUPS, 0644, CHOWN, -1, OTHER_GROUP, 0, 0644, OWNER, OTHER_GROUP },
		{ "owner chgrp to a foreign group", OWNER_NOT_IN_GROUP, 0644, CHOWN, -1, 99, -EPERM, 0644, OWNER, GROUP },
		{ "stranger chown", STRANGER, 0644, CHOWN, OTHER, -1, -EPERM, 0644, OWNER, GROUP },
		{ "stranger chown to -1 -1 changes nothing", STRANGER, 0644, CHOWN, -1, -1, 0, 0644, OWNER, GROUP },
		/* Mode changes: only owners; sgid only for members of the file's group. */
		{ "owner chmod keeps the type", OWNER_NOT_IN_GROUP, 0644, CHMOD, 0100600, 0, 0, 0600, OWNER, GROUP },
		{ "owner outside the group loses sgid", OWNER_NOT_IN_GROUP, 0644, CHMOD, 02755, 0, 0, 0755, OWNER, GROUP },
		{ "owner in the group keeps sgid", OWNER_IN_GROUPS, 0644, CHMOD, 02755, 0, 0, 02755, OWNER, GROUP },
		{ "root keeps sgid", ROOT, 0644, CHMOD, 06755, 0, 0, 06755, OWNER, GROUP },
		{ "stranger chmod", STRANGER, 0666, CHMOD, 0777, 0, -EPERM, 0666, OWNER, GROUP },
		/* Size changes need write permission; they strip set-id bits. */
		{ "stranger truncates a 0644 file", STRANGER, 0644, TRUNCATE, 3, 0, -EACCES, 0644, OWNER, GROUP },
		{ "stranger truncates a 0666 file", STRANGER, 0666, TRUNCATE, 3, 0, 0, 0666, OWNER, GROUP },
		{ "truncation strips suid", STRANGER, 04766, TRUNCATE, 3, 0, 0, 0766, OWNER, GROUP },
		{ "root's truncation keeps suid", ROOT, 04755, TRUNCATE, 3, 0, 0, 04755, OWNER, GROUP },
		{ "negative length", ROOT, 0644, TRUNCATE, -1, 0, -EINVAL, 0644, OWNER, GROUP },
	};
	int i = 0;

	for (const auto &c : cases) {
		char name[16];
		snprintf(name, sizeof(name), "f%d", i++);
		KTEST_ASSERT(t, k_file(name, c.mode, OWNER, GROUP) == 0);
		Node n(name);
		KTEST_ASSERT(t, n.ok());
		long r;
		{
			/* Root acts with the suite's own credentials. */
			AsUser as(c.who == STRANGER ? OTHER : OWNER, c.who == STRANGER ? OTHER : OWNER,
				  c.who == OWNER_IN_GROUPS ? Groups{ 2, { GROUP, OTHER_GROUP } } : Groups{ 0, {} },
				  c.who != ROOT);
			if (c.who != ROOT)
				KTEST_ASSERT(t, as.ok());
			switch (c.op) {
			case CHMOD:
				r = chmod_common(n.path(), (umode_t)c.a);
				break;
			case CHOWN:
				r = chown_common(n.path(), (uid_t)c.a, (gid_t)c.b);
				break;
			default:
				r = c.a < 0 ? do_truncate(n.dentry(), c.a, 0, nullptr) : vfs_truncate(n.path(), c.a);
				break;
			}
		}
		KTEST_CASE_EQ(t, c.name, r, c.result);
		KTEST_CASE_EQ(t, c.name, n.inode()->i_mode & 07777, c.want_mode);
		KTEST_CASE_EQ(t, c.name, n.inode()->i_uid.val, c.want_uid);
		KTEST_CASE_EQ(t, c.name, n.inode()->i_gid.val, c.want_gid);
		if (c.op == TRUNCATE && c.result == 0)
			KTEST_CASE_EQ(t, c.name, n.inode()->i_size, c.a);
	}
	fs.finish(t);
}

/* Immutable and append-only inodes, size limits, and ids the file system cannot hold. */
void flags_limits_and_ids(struct ktest *t)
{
	AttrFs fs;
	KTEST_ASSERT(t, fs.ok());
	/* The names here hold the mount: they go before the unmount. */
	{
		KTEST_ASSERT(t, k_file("f", 0644, OWNER, GROUP) == 0);
		Node n("f");
		KTEST_ASSERT(t, n.ok());
		struct inode *inode = n.inode();
		struct timespec64 ts[2] = { { 5, 0 }, { 6, 0 } };

		inode->i_flags |= IFL_IMMUTABLE;
		KTEST_EXPECT_EQ(t, chmod_common(n.path(), 0600), -EPERM);
		KTEST_EXPECT_EQ(t, chown_common(n.path(), 5, 5), -EPERM);
		KTEST_EXPECT_EQ(t, utimes_common(n.path(), nullptr), -EPERM);
		inode->i_flags &= ~IFL_IMMUTABLE;

		inode->i_flags |= IFL_APPEND;
		KTEST_EXPECT_EQ(t, chmod_common(n.path(), 0600), -EPERM);
		KTEST_EXPECT_EQ(t, utimes_common(n.path(), ts), -EPERM);
		KTEST_EXPECT_EQ(t, utimes_common(n.path(), nullptr), 0);
		KTEST_EXPECT_EQ(t, vfs_truncate(n.path(), 0), -EPERM);
		inode->i_flags &= ~IFL_APPEND;
		KTEST_EXPECT_EQ(t, inode->i_mode & 07777, 0644);

		/* An active swap file may grow but not shrink; nothing grows past the maximum. */
		KTEST_EXPECT_EQ(t, vfs_truncate(n.path(), 100), 0);
		inode->i_flags |= IFL_SWAPFILE;
		KTEST_EXPECT_EQ(t, inode_newsize_ok(inode, 50), -ETXTBSY);
		KTEST_EXPECT_EQ(t, inode_newsize_ok(inode, 200), 0);
		inode->i_flags &= ~IFL_SWAPFILE;
		KTEST_EXPECT_EQ(t, inode_newsize_ok(inode, fs.sb()->s_maxbytes), 0);
		KTEST_EXPECT_EQ(t, inode_newsize_ok(inode, fs.sb()->s_maxbytes + 1), -EFBIG);
		KTEST_EXPECT_EQ(t, vfs_truncate(n.path(), fs.sb()->s_maxbytes + 1), -EFBIG);
		KTEST_EXPECT_EQ(t, inode->i_size, 100);
		{
			Node d(".");
			KTEST_ASSERT(t, d.ok());
			KTEST_EXPECT_EQ(t, vfs_truncate(d.path(), 0), -EISDIR);
		}

		/* An id with no mapping, asked for or already on the inode. */
		struct iattr ia = {};
		ia.ia_valid = IATTR_UID;
		ia.ia_uid = INVALID_UID;
		inode_lock(inode);
		KTEST_EXPECT_EQ(t, notify_change(n.dentry(), &ia, nullptr), -EOVERFLOW);
		inode->i_gid = INVALID_GID;
		ia = {};
		ia.ia_valid = IATTR_MODE;
		ia.ia_mode = S_IFREG | 0600;
		KTEST_EXPECT_EQ(t, notify_change(n.dentry(), &ia, nullptr), -EOVERFLOW);
		inode->i_gid = KGIDT_INIT(GROUP);
		/* Nothing left to do once the kill bits find nothing to kill. */
		ia = {};
		ia.ia_valid = IATTR_KILL_SUID | IATTR_KILL_SGID;
		KTEST_EXPECT_EQ(t, notify_change(n.dentry(), &ia, nullptr), 0);
		inode_unlock(inode);
		KTEST_EXPECT_EQ(t, inode->i_mode & 07777, 0644);
		KTEST_EXPECT_EQ(t, inode->i_uid.val, OWNER);
	}
	fs.finish(t);
}

/*
 * Creation in a set-group-ID directory: the new name takes the directory's
 * group, a directory keeps passing it on, and an executable set-group-ID
 * file keeps the bit only for a creator in that group or one that may keep
 * set-ID bits.
 */
void set_group_id_at_creation(struct ktest *t)
{
	AttrFs fs;
	KTEST_ASSERT(t, fs.ok());
	KTEST_ASSERT(t, k_mkdir("sg", 0755) == 0);
	KTEST_ASSERT(t, k_mkdir("plain", 0777) == 0);
	{
		Node sg("sg");
		KTEST_ASSERT(t, sg.ok());
		sg.inode()->i_mode = S_IFDIR | 02777;
		sg.inode()->i_uid = KUIDT_INIT(OWNER);
		sg.inode()->i_gid = KGIDT_INIT(GROUP);
		Node plain("plain");
		KTEST_ASSERT(t, plain.ok());
		plain.inode()->i_mode = S_IFDIR | 0777;
	}

	enum Who { ROOT, STRANGER, MEMBER };
	static const struct {
		const char *name;
		Who who;
		const char *path;
		umode_t mode;
		umode_t want_mode;
		gid_t want_gid;
	} cases[] = {
		{ "stranger's executable sgid file", STRANGER, "sg/a", S_IFREG | 02755, 0755, GROUP },
		{ "stranger's sgid file without group exec", STRANGER, "sg/b", S_IFREG | 02745, 02745, GROUP },
		{ "stranger's plain file", STRANGER, "sg/c", S_IFREG | 0755, 0755, GROUP },
		{ "stranger's directory inherits sgid", STRANGER, "sg/d", S_IFDIR | 0755, 02755, GROUP },
		{ "member's executable sgid file", MEMBER, "sg/e", S_IFREG | 02755, 02755, GROUP },
		{ "root's executable sgid file", ROOT, "sg/f", S_IFREG | 02755, 02755, GROUP },
		{ "own group outside an sgid directory", STRANGER, "plain/g", S_IFREG | 02755, 02755, OTHER_GROUP },
	};
	for (const auto &c : cases) {
		long r;
		{
			AsUser as(OTHER, OTHER_GROUP, c.who == MEMBER ? Groups{ 1, { GROUP } } : Groups{ 0, {} },
				  c.who != ROOT);
			if (c.who != ROOT)
				KTEST_ASSERT(t, as.ok());
			r = S_ISDIR(c.mode) ? k_mkdir(c.path, c.mode & 07777) : k_mknod(c.path, c.mode);
		}
		KTEST_CASE_EQ(t, c.name, r, 0);
		if (r)
			continue;
		Node n(c.path);
		KTEST_ASSERT(t, n.ok());
		KTEST_CASE_EQ(t, c.name, n.inode()->i_mode & 07777, c.want_mode);
		KTEST_CASE_EQ(t, c.name, n.inode()->i_gid.val, c.want_gid);
	}
	fs.finish(t);
}

/*
 * Hard links to another user's file: only to a regular file without
 * set-ID bits that the caller may read and write, unless the caller owns
 * it or may act as its owner, or the protection is off.
 */
void protected_hardlinks_rule(struct ktest *t)
{
	AttrFs fs;
	KTEST_ASSERT(t, fs.ok());

	enum Who { ROOT, OWNER_SELF, STRANGER };
	static const struct {
		const char *name;
		Who who;
		umode_t mode;
		int sysctl;
		long result;
	} cases[] = {
		{ "readable and writable", STRANGER, S_IFREG | 0666, 1, 0 },
		{ "read only", STRANGER, S_IFREG | 0644, 1, -EPERM },
		{ "set-user-id", STRANGER, S_IFREG | 04666, 1, -EPERM },
		{ "executable set-group-id", STRANGER, S_IFREG | 02676, 1, -EPERM },
		{ "set-group-id without group exec", STRANGER, S_IFREG | 02666, 1, 0 },
		{ "not a regular file", STRANGER, S_IFIFO | 0666, 1, -EPERM },
		{ "the owner", OWNER_SELF, S_IFREG | 04600, 1, 0 },
		{ "a capable caller", ROOT, S_IFREG | 0600, 1, 0 },
		{ "protection off", STRANGER, S_IFREG | 0600, 0, 0 },
	};
	const int saved = sysctl_protected_hardlinks;
	int i = 0;

	for (const auto &c : cases) {
		char src[16], dst[16];
		snprintf(src, sizeof(src), "s%d", i);
		snprintf(dst, sizeof(dst), "l%d", i++);
		KTEST_ASSERT(t, k_mknod(src, c.mode) == 0);
		{
			Node n(src);
			KTEST_ASSERT(t, n.ok());
			n.inode()->i_mode = c.mode;
			n.inode()->i_uid = KUIDT_INIT(OWNER);
			n.inode()->i_gid = KGIDT_INIT(GROUP);
		}
		sysctl_protected_hardlinks = c.sysctl;
		long r;
		{
			uid_t who = c.who == OWNER_SELF ? OWNER : OTHER;
			AsUser as(who, who, Groups{ 0, {} }, c.who != ROOT);
			if (c.who != ROOT)
				KTEST_ASSERT(t, as.ok());
			KernelAccess ka;
			r = do_linkat(AT_FDCWD, src, AT_FDCWD, dst, 0);
		}
		sysctl_protected_hardlinks = saved;
		KTEST_CASE_EQ(t, c.name, r, c.result);
		Node l(dst);
		KTEST_CASE_EQ(t, c.name, l.ok(), c.result == 0);
	}
	fs.finish(t);
}

/*
 * File capabilities were granted to the program as it was: a write, a
 * truncation or a change of owner removes them, whoever makes it; a read
 * keeps them. On tmpfs, whose inodes learn after a first write that they
 * have nothing to strip, setting the attribute must undo that.
 */
void file_capabilities_removed_by_writers(struct ktest *t)
{
	struct file_system_type *type = get_fs_type("tmpfs");
	KTEST_ASSERT(t, type);
	ktest_vfs::CwdFs fs(type);
	put_filesystem(type);
	KTEST_ASSERT(t, fs.ok());

	enum Op { WRITE, OPEN_TRUNC, TRUNCATE, CHOWN, READ };
	static const struct {
		const char *name;
		bool root;
		Op op;
		bool kept;
	} cases[] = {
		{ "stranger writes", false, WRITE, false },
		{ "root writes", true, WRITE, false },
		{ "stranger opens with truncation", false, OPEN_TRUNC, false },
		{ "root truncates", true, TRUNCATE, false },
		{ "root changes the owner", true, CHOWN, false },
		{ "stranger reads", false, READ, true },
	};
	static const char caps[20] = { 2, 0, 0, 2 };
	int i = 0;

	/* The names here hold the mount: they go before the unmount. */
	for (const auto &c : cases) {
		char name[16];
		snprintf(name, sizeof(name), "f%d", i++);
		KTEST_ASSERT(t, k_file(name, 0666, OWNER, GROUP) == 0);
		Node n(name);
		KTEST_ASSERT(t, n.ok());
		struct inode *inode = n.inode();

		/* A first write finds nothing to strip: later writes skip the look. */
		struct file *f = filp_open(name, O_WRONLY, 0);
		KTEST_ASSERT(t, !IS_ERR(f));
		KTEST_CASE_EQ(t, c.name, kernel_write(f, "a", 1, 0), 1);
		filp_close(f, nullptr);
		KTEST_CASE_EQ(t, c.name, !!(inode->i_flags & IFL_NOSEC), true);
		KTEST_CASE_EQ(t, c.name, vfs_setxattr(n.dentry(), XATTR_NAME_CAPS, caps, sizeof(caps), 0), 0);
		KTEST_CASE_EQ(t, c.name, __vfs_getxattr(n.dentry(), inode, XATTR_NAME_CAPS, nullptr, 0),
			      (long)sizeof(caps));

		long r = 0;
		{
			AsUser as(OTHER, OTHER, Groups{ 0, {} }, !c.root);
			if (!c.root)
				KTEST_ASSERT(t, as.ok());
			char buf[4];
			switch (c.op) {
			case WRITE:
			case READ:
				f = filp_open(name, c.op == WRITE ? O_WRONLY : O_RDONLY, 0);
				KTEST_ASSERT(t, !IS_ERR(f));
				r = c.op == WRITE ? kernel_write(f, "b", 1, 1) : kernel_read(f, 0, buf, 1);
				filp_close(f, nullptr);
				r = r == 1 ? 0 : r;
				break;
			case OPEN_TRUNC:
				f = filp_open(name, O_WRONLY | O_TRUNC, 0);
				r = IS_ERR(f) ? PTR_ERR(f) : 0;
				if (!IS_ERR(f))
					filp_close(f, nullptr);
				break;
			case TRUNCATE:
				r = vfs_truncate(n.path(), 0);
				break;
			case CHOWN:
				r = chown_common(n.path(), OTHER, (gid_t)-1);
				break;
			}
		}
		KTEST_CASE_EQ(t, c.name, r, 0);
		KTEST_CASE_EQ(t, c.name, __vfs_getxattr(n.dentry(), inode, XATTR_NAME_CAPS, nullptr, 0),
			      c.kept ? (long)sizeof(caps) : (long)-ENODATA);
	}
	fs.finish(t);
}

/*
 * Every capability held in a user namespace of one's own stops at a file
 * whose owner and group mean nothing there: no override of the mode bits,
 * no acting as the owner.
 */
void namespace_capabilities_stop_at_unmapped_owners(struct ktest *t)
{
	AttrFs fs;
	KTEST_ASSERT(t, fs.ok());
	{
		KTEST_ASSERT(t, k_file("f", 0600, OWNER, GROUP) == 0);
		Node n("f");
		KTEST_ASSERT(t, n.ok());
		struct inode *inode = n.inode();
		struct cred *c = prepare_creds();
		KTEST_ASSERT(t, c);
		c->fsuid = KUIDT_INIT(OTHER);
		c->fsgid = KGIDT_INIT(OTHER);
		/* A new namespace with no ids mapped yet: all capabilities in it. */
		if (create_user_ns(c)) {
			put_cred(c);
			KTEST_ASSERT(t, false);
		}
		struct timespec64 ts[2] = { { 5, 0 }, { 6, 0 } };
		const struct cred *old = override_creds(c);
		KTEST_EXPECT(t, ns_capable(current_user_ns(), CAP_DAC_OVERRIDE));
		KTEST_EXPECT_EQ(t, inode_permission(inode, MAY_READ), -EACCES);
		KTEST_EXPECT_EQ(t, inode_permission(inode, MAY_WRITE), -EACCES);
		KTEST_EXPECT(t, !inode_owner_or_capable(inode));
		KTEST_EXPECT_EQ(t, chmod_common(n.path(), 0666), -EPERM);
		KTEST_EXPECT_EQ(t, utimes_common(n.path(), ts), -EPERM);
		KTEST_EXPECT_EQ(t, utimes_common(n.path(), nullptr), -EACCES);
		revert_creds(old);
		put_cred(c);
		KTEST_EXPECT_EQ(t, inode->i_mode & 07777, 0600);
		KTEST_EXPECT_EQ(t, inode->i_mtime.tv_sec == 6, false);
		/* The same capabilities in the initial namespace do override. */
		KTEST_EXPECT_EQ(t, inode_permission(inode, MAY_READ | MAY_WRITE), 0);
	}
	fs.finish(t);
}

/* ---- The utime family ---- */

void utimensat_rules(struct ktest *t)
{
	AttrFs fs;
	KTEST_ASSERT(t, fs.ok());
	/* The names here hold the mount: they go before the unmount. */
	{
		KTEST_ASSERT(t, k_file("shared", 0666, OWNER, GROUP) == 0);
		KTEST_ASSERT(t, k_file("private", 0644, OWNER, GROUP) == 0);
		Node shared("shared"), priv("private");
		KTEST_ASSERT(t, shared.ok() && priv.ok());
		KernelAccess ka;

		/* Both omitted: nothing to do, the name is not even looked up. */
		struct timespec omit[2] = { { 1, UTIME_OMIT }, { 2, UTIME_OMIT } };
		KTEST_EXPECT_EQ(t, sys_utimensat(AT_FDCWD, "no-such-name", omit, 0), 0);

		static const struct {
			const char *name;
			uid_t who;
			const char *file;
			long a_nsec, m_nsec; /* -1: NULL times */
			long result;
		} cases[] = {
			{ "touch by a writer", OTHER, "shared", UTIME_NOW, UTIME_NOW, 0 },
			{ "NULL by a writer", OTHER, "shared", -1, -1, 0 },
			{ "explicit by a writer", OTHER, "shared", 7, UTIME_NOW, -EPERM },
			{ "now and omit by a writer", OTHER, "shared", UTIME_NOW, UTIME_OMIT, -EPERM },
			{ "touch without write permission", OTHER, "private", UTIME_NOW, UTIME_NOW, -EACCES },
			{ "explicit by the owner", OWNER, "private", 7, 8, 0 },
			{ "nanoseconds out of range", OWNER, "private", 1000000000, 0, -EINVAL },
			{ "negative nanoseconds", OWNER, "private", 0, -2, -EINVAL },
		};
		for (const auto &c : cases) {
			struct timespec ts[2] = { { 100, c.a_nsec }, { 200, c.m_nsec } };
			AsUser as(c.who, c.who);
			KTEST_ASSERT(t, as.ok());
			KTEST_CASE_EQ(t, c.name, sys_utimensat(AT_FDCWD, c.file, c.a_nsec == -1 ? nullptr : ts, 0),
				      c.result);
		}

		/* Access omitted, modification explicit: only mtime and ctime move. */
		struct inode *inode = priv.inode();
		inode->i_atime = { 11, 12 };
		inode->i_ctime = { 13, 14 };
		struct timespec ts[2] = { { 0, UTIME_OMIT }, { 300, 301 } };
		KTEST_EXPECT_EQ(t, sys_utimensat(AT_FDCWD, "private", ts, 0), 0);
		KTEST_EXPECT(t, ts_eq(inode->i_atime, { 11, 12 }));
		KTEST_EXPECT(t, ts_eq(inode->i_mtime, { 300, 301 }));
		KTEST_EXPECT(t, !ts_eq(inode->i_ctime, { 13, 14 }));

		/* Flags, descriptors, and the microsecond and second-only forms. */
		KTEST_EXPECT_EQ(t, sys_utimensat(AT_FDCWD, "private", nullptr, 0x200), -EINVAL);
		KTEST_EXPECT_EQ(t, sys_utimensat(3, nullptr, nullptr, AT_SYMLINK_NOFOLLOW), -EINVAL);
		KTEST_EXPECT_EQ(t, sys_utimensat(3, nullptr, nullptr, 0), -EBADF);
		struct timeval tv[2] = { { 400, 999999 }, { 500, 1000000 } };
		KTEST_EXPECT_EQ(t, sys_futimesat(AT_FDCWD, "private", tv), -EINVAL);
		tv[1].tv_usec = 2;
		KTEST_EXPECT_EQ(t, sys_utimes("private", tv), 0);
		KTEST_EXPECT(t, ts_eq(inode->i_atime, { 400, 999999000 }) && ts_eq(inode->i_mtime, { 500, 2000 }));
		struct utimbuf ub = { 600, 700 };
		KTEST_EXPECT_EQ(t, sys_utime("private", &ub), 0);
		KTEST_EXPECT(t, ts_eq(inode->i_atime, { 600, 0 }) && ts_eq(inode->i_mtime, { 700, 0 }));
		KTEST_EXPECT_EQ(t, sys_utime("private", nullptr), 0);
		KTEST_EXPECT(t, inode->i_mtime.tv_sec != 700);
	}
	fs.finish(t);
}

/* ---- Directory reading ---- */

struct Seen {
	char name[16];
	unsigned char type;
	s64 off;
	unsigned short reclen;
};

/* Walks the getdents64 records of one call; the count or -1 on a malformed record. */
int parse64(const char *buf, long len, Seen *out, int max)
{
	int n = 0;

	for (long pos = 0; pos < len; n++) {
		const struct varno_dirent64 *d = (const struct varno_dirent64 *)(buf + pos);
		if (n == max || d->d_reclen < 24 || pos + d->d_reclen > len || d->d_reclen % 8)
			return -1;
		size_t nl = strnlen(d->d_name, d->d_reclen - 19);
		if (nl >= sizeof(out[n].name) || nl == (size_t)d->d_reclen - 19)
			return -1;
		memcpy(out[n].name, d->d_name, nl + 1);
		out[n].type = d->d_type;
		out[n].off = d->d_off;
		out[n].reclen = d->d_reclen;
		pos += d->d_reclen;
	}
	return n;
}

void getdents_record_layouts(struct ktest *t)
{
	AttrFs fs;
	KTEST_ASSERT(t, fs.ok());
	KTEST_ASSERT(t, k_mkdir("d") == 0);
	KTEST_ASSERT(t, k_file("d/abcd", 0644) == 0);
	KTEST_ASSERT(t, k_mkdir("d/abcde") == 0);
	struct file *f = filp_open("d", O_RDONLY | O_DIRECTORY, 0);
	KTEST_ASSERT(t, !IS_ERR(f));
	char *buf = (char *)kmalloc(512, GFP_KERNEL);
	KTEST_ASSERT(t, buf);
	KernelAccess ka;

	/* A buffer one byte short of the first record ("." takes 24 bytes); then exactly it. */
	memset(buf, 0x5a, 512);
	KTEST_EXPECT_EQ(t, do_getdents64(f, (struct varno_dirent64 *)buf, 23), -EINVAL);
	KTEST_EXPECT_EQ(t, f->f_pos, 0);
	KTEST_EXPECT_EQ(t, do_getdents64(f, (struct varno_dirent64 *)buf, 24), 24);
	KTEST_EXPECT_EQ(t, ((struct varno_dirent64 *)buf)->d_off, f->f_pos);
	KTEST_EXPECT_STREQ(t, ((struct varno_dirent64 *)buf)->d_name, ".");

	/* The rest in one call. */
	Seen s[8];
	long got = do_getdents64(f, (struct varno_dirent64 *)buf, 512);
	KTEST_EXPECT_EQ(t, got, 24 + 24 + 32);
	KTEST_ASSERT(t, parse64(buf, got, s, 8) == 3);
	KTEST_EXPECT_STREQ(t, s[0].name, "..");
	KTEST_EXPECT_EQ(t, s[0].type, DT_DIR);
	for (int i = 1; i < 3; i++) {
		bool four = !strcmp(s[i].name, "abcd");
		KTEST_EXPECT(t, four || !strcmp(s[i].name, "abcde"));
		KTEST_EXPECT_EQ(t, s[i].reclen, four ? 24 : 32);
		KTEST_EXPECT_EQ(t, s[i].type, four ? DT_REG : DT_DIR);
	}
	/* Each record's d_off is where the next one starts; the last one's is the file position. */
	KTEST_EXPECT(t, s[0].off < s[1].off && s[1].off < s[2].off);
	KTEST_EXPECT_EQ(t, s[2].off, f->f_pos);
	KTEST_EXPECT_EQ(t, do_getdents64(f, (struct varno_dirent64 *)buf, 512), 0);

	/* The native record: the same lengths, the type in the record's last byte. */
	f->f_pos = 0;
	got = do_getdents(f, (struct varno_dirent *)buf, 512);
	KTEST_EXPECT_EQ(t, got, 24 + 24 + 24 + 32);
	for (long pos = 0; pos < got && got > 0;) {
		const struct varno_dirent *d = (const struct varno_dirent *)(buf + pos);
		bool dots = d->d_name[0] == '.';
		bool four = !strcmp(d->d_name, "abcd");
		KTEST_EXPECT_EQ(t, d->d_reclen, !strcmp(d->d_name, "abcde") ? 32 : 24);
		KTEST_EXPECT_EQ(t, buf[pos + d->d_reclen - 1], (dots || !four) ? DT_DIR : DT_REG);
		pos += d->d_reclen;
	}
	KTEST_EXPECT_EQ(t, do_getdents(f, (struct varno_dirent *)buf, 512), 0);

	/* The old call: one entry each, then 0. */
	f->f_pos = 0;
	int entries = 0;
	long r;
	while ((r = do_old_readdir(f, (struct old_varno_dirent *)buf)) == 1) {
		const struct old_varno_dirent *d = (const struct old_varno_dirent *)buf;
		KTEST_EXPECT_EQ(t, d->d_namlen, strlen(d->d_name));
		entries++;
		KTEST_ASSERT(t, entries <= 4);
	}
	KTEST_EXPECT_EQ(t, r, 0);
	KTEST_EXPECT_EQ(t, entries, 4);

	/* A record running into unmapped memory. */
	{
		ktest_user::UserPage up;
		KTEST_ASSERT(t, up.ok());
		up.limit_after_guard();
		f->f_pos = 0;
		KTEST_EXPECT_EQ(t, do_getdents64(f, (struct varno_dirent64 *)up.at(4096 - 10), 512), -EFAULT);
		KTEST_EXPECT_EQ(t, do_getdents(f, (struct varno_dirent *)up.at(4096 - 10), 512), -EFAULT);
	}

	/* Not a directory; a removed directory. */
	struct file *reg = filp_open("d/abcd", O_RDONLY, 0);
	KTEST_ASSERT(t, !IS_ERR(reg));
	KTEST_EXPECT_EQ(t, do_getdents64(reg, (struct varno_dirent64 *)buf, 512), -ENOTDIR);
	fput(reg);
	struct file *gone = filp_open("d/abcde", O_RDONLY | O_DIRECTORY, 0);
	KTEST_ASSERT(t, !IS_ERR(gone));
	KTEST_EXPECT_EQ(t, do_rmdir(AT_FDCWD, "d/abcde"), 0);
	KTEST_EXPECT_EQ(t, do_getdents64(gone, (struct varno_dirent64 *)buf, 512), -ENOENT);
	fput(gone);

	kfree(buf);
	fput(f);
	fs.finish(t);
}

/* Small buffers, names removed between the calls: no name twice, every kept name once. */
void getdents_resumes_while_names_go(struct ktest *t)
{
	constexpr int N = 40;
	AttrFs fs;
	KTEST_ASSERT(t, fs.ok());
	KTEST_ASSERT(t, k_mkdir("d") == 0);
	char name[16];
	for (int i = 0; i < N; i++) {
		snprintf(name, sizeof(name), "d/n%02d", i);
		KTEST_ASSERT(t, k_file(name, 0644) == 0);
	}
	struct file *f = filp_open("d", O_RDONLY | O_DIRECTORY, 0);
	KTEST_ASSERT(t, !IS_ERR(f));
	char buf[64]; /* two 24-byte records */
	int seen[N] = {};
	bool removed[N] = {};
	int calls = 0, next_victim = N - 1;
	long got;
	KernelAccess ka;

	while ((got = do_getdents64(f, (struct varno_dirent64 *)buf, sizeof(buf))) > 0) {
		Seen s[2];
		int n = parse64(buf, got, s, 2);
		KTEST_ASSERT(t, n > 0);
		for (int i = 0; i < n; i++) {
			if (s[i].name[0] == '.')
				continue;
			int k = (s[i].name[1] - '0') * 10 + (s[i].name[2] - '0');
			KTEST_ASSERT(t, k >= 0 && k < N);
			seen[k]++;
		}
		/* Remove a name not read yet, and every third call one already read. */
		while (next_victim >= 0 && (seen[next_victim] || removed[next_victim]))
			next_victim--;
		if (next_victim >= 0 && calls % 2 == 0) {
			snprintf(name, sizeof(name), "d/n%02d", next_victim);
			KTEST_EXPECT_EQ(t, k_unlink(name), 0);
			removed[next_victim] = true;
		}
		for (int k = 0; k < N && calls % 3 == 0; k++) {
			if (seen[k] && !removed[k]) {
				snprintf(name, sizeof(name), "d/n%02d", k);
				KTEST_EXPECT_EQ(t, k_unlink(name), 0);
				removed[k] = true;
				break;
			}
		}
		KTEST_ASSERT(t, ++calls < 4 * N);
	}
	KTEST_EXPECT_EQ(t, got, 0);
	int removed_unseen = 0;
	for (int k = 0; k < N; k++) {
		KTEST_EXPECT(t, seen[k] <= 1);
		if (!removed[k] || seen[k])
			KTEST_EXPECT_EQ(t, seen[k], 1);
		removed_unseen += removed[k] && !seen[k];
	}
	KTEST_EXPECT(t, removed_unseen > 0);
	fput(f);
	for (int k = 0; k < N; k++) {
		if (!removed[k]) {
			snprintf(name, sizeof(name), "d/n%02d", k);
			k_unlink(name);
		}
	}
	fs.finish(t);
}

/* Removes the odd-numbered names of a directory while the suite reads it. */
struct Remover {
	struct dentry *dir;
	int n;
	int removed;
	int errors;
};

int remover_thread(void *arg)
{
	Remover *r = static_cast<Remover *>(arg);
	struct inode *dir = d_inode(r->dir);
	char name[16];

	for (int k = 1; k < r->n && !kthread_should_stop(); k += 2) {
		snprintf(name, sizeof(name), "n%02d", k);
		inode_lock(dir);
		struct dentry *victim = lookup_one_len(name, r->dir, (int)strlen(name));
		if (IS_ERR(victim) || !d_inode(victim) || vfs_unlink(dir, victim, nullptr))
			r->errors++;
		else
			r->removed++;
		if (!IS_ERR(victim))
			dput(victim);
		inode_unlock(dir);
		schedule();
	}
	return ktest_threads::park_until_stopped();
}

/* The same while another thread removes names at once: each kept name exactly once per pass. */
void getdents_with_concurrent_unlinks(struct ktest *t)
{
	constexpr int N = 60;
	AttrFs fs;
	KTEST_ASSERT(t, fs.ok());
	{
		KTEST_ASSERT(t, k_mkdir("d") == 0);
		char name[16];
		for (int i = 0; i < N; i++) {
			snprintf(name, sizeof(name), "d/n%02d", i);
			KTEST_ASSERT(t, k_file(name, 0644) == 0);
		}
		struct file *f = filp_open("d", O_RDONLY | O_DIRECTORY, 0);
		KTEST_ASSERT(t, !IS_ERR(f));
		Remover r = { f->f_path.dentry, N, 0, 0 };
		struct task_struct *th = kthread_run(remover_thread, &r, "attr-unlink");
		KTEST_ASSERT(t, !IS_ERR(th));
		KernelAccess ka;
		char buf[72]; /* up to three 24-byte records */
		int passes = 0;

		do {
			int seen[N] = {};
			long got;
			f->f_pos = 0;
			while ((got = do_getdents64(f, (struct varno_dirent64 *)buf, sizeof(buf))) > 0) {
				Seen s[3];
				int n = parse64(buf, got, s, 3);
				/* No early return: the remover still runs and uses this frame. */
				KTEST_EXPECT(t, n > 0);
				for (int i = 0; i < n; i++) {
					if (s[i].name[0] != 'n')
						continue;
					int k = (s[i].name[1] - '0') * 10 + (s[i].name[2] - '0');
					KTEST_EXPECT(t, k >= 0 && k < N);
					if (k >= 0 && k < N)
						seen[k]++;
				}
				if (n <= 0)
					break;
			}
			KTEST_EXPECT(t, got >= 0);
			for (int k = 0; k < N; k++) {
				KTEST_EXPECT(t, seen[k] <= 1);
				if (k % 2 == 0)
					KTEST_EXPECT_EQ(t, seen[k], 1);
			}
			passes++;
			schedule();
		} while (READ_ONCE(r.removed) + READ_ONCE(r.errors) < N / 2 && passes < 10000);
		kthread_stop(th);
		KTEST_EXPECT_EQ(t, r.errors, 0);
		KTEST_EXPECT_EQ(t, r.removed, N / 2);
		fput(f);
		for (int k = 0; k < N; k += 2) {
			snprintf(name, sizeof(name), "d/n%02d", k);
			KTEST_EXPECT_EQ(t, k_unlink(name), 0);
		}
	}
	fs.finish(t);
}

/* ---- Extended attributes ---- */

void xattr_names_flags_and_limits(struct ktest *t)
{
	AttrFs fs;
	KTEST_ASSERT(t, fs.ok());
	/* The names here hold the mount: they go before the unmount. */
	{
		KTEST_ASSERT(t, k_file("f", 0666, OWNER, GROUP) == 0);
		Node f("f");
		KTEST_ASSERT(t, f.ok());
		struct dentry *d = f.dentry();
		char *big = (char *)vmalloc(XATTR_SIZE_MAX + 2);
		KTEST_ASSERT(t, big);
		char name[300], val[16];
		KernelAccess ka;

		/* Name lengths: 255 bytes fit, 256 and 0 do not; a bare prefix names nothing. */
		memset(name, 'a', sizeof(name));
		memcpy(name, "user.", 5);
		name[255] = 0;
		KTEST_EXPECT_EQ(t, do_setxattr(d, name, "v", 1, 0), 0);
		KTEST_EXPECT_EQ(t, do_getxattr(d, name, val, sizeof(val)), 1);
		name[255] = 'a';
		name[256] = 0;
		KTEST_EXPECT_EQ(t, do_setxattr(d, name, "v", 1, 0), -ERANGE);
		KTEST_EXPECT_EQ(t, do_getxattr(d, name, val, sizeof(val)), -ERANGE);
		KTEST_EXPECT_EQ(t, do_setxattr(d, "", "v", 1, 0), -ERANGE);
		KTEST_EXPECT_EQ(t, do_setxattr(d, "user.", "v", 1, 0), -EINVAL);
		KTEST_EXPECT_EQ(t, do_setxattr(d, "other.x", "v", 1, 0), -EOPNOTSUPP);

		/* Flags: create and replace together fail either way; unknown bits before anything. */
		static const struct {
			const char *name;
			bool present;
			int flags;
			long result;
		} flag_cases[] = {
			{ "3 on absent", false, XA_CREATE | XA_REPLACE, -ENODATA },
			{ "3 on present", true, XA_CREATE | XA_REPLACE, -EEXIST },
			{ "create on present", true, XA_CREATE, -EEXIST },
			{ "replace on absent", false, XA_REPLACE, -ENODATA },
			{ "replace on present", true, XA_REPLACE, 0 },
			{ "create on absent", false, XA_CREATE, 0 },
			{ "4", false, 4, -EINVAL },
		};
		for (const auto &c : flag_cases) {
			do_removexattr(d, "user.flag");
			if (c.present)
				KTEST_ASSERT(t, do_setxattr(d, "user.flag", "old", 3, 0) == 0);
			KTEST_CASE_EQ(t, c.name, do_setxattr(d, "user.flag", "new", 3, c.flags), c.result);
			long want = c.result == 0 ? 3 : c.present ? 3 : -ENODATA;
			KTEST_CASE_EQ(t, c.name, do_getxattr(d, "user.flag", val, sizeof(val)), want);
			if (c.present && c.result)
				KTEST_CASE_EQ(t, c.name, memcmp(val, "old", 3), 0);
		}

		/* An empty value is stored; a zero size asks for the length; a short buffer is -ERANGE. */
		KTEST_EXPECT_EQ(t, do_setxattr(d, "user.empty", nullptr, 0, 0), 0);
		KTEST_EXPECT_EQ(t, do_getxattr(d, "user.empty", nullptr, 0), 0);
		KTEST_EXPECT_EQ(t, do_removexattr(d, "user.empty"), 0);
		KTEST_EXPECT_EQ(t, do_getxattr(d, "user.empty", nullptr, 0), -ENODATA);
		KTEST_EXPECT_EQ(t, do_removexattr(d, "user.empty"), -ENODATA);
		/* Removing an absent name without XA_REPLACE: nothing to do, nothing added. */
		KTEST_EXPECT_EQ(t, simple_xattr_set(&AX(d_inode(d))->xattrs, "user.empty", nullptr, 0, 0), 0);
		KTEST_EXPECT_EQ(t, do_getxattr(d, "user.empty", nullptr, 0), -ENODATA);
		KTEST_EXPECT_EQ(t, do_setxattr(d, "user.v", "hello", 5, 0), 0);
		KTEST_EXPECT_EQ(t, do_getxattr(d, "user.v", nullptr, 0), 5);
		KTEST_EXPECT_EQ(t, do_getxattr(d, "user.v", val, 2), -ERANGE);

		/* Values: 65536 bytes fit, 65537 do not; a value no buffer can take is -E2BIG. */
		memset(big, 'x', XATTR_SIZE_MAX + 1);
		KTEST_EXPECT_EQ(t, do_setxattr(d, "user.big", big, XATTR_SIZE_MAX + 1, 0), -E2BIG);
		KTEST_EXPECT_EQ(t, do_setxattr(d, "user.big", big, XATTR_SIZE_MAX, 0), 0);
		KTEST_EXPECT_EQ(t, do_getxattr(d, "user.big", big, XATTR_SIZE_MAX + 1), XATTR_SIZE_MAX);
		KTEST_EXPECT_EQ(t, do_getxattr(d, "system.huge", nullptr, 0), HUGE_VALUE);
		KTEST_EXPECT_EQ(t, do_getxattr(d, "system.huge", big, 100), -ERANGE);
		KTEST_EXPECT_EQ(t, do_getxattr(d, "system.huge", big, XATTR_SIZE_MAX + 2), -E2BIG);
		KTEST_EXPECT_EQ(t, do_removexattr(d, "user.big"), 0);

		/* Lists: names with their terminators; a short buffer is -ERANGE. */
		KTEST_EXPECT_EQ(t, do_removexattr(d, name), -ERANGE);
		name[255] = 0;
		KTEST_EXPECT_EQ(t, do_removexattr(d, name), 0);
		do_removexattr(d, "user.flag");
		long len = do_listxattr(d, nullptr, 0);
		KTEST_EXPECT_EQ(t, len, (long)sizeof("user.v"));
		KTEST_EXPECT_EQ(t, do_listxattr(d, big, 3), -ERANGE);
		KTEST_EXPECT_EQ(t, do_listxattr(d, big, 100), len);
		KTEST_EXPECT_STREQ(t, big, "user.v");
		vfree(big);
	}
	fs.finish(t);
}

/* Who may read and write which name space, on which kind of file. */
void xattr_namespace_rules(struct ktest *t)
{
	AttrFs fs;
	KTEST_ASSERT(t, fs.ok());
	/* The names here hold the mount: they go before the unmount. */
	{
		KTEST_ASSERT(t, k_file("f", 0666, OWNER, GROUP) == 0);
		KTEST_ASSERT(t, k_mknod("c", S_IFCHR | 0666, MKDEV(1, 3)) == 0);
		KTEST_ASSERT(t, k_symlink("f", "l") == 0);
		KTEST_ASSERT(t, k_mkdir("sticky", 01777) == 0);
		Node f("f"), c("c"), l("l"), sticky("sticky");
		KTEST_ASSERT(t, f.ok() && c.ok() && l.ok() && sticky.ok());
		char val[16], list[64];
		KernelAccess ka;

		KTEST_EXPECT_EQ(t, do_setxattr(f.dentry(), "trusted.t", "root", 4, 0), 0);
		KTEST_EXPECT_EQ(t, do_setxattr(f.dentry(), "user.u", "any", 3, 0), 0);
		KTEST_EXPECT_EQ(t, do_listxattr(f.dentry(), list, sizeof(list)),
				(long)(sizeof("trusted.t") + sizeof("user.u")));
		{
			AsUser as(OTHER, OTHER);
			KTEST_ASSERT(t, as.ok());
			KTEST_EXPECT_EQ(t, do_getxattr(f.dentry(), "trusted.t", val, sizeof(val)), -ENODATA);
			KTEST_EXPECT_EQ(t, do_setxattr(f.dentry(), "trusted.t", "x", 1, 0), -EPERM);
			KTEST_EXPECT_EQ(t, do_removexattr(f.dentry(), "trusted.t"), -EPERM);
			/* The list leaves trusted names out for the unprivileged. */
			KTEST_EXPECT_EQ(t, do_listxattr(f.dentry(), list, sizeof(list)), (long)sizeof("user.u"));
			KTEST_EXPECT_STREQ(t, list, "user.u");
			/* User attributes follow the file's permission bits (0666 here). */
			KTEST_EXPECT_EQ(t, do_getxattr(f.dentry(), "user.u", val, sizeof(val)), 3);
			KTEST_EXPECT_EQ(t, do_setxattr(f.dentry(), "user.w", "x", 1, 0), 0);
			/* Not on devices or links; not in someone else's sticky directory. */
			KTEST_EXPECT_EQ(t, do_getxattr(c.dentry(), "user.u", val, sizeof(val)), -ENODATA);
			KTEST_EXPECT_EQ(t, do_setxattr(c.dentry(), "user.u", "x", 1, 0), -EPERM);
			KTEST_EXPECT_EQ(t, do_getxattr(l.dentry(), "user.u", val, sizeof(val)), -ENODATA);
			KTEST_EXPECT_EQ(t, do_setxattr(l.dentry(), "user.u", "x", 1, 0), -EPERM);
			KTEST_EXPECT_EQ(t, do_setxattr(sticky.dentry(), "user.s", "x", 1, 0), -EPERM);
		}
		/* Immutable files refuse writes of any name space. */
		f.inode()->i_flags |= IFL_IMMUTABLE;
		KTEST_EXPECT_EQ(t, do_setxattr(f.dentry(), "user.u", "x", 1, 0), -EPERM);
		KTEST_EXPECT_EQ(t, do_getxattr(f.dentry(), "user.u", val, sizeof(val)), 3);
		f.inode()->i_flags &= ~IFL_IMMUTABLE;
		/* A private file's user attributes need read and write permission. */
		f.inode()->i_mode = S_IFREG | 0600;
		{
			AsUser as(OTHER, OTHER);
			KTEST_ASSERT(t, as.ok());
			KTEST_EXPECT_EQ(t, do_getxattr(f.dentry(), "user.u", val, sizeof(val)), -EACCES);
			KTEST_EXPECT_EQ(t, do_setxattr(f.dentry(), "user.u", "x", 1, 0), -EACCES);
		}
	}
	fs.finish(t);
}

/* ---- POSIX ACLs ---- */

struct AclEntry {
	u16 tag, perm;
	u32 id;
};

/* The attribute form of entries. */
size_t acl_wire(char *buf, const AclEntry *e, int n, u32 version = POSIX_ACL_XATTR_VERSION)
{
	struct posix_acl_xattr_header h = { version };
	memcpy(buf, &h, sizeof(h));
	for (int i = 0; i < n; i++) {
		struct posix_acl_xattr_entry w = { e[i].tag, e[i].perm, e[i].id };
		memcpy(buf + 4 + 8 * i, &w, sizeof(w));
	}
	return 4 + 8 * n;
}

constexpr u32 U = ACL_UNDEFINED_ID;

void acl_set_get_and_evaluate(struct ktest *t)
{
	AttrFs fs;
	KTEST_ASSERT(t, fs.ok());
	/* The names here hold the mount: they go before the unmount. */
	{
		KTEST_ASSERT(t, k_file("f", 0600, OWNER, GROUP) == 0);
		Node f("f");
		KTEST_ASSERT(t, f.ok());
		struct dentry *d = f.dentry();
		struct inode *inode = f.inode();
		char buf[128], out[128];
		KernelAccess ka;

		/* Equivalent to mode bits: only the mode changes, no ACL is kept. */
		static const AclEntry equiv[] = {
			{ TAG_OWNER, 6, U }, { TAG_OWNING_GROUP, 4, U }, { TAG_OTHER, 4, U },
		};
		size_t n = acl_wire(buf, equiv, 3);
		KTEST_EXPECT_EQ(t, do_setxattr(d, XATTR_NAME_POSIX_ACL_ACCESS, buf, n, 0), 0);
		KTEST_EXPECT_EQ(t, inode->i_mode, S_IFREG | 0644);
		KTEST_EXPECT_EQ(t, do_getxattr(d, XATTR_NAME_POSIX_ACL_ACCESS, out, sizeof(out)), -ENODATA);

		/* Malformed: a named user without a mask, out of order, bad bits, bad sizes and versions. */
		static const struct {
			const char *name;
			AclEntry e[5];
			int n;
			long result;
		} bad[] = {
			{ "named user, no mask",
			  { { TAG_OWNER, 6, U }, { TAG_NAMED_USER, 4, OTHER }, { TAG_OWNING_GROUP, 4, U }, { TAG_OTHER, 0, U } },
			  4, -EINVAL },
			{ "group before owner", { { TAG_OWNING_GROUP, 4, U }, { TAG_OWNER, 6, U }, { TAG_OTHER, 0, U } }, 3, -EINVAL },
			{ "no other", { { TAG_OWNER, 6, U }, { TAG_OWNING_GROUP, 4, U } }, 2, -EINVAL },
			{ "permission bit 8", { { TAG_OWNER, 8, U }, { TAG_OWNING_GROUP, 4, U }, { TAG_OTHER, 0, U } }, 3, -EINVAL },
			{ "unknown tag", { { TAG_OWNER, 6, U }, { 0x40, 4, U }, { TAG_OTHER, 0, U } }, 3, -EINVAL },
		};
		for (const auto &c : bad) {
			n = acl_wire(buf, c.e, c.n);
			KTEST_CASE_EQ(t, c.name, do_setxattr(d, XATTR_NAME_POSIX_ACL_ACCESS, buf, n, 0), c.result);
		}
		n = acl_wire(buf, equiv, 1);
		KTEST_EXPECT_EQ(t, do_setxattr(d, XATTR_NAME_POSIX_ACL_ACCESS, buf, n - 1, 0), -EINVAL);
		n = acl_wire(buf, equiv, 3, 1);
		KTEST_EXPECT_EQ(t, do_setxattr(d, XATTR_NAME_POSIX_ACL_ACCESS, buf, n, 0), -EOPNOTSUPP);
		KTEST_EXPECT_EQ(t, inode->i_mode, S_IFREG | 0644);

		/* A named user with a mask: kept, read back as written, and the mask limits it. */
		AclEntry full[] = {
			{ TAG_OWNER, 6, U }, { TAG_NAMED_USER, 4, OTHER }, { TAG_OWNING_GROUP, 4, U },
			{ TAG_MASK, 0, U }, { TAG_OTHER, 0, U },
		};
		n = acl_wire(buf, full, 5);
		KTEST_EXPECT_EQ(t, do_setxattr(d, XATTR_NAME_POSIX_ACL_ACCESS, buf, n, 0), 0);
		KTEST_EXPECT_EQ(t, inode->i_mode, S_IFREG | 0600); /* group bits show the mask */
		KTEST_EXPECT_EQ(t, do_getxattr(d, XATTR_NAME_POSIX_ACL_ACCESS, out, sizeof(out)), (long)n);
		KTEST_EXPECT_EQ(t, memcmp(out, buf, n), 0);
		KTEST_EXPECT_EQ(t, do_getxattr(d, XATTR_NAME_POSIX_ACL_ACCESS, out, n - 1), -ERANGE);
		{
			AsUser as(OTHER, OTHER);
			KTEST_ASSERT(t, as.ok());
			KTEST_EXPECT_EQ(t, inode_permission(inode, MAY_READ), -EACCES);
		}
		{
			/* The owner's entry is not limited by the mask. */
			AsUser as(OWNER, OWNER);
			KTEST_ASSERT(t, as.ok());
			KTEST_EXPECT_EQ(t, inode_permission(inode, MAY_READ | MAY_WRITE), 0);
			/* Only owners (or the capable) set ACLs. */
			KTEST_EXPECT_EQ(t, do_setxattr(d, XATTR_NAME_POSIX_ACL_ACCESS, buf, n, 0), 0);
		}
		{
			AsUser as(OTHER, OTHER);
			KTEST_ASSERT(t, as.ok());
			KTEST_EXPECT_EQ(t, do_setxattr(d, XATTR_NAME_POSIX_ACL_ACCESS, buf, n, 0), -EPERM);
		}
		/* chmod rewrites the mask, not the owning group's entry. */
		KTEST_EXPECT_EQ(t, chmod_common(f.path(), 0640), 0);
		KTEST_EXPECT_EQ(t, do_getxattr(d, XATTR_NAME_POSIX_ACL_ACCESS, out, sizeof(out)), (long)n);
		full[0].perm = 6;
		full[3].perm = 4;
		acl_wire(buf, full, 5);
		KTEST_EXPECT_EQ(t, memcmp(out, buf, n), 0);
		{
			AsUser as(OTHER, OTHER);
			KTEST_ASSERT(t, as.ok());
			KTEST_EXPECT_EQ(t, inode_permission(inode, MAY_READ), 0);
			KTEST_EXPECT_EQ(t, inode_permission(inode, MAY_WRITE), -EACCES);
		}
		/* The list names the ACL; removing it leaves the mode. */
		KTEST_EXPECT_EQ(t, do_listxattr(d, out, sizeof(out)), (long)sizeof(XATTR_NAME_POSIX_ACL_ACCESS));
		KTEST_EXPECT_EQ(t, do_removexattr(d, XATTR_NAME_POSIX_ACL_ACCESS), 0);
		KTEST_EXPECT_EQ(t, do_getxattr(d, XATTR_NAME_POSIX_ACL_ACCESS, out, sizeof(out)), -ENODATA);
		KTEST_EXPECT_EQ(t, inode->i_mode, S_IFREG | 0640);
		/* Slots not read yet list nothing; reading one finds no ACL. */
		forget_all_cached_acls(inode);
		KTEST_EXPECT_EQ(t, do_listxattr(d, out, sizeof(out)), 0);
		KTEST_EXPECT_EQ(t, do_getxattr(d, XATTR_NAME_POSIX_ACL_ACCESS, out, sizeof(out)), -ENODATA);
		KTEST_EXPECT(t, inode->i_acl == nullptr && inode->i_default_acl == ACL_NOT_CACHED);

		/* Default ACLs belong to directories: -EACCES on a file, and removing one there is 0. */
		n = acl_wire(buf, equiv, 3);
		KTEST_EXPECT_EQ(t, do_setxattr(d, XATTR_NAME_POSIX_ACL_DEFAULT, buf, n, 0), -EACCES);
		KTEST_EXPECT_EQ(t, do_removexattr(d, XATTR_NAME_POSIX_ACL_DEFAULT), 0);
	}
	fs.finish(t);
}

/* Group entries: a matching group that grants wins; one that matches but denies blocks other. */
void acl_group_matching(struct ktest *t)
{
	AttrFs fs;
	KTEST_ASSERT(t, fs.ok());
	/* The names here hold the mount: they go before the unmount. */
	{
		KTEST_ASSERT(t, k_file("f", 0644, OWNER, GROUP) == 0);
		Node f("f");
		KTEST_ASSERT(t, f.ok());
		char buf[64];
		KernelAccess ka;
		static const AclEntry acl[] = {
			{ TAG_OWNER, 6, U }, { TAG_OWNING_GROUP, 0, U }, { TAG_NAMED_GROUP, 4, OTHER_GROUP },
			{ TAG_MASK, 4, U }, { TAG_OTHER, 4, U },
		};
		size_t n = acl_wire(buf, acl, 5);
		KTEST_ASSERT(t, do_setxattr(f.dentry(), XATTR_NAME_POSIX_ACL_ACCESS, buf, n, 0) == 0);

		static const struct {
			const char *name;
			Groups groups;
			long result;
		} cases[] = {
			{ "in both groups", { 2, { GROUP, OTHER_GROUP } }, 0 },
			{ "in the denying group only", { 1, { GROUP } }, -EACCES },
			{ "in the granting group only", { 1, { OTHER_GROUP } }, 0 },
			{ "in neither: other", { 0, {} }, 0 },
		};
		for (const auto &c : cases) {
			AsUser as(OTHER, 999, c.groups);
			KTEST_ASSERT(t, as.ok());
			KTEST_CASE_EQ(t, c.name, inode_permission(f.inode(), MAY_READ), c.result);
			KTEST_CASE_EQ(t, c.name, inode_permission(f.inode(), MAY_WRITE), -EACCES);
		}
	}
	fs.finish(t);
}

/*
 * Searching the directories of a path, as a walk does it for each one: the
 * class that applies decides even when another class would allow it, and an
 * access ACL naming the caller decides over the mode's other bits. Each name
 * is walked twice, the second time with everything cached.
 */
void acl_and_mode_decide_search(struct ktest *t)
{
	AttrFs fs;
	KTEST_ASSERT(t, fs.ok());
	static const AclEntry named_no_search[] = {
		{ TAG_OWNER, 7, U }, { TAG_NAMED_USER, 6, OTHER }, { TAG_OWNING_GROUP, 5, U },
		{ TAG_MASK, 7, U }, { TAG_OTHER, 5, U },
	};
	static const struct {
		const char *name;
		umode_t mode;
		bool acl;	/* named_no_search set on the directory */
		uid_t uid;
		Groups groups;
		int result;
	} cases[] = {
		{ "owner without search, others with", 0611, false, OWNER, { 0, {} }, -EACCES },
		{ "owner with search", 0700, false, OWNER, { 0, {} }, 0 },
		{ "other with search", 0711, false, OTHER, { 0, {} }, 0 },
		{ "other without search", 0770, false, OTHER, { 0, {} }, -EACCES },
		{ "group member, group without search", 0701, false, OTHER, { 1, { GROUP } }, -EACCES },
		{ "not a member, group without search", 0701, false, OTHER, { 0, {} }, 0 },
		{ "named user without search", 0, true, OTHER, { 0, {} }, -EACCES },
		{ "other beside a named user", 0, true, 3000, { 0, {} }, 0 },
	};
	KernelAccess ka;
	char dir[8] = "s0", file[8] = "s0/f", buf[64];

	for (const auto &c : cases) {
		KTEST_ASSERT(t, k_mkdir(dir, 0755) == 0);
		KTEST_ASSERT(t, k_file(file, 0644, OWNER, GROUP) == 0);
		{
			Node d(dir);
			KTEST_ASSERT(t, d.ok());
			d.inode()->i_uid = KUIDT_INIT(OWNER);
			d.inode()->i_gid = KGIDT_INIT(GROUP);
			if (c.acl) {
				size_t n = acl_wire(buf, named_no_search, 5);
				KTEST_CASE_EQ(t, c.name, do_setxattr(d.dentry(), XATTR_NAME_POSIX_ACL_ACCESS, buf, n, 0), 0L);
			} else {
				d.inode()->i_mode = S_IFDIR | c.mode;
			}
		}
		{
			AsUser as(c.uid, 999, c.groups);
			KTEST_ASSERT(t, as.ok());
			for (int round = 0; round < 2; round++) {
				struct path path;
				int err = kern_path(file, 0, &path);

				KTEST_CASE_EQ(t, c.name, err, c.result);
				if (!err)
					path_put(&path);
			}
		}
		dir[1]++;
		file[1]++;
	}
	fs.finish(t);
}

/* New files: a default ACL replaces the umask and masks the mode; directories inherit it. */
void acl_inheritance(struct ktest *t)
{
	AttrFs fs;
	KTEST_ASSERT(t, fs.ok());
	KTEST_ASSERT(t, k_mkdir("plain", 0777) == 0);
	KTEST_ASSERT(t, k_mkdir("acl", 0777) == 0);
	char buf[64], out[64];
	KernelAccess ka;
	static const AclEntry def[] = {
		{ TAG_OWNER, 7, U }, { TAG_OWNING_GROUP, 5, U }, { TAG_OTHER, 0, U },
	};
	size_t n = acl_wire(buf, def, 3);
	{
		Node dir("acl");
		KTEST_ASSERT(t, dir.ok());
		KTEST_ASSERT(t, do_setxattr(dir.dentry(), XATTR_NAME_POSIX_ACL_DEFAULT, buf, n, 0) == 0);
	}
	static const struct {
		const char *name;
		bool dir;
		umode_t want;
		bool inherits;
	} cases[] = {
		{ "plain/f", false, 0644, false }, /* 0666 less the umask 022 */
		{ "plain/d", true, 0755, false },
		{ "acl/f", false, 0640, false },   /* 0666 masked by rwx, r-x, --- */
		{ "acl/d", true, 0750, true },
	};
	for (const auto &c : cases) {
		long err = c.dir ? k_mkdir(c.name, 0777) : k_mknod(c.name, S_IFREG | 0666);
		KTEST_CASE_EQ(t, c.name, err, 0);
		Node node(c.name);
		KTEST_ASSERT(t, node.ok());
		KTEST_CASE_EQ(t, c.name, node.inode()->i_mode & 07777, c.want);
		long got = do_getxattr(node.dentry(), XATTR_NAME_POSIX_ACL_DEFAULT, out, sizeof(out));
		KTEST_CASE_EQ(t, c.name, got, c.inherits ? (long)n : -ENODATA);
		/* Equivalent to the mode bits: no access ACL kept. */
		KTEST_CASE_EQ(t, c.name, do_getxattr(node.dentry(), XATTR_NAME_POSIX_ACL_ACCESS, out, sizeof(out)),
			      -ENODATA);
	}
	fs.finish(t);
}

/*
 * ACL ids at the call boundary: a caller in a user namespace writes and
 * reads its own ids, the kernel keeps the kernel ids, an id the caller's
 * namespace cannot name is refused on the way in and shows as undefined
 * on the way out.
 */
void acl_ids_through_user_namespaces(struct ktest *t)
{
	AttrFs fs;
	KTEST_ASSERT(t, fs.ok());
	{
		KTEST_ASSERT(t, k_file("f", 0600, OWNER, GROUP) == 0);
		Node f("f");
		KTEST_ASSERT(t, f.ok());
		struct dentry *d = f.dentry();
		char buf[64], out[64];
		KernelAccess ka;
		struct cred *c = prepare_creds();
		KTEST_ASSERT(t, c);
		c->fsuid = KUIDT_INIT(OWNER);
		if (create_user_ns(c)) {
			put_cred(c);
			KTEST_ASSERT(t, false);
		}
		/* Namespace ids 0..2999 are kernel ids 1000..3999. */
		c->user_ns->uid_map.extent[0] = { 0, 1000, 3000 };
		c->user_ns->gid_map.extent[0] = { 0, 1000, 3000 };
		c->user_ns->uid_map.nr_extents = 1;
		c->user_ns->gid_map.nr_extents = 1;

		AclEntry inside[] = {
			{ TAG_OWNER, 6, U }, { TAG_NAMED_USER, 4, 1000 }, { TAG_OWNING_GROUP, 4, U },
			{ TAG_NAMED_GROUP, 4, 10 }, { TAG_MASK, 4, U }, { TAG_OTHER, 0, U },
		};
		AclEntry kernel[] = {
			{ TAG_OWNER, 6, U }, { TAG_NAMED_USER, 4, 2000 }, { TAG_OWNING_GROUP, 4, U },
			{ TAG_NAMED_GROUP, 4, 1010 }, { TAG_MASK, 4, U }, { TAG_OTHER, 0, U },
		};
		size_t n = acl_wire(buf, inside, 6);
		const struct cred *old = override_creds(c);
		KTEST_EXPECT_EQ(t, do_setxattr(d, XATTR_NAME_POSIX_ACL_ACCESS, buf, n, 0), 0);
		KTEST_EXPECT_EQ(t, do_getxattr(d, XATTR_NAME_POSIX_ACL_ACCESS, out, sizeof(out)), (long)n);
		KTEST_EXPECT_EQ(t, memcmp(out, buf, n), 0);
		/* The caller's id 5000 is nobody's. */
		inside[1].id = 5000;
		acl_wire(buf, inside, 6);
		KTEST_EXPECT_EQ(t, do_setxattr(d, XATTR_NAME_POSIX_ACL_ACCESS, buf, n, 0), -EINVAL);
		revert_creds(old);

		KTEST_EXPECT_EQ(t, do_getxattr(d, XATTR_NAME_POSIX_ACL_ACCESS, out, sizeof(out)), (long)n);
		acl_wire(buf, kernel, 6);
		KTEST_EXPECT_EQ(t, memcmp(out, buf, n), 0);
		/* Kernel ids outside the caller's map read back as undefined. */
		kernel[1].id = 5000;
		acl_wire(buf, kernel, 6);
		KTEST_EXPECT_EQ(t, do_setxattr(d, XATTR_NAME_POSIX_ACL_ACCESS, buf, n, 0), 0);
		old = override_creds(c);
		KTEST_EXPECT_EQ(t, do_getxattr(d, XATTR_NAME_POSIX_ACL_ACCESS, out, sizeof(out)), (long)n);
		inside[1].id = ACL_UNDEFINED_ID;
		acl_wire(buf, inside, 6);
		KTEST_EXPECT_EQ(t, memcmp(out, buf, n), 0);
		revert_creds(old);
		put_cred(c);
	}
	fs.finish(t);
}

/*
 * The ACL cache in front of a file system that reads ACLs: a read fills an
 * empty slot, a failed one leaves it empty, and a set or forget that lands
 * while the file system reads wins over the older result read, as does
 * another reader's mark. Every way out leaves the caller one reference.
 */
struct acl_read_state {
	int calls;
	struct posix_acl *give;		/* handed out with a reference, or an error */
	void (*during)(struct inode *);	/* what happens meanwhile */
} ard;

struct posix_acl *ard_get_acl(struct inode *inode, int type)
{
	ard.calls++;
	if (ard.during)
		ard.during(inode);
	if (!IS_ERR_OR_NULL(ard.give))
		posix_acl_dup(ard.give);
	return ard.give;
}

struct posix_acl *ard_newer;

void ard_set(struct inode *inode) { set_cached_acl(inode, ACL_KIND_ACCESS, ard_newer); }
void ard_forget(struct inode *inode) { forget_cached_acl(inode, ACL_KIND_ACCESS); }

constinit const struct inode_operations ard_iops = {
	.get_acl = ard_get_acl,
};

void acl_cache_in_front_of_reads(struct ktest *t)
{
	AttrFs fs;
	KTEST_ASSERT(t, fs.ok());
	{
		KTEST_ASSERT(t, k_file("f", 0640, OWNER, GROUP) == 0);
		Node f("f");
		KTEST_ASSERT(t, f.ok());
		struct inode *inode = f.inode();
		const struct inode_operations *saved_ops = inode->i_op;
		struct posix_acl *on_disk = posix_acl_from_mode(0640, GFP_KERNEL);
		ard_newer = posix_acl_from_mode(0600, GFP_KERNEL);
		KTEST_ASSERT(t, !IS_ERR(on_disk) && !IS_ERR(ard_newer));
		/* Some other task's read in progress. */
		struct posix_acl *other_mark = (struct posix_acl *)((uintptr_t)&init_task + 1);

		static const struct {
			const char *name;
			bool error, null, other_reader;
			void (*during)(struct inode *);
			int want_slot; /* 0: the ACL read, 1: not cached, 2: the newer ACL, 3: NULL, 4: the other mark */
		} cases[] = {
			{ "a read fills the slot", false, false, false, nullptr, 0 },
			{ "no ACL is cached as none", false, true, false, nullptr, 3 },
			{ "a failed read leaves the slot empty", true, false, false, nullptr, 1 },
			{ "a set during the read wins", false, false, false, ard_set, 2 },
			{ "a forget during the read wins", false, false, false, ard_forget, 1 },
			{ "another reader's mark stays", false, false, true, nullptr, 4 },
		};
		for (const auto &c : cases) {
			inode->i_op = &ard_iops;
			forget_cached_acl(inode, ACL_KIND_ACCESS);
			if (c.other_reader)
				inode->i_acl = other_mark;
			ard = { 0, c.error ? (struct posix_acl *)ERR_PTR(-EIO) : c.null ? nullptr : on_disk, c.during };
			int on_disk_refs = atomic_read(&on_disk->a_refcount);
			struct posix_acl *got = get_acl(inode, ACL_KIND_ACCESS);

			KTEST_CASE_EQ(t, c.name, ard.calls, 1);
			struct posix_acl *slot = inode->i_acl;
			struct posix_acl *want[] = { on_disk, ACL_NOT_CACHED, ard_newer, nullptr, other_mark };
			KTEST_CASE_EQ(t, c.name, slot == want[c.want_slot], true);
			if (c.error) {
				KTEST_CASE_EQ(t, c.name, PTR_ERR(got), (long)-EIO);
			} else if (c.null) {
				KTEST_CASE_EQ(t, c.name, got == nullptr, true);
			} else {
				KTEST_CASE_EQ(t, c.name, got == on_disk, true);
				/* The caller's reference, and the cache's when it kept the ACL. */
				KTEST_CASE_EQ(t, c.name, atomic_read(&on_disk->a_refcount),
					      on_disk_refs + 1 + (slot == on_disk));
				posix_acl_release(got);
			}
			/* A cached answer is not read again. */
			if (!is_uncached_acl(slot)) {
				struct posix_acl *again = get_acl(inode, ACL_KIND_ACCESS);
				KTEST_CASE_EQ(t, c.name, ard.calls, 1);
				KTEST_CASE_EQ(t, c.name, again == slot, true);
				posix_acl_release(again);
			}
			if (c.other_reader)
				inode->i_acl = ACL_NOT_CACHED;
			forget_cached_acl(inode, ACL_KIND_ACCESS);
			inode->i_op = saved_ops;
		}
		KTEST_EXPECT_EQ(t, atomic_read(&on_disk->a_refcount), 1);
		KTEST_EXPECT_EQ(t, atomic_read(&ard_newer->a_refcount), 1);
		posix_acl_release(on_disk);
		posix_acl_release(ard_newer);
		set_cached_acl(inode, ACL_KIND_ACCESS, nullptr);
	}
	fs.finish(t);
}

const struct ktest_case vfs_attr_cases[] = {
	KTEST_CASE(stat_reports_each_file_type),
	KTEST_CASE(old_and_stat64_records),
	KTEST_CASE(byte_usage_counter),
	KTEST_CASE(notify_change_rules),
	KTEST_CASE(flags_limits_and_ids),
	KTEST_CASE(utimensat_rules),
	KTEST_CASE(getdents_record_layouts),
	KTEST_CASE(getdents_resumes_while_names_go),
	KTEST_CASE(getdents_with_concurrent_unlinks),
	KTEST_CASE(xattr_names_flags_and_limits),
	KTEST_CASE(xattr_namespace_rules),
	KTEST_CASE(acl_set_get_and_evaluate),
	KTEST_CASE(acl_group_matching),
	KTEST_CASE(acl_and_mode_decide_search),
	KTEST_CASE(acl_inheritance),
	KTEST_CASE(set_group_id_at_creation),
	KTEST_CASE(protected_hardlinks_rule),
	KTEST_CASE(file_capabilities_removed_by_writers),
	KTEST_CASE(namespace_capabilities_stop_at_unmapped_owners),
	KTEST_CASE(acl_ids_through_user_namespaces),
	KTEST_CASE(acl_cache_in_front_of_reads),
};

} // namespace

/* The suite's name has a dot, which KTEST_SUITE's identifier cannot carry. */
[[gnu::used, gnu::retain, gnu::section("ktest_suites"), gnu::aligned(8)]]
constinit static const struct ktest_suite vfs_attr_suite = {
	"vfs.attr", vfs_attr_cases, sizeof(vfs_attr_cases) / sizeof(vfs_attr_cases[0]), nullptr,
};
