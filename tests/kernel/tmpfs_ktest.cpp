/*
 * tmpfs and shmem files from inside the kernel.
 *
 * tmpfs.fs: the option parser on its own (sizes, percentages, the comma
 * rule, what remount ignores), remounts that must be refused, the listed
 * options, statfs, directory sizes and link counts through creates,
 * renames (exchange, whiteout, unknown flags), symbolic links inline and in
 * a page, preallocation, hole punching and seeking to data and holes,
 * extended attributes and file handles. Mounts go on a directory of the
 * root file system; every case leaves the inode count, the mounts and the
 * page-cache pages where it found them.
 *
 * tmpfs.memfd: the unlinked files of the internal instance, the file behind
 * a shared anonymous area, and the write seal against writable mappings
 * and pinned pages.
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
#include <varno/shmem_fs.h>
#include <varno/pagemap.h>
#include <varno/xattr.h>
#include <varno/exportfs.h>
#include <varno/fs_name_calls.h>
#include <varno/rw.h>
#include <varno/mm.h>
#include <varno/mman.h>
#include <varno/vmstat.h>
#include <varno/fdtable.h>
#include <varno/radix-tree.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <uapi/varno/mman.h>
#include <uapi/varno/falloc.h>
#include <uapi/varno/memfd.h>
#include "ktest_user_page.h"
#include "ktest_child.h"
#include "ktest_mm_borrowed.h"
#include "ktest_vfs.h"
#include "../../mm/shmem_tmpfs.h"

namespace {

using ktest_mm::read_word;
using ktest_mm::write_word;
using BorrowedMm = ktest_mm::BorrowedSpace;
using ktest_user::KernelAccess;
using ktest_vfs::nr_inodes_now;
using ktest_vfs::settled_nr_inodes;
using ktest_vfs::settle;

#define TOP "/tmpfs_kt"

/* Exact node counts, per-processor deltas included. */
long node_pages_now(enum node_stat_item item)
{
	long n = 0;
	struct pglist_data *pgdat;

	for_each_online_pgdat(pgdat)
		n += (long)node_page_state_snapshot(pgdat, item);
	return n;
}
long file_pages_now(void) { return node_pages_now(NR_FILE_PAGES); }
long shmem_pages_now(void) { return node_pages_now(NR_SHMEM); }

/* What a case must leave as it found it. */
struct LeakCheck {
	long inodes, file_pages, shmem_pages;
	unsigned int mounts;

	LeakCheck()
	{
		inodes = settled_nr_inodes();
		file_pages = file_pages_now();
		shmem_pages = shmem_pages_now();
		mounts = current_mnt_ns()->mounts;
	}

	void verify(struct ktest *t)
	{
		/*
		 * Other processors' work (an earlier case's files on their way
		 * out) can move the count for a while, also past the first
		 * count: a leak stays above it, the rest comes back within
		 * seconds (fewer is not a leak).
		 */
		long now = settled_nr_inodes();
		for (int i = 0; i < 250 && now > inodes; i++) {
			msleep(20);
			settle();
			now = nr_inodes_now();
		}
		KTEST_EXPECT(t, now <= inodes);
		KTEST_EXPECT_EQ(t, current_mnt_ns()->mounts, mounts);
		/* Page counts move with other processors' work: judged on one processor only. */
		if (num_online_cpus() == 1) {
			KTEST_EXPECT_EQ(t, file_pages_now(), file_pages);
			KTEST_EXPECT_EQ(t, shmem_pages_now(), shmem_pages);
		}
	}
};

long mnt(const char *opts, unsigned long flags = 0)
{
	KernelAccess ka;
	return sys_mount((char *)"none", (char *)TOP, (char *)"tmpfs", flags, (void *)opts);
}

long umnt(void)
{
	KernelAccess ka;
	return sys_umount((char *)TOP, 0);
}

int statfs_at(const char *name, struct kstatfs *st)
{
	struct path p;
	int err = kern_path(name, LK_FOLLOW, &p);

	if (err)
		return err;
	memset(st, 0, sizeof(*st));
	err = vfs_statfs(&p, st);
	path_put(&p);
	return err;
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

/* Writes len bytes of c at pos through the file's write path. */
ssize_t fill(struct file *file, loff_t pos, size_t len, char c)
{
	static char buf[4 * PAGE_SIZE];

	memset(buf, c, len);
	return __kernel_write(file, buf, len, &pos);
}

/* Reads through the file's read path into a kernel buffer. */
ssize_t read_at(struct file *file, void *buf, size_t len, loff_t pos)
{
	KernelAccess ka;
	return vfs_read(file, (char *)buf, len, &pos);
}

struct file *create(const char *name) { return filp_open(name, O_CREAT | O_RDWR | O_LARGEFILE, 0600); }

/* ---- tmpfs.fs ---- */

/* The parser alone, on a record of the test's own. */
void option_parsing(struct ktest *t)
{
	const unsigned long ram = totalram_pages;
	static const unsigned long KEEP = 12345;
	struct Case {
		const char *opts;
		bool remount;
		int ret;
		unsigned long blocks, inodes;
		umode_t mode;
		uid_t uid;
		bool mpol;
	} cases[] = {
		{ "size=50%", false, 0, (50 * PAGE_SIZE * ram / 100 + PAGE_SIZE - 1) / PAGE_SIZE, KEEP, 01777, 0, false },
		{ "size=0", false, 0, 0, KEEP, 01777, 0, false },
		{ "size=1k", false, 0, 1, KEEP, 01777, 0, false },
		{ "size=4097", false, 0, 2, KEEP, 01777, 0, false },
		{ "nr_blocks=3k,nr_inodes=1m", false, 0, 3072, 1UL << 20, 01777, 0, false },
		{ "mode=10755,uid=010,gid=0x10", false, 0, KEEP, KEEP, 0755, 8, false },
		{ ",,size=2k,,", false, 0, 1, KEEP, 01777, 0, false },
		{ "", false, 0, KEEP, KEEP, 01777, 0, false },
		/* A comma before a digit stays in the item: "5,6" is not a number. */
		{ "nr_inodes=5,6", false, 1, KEEP, KEEP, 01777, 0, false },
		{ "mpol=interleave:0,size=4k", false, 0, 1, KEEP, 01777, 0, true },
		{ "size=4%x", false, 1, KEEP, KEEP, 01777, 0, false },
		{ "size", false, 1, KEEP, KEEP, 01777, 0, false },
		{ "colour=blue", false, 1, KEEP, KEEP, 01777, 0, false },
		{ "uid=7x", false, 1, KEEP, KEEP, 01777, 0, false },
		/* Remount takes the limits and ignores owner and mode. */
		{ "mode=700,uid=5,gid=5,size=8k", true, 0, 2, KEEP, 01777, 0, false },
		/* Ids past 32 bits are bad values, not the id they wrap to (root). */
		{ "uid=4294967296", false, 1, KEEP, KEEP, 01777, 0, false },
		{ "gid=0x100000000", false, 1, KEEP, KEEP, 01777, 0, false },
		{ "uid=18446744073709551616", false, 1, KEEP, KEEP, 01777, 0, false },
		{ "uid=", false, 1, KEEP, KEEP, 01777, 0, false },
		/* Sizes at the top of the range stay limited and large instead of wrapping. */
		{ "size=18446744073709551615", false, 0, 1UL << 52, KEEP, 01777, 0, false },
		{ "size=4503599627370497%", false, 0, 1UL << 52, KEEP, 01777, 0, false },
		{ "nr_blocks=9223372036854775809", false, 0, 1UL << 52, KEEP, 01777, 0, false },
		/* A suffix or a digit string past 64 bits saturates: no wrap to unlimited or to a small limit. */
		{ "size=16E", false, 0, 1UL << 52, KEEP, 01777, 0, false },
		{ "size=16385P", false, 0, 1UL << 52, KEEP, 01777, 0, false },
		{ "size=18446744073709551617", false, 0, 1UL << 52, KEEP, 01777, 0, false },
		{ "nr_inodes=16E", false, 0, KEEP, ~0UL, 01777, 0, false },
		{ "nr_blocks=18446744073709551617", false, 0, 1UL << 52, KEEP, 01777, 0, false },
		{ "nr_inodes=15E,nr_blocks=0x10k", false, 0, 16 << 10, 15UL << 60, 01777, 0, false },
	};

	for (const Case &c : cases) {
		struct shmem_sb_info sbinfo = {};
		char opts[64];

		sbinfo.max_blocks = sbinfo.max_inodes = KEEP;
		sbinfo.mode = 01777;
		strscpy(opts, c.opts, sizeof(opts));
		int ret = shmem_parse_options(opts, &sbinfo, c.remount);
		KTEST_CASE_EQ(t, c.opts, ret, c.ret);
		if (ret)
			continue;
		KTEST_CASE_EQ(t, c.opts, sbinfo.max_blocks, c.blocks);
		KTEST_CASE_EQ(t, c.opts, sbinfo.max_inodes, c.inodes);
		KTEST_CASE_EQ(t, c.opts, sbinfo.mode, c.mode);
		KTEST_CASE_EQ(t, c.opts, from_kuid(&init_user_ns, sbinfo.uid), c.uid);
		KTEST_CASE_EQ(t, c.opts, sbinfo.mpol != nullptr, c.mpol);
		mpol_put(sbinfo.mpol);
	}
	struct shmem_sb_info sbinfo = {};
	KTEST_EXPECT_EQ(t, shmem_parse_options(nullptr, &sbinfo, false), 0);
}

/* Mounts, remounts, the listed options and statfs. */
void mount_remount_statfs(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_vfs::make_dir(TOP) == 0);
	LeakCheck leaks;
	struct kstatfs st;

	KTEST_ASSERT(t, mnt("size=64k,nr_inodes=10,mode=0750,uid=3") == 0);
	struct inode *root = inode_at(TOP);
	KTEST_ASSERT(t, root);
	KTEST_EXPECT_EQ(t, root->i_mode, S_IFDIR | 0750);
	KTEST_EXPECT_EQ(t, from_kuid(&init_user_ns, root->i_uid), 3);
	KTEST_EXPECT_STREQ(t, shown_options(root->i_sb), ",size=64k,nr_inodes=10,mode=750,uid=3");

	struct file *f = create(TOP "/f");
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, fill(f, 0, 3 * PAGE_SIZE, 'a'), 3 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, statfs_at(TOP, &st), 0);
	KTEST_EXPECT_EQ(t, st.f_type, TMPFS_MAGIC);
	KTEST_EXPECT_EQ(t, st.f_bsize, PAGE_SIZE);
	KTEST_EXPECT_EQ(t, st.f_blocks, 16);
	KTEST_EXPECT_EQ(t, st.f_bfree, 13);
	KTEST_EXPECT_EQ(t, st.f_bavail, 13);
	KTEST_EXPECT_EQ(t, st.f_files, 10);
	KTEST_EXPECT_EQ(t, st.f_ffree, 8);
	/* Racing allocations may pass the limit by a few pages: nothing is free then, not a wrapped count. */
	struct percpu_counter *used = &SHMEM_SB(root->i_sb)->used_blocks;
	percpu_counter_add(used, 14);
	KTEST_EXPECT_EQ(t, statfs_at(TOP, &st), 0);
	KTEST_EXPECT_EQ(t, st.f_bfree, 0);
	KTEST_EXPECT_EQ(t, st.f_bavail, 0);
	percpu_counter_add(used, -14);

	static const struct {
		const char *opts;
		long ret;
	} remounts[] = {
		{ "size=8k", -EINVAL },      /* below the three pages in use */
		{ "nr_inodes=1", -EINVAL },  /* below the two inodes in use */
		{ "size=0", -EINVAL },       /* unlimited while data is held */
		{ "colour=blue", -EINVAL },
		{ "size=1m,nr_inodes=20,uid=7,mode=0700", 0 },
	};
	for (const auto &r : remounts)
		KTEST_CASE_EQ(t, r.opts, mnt(r.opts, MS_REMOUNT), r.ret);
	KTEST_EXPECT_EQ(t, statfs_at(TOP, &st), 0);
	KTEST_EXPECT_EQ(t, st.f_blocks, 256);
	KTEST_EXPECT_EQ(t, st.f_bfree, 253);
	KTEST_EXPECT_EQ(t, st.f_files, 20);
	KTEST_EXPECT_EQ(t, st.f_ffree, 18);
	/* Owner and mode stay as mounted. */
	KTEST_EXPECT_STREQ(t, shown_options(root->i_sb), ",size=1024k,nr_inodes=20,mode=750,uid=3");
	fput(f);
	settle(); /* the last reference of a kernel thread's file goes on later */
	KTEST_EXPECT_EQ(t, umnt(), 0);

	/* An unlimited instance: nothing to report, and it cannot become limited. */
	KTEST_ASSERT(t, mnt("size=0,nr_inodes=0,mode=1777") == 0);
	root = inode_at(TOP);
	KTEST_ASSERT(t, root);
	KTEST_EXPECT_EQ(t, statfs_at(TOP, &st), 0);
	KTEST_EXPECT_EQ(t, st.f_blocks, 0);
	KTEST_EXPECT_EQ(t, st.f_files, 0);
	KTEST_EXPECT_EQ(t, st.f_ffree, 0);
	KTEST_EXPECT_STREQ(t, shown_options(root->i_sb), ",size=0k,nr_inodes=0");
	KTEST_EXPECT_EQ(t, mnt("size=1m", MS_REMOUNT), -EINVAL);
	KTEST_EXPECT_EQ(t, mnt("nr_inodes=5", MS_REMOUNT), -EINVAL);
	KTEST_EXPECT_EQ(t, umnt(), 0);

	/* A block count past what the usage counter holds is a very large limit, not a negative one. */
	KTEST_ASSERT(t, mnt("nr_blocks=9223372036854775809") == 0);
	f = create(TOP "/f");
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, fill(f, 0, PAGE_SIZE, 'a'), PAGE_SIZE);
	KTEST_EXPECT_EQ(t, mnt("nr_blocks=9223372036854775809", MS_REMOUNT), 0);
	fput(f);
	settle();
	KTEST_EXPECT_EQ(t, umnt(), 0);

	/* The policy listed is the one in force, also after a remount replaced it. */
	KTEST_ASSERT(t, mnt("mpol=interleave:0") == 0);
	KTEST_EXPECT_STREQ(t, shown_options(inode_at(TOP)->i_sb), ",mpol=interleave:0");
	KTEST_EXPECT_EQ(t, mnt("mpol=bind:0", MS_REMOUNT), 0);
	KTEST_EXPECT_STREQ(t, shown_options(inode_at(TOP)->i_sb), ",mpol=bind:0");
	KTEST_EXPECT_EQ(t, umnt(), 0);

	/* Defaults list nothing. */
	KTEST_ASSERT(t, mnt("") == 0);
	KTEST_EXPECT_STREQ(t, shown_options(inode_at(TOP)->i_sb), "");
	KTEST_EXPECT_EQ(t, umnt(), 0);
	leaks.verify(t);
}

/* Directory sizes (20 a name, 40 empty) and link counts through creates, renames and removals. */
void directories_and_renames(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_vfs::make_dir(TOP) == 0);
	LeakCheck leaks;

	KTEST_ASSERT(t, mnt("") == 0);
	{
		KernelAccess ka;
		KTEST_ASSERT(t, sys_mkdir(TOP "/a", 0700) == 0);
		KTEST_ASSERT(t, sys_mkdir(TOP "/b", 0700) == 0);
		struct inode *a = inode_at(TOP "/a"), *b = inode_at(TOP "/b"), *top = inode_at(TOP);
		KTEST_EXPECT_EQ(t, a->i_size, 40);
		KTEST_EXPECT_EQ(t, a->i_nlink, 2);
		KTEST_EXPECT_EQ(t, top->i_nlink, 4);
		static const char *const files[] = { TOP "/a/f1", TOP "/a/f2", TOP "/a/f3" };
		for (const char *name : files)
			KTEST_EXPECT_EQ(t, sys_mknod(name, S_IFREG | 0600, 0), 0);
		KTEST_EXPECT_EQ(t, a->i_size, 100);
		KTEST_EXPECT_EQ(t, sys_mkdir(TOP "/a/sub", 0700), 0);
		KTEST_EXPECT_EQ(t, a->i_nlink, 3);
		KTEST_EXPECT_EQ(t, sys_mkdir(TOP "/b/empty", 0700), 0);
		KTEST_EXPECT_EQ(t, sys_rmdir(TOP "/a"), -ENOTEMPTY);

		/* A directory over an empty directory in another parent. */
		KTEST_EXPECT_EQ(t, sys_rename(TOP "/a/sub", TOP "/b/empty"), 0);
		KTEST_EXPECT_EQ(t, a->i_nlink, 2);
		KTEST_EXPECT_EQ(t, b->i_nlink, 3);
		KTEST_EXPECT_EQ(t, a->i_size, 100);
		KTEST_EXPECT_EQ(t, b->i_size, 60);
		KTEST_EXPECT_EQ(t, sys_renameat2(AT_FDCWD, TOP "/a/f1", AT_FDCWD, TOP "/b/x", 8), -EINVAL);
		KTEST_EXPECT_EQ(t, sys_renameat2(AT_FDCWD, TOP "/a/f1", AT_FDCWD, TOP "/a/f2", RENAME_NOREPLACE),
				-EEXIST);

		/* Exchange of a file and a directory: one link moves between the parents, sizes stay. */
		struct inode *f1 = inode_at(TOP "/a/f1"), *sub = inode_at(TOP "/b/empty");
		KTEST_EXPECT_EQ(t, sys_renameat2(AT_FDCWD, TOP "/a/f1", AT_FDCWD, TOP "/b/empty", RENAME_EXCHANGE), 0);
		KTEST_EXPECT(t, inode_at(TOP "/a/f1") == sub);
		KTEST_EXPECT(t, inode_at(TOP "/b/empty") == f1);
		KTEST_EXPECT_EQ(t, a->i_nlink, 3);
		KTEST_EXPECT_EQ(t, b->i_nlink, 2);
		KTEST_EXPECT_EQ(t, a->i_size, 100);
		KTEST_EXPECT_EQ(t, b->i_size, 60);

		/* A whiteout rename leaves a character device 0 under the old name. */
		KTEST_EXPECT_EQ(t, sys_renameat2(AT_FDCWD, TOP "/a/f2", AT_FDCWD, TOP "/b/w", RENAME_WHITEOUT), 0);
		struct inode *w = inode_at(TOP "/a/f2");
		KTEST_ASSERT(t, w);
		KTEST_EXPECT(t, S_ISCHR(w->i_mode));
		KTEST_EXPECT_EQ(t, w->i_rdev, 0);
		KTEST_EXPECT_EQ(t, a->i_size, 100);
		KTEST_EXPECT_EQ(t, b->i_size, 80);

		/* Hard links: the count and the directory size follow. */
		KTEST_EXPECT_EQ(t, sys_link(TOP "/a/f3", TOP "/b/f3"), 0);
		KTEST_EXPECT_EQ(t, inode_at(TOP "/a/f3")->i_nlink, 2);
		KTEST_EXPECT_EQ(t, sys_unlink(TOP "/a/f3"), 0);
		KTEST_EXPECT_EQ(t, inode_at(TOP "/b/f3")->i_nlink, 1);
		KTEST_EXPECT_EQ(t, a->i_size, 80);
	}
	KTEST_EXPECT_EQ(t, umnt(), 0);
	leaks.verify(t);
}

/* Targets up to 127 characters inline, longer ones in page 0, 4096 with the NUL refused. */
void symlinks(struct ktest *t)
{
	static char target[4200];
	static char back[4200];
	KTEST_ASSERT(t, ktest_vfs::make_dir(TOP) == 0);
	LeakCheck leaks;

	KTEST_ASSERT(t, mnt("") == 0);
	static const struct {
		size_t len;
		long ret;
		bool inline_body;
	} cases[] = { { 1, 0, true }, { 127, 0, true }, { 128, 0, false }, { 4095, 0, false },
		      { 4096, -ENAMETOOLONG, false } };
	for (const auto &c : cases) {
		char name[64];
		snprintf(name, sizeof(name), TOP "/l%zu", c.len);
		memset(target, 'a' + (int)(c.len % 26), c.len);
		target[c.len] = 0;
		KernelAccess ka;
		long ret = sys_symlink(target, name);
		KTEST_CASE_EQ(t, name, ret, c.ret);
		if (ret)
			continue;
		struct inode *inode = inode_at(name);
		KTEST_ASSERT(t, inode);
		KTEST_CASE_EQ(t, name, inode->i_size, (loff_t)c.len);
		KTEST_CASE_EQ(t, name, inode->i_link != nullptr, c.inline_body);
		KTEST_CASE_EQ(t, name, inode->i_mapping->nrpages, c.inline_body ? 0 : 1);
		memset(back, 0, sizeof(back));
		KTEST_CASE_EQ(t, name, sys_readlink(name, back, sizeof(back)), (long)c.len);
		KTEST_CASE_EQ(t, name, memcmp(back, target, c.len), 0);
		KTEST_CASE_EQ(t, name, sys_unlink(name), 0);
	}
	KTEST_EXPECT_EQ(t, umnt(), 0);
	leaks.verify(t);
}

/* Preallocated pages read as holes, count as blocks, and go with a punched hole. */
void fallocate_and_seek(struct ktest *t)
{
	static char buf[PAGE_SIZE];
	const loff_t P = PAGE_SIZE;
	KTEST_ASSERT(t, ktest_vfs::make_dir(TOP) == 0);
	LeakCheck leaks;

	KTEST_ASSERT(t, mnt("size=64k") == 0);
	struct file *f = create(TOP "/f");
	KTEST_ASSERT(t, !IS_ERR(f));
	struct inode *inode = file_inode(f);
	auto falloc = [&](int mode, loff_t off, loff_t len) { return f->f_op->fallocate(f, mode, off, len); };

	KTEST_EXPECT_EQ(t, fill(f, 4 * P, P, 'd'), P);
	KTEST_EXPECT_EQ(t, falloc(FALLOC_FL_KEEP_SIZE, 0, 4 * P), 0);
	KTEST_EXPECT_EQ(t, inode->i_size, 5 * P);
	KTEST_EXPECT_EQ(t, inode->i_blocks, 5 * 8);

	static const struct {
		loff_t off;
		int whence;
		loff_t want;
	} seeks[] = {
		{ 0, SEEK_DATA, 4 * P },     /* preallocated, never written: a hole */
		{ P + 7, SEEK_DATA, 4 * P },
		{ 0, SEEK_HOLE, 0 },
		{ 4 * P, SEEK_HOLE, 5 * P }, /* no hole before the end: the size */
		{ 5 * P, SEEK_DATA, -ENXIO },
		{ 9 * P, SEEK_HOLE, -ENXIO },
		{ -1, SEEK_DATA, -EINVAL },
	};
	for (const auto &s : seeks) {
		char name[32];
		snprintf(name, sizeof(name), "%lld/%d", (long long)s.off, s.whence);
		KTEST_CASE_EQ(t, name, vfs_llseek(f, s.off, s.whence), s.want);
	}
	/* A preallocated page reads as zero; a read into kernel memory fills it, so it is data then. */
	memset(buf, 1, sizeof(buf));
	KTEST_EXPECT_EQ(t, read_at(f, buf, P, 2 * P), P);
	KTEST_EXPECT_EQ(t, memchr_inv(buf, 0, P) == nullptr, true);
	KTEST_EXPECT_EQ(t, vfs_llseek(f, 0, SEEK_DATA), 2 * P);
	KTEST_EXPECT_EQ(t, vfs_llseek(f, 2 * P, SEEK_HOLE), 3 * P);
	KTEST_EXPECT_EQ(t, inode->i_blocks, 5 * 8);

	/* Punching the written page (and half of the one before) leaves page 2 the only data. */
	KTEST_EXPECT_EQ(t, falloc(FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 3 * P + P / 2, 2 * P), 0);
	KTEST_EXPECT_EQ(t, vfs_llseek(f, 3 * P, SEEK_DATA), -ENXIO);
	KTEST_EXPECT_EQ(t, vfs_llseek(f, 0, SEEK_DATA), 2 * P);
	KTEST_EXPECT_EQ(t, inode->i_size, 5 * P);
	KTEST_EXPECT_EQ(t, inode->i_blocks, 4 * 8);

	/* Without keep-size the file grows; bad modes and requests beyond the whole mount fail. */
	KTEST_EXPECT_EQ(t, falloc(0, 6 * P, P), 0);
	KTEST_EXPECT_EQ(t, inode->i_size, 7 * P);
	KTEST_EXPECT_EQ(t, falloc(0x8, 0, P), -EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, falloc(0, 0, 17 * P), -ENOSPC);
	/* A request that runs out part way removes what it added. */
	KTEST_EXPECT_EQ(t, falloc(0, 8 * P, 12 * P), -ENOSPC);
	KTEST_EXPECT_EQ(t, inode->i_size, 7 * P);
	KTEST_EXPECT_EQ(t, inode->i_blocks, 5 * 8);
	fput(f);
	settle(); /* the last reference of a kernel thread's file goes on later */
	KTEST_EXPECT_EQ(t, umnt(), 0);
	leaks.verify(t);
}

/* Every name beyond an inode's first holds one inode of the limit, and gives it back when it goes. */
void link_reservations(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_vfs::make_dir(TOP) == 0);
	LeakCheck leaks;
	struct kstatfs st;

	KTEST_ASSERT(t, mnt("nr_inodes=10") == 0);
	KTEST_ASSERT(t, statfs_at(TOP, &st) == 0);
	const u64 free0 = st.f_ffree;
	{
		KernelAccess ka;
		KTEST_ASSERT(t, sys_mknod(TOP "/f", S_IFREG | 0600, 0) == 0);
		KTEST_EXPECT_EQ(t, sys_link(TOP "/f", TOP "/g"), 0);
		KTEST_EXPECT_EQ(t, statfs_at(TOP, &st), 0);
		KTEST_EXPECT_EQ(t, st.f_ffree, free0 - 2);
		KTEST_EXPECT_EQ(t, sys_unlink(TOP "/g"), 0);
		KTEST_EXPECT_EQ(t, sys_unlink(TOP "/f"), 0);
		/* A directory takes no second name. */
		KTEST_EXPECT_EQ(t, sys_mkdir(TOP "/d", 0700), 0);
		KTEST_EXPECT_EQ(t, sys_link(TOP "/d", TOP "/d2"), -EPERM);
		KTEST_EXPECT_EQ(t, sys_rmdir(TOP "/d"), 0);

		/* An unnamed file's first name is the one it was made with. */
		long fd = sys_open(TOP, O_TMPFILE | O_RDWR, 0600);
		KTEST_ASSERT(t, fd >= 0);
		KTEST_EXPECT_EQ(t, statfs_at(TOP, &st), 0);
		KTEST_EXPECT_EQ(t, st.f_ffree, free0 - 1);
		KTEST_EXPECT_EQ(t, sys_linkat((int)fd, "", AT_FDCWD, TOP "/t", AT_EMPTY_PATH), 0);
		KTEST_EXPECT_EQ(t, inode_at(TOP "/t")->i_nlink, 1);
		KTEST_EXPECT_EQ(t, statfs_at(TOP, &st), 0);
		KTEST_EXPECT_EQ(t, st.f_ffree, free0 - 1);
		KTEST_EXPECT_EQ(t, sys_unlink(TOP "/t"), 0);
		KTEST_EXPECT_EQ(t, sys_close((unsigned int)fd), 0);
	}
	settle(); /* the last reference of a kernel thread's file goes on later */
	KTEST_EXPECT_EQ(t, statfs_at(TOP, &st), 0);
	KTEST_EXPECT_EQ(t, st.f_ffree, free0);
	KTEST_EXPECT_EQ(t, umnt(), 0);
	leaks.verify(t);
}

/* trusted. and security. attributes kept in memory, others refused; file handles of three words. */
void xattrs_and_handles(struct ktest *t)
{
	char buf[32];
	KTEST_ASSERT(t, ktest_vfs::make_dir(TOP) == 0);
	LeakCheck leaks;

	KTEST_ASSERT(t, mnt("") == 0);
	struct file *f = create(TOP "/f");
	KTEST_ASSERT(t, !IS_ERR(f));
	struct dentry *dentry = f->f_path.dentry;
	struct inode *inode = file_inode(f);

	KTEST_EXPECT_EQ(t, vfs_setxattr(dentry, "trusted.one", "1", 1, 0), 0);
	KTEST_EXPECT_EQ(t, vfs_setxattr(dentry, "security.two", "22", 2, 0), 0);
	KTEST_EXPECT_EQ(t, vfs_setxattr(dentry, "user.three", "3", 1, 0), -EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, vfs_setxattr(dentry, "trusted.one", "x", 1, XA_CREATE), -EEXIST);
	KTEST_EXPECT_EQ(t, vfs_getxattr(dentry, "security.two", buf, sizeof(buf)), 2);
	KTEST_EXPECT_EQ(t, memcmp(buf, "22", 2), 0);
	KTEST_EXPECT_EQ(t, vfs_getxattr(dentry, "trusted.none", buf, sizeof(buf)), -ENODATA);
	char list[64];
	ssize_t n = inode->i_op->listxattr(dentry, list, sizeof(list));
	KTEST_EXPECT_EQ(t, n, (ssize_t)sizeof("trusted.one") + (ssize_t)sizeof("security.two"));

	const struct export_operations *ops = inode->i_sb->s_export_op;
	KTEST_ASSERT(t, ops);
	u32 fh[4];
	int len = 2;
	KTEST_EXPECT_EQ(t, ops->encode_fh(inode, fh, &len, nullptr), FILEID_INVALID);
	KTEST_EXPECT_EQ(t, len, 3);
	len = 4;
	KTEST_EXPECT_EQ(t, ops->encode_fh(inode, fh, &len, nullptr), 1);
	KTEST_EXPECT_EQ(t, len, 3);
	KTEST_EXPECT_EQ(t, fh[0], inode->i_generation);
	KTEST_EXPECT_EQ(t, fh[1], (u32)inode->i_ino);
	struct dentry *found = ops->fh_to_dentry(inode->i_sb, (struct fid *)fh, 3, 1);
	KTEST_EXPECT(t, found == dentry);
	if (found)
		dput(found);
	KTEST_EXPECT(t, ops->fh_to_dentry(inode->i_sb, (struct fid *)fh, 2, 1) == nullptr);
	fh[0]++;
	KTEST_EXPECT(t, ops->fh_to_dentry(inode->i_sb, (struct fid *)fh, 3, 1) == nullptr);
	KTEST_EXPECT_EQ(t, PTR_ERR(ops->get_parent(dentry)), -ESTALE);
	fput(f);
	settle(); /* the last reference of a kernel thread's file goes on later */
	KTEST_EXPECT_EQ(t, umnt(), 0);
	leaks.verify(t);
}

const struct ktest_case tmpfs_fs_cases[] = {
	KTEST_CASE(option_parsing),
	KTEST_CASE(mount_remount_statfs),
	KTEST_CASE(directories_and_renames),
	KTEST_CASE(symlinks),
	KTEST_CASE(fallocate_and_seek),
	KTEST_CASE(xattrs_and_handles),
	KTEST_CASE(link_reservations),
};

/* ---- tmpfs.memfd ---- */

const char *dname(struct dentry *dentry, char *buf, int len)
{
	if (!dentry->d_op || !dentry->d_op->d_dname)
		return "(none)";
	char *p = dentry->d_op->d_dname(dentry, buf, len);
	return IS_ERR(p) ? "(error)" : p;
}

/* Unlinked files of the internal instance: sized, named, counted against nothing. */
void internal_files(struct ktest *t)
{
	LeakCheck leaks;
	char buf[64];

	KTEST_ASSERT(t, !IS_ERR(shm_mnt));
	struct file *f = shmem_file_setup("kt-file", 3 * PAGE_SIZE, 0);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct inode *inode = file_inode(f);
	KTEST_EXPECT(t, f->f_op == &shmem_file_operations);
	KTEST_EXPECT_EQ(t, inode->i_size, 3 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, inode->i_nlink, 0);
	KTEST_EXPECT_EQ(t, inode->i_flags & IFL_PRIVATE, 0);
	KTEST_EXPECT_EQ(t, SHMEM_I(inode)->seals, SHMEM_SEAL_SEAL);
	KTEST_EXPECT_STREQ(t, dname(f->f_path.dentry, buf, sizeof(buf)), "/kt-file (deleted)");
	KTEST_EXPECT_EQ(t, shmem_get_seals(f), SHMEM_SEAL_SEAL);
	KTEST_EXPECT_EQ(t, shmem_add_seals(f, SHMEM_SEAL_GROW), -EPERM);
	/* Data written is read back; the file's pages are shmem pages. */
	long shmem_before = shmem_pages_now();
	KTEST_EXPECT_EQ(t, fill(f, PAGE_SIZE, 10, 'k'), 10);
	KTEST_EXPECT_EQ(t, inode->i_mapping->nrpages, 1);
	if (num_online_cpus() == 1)
		KTEST_EXPECT_EQ(t, shmem_pages_now(), shmem_before + 1);
	fput(f);

	f = shmem_kernel_file_setup("kt-kernel", PAGE_SIZE, SHMEM_NORESERVE);
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, file_inode(f)->i_flags & IFL_PRIVATE, IFL_PRIVATE);
	KTEST_EXPECT_EQ(t, SHMEM_I(file_inode(f))->flags & SHMEM_NORESERVE, SHMEM_NORESERVE);
	fput(f);

	KTEST_EXPECT_EQ(t, PTR_ERR(shmem_file_setup("kt-bad", -1, 0)), -EINVAL);
	/* A file that is not shmem has no seals. */
	struct file *other = filp_open("/", O_RDONLY | O_DIRECTORY, 0);
	KTEST_ASSERT(t, !IS_ERR(other));
	KTEST_EXPECT_EQ(t, shmem_get_seals(other), -EINVAL);
	KTEST_EXPECT_EQ(t, shmem_fcntl(other, F_GET_SEALS, 0), -EINVAL);
	fput(other);
	leaks.verify(t);
}

/* A shared anonymous area is backed by a "dev/zero" file of its own, shared by fork's copy. */
void shared_anonymous_area(struct ktest *t)
{
	LeakCheck leaks;
	char buf[64];
	{
		BorrowedMm mm;
		KTEST_ASSERT(t, mm.ok());
		long a = (long)vm_mmap(nullptr, 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, 0);
		KTEST_ASSERT(t, a > 0);
		struct vm_area_struct *vma = find_vma(mm.mm(), (unsigned long)a);
		KTEST_ASSERT(t, vma && vma->vm_file);
		KTEST_EXPECT(t, vma->vm_ops == &shmem_vm_ops);
		struct inode *inode = file_inode(vma->vm_file);
		KTEST_EXPECT_EQ(t, inode->i_size, 2 * PAGE_SIZE);
		KTEST_EXPECT_EQ(t, inode->i_flags & IFL_PRIVATE, IFL_PRIVATE);
		KTEST_EXPECT_STREQ(t, dname(vma->vm_file->f_path.dentry, buf, sizeof(buf)), "/dev/zero (deleted)");
		KTEST_EXPECT_EQ(t, read_word((unsigned long)a + PAGE_SIZE), 0);
		KTEST_EXPECT_EQ(t, write_word((unsigned long)a + 8, 0x77), 0);
		KTEST_EXPECT_EQ(t, inode->i_mapping->nrpages, 2);
		/* The file holds the page: reading it through the file sees the write. */
		unsigned long v = 0;
		KTEST_EXPECT_EQ(t, read_at(vma->vm_file, &v, sizeof(v), 8), (ssize_t)sizeof(v));
		KTEST_EXPECT_EQ(t, v, 0x77);
		KTEST_EXPECT_EQ(t, vm_munmap((unsigned long)a, 2 * PAGE_SIZE), 0);
	}
	leaks.verify(t);
}

/* The write seal: refused while a writable mapping exists or a page stays pinned, then final. */
void write_seal_and_pins(struct ktest *t)
{
	LeakCheck leaks;
	struct file *f = shmem_file_setup("kt-seal", 0, SHMEM_NORESERVE);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct address_space *mapping = f->f_mapping;
	SHMEM_I(file_inode(f))->seals &= ~SHMEM_SEAL_SEAL;
	KTEST_EXPECT_EQ(t, fill(f, 0, 2 * PAGE_SIZE, 's'), 2 * PAGE_SIZE);

	KTEST_EXPECT_EQ(t, shmem_add_seals(f, 0x10), -EINVAL);
	KTEST_EXPECT_EQ(t, shmem_fcntl(f, F_ADD_SEALS, 1UL << 32), -EINVAL);

	/* A writable mapping counted on the file. */
	KTEST_ASSERT(t, mapping_map_writable(mapping) == 0);
	KTEST_EXPECT_EQ(t, shmem_add_seals(f, SHMEM_SEAL_WRITE), -EBUSY);
	mapping_unmap_writable(mapping);
	KTEST_EXPECT_EQ(t, atomic_read(&mapping->i_mmap_writable), 0);

	/* A page someone holds besides the cache: the wait gives up, and the file is as before. */
	struct page *pinned = find_get_page(mapping, 1);
	KTEST_ASSERT(t, pinned);
	KTEST_EXPECT_EQ(t, shmem_add_seals(f, SHMEM_SEAL_WRITE | SHMEM_SEAL_SHRINK), -EBUSY);
	KTEST_EXPECT_EQ(t, shmem_get_seals(f), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&mapping->i_mmap_writable), 0);
	KTEST_EXPECT_EQ(t, radix_tree_tagged(&mapping->page_tree, TAG_TOWRITE), 0);
	put_page(pinned);

	KTEST_EXPECT_EQ(t, shmem_fcntl(f, F_ADD_SEALS, SHMEM_SEAL_WRITE), 0);
	KTEST_EXPECT_EQ(t, shmem_fcntl(f, F_GET_SEALS, 0), SHMEM_SEAL_WRITE);
	KTEST_EXPECT(t, atomic_read(&mapping->i_mmap_writable) < 0);
	KTEST_EXPECT_EQ(t, mapping_map_writable(mapping), -EPERM);
	KTEST_EXPECT_EQ(t, fill(f, 0, 1, 'x'), -EPERM);
	/* The write seal forbids punching holes too. */
	KTEST_EXPECT_EQ(t, f->f_op->fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, PAGE_SIZE),
			-EPERM);
	/* Adding it again changes nothing. */
	KTEST_EXPECT_EQ(t, shmem_add_seals(f, SHMEM_SEAL_WRITE | SHMEM_SEAL_SEAL), 0);
	KTEST_EXPECT_EQ(t, shmem_add_seals(f, SHMEM_SEAL_GROW), -EPERM);
	fput(f);
	leaks.verify(t);
}

const struct ktest_case tmpfs_memfd_cases[] = {
	KTEST_CASE(internal_files),
	KTEST_CASE(shared_anonymous_area),
	KTEST_CASE(write_seal_and_pins),
};

} // namespace

/* The suites' names have a dot, which KTEST_SUITE's identifier cannot carry. */
[[gnu::used, gnu::retain, gnu::section("ktest_suites"), gnu::aligned(8)]]
constinit static const struct ktest_suite tmpfs_fs_suite = {
	"tmpfs.fs", tmpfs_fs_cases, sizeof(tmpfs_fs_cases) / sizeof(tmpfs_fs_cases[0]), nullptr,
};

[[gnu::used, gnu::retain, gnu::section("ktest_suites"), gnu::aligned(8)]]
constinit static const struct ktest_suite tmpfs_memfd_suite = {
	"tmpfs.memfd", tmpfs_memfd_cases, sizeof(tmpfs_memfd_cases) / sizeof(tmpfs_memfd_cases[0]), nullptr,
};
