/*
 * ramfs from inside the kernel: mounts on a directory of the root file
 * system with the mode option (and others ignored), separate instances,
 * directories, device nodes, symbolic and hard links, renames, file data
 * through the page cache, and an unmount that leaves no inode or page.
 */
#include <varno/ktest.h>
#include <varno/fs.h>
#include <varno/libfs.h>
#include <varno/file.h>
#include <varno/dcache.h>
#include <varno/mount.h>
#include <varno/mnt_namespace.h>
#include <varno/namei.h>
#include <varno/statfs.h>
#include <varno/seq_file.h>
#include <varno/pagemap.h>
#include <varno/fs_name_calls.h>
#include <varno/rw.h>
#include <varno/vmstat.h>
#include <varno/kdev_t.h>
#include <varno/mmzone.h>
#include <varno/ramfs.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include "ktest_user_page.h"
#include "ktest_child.h"
#include "ktest_vfs.h"

namespace {

using ktest_user::KernelAccess;
using ktest_vfs::nr_inodes_now;
using ktest_vfs::settle;

#define TOP "/ramfs_kt"
#define TOP2 "/ramfs_kt2"

long file_pages_now(void)
{
	long n = 0;
	struct pglist_data *pgdat;

	for_each_online_pgdat(pgdat)
		n += (long)node_page_state_snapshot(pgdat, NR_FILE_PAGES);
	return n;
}

/* What a case must leave as it found it. */
struct LeakCheck {
	long inodes, file_pages;
	unsigned int mounts;

	LeakCheck()
	{
		settle();
		inodes = nr_inodes_now();
		file_pages = file_pages_now();
		mounts = current_mnt_ns()->mounts;
	}

	void verify(struct ktest *t)
	{
		settle();
		KTEST_EXPECT_EQ(t, nr_inodes_now(), inodes);
		KTEST_EXPECT_EQ(t, current_mnt_ns()->mounts, mounts);
		/* Page counts move with other processors' work: judged on one processor only. */
		if (num_online_cpus() == 1)
			KTEST_EXPECT_EQ(t, file_pages_now(), file_pages);
	}
};

long mnt(const char *where, const char *opts)
{
	KernelAccess ka;
	return sys_mount((char *)"none", (char *)where, (char *)"ramfs", 0, (void *)opts);
}

long umnt(const char *where)
{
	KernelAccess ka;
	return sys_umount((char *)where, 0);
}

/* The inode at name (no reference kept: the mount holds it), or NULL. */
struct inode *inode_at(const char *name)
{
	struct path p;

	if (kern_path(name, 0, &p))
		return nullptr;
	struct inode *inode = d_inode(p.dentry);
	path_put(&p);
	return inode;
}

const char *shown_options(struct super_block *sb)
{
	static char buf[160];
	struct seq_file m = {};

	m.buf = buf;
	m.size = sizeof(buf);
	if (sb->s_op->show_options(&m, sb->s_root) || m.count >= m.size)
		return "(overflow)";
	buf[m.count] = 0;
	return buf;
}

/* The type is registered once however often its registration runs. */
void registered_once(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, init_ramfs_fs(), 0);
	KTEST_EXPECT_EQ(t, init_ramfs_fs(), 0);
	struct file_system_type *type = get_fs_type("ramfs");
	KTEST_ASSERT(t, type);
	KTEST_EXPECT(t, !type->next || strcmp(type->next->name, "ramfs"));
	KTEST_EXPECT_EQ(t, type->kill_sb, ramfs_kill_sb);
	KTEST_EXPECT(t, type->fs_flags & FS_USERNS_MOUNT);
}

/* The root's mode comes from "mode=" alone; every mount is a new, empty instance. */
void mount_options_and_instances(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_vfs::make_dir(TOP) == 0);
	KTEST_ASSERT(t, ktest_vfs::make_dir(TOP2) == 0);
	LeakCheck leaks;

	static const struct {
		const char *opts;
		long ret;
		umode_t root_mode;
	} cases[] = {
		{ "", 0, 0755 },
		{ "mode=1777", 0, 01777 },
		{ "mode=0700,size=16m", 0, 0700 }, /* other options are ignored */
		{ "nr_inodes=3,mode=170000", 0, 0 }, /* only the permission bits count */
		{ "mode=8", 0, 0755 },          /* no octal number: matches nothing, ignored */
		{ "mode=77777777777", -EINVAL, 0 }, /* a number out of range */
	};
	for (const auto &c : cases) {
		KTEST_CASE_EQ(t, c.opts, mnt(TOP, c.opts), c.ret);
		if (c.ret)
			continue;
		struct inode *root = inode_at(TOP);
		KTEST_ASSERT(t, root);
		KTEST_CASE_EQ(t, c.opts, root->i_mode, S_IFDIR | c.root_mode);
		KTEST_CASE_EQ(t, c.opts, root->i_nlink, 2u);
		KTEST_CASE_EQ(t, c.opts, root->i_sb->s_magic, (unsigned long)RAMFS_MAGIC);
		KTEST_CASE_EQ(t, c.opts, umnt(TOP), 0);
	}

	/* Two mounts: a name made in one is not in the other. */
	KTEST_ASSERT(t, mnt(TOP, "mode=1777") == 0);
	KTEST_ASSERT(t, mnt(TOP2, "") == 0);
	KTEST_EXPECT(t, inode_at(TOP)->i_sb != inode_at(TOP2)->i_sb);
	KTEST_EXPECT_STREQ(t, shown_options(inode_at(TOP)->i_sb), ",mode=1777");
	struct file *f = filp_open(TOP "/only_here", O_CREAT | O_RDWR, 0600);
	KTEST_ASSERT(t, !IS_ERR(f));
	fput(f);
	KTEST_EXPECT(t, inode_at(TOP "/only_here"));
	KTEST_EXPECT(t, !inode_at(TOP2 "/only_here"));

	struct path p;
	struct kstatfs st = {};
	KTEST_ASSERT(t, kern_path(TOP, 0, &p) == 0);
	KTEST_EXPECT_EQ(t, vfs_statfs(&p, &st), 0);
	path_put(&p);
	KTEST_EXPECT_EQ(t, st.f_type, (long)RAMFS_MAGIC);
	KTEST_EXPECT_EQ(t, st.f_bsize, (long)PAGE_SIZE);
	settle();
	KTEST_EXPECT_EQ(t, umnt(TOP), 0);
	KTEST_EXPECT_EQ(t, umnt(TOP2), 0);
	leaks.verify(t);
}

/* Directories, nodes, symbolic and hard links, renames and removals with their link counts. */
void names_and_links(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_vfs::make_dir(TOP) == 0);
	LeakCheck leaks;
	KTEST_ASSERT(t, mnt(TOP, "") == 0);
	KernelAccess ka;
	struct inode *root = inode_at(TOP);

	KTEST_EXPECT_EQ(t, sys_mkdir(TOP "/d", 0750), 0);
	struct inode *d = inode_at(TOP "/d");
	KTEST_ASSERT(t, d);
	KTEST_EXPECT_EQ(t, d->i_nlink, 2u);
	KTEST_EXPECT_EQ(t, root->i_nlink, 3u);
	KTEST_EXPECT_EQ(t, d->i_mode, S_IFDIR | 0750);
	KTEST_EXPECT_EQ(t, sys_mkdir(TOP "/d/e", 0755), 0);
	KTEST_EXPECT_EQ(t, d->i_nlink, 3u);

	KTEST_EXPECT_EQ(t, sys_mknod(TOP "/d/null", S_IFCHR | 0666, 0x103 /* 1:3 */), 0);
	KTEST_EXPECT_EQ(t, sys_mknod(TOP "/fifo", S_IFIFO | 0600, 0), 0);
	struct inode *node = inode_at(TOP "/d/null");
	KTEST_ASSERT(t, node);
	KTEST_EXPECT(t, S_ISCHR(node->i_mode));
	KTEST_EXPECT_EQ(t, node->i_rdev, MKDEV(1, 3));
	KTEST_EXPECT(t, S_ISFIFO(inode_at(TOP "/fifo")->i_mode));

	/* A link's body lives in a page of its own cache. */
	static const char target[] = "d/e/../null";
	char back[64] = {};
	KTEST_EXPECT_EQ(t, sys_symlink(target, TOP "/l"), 0);
	struct inode *l = inode_at(TOP "/l");
	KTEST_ASSERT(t, l);
	KTEST_EXPECT_EQ(t, l->i_mode, S_IFLNK | 0777);
	KTEST_EXPECT_EQ(t, l->i_mapping->nrpages, 1ul);
	KTEST_EXPECT_EQ(t, sys_readlink(TOP "/l", back, sizeof(back)), (long)strlen(target));
	KTEST_EXPECT_STREQ(t, back, target);
	KTEST_EXPECT(t, inode_at(TOP "/l") && S_ISLNK(inode_at(TOP "/l")->i_mode));
	struct path p;
	KTEST_EXPECT_EQ(t, kern_path(TOP "/l", LK_FOLLOW, &p), 0);
	KTEST_EXPECT_EQ(t, d_inode(p.dentry), node);
	path_put(&p);

	KTEST_EXPECT_EQ(t, sys_link(TOP "/d/null", TOP "/hard"), 0);
	KTEST_EXPECT_EQ(t, node->i_nlink, 2u);
	KTEST_EXPECT_EQ(t, sys_rename(TOP "/hard", TOP "/d/e/moved"), 0);
	KTEST_EXPECT_EQ(t, inode_at(TOP "/d/e/moved"), node);
	KTEST_EXPECT_EQ(t, sys_rmdir(TOP "/d/e"), -ENOTEMPTY);
	KTEST_EXPECT_EQ(t, sys_unlink(TOP "/d/e/moved"), 0);
	KTEST_EXPECT_EQ(t, node->i_nlink, 1u);
	KTEST_EXPECT_EQ(t, sys_rmdir(TOP "/d/e"), 0);
	KTEST_EXPECT_EQ(t, d->i_nlink, 2u);
	KTEST_EXPECT_EQ(t, sys_unlink(TOP "/d/null"), 0);
	KTEST_EXPECT_EQ(t, sys_rmdir(TOP "/d"), 0);
	KTEST_EXPECT_EQ(t, root->i_nlink, 2u);
	/* The remaining link and node go with the instance. */
	KTEST_EXPECT_EQ(t, umnt(TOP), 0);
	leaks.verify(t);
}

/* Data is page-cache pages only: kept, unevictable, sized by writes, freed at unmount. */
void data_in_page_cache(struct ktest *t)
{
	static char buf[3 * PAGE_SIZE + 100];
	KTEST_ASSERT(t, ktest_vfs::make_dir(TOP) == 0);
	LeakCheck leaks;
	KTEST_ASSERT(t, mnt(TOP, "") == 0);

	struct file *f = filp_open(TOP "/data", O_CREAT | O_RDWR | O_LARGEFILE, 0600);
	KTEST_ASSERT(t, !IS_ERR(f));
	for (size_t i = 0; i < sizeof(buf); i++)
		buf[i] = (char)('a' + i % 23);
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, __kernel_write(f, buf, sizeof(buf), &pos), (ssize_t)sizeof(buf));
	struct inode *inode = file_inode(f);
	KTEST_EXPECT_EQ(t, inode->i_size, (loff_t)sizeof(buf));
	KTEST_EXPECT_EQ(t, inode->i_mapping->nrpages, 4ul);
	KTEST_EXPECT(t, mapping_unevictable(inode->i_mapping));
	KTEST_EXPECT_EQ(t, inode->i_mapping->a_ops->writepage, nullptr);
	KTEST_EXPECT_EQ(t, inode->i_sb->s_maxbytes, MAX_LFS_FILESIZE);

	/* Nothing is written anywhere, and the pages stay after a write-back request. */
	KTEST_EXPECT_EQ(t, vfs_fsync_range(f, 0, MAX_LFS_FILESIZE, 0), 0);
	KTEST_EXPECT_EQ(t, invalidate_mapping_pages(inode->i_mapping, 0, ~0UL), 0ul);
	KTEST_EXPECT_EQ(t, inode->i_mapping->nrpages, 4ul);

	static char back[sizeof(buf)];
	memset(back, 0, sizeof(back));
	{
		KernelAccess ka;
		pos = 0;
		KTEST_EXPECT_EQ(t, vfs_read(f, back, sizeof(back), &pos), (ssize_t)sizeof(buf));
	}
	KTEST_EXPECT_EQ(t, memcmp(back, buf, sizeof(buf)), 0);
	fput(f);
	settle();
	KTEST_EXPECT_EQ(t, umnt(TOP), 0);
	leaks.verify(t);
}

} // namespace

KTEST_SUITE(ramfs, KTEST_CASE(registered_once), KTEST_CASE(mount_options_and_instances),
	    KTEST_CASE(names_and_links), KTEST_CASE(data_in_page_cache));
