/*
 * The mount system calls, propagation and mount namespaces in the running
 * kernel, on a small file system of the suite's own (directories a, b, c)
 * mounted below /vfs_mc. Requests go through sys_mount with kernel strings;
 * every case ends with no fixture super block alive and the namespace's
 * mount count where it started.
 */
#include <varno/ktest.h>
#include <varno/fdtable.h>
#include <varno/nsproxy.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/dcache.h>
#include <varno/mount.h>
#include <varno/mnt_namespace.h>
#include <varno/proc_ns.h>
#include <varno/fs_struct.h>
#include <varno/namei.h>
#include <varno/libfs.h>
#include <varno/sched.h>
#include <varno/rcupdate.h>
#include <varno/workqueue.h>
#include <varno/user_namespace.h>
#include <varno/slab.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/kthread.h>
#include <varno/completion.h>
#include <varno/seq_file.h>
#include <varno/kdev_t.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/fs_name_calls.h>
#include "ktest_user_page.h"
#include "ktest_child.h"
#include "ktest_vfs.h"
#include "../../fs/mount.h"
#include "../../fs/pnode.h"

namespace {

using ktest_vfs::settle;

using ktest_user::KernelAccess;

#define MC_MAGIC 0x6d63746d
#define TOP "/vfs_mc"

/* ---- The fixture file system: a root with directories a, b and c ---- */

atomic_t mc_supers;

constinit const struct inode_operations mc_dir_iops = {
	.lookup = simple_lookup,
};

int mc_fill(struct super_block *sb, void *, int)
{
	static const struct tree_descr files[] = { { "", nullptr, 0 } };
	static const char *const dirs[] = { "a", "b", "c" };
	int err;

	atomic_inc(&mc_supers);
	err = simple_fill_super(sb, MC_MAGIC, files);
	if (err)
		return err;
	return ktest_vfs::add_dirs(sb, dirs, &mc_dir_iops);
}

struct dentry *mc_mount(struct file_system_type *type, int flags, const char *, void *data)
{
	return mount_nodev(type, flags, data, mc_fill);
}

void mc_kill(struct super_block *sb)
{
	kill_litter_super(sb);
	atomic_dec(&mc_supers);
}

struct file_system_type mc_type = {
	.name = "mctest",
	.mount = mc_mount,
	.kill_sb = mc_kill,
};

/* The same file system with one super block shared by every mount. */
struct dentry *mc_mount_single(struct file_system_type *type, int flags, const char *, void *data)
{
	return mount_single(type, flags, data, mc_fill);
}

struct file_system_type mc_single_type = {
	.name = "mcsingle",
	.mount = mc_mount_single,
	.kill_sb = mc_kill,
};

/* ---- Helpers ---- */

long mnt(const char *dev, const char *dir, const char *type, unsigned long flags, const char *data = nullptr)
{
	KernelAccess ka;
	return sys_mount((char *)dev, (char *)dir, (char *)type, flags, (void *)data);
}

long umnt(const char *dir, int flags = 0)
{
	KernelAccess ka;
	return sys_umount((char *)dir, flags);
}

/* The mount at name (no reference kept), and whether name is its root. */
struct mount *mount_at(const char *name, bool *is_root = nullptr)
{
	struct path p;

	if (kern_path(name, LK_FOLLOW, &p))
		return nullptr;
	if (is_root)
		*is_root = p.dentry == p.mnt->mnt_root;
	path_put(&p);
	return real_mount(p.mnt);
}

/* Whether something is mounted on top of name's directory in the tree seen from here. */
bool mounted_at(const char *name)
{
	bool is_root = false;
	struct mount *m = mount_at(name, &is_root);

	return m && is_root && m->mnt.mnt_sb->s_magic == MC_MAGIC &&
	       m->mnt_mountpoint->d_sb->s_magic != 0 && mnt_has_parent(m);
}

struct leak_check {
	int supers;
	unsigned int mounts;

	leak_check()
	{
		settle();
		supers = atomic_read(&mc_supers);
		mounts = current_mnt_ns()->mounts;
	}

	void verify(struct ktest *t)
	{
		settle();
		KTEST_EXPECT_EQ(t, atomic_read(&mc_supers), supers);
		KTEST_EXPECT_EQ(t, current_mnt_ns()->mounts, mounts);
		KTEST_EXPECT_EQ(t, current_mnt_ns()->pending_mounts, 0);
	}
};

int mc_init(void)
{
	static const char *const dirs[] = { TOP, TOP "/p", TOP "/q", TOP "/r", TOP "/s" };
	int err = register_filesystem(&mc_type);

	if (err && err != -EBUSY)
		return err;
	err = register_filesystem(&mc_single_type);
	if (err && err != -EBUSY)
		return err;
	for (const char *d : dirs) {
		err = ktest_vfs::make_dir(d);
		if (err)
			return err;
	}
	return 0;
}

/* ---- The flag word ---- */

void mount_flag_word(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned long flags;
		int mnt_flags;		/* the user-settable bits of the new mount */
		int sb_rdonly;
	} cases[] = {
		{ "none", 0, MNT_RELATIME, 0 },
		{ "rdonly", MS_RDONLY, MNT_RELATIME | MNT_READONLY, 1 },
		{ "nosuid nodev noexec", MS_NOSUID | MS_NODEV | MS_NOEXEC,
		  MNT_RELATIME | MNT_NOSUID | MNT_NODEV | MNT_NOEXEC, 0 },
		{ "noatime", MS_NOATIME, MNT_NOATIME, 0 },
		{ "nodiratime", MS_NODIRATIME, MNT_RELATIME | MNT_NODIRATIME, 0 },
		{ "strictatime", MS_STRICTATIME, 0, 0 },
		{ "strictatime beats noatime", MS_STRICTATIME | MS_NOATIME, 0, 0 },
		{ "magic in the top half", MS_MGC_VAL | MS_NOSUID, MNT_RELATIME | MNT_NOSUID, 0 },
	};
	leak_check leaks;

	for (const auto &c : cases) {
		long err = mnt("mc", TOP "/p", "mctest", c.flags);

		KTEST_CASE_EQ(t, c.name, err, 0);
		if (err)
			continue;
		struct mount *m = mount_at(TOP "/p");
		KTEST_CASE_EQ(t, c.name, m->mnt.mnt_flags & MNT_USER_SETTABLE_MASK, c.mnt_flags);
		KTEST_CASE_EQ(t, c.name, !!(m->mnt.mnt_sb->s_flags & SB_RDONLY), c.sb_rdonly);
		KTEST_CASE_EQ(t, c.name, umnt(TOP "/p"), 0);
	}

	/* The 32-bit form carries the same request. */
	{
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, compat_sys_mount("mc", TOP "/p", "mctest", MS_RDONLY, nullptr), 0);
	}
	KTEST_EXPECT(t, mount_at(TOP "/p")->mnt.mnt_flags & MNT_READONLY);
	KTEST_EXPECT_EQ(t, umnt(TOP "/p"), 0);

	/* Requests that fail before anything is mounted. */
	KTEST_EXPECT_EQ(t, mnt("mc", TOP "/p", nullptr, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, mnt("mc", TOP "/p", "no-such-type", 0), -ENODEV);
	KTEST_EXPECT_EQ(t, mnt("mc", TOP "/missing", "mctest", 0), -ENOENT);
	leaks.verify(t);
}

/* Remounting keeps or replaces the atime rule, and what is locked stays. */
void remount_rules(struct ktest *t)
{
	leak_check leaks;
	struct mount *m;

	KTEST_ASSERT(t, mnt("mc", TOP "/p", "mctest", MS_NOATIME | MS_NOSUID) == 0);
	m = mount_at(TOP "/p");

	/* Without an atime flag the mount keeps noatime. */
	KTEST_EXPECT_EQ(t, mnt(nullptr, TOP "/p", nullptr, MS_REMOUNT | MS_BIND | MS_NODEV), 0);
	KTEST_EXPECT_EQ(t, m->mnt.mnt_flags & MNT_USER_SETTABLE_MASK, MNT_NOATIME | MNT_NODEV);
	/* strictatime drops it. */
	KTEST_EXPECT_EQ(t, mnt(nullptr, TOP "/p", nullptr, MS_REMOUNT | MS_BIND | MS_STRICTATIME), 0);
	KTEST_EXPECT_EQ(t, m->mnt.mnt_flags & MNT_USER_SETTABLE_MASK, 0);
	/* A bind remount to read-only changes the mount, not the super block. */
	KTEST_EXPECT_EQ(t, mnt(nullptr, TOP "/p", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY), 0);
	KTEST_EXPECT(t, m->mnt.mnt_flags & MNT_READONLY);
	KTEST_EXPECT(t, !(m->mnt.mnt_sb->s_flags & SB_RDONLY));
	/* A plain remount changes the super block. */
	KTEST_EXPECT_EQ(t, mnt(nullptr, TOP "/p", nullptr, MS_REMOUNT | MS_RDONLY), 0);
	KTEST_EXPECT(t, m->mnt.mnt_sb->s_flags & SB_RDONLY);
	KTEST_EXPECT_EQ(t, mnt(nullptr, TOP "/p", nullptr, MS_REMOUNT), 0);
	KTEST_EXPECT(t, !(m->mnt.mnt_sb->s_flags & SB_RDONLY));
	KTEST_EXPECT(t, !(m->mnt.mnt_flags & MNT_READONLY));

	/* Locked bits refuse loosening: -EPERM, nothing changed. */
	static const struct {
		const char *name;
		int lock;
		unsigned long flags;
	} locked[] = {
		{ "lock-readonly", MNT_LOCK_READONLY | MNT_READONLY, MS_REMOUNT | MS_BIND },
		{ "lock-nosuid", MNT_LOCK_NOSUID | MNT_NOSUID, MS_REMOUNT | MS_BIND | MS_RDONLY },
		{ "lock-atime", MNT_LOCK_ATIME | MNT_RELATIME, MS_REMOUNT | MS_BIND | MS_NOATIME },
	};
	for (const auto &c : locked) {
		int saved = m->mnt.mnt_flags;

		m->mnt.mnt_flags |= c.lock;
		KTEST_CASE_EQ(t, c.name, mnt(nullptr, TOP "/p", nullptr, c.flags), -EPERM);
		KTEST_CASE_EQ(t, c.name, m->mnt.mnt_flags, saved | c.lock);
		m->mnt.mnt_flags = saved;
	}
	/* Only the root of a mount can be remounted. */
	KTEST_EXPECT_EQ(t, mnt(nullptr, TOP "/p/a", nullptr, MS_REMOUNT | MS_BIND), -EINVAL);

	KTEST_EXPECT_EQ(t, umnt(TOP "/p"), 0);
	leaks.verify(t);
}

int umount_begins;

void count_umount_begin(struct super_block *)
{
	umount_begins++;
}

/* The fixture's operations with an umount_begin; static: the super block may outlive the case's frame. */
constinit struct super_operations mc_force_sops = {};

/*
 * umount(2) follows a final symbolic link unless told not to, when it then
 * names the link itself (no mount's root); a forced request lets the file
 * system give up its stuck work first, and a plain one does not.
 */
void umount_follows_links_and_begins_forced_unmounts(struct ktest *t)
{
	leak_check leaks;

	KTEST_ASSERT(t, mnt("mc", TOP "/p", "mctest", 0) == 0);
	{
		KernelAccess ka;
		KTEST_ASSERT(t, sys_symlink("p", TOP "/lnk") == 0);
	}
	KTEST_EXPECT_EQ(t, umnt(TOP "/lnk", UMOUNT_NOFOLLOW), -EINVAL);
	KTEST_EXPECT(t, mount_at(TOP "/p")->mnt.mnt_sb->s_magic == MC_MAGIC);
	KTEST_EXPECT_EQ(t, umnt(TOP "/lnk"), 0);
	KTEST_EXPECT(t, mount_at(TOP "/p")->mnt.mnt_sb->s_magic != MC_MAGIC);
	{
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, sys_unlink(TOP "/lnk"), 0);
	}

	mc_force_sops = simple_super_operations;
	mc_force_sops.umount_begin = count_umount_begin;
	umount_begins = 0;
	for (int force = 0; force <= 1; force++) {
		KTEST_ASSERT(t, mnt("mc", TOP "/p", "mctest", 0) == 0);
		mount_at(TOP "/p")->mnt.mnt_sb->s_op = &mc_force_sops;
		KTEST_EXPECT_EQ(t, umnt(TOP "/p", force ? MNT_FORCE : 0), 0);
		KTEST_EXPECT_EQ(t, umount_begins, force);
	}
	leaks.verify(t);
}

/* Binds, recursive binds, moves and their refusals. */
void bind_and_move(struct ktest *t)
{
	leak_check leaks;
	struct mount *m, *b;

	KTEST_ASSERT(t, mnt("mc", TOP "/p", "mctest", 0) == 0);
	KTEST_ASSERT(t, mnt("mc", TOP "/p/a", "mctest", 0) == 0);
	m = mount_at(TOP "/p");

	/* A plain bind shows the directory, not what is mounted below it. */
	KTEST_EXPECT_EQ(t, mnt(TOP "/p", TOP "/q", nullptr, MS_BIND), 0);
	b = mount_at(TOP "/q");
	KTEST_EXPECT(t, b != m && b->mnt.mnt_sb == m->mnt.mnt_sb);
	KTEST_EXPECT(t, list_empty(&b->mnt_mounts));
	KTEST_EXPECT_EQ(t, umnt(TOP "/q"), 0);

	/* A recursive bind copies the mount on a as well. */
	KTEST_EXPECT_EQ(t, mnt(TOP "/p", TOP "/q", nullptr, MS_BIND | MS_REC), 0);
	KTEST_EXPECT(t, mounted_at(TOP "/q/a"));
	KTEST_EXPECT(t, mount_at(TOP "/q/a") != mount_at(TOP "/p/a"));

	/* A bind of a subdirectory shows it as the root. */
	KTEST_EXPECT_EQ(t, mnt(TOP "/p/b", TOP "/r", nullptr, MS_BIND), 0);
	KTEST_EXPECT(t, mount_at(TOP "/r")->mnt.mnt_root->d_parent == m->mnt.mnt_root);

	/* Moving: r goes to s; below itself it cannot go; a root has nowhere to come from. */
	KTEST_EXPECT_EQ(t, mnt(TOP "/r", TOP "/s", nullptr, MS_MOVE), 0);
	KTEST_EXPECT(t, !mounted_at(TOP "/r"));
	KTEST_EXPECT(t, mount_at(TOP "/s")->mnt.mnt_sb == m->mnt.mnt_sb);
	KTEST_EXPECT_EQ(t, mnt(TOP "/q", TOP "/q/b", nullptr, MS_MOVE), -ELOOP);
	KTEST_EXPECT_EQ(t, mnt(TOP "/q/a", TOP "/q/a/b", nullptr, MS_MOVE), -ELOOP);
	KTEST_EXPECT_EQ(t, mnt("/", TOP "/r", nullptr, MS_MOVE), -EINVAL);
	KTEST_EXPECT_EQ(t, mnt(TOP "/p/b", TOP "/r", nullptr, MS_MOVE), -EINVAL);
	KTEST_EXPECT_EQ(t, mnt("", TOP "/r", nullptr, MS_MOVE), -EINVAL);
	KTEST_EXPECT_EQ(t, mnt(nullptr, TOP "/r", nullptr, MS_BIND), -EINVAL);

	/* Unbindable refuses a bind; a recursive bind of its parent leaves it out. */
	KTEST_EXPECT_EQ(t, mnt(nullptr, TOP "/p/a", nullptr, MS_UNBINDABLE), 0);
	KTEST_EXPECT_EQ(t, mnt(TOP "/p/a", TOP "/r", nullptr, MS_BIND), -EINVAL);
	KTEST_EXPECT_EQ(t, mnt(TOP "/p", TOP "/r", nullptr, MS_BIND | MS_REC), 0);
	KTEST_EXPECT(t, !mounted_at(TOP "/r/a"));
	/* A plain bind refuses a subtree with a locked child. */
	mount_at(TOP "/p/a")->mnt.mnt_flags |= MNT_LOCKED;
	KTEST_EXPECT_EQ(t, mnt(TOP "/p", TOP "/r/b", nullptr, MS_BIND), -EINVAL);
	mount_at(TOP "/p/a")->mnt.mnt_flags &= ~MNT_LOCKED;

	static const char *const undo1[] = { TOP "/r", TOP "/s", TOP "/q/a", TOP "/q", TOP "/p/a", TOP "/p" };
	for (const char *d : undo1)
		KTEST_CASE_EQ(t, d, umnt(d), 0);
	leaks.verify(t);
}

void change_type_requests(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned long flags;
		const char *where;
		long result;
	} cases[] = {
		{ "two types", MS_SHARED | MS_SLAVE, TOP "/p", -EINVAL },
		{ "a type and another bit", MS_PRIVATE | MS_RDONLY, TOP "/p", -EINVAL },
		{ "recursive and silent are allowed", MS_PRIVATE | MS_REC | MS_SILENT, TOP "/p", 0 },
		{ "not a mount's root", MS_SHARED, TOP "/p/a", -EINVAL },
		{ "shared", MS_SHARED, TOP "/p", 0 },
		{ "slave of nothing", MS_SLAVE, TOP "/p", 0 },
		{ "unbindable", MS_UNBINDABLE, TOP "/p", 0 },
	};
	leak_check leaks;
	struct mount *m;

	KTEST_ASSERT(t, mnt("mc", TOP "/p", "mctest", 0) == 0);
	m = mount_at(TOP "/p");
	for (const auto &c : cases)
		KTEST_CASE_EQ(t, c.name, mnt(nullptr, c.where, nullptr, c.flags), c.result);
	/* The last member of a group made a slave of nothing ends private, its id released. */
	KTEST_EXPECT(t, IS_MNT_UNBINDABLE(m));
	KTEST_EXPECT_EQ(t, m->mnt_group_id, 0);
	KTEST_EXPECT(t, !m->mnt_master);
	KTEST_EXPECT_EQ(t, umnt(TOP "/p"), 0);
	leaks.verify(t);
}

/* The mount in ns showing the same directory of the same super block as m. */
struct mount *same_place_in(struct mnt_namespace *ns, struct mount *m)
{
	struct mount *c;

	list_for_each_entry(c, &ns->list, mnt_list)
		if (c->mnt.mnt_root == m->mnt.mnt_root && c->mnt.mnt_sb == m->mnt.mnt_sb)
			return c;
	return nullptr;
}

/*
 * A mount the caller reaches but that is not in its namespace (one of
 * another namespace, or one already unmounted) keeps its propagation: the
 * caller's right to mount covers its own namespace only.
 */
void change_type_outside_the_namespace(struct ktest *t)
{
	leak_check leaks;
	struct path saved_root, held;
	struct mnt_namespace *copy;

	KTEST_ASSERT(t, mnt("mc", TOP "/p", "mctest", 0) == 0);
	KTEST_ASSERT(t, mnt("mc", TOP "/r", "mctest", 0) == 0);
	copy = copy_mnt_ns(0x00020000, current_mnt_ns(), &init_user_ns, nullptr);
	KTEST_ASSERT(t, !IS_ERR(copy));
	struct mount *theirs = same_place_in(copy, mount_at(TOP "/p"));
	KTEST_ASSERT(t, theirs != nullptr);
	KTEST_ASSERT(t, kern_path(TOP "/r", LK_FOLLOW, &held) == 0);
	KTEST_EXPECT_EQ(t, umnt(TOP "/r", MNT_DETACH), 0);
	struct mount *detached = real_mount(held.mnt);
	KTEST_EXPECT(t, !detached->mnt_ns);

	static const struct {
		const char *name;
		unsigned long flags;
	} cases[] = {
		{ "shared", MS_SHARED },
		{ "shared, recursive", MS_SHARED | MS_REC },
		{ "unbindable", MS_UNBINDABLE },
	};
	get_fs_root(current->fs, &saved_root);
	struct mount *const where[] = { theirs, detached };
	for (struct mount *w : where) {
		struct path r = { &w->mnt, w->mnt.mnt_root };

		set_fs_root(current->fs, &r);
		for (const auto &c : cases) {
			KTEST_CASE_EQ(t, c.name, mnt(nullptr, "/", nullptr, c.flags), -EINVAL);
			KTEST_CASE_EQ(t, c.name, w->mnt.mnt_flags & (MNT_SHARED | MNT_UNBINDABLE), 0);
			KTEST_CASE_EQ(t, c.name, w->mnt_group_id, 0);
		}
	}
	set_fs_root(current->fs, &saved_root);
	path_put(&saved_root);
	path_put(&held);
	put_mnt_ns(copy);
	KTEST_EXPECT_EQ(t, umnt(TOP "/p"), 0);
	leaks.verify(t);
}

/* Option pages: at most a page, ending where the user address space ends, last byte 0. */
void option_pages(struct ktest *t)
{
	ktest_user::UserPage up;
	char *opts;

	KTEST_ASSERT(t, up.ok());
	memset(up.page(), 'x', 4096);
	up.limit_at_end();
	opts = (char *)copy_mount_options(up.at(4096 - 10));
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(opts));
	KTEST_EXPECT_EQ(t, strlen(opts), 10);
	kfree(opts);
	KTEST_EXPECT_EQ(t, PTR_ERR(copy_mount_options(up.end())), -EFAULT);
	KTEST_EXPECT(t, copy_mount_options(nullptr) == nullptr);

	up.kernel_limit();
	opts = (char *)copy_mount_options(up.at(0));
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(opts));
	KTEST_EXPECT_EQ(t, opts[4095], 'x');
	kfree(opts);

	/* The mount request terminates a full page of options itself. */
	leak_check leaks;
	{
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, do_mount("mc", TOP "/p", "mctest", 0, up.page()), 0);
	}
	KTEST_EXPECT_EQ(t, up.page()[4095], 0);
	KTEST_EXPECT_EQ(t, up.page()[4094], 'x');
	KTEST_EXPECT_EQ(t, umnt(TOP "/p"), 0);
	leaks.verify(t);
}

/*
 * The option page a 32-bit mount hands to a file system: file systems named
 * "ncpfs" and "nfs4" (none is built in; the case registers stand-ins that
 * keep the page and refuse the mount) get their records in the native layout.
 */
char compat_seen[128];

struct dentry *compat_keep_data(struct file_system_type *, int, const char *, void *data)
{
	if (data)
		memcpy(compat_seen, data, sizeof(compat_seen));
	return (struct dentry *)ERR_PTR(-EPROTO);
}

struct file_system_type compat_ncp_type = { .name = "ncpfs", .mount = compat_keep_data };
struct file_system_type compat_nfs4_type = { .name = "nfs4", .mount = compat_keep_data };

template <typename T>
T seen_at(unsigned int off)
{
	T v;
	memcpy(&v, compat_seen + off, sizeof(v));
	return v;
}

template <typename T>
void put_at(char *page, unsigned int off, T v)
{
	memcpy(page + off, &v, sizeof(v));
}

long compat_mount_with(const char *type, const char *data)
{
	KernelAccess ka;
	memset(compat_seen, 0xee, sizeof(compat_seen));
	return compat_sys_mount("dev", TOP "/p", type, 0, data);
}

void compat_mount_widens_option_records(struct ktest *t)
{
	/* A whole page: the mount copies up to one from the address it is given. */
	static char in[4096];

	KTEST_ASSERT(t, register_filesystem(&compat_ncp_type) == 0);
	if (register_filesystem(&compat_nfs4_type)) {
		unregister_filesystem(&compat_ncp_type);
		KTEST_ASSERT(t, false);
	}

	/* nfs4 version 1: the strings, the address and the flavour list move out to 64-bit pointers. */
	memset(in, 0, sizeof(in));
	for (int i = 0; i < 10; i++)
		put_at<s32>(in, 4 * i, i == 0 ? 1 : 100 + i);
	for (unsigned int i = 0; i < 3; i++) {
		put_at<u32>(in, 40 + 8 * i, 10 + i);
		put_at<u32>(in, 44 + 8 * i, 0xc0000000u + i);
	}
	put_at<s32>(in, 64, 16);
	put_at<u32>(in, 68, 0xd0000000u);
	put_at<s32>(in, 72, 6);
	put_at<s32>(in, 76, 2);
	put_at<u32>(in, 80, 0xe0000000u);
	KTEST_EXPECT_EQ(t, compat_mount_with("nfs4", in), -EPROTO);
	for (int i = 1; i < 10; i++)
		KTEST_EXPECT_EQ(t, seen_at<s32>(4 * i), 100 + i);
	for (unsigned int i = 0; i < 3; i++) {
		KTEST_EXPECT_EQ(t, seen_at<u32>(40 + 16 * i), 10 + i);
		KTEST_EXPECT_EQ(t, seen_at<u64>(48 + 16 * i), 0xc0000000ull + i);
	}
	KTEST_EXPECT_EQ(t, seen_at<s32>(88), 16);
	KTEST_EXPECT_EQ(t, seen_at<u64>(96), 0xd0000000ull);
	KTEST_EXPECT_EQ(t, seen_at<s32>(104), 6);
	KTEST_EXPECT_EQ(t, seen_at<s32>(108), 2);
	KTEST_EXPECT_EQ(t, seen_at<u64>(112), 0xe0000000ull);

	/* Another nfs4 version is left as it came. */
	put_at<s32>(in, 0, 2);
	KTEST_EXPECT_EQ(t, compat_mount_with("nfs4", in), -EPROTO);
	KTEST_EXPECT_EQ(t, memcmp(compat_seen, in, sizeof(compat_seen)), 0);

	/* ncpfs version 3: the 16-bit ids and modes widen, what lies between stays. */
	memset(in, 0, sizeof(in));
	put_at<s32>(in, 0, 3);
	put_at<u32>(in, 4, 7);
	put_at<u16>(in, 8, 0xfffe);
	put_at<s32>(in, 12, 4321);
	memcpy(in + 16, "volume", 7);
	put_at<u32>(in, 36, 50);
	put_at<u32>(in, 40, 5);
	put_at<u32>(in, 44, 0x11);
	put_at<u16>(in, 48, 1000);
	put_at<u16>(in, 50, 1001);
	put_at<u16>(in, 52, 0644);
	put_at<u16>(in, 54, 0755);
	KTEST_EXPECT_EQ(t, compat_mount_with("ncpfs", in), -EPROTO);
	KTEST_EXPECT_EQ(t, seen_at<u32>(4), 7);
	KTEST_EXPECT_EQ(t, seen_at<u32>(8), 0xfffe);
	KTEST_EXPECT_EQ(t, seen_at<s32>(12), 4321);
	KTEST_EXPECT_EQ(t, memcmp(compat_seen + 16, "volume", 7), 0);
	KTEST_EXPECT_EQ(t, seen_at<u32>(36), 50);
	KTEST_EXPECT_EQ(t, seen_at<u32>(40), 5);
	KTEST_EXPECT_EQ(t, seen_at<u32>(44), 0x11);
	KTEST_EXPECT_EQ(t, seen_at<u32>(48), 1000);
	KTEST_EXPECT_EQ(t, seen_at<u32>(52), 1001);
	KTEST_EXPECT_EQ(t, seen_at<u32>(56), 0644);
	KTEST_EXPECT_EQ(t, seen_at<u32>(60), 0755);

	/* ncpfs version 4: longs widen to 64 bits, the watchdog's process id with its sign. */
	memset(in, 0, sizeof(in));
	put_at<s32>(in, 0, 4);
	for (unsigned int i = 1; i < 11; i++)
		put_at<u32>(in, 4 * i, 200 + i);
	put_at<s32>(in, 12, -5);
	KTEST_EXPECT_EQ(t, compat_mount_with("ncpfs", in), -EPROTO);
	KTEST_EXPECT_EQ(t, seen_at<u64>(8), 201);
	KTEST_EXPECT_EQ(t, seen_at<u64>(16), 202);
	KTEST_EXPECT_EQ(t, seen_at<s64>(24), -5);
	KTEST_EXPECT_EQ(t, seen_at<u32>(32), 204);
	KTEST_EXPECT_EQ(t, seen_at<u32>(36), 205);
	KTEST_EXPECT_EQ(t, seen_at<u32>(40), 206);
	KTEST_EXPECT_EQ(t, seen_at<u64>(48), 207);
	KTEST_EXPECT_EQ(t, seen_at<u64>(56), 208);
	KTEST_EXPECT_EQ(t, seen_at<u64>(64), 209);
	KTEST_EXPECT_EQ(t, seen_at<u64>(72), 210);

	unregister_filesystem(&compat_nfs4_type);
	unregister_filesystem(&compat_ncp_type);
}

/* pivot_root into a new root: the old root appears at put_old. */
void pivot_root_swaps(struct ktest *t)
{
	leak_check leaks;
	struct path saved_root, saved_pwd, r;
	struct mount *old_root, *new_root;

	KTEST_ASSERT(t, mnt("mc", TOP "/r", "mctest", 0) == 0);
	KTEST_ASSERT(t, mnt("mc", TOP "/r/a", "mctest", 0) == 0);
	KTEST_ASSERT(t, mnt("mc", TOP "/r/c", "mctest", 0) == 0);
	old_root = mount_at(TOP "/r");
	new_root = mount_at(TOP "/r/a");

	get_fs_root(current->fs, &saved_root);
	get_fs_pwd(current->fs, &saved_pwd);
	KTEST_ASSERT(t, kern_path(TOP "/r", LK_FOLLOW, &r) == 0);
	set_fs_root(current->fs, &r);
	set_fs_pwd(current->fs, &r);
	path_put(&r);

	{
		KernelAccess ka;
		static const struct {
			const char *new_root, *put_old;
			long result;
		} refused[] = {
			{ "/", "/", -EBUSY },		/* the current root itself */
			{ "/a", "/b", -EBUSY },		/* put_old on the current root's mount */
			{ "/a", "/c", -EINVAL },	/* put_old not reachable from the new root */
			{ "/a/b", "/a/b", -EINVAL },	/* the new root is not a mount's root */
			{ "/a", "/missing", -ENOENT },
		};
		for (const auto &c : refused)
			KTEST_CASE_EQ(t, c.put_old, sys_pivot_root(c.new_root, c.put_old), c.result);
		KTEST_EXPECT_EQ(t, sys_pivot_root("/a", "/a/b"), 0);
	}
	/* The new root is where the old one was; the old one sits on its b. */
	get_fs_root(current->fs, &r);
	KTEST_EXPECT(t, r.mnt == &new_root->mnt && r.dentry == new_root->mnt.mnt_root);
	path_put(&r);
	KTEST_EXPECT(t, old_root->mnt_parent == new_root);
	KTEST_EXPECT_EQ(t, strcmp((const char *)old_root->mnt_mountpoint->d_name.name, "b"), 0);
	KTEST_EXPECT(t, new_root->mnt_parent == real_mount(saved_root.mnt));
	KTEST_EXPECT(t, mount_at("/b") == old_root);

	set_fs_root(current->fs, &saved_root);
	set_fs_pwd(current->fs, &saved_pwd);
	path_put(&saved_root);
	path_put(&saved_pwd);
	KTEST_EXPECT(t, mount_at(TOP "/r") == new_root);
	KTEST_EXPECT(t, mount_at(TOP "/r/b") == old_root);
	KTEST_EXPECT(t, mounted_at(TOP "/r/b/c"));
	KTEST_EXPECT_EQ(t, umnt(TOP "/r/b/c"), 0);
	KTEST_EXPECT_EQ(t, umnt(TOP "/r/b"), 0);
	KTEST_EXPECT_EQ(t, umnt(TOP "/r"), 0);
	leaks.verify(t);
}

/* ---- Propagation ---- */

/* A mount under a shared mount appears in its peers and slaves, not the reverse for slaves. */
void peers_and_slaves(struct ktest *t)
{
	leak_check leaks;
	struct mount *p, *q, *r;

	KTEST_ASSERT(t, mnt("mc", TOP "/p", "mctest", 0) == 0);
	KTEST_ASSERT(t, mnt(nullptr, TOP "/p", nullptr, MS_SHARED) == 0);
	KTEST_ASSERT(t, mnt(TOP "/p", TOP "/q", nullptr, MS_BIND) == 0);
	KTEST_ASSERT(t, mnt(TOP "/p", TOP "/r", nullptr, MS_BIND) == 0);
	p = mount_at(TOP "/p");
	q = mount_at(TOP "/q");
	r = mount_at(TOP "/r");
	KTEST_EXPECT(t, p->mnt_group_id != 0);
	KTEST_EXPECT_EQ(t, q->mnt_group_id, p->mnt_group_id);
	KTEST_EXPECT(t, IS_MNT_SHARED(q) && IS_MNT_SHARED(r));

	/* r becomes a slave of the group. */
	KTEST_ASSERT(t, mnt(nullptr, TOP "/r", nullptr, MS_SLAVE) == 0);
	KTEST_EXPECT_EQ(t, r->mnt_group_id, 0);
	KTEST_EXPECT(t, r->mnt_master == p || r->mnt_master == q);
	KTEST_EXPECT(t, !IS_MNT_SHARED(r));

	/* Mounted at p/a: appears at q/a (peer) and r/a (slave). */
	KTEST_ASSERT(t, mnt("mc", TOP "/p/a", "mctest", 0) == 0);
	KTEST_EXPECT(t, mounted_at(TOP "/q/a"));
	KTEST_EXPECT(t, mounted_at(TOP "/r/a"));
	KTEST_EXPECT(t, mount_at(TOP "/q/a")->mnt.mnt_sb == mount_at(TOP "/p/a")->mnt.mnt_sb);
	/* The copies are peers of the new mount, the slave's copy its slave. */
	KTEST_EXPECT(t, mount_at(TOP "/p/a")->mnt_group_id != 0);
	KTEST_EXPECT_EQ(t, mount_at(TOP "/q/a")->mnt_group_id, mount_at(TOP "/p/a")->mnt_group_id);
	KTEST_EXPECT(t, mount_at(TOP "/r/a")->mnt_master != nullptr);

	/* Mounted at q/b: in p/b too, and the slave r/b; mounted at r/c: nowhere else. */
	KTEST_ASSERT(t, mnt("mc", TOP "/q/b", "mctest", 0) == 0);
	KTEST_EXPECT(t, mounted_at(TOP "/p/b"));
	KTEST_EXPECT(t, mounted_at(TOP "/r/b"));
	KTEST_ASSERT(t, mnt("mc", TOP "/r/c", "mctest", 0) == 0);
	KTEST_EXPECT(t, !mounted_at(TOP "/p/c"));
	KTEST_EXPECT(t, !mounted_at(TOP "/q/c"));

	/* Unmounting p/a takes its copies along; unmounting r/c stays in r. */
	KTEST_EXPECT_EQ(t, umnt(TOP "/p/a"), 0);
	KTEST_EXPECT(t, !mounted_at(TOP "/q/a"));
	KTEST_EXPECT(t, !mounted_at(TOP "/r/a"));
	KTEST_EXPECT_EQ(t, umnt(TOP "/r/c"), 0);
	/* The copy at the slave is busy while held: the unmount at the master fails. */
	{
		struct path held;
		KTEST_ASSERT(t, kern_path(TOP "/r/b", LK_FOLLOW, &held) == 0);
		KTEST_EXPECT_EQ(t, umnt(TOP "/p/b"), -EBUSY);
		path_put(&held);
	}
	KTEST_EXPECT_EQ(t, umnt(TOP "/p/b"), 0);
	KTEST_EXPECT(t, !mounted_at(TOP "/q/b"));
	KTEST_EXPECT(t, !mounted_at(TOP "/r/b"));

	/* A private mount leaves the group: mounts at p no longer reach it. */
	KTEST_ASSERT(t, mnt(nullptr, TOP "/q", nullptr, MS_PRIVATE) == 0);
	KTEST_EXPECT_EQ(t, q->mnt_group_id, 0);
	KTEST_ASSERT(t, mnt("mc", TOP "/p/a", "mctest", 0) == 0);
	KTEST_EXPECT(t, !mounted_at(TOP "/q/a"));
	KTEST_EXPECT(t, mounted_at(TOP "/r/a"));
	KTEST_EXPECT_EQ(t, umnt(TOP "/p/a"), 0);

	/* A shared mount refuses a tree holding an unbindable mount moved onto it. */
	KTEST_ASSERT(t, mnt("mc", TOP "/s", "mctest", 0) == 0);
	KTEST_ASSERT(t, mnt(nullptr, TOP "/s", nullptr, MS_UNBINDABLE) == 0);
	KTEST_EXPECT_EQ(t, mnt(TOP "/s", TOP "/p/c", nullptr, MS_MOVE), -EINVAL);
	KTEST_EXPECT_EQ(t, mnt(TOP "/s", TOP "/q/c", nullptr, MS_BIND), -EINVAL);
	KTEST_EXPECT_EQ(t, umnt(TOP "/s"), 0);

	/* The last of a group made private frees its id for the next group. */
	int id = p->mnt_group_id;
	KTEST_EXPECT_EQ(t, umnt(TOP "/r"), 0);
	KTEST_EXPECT_EQ(t, umnt(TOP "/q"), 0);
	KTEST_ASSERT(t, mnt(nullptr, TOP "/p", nullptr, MS_PRIVATE) == 0);
	KTEST_EXPECT_EQ(t, p->mnt_group_id, 0);
	KTEST_ASSERT(t, mnt(nullptr, TOP "/p", nullptr, MS_SHARED) == 0);
	KTEST_EXPECT_EQ(t, p->mnt_group_id, id);
	KTEST_EXPECT_EQ(t, umnt(TOP "/p"), 0);
	leaks.verify(t);
}

/* A peer showing a subdirectory gets no copy of a mount outside it; a slave of a slave does. */
void subdirectory_peers_and_slave_chains(struct ktest *t)
{
	leak_check leaks;

	KTEST_ASSERT(t, mnt("mc", TOP "/p", "mctest", 0) == 0);
	KTEST_ASSERT(t, mnt(nullptr, TOP "/p", nullptr, MS_SHARED) == 0);
	/* q shows p's a only. */
	KTEST_ASSERT(t, mnt(TOP "/p/a", TOP "/q", nullptr, MS_BIND) == 0);
	/* r is a slave of p's group, s a slave of r's own group. */
	KTEST_ASSERT(t, mnt(TOP "/p", TOP "/r", nullptr, MS_BIND) == 0);
	KTEST_ASSERT(t, mnt(nullptr, TOP "/r", nullptr, MS_SLAVE) == 0);
	KTEST_ASSERT(t, mnt(nullptr, TOP "/r", nullptr, MS_SHARED) == 0);
	KTEST_ASSERT(t, mnt(TOP "/r", TOP "/s", nullptr, MS_BIND) == 0);
	KTEST_ASSERT(t, mnt(nullptr, TOP "/s", nullptr, MS_SLAVE) == 0);

	KTEST_ASSERT(t, mnt("mc", TOP "/p/b", "mctest", 0) == 0);
	KTEST_EXPECT(t, !mounted_at(TOP "/q/b"));
	KTEST_EXPECT(t, mounted_at(TOP "/r/b"));
	KTEST_EXPECT(t, mounted_at(TOP "/s/b"));
	/* The copy in s is a slave of the copy in r, which is a slave of p/b's group. */
	struct mount *pb = mount_at(TOP "/p/b"), *rb = mount_at(TOP "/r/b"), *sb = mount_at(TOP "/s/b");
	KTEST_EXPECT(t, rb->mnt_master == pb);
	KTEST_EXPECT(t, sb->mnt_master == rb);
	KTEST_EXPECT(t, IS_MNT_SHARED(rb));

	KTEST_EXPECT_EQ(t, umnt(TOP "/p/b"), 0);
	KTEST_EXPECT(t, !mounted_at(TOP "/r/b"));
	KTEST_EXPECT(t, !mounted_at(TOP "/s/b"));
	static const char *const undo2[] = { TOP "/s", TOP "/r", TOP "/q", TOP "/p" };
	for (const char *d : undo2)
		KTEST_CASE_EQ(t, d, umnt(d), 0);
	leaks.verify(t);
}

/*
 * An unmount reaching a copy with a mount on its root takes the copy, and
 * the mount on top moves down onto the copy's place; a copy with a mount
 * elsewhere inside it stays.
 */
void unmount_through_toppers(struct ktest *t)
{
	leak_check leaks;
	struct mount *q, *copy, *top;

	KTEST_ASSERT(t, mnt("mc", TOP "/p", "mctest", 0) == 0);
	KTEST_ASSERT(t, mnt(nullptr, TOP "/p", nullptr, MS_SHARED) == 0);
	KTEST_ASSERT(t, mnt(TOP "/p", TOP "/q", nullptr, MS_BIND) == 0);
	q = mount_at(TOP "/q");

	/* The copy on q/a gets a private mount on its root. */
	KTEST_ASSERT(t, mnt("mc", TOP "/p/a", "mctest", 0) == 0);
	copy = mount_at(TOP "/q/a");
	KTEST_ASSERT(t, copy->mnt_parent == q);
	KTEST_ASSERT(t, mnt(nullptr, TOP "/q/a", nullptr, MS_PRIVATE) == 0);
	KTEST_ASSERT(t, mnt("mc", TOP "/q/a", "mctest", 0) == 0);
	top = mount_at(TOP "/q/a");
	KTEST_EXPECT(t, top->mnt_parent == copy);

	/* The topper's reference on the copy does not make the unmount busy. */
	KTEST_EXPECT_EQ(t, umnt(TOP "/p/a"), 0);
	KTEST_EXPECT(t, !mounted_at(TOP "/p/a"));
	KTEST_EXPECT(t, mount_at(TOP "/q/a") == top);
	KTEST_EXPECT(t, top->mnt_parent == q);
	KTEST_EXPECT_EQ(t, strcmp((const char *)top->mnt_mountpoint->d_name.name, "a"), 0);
	KTEST_EXPECT_EQ(t, umnt(TOP "/q/a"), 0);
	KTEST_EXPECT(t, !mounted_at(TOP "/q/a"));

	/* A mount inside the copy, not on its root, keeps the copy mounted. */
	KTEST_ASSERT(t, mnt("mc", TOP "/p/a", "mctest", 0) == 0);
	copy = mount_at(TOP "/q/a");
	KTEST_ASSERT(t, mnt(nullptr, TOP "/q/a", nullptr, MS_PRIVATE) == 0);
	KTEST_ASSERT(t, mnt("mc", TOP "/q/a/b", "mctest", 0) == 0);
	KTEST_EXPECT_EQ(t, umnt(TOP "/p/a"), 0);
	KTEST_EXPECT(t, !mounted_at(TOP "/p/a"));
	KTEST_EXPECT(t, mount_at(TOP "/q/a") == copy);
	KTEST_EXPECT(t, mounted_at(TOP "/q/a/b"));

	static const char *const undo[] = { TOP "/q/a/b", TOP "/q/a", TOP "/q", TOP "/p" };
	for (const char *d : undo)
		KTEST_CASE_EQ(t, d, umnt(d), 0);
	leaks.verify(t);
}

/*
 * An automount below a shared mount takes its parent's flags but not its
 * peer group: it gets a group of its own, which its copy at the parent's peer
 * joins. Nor does it keep a write-hold that a read-only switch of the parent
 * had set at that moment (writers to it would wait for ever).
 */
void automount_below_a_shared_mount(struct ktest *t)
{
	leak_check leaks;
	struct file_system_type *type = get_fs_type("mctest");
	struct mount *p, *a, *copy;
	struct vfsmount *m;
	struct path where;

	KTEST_ASSERT(t, type);
	KTEST_ASSERT(t, mnt("mc", TOP "/p", "mctest", 0) == 0);
	KTEST_ASSERT(t, mnt(nullptr, TOP "/p", nullptr, MS_SHARED) == 0);
	KTEST_ASSERT(t, mnt(TOP "/p", TOP "/q", nullptr, MS_BIND) == 0);
	p = mount_at(TOP "/p");

	/* What an automount method hands over: a new mount with the walk's reference too. */
	m = vfs_kern_mount(type, 0, "mc", nullptr);
	put_filesystem(type);
	KTEST_ASSERT(t, !IS_ERR(m));
	mntget(m);
	KTEST_ASSERT(t, kern_path(TOP "/p/a", 0, &where) == 0);
	lock_mount_hash();
	p->mnt.mnt_flags |= MNT_WRITE_HOLD;
	unlock_mount_hash();
	KTEST_EXPECT_EQ(t, finish_automount(m, &where), 0);
	lock_mount_hash();
	p->mnt.mnt_flags &= ~MNT_WRITE_HOLD;
	unlock_mount_hash();
	path_put(&where);
	mntput(m);

	a = mount_at(TOP "/p/a");
	copy = mount_at(TOP "/q/a");
	KTEST_ASSERT(t, a == real_mount(m));
	KTEST_EXPECT(t, a->mnt.mnt_flags & MNT_SHRINKABLE);
	KTEST_EXPECT(t, !(a->mnt.mnt_flags & MNT_WRITE_HOLD));
	KTEST_EXPECT(t, IS_MNT_SHARED(a));
	KTEST_EXPECT(t, a->mnt_group_id != 0 && a->mnt_group_id != p->mnt_group_id);
	KTEST_ASSERT(t, copy->mnt_parent == mount_at(TOP "/q"));
	KTEST_EXPECT_EQ(t, copy->mnt_group_id, a->mnt_group_id);
	KTEST_EXPECT(t, !(copy->mnt.mnt_flags & MNT_WRITE_HOLD));
	/* Writers to it go through (with the hold left on, they would wait for ever). */
	if (!(a->mnt.mnt_flags & MNT_WRITE_HOLD)) {
		KTEST_EXPECT_EQ(t, mnt_want_write(&a->mnt), 0);
		mnt_drop_write(&a->mnt);
	}

	static const char *const undo[] = { TOP "/p/a", TOP "/q", TOP "/p" };
	for (const char *d : undo)
		KTEST_CASE_EQ(t, d, umnt(d), 0);
	KTEST_EXPECT(t, !mounted_at(TOP "/q/a"));
	leaks.verify(t);
}

/*
 * A copy that propagation cannot place (the receiving namespace is at its
 * mount limit) fails the whole mount: no copy stays, no namespace keeps a
 * reservation, the master the copy was made for loses its mark, and the
 * mountpoint records go with the last mount on them.
 */
void propagation_refused_by_a_full_namespace(struct ktest *t)
{
	leak_check leaks;
	struct mnt_namespace *ns = current_mnt_ns(), *copy;
	int saved_max = sysctl_mount_max;
	struct path a;

	KTEST_ASSERT(t, mnt("mc", TOP "/p", "mctest", 0) == 0);
	KTEST_ASSERT(t, mnt(nullptr, TOP "/p", nullptr, MS_SHARED) == 0);
	KTEST_ASSERT(t, mnt("mc", TOP "/r", "mctest", 0) == 0);
	copy = copy_mnt_ns(0x00020000, ns, &init_user_ns, nullptr);
	KTEST_ASSERT(t, !IS_ERR(copy));
	struct mount *p = mount_at(TOP "/p"), *theirs = same_place_in(copy, p);
	KTEST_ASSERT(t, theirs && theirs->mnt_group_id == p->mnt_group_id);
	/* Their p receives as a slave of ours, so the copy for it marks our p. */
	down_write(&namespace_sem);
	lock_mount_hash();
	change_mnt_propagation(theirs, MS_SLAVE);
	unlock_mount_hash();
	namespace_unlock();
	KTEST_ASSERT(t, theirs->mnt_master == p);

	/* Ours has room for one more, the copy (one mount more than ours) none. */
	KTEST_EXPECT_EQ(t, umnt(TOP "/r"), 0);
	unsigned int copy_mounts = copy->mounts, our_mounts = ns->mounts;
	KTEST_ASSERT(t, copy_mounts == our_mounts + 1);
	sysctl_mount_max = (int)copy_mounts;
	KTEST_EXPECT_EQ(t, mnt("mc", TOP "/p/a", "mctest", 0), -ENOSPC);
	sysctl_mount_max = saved_max;

	KTEST_EXPECT(t, !mounted_at(TOP "/p/a"));
	KTEST_EXPECT(t, list_empty(&theirs->mnt_mounts));
	KTEST_EXPECT_EQ(t, copy->mounts, copy_mounts);
	KTEST_EXPECT_EQ(t, copy->pending_mounts, 0);
	KTEST_EXPECT_EQ(t, ns->mounts, our_mounts);
	KTEST_EXPECT(t, !IS_MNT_MARKED(p) && !IS_MNT_MARKED(theirs));
	KTEST_ASSERT(t, kern_path(TOP "/p/a", 0, &a) == 0);
	KTEST_EXPECT(t, !d_mountpoint(a.dentry));
	path_put(&a);

	/* With room again the mount reaches the slave. */
	KTEST_ASSERT(t, mnt("mc", TOP "/p/a", "mctest", 0) == 0);
	KTEST_EXPECT_EQ(t, copy->mounts, copy_mounts + 1);
	KTEST_EXPECT(t, !list_empty(&theirs->mnt_mounts));
	KTEST_EXPECT(t, !IS_MNT_MARKED(p));
	KTEST_EXPECT_EQ(t, umnt(TOP "/p/a"), 0);
	KTEST_EXPECT(t, list_empty(&theirs->mnt_mounts));

	put_mnt_ns(copy);
	KTEST_EXPECT_EQ(t, umnt(TOP "/p"), 0);
	leaks.verify(t);
}

/* A lazy unmount with a file open: the copies go too, the file keeps the super block alive. */
void lazy_unmount_with_open_file(struct ktest *t)
{
	leak_check leaks;
	struct path a;
	struct file *f;

	KTEST_ASSERT(t, mnt("mc", TOP "/p", "mctest", 0) == 0);
	KTEST_ASSERT(t, mnt(nullptr, TOP "/p", nullptr, MS_SHARED) == 0);
	KTEST_ASSERT(t, mnt(TOP "/p", TOP "/q", nullptr, MS_BIND) == 0);
	KTEST_ASSERT(t, mnt("mc", TOP "/p/a", "mctest", 0) == 0);
	KTEST_ASSERT(t, mounted_at(TOP "/q/a"));

	KTEST_ASSERT(t, kern_path(TOP "/q/a/b", LK_FOLLOW, &a) == 0);
	f = dentry_open(&a, O_RDONLY, current_cred());
	path_put(&a);
	KTEST_ASSERT(t, !IS_ERR(f));
	int supers = atomic_read(&mc_supers);

	/* Busy through the copy: a plain unmount refuses, a lazy one goes. */
	KTEST_EXPECT_EQ(t, umnt(TOP "/p/a"), -EBUSY);
	KTEST_EXPECT_EQ(t, umnt(TOP "/p/a", MNT_DETACH), 0);
	KTEST_EXPECT(t, !mounted_at(TOP "/p/a"));
	KTEST_EXPECT(t, !mounted_at(TOP "/q/a"));
	settle();
	KTEST_EXPECT_EQ(t, atomic_read(&mc_supers), supers);
	KTEST_EXPECT(t, !is_mounted(f->f_path.mnt));
	KTEST_EXPECT(t, f->f_path.dentry->d_sb->s_root != nullptr);
	fput(f);
	settle();
	KTEST_EXPECT_EQ(t, atomic_read(&mc_supers), supers - 1);

	KTEST_EXPECT_EQ(t, umnt(TOP "/q"), 0);
	KTEST_EXPECT_EQ(t, umnt(TOP "/p"), 0);
	leaks.verify(t);
}

/* ---- Mount namespaces and nsfs ---- */

int count_list(struct mnt_namespace *ns)
{
	struct mount *m;
	int n = 0;

	list_for_each_entry(m, &ns->list, mnt_list)
		n++;
	return n;
}

/* A copied namespace sees the same tree; shared mounts stay peers across, private do not. */
void copy_of_a_namespace(struct ktest *t)
{
	leak_check leaks;
	struct mnt_namespace *ns = current_mnt_ns(), *copy;
	struct mount *m, *c;

	KTEST_ASSERT(t, mnt("mc", TOP "/p", "mctest", 0) == 0);
	KTEST_ASSERT(t, mnt(nullptr, TOP "/p", nullptr, MS_SHARED) == 0);
	KTEST_ASSERT(t, mnt("mc", TOP "/q", "mctest", 0) == 0);

	/* Without the new-namespace flag the same one comes back. */
	int before = atomic_read(&ns->count);
	copy = copy_mnt_ns(0, ns, &init_user_ns, nullptr);
	KTEST_EXPECT(t, copy == ns);
	KTEST_EXPECT_EQ(t, atomic_read(&ns->count), before + 1);
	put_mnt_ns(copy);

	copy = copy_mnt_ns(0x00020000, ns, &init_user_ns, nullptr);
	KTEST_ASSERT(t, !IS_ERR(copy));
	KTEST_EXPECT(t, copy != ns);
	KTEST_EXPECT(t, copy->seq > ns->seq);
	KTEST_EXPECT_EQ(t, copy->mounts, ns->mounts);
	KTEST_EXPECT_EQ(t, count_list(copy), (int)ns->mounts);
	KTEST_EXPECT(t, copy->ns.ops == &mntns_operations);
	KTEST_EXPECT(t, copy->ns.inum != ns->ns.inum);

	/* Mount for mount, the same roots in the same order, each owned by the copy. */
	c = copy->root;
	for (m = ns->root; m && c; m = next_mnt(m, ns->root), c = next_mnt(c, copy->root)) {
		KTEST_EXPECT(t, m->mnt.mnt_root == c->mnt.mnt_root);
		KTEST_EXPECT(t, c->mnt_ns == copy);
		if (m->mnt.mnt_sb->s_magic != MC_MAGIC)
			continue;
		if (IS_MNT_SHARED(m)) {
			/* Shared mounts stay peers across the namespaces. */
			KTEST_EXPECT_EQ(t, c->mnt_group_id, m->mnt_group_id);
			KTEST_EXPECT(t, IS_MNT_SHARED(c));
			KTEST_EXPECT(t, !list_empty(&c->mnt_share));
		} else {
			KTEST_EXPECT_EQ(t, c->mnt_group_id, 0);
			KTEST_EXPECT(t, list_empty(&c->mnt_share));
			KTEST_EXPECT(t, !c->mnt_master);
		}
	}
	KTEST_EXPECT(t, !m && !c);

	/* A mount on the shared p reaches the copy; one on the private q does not. */
	struct path pp, qp;
	KTEST_ASSERT(t, kern_path(TOP "/p", LK_FOLLOW, &pp) == 0);
	KTEST_ASSERT(t, kern_path(TOP "/q", LK_FOLLOW, &qp) == 0);
	unsigned int copy_mounts = copy->mounts;
	KTEST_ASSERT(t, mnt("mc", TOP "/p/a", "mctest", 0) == 0);
	KTEST_EXPECT_EQ(t, copy->mounts, copy_mounts + 1);
	KTEST_ASSERT(t, mnt("mc", TOP "/q/a", "mctest", 0) == 0);
	KTEST_EXPECT_EQ(t, copy->mounts, copy_mounts + 1);
	int in_copy_on_a = 0;
	list_for_each_entry(c, &copy->list, mnt_list) {
		if (c->mnt_mountpoint->d_sb->s_magic == MC_MAGIC &&
		    !strcmp((const char *)c->mnt_mountpoint->d_name.name, "a"))
			in_copy_on_a++;
	}
	KTEST_EXPECT_EQ(t, in_copy_on_a, 1);
	/* The copy's own root mounts cannot be unmounted from here. */
	path_put(&pp);
	path_put(&qp);

	/* Dropping the copy unmounts its whole tree. */
	put_mnt_ns(copy);
	static const char *const undo3[] = { TOP "/q/a", TOP "/p/a", TOP "/q", TOP "/p" };
	for (const char *d : undo3)
		KTEST_CASE_EQ(t, d, umnt(d), 0);
	leaks.verify(t);
}

/* The namespace file: one dentry per namespace, named by kind and number, bindable. */
void namespace_files(struct ktest *t)
{
	struct mnt_namespace *ns = current_mnt_ns();
	struct path p1, p2;
	char name[64], buf[64];
	char *s;

	KTEST_ASSERT(t, ns_get_path(&p1, current, &mntns_operations) == 0);
	KTEST_ASSERT(t, ns_get_path(&p2, current, &mntns_operations) == 0);
	KTEST_EXPECT(t, p1.dentry == p2.dentry);
	KTEST_EXPECT(t, is_mnt_ns_file(p1.dentry));
	KTEST_EXPECT_EQ(t, d_inode(p1.dentry)->i_ino, ns->ns.inum);
	KTEST_EXPECT_EQ(t, d_inode(p1.dentry)->i_mode, S_IFREG | 0444);
	KTEST_EXPECT_EQ(t, atomic_long_read(&ns->ns.stashed), (long)p1.dentry);
	snprintf(name, sizeof(name), "mnt:[%u]", ns->ns.inum);
	s = d_path(&p1, buf, sizeof(buf));
	KTEST_ASSERT(t, !IS_ERR(s));
	KTEST_EXPECT_EQ(t, strcmp(s, name), 0);
	KTEST_EXPECT_EQ(t, ns_get_name(buf, sizeof(buf), current, &mntns_operations), (int)strlen(name));
	KTEST_EXPECT_EQ(t, strcmp(buf, name), 0);
	path_put(&p2);

	/* The ioctls: no parent for mount namespaces; unknown commands. */
	struct file *f = dentry_open(&p1, O_RDONLY, current_cred());
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, f->f_op->unlocked_ioctl(f, 0xb702, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, f->f_op->unlocked_ioctl(f, 0xb703, 0), -ENOTTY);
	/* The owner: a new descriptor naming the owning user namespace's file. */
	long owner_fd = f->f_op->unlocked_ioctl(f, 0xb701, 0);
	KTEST_EXPECT(t, owner_fd >= 0);
	if (owner_fd >= 0) {
		struct file *owner = fget((unsigned int)owner_fd);
		KTEST_EXPECT(t, owner != nullptr);
		if (owner) {
			KTEST_EXPECT_EQ(t, file_inode(owner)->i_ino, ns->user_ns->ns.inum);
			fput(owner);
		}
		KTEST_EXPECT_EQ(t, sys_close((unsigned int)owner_fd), 0);
	}
	fput(f);
	path_put(&p1);
	settle();

	/* The last reference dropped the dentry and cleared the stash. */
	KTEST_EXPECT_EQ(t, atomic_long_read(&ns->ns.stashed), 0);

}

/* The same file system again on its own root is refused; elsewhere it is one more mount. */
void same_file_system_on_its_root(struct ktest *t)
{
	leak_check leaks;

	KTEST_ASSERT(t, mnt("mc", TOP "/p", "mcsingle", 0) == 0);
	KTEST_EXPECT_EQ(t, mnt("mc", TOP "/p", "mcsingle", 0), -EBUSY);
	KTEST_EXPECT_EQ(t, mnt("mc", TOP "/q", "mcsingle", 0), 0);
	KTEST_EXPECT(t, mount_at(TOP "/q")->mnt.mnt_sb == mount_at(TOP "/p")->mnt.mnt_sb);
	KTEST_EXPECT_EQ(t, mnt("mc", TOP "/p/a", "mcsingle", 0), 0);
	KTEST_EXPECT_EQ(t, umnt(TOP "/p/a"), 0);
	KTEST_EXPECT_EQ(t, umnt(TOP "/q"), 0);
	KTEST_EXPECT_EQ(t, umnt(TOP "/p"), 0);
	leaks.verify(t);
}

/* A name looked up below a detached mount: the super block comes back active and locked. */
void subtree_of_a_detached_mount(struct ktest *t)
{
	leak_check leaks;
	struct file_system_type *type = get_fs_type("mctest");
	struct vfsmount *m;
	struct dentry *d;

	KTEST_ASSERT(t, type);
	m = vfs_kern_mount(type, 0, "mc", nullptr);
	put_filesystem(type);
	KTEST_ASSERT(t, !IS_ERR(m));
	struct super_block *sb = m->mnt_sb;
	int active = atomic_read(&sb->s_active);

	d = mount_subtree(m, "b");
	KTEST_ASSERT(t, !IS_ERR(d));
	KTEST_EXPECT_EQ(t, strcmp((const char *)d->d_name.name, "b"), 0);
	KTEST_EXPECT(t, d->d_sb == sb);
	/* The mount went with its temporary namespace; the caller's active reference stays. */
	settle();
	KTEST_EXPECT_EQ(t, atomic_read(&sb->s_active), active);
	KTEST_EXPECT(t, !down_write_trylock(&sb->s_umount));
	up_write(&sb->s_umount);
	dput(d);
	deactivate_super(sb);

	/* A missing name releases everything. */
	type = get_fs_type("mctest");
	m = vfs_kern_mount(type, 0, "mc", nullptr);
	put_filesystem(type);
	KTEST_ASSERT(t, !IS_ERR(m));
	KTEST_EXPECT_EQ(t, PTR_ERR(mount_subtree(m, "missing")), -ENOENT);
	leaks.verify(t);
}

/* Joining a mount namespace: capabilities, an unshared fs_struct, and the root it leaves. */
void joining_a_namespace(struct ktest *t)
{
	struct mnt_namespace *ns = current_mnt_ns();
	struct fs_struct *fs = current->fs;
	struct path saved_root, saved_pwd, r;

	/* A set of the caller's namespaces of its own to join with (the caller's own set is shared). */
	struct nsproxy *np = create_new_namespaces(0, current, current_user_ns(), fs);
	KTEST_ASSERT(t, !IS_ERR(np));

	get_fs_root(fs, &saved_root);
	get_fs_pwd(fs, &saved_pwd);

	/* Shared with another task: refused. */
	spin_lock(&fs->lock);
	fs->users++;
	int users = fs->users;
	spin_unlock(&fs->lock);
	KTEST_EXPECT(t, users > 1);
	KTEST_EXPECT_EQ(t, mntns_operations.install(np, &ns->ns), -EINVAL);
	spin_lock(&fs->lock);
	fs->users--;
	spin_unlock(&fs->lock);

	/* Without the administration capability: refused before anything else. */
	{
		struct cred *n = prepare_creds();
		KTEST_ASSERT(t, n);
		cap_lower(&n->cap_effective, CAP_SYS_ADMIN);
		const struct cred *old = override_creds(n);
		KTEST_EXPECT_EQ(t, mntns_operations.install(np, &ns->ns), -EPERM);
		revert_creds(old);
		put_cred(n);
	}

	/* With an fs_struct of its own, a task joins and lands on the namespace's root. */
	KTEST_ASSERT(t, unshare_fs_struct() == 0);
	fs = current->fs;
	KTEST_EXPECT_EQ(t, fs->users, 1);
	{
		KTEST_ASSERT(t, kern_path(TOP, LK_FOLLOW, &r) == 0);
		set_fs_root(fs, &r);
		set_fs_pwd(fs, &r);
		path_put(&r);
		KTEST_EXPECT_EQ(t, mntns_operations.install(np, &ns->ns), 0);
		get_fs_root(fs, &r);
		KTEST_EXPECT(t, r.mnt == &ns->root->mnt && r.dentry == ns->root->mnt.mnt_root);
		path_put(&r);
		KTEST_EXPECT(t, np->mnt_ns == ns);
	}
	put_nsproxy(np);
	KTEST_EXPECT(t, mntns_operations.owner(&ns->ns) == &init_user_ns);
	KTEST_EXPECT_EQ(t, strcmp(mntns_operations.name, "mnt"), 0);
	KTEST_EXPECT_EQ(t, mntns_operations.type, 0x00020000);

	set_fs_root(fs, &saved_root);
	set_fs_pwd(fs, &saved_pwd);
	path_put(&saved_root);
	path_put(&saved_pwd);
}

/* Tasks asking for the namespace file at once share one dentry; a loser retries and finds it. */
struct ns_race {
	atomic_t running;
	atomic_t bad;
	atomic_long_t rounds;
	struct completion done;
};

int ns_path_thread(void *arg)
{
	struct ns_race *r = (struct ns_race *)arg;
	struct mnt_namespace *ns = current_mnt_ns();

	for (int i = 0; i < 2000; i++) {
		struct path p;

		if (ns_get_path(&p, current, &mntns_operations)) {
			atomic_inc(&r->bad);
			continue;
		}
		/* While anyone holds it, it is the one published. */
		if (atomic_long_read(&ns->ns.stashed) != (long)p.dentry ||
		    d_inode(p.dentry)->i_private != &ns->ns)
			atomic_inc(&r->bad);
		path_put(&p);
		atomic_long_add(1, &r->rounds);
		if (!(i & 15))
			schedule();
	}
	if (atomic_dec_and_test(&r->running))
		complete(&r->done);
	return 0;
}

void namespace_file_races(struct ktest *t)
{
	static struct ns_race r;
	const int threads = 4;

	atomic_set(&r.running, threads);
	atomic_set(&r.bad, 0);
	atomic_long_set(&r.rounds, 0);
	init_completion(&r.done);
	for (int i = 0; i < threads; i++) {
		if (IS_ERR(kthread_run(ns_path_thread, &r, "ns-path%d", i))) {
			ktest_fail(t, __FILE__, __LINE__, "cannot start ns-path%d", i);
			for (int j = i; j < threads; j++)
				if (atomic_dec_and_test(&r.running))
					complete(&r.done);
			break;
		}
	}
	wait_for_completion(&r.done);
	KTEST_EXPECT_EQ(t, atomic_read(&r.bad), 0);
	KTEST_EXPECT(t, atomic_long_read(&r.rounds) > 0);
	settle();
	KTEST_EXPECT_EQ(t, atomic_long_read(&current_mnt_ns()->ns.stashed), 0);
}

/* ---- The mounts tables ---- */

struct table {
	struct seq_file m = {};
	struct proc_mounts pm = {};

	table(int (*show)(struct seq_file *, struct vfsmount *))
	{
		m.size = 4 * PAGE_SIZE;
		m.buf = (char *)kzalloc(m.size, GFP_KERNEL);
		m.private_ = &pm;
		pm.ns = current_mnt_ns();
		get_fs_root(current->fs, &pm.root);
		pm.show = show;
		pm.cached_event = ~0ULL;
	}
	~table()
	{
		path_put(&pm.root);
		kfree(m.buf);
	}
	/* Reads the rows from pos on, one start/stop per row as short reads do; the rows read. */
	int read(loff_t pos = 0)
	{
		int rows = 0;

		m.count = 0;
		for (;;) {
			void *v = mounts_op.start(&m, &pos);

			if (!v) {
				mounts_op.stop(&m, v);
				break;
			}
			size_t before = m.count;

			/* A skipped row (1) leaves nothing, as the sequential file core drops it. */
			if (mounts_op.show(&m, v) == 0)
				rows++;
			else
				m.count = before;
			mounts_op.next(&m, v, &pos);
			mounts_op.stop(&m, v);
		}
		m.buf[m.count] = 0;
		return rows;
	}
	bool has(const char *row) const { return strstr(m.buf, row) != nullptr; }
};

/* The rows of the three tables, and the iterator's place between reads. */
void mounts_table_rows(struct ktest *t)
{
	leak_check leaks;
	char row[160];

	KTEST_ASSERT(t, mnt("mc", TOP "/p", "mctest", MS_NOSUID | MS_NODEV) == 0);
	KTEST_ASSERT(t, mnt(nullptr, TOP "/p", nullptr, MS_SHARED) == 0);
	KTEST_ASSERT(t, mnt(TOP "/p/a", TOP "/q", nullptr, MS_BIND) == 0);
	KTEST_ASSERT(t, mnt(nullptr, TOP "/q", nullptr, MS_SLAVE) == 0);
	KTEST_ASSERT(t, mnt("my dev", TOP "/s", "mctest", MS_RDONLY | MS_NOATIME) == 0);
	KTEST_ASSERT(t, mnt(nullptr, TOP "/s", nullptr, MS_UNBINDABLE) == 0);
	struct mount *p = mount_at(TOP "/p"), *q = mount_at(TOP "/q"), *s = mount_at(TOP "/s");

	{
		table tb(show_vfsmnt);
		KTEST_EXPECT_EQ(t, tb.read(), (int)current_mnt_ns()->mounts);
		KTEST_EXPECT(t, tb.has("mc " TOP "/p mctest rw,nosuid,nodev,relatime 0 0\n"));
		KTEST_EXPECT(t, tb.has("mc " TOP "/q mctest rw,nosuid,nodev,relatime 0 0\n"));
		/* Blanks in names are escaped. */
		KTEST_EXPECT(t, tb.has("my\\040dev " TOP "/s mctest ro,noatime 0 0\n"));
	}
	{
		table tb(show_mountinfo);
		tb.read();
		struct super_block *sb = p->mnt.mnt_sb;
		snprintf(row, sizeof(row), "%d %d %u:%u / " TOP "/p rw,nosuid,nodev,relatime shared:%d - mctest mc rw\n",
			 p->mnt_id, p->mnt_parent->mnt_id, MAJOR(sb->s_dev), MINOR(sb->s_dev), p->mnt_group_id);
		KTEST_EXPECT(t, tb.has(row));
		snprintf(row, sizeof(row), "%d %d %u:%u /a " TOP "/q rw,nosuid,nodev,relatime master:%d - mctest mc rw\n",
			 q->mnt_id, q->mnt_parent->mnt_id, MAJOR(sb->s_dev), MINOR(sb->s_dev), p->mnt_group_id);
		KTEST_EXPECT(t, tb.has(row));
		snprintf(row, sizeof(row), " / " TOP "/s ro,noatime unbindable - mctest my\\040dev ro\n");
		KTEST_EXPECT(t, tb.has(row));
		KTEST_EXPECT(t, s->mnt.mnt_sb->s_flags & SB_RDONLY);
	}
	{
		table tb(show_vfsstat);
		tb.read();
		KTEST_EXPECT(t, tb.has("device mc mounted on " TOP "/p with fstype mctest\n"));
	}

	/* Rows outside the reader's root are left out. */
	{
		table tb(show_vfsmnt);
		path_put(&tb.pm.root);
		KTEST_ASSERT(t, kern_path(TOP "/p", LK_FOLLOW, &tb.pm.root) == 0);
		KTEST_EXPECT_EQ(t, tb.read(), 1);
		KTEST_EXPECT_EQ(t, strcmp(tb.m.buf, "mc / mctest rw,nosuid,nodev,relatime 0 0\n"), 0);
	}

	/* Between unchanged reads the iterator continues from its cached place. */
	{
		table tb(show_vfsmnt);
		loff_t pos = 0;
		void *first = mounts_op.start(&tb.m, &pos);
		mounts_op.stop(&tb.m, first);
		KTEST_EXPECT(t, first == current_mnt_ns()->list.next);
		pos = 1;
		void *second = mounts_op.start(&tb.m, &pos);
		mounts_op.stop(&tb.m, second);
		KTEST_EXPECT(t, second == current_mnt_ns()->list.next->next);
		KTEST_EXPECT(t, tb.pm.cached_mount == second);
		KTEST_EXPECT_EQ(t, tb.pm.cached_index, 1);
		/* A change of the namespace positions the next read by index from the start. */
		KTEST_ASSERT(t, mnt("mc", TOP "/r", "mctest", 0) == 0);
		pos = 2;
		void *third = mounts_op.start(&tb.m, &pos);
		mounts_op.stop(&tb.m, third);
		KTEST_EXPECT(t, third == current_mnt_ns()->list.next->next->next);
		KTEST_EXPECT_EQ(t, tb.pm.cached_event, current_mnt_ns()->event);
		KTEST_EXPECT_EQ(t, umnt(TOP "/r"), 0);
	}

	/* Option strings kept for display are escaped like names. */
	{
		struct super_block *sb = p->mnt.mnt_sb;
		table tb(show_vfsmnt);

		save_mount_options(sb, (char *)"size=1,a b\\c");
		generic_show_options(&tb.m, p->mnt.mnt_root);
		tb.m.buf[tb.m.count] = 0;
		KTEST_EXPECT_EQ(t, strcmp(tb.m.buf, ",size=1,a\\040b\\134c"), 0);
		replace_mount_options(sb, kstrdup("", GFP_KERNEL));
		tb.m.count = 0;
		generic_show_options(&tb.m, p->mnt.mnt_root);
		KTEST_EXPECT_EQ(t, tb.m.count, 0);
	}

	static const char *const undo_rows[] = { TOP "/s", TOP "/q", TOP "/p" };
	for (const char *d : undo_rows)
		KTEST_CASE_EQ(t, d, umnt(d), 0);
	leaks.verify(t);
}

/* The fixture's operations with a device-name and a statistics writer; static as mc_force_sops. */
constinit struct super_operations mc_stats_sops = {};
int mc_devname_err;

int mc_show_devname(struct seq_file *m, struct dentry *)
{
	if (mc_devname_err)
		return mc_devname_err;
	seq_puts(m, "fsdev");
	return 0;
}

int mc_show_stats(struct seq_file *m, struct dentry *)
{
	seq_puts(m, "stats=1");
	return 0;
}

/*
 * mountstats rows: "device " goes before the file system's own device name
 * as before a plain one, a mount without a name is "no device", and the file
 * system's statistics follow the type after a space; a device-name error
 * ends the row.
 */
void mountstats_rows(struct ktest *t)
{
	leak_check leaks;

	KTEST_ASSERT(t, mnt("mc", TOP "/p", "mctest", 0) == 0);
	struct mount *p = mount_at(TOP "/p");
	struct super_block *sb = p->mnt.mnt_sb;
	const struct super_operations *saved_sops = sb->s_op;

	{
		const char *devname = p->mnt_devname;
		table tb(show_vfsstat);

		p->mnt_devname = nullptr;
		tb.read();
		p->mnt_devname = devname;
		KTEST_EXPECT(t, tb.has("no device mounted on " TOP "/p with fstype mctest\n"));
	}

	mc_stats_sops = *saved_sops;
	mc_stats_sops.show_devname = mc_show_devname;
	mc_stats_sops.show_stats = mc_show_stats;
	sb->s_op = &mc_stats_sops;
	{
		table tb(show_vfsstat);
		tb.read();
		KTEST_EXPECT(t, tb.has("device fsdev mounted on " TOP "/p with fstype mctest stats=1\n"));
	}
	{
		table tb(show_vfsstat);
		mc_devname_err = -ENOMEM;
		tb.m.count = 0;
		KTEST_EXPECT_EQ(t, show_vfsstat(&tb.m, &p->mnt), -ENOMEM);
		mc_devname_err = 0;
	}
	sb->s_op = saved_sops;

	KTEST_EXPECT_EQ(t, umnt(TOP "/p"), 0);
	leaks.verify(t);
}

/*
 * A mount point whose name is longer than a page: no lookup can reach it, but
 * directories renamed one into another can put it there. Its row shows the
 * whole name (the record is formatted again in a larger buffer).
 */
void mounts_table_long_names(struct ktest *t)
{
	constexpr int LEVELS = 18, NAME = 240;
	char from[2 * NAME + 32], to[2 * NAME + 32];
	char *want = (char *)kzalloc(LEVELS * (NAME + 1) + 128, GFP_KERNEL);
	KTEST_ASSERT(t, want);
	leak_check leaks;
	KernelAccess ka;

	/* Level i is a directory named by NAME copies of the letter 'a' + i. */
	auto level = [&](char *out, int i) {
		memset(out, 'a' + i, NAME);
		out[NAME] = 0;
	};
	char li[NAME + 1], lj[NAME + 1];
	level(li, 0);
	snprintf(from, sizeof(from), TOP "/%s", li);
	KTEST_ASSERT(t, sys_mkdir(from, 0755) == 0);
	snprintf(from, sizeof(from), TOP "/%s/m", li);
	KTEST_ASSERT(t, sys_mkdir(from, 0755) == 0);
	KTEST_ASSERT(t, mnt("mc", from, "mctest", 0) == 0);
	for (int i = 1; i < LEVELS; i++) {
		level(li, i);
		level(lj, i - 1);
		snprintf(to, sizeof(to), TOP "/%s", li);
		KTEST_EXPECT_EQ(t, sys_mkdir(to, 0755), 0);
		snprintf(from, sizeof(from), TOP "/%s", lj);
		snprintf(to, sizeof(to), TOP "/%s/%s", li, lj);
		KTEST_EXPECT_EQ(t, sys_rename(from, to), 0);
	}

	char *w = want + sprintf(want, "mc " TOP);
	for (int i = LEVELS - 1; i >= 0; i--) {
		*w++ = '/';
		memset(w, 'a' + i, NAME);
		w += NAME;
	}
	strcpy(w, "/m mctest rw,relatime 0 0\n");
	KTEST_EXPECT(t, strlen(want) > PAGE_SIZE);
	{
		table tb(show_vfsmnt);
		tb.read();
		KTEST_EXPECT(t, tb.has(want));
	}

	/* Blanks, tabs, newlines and backslashes of a mount point are shown in octal. */
	static const char odd[] = TOP "/x y\tz\nw\\v";
	KTEST_ASSERT(t, sys_mkdir(odd, 0755) == 0);
	KTEST_ASSERT(t, mnt("mc", odd, "mctest", 0) == 0);
	{
		table tb(show_vfsmnt);
		tb.read();
		KTEST_EXPECT(t, tb.has("mc " TOP "/x\\040y\\011z\\012w\\134v mctest rw,relatime 0 0\n"));
	}
	{
		table tb(show_mountinfo);
		tb.read();
		KTEST_EXPECT(t, tb.has(" / " TOP "/x\\040y\\011z\\012w\\134v rw,relatime - mctest mc rw\n"));
	}
	KTEST_EXPECT_EQ(t, umnt(odd), 0);
	KTEST_EXPECT_EQ(t, sys_rmdir(odd), 0);

	for (int i = LEVELS - 1; i > 0; i--) {
		level(li, i);
		level(lj, i - 1);
		snprintf(from, sizeof(from), TOP "/%s/%s", li, lj);
		snprintf(to, sizeof(to), TOP "/%s", lj);
		KTEST_EXPECT_EQ(t, sys_rename(from, to), 0);
		snprintf(to, sizeof(to), TOP "/%s", li);
		KTEST_EXPECT_EQ(t, sys_rmdir(to), 0);
	}
	level(li, 0);
	snprintf(from, sizeof(from), TOP "/%s/m", li);
	KTEST_EXPECT_EQ(t, umnt(from), 0);
	KTEST_EXPECT_EQ(t, sys_rmdir(from), 0);
	snprintf(from, sizeof(from), TOP "/%s", li);
	KTEST_EXPECT_EQ(t, sys_rmdir(from), 0);
	kfree(want);
	leaks.verify(t);
}

int mntns_init(void)
{
	return mc_init();
}

const struct ktest_case mountcalls_cases[] = {
	KTEST_CASE(mount_flag_word),
	KTEST_CASE(remount_rules),
	KTEST_CASE(umount_follows_links_and_begins_forced_unmounts),
	KTEST_CASE(bind_and_move),
	KTEST_CASE(change_type_requests),
	KTEST_CASE(change_type_outside_the_namespace),
	KTEST_CASE(same_file_system_on_its_root),
	KTEST_CASE(option_pages),
	KTEST_CASE(compat_mount_widens_option_records),
	KTEST_CASE(pivot_root_swaps),
};

const struct ktest_case propagation_cases[] = {
	KTEST_CASE(peers_and_slaves),
	KTEST_CASE(subdirectory_peers_and_slave_chains),
	KTEST_CASE(lazy_unmount_with_open_file),
	KTEST_CASE(unmount_through_toppers),
	KTEST_CASE(automount_below_a_shared_mount),
	KTEST_CASE(propagation_refused_by_a_full_namespace),
};

/*
 * Removing a name something is mounted on: refused while the caller's
 * namespace has a mount there (a directory for rmdir, a file for unlink);
 * a mount only another namespace has there does not keep the name, and goes
 * with it.
 */
void removing_a_mount_point(struct ktest *t)
{
	leak_check leaks;
	KernelAccess ka;
	struct path dir;

	KTEST_ASSERT(t, sys_mkdir(TOP "/rm", 0755) == 0);
	KTEST_ASSERT(t, sys_mknod(TOP "/rmf", S_IFREG | 0644, 0) == 0);
	KTEST_ASSERT(t, mnt("mc", TOP "/rm", "mctest", 0) == 0);
	KTEST_ASSERT(t, mnt(TOP "/rmf", TOP "/rmf", nullptr, MS_BIND) == 0);
	KTEST_EXPECT_EQ(t, sys_rmdir(TOP "/rm"), -EBUSY);
	KTEST_EXPECT_EQ(t, sys_unlink(TOP "/rmf"), -EBUSY);
	KTEST_EXPECT_EQ(t, sys_unlinkat(AT_FDCWD, TOP "/rm", AT_REMOVEDIR), -EBUSY);
	KTEST_EXPECT(t, mounted_at(TOP "/rm"));
	KTEST_EXPECT_EQ(t, umnt(TOP "/rmf"), 0);
	KTEST_EXPECT_EQ(t, sys_unlink(TOP "/rmf"), 0);

	/* The copy keeps its own mount on the directory after ours goes. */
	struct mnt_namespace *copy = copy_mnt_ns(0x00020000, current_mnt_ns(), &init_user_ns, nullptr);
	KTEST_ASSERT(t, !IS_ERR(copy));
	int in_copy = count_list(copy);
	KTEST_EXPECT_EQ(t, umnt(TOP "/rm"), 0);
	KTEST_ASSERT(t, kern_path(TOP "/rm", 0, &dir) == 0);
	KTEST_EXPECT(t, d_mountpoint(dir.dentry));
	KTEST_EXPECT_EQ(t, sys_rmdir(TOP "/rm"), 0);
	KTEST_EXPECT(t, !d_mountpoint(dir.dentry));
	KTEST_EXPECT_EQ(t, count_list(copy), in_copy - 1);
	/* Nothing can be mounted on it again. */
	KTEST_EXPECT_EQ(t, mnt("mc", TOP "/rm", "mctest", 0), -ENOENT);
	path_put(&dir);
	put_mnt_ns(copy);
	leaks.verify(t);
}

const struct ktest_case mntns_cases[] = {
	KTEST_CASE(copy_of_a_namespace),
	KTEST_CASE(namespace_files),
	KTEST_CASE(namespace_file_races),
	KTEST_CASE(joining_a_namespace),
	KTEST_CASE(mounts_table_rows),
	KTEST_CASE(mountstats_rows),
	KTEST_CASE(subtree_of_a_detached_mount),
	KTEST_CASE(mounts_table_long_names),
	KTEST_CASE(removing_a_mount_point),
};

} // namespace

/* The suites' names have dots, which KTEST_SUITE's identifier cannot carry. */
[[gnu::used, gnu::retain, gnu::section("ktest_suites"), gnu::aligned(8)]]
constinit static const struct ktest_suite vfs_mountcalls_suite = {
	"vfs.mountcalls", mountcalls_cases, sizeof(mountcalls_cases) / sizeof(mountcalls_cases[0]), mc_init,
};
[[gnu::used, gnu::retain, gnu::section("ktest_suites"), gnu::aligned(8)]]
constinit static const struct ktest_suite vfs_propagation_suite = {
	"vfs.propagation", propagation_cases, sizeof(propagation_cases) / sizeof(propagation_cases[0]), mc_init,
};
[[gnu::used, gnu::retain, gnu::section("ktest_suites"), gnu::aligned(8)]]
constinit static const struct ktest_suite vfs_mntns_suite = {
	"vfs.mntns", mntns_cases, sizeof(mntns_cases) / sizeof(mntns_cases[0]), mntns_init,
};
