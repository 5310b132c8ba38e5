/* Helpers shared by the file-system suites: settling deferred releases, counting inodes, a fixture mount. */
#pragma once
#include <varno/sysctl.h>
#include <varno/dcache.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/ktest.h>
#include <varno/libfs.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/workqueue.h>
#include "../../fs/internal.h"
#include "../../fs/mount.h"

namespace ktest_vfs {

/* Lets the deferred releases run: last file references, last mount references, RCU frees. */
inline void settle(void)
{
	for (int i = 0; i < 3; i++) {
		flush_delayed_fput();
		flush_delayed_work(&delayed_mntput_work);
		rcu_barrier();
	}
}

/*
 * The open-file count once it has stopped moving: files of a process that
 * an earlier case started may still be on their way out (its exit runs on
 * another processor, or waits for one) when a case takes its first count.
 */
inline long settled_nr_files(void)
{
	settle();
	long prev = (long)get_nr_files_exact();
	for (int i = 0; i < 100; i++) {
		msleep(20);
		settle();
		long now = (long)get_nr_files_exact();
		if (now == prev)
			break;
		prev = now;
	}
	return prev;
}

/* Waits (generously) for the open-file count to come back to before; the count it ends at. */
inline long nr_files_back_to(long before)
{
	long now = settled_nr_files();
	for (int i = 0; i < 250 && now != before; i++) {
		msleep(20);
		now = settled_nr_files();
	}
	return now;
}

inline long nr_inodes_now(void)
{
	/* A read with no room only refreshes the numbers. */
	struct ctl_table row = { .procname = "inode-nr", .data = &inodes_stat, .maxlen = 2 * sizeof(long),
				 .mode = 0444, .proc_handler = proc_nr_inodes };
	size_t len = 0;
	loff_t pos = 0;

	proc_nr_inodes(&row, 0, nullptr, &len, &pos);
	return inodes_stat.nr_inodes;
}

/*
 * The inode count once it has stopped moving: on a machine of several
 * processors the sockets and files of an earlier case's program may still be
 * on their way out when a case takes its first count.
 */
inline long settled_nr_inodes(void)
{
	settle();
	long prev = nr_inodes_now();
	for (int i = 0; i < 100; i++) {
		msleep(20);
		settle();
		long now = nr_inodes_now();
		if (now == prev)
			break;
		prev = now;
	}
	return prev;
}

/* Makes the directory path (0755); 0 when it is there already. */
inline int make_dir(const char *path)
{
	struct path parent;
	struct dentry *d = kern_path_create(AT_FDCWD, path, &parent, LK_DIRECTORY);
	int err;

	if (IS_ERR(d))
		return PTR_ERR(d) == -EEXIST ? 0 : (int)PTR_ERR(d);
	err = vfs_mkdir(d_inode(parent.dentry), d, 0755);
	done_path_create(&parent, d);
	return err;
}

/*
 * Adds an empty directory of each name under the root of sb, with dir_iops
 * and the simple directory operations. The tree keeps the references; a
 * kill_sb that kills the litter drops them.
 */
template <unsigned long N>
inline int add_dirs(struct super_block *sb, const char *const (&names)[N], const struct inode_operations *dir_iops)
{
	for (const char *name : names) {
		struct dentry *d = d_alloc_name(sb->s_root, name);
		struct inode *inode;

		if (!d)
			return -ENOMEM;
		inode = new_inode(sb);
		if (!inode) {
			dput(d);
			return -ENOMEM;
		}
		inode->i_ino = get_next_ino();
		inode->i_mode = S_IFDIR | 0755;
		inode->i_op = dir_iops;
		inode->i_fop = &simple_dir_operations;
		set_nlink(inode, 2);
		inc_nlink(d_inode(sb->s_root));
		d_add(d, inode);
	}
	return 0;
}

/*
 * A fresh instance of a case's own file system, mounted internally and made
 * the current directory (umask 022) while the object lives, so that the
 * case's names are relative. finish() unmounts it and checks that the case
 * left no file, dentry or inode behind.
 */
class CwdFs {
public:
	/*
	 * shrink_root: cases that use absolute names reach the root file system
	 * and may leave negative dentries there; finish() drops the unused ones
	 * before counting.
	 */
	explicit CwdFs(struct file_system_type *type, bool shrink_root = false) : shrink_root_(shrink_root)
	{
		flush_delayed_fput();
		files_ = get_nr_files_exact();
		dentries_ = get_nr_dentry();
		inodes_ = nr_inodes_now();
		mnt_ = kern_mount(type);
		if (IS_ERR(mnt_)) {
			mnt_ = nullptr;
			return;
		}
		get_fs_pwd(current->fs, &saved_pwd_);
		struct path root = { mnt_, mnt_->mnt_root };
		set_fs_pwd(current->fs, &root);
		umask_ = current->fs->umask;
		current->fs->umask = 022;
	}
	~CwdFs() { unmount(); }
	CwdFs(const CwdFs &) = delete;
	CwdFs &operator=(const CwdFs &) = delete;

	bool ok() const { return mnt_; }
	struct vfsmount *mnt() const { return mnt_; }
	struct super_block *sb() const { return mnt_->mnt_sb; }

	void finish(struct ktest *t)
	{
		unmount();
		if (shrink_root_)
			shrink_dcache_sb(current->fs->root.mnt->mnt_sb);
		rcu_barrier();
		KTEST_EXPECT_EQ(t, (long)get_nr_files_exact(), (long)files_);
		KTEST_EXPECT(t, get_nr_dentry() <= dentries_);
		KTEST_EXPECT_EQ(t, nr_inodes_now(), inodes_);
	}

private:
	void unmount()
	{
		if (!mnt_)
			return;
		current->fs->umask = umask_;
		set_fs_pwd(current->fs, &saved_pwd_);
		path_put(&saved_pwd_);
		/* The case's own last references were deferred to the work item. */
		flush_delayed_fput();
		kern_unmount(mnt_);
		mnt_ = nullptr;
	}

	struct vfsmount *mnt_ = nullptr;
	struct path saved_pwd_ = {};
	unsigned long files_ = 0;
	long dentries_ = 0, inodes_ = 0;
	int umask_ = 0;
	bool shrink_root_;
};

} // namespace ktest_vfs
