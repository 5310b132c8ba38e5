/*
 * devpts from inside the kernel: mount options and their display, the
 * "ptmx" node, remounts resetting what they leave out, terminal numbers
 * under an instance's max and the shared system-wide limit with its
 * reserve, the numbered nodes, and finding the instance of a ptmx.
 */
#include <varno/ktest.h>
#include <varno/devpts_fs.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/dcache.h>
#include <varno/mount.h>
#include <varno/mnt_namespace.h>
#include <varno/namei.h>
#include <varno/seq_file.h>
#include <varno/fs_name_calls.h>
#include <varno/kdev_t.h>
#include <varno/cred.h>
#include <varno/cdev.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/string.h>
#include "ktest_user_page.h"
#include "ktest_child.h"
#include "ktest_vfs.h"

namespace {

using ktest_user::KernelAccess;
using ktest_vfs::nr_inodes_now;
using ktest_vfs::settle;

#define TOP "/devpts_kt"
#define TOP2 "/devpts_kt2"

struct LeakCheck {
	long inodes;
	unsigned int mounts;
	int ptys;

	LeakCheck()
	{
		settle();
		inodes = nr_inodes_now();
		mounts = current_mnt_ns()->mounts;
		ptys = pty_count;
	}

	void verify(struct ktest *t)
	{
		settle();
		/* A leak shows as more inodes; the rest of a shared boot may free some meanwhile. */
		KTEST_EXPECT(t, nr_inodes_now() <= inodes);
		KTEST_EXPECT_EQ(t, current_mnt_ns()->mounts, mounts);
		KTEST_EXPECT_EQ(t, pty_count, ptys);
	}
};

long mnt(const char *where, const char *type, unsigned long flags, const char *opts)
{
	KernelAccess ka;
	return sys_mount((char *)"devpts", (char *)where, (char *)type, flags, (void *)opts);
}

long umnt(const char *where)
{
	KernelAccess ka;
	return sys_umount((char *)where, 0);
}

struct inode *inode_at(const char *name)
{
	struct path p;

	if (kern_path(name, 0, &p))
		return nullptr;
	struct inode *inode = d_inode(p.dentry);
	path_put(&p);
	return inode;
}

struct pts_fs_info *fsi_at(const char *name)
{
	struct inode *inode = inode_at(name);

	return inode ? static_cast<struct pts_fs_info *>(inode->i_sb->s_fs_info) : nullptr;
}

const char *shown_options(const char *where)
{
	static char buf[160];
	struct seq_file m = {};
	struct inode *inode = inode_at(where);

	if (!inode)
		return "(no mount)";
	m.buf = buf;
	m.size = sizeof(buf);
	if (inode->i_sb->s_op->show_options(&m, inode->i_sb->s_root) || m.count >= m.size)
		return "(overflow)";
	buf[m.count] = 0;
	return buf;
}

/* Options, their display and the new instance's root and "ptmx" node. */
void mount_options(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_vfs::make_dir(TOP) == 0);
	LeakCheck leaks;

	static const struct {
		const char *opts;
		long ret;
		const char *shown;
		umode_t ptmxmode;
	} cases[] = {
		{ "", 0, ",mode=600,ptmxmode=000", 0 },
		{ "newinstance", 0, ",mode=600,ptmxmode=000", 0 },
		{ "max=16", 0, ",mode=600,ptmxmode=000,max=16", 0 },
		{ "max=1048576", 0, ",mode=600,ptmxmode=000", 0 },
		{ "uid=5,gid=7,mode=620,ptmxmode=666", 0, ",uid=5,gid=7,mode=620,ptmxmode=666", 0666 },
		{ ",,mode=170644,", 0, ",mode=644,ptmxmode=000", 0 },
		{ "max=1048577", -EINVAL, nullptr, 0 },
		{ "max=-1", -EINVAL, nullptr, 0 },
		{ "mode=9", -EINVAL, nullptr, 0 },
		{ "bogus", -EINVAL, nullptr, 0 },
		{ "uid=x", -EINVAL, nullptr, 0 },
	};
	for (const auto &c : cases) {
		KTEST_CASE_EQ(t, c.opts, mnt(TOP, "devpts", 0, c.opts), c.ret);
		if (c.ret)
			continue;
		KTEST_EXPECT_STREQ(t, shown_options(TOP), c.shown);
		struct inode *root = inode_at(TOP);
		struct inode *ptmx = inode_at(TOP "/ptmx");
		KTEST_ASSERT(t, root && ptmx);
		KTEST_CASE_EQ(t, c.opts, root->i_sb->s_magic, (unsigned long)DEVPTS_SUPER_MAGIC);
		KTEST_CASE_EQ(t, c.opts, root->i_sb->s_blocksize, 1024ul);
		KTEST_CASE_EQ(t, c.opts, root->i_ino, 1ul);
		KTEST_CASE_EQ(t, c.opts, root->i_mode, S_IFDIR | 0755);
		KTEST_CASE_EQ(t, c.opts, root->i_nlink, 2u);
		KTEST_CASE_EQ(t, c.opts, ptmx->i_ino, 2ul);
		KTEST_CASE_EQ(t, c.opts, ptmx->i_mode, S_IFCHR | c.ptmxmode);
		KTEST_CASE_EQ(t, c.opts, ptmx->i_rdev, MKDEV(TTYAUX_MAJOR, PTMX_MINOR));
		/* Every mount is its own instance. */
		KTEST_CASE_EQ(t, c.opts, mnt(TOP, "devpts", 0, c.opts), 0);
		KTEST_EXPECT(t, fsi_at(TOP) != static_cast<struct pts_fs_info *>(root->i_sb->s_fs_info));
		KTEST_CASE_EQ(t, c.opts, umnt(TOP), 0);
		KTEST_CASE_EQ(t, c.opts, umnt(TOP), 0);
	}
	leaks.verify(t);
}

/* A remount resets every option it leaves out, and the ptmx mode even when it fails. */
void remount_resets(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_vfs::make_dir(TOP) == 0);
	LeakCheck leaks;
	KTEST_ASSERT(t, mnt(TOP, "devpts", 0, "uid=5,ptmxmode=666,max=4") == 0);
	struct pts_fs_info *fsi = fsi_at(TOP);
	KTEST_ASSERT(t, fsi);

	KTEST_EXPECT_EQ(t, mnt(TOP, nullptr, MS_REMOUNT, "gid=9"), 0);
	KTEST_EXPECT_STREQ(t, shown_options(TOP), ",gid=9,mode=600,ptmxmode=000");
	KTEST_EXPECT_EQ(t, inode_at(TOP "/ptmx")->i_mode, S_IFCHR | 0);

	/* New nodes are owned by the creating user again, with the given group. */
	int idx = devpts_new_index(fsi);
	KTEST_ASSERT(t, idx == 0);
	struct dentry *d = devpts_pty_new(fsi, idx, nullptr);
	KTEST_ASSERT(t, !IS_ERR(d));
	KTEST_EXPECT(t, uid_eq(d->d_inode->i_uid, current_fsuid()));
	KTEST_EXPECT_EQ(t, __kgid_val(d->d_inode->i_gid), 9);
	devpts_pty_kill(d);
	devpts_kill_index(fsi, idx);

	KTEST_EXPECT_EQ(t, mnt(TOP, nullptr, MS_REMOUNT, "ptmxmode=640"), 0);
	KTEST_EXPECT_EQ(t, inode_at(TOP "/ptmx")->i_mode, S_IFCHR | 0640);
	KTEST_EXPECT_EQ(t, mnt(TOP, nullptr, MS_REMOUNT, "mode=600,bogus"), -EINVAL);
	KTEST_EXPECT_EQ(t, inode_at(TOP "/ptmx")->i_mode, S_IFCHR | 0);
	KTEST_EXPECT_EQ(t, umnt(TOP), 0);
	leaks.verify(t);
}

/* Lowest free numbers first, up to the instance's max, each counted system-wide. */
void index_allocation(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_vfs::make_dir(TOP) == 0);
	LeakCheck leaks;
	KTEST_ASSERT(t, mnt(TOP, "devpts", 0, "max=16") == 0);
	struct pts_fs_info *fsi = fsi_at(TOP);
	KTEST_ASSERT(t, fsi);
	int before = pty_count;

	{
		MutexGuard g(devpts_mutex);
		for (int i = 0; i < 16; i++)
			KTEST_EXPECT_EQ(t, devpts_new_index(fsi), i);
		KTEST_EXPECT_EQ(t, devpts_new_index(fsi), -ENOSPC);
		KTEST_EXPECT_EQ(t, pty_count, before + 16);
		devpts_kill_index(fsi, 3);
		devpts_kill_index(fsi, 9);
		KTEST_EXPECT_EQ(t, pty_count, before + 14);
		KTEST_EXPECT_EQ(t, devpts_new_index(fsi), 3);
		KTEST_EXPECT_EQ(t, devpts_new_index(fsi), 9);
		KTEST_EXPECT_EQ(t, devpts_new_index(fsi), -ENOSPC);
		for (int i = 0; i < 16; i++)
			devpts_kill_index(fsi, i);
		KTEST_EXPECT_EQ(t, pty_count, before);
	}
	KTEST_EXPECT_EQ(t, umnt(TOP), 0);
	leaks.verify(t);
}

/*
 * kernel.pty.max is shared by all instances; those outside the initial mount
 * namespace stop short of the reserve. The second instance stands for one
 * mounted from another namespace by having its reserve right taken away.
 */
void global_limit_and_reserve(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_vfs::make_dir(TOP) == 0);
	KTEST_ASSERT(t, ktest_vfs::make_dir(TOP2) == 0);
	LeakCheck leaks;
	KTEST_ASSERT(t, mnt(TOP, "devpts", 0, "") == 0);
	KTEST_ASSERT(t, mnt(TOP2, "devpts", 0, "") == 0);
	struct pts_fs_info *initial = fsi_at(TOP);
	struct pts_fs_info *other = fsi_at(TOP2);
	KTEST_ASSERT(t, initial && other);
	KTEST_EXPECT_EQ(t, initial->mount_opts.reserve, 1);
	other->mount_opts.reserve = 0;

	int saved_limit = pty_limit, saved_reserve = pty_reserve;
	MutexGuard g(devpts_mutex);
	/* Room for 10 more terminals than are open elsewhere, 8 of them reserved. */
	pty_limit = pty_count + 10;
	pty_reserve = 8;

	KTEST_EXPECT_EQ(t, devpts_new_index(other), 0);
	KTEST_EXPECT_EQ(t, devpts_new_index(other), 1);
	KTEST_EXPECT_EQ(t, devpts_new_index(other), -ENOSPC);
	for (int i = 0; i < 8; i++)
		KTEST_EXPECT_EQ(t, devpts_new_index(initial), i);
	KTEST_EXPECT_EQ(t, devpts_new_index(initial), -ENOSPC);
	/* A freed number anywhere makes room in the instance that may take it. */
	devpts_kill_index(other, 1);
	KTEST_EXPECT_EQ(t, devpts_new_index(other), -ENOSPC);
	KTEST_EXPECT_EQ(t, devpts_new_index(initial), 8);
	KTEST_EXPECT_EQ(t, devpts_new_index(initial), -ENOSPC);

	devpts_kill_index(other, 0);
	for (int i = 0; i < 9; i++)
		devpts_kill_index(initial, i);
	pty_limit = saved_limit;
	pty_reserve = saved_reserve;
	g.unlock();
	KTEST_EXPECT_EQ(t, umnt(TOP2), 0);
	KTEST_EXPECT_EQ(t, umnt(TOP), 0);
	leaks.verify(t);
}

/* A terminal's node: its name, device, inode number, owner and recorded pointer. */
void terminal_nodes(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_vfs::make_dir(TOP) == 0);
	LeakCheck leaks;
	KTEST_ASSERT(t, mnt(TOP, "devpts", 0, "mode=620,uid=12") == 0);
	struct pts_fs_info *fsi = fsi_at(TOP);
	KTEST_ASSERT(t, fsi);
	static int marker0, marker1;

	struct dentry *d0 = devpts_pty_new(fsi, 0, &marker0);
	struct dentry *d1 = devpts_pty_new(fsi, 17, &marker1);
	KTEST_ASSERT(t, !IS_ERR(d0) && !IS_ERR(d1));
	KTEST_EXPECT_STREQ(t, (const char *)d0->d_name.name, "0");
	KTEST_EXPECT_STREQ(t, (const char *)d1->d_name.name, "17");

	struct inode *n0 = inode_at(TOP "/0");
	struct inode *n1 = inode_at(TOP "/17");
	KTEST_ASSERT(t, n0 == d0->d_inode && n1 == d1->d_inode);
	KTEST_EXPECT_EQ(t, n0->i_ino, 3ul);
	KTEST_EXPECT_EQ(t, n1->i_ino, 20ul);
	KTEST_EXPECT_EQ(t, n0->i_rdev, MKDEV(UNIX98_PTY_SLAVE_MAJOR, 0));
	KTEST_EXPECT_EQ(t, n1->i_rdev, MKDEV(UNIX98_PTY_SLAVE_MAJOR, 17));
	KTEST_EXPECT_EQ(t, n0->i_mode, S_IFCHR | 0620);
	KTEST_EXPECT_EQ(t, __kuid_val(n0->i_uid), 12u);
	KTEST_EXPECT(t, gid_eq(n0->i_gid, current_fsgid()));

	struct path p;
	KTEST_ASSERT(t, kern_path(TOP "/17", 0, &p) == 0);
	KTEST_EXPECT(t, devpts_get_priv(p.dentry) == &marker1);
	path_put(&p);
	/* A node of another file system records nothing. */
	KTEST_ASSERT(t, kern_path("/", 0, &p) == 0);
	KTEST_EXPECT(t, devpts_get_priv(p.dentry) == nullptr);
	path_put(&p);

	devpts_pty_kill(d1);
	KTEST_EXPECT(t, inode_at(TOP "/17") == nullptr);
	KTEST_EXPECT(t, inode_at(TOP "/0") == n0);
	/* A node left behind goes with the unmount. */
	KTEST_EXPECT_EQ(t, umnt(TOP), 0);
	leaks.verify(t);
}

/*
 * The instance of a ptmx: a devpts "ptmx" is its own; any other is served
 * by a devpts mounted at "pts" beside it, and nothing else will do.
 */
void acquire_instance(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_vfs::make_dir(TOP) == 0);
	KTEST_ASSERT(t, ktest_vfs::make_dir(TOP2) == 0);
	KTEST_ASSERT(t, ktest_vfs::make_dir(TOP2 "/pts") == 0);
	{
		KernelAccess ka;
		long r = sys_mknod((char *)TOP2 "/ptmx", S_IFCHR | 0666,
				   0x502 /* 5:2 */);
		KTEST_ASSERT(t, r == 0 || r == -EEXIST);
	}
	LeakCheck leaks;
	KTEST_ASSERT(t, mnt(TOP, "devpts", 0, "") == 0);

	struct file f = {};
	struct pts_fs_info *fsi;

	/* The devpts "ptmx" itself. */
	KTEST_ASSERT(t, kern_path(TOP "/ptmx", 0, &f.f_path) == 0);
	int active = atomic_read(&inode_at(TOP)->i_sb->s_active);
	fsi = devpts_acquire(&f);
	KTEST_EXPECT(t, fsi == fsi_at(TOP));
	KTEST_EXPECT_EQ(t, atomic_read(&inode_at(TOP)->i_sb->s_active), active + 1);
	if (!IS_ERR(fsi))
		devpts_release(fsi);
	KTEST_EXPECT_EQ(t, atomic_read(&inode_at(TOP)->i_sb->s_active), active);
	path_put(&f.f_path);

	/* A node elsewhere: nothing at "pts" that is a devpts root. */
	KTEST_ASSERT(t, kern_path(TOP2 "/ptmx", 0, &f.f_path) == 0);
	KTEST_EXPECT_EQ(t, PTR_ERR(devpts_acquire(&f)), -ENODEV);
	KTEST_ASSERT(t, mnt(TOP2 "/pts", "devpts", 0, "") == 0);
	fsi = devpts_acquire(&f);
	KTEST_EXPECT(t, fsi == fsi_at(TOP2 "/pts"));
	if (!IS_ERR(fsi))
		devpts_release(fsi);
	path_put(&f.f_path);

	KTEST_EXPECT_EQ(t, umnt(TOP2 "/pts"), 0);
	KTEST_EXPECT_EQ(t, umnt(TOP), 0);
	leaks.verify(t);

	/* With no "pts" at all the lookup's error comes back. */
	{
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, sys_rmdir((char *)TOP2 "/pts"), 0);
	}
	KTEST_ASSERT(t, kern_path(TOP2 "/ptmx", 0, &f.f_path) == 0);
	KTEST_EXPECT_EQ(t, PTR_ERR(devpts_acquire(&f)), -ENOENT);
	path_put(&f.f_path);
}

} // namespace

KTEST_SUITE(devpts, KTEST_CASE(mount_options), KTEST_CASE(remount_resets),
	    KTEST_CASE(index_allocation), KTEST_CASE(global_limit_and_reserve),
	    KTEST_CASE(terminal_nodes), KTEST_CASE(acquire_instance));
