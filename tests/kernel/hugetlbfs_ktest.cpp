/*
 * hugetlbfs through the VFS: mounts with size, inode and mode options on a
 * directory of the root file system (sys_mount with kernel strings), files
 * created and removed by path, mapped through the opened file in a borrowed
 * address space and faulted with get_user/put_user, truncated, and counted
 * by statfs; and the unnamed files of the internal mounts. Every case ends
 * with the pool, the inode count, the hugetlbfs super blocks and the
 * namespace's mounts where they started. Boots with "hugepages=8".
 */
#include <varno/ktest.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/dcache.h>
#include <varno/mount.h>
#include <varno/mnt_namespace.h>
#include <varno/namei.h>
#include <varno/statfs.h>
#include <varno/seq_file.h>
#include <varno/sprintf.h>
#include <varno/binfmts.h>
#include <varno/hugetlb.h>
#include <varno/rw.h>
#include <varno/mm.h>
#include <varno/mman.h>
#include <varno/mmu_context.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/uaccess.h>
#include <varno/rcupdate.h>
#include <varno/workqueue.h>
#include <varno/user_namespace.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/mm_calls.h>
#include <varno/sched/signal.h>
#include <varno/sched/user.h>
#include <uapi/varno/resource.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <uapi/varno/mman.h>
#include "ktest_user_page.h"
#include "ktest_child.h"
#include "ktest_mm_borrowed.h"
#include "ktest_vfs.h"
#include "../../fs/mount.h"
#include "../../fs/hugetlbfs/hugetlbfs.h"

namespace {

using ktest_mm::read_word;
using ktest_mm::write_word;
using BorrowedMm = ktest_mm::BorrowedSpace;

using ktest_vfs::settle;
using ktest_vfs::nr_inodes_now;

using ktest_user::KernelAccess;

constexpr unsigned long BOOT_PAGES = 8;
constexpr unsigned long HPS = 2UL << 20;
#define TOP "/hugetlbfs_kt"

struct hstate *pool(void)
{
	struct hstate *h = hugetlb_max_hstate ? size_to_hstate(HPS) : nullptr;
	return h && h->nr_huge_pages == BOOT_PAGES && h->free_huge_pages == BOOT_PAGES ? h : nullptr;
}

#define NEED_POOL(t, h)                                                           \
	struct hstate *h = pool();                                                \
	if (!h)                                                                   \
		KTEST_SKIP(t, "needs hugepages=8 on the default 2 MiB pool, all free");

void count_super(struct super_block *, void *arg)
{
	++*static_cast<int *>(arg);
}

int nr_supers(void)
{
	int n = 0;

	iterate_supers_type(&hugetlbfs_fs_type, count_super, &n);
	return n;
}

/* What a case must leave as it found it. */
struct leak_check {
	long inodes;
	int supers;
	unsigned int mounts;

	leak_check()
	{
		settle();
		inodes = nr_inodes_now();
		supers = nr_supers();
		mounts = current_mnt_ns()->mounts;
	}

	void verify(struct ktest *t, struct hstate *h)
	{
		settle();
		KTEST_EXPECT_EQ(t, nr_inodes_now(), inodes);
		KTEST_EXPECT_EQ(t, nr_supers(), supers);
		KTEST_EXPECT_EQ(t, current_mnt_ns()->mounts, mounts);
		KTEST_EXPECT_EQ(t, h->free_huge_pages, BOOT_PAGES);
		KTEST_EXPECT_EQ(t, h->resv_huge_pages, 0);
	}
};

long mnt(const char *opts)
{
	KernelAccess ka;
	return sys_mount((char *)"none", (char *)TOP, (char *)"hugetlbfs", 0, (void *)opts);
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

/* The inode at name (no reference kept: the caller's mount holds it), or NULL. */
struct inode *inode_at(const char *name)
{
	struct path p;

	if (kern_path(name, LK_FOLLOW, &p))
		return nullptr;
	struct inode *inode = d_inode(p.dentry);
	path_put(&p);
	return inode;
}

/* What the super block's show_options writes into a mounts-table row. */
const char *shown_options(struct super_block *sb)
{
	static char buf[128];
	struct seq_file m = {};

	m.buf = buf;
	m.size = sizeof(buf);
	if (sb->s_op->show_options(&m, sb->s_root) || m.count >= m.size)
		return "(overflow)";
	buf[m.count] = 0;
	return buf;
}

/* Options a mount takes or refuses, and what statfs and the root show for them. */
void mount_options(struct ktest *t)
{
	NEED_POOL(t, h);
	constexpr u64 none = ~0ULL; /* a limit that is not set shows as all ones */
	static const struct {
		const char *opts;
		long ret;
		u64 blocks, files, ffree; /* 0: not filled in (no size limit) */
		long resv;                /* pool reservations while mounted */
		unsigned int mode;
		uid_t uid;
	} cases[] = {
		{ "", 0, 0, 0, 0, 0, 0755, 0 },
		{ "size=8M,nr_inodes=4,mode=1770", 0, 4, 4, 3, 0, 01770, 0 },
		{ "size=50%", 0, BOOT_PAGES / 2, none, none, 0, 0755, 0 },
		{ "nr_inodes=4", 0, 0, 0, 0, 0, 0755, 0 },
		{ "min_size=4M,uid=1000", 0, none, none, none, 2, 0755, 1000 },
		{ "size=6M,min_size=2M,pagesize=2M", 0, 3, none, none, 1, 0755, 0 },
		{ "size=4M,min_size=8M", -EINVAL, 0, 0, 0, 0, 0, 0 },
		{ "pagesize=3M", -EINVAL, 0, 0, 0, 0, 0, 0 },
		{ "colour=blue", -EINVAL, 0, 0, 0, 0, 0, 0 },
	};
	leak_check leaks;

	for (const auto &c : cases) {
		long err = mnt(c.opts);
		struct kstatfs st;

		KTEST_CASE_EQ(t, c.opts, err, c.ret);
		if (err)
			continue;
		KTEST_CASE_EQ(t, c.opts, h->resv_huge_pages, c.resv);
		KTEST_CASE_EQ(t, c.opts, statfs_at(TOP, &st), 0);
		KTEST_CASE_EQ(t, c.opts, st.f_type, HUGETLBFS_MAGIC);
		KTEST_CASE_EQ(t, c.opts, st.f_bsize, (long)HPS);
		KTEST_CASE_EQ(t, c.opts, st.f_namelen, 255);
		KTEST_CASE_EQ(t, c.opts, st.f_blocks, c.blocks);
		KTEST_CASE_EQ(t, c.opts, st.f_bfree, c.blocks);
		KTEST_CASE_EQ(t, c.opts, st.f_files, c.files);
		KTEST_CASE_EQ(t, c.opts, st.f_ffree, c.ffree);
		struct inode *root = inode_at(TOP);
		KTEST_ASSERT(t, root);
		KTEST_CASE_EQ(t, c.opts, root->i_mode, S_IFDIR | c.mode);
		KTEST_CASE_EQ(t, c.opts, from_kuid(&init_user_ns, root->i_uid), c.uid);
		KTEST_CASE_EQ(t, c.opts, root->i_sb->s_blocksize, HPS);
		/* The mounts table shows the option string as given. */
		char want[80];
		snprintf(want, sizeof(want), "%s%s", *c.opts ? "," : "", c.opts);
		KTEST_CASE_EQ(t, c.opts, strcmp(shown_options(root->i_sb), want), 0);
		KTEST_CASE_EQ(t, c.opts, umnt(), 0);
		/* The minimum goes back to the pool with the super block (the last mntput is deferred). */
		settle();
		KTEST_CASE_EQ(t, c.opts, h->resv_huge_pages, 0);
	}
	leaks.verify(t, h);
}

/*
 * Names on a mount of 4 pages and 3 inodes: a file by path, the link that
 * the page write path refuses, a directory, and the inode budget running
 * out; the file mapped shared, faulted, mapped again, truncated; statfs
 * following the pages and inodes in use.
 */
void files_map_truncate(struct ktest *t)
{
	NEED_POOL(t, h);
	leak_check leaks;
	struct kstatfs st;

	KTEST_ASSERT(t, mnt("size=8M,nr_inodes=3") == 0);
	struct file *file = filp_open(TOP "/f", O_CREAT | O_RDWR, 0600);
	KTEST_ASSERT(t, !IS_ERR(file));
	struct inode *inode = file_inode(file);
	KTEST_EXPECT(t, is_file_hugepages(file));
	KTEST_EXPECT_EQ(t, inode->i_mode, S_IFREG | 0600);
	KTEST_EXPECT_EQ(t, statfs_at(TOP, &st), 0);
	KTEST_EXPECT_EQ(t, st.f_ffree, 1);

	{
		KernelAccess ka;
		/* A link body needs the page write path, which refuses; the inode goes back. */
		KTEST_EXPECT(t, do_symlinkat("f", AT_FDCWD, TOP "/l") < 0);
		KTEST_EXPECT(t, !inode_at(TOP "/l"));
		KTEST_EXPECT_EQ(t, statfs_at(TOP, &st), 0);
		KTEST_EXPECT_EQ(t, st.f_ffree, 1);
		KTEST_EXPECT_EQ(t, do_mkdirat(AT_FDCWD, TOP "/d", 0700), 0);
		KTEST_EXPECT_EQ(t, inode_at(TOP)->i_nlink, 3);
		KTEST_EXPECT_EQ(t, statfs_at(TOP, &st), 0);
		KTEST_EXPECT_EQ(t, st.f_ffree, 0);
	}
	struct file *none = filp_open(TOP "/g", O_CREAT | O_RDWR, 0600);
	KTEST_EXPECT_EQ(t, IS_ERR(none) ? PTR_ERR(none) : 0, -ENOSPC);
	if (!IS_ERR(none))
		fput(none);

	{
		BorrowedMm mm;
		KTEST_ASSERT(t, mm.ok());
		long a = (long)vm_mmap(file, 0, 2 * HPS, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
		KTEST_ASSERT(t, a > 0);
		KTEST_EXPECT_EQ(t, a & (long)(HPS - 1), 0);
		/* The shared mapping reserves two pages of the mount and sizes the file. */
		KTEST_EXPECT_EQ(t, inode->i_size, (loff_t)(2 * HPS));
		KTEST_EXPECT_EQ(t, h->resv_huge_pages, 2);
		KTEST_EXPECT_EQ(t, statfs_at(TOP, &st), 0);
		KTEST_EXPECT_EQ(t, st.f_bfree, 2);

		KTEST_EXPECT_EQ(t, write_word((unsigned long)a, 0x1234), 0);
		KTEST_EXPECT_EQ(t, write_word((unsigned long)a + HPS + 8, 0x5678), 0);
		KTEST_EXPECT_EQ(t, inode->i_mapping->nrpages, 2);
		KTEST_EXPECT_EQ(t, inode->i_blocks, 2 * HPS / 512);
		KTEST_EXPECT_EQ(t, h->free_huge_pages, BOOT_PAGES - 2);
		KTEST_EXPECT_EQ(t, vm_munmap((unsigned long)a, 2 * HPS), 0);

		/* The pages stay with the file: read() sees what was written, across the huge-page boundary too. */
		static const struct {
			loff_t pos;
			unsigned long want;
		} reads[] = { { 0, 0x1234 }, { (loff_t)HPS + 8, 0x5678 }, { (loff_t)HPS - 4, 0x0000000000000000UL },
			      { (loff_t)HPS + 4, 0x0000567800000000UL } };
		for (const auto &r : reads) {
			unsigned long got = ~0UL;
			const int n = kernel_read(file, r.pos, (char *)&got, sizeof(got));
			if (n != (int)sizeof(got) || got != r.want)
				ktest_fail(t, __FILE__, __LINE__, "read at %#llx: %d bytes, %#lx; expected %#lx",
					   (unsigned long long)r.pos, n, got, r.want);
		}
		unsigned long tail[2] = { 1, 1 };
		KTEST_EXPECT_EQ(t, kernel_read(file, (loff_t)(2 * HPS) - 8, (char *)tail, sizeof(tail)), 8);
		KTEST_EXPECT_EQ(t, tail[0], 0UL);
		KTEST_EXPECT_EQ(t, kernel_read(file, (loff_t)(2 * HPS), (char *)tail, sizeof(tail)), 0);
		/* A hole (the file grown past its pages) reads as zeros; a bad buffer gives -EFAULT. */
		KTEST_EXPECT_EQ(t, vfs_truncate(&file->f_path, (loff_t)(3 * HPS)), 0);
		tail[0] = tail[1] = 1;
		KTEST_EXPECT_EQ(t, kernel_read(file, (loff_t)(3 * HPS) - 16, (char *)tail, sizeof(tail)), 16);
		KTEST_EXPECT(t, tail[0] == 0 && tail[1] == 0);
		KTEST_EXPECT_EQ(t, inode->i_mapping->nrpages, 2);
		loff_t pos = 0;
		KTEST_EXPECT_EQ(t, vfs_read(file, (char __user *)PAGE_SIZE, 8, &pos), -EFAULT);
		KTEST_EXPECT_EQ(t, vfs_truncate(&file->f_path, (loff_t)(2 * HPS)), 0);

		/* A new mapping sees it too. */
		a = (long)vm_mmap(file, 0, 2 * HPS, PROT_READ, MAP_SHARED, 0);
		KTEST_ASSERT(t, a > 0);
		KTEST_EXPECT_EQ(t, read_word((unsigned long)a), 0x1234);
		KTEST_EXPECT_EQ(t, read_word((unsigned long)a + HPS + 8), 0x5678);

		/* Truncation through the VFS: whole huge pages only; it unmaps and frees what is cut. */
		KTEST_EXPECT_EQ(t, vfs_truncate(&file->f_path, (loff_t)HPS / 2), -EINVAL);
		KTEST_EXPECT_EQ(t, vfs_truncate(&file->f_path, (loff_t)HPS), 0);
		KTEST_EXPECT_EQ(t, inode->i_size, (loff_t)HPS);
		KTEST_EXPECT_EQ(t, inode->i_mapping->nrpages, 1);
		KTEST_EXPECT_EQ(t, inode->i_blocks, HPS / 512);
		KTEST_EXPECT_EQ(t, h->free_huge_pages, BOOT_PAGES - 1);
		KTEST_EXPECT_EQ(t, statfs_at(TOP, &st), 0);
		KTEST_EXPECT_EQ(t, st.f_bfree, 3);
		KTEST_EXPECT_EQ(t, read_word((unsigned long)a), 0x1234);
		KTEST_EXPECT_EQ(t, read_word((unsigned long)a + HPS + 8), -EFAULT);
		KTEST_EXPECT_EQ(t, vm_munmap((unsigned long)a, 2 * HPS), 0);
	}
	/* An open file keeps the mount busy. */
	KTEST_EXPECT_EQ(t, umnt(), -EBUSY);
	fput(file);
	settle();

	/* Removing the names gives the inodes back. */
	{
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, do_unlinkat(AT_FDCWD, TOP "/f"), 0);
		KTEST_EXPECT_EQ(t, do_rmdir(AT_FDCWD, TOP "/d"), 0);
	}
	KTEST_EXPECT_EQ(t, inode_at(TOP)->i_nlink, 2);
	KTEST_EXPECT_EQ(t, statfs_at(TOP, &st), 0);
	KTEST_EXPECT_EQ(t, st.f_ffree, 2);
	KTEST_EXPECT_EQ(t, st.f_bfree, 4);
	KTEST_EXPECT_EQ(t, h->free_huge_pages, BOOT_PAGES);
	KTEST_EXPECT_EQ(t, umnt(), 0);
	leaks.verify(t, h);
}

/* Files left on a mount go with its unmount, pages and reservations included. */
void unmount_with_files(struct ktest *t)
{
	NEED_POOL(t, h);
	leak_check leaks;

	KTEST_ASSERT(t, mnt("size=4M") == 0);
	struct file *file = filp_open(TOP "/kept", O_CREAT | O_RDWR, 0600);
	KTEST_ASSERT(t, !IS_ERR(file));
	KTEST_EXPECT_EQ(t, hugetlbfs_fallocate(file, 0, 0, (loff_t)(2 * HPS)), 0);
	/* The mount's two pages are taken: a third is refused. */
	KTEST_EXPECT_EQ(t, hugetlbfs_fallocate(file, 0, 0, (loff_t)(3 * HPS)), -ENOSPC);
	KTEST_EXPECT_EQ(t, h->free_huge_pages, BOOT_PAGES - 2);
	fput(file);
	settle();
	KTEST_EXPECT_EQ(t, umnt(), 0);
	leaks.verify(t, h);
}

/* The unnamed files of the internal mounts: one mount per pool, names shown as deleted. */
void internal_files(struct ktest *t)
{
	NEED_POOL(t, h);
	leak_check leaks;
	struct hstate *p;
	struct user_struct *user;
	char buf[64];

	for_each_hstate(p) {
		struct vfsmount *m = hugetlbfs_vfsmount[hstate_index(p)];

		KTEST_ASSERT(t, m);
		KTEST_EXPECT_EQ(t, m->mnt_sb->s_blocksize, huge_page_size(p));
		KTEST_EXPECT_EQ(t, m->mnt_sb->s_magic, HUGETLBFS_MAGIC);
	}

	const struct {
		const char *name;
		int creat_flags;
		unsigned int iflags;
	} cases[] = {
		{ "anon_hugepage", HUGETLB_ANONHUGE_INODE, 0 },
		{ "SYSV00000001", HUGETLB_SHMFS_INODE, IFL_PRIVATE },
	};
	for (const auto &c : cases) {
		struct file *file = hugetlb_file_setup(c.name, HPS, 0, &user, c.creat_flags, 0);

		KTEST_ASSERT(t, !IS_ERR(file));
		/* The suite's thread may lock memory: nobody is charged. */
		KTEST_CASE_EQ(t, c.name, user, (struct user_struct *)nullptr);
		KTEST_CASE_EQ(t, c.name, file->f_path.mnt, hugetlbfs_vfsmount[hstate_index(h)]);
		KTEST_CASE_EQ(t, c.name, file->f_mode & (FM_READ | FM_WRITE), FM_READ | FM_WRITE);
		struct inode *inode = file_inode(file);
		KTEST_CASE_EQ(t, c.name, inode->i_nlink, 0);
		KTEST_CASE_EQ(t, c.name, inode->i_size, (loff_t)HPS);
		KTEST_CASE_EQ(t, c.name, inode->i_flags & IFL_PRIVATE, c.iflags);
		KTEST_CASE_EQ(t, c.name, h->resv_huge_pages, 1);
		char want[64];
		snprintf(want, sizeof(want), "/%s (deleted)", c.name);
		char *name = d_path(&file->f_path, buf, sizeof(buf));
		KTEST_ASSERT(t, !IS_ERR(name));
		KTEST_EXPECT_STREQ(t, name, want);
		hugetlb_file_put(file);
		KTEST_CASE_EQ(t, c.name, h->resv_huge_pages, 0);
	}
	/* A pool that does not exist, and a reservation the pool cannot give. */
	KTEST_EXPECT_EQ(t, PTR_ERR(hugetlb_file_setup("x", HPS, 0, &user, HUGETLB_ANONHUGE_INODE, 25)),
			-ENODEV);
	KTEST_EXPECT_EQ(t, PTR_ERR(hugetlb_file_setup("x", (BOOT_PAGES + 1) * HPS, 0, &user,
						      HUGETLB_ANONHUGE_INODE, 0)),
			-ENOMEM);
	leaks.verify(t, h);
}

/*
 * A SysV huge segment made by a task that may not lock memory and is not in
 * the configured group is charged to its user against the locked-memory
 * limit (with a deprecation warning, once per boot); the segment's owner
 * gives the charge back when the segment goes, as shm does.
 */
void shm_charge(struct ktest *t)
{
	NEED_POOL(t, h);
	leak_check leaks;
	const int saved_group = sysctl_hugetlb_shm_group;
	struct rlimit *lim = &current->signal->rlim[RLIMIT_MEMLOCK];
	const struct rlimit saved_lim = *lim;
	struct cred *cred = prepare_creds();
	KTEST_ASSERT(t, cred);
	cap_lower(&cred->cap_effective, CAP_IPC_LOCK);
	const struct cred *old = override_creds(cred);
	struct user_struct *me = current_user();
	const unsigned long locked = me->locked_shm;
	const int my_group = (int)from_kgid(&init_user_ns, current_fsgid());
	static const struct {
		const char *name;
		bool in_group;
		unsigned long limit, size;
		long ret;
		bool charged;
	} cases[] = {
		{ "within the limit", false, 2 * HPS, HPS, 0, true },
		{ "up to the limit", false, 2 * HPS, 2 * HPS, 0, true },
		{ "beyond the limit", false, HPS, 2 * HPS, -EPERM, false },
		{ "in the group", true, 0, HPS, 0, false },
	};

	for (const auto &c : cases) {
		struct user_struct *user = (struct user_struct *)1;

		sysctl_hugetlb_shm_group = c.in_group ? my_group : my_group + 4242;
		lim->rlim_cur = c.limit;
		struct file *file = hugetlb_file_setup("SYSV00000002", c.size, 0, &user, HUGETLB_SHMFS_INODE, 0);
		KTEST_CASE_EQ(t, c.name, IS_ERR(file) ? PTR_ERR(file) : 0, c.ret);
		KTEST_CASE_EQ(t, c.name, user, c.charged ? me : nullptr);
		KTEST_CASE_EQ(t, c.name, me->locked_shm, locked + (c.charged ? c.size / PAGE_SIZE : 0));
		if (IS_ERR(file))
			continue;
		hugetlb_file_put(file);
		if (user)
			user_shm_unlock(c.size, user);
		KTEST_CASE_EQ(t, c.name, me->locked_shm, locked);
	}
	revert_creds(old);
	put_cred(cred);
	*lim = saved_lim;
	sysctl_hugetlb_shm_group = saved_group;
	leaks.verify(t, h);
}

int hugetlbfs_suite_init(void)
{
	return ktest_vfs::make_dir(TOP);
}

constinit const struct ktest_case hugetlbfs_cases[] = {
	KTEST_CASE(mount_options),
	KTEST_CASE(files_map_truncate),
	KTEST_CASE(unmount_with_files),
	KTEST_CASE(internal_files),
};

} // namespace

[[gnu::used, gnu::retain, gnu::section("ktest_suites"), gnu::aligned(8)]]
constinit static const struct ktest_suite hugetlbfs_suite = {
	"hugetlbfs", hugetlbfs_cases, sizeof(hugetlbfs_cases) / sizeof(hugetlbfs_cases[0]),
	hugetlbfs_suite_init,
};

/* In a boot of its own: the charge warns by design. */
KTEST_SUITE(hugetlbfs_shm, KTEST_CASE(shm_charge));
