/*
 * The inode cache in the running kernel, on a small pseudo file system of
 * the suite's own (mounted afresh for each case, so that unmounting checks
 * that every inode went): the get-or-create protocol under contention, the
 * last reference (eviction or caching), the LRU's second chance, lazy
 * timestamps, invalidation, the access-time rules, privilege stripping,
 * the bad inode, anonymous-inode files, inode numbers and link counts, and
 * the set-up of an inode's own mapping.
 */
#include <varno/ktest.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/dcache.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/libfs.h>
#include <varno/anon_inodes.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/kthread.h>
#include <varno/completion.h>
#include <varno/delay.h>
#include <varno/sched.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/pagemap.h>
#include <varno/vmstat.h>
#include <varno/gfp.h>
#include <varno/buffer_head.h>
#include "ktest_vfs.h"
#include "ktest_swapdev.h"
#include "../../fs/internal.h"

namespace {

using ktest_vfs::nr_inodes_now;

#define FIXTURE_MAGIC 0x1a0de5e5

/* What the fixture file system saw. */
struct fixture_log {
	atomic_t evicted;
	atomic_t dirtied;
	atomic_t dirtied_sync;
};
fixture_log fxlog;

void fx_dirty_inode(struct inode *inode, int flags)
{
	atomic_inc(&fxlog.dirtied);
	if (flags & I_DIRTY_SYNC)
		atomic_inc(&fxlog.dirtied_sync);
}

/* When set, the eviction of inode ino stops in evict_inode until released: the inode is freeing and still hashed. */
struct evict_gate {
	unsigned long ino;
	struct completion entered;
	struct completion release;
};
evict_gate *fx_gate;

void fx_evict_inode(struct inode *inode)
{
	evict_gate *gate = __atomic_load_n(&fx_gate, __ATOMIC_ACQUIRE);
	if (gate && inode->i_ino == gate->ino) {
		complete(&gate->entered);
		wait_for_completion(&gate->release);
	}
	atomic_inc(&fxlog.evicted);
	truncate_inode_pages_final(&inode->i_data);
	clear_inode(inode);
}

constinit const struct super_operations fx_sops = {
	.dirty_inode = fx_dirty_inode,
	.evict_inode = fx_evict_inode,
};

struct dentry *fx_mount(struct file_system_type *type, int flags, const char *dev, void *data)
{
	return mount_pseudo_xattr(type, "inodetest:", &fx_sops, nullptr, nullptr, FIXTURE_MAGIC);
}

struct file_system_type fx_type = {
	.name = "inodetest",
	.mount = fx_mount,
	.kill_sb = kill_anon_super,
};

/* One mounted instance of the fixture; unmounting it must leave no inode behind. */
struct fixture {
	struct vfsmount *mnt = nullptr;
	struct super_block *sb = nullptr;
	long inodes_before = 0;

	bool mount()
	{
		memset(&fxlog, 0, sizeof(fxlog));
		inodes_before = nr_inodes_now();
		mnt = kern_mount(&fx_type);
		if (IS_ERR(mnt)) {
			mnt = nullptr;
			return false;
		}
		sb = mnt->mnt_sb;
		return true;
	}

	/* A live, hashed inode with one link, unlocked; the caller holds its reference. */
	struct inode *make(unsigned long ino, umode_t mode = S_IFREG | 0644)
	{
		struct inode *inode = iget_locked(sb, ino);
		if (!inode)
			return nullptr;
		inode->i_mode = mode;
		unlock_new_inode(inode);
		return inode;
	}

	unsigned long lru_count() { return list_lru_count(&sb->s_inode_lru); }

	/* Unmounts and reports whether every inode of the instance was freed. */
	bool unmount()
	{
		kern_unmount(mnt);
		mnt = nullptr;
		return nr_inodes_now() == inodes_before;
	}
};

/* ---- Get-or-create under contention ---- */

struct race {
	struct super_block *sb;
	bool fail_first;      /* the first creator's set-up fails */
	atomic_t creators;
	struct inode *got[4];
	bool saw_marker[4];
	bool failed[4];
	atomic_t finished;
	struct completion done;
};

#define RACE_KEY 77
#define RACE_MARKER ((void *)0x5e7u)

int race_test(struct inode *inode, void *data)
{
	return inode->i_ino == RACE_KEY;
}

int race_set(struct inode *inode, void *data)
{
	inode->i_ino = RACE_KEY;
	return 0;
}

struct race_arg {
	struct race *r;
	int idx;
};
race_arg race_args[4];

int race_thread(void *p)
{
	struct race_arg *a = (struct race_arg *)p;
	struct race *r = a->r;
	struct inode *inode = iget5_locked(r->sb, RACE_KEY, race_test, race_set, nullptr);

	if (inode && (inode->i_state & I_NEW)) {
		int n = atomic_inc_return(&r->creators);
		/* Hold I_NEW long enough for the others to find the inode and wait. */
		msleep(30);
		if (r->fail_first && n == 1) {
			r->failed[a->idx] = true;
			iget_failed(inode);
			inode = nullptr;
		} else {
			inode->i_mode = S_IFREG | 0644;
			inode->i_private = RACE_MARKER;
			unlock_new_inode(inode);
		}
	}
	r->got[a->idx] = inode;
	if (inode) {
		r->saw_marker[a->idx] = inode->i_private == RACE_MARKER && !(inode->i_state & I_NEW);
		/* Keep the reference until every thread has looked. */
	}
	if (atomic_inc_return(&r->finished) == 4)
		complete(&r->done);
	return 0;
}

void iget5_locked_one_creator_others_wait(struct ktest *t)
{
	static const struct {
		bool fail_first;
		int creators;
	} cases[] = {
		{ false, 1 }, /* one creator; the others get its inode once unlocked */
		{ true, 2 },  /* the first set-up fails: a waiter creates a fresh inode */
	};

	for (const auto &c : cases) {
		fixture fx;
		KTEST_ASSERT(t, fx.mount());
		/* One record per case: a finishing thread may still be inside complete(). */
		static struct race records[2];
		struct race &r = records[&c - cases];
		memset(&r, 0, sizeof(r));
		r.sb = fx.sb;
		r.fail_first = c.fail_first;
		init_completion(&r.done);
		for (int i = 0; i < 4; i++) {
			race_args[i] = { &r, i };
			struct task_struct *k = kthread_run(race_thread, &race_args[i], "iget-race%d", i);
			KTEST_ASSERT(t, !IS_ERR(k));
		}
		wait_for_completion(&r.done);

		KTEST_EXPECT_EQ(t, atomic_read(&r.creators), c.creators);
		struct inode *winner = nullptr;
		int failed = 0;
		for (int i = 0; i < 4; i++) {
			if (r.failed[i]) {
				failed++;
				continue;
			}
			KTEST_EXPECT(t, r.got[i] != nullptr);
			KTEST_EXPECT(t, r.saw_marker[i]);
			if (!winner)
				winner = r.got[i];
			KTEST_EXPECT(t, r.got[i] == winner);
		}
		KTEST_EXPECT_EQ(t, failed, c.fail_first ? 1 : 0);
		for (int i = 0; i < 4; i++)
			iput(r.got[i]);
		KTEST_EXPECT(t, fx.unmount());
	}
}

/* A task that drops the last reference, or looks a number up, and says when it is done. */
struct freeing_race {
	struct super_block *sb;
	struct inode *inode;      /* dropped by the first task */
	struct inode *found;      /* what the lookup got */
	struct completion dropped;
	struct completion looked;
};

int drop_thread(void *p)
{
	struct freeing_race *r = (struct freeing_race *)p;
	iput(r->inode);
	complete(&r->dropped);
	return 0;
}

int lookup_thread(void *p)
{
	struct freeing_race *r = (struct freeing_race *)p;
	r->found = ilookup(r->sb, r->inode->i_ino);
	complete(&r->looked);
	return 0;
}

/*
 * An inode being evicted is never handed out: a lookup sleeps until it is
 * gone and then finds what the number names by then, igrab refuses it, and
 * insert_inode_locked may give its number to a new inode meanwhile.
 */
void lookups_wait_for_a_freeing_inode(struct ktest *t)
{
	fixture fx;
	KTEST_ASSERT(t, fx.mount());
	struct inode *old = fx.make(300);
	KTEST_ASSERT(t, old);
	clear_nlink(old);

	static evict_gate gate;
	static struct freeing_race r;
	gate.ino = 300;
	init_completion(&gate.entered);
	init_completion(&gate.release);
	memset(&r, 0, sizeof(r));
	r.sb = fx.sb;
	r.inode = old;
	init_completion(&r.dropped);
	init_completion(&r.looked);
	__atomic_store_n(&fx_gate, &gate, __ATOMIC_RELEASE);
	KTEST_ASSERT(t, !IS_ERR(kthread_run(drop_thread, &r, "iput-freeing")));
	wait_for_completion(&gate.entered);

	KTEST_EXPECT(t, igrab(old) == nullptr);
	KTEST_ASSERT(t, !IS_ERR(kthread_run(lookup_thread, &r, "ilookup-freeing")));
	msleep(30);
	KTEST_EXPECT(t, !completion_done(&r.looked));

	struct inode *fresh = new_inode(fx.sb);
	KTEST_ASSERT(t, fresh);
	fresh->i_ino = 300;
	KTEST_EXPECT_EQ(t, insert_inode_locked(fresh), 0);
	fresh->i_mode = S_IFREG | 0644;
	unlock_new_inode(fresh);

	complete(&gate.release);
	wait_for_completion(&r.dropped);
	wait_for_completion(&r.looked);
	__atomic_store_n(&fx_gate, nullptr, __ATOMIC_RELEASE);
	KTEST_EXPECT_EQ(t, atomic_read(&fxlog.evicted), 1);
	KTEST_EXPECT(t, r.found == fresh);
	iput(r.found);
	iput(fresh);
	KTEST_EXPECT(t, fx.unmount());
}

/* ---- The last reference ---- */

void last_iput_evicts_unlinked_and_caches_linked(struct ktest *t)
{
	static const struct {
		unsigned int nlink;
		bool evicted;
	} cases[] = {
		{ 0, true },
		{ 1, false },
	};

	for (const auto &c : cases) {
		fixture fx;
		KTEST_ASSERT(t, fx.mount());
		struct inode *inode = fx.make(10);
		KTEST_ASSERT(t, inode);
		set_nlink(inode, c.nlink);
		const unsigned long lru_before = fx.lru_count();
		iput(inode);

		KTEST_EXPECT_EQ(t, atomic_read(&fxlog.evicted), c.evicted ? 1 : 0);
		struct inode *again = ilookup(fx.sb, 10);
		if (c.evicted) {
			KTEST_EXPECT(t, again == nullptr);
			KTEST_EXPECT_EQ(t, fx.lru_count(), lru_before);
		} else {
			KTEST_EXPECT(t, again == inode);
			KTEST_EXPECT(t, inode->i_state & I_REFERENCED);
			KTEST_EXPECT_EQ(t, fx.lru_count(), lru_before + 1);
			iput(again);
		}
		KTEST_EXPECT(t, fx.unmount());
	}
}

void lru_prune_gives_a_second_chance_and_keeps_referenced(struct ktest *t)
{
	fixture fx;
	KTEST_ASSERT(t, fx.mount());
	const int n = 8;
	for (int i = 0; i < n; i++) {
		struct inode *inode = fx.make(100 + i);
		KTEST_ASSERT(t, inode);
		iput(inode);
	}
	KTEST_EXPECT_EQ(t, fx.lru_count(), n);
	struct inode *held = ilookup(fx.sb, 103);
	KTEST_ASSERT(t, held);

	struct shrink_control sc = {};
	sc.gfp_mask = GFP_KERNEL;
	/* First visit: every unused inode was used recently and is rotated; the held one leaves. */
	sc.nr_to_scan = n;
	prune_icache_sb(fx.sb, &sc);
	KTEST_EXPECT_EQ(t, atomic_read(&fxlog.evicted), 0);
	KTEST_EXPECT_EQ(t, fx.lru_count(), n - 1);

	/* Second visit: the unused ones go. */
	sc.nr_to_scan = n;
	long freed = prune_icache_sb(fx.sb, &sc);
	KTEST_EXPECT_EQ(t, freed, n - 1);
	KTEST_EXPECT_EQ(t, atomic_read(&fxlog.evicted), n - 1);
	KTEST_EXPECT_EQ(t, fx.lru_count(), 0);
	struct inode *gone = ilookup(fx.sb, 100);
	KTEST_EXPECT(t, gone == nullptr);
	iput(gone);
	struct inode *kept = ilookup(fx.sb, 103);
	KTEST_EXPECT(t, kept == held);
	iput(kept);

	iput(held);
	KTEST_EXPECT_EQ(t, fx.lru_count(), 1);
	KTEST_EXPECT(t, fx.unmount());
}

void lazy_timestamps_written_at_last_iput(struct ktest *t)
{
	fixture fx;
	KTEST_ASSERT(t, fx.mount());
	struct inode *inode = fx.make(20);
	KTEST_ASSERT(t, inode);
	__mark_inode_dirty(inode, I_DIRTY_TIME);
	KTEST_EXPECT_EQ(t, atomic_read(&fxlog.dirtied_sync), 0);
	KTEST_EXPECT_EQ(t, inode->i_state & I_DIRTY_ALL, I_DIRTY_TIME);

	iput(inode);
	/* One extra dirtying round with I_DIRTY_SYNC; the inode stays cached. */
	KTEST_EXPECT_EQ(t, atomic_read(&fxlog.dirtied_sync), 1);
	KTEST_EXPECT(t, !(inode->i_state & I_DIRTY_TIME));
	KTEST_EXPECT(t, inode->i_state & I_DIRTY_SYNC);
	KTEST_EXPECT_EQ(t, atomic_read(&fxlog.evicted), 0);
	KTEST_EXPECT(t, fx.unmount());
}

void invalidate_inodes_leaves_dirty_unless_killed(struct ktest *t)
{
	fixture fx;
	KTEST_ASSERT(t, fx.mount());
	struct inode *dirty = fx.make(30);
	struct inode *clean = fx.make(31);
	KTEST_ASSERT(t, dirty && clean);
	mark_inode_dirty(dirty);
	iput(dirty);
	iput(clean);

	/* The clean one goes; the dirty one is busy. */
	KTEST_EXPECT_EQ(t, invalidate_inodes(fx.sb, false), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&fxlog.evicted), 1);
	struct inode *still = ilookup(fx.sb, 30);
	KTEST_EXPECT(t, still == dirty);
	iput(still);

	invalidate_inodes(fx.sb, true);
	KTEST_EXPECT_EQ(t, atomic_read(&fxlog.evicted), 2);
	struct inode *gone = ilookup(fx.sb, 30);
	KTEST_EXPECT(t, gone == nullptr);
	iput(gone);
	KTEST_EXPECT(t, fx.unmount());
}

/* ---- Access times ---- */

void relatime_and_atime_rules(struct ktest *t)
{
	enum { DIR = 1, NOUID = 2 };
	static const struct {
		const char *what;
		int mnt_flags;
		unsigned long sb_flags;
		unsigned int i_flags;
		int kind;
		long atime_age, mtime_age, ctime_age; /* seconds before now */
		bool update;
	} cases[] = {
		{ "relatime, read recently", MNT_RELATIME, 0, 0, 0, 100, 200, 200, false },
		{ "relatime, a day old", MNT_RELATIME, 0, 0, 0, 86400, 90000, 90000, true },
		{ "relatime, a second short of a day", MNT_RELATIME, 0, 0, 0, 86399, 90000, 90000, false },
		{ "relatime, modified since read", MNT_RELATIME, 0, 0, 0, 100, 50, 200, true },
		{ "relatime, changed when read", MNT_RELATIME, 0, 0, 0, 100, 200, 100, true },
		{ "strict, read recently", 0, 0, 0, 0, 100, 200, 200, true },
		{ "strict, read just now", 0, 0, 0, 0, 0, 200, 200, false },
		{ "read-only file system", 0, SB_RDONLY, 0, 0, 100, 200, 200, false },
		{ "no-atime file system", 0, SB_NOATIME, 0, 0, 100, 200, 200, false },
		{ "no-atime mount", MNT_NOATIME, 0, 0, 0, 100, 200, 200, false },
		{ "no-atime inode", 0, 0, IFL_NOATIME, 0, 100, 200, 200, false },
		{ "unmapped owner", 0, 0, 0, NOUID, 100, 200, 200, false },
		{ "directory, no-diratime mount", MNT_NODIRATIME, 0, 0, DIR, 100, 200, 200, false },
		{ "directory, no-diratime file system", 0, SB_NODIRATIME, 0, DIR, 100, 200, 200, false },
		{ "file, no-diratime mount", MNT_NODIRATIME, 0, 0, 0, 100, 200, 200, true },
	};

	fixture fx;
	KTEST_ASSERT(t, fx.mount());
	fx.sb->s_time_gran = 1000000000;
	struct inode *inode = fx.make(40);
	KTEST_ASSERT(t, inode);
	const int saved_mnt = fx.mnt->mnt_flags;
	const unsigned long saved_sb = fx.sb->s_flags;
	struct path path = { fx.mnt, fx.mnt->mnt_root };

	for (const auto &c : cases) {
		bool got;
		/* Repeat if the second changed under us: the ages are exact. */
		for (;;) {
			struct timespec64 now = current_time(inode);
			inode->i_mode = (c.kind & DIR) ? S_IFDIR | 0755 : S_IFREG | 0644;
			inode->i_uid = (c.kind & NOUID) ? INVALID_UID : GLOBAL_ROOT_UID;
			inode->i_flags = c.i_flags;
			inode->i_atime = { now.tv_sec - c.atime_age, 0 };
			inode->i_mtime = { now.tv_sec - c.mtime_age, 0 };
			inode->i_ctime = { now.tv_sec - c.ctime_age, 0 };
			fx.mnt->mnt_flags = saved_mnt | c.mnt_flags;
			fx.sb->s_flags = saved_sb | c.sb_flags;
			got = __atime_needs_update(&path, inode, false);
			struct timespec64 after = current_time(inode);
			if (after.tv_sec == now.tv_sec)
				break;
		}
		if (got != c.update)
			ktest_fail(t, __FILE__, __LINE__, "%s: update %d, expected %d", c.what, got,
				   c.update);
	}
	fx.mnt->mnt_flags = saved_mnt;
	fx.sb->s_flags = saved_sb;
	inode->i_uid = GLOBAL_ROOT_UID;
	inode->i_mode = S_IFREG | 0644;
	inode->i_flags = 0;
	iput(inode);
	KTEST_EXPECT(t, fx.unmount());
}

void timestamp_updates_and_granularity(struct ktest *t)
{
	static const struct {
		unsigned long sb_flags;
		int flags;
		unsigned long dirty;  /* i_state dirty bits afterwards */
		int version_step;
	} cases[] = {
		{ 0, UT_ATIME, I_DIRTY_SYNC, 0 },
		{ SB_LAZYTIME, UT_ATIME, I_DIRTY_TIME, 0 },
		{ SB_LAZYTIME, UT_MTIME | UT_CTIME | UT_VERSION, I_DIRTY_SYNC, 1 },
	};

	fixture fx;
	KTEST_ASSERT(t, fx.mount());
	const unsigned long saved_sb = fx.sb->s_flags;

	for (const auto &c : cases) {
		struct inode *inode = fx.make(50);
		KTEST_ASSERT(t, inode);
		fx.sb->s_flags = saved_sb | c.sb_flags;
		const u64 version = inode->i_version;
		struct timespec64 when = { 12345, 678 };
		KTEST_EXPECT_EQ(t, generic_update_time(inode, &when, c.flags), 0);
		KTEST_EXPECT_EQ(t, inode->i_state & I_DIRTY_ALL, c.dirty);
		KTEST_EXPECT_EQ(t, inode->i_version - version, c.version_step);
		if (c.flags & UT_ATIME)
			KTEST_EXPECT_EQ(t, inode->i_atime.tv_sec, 12345);
		if (c.flags & UT_MTIME)
			KTEST_EXPECT_EQ(t, inode->i_mtime.tv_nsec, 678);
		fx.sb->s_flags = saved_sb;
		/* Written and dropped, so that the next case starts from a fresh inode. */
		write_inode_now(inode, 1);
		clear_nlink(inode);
		iput(inode);
	}

	/* Granularity: one second leaves no nanoseconds, 1000 cuts to microseconds. */
	struct inode *inode = fx.make(51);
	KTEST_ASSERT(t, inode);
	fx.sb->s_time_gran = 1000000000;
	KTEST_EXPECT_EQ(t, current_time(inode).tv_nsec, 0);
	struct timespec64 ts = { 5, 123456789 };
	KTEST_EXPECT_EQ(t, timespec64_trunc(ts, 1000).tv_nsec, 123456000);
	KTEST_EXPECT_EQ(t, timespec64_trunc(ts, 1).tv_nsec, 123456789);

	/* A writer on a file system with the change counter always bumps it; IFL_NOCMTIME stops all. */
	struct file f = {};
	f.f_path = { fx.mnt, fx.mnt->mnt_root };
	f.f_inode = inode;
	fx.sb->s_flags |= SB_I_VERSION;
	u64 v = inode->i_version;
	KTEST_EXPECT_EQ(t, file_update_time(&f), 0);
	KTEST_EXPECT_EQ(t, file_update_time(&f), 0);
	KTEST_EXPECT_EQ(t, inode->i_version - v, 2);
	inode->i_flags |= IFL_NOCMTIME;
	v = inode->i_version;
	KTEST_EXPECT_EQ(t, file_update_time(&f), 0);
	KTEST_EXPECT_EQ(t, inode->i_version, v);
	fx.sb->s_flags = saved_sb;
	inode->i_flags = 0;

	/* A read updates the access time, except on a frozen file system: it does not wait. */
	struct path path = { fx.mnt, fx.mnt->mnt_root };
	struct inode *root = fx.mnt->mnt_root->d_inode;
	const struct timespec64 old_atime = { 1000, 0 };
	root->i_atime = old_atime;
	touch_atime(&path);
	KTEST_EXPECT(t, root->i_atime.tv_sec > 1000);
	KTEST_ASSERT(t, freeze_super(fx.sb) == 0);
	root->i_atime = old_atime;
	touch_atime(&path);
	KTEST_EXPECT_EQ(t, root->i_atime.tv_sec, 1000);
	KTEST_EXPECT_EQ(t, thaw_super(fx.sb), 0);

	iput(inode);
	KTEST_EXPECT(t, fx.unmount());
}

/* ---- Privilege stripping ---- */

void suid_sgid_stripping(struct ktest *t)
{
	static const struct {
		umode_t mode;
		bool fsetid;   /* the task may keep set-ID bits */
		bool nosec;    /* the inode is known to have nothing to strip */
		int kill;
	} cases[] = {
		{ S_IFREG | 04755, false, false, IATTR_KILL_SUID },
		{ S_IFREG | 02755, false, false, IATTR_KILL_SGID },
		{ S_IFREG | 06755, false, false, IATTR_KILL_SUID | IATTR_KILL_SGID },
		{ S_IFREG | 02745, false, false, 0 },          /* set-group-ID without group execute */
		{ S_IFREG | 06745, false, false, IATTR_KILL_SUID },
		{ S_IFREG | 04755, true, false, 0 },
		{ S_IFREG | 0755, false, false, 0 },
		{ S_IFDIR | 04755, false, false, 0 },
		{ S_IFREG | 04755, false, true, 0 },
	};

	fixture fx;
	KTEST_ASSERT(t, fx.mount());
	struct inode *inode = fx.make(60);
	KTEST_ASSERT(t, inode);
	struct qstr name = {};
	name.name = (const unsigned char *)"victim";
	name.len = 6;
	struct dentry *dentry = d_alloc_pseudo(fx.sb, &name);
	KTEST_ASSERT(t, dentry);
	d_instantiate(dentry, inode);

	struct cred *nocap = prepare_kernel_cred(nullptr);
	KTEST_ASSERT(t, nocap);
	cap_lower(&nocap->cap_effective, CAP_FSETID);

	for (const auto &c : cases) {
		inode->i_mode = c.mode;
		inode->i_flags = c.nosec ? IFL_NOSEC : 0;
		const struct cred *old = c.fsetid ? nullptr : override_creds(nocap);
		int kill = dentry_needs_remove_privs(dentry);
		if (old)
			revert_creds(old);
		if (kill != c.kill)
			ktest_fail(t, __FILE__, __LINE__, "mode %o fsetid %d nosec %d: kill %#x, expected %#x",
				   c.mode, c.fsetid, c.nosec, kill, c.kill);
	}
	/*
	 * A write by the unprivileged task: the bit goes through notify_change,
	 * and on a file system that allows it the inode is then marked as
	 * having nothing left to strip.
	 */
	struct file f = {};
	f.f_path = { fx.mnt, dentry };
	f.f_inode = inode;
	const unsigned long saved_sb = fx.sb->s_flags;
	fx.sb->s_flags |= SB_NOSEC;
	inode->i_mode = S_IFREG | 06755;
	inode->i_flags = 0;
	const struct cred *old = override_creds(nocap);
	inode_lock(inode);
	KTEST_EXPECT_EQ(t, file_remove_privs(&f), 0);
	inode_unlock(inode);
	revert_creds(old);
	KTEST_EXPECT_EQ(t, inode->i_mode, S_IFREG | 0755);
	KTEST_EXPECT(t, inode->i_flags & IFL_NOSEC);
	/* With IFL_NOSEC a later set-ID bit is not looked at. */
	inode->i_mode = S_IFREG | 04755;
	old = override_creds(nocap);
	inode_lock(inode);
	KTEST_EXPECT_EQ(t, file_remove_privs(&f), 0);
	inode_unlock(inode);
	revert_creds(old);
	KTEST_EXPECT_EQ(t, inode->i_mode, S_IFREG | 04755);
	fx.sb->s_flags = saved_sb;

	put_cred(nocap);
	inode->i_mode = S_IFREG | 0644;
	inode->i_flags = 0;
	dput(dentry);
	KTEST_EXPECT(t, fx.unmount());
}

/* ---- The bad inode ---- */

void bad_inode_answers_eio(struct ktest *t)
{
	fixture fx;
	KTEST_ASSERT(t, fx.mount());

	/* A failed read: iget_failed unhashes it, so the next lookup builds a new one. */
	struct inode *inode = iget_locked(fx.sb, 70);
	KTEST_ASSERT(t, inode && (inode->i_state & I_NEW));
	ihold(inode);
	iget_failed(inode);
	KTEST_EXPECT(t, is_bad_inode(inode));
	KTEST_EXPECT(t, inode_unhashed(inode));
	KTEST_EXPECT_EQ(t, inode->i_mode, S_IFREG);
	KTEST_EXPECT(t, !(inode->i_opflags & I_OPFLAG_HAS_XATTR));
	struct inode *fresh = iget_locked(fx.sb, 70);
	KTEST_ASSERT(t, fresh);
	KTEST_EXPECT(t, fresh != inode && (fresh->i_state & I_NEW) && !is_bad_inode(fresh));
	unlock_new_inode(fresh);
	iput(fresh);

	const struct inode_operations *op = inode->i_op;
	struct timespec64 now = {};
	const struct {
		const char *what;
		long result;
	} results[] = {
		{ "lookup", PTR_ERR(op->lookup(inode, nullptr, 0)) },
		{ "get_link", PTR_ERR(op->get_link(nullptr, inode, nullptr)) },
		{ "permission", op->permission(inode, 0) },
		{ "get_acl", PTR_ERR(op->get_acl(inode, 0)) },
		{ "readlink", op->readlink(nullptr, nullptr, 0) },
		{ "create", op->create(inode, nullptr, 0, false) },
		{ "link", op->link(nullptr, inode, nullptr) },
		{ "unlink", op->unlink(inode, nullptr) },
		{ "symlink", op->symlink(inode, nullptr, "x") },
		{ "mkdir", op->mkdir(inode, nullptr, 0) },
		{ "rmdir", op->rmdir(inode, nullptr) },
		{ "mknod", op->mknod(inode, nullptr, 0, 0) },
		{ "rename", op->rename(inode, nullptr, inode, nullptr, 0) },
		{ "setattr", op->setattr(nullptr, nullptr) },
		{ "getattr", op->getattr(nullptr, nullptr, nullptr) },
		{ "listxattr", op->listxattr(nullptr, nullptr, 0) },
		{ "fiemap", op->fiemap(inode, nullptr, 0, 0) },
		{ "update_time", op->update_time(inode, &now, UT_ATIME) },
		{ "atomic_open", op->atomic_open(inode, nullptr, nullptr, 0, 0, nullptr) },
		{ "tmpfile", op->tmpfile(inode, nullptr, 0) },
		{ "set_acl", op->set_acl(inode, nullptr, 0) },
		{ "open", inode->i_fop->open(inode, nullptr) },
	};
	for (const auto &r : results)
		if (r.result != -EIO)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld", r.what, r.result);

	/* Unhashed: the last reference frees it. */
	const int evicted = atomic_read(&fxlog.evicted);
	iput(inode);
	KTEST_EXPECT_EQ(t, atomic_read(&fxlog.evicted), evicted + 1);
	KTEST_EXPECT(t, fx.unmount());
}

/* ---- Anonymous-inode files ---- */

int anon_release_calls;

int anon_release(struct inode *, struct file *)
{
	anon_release_calls++;
	return 0;
}

constinit const struct file_operations anon_fops = {
	.release = anon_release,
};

void anon_inode_files_share_the_inode(struct ktest *t)
{
	const long inodes_before = nr_inodes_now();
	int priv;
	struct file *a = anon_inode_getfile("[vfs-test]", &anon_fops, &priv,
					    O_RDWR | O_NONBLOCK | O_CLOEXEC);
	KTEST_ASSERT(t, !IS_ERR(a));
	struct file *b = anon_inode_getfile("[vfs-test]", &anon_fops, nullptr, O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(b));

	KTEST_EXPECT(t, file_inode(a) == file_inode(b));
	KTEST_EXPECT(t, a->f_path.dentry != b->f_path.dentry);
	KTEST_EXPECT(t, a != b);
	KTEST_EXPECT(t, a->private_data == &priv);
	KTEST_EXPECT(t, a->f_mapping == file_inode(a)->i_mapping);
	KTEST_EXPECT_EQ(t, a->f_flags, O_RDWR | O_NONBLOCK);
	KTEST_EXPECT_EQ(t, a->f_mode & (FM_READ | FM_WRITE), FM_READ | FM_WRITE);
	KTEST_EXPECT_EQ(t, b->f_mode & (FM_READ | FM_WRITE), FM_READ);

	char buf[64];
	char *name = d_path(&a->f_path, buf, sizeof(buf));
	KTEST_ASSERT(t, !IS_ERR(name));
	KTEST_EXPECT_STREQ(t, name, "anon_inode:[vfs-test]");

	anon_release_calls = 0;
	fput(a);
	fput(b);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, anon_release_calls, 2);
	/* The shared inode stays; nothing else was allocated. */
	KTEST_EXPECT_EQ(t, nr_inodes_now(), inodes_before);
}

/* ---- Inode numbers, link counts and helpers ---- */

void inode_numbers_skip_zero_and_used(struct ktest *t)
{
	/* The per-processor batch wraps past 0xFFFFFFFF to 1, never 0. */
	preempt_disable();
	unsigned int *mine = this_cpu_ptr(&last_ino);
	const unsigned int saved = *mine;
	*mine = 0xFFFFFFFEu;
	const unsigned int a = get_next_ino();
	const unsigned int b = get_next_ino();
	*mine = saved;
	preempt_enable();
	KTEST_EXPECT_EQ(t, a, 0xFFFFFFFFu);
	KTEST_EXPECT_EQ(t, b, 1);

	fixture fx;
	KTEST_ASSERT(t, fx.mount());
	const unsigned long first = iunique(fx.sb, 100);
	KTEST_EXPECT(t, first > 100);
	KTEST_EXPECT_EQ(t, iunique(fx.sb, 100), first + 1);
	/* A number in use is skipped. */
	struct inode *taken = fx.make(first + 2);
	KTEST_ASSERT(t, taken);
	KTEST_EXPECT_EQ(t, iunique(fx.sb, 100), first + 3);
	iput(taken);
	KTEST_EXPECT(t, fx.unmount());
}

void link_counts_and_locked_insertion(struct ktest *t)
{
	fixture fx;
	KTEST_ASSERT(t, fx.mount());
	struct inode *inode = fx.make(80);
	KTEST_ASSERT(t, inode);

	const long removes = atomic_long_read(&fx.sb->s_remove_count);
	set_nlink(inode, 0);
	KTEST_EXPECT_EQ(t, atomic_long_read(&fx.sb->s_remove_count), removes + 1);
	set_nlink(inode, 1);
	KTEST_EXPECT_EQ(t, atomic_long_read(&fx.sb->s_remove_count), removes);
	inc_nlink(inode);
	drop_nlink(inode);
	drop_nlink(inode);
	KTEST_EXPECT_EQ(t, inode->i_nlink, 0);
	KTEST_EXPECT_EQ(t, atomic_long_read(&fx.sb->s_remove_count), removes + 1);
	/* A temporary file may be linked again without a warning. */
	inode->i_state |= I_RELINKABLE;
	inc_nlink(inode);
	inode->i_state &= ~I_RELINKABLE;
	KTEST_EXPECT_EQ(t, atomic_long_read(&fx.sb->s_remove_count), removes);

	/* A second live inode with the same number is refused. */
	struct inode *twin = new_inode(fx.sb);
	KTEST_ASSERT(t, twin);
	twin->i_ino = 80;
	KTEST_EXPECT_EQ(t, insert_inode_locked(twin), -EBUSY);
	twin->i_ino = 81;
	KTEST_EXPECT_EQ(t, insert_inode_locked(twin), 0);
	KTEST_EXPECT(t, (twin->i_state & I_NEW) && !inode_unhashed(twin));
	twin->i_mode = S_IFREG | 0600;
	unlock_new_inode(twin);

	/* Locking two inodes: the same one once, a directory not at all. */
	lock_two_nondirectories(inode, inode);
	KTEST_EXPECT(t, !down_read_trylock(&inode->i_rwsem));
	unlock_two_nondirectories(inode, inode);
	KTEST_EXPECT(t, down_read_trylock(&inode->i_rwsem));
	up_read(&inode->i_rwsem);
	twin->i_mode = S_IFDIR | 0700;
	lock_two_nondirectories(twin, inode);
	KTEST_EXPECT(t, down_read_trylock(&twin->i_rwsem));
	up_read(&twin->i_rwsem);
	KTEST_EXPECT(t, !down_read_trylock(&inode->i_rwsem));
	unlock_two_nondirectories(twin, inode);

	/* Flags change only inside the mask. */
	inode->i_flags = IFL_APPEND;
	inode_set_flags(inode, IFL_SYNC | IFL_NOATIME, IFL_SYNC | IFL_NOATIME | IFL_IMMUTABLE);
	KTEST_EXPECT_EQ(t, inode->i_flags, IFL_APPEND | IFL_SYNC | IFL_NOATIME);
	inode->i_flags = 0;

	/* A regular-file mode is not special: it keeps the open that fails. */
	init_special_inode(twin, S_IFREG | 0600, 0);
	KTEST_EXPECT(t, twin->i_fop == &no_open_fops);
	init_special_inode(twin, S_IFCHR | 0600, 0x0501);
	KTEST_EXPECT_EQ(t, twin->i_rdev, 0x0501);

	iput(twin);
	iput(inode);
	KTEST_EXPECT(t, fx.unmount());
}

/* One drop too many warns and leaves the count at 0, counted once; the file still goes at its last iput. */
void drop_nlink_at_zero_stays_at_zero(struct ktest *t)
{
	if (!ktest_named("vfs.inode_warn"))
		KTEST_SKIP(t, "warns by design: run it by name");
	fixture fx;
	KTEST_ASSERT(t, fx.mount());
	struct inode *inode = fx.make(90);
	KTEST_ASSERT(t, inode);
	const long removes = atomic_long_read(&fx.sb->s_remove_count);
	drop_nlink(inode);
	drop_nlink(inode);
	KTEST_EXPECT_EQ(t, inode->i_nlink, 0);
	KTEST_EXPECT_EQ(t, atomic_long_read(&fx.sb->s_remove_count), removes + 1);
	iput(inode);
	KTEST_EXPECT_EQ(t, atomic_read(&fxlog.evicted), 1);
	KTEST_EXPECT_EQ(t, atomic_long_read(&fx.sb->s_remove_count), removes);
	KTEST_EXPECT(t, fx.unmount());
}

unsigned long inode_steals_now(void)
{
	static unsigned long events[NR_VM_EVENT_ITEMS];
	all_vm_events(events);
	return events[PGINODESTEAL];
}

/*
 * An unused inode that still caches pages is not freed with them: the
 * shrinker drops its clean pages, counts them as stolen, and frees the
 * inode when it looks again.
 */
void lru_prune_drops_cached_pages_first(struct ktest *t)
{
	fixture fx;
	KTEST_ASSERT(t, fx.mount());
	struct inode *inode = fx.make(200);
	KTEST_ASSERT(t, inode);
	for (pgoff_t i = 0; i < 2; i++) {
		struct page *page = alloc_page(GFP_KERNEL);
		KTEST_ASSERT(t, page);
		KTEST_ASSERT(t, add_to_page_cache_lru(page, inode->i_mapping, i, GFP_KERNEL) == 0);
		unlock_page(page);
		put_page(page);
	}
	KTEST_EXPECT_EQ(t, inode->i_mapping->nrpages, 2);
	/* Off the per-processor batches, where an extra reference keeps a page from being dropped. */
	lru_add_drain_all();
	iput(inode);
	KTEST_EXPECT_EQ(t, fx.lru_count(), 1);

	unsigned long steals = inode_steals_now();
	struct shrink_control sc = {};
	sc.gfp_mask = GFP_KERNEL;
	/* First visit: recently used, rotated. */
	sc.nr_to_scan = 4;
	prune_icache_sb(fx.sb, &sc);
	KTEST_EXPECT_EQ(t, atomic_read(&fxlog.evicted), 0);
	/* Then the pages go first, counted as stolen, and the inode on a later look. */
	long freed = 0;
	for (int pass = 0; pass < 3 && !freed; pass++) {
		sc.nr_to_scan = 4;
		freed = prune_icache_sb(fx.sb, &sc);
		KTEST_EXPECT_EQ(t, inode_steals_now() - steals, 2);
	}
	KTEST_EXPECT_EQ(t, freed, 1);
	KTEST_EXPECT_EQ(t, atomic_read(&fxlog.evicted), 1);
	KTEST_EXPECT_EQ(t, fx.lru_count(), 0);
	KTEST_EXPECT(t, fx.unmount());
}

/*
 * An unused inode that still lists a written (clean) buffer of its metadata
 * is not kept for good: the shrinker lets the buffer go and frees the inode
 * on a later look. A dirty listed buffer keeps it.
 */
void lru_prune_lets_clean_buffers_go_first(struct ktest *t)
{
	ktest_swap::Disk disk(16, false, 13);
	KTEST_ASSERT(t, disk.ok());
	struct file *dev = filp_open(disk.path(), O_RDWR | O_LARGEFILE, 0);
	KTEST_ASSERT(t, !IS_ERR(dev));
	struct block_device *bdev = I_BDEV(dev->f_mapping->host);
	fixture fx;
	KTEST_ASSERT(t, fx.mount());

	struct inode *kept = fx.make(220);
	struct inode *inode = fx.make(221);
	KTEST_ASSERT(t, kept && inode);
	struct buffer_head *dirty = __bread_gfp(bdev, 2, PAGE_SIZE, GFP_KERNEL);
	struct buffer_head *clean = __bread_gfp(bdev, 3, PAGE_SIZE, GFP_KERNEL);
	KTEST_ASSERT(t, dirty && clean);
	mark_buffer_dirty_inode(dirty, kept);
	mark_buffer_dirty_inode(clean, inode);
	KTEST_EXPECT_EQ(t, sync_dirty_buffer(clean), 0);
	KTEST_EXPECT(t, inode_has_buffers(inode) && !buffer_dirty(clean));
	iput(kept);
	iput(inode);
	KTEST_EXPECT_EQ(t, fx.lru_count(), 2);

	struct shrink_control sc = {};
	sc.gfp_mask = GFP_KERNEL;
	for (int pass = 0; pass < 4 && !atomic_read(&fxlog.evicted); pass++) {
		sc.nr_to_scan = 8;
		prune_icache_sb(fx.sb, &sc);
	}
	KTEST_EXPECT_EQ(t, atomic_read(&fxlog.evicted), 1);
	KTEST_EXPECT(t, clean->b_assoc_map == nullptr);
	KTEST_EXPECT(t, inode_has_buffers(kept) && dirty->b_assoc_map == kept->i_mapping);
	KTEST_EXPECT_EQ(t, fx.lru_count(), 1);
	/* Still cached, the inode must not go with buffers listed. */
	if (!atomic_read(&fxlog.evicted))
		invalidate_inode_buffers(inode);
	invalidate_inode_buffers(kept);
	KTEST_EXPECT_EQ(t, sync_dirty_buffer(dirty), 0);
	brelse(dirty);
	brelse(clean);
	KTEST_EXPECT(t, fx.unmount());
	invalidate_bh_lrus();
	filp_close(dev, nullptr);
	flush_delayed_fput();
}

/* ---- The inode's own mapping ---- */

u64 fx_bmap(struct address_space *mapping, u64 block)
{
	return block + 1000;
}

const struct address_space_operations fx_bmap_aops = { .bmap = fx_bmap };

/*
 * A fresh inode's mapping is ready for pages and buffers: the page tree's
 * nodes are allocated without sleeping, the buffer list is empty; bmap
 * asks the mapping's operation and answers 0 without one.
 */
void mapping_set_up_once_and_bmap(struct ktest *t)
{
	fixture fx;
	KTEST_ASSERT(t, fx.mount());
	struct inode *inode = fx.make(5);
	KTEST_ASSERT(t, inode);
	struct address_space *mapping = &inode->i_data;
	KTEST_EXPECT(t, inode->i_mapping == mapping);
	KTEST_EXPECT_EQ(t, mapping->page_tree.gfp_mask, GFP_ATOMIC | __GFP_ACCOUNT);
	KTEST_EXPECT(t, list_empty(&mapping->private_list));
	KTEST_EXPECT(t, spin_trylock(&mapping->private_lock));
	spin_unlock(&mapping->private_lock);
	KTEST_EXPECT(t, spin_trylock(&mapping->tree_lock));
	spin_unlock(&mapping->tree_lock);

	KTEST_EXPECT_EQ(t, bmap(inode, 7), 0);
	const struct address_space_operations *saved = mapping->a_ops;
	mapping->a_ops = &fx_bmap_aops;
	KTEST_EXPECT_EQ(t, bmap(inode, 7), 1007);
	mapping->a_ops = saved;
	iput(inode);
	KTEST_EXPECT(t, fx.unmount());
}

const struct ktest_case vfs_inode_cases[] = {
	KTEST_CASE(iget5_locked_one_creator_others_wait),
	KTEST_CASE(last_iput_evicts_unlinked_and_caches_linked),
	KTEST_CASE(lru_prune_gives_a_second_chance_and_keeps_referenced),
	KTEST_CASE(lru_prune_drops_cached_pages_first),
	KTEST_CASE(lazy_timestamps_written_at_last_iput),
	KTEST_CASE(invalidate_inodes_leaves_dirty_unless_killed),
	KTEST_CASE(relatime_and_atime_rules),
	KTEST_CASE(timestamp_updates_and_granularity),
	KTEST_CASE(suid_sgid_stripping),
	KTEST_CASE(bad_inode_answers_eio),
	KTEST_CASE(anon_inode_files_share_the_inode),
	KTEST_CASE(inode_numbers_skip_zero_and_used),
	KTEST_CASE(link_counts_and_locked_insertion),
	KTEST_CASE(mapping_set_up_once_and_bmap),
	KTEST_CASE(lru_prune_lets_clean_buffers_go_first),
	KTEST_CASE(lookups_wait_for_a_freeing_inode),
};

/* A link count dropped below zero warns by design: a suite of its own. */
const struct ktest_case vfs_inode_warn_cases[] = {
	KTEST_CASE(drop_nlink_at_zero_stays_at_zero),
};

} // namespace

[[gnu::used, gnu::retain, gnu::section("ktest_suites"), gnu::aligned(8)]]
constinit static const struct ktest_suite vfs_inode_warn_suite = {
	"vfs.inode_warn", vfs_inode_warn_cases, sizeof(vfs_inode_warn_cases) / sizeof(vfs_inode_warn_cases[0]), nullptr,
};

/* The suite's name has a dot, which KTEST_SUITE's identifier cannot carry. */
[[gnu::used, gnu::retain, gnu::section("ktest_suites"), gnu::aligned(8)]]
constinit static const struct ktest_suite vfs_inode_suite = {
	"vfs.inode", vfs_inode_cases, sizeof(vfs_inode_cases) / sizeof(vfs_inode_cases[0]), nullptr,
};
