/*
 * The notification core from inside the kernel, through a test backend
 * whose groups record every event offered to them.
 *
 * fd_notify: the queue (limit, single overflow event, merge, shut-down
 * group), the order of marks on an object and duplicate marks, inode
 * pinning, every file-operation hook with its mask, name and cookie on a
 * tmpfs directory and file, ignored masks against mount marks and their
 * clearing by a write, the children's parent-watched flags, permission
 * events stopped by a higher-priority group, unmount, entry cookies, and
 * a group's destruction waiting for a release of removed marks under way.
 * Every case ends with no group, mark or event of the backend left and
 * with the file system's files, dentries and inodes back where they were.
 */
#include <varno/fsnotify_backend.h>
#include <varno/fsnotify.h>
#include <varno/dcookies.h>
#include <varno/delay.h>
#include <varno/dnotify.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fs_attr_calls.h>
#include <varno/fs_name_calls.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/fdtable.h>
#include <varno/ktest.h>
#include <varno/namei.h>
#include <varno/rw.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include "ktest_threads.h"
#include "ktest_user_page.h"
#include "ktest_vfs.h"
#include "../../fs/mount.h"

namespace {

using ktest_user::KernelAccess;
using ktest_vfs::CwdFs;

constexpr int PATH_MAX_TEST = 256;

atomic_t live_groups = ATOMIC_INIT(0);
atomic_t live_marks = ATOMIC_INIT(0);
atomic_t live_events = ATOMIC_INIT(0);
/* Marks offered to a group after their memory was given back. */
atomic_t stale_marks = ATOMIC_INIT(0);

constexpr u32 MARK_LIVE = 0x6d61726b, MARK_FREED = 0xdeadbeef;

struct TestMark {
	struct fsnotify_mark m;
	u32 magic;
};

bool stale(struct fsnotify_mark *m)
{
	return m && container_of(m, TestMark, m)->magic != MARK_LIVE;
}

struct Rec {
	struct inode *inode;
	bool inode_mark, mount_mark;
	u32 mask;
	int data_type;
	char name[16];
	u32 cookie;
};

/* A group of the test backend; its private data. */
struct Recorder {
	struct fsnotify_group *group;
	spinlock_t lock;
	Rec recs[32];
	int n;
	int answer; /* what handle_event returns */

	void clear()
	{
		spin_lock(&lock);
		n = 0;
		spin_unlock(&lock);
	}
	int count(u32 mask) const
	{
		int c = 0;
		for (int i = 0; i < n; i++)
			c += (recs[i].mask & mask) != 0;
		return c;
	}
};

Recorder *rec_of(struct fsnotify_group *group) { return static_cast<Recorder *>(group->private_); }

int record_event(struct fsnotify_group *group, struct inode *inode, struct fsnotify_mark *inode_mark,
		 struct fsnotify_mark *vfsmount_mark, u32 mask, const void *data, int data_type,
		 const unsigned char *file_name, u32 cookie)
{
	Recorder *r = rec_of(group);

	if (stale(inode_mark) || stale(vfsmount_mark))
		atomic_inc(&stale_marks);
	spin_lock(&r->lock);
	if (r->n < (int)ARRAY_SIZE(r->recs)) {
		Rec &e = r->recs[r->n++];
		e = {};
		e.inode = inode;
		e.inode_mark = inode_mark;
		e.mount_mark = vfsmount_mark;
		e.mask = mask;
		e.data_type = data_type;
		if (file_name)
			strscpy(e.name, (const char *)file_name, sizeof(e.name));
		e.cookie = cookie;
	}
	spin_unlock(&r->lock);
	return r->answer;
}

void free_recorder(struct fsnotify_group *group)
{
	kfree(rec_of(group));
	atomic_dec(&live_groups);
}

struct TestEvent {
	struct fsnotify_event fse;
	int id;
};

void free_test_event(struct fsnotify_event *event)
{
	kfree(container_of(event, struct TestEvent, fse));
	atomic_dec(&live_events);
}

constinit const struct fsnotify_ops test_ops = {
	.handle_event = record_event,
	.free_group_priv = free_recorder,
	.freeing_mark = nullptr,
	.free_event = free_test_event,
};

Recorder *new_group(unsigned int priority = 0)
{
	auto *r = static_cast<Recorder *>(kzalloc(sizeof(Recorder), GFP_KERNEL));
	if (!r)
		return nullptr;
	struct fsnotify_group *g = fsnotify_alloc_group(&test_ops);
	if (IS_ERR(g)) {
		kfree(r);
		return nullptr;
	}
	spin_lock_init(&r->lock);
	r->group = g;
	g->private_ = r;
	g->priority = priority;
	atomic_inc(&live_groups);
	return r;
}

TestEvent *new_event(int id, u32 mask = NOTIFY_MODIFY)
{
	auto *e = static_cast<TestEvent *>(kzalloc(sizeof(TestEvent), GFP_KERNEL));
	if (!e)
		return nullptr;
	fsnotify_init_event(&e->fse, nullptr, mask);
	e->id = id;
	atomic_inc(&live_events);
	return e;
}

void free_test_mark(struct fsnotify_mark *mark)
{
	TestMark *tm = container_of(mark, TestMark, m);
	WRITE_ONCE(tm->magic, MARK_FREED);
	kfree(tm);
	atomic_dec(&live_marks);
}

/* A mark of r on an inode or a mount; the caller keeps the creation reference. */
struct fsnotify_mark *watch(Recorder *r, struct inode *inode, struct vfsmount *mnt, u32 mask,
			    u32 ignored = 0, unsigned int flags = 0, int *err = nullptr)
{
	auto *tm = static_cast<TestMark *>(kzalloc(sizeof(TestMark), GFP_KERNEL));
	if (!tm)
		return nullptr;
	tm->magic = MARK_LIVE;
	struct fsnotify_mark *m = &tm->m;
	atomic_inc(&live_marks);
	fsnotify_init_mark(m, free_test_mark);
	m->mask = mask;
	m->ignored_mask = ignored;
	m->flags = flags;
	int ret = fsnotify_add_mark(m, r->group, inode, mnt, 0);
	if (err)
		*err = ret;
	if (ret) {
		fsnotify_put_mark(m);
		return nullptr;
	}
	return m;
}

void unwatch(Recorder *r, struct fsnotify_mark *m)
{
	fsnotify_destroy_mark(m, r->group);
	fsnotify_put_mark(m);
}

/* Deferred closes and mark releases done: what the recorders hold is final. */
void settle_events()
{
	flush_delayed_fput();
	fsnotify_mark_destroy_list();
}

/* No group, mark or event of the backend outlives its case. */
struct NoLeaks {
	struct ktest *t;
	int groups = atomic_read(&live_groups), marks = atomic_read(&live_marks),
	    events = atomic_read(&live_events);
	explicit NoLeaks(struct ktest *tt) : t(tt) {}
	~NoLeaks()
	{
		settle_events();
		KTEST_EXPECT_EQ(t, atomic_read(&live_groups), groups);
		KTEST_EXPECT_EQ(t, atomic_read(&live_marks), marks);
		KTEST_EXPECT_EQ(t, atomic_read(&live_events), events);
	}
};

/* The inode at a name relative to the case's directory (the tree holds it). */
struct inode *inode_at(const char *name)
{
	struct path p;
	if (kern_path(name, 0, &p))
		return nullptr;
	struct inode *inode = d_inode(p.dentry);
	path_put(&p);
	return inode;
}

struct file_system_type *tmpfs_type() { return get_fs_type("tmpfs"); }

/* ---- the queue ---- */

int merge_same_id(struct list_head *list, struct fsnotify_event *event)
{
	auto *last = container_of(list_last_entry(list, struct fsnotify_event, list), TestEvent, fse);
	return last->id == container_of(event, TestEvent, fse)->id ? 1 : 0;
}

void queue_limit_overflow_merge(struct ktest *t)
{
	NoLeaks nl(t);
	Recorder *r = new_group();
	KTEST_ASSERT(t, r);
	struct fsnotify_group *g = r->group;
	TestEvent *overflow = new_event(0, NOTIFY_Q_OVERFLOW);
	KTEST_ASSERT(t, overflow);
	g->overflow_event = &overflow->fse;
	g->max_events = 2;

	/* id, merge?, expected result, expected q_len, overflow event queued afterwards */
	const struct {
		int id;
		bool merge;
		int result;
		unsigned int q_len;
		bool overflow_queued;
	} steps[] = {
		{ 1, true, 0, 1, false },  /* empty queue: merge not consulted */
		{ 1, true, 1, 1, false },  /* merged into the last event */
		{ 2, true, 0, 2, false },
		{ 3, false, 2, 3, true },  /* full: the overflow event takes its place */
		{ 4, false, 2, 3, true },  /* overflow already queued: dropped */
		{ 5, true, 2, 3, true },
	};
	for (const auto &s : steps) {
		TestEvent *e = new_event(s.id);
		KTEST_ASSERT(t, e);
		int ret = fsnotify_add_event(g, &e->fse, s.merge ? merge_same_id : nullptr);
		KTEST_EXPECT_EQ(t, ret, s.result);
		KTEST_EXPECT_EQ(t, g->q_len, s.q_len);
		KTEST_EXPECT_EQ(t, !list_empty(&overflow->fse.list), s.overflow_queued);
		if (ret)
			fsnotify_destroy_event(g, &e->fse);
	}

	/* Oldest first; the overflow event last, and not freed by destroy. */
	const int order[] = { 1, 2, 0 };
	for (int id : order) {
		spin_lock(&g->notification_lock);
		KTEST_ASSERT(t, !fsnotify_notify_queue_is_empty(g));
		struct fsnotify_event *e = fsnotify_remove_first_event(g);
		spin_unlock(&g->notification_lock);
		KTEST_EXPECT_EQ(t, container_of(e, TestEvent, fse)->id, id);
		KTEST_EXPECT(t, list_empty(&e->list));
		fsnotify_destroy_event(g, e);
	}
	KTEST_EXPECT_EQ(t, g->q_len, 0u);
	KTEST_EXPECT_EQ(t, atomic_read(&live_events), nl.events + 1);

	/* Full again after a reader took the overflow event: it is queued again. */
	for (int id = 10; id < 13; id++) {
		TestEvent *e = new_event(id);
		KTEST_ASSERT(t, e);
		if (fsnotify_add_event(g, &e->fse, nullptr))
			fsnotify_destroy_event(g, &e->fse);
	}
	KTEST_EXPECT_EQ(t, g->q_len, 3u);
	KTEST_EXPECT(t, !list_empty(&overflow->fse.list));

	/* A shut-down group queues nothing, not even the overflow event. */
	fsnotify_flush_notify(g);
	KTEST_EXPECT_EQ(t, g->q_len, 0u);
	fsnotify_group_stop_queueing(g);
	TestEvent *late = new_event(20);
	KTEST_ASSERT(t, late);
	KTEST_EXPECT_EQ(t, fsnotify_add_event(g, &late->fse, nullptr), 2);
	KTEST_EXPECT_EQ(t, g->q_len, 0u);
	KTEST_EXPECT(t, list_empty(&overflow->fse.list));
	fsnotify_destroy_event(g, &late->fse);

	fsnotify_destroy_group(g); /* frees the overflow event too */
}

void cookies_are_distinct(struct ktest *t)
{
	u32 a = fsnotify_get_cookie(), b = fsnotify_get_cookie(), c = fsnotify_get_cookie();
	KTEST_EXPECT(t, a != 0);
	KTEST_EXPECT_EQ(t, b, a + 1);
	KTEST_EXPECT_EQ(t, c, b + 1);
}

/* ---- marks ---- */

void mark_order_dups_and_pinning(struct ktest *t)
{
	NoLeaks nl(t);
	CwdFs fs(tmpfs_type());
	KTEST_ASSERT(t, fs.ok());
	{
		KernelAccess ka;
		KTEST_ASSERT(t, sys_mknod("f", S_IFREG | 0600, 0) == 0);
	}
	struct inode *inode = inode_at("f");
	KTEST_ASSERT(t, inode);

	/* Whatever the order of attachment, the priority-2 group's mark comes first. */
	const unsigned int orders[][2] = { { 0, 2 }, { 2, 0 } };
	for (const auto &o : orders) {
		Recorder *r[2] = { new_group(o[0]), new_group(o[1]) };
		KTEST_ASSERT(t, r[0] && r[1]);
		int count = atomic_read(&inode->i_count);
		struct fsnotify_mark *m[2] = { watch(r[0], inode, nullptr, NOTIFY_OPEN),
					      watch(r[1], inode, nullptr, NOTIFY_OPEN) };
		KTEST_ASSERT(t, m[0] && m[1]);
		struct fsnotify_mark *first =
			hlist_entry(inode->i_fsnotify_marks.first, struct fsnotify_mark, obj_list);
		KTEST_EXPECT_EQ(t, first->group->priority, 2u);
		/* Each mark with events holds the inode once. */
		KTEST_EXPECT_EQ(t, atomic_read(&inode->i_count), count + 2);
		KTEST_EXPECT_EQ(t, inode->i_fsnotify_mask, NOTIFY_OPEN);

		/* A second mark of one group on one object is refused and released. */
		int err = 0;
		KTEST_EXPECT(t, !watch(r[0], inode, nullptr, NOTIFY_ACCESS, 0, 0, &err));
		KTEST_EXPECT_EQ(t, err, -EEXIST);
		KTEST_EXPECT_EQ(t, inode->i_fsnotify_mask, NOTIFY_OPEN);
		KTEST_EXPECT_EQ(t, atomic_read(&r[0]->group->num_marks), 1);

		/* Detaching and freeing twice change nothing more. */
		fsnotify_destroy_mark(m[0], r[0]->group);
		fsnotify_destroy_mark(m[0], r[0]->group);
		fsnotify_put_mark(m[0]);
		KTEST_EXPECT_EQ(t, atomic_read(&inode->i_count), count + 1);
		KTEST_EXPECT_EQ(t, atomic_read(&r[0]->group->num_marks), 0);
		fsnotify_destroy_group(r[0]->group);
		fsnotify_destroy_group(r[1]->group); /* detaches m[1]: the pin goes */
		KTEST_EXPECT_EQ(t, atomic_read(&inode->i_count), count);
		KTEST_EXPECT(t, hlist_empty(&inode->i_fsnotify_marks));
		KTEST_EXPECT_EQ(t, inode->i_fsnotify_mask, 0u);
		fsnotify_put_mark(m[1]);
	}
	{
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, sys_unlink("f"), 0);
	}
	fs.finish(t);
}

/* ---- the hooks ---- */

enum Who { DIR, FILE };
struct Want {
	Who who;
	u32 mask;
	const char *name;
	bool paired; /* carries the rename cookie */
};

void hooks_deliver_mask_name_cookie(struct ktest *t)
{
	NoLeaks nl(t);
	CwdFs fs(tmpfs_type());
	KTEST_ASSERT(t, fs.ok());
	{
		KernelAccess ka;
		KTEST_ASSERT(t, sys_mkdir("d", 0755) == 0);
		KTEST_ASSERT(t, sys_mknod("d/f", S_IFREG | 0600, 0) == 0);
	}
	struct inode *dir = inode_at("d"), *file = inode_at("d/f");
	KTEST_ASSERT(t, dir && file);
	Recorder *r = new_group();
	KTEST_ASSERT(t, r);
	const u32 all = 0x00000fffu | NOTIFY_PERM_EVENTS;
	struct fsnotify_mark *dm = watch(r, dir, nullptr, all | NOTIFY_EVENT_ON_CHILD);
	struct fsnotify_mark *fm = watch(r, file, nullptr, all);
	KTEST_ASSERT(t, dm && fm);

	const u32 C = NOTIFY_EVENT_ON_CHILD;
	long fd = -1;
	char buf[4] = "abc";
	struct Step {
		const char *what;
		long (*op)(long &fd, char *buf);
		Want want[4];
	} steps[] = {
		{ "open", [](long &fd, char *) { fd = sys_open("d/f", O_RDWR, 0); return fd < 0 ? fd : 0; },
		  { { DIR, NOTIFY_OPEN_PERM | C, "f", false }, { FILE, NOTIFY_OPEN_PERM, "", false },
		    { DIR, NOTIFY_OPEN | C, "f", false }, { FILE, NOTIFY_OPEN, "", false } } },
		/* A check before writing raises nothing. */
		{ "write", [](long &fd, char *b) { return sys_write((unsigned)fd, b, 3) == 3 ? 0L : -1L; },
		  { { DIR, NOTIFY_MODIFY | C, "f", false }, { FILE, NOTIFY_MODIFY, "", false } } },
		{ "read", [](long &fd, char *b) {
			  sys_lseek((unsigned)fd, 0, 0);
			  return sys_read((unsigned)fd, b, 3) == 3 ? 0L : -1L;
		  },
		  { { DIR, NOTIFY_ACCESS_PERM | C, "f", false }, { FILE, NOTIFY_ACCESS_PERM, "", false },
		    { DIR, NOTIFY_ACCESS | C, "f", false }, { FILE, NOTIFY_ACCESS, "", false } } },
		{ "close", [](long &fd, char *) { return sys_close((unsigned)fd); },
		  { { DIR, NOTIFY_CLOSE_WRITE | C, "f", false }, { FILE, NOTIFY_CLOSE_WRITE, "", false } } },
		{ "chmod", [](long &, char *) { return sys_chmod("d/f", 0640); },
		  { { DIR, NOTIFY_ATTRIB | C, "f", false }, { FILE, NOTIFY_ATTRIB, "", false } } },
		{ "truncate", [](long &, char *) { return sys_truncate("d/f", 0); },
		  { { DIR, NOTIFY_MODIFY | C, "f", false }, { FILE, NOTIFY_MODIFY, "", false } } },
		{ "utimes", [](long &, char *) { return sys_utimensat(AT_FDCWD, "d/f", nullptr, 0); },
		  { { DIR, NOTIFY_ATTRIB | C, "f", false }, { FILE, NOTIFY_ATTRIB, "", false } } },
		{ "mknod", [](long &, char *) { return sys_mknod("d/n", S_IFREG | 0600, 0); },
		  { { DIR, NOTIFY_CREATE, "n", false } } },
		{ "mkdir", [](long &, char *) { return sys_mkdir("d/s", 0755); },
		  { { DIR, NOTIFY_CREATE | NOTIFY_ISDIR, "s", false } } },
		{ "symlink", [](long &, char *) { return sys_symlink("f", "d/l"); },
		  { { DIR, NOTIFY_CREATE, "l", false } } },
		{ "link", [](long &, char *) { return sys_link("d/f", "d/g"); },
		  { { FILE, NOTIFY_ATTRIB, "", false }, { DIR, NOTIFY_CREATE, "g", false } } },
		{ "unlink one of two links", [](long &, char *) { return sys_unlink("d/g"); },
		  { { FILE, NOTIFY_ATTRIB, "", false }, { DIR, NOTIFY_DELETE | C, "g", false } } },
		{ "rename within", [](long &, char *) { return sys_rename("d/f", "d/h"); },
		  { { DIR, NOTIFY_MOVED_FROM | C | NOTIFY_DN_RENAME, "f", true },
		    { DIR, NOTIFY_MOVED_TO | C, "h", true },
		    { FILE, NOTIFY_MOVE_SELF, "", false } } },
		{ "rename into a subdirectory", [](long &, char *) { return sys_rename("d/n", "d/s/n"); },
		  { { DIR, NOTIFY_MOVED_FROM | C, "n", true } } },
		{ "rename back", [](long &, char *) { return sys_rename("d/s/n", "d/n"); },
		  { { DIR, NOTIFY_MOVED_TO | C, "n", true } } },
		{ "unlink other", [](long &, char *) { return sys_unlink("d/n"); },
		  { { DIR, NOTIFY_DELETE | C, "n", false } } },
		{ "rmdir", [](long &, char *) { return sys_rmdir("d/s"); },
		  { { DIR, NOTIFY_DELETE | NOTIFY_ISDIR | C, "s", false } } },
		{ "unlink", [](long &, char *) { return sys_unlink("d/l"); },
		  { { DIR, NOTIFY_DELETE | C, "l", false } } },
	};

	for (auto &s : steps) {
		r->clear();
		long ret;
		{
			KernelAccess ka;
			ret = s.op(fd, buf);
		}
		settle_events();
		if (ret) {
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld", s.what, ret);
			continue;
		}
		int nwant = 0;
		while (nwant < 4 && s.want[nwant].mask)
			nwant++;
		if (r->n != nwant) {
			ktest_fail(t, __FILE__, __LINE__, "%s: %d events, want %d", s.what, r->n, nwant);
			for (int i = 0; i < r->n; i++)
				printk("  got %x \"%s\"\n", r->recs[i].mask, r->recs[i].name);
			continue;
		}
		u32 cookie = 0;
		for (int i = 0; i < nwant; i++) {
			const Rec &e = r->recs[i];
			const Want &w = s.want[i];
			struct inode *expect_inode = w.who == DIR ? dir : file;
			if (e.inode != expect_inode || e.mask != w.mask || strcmp(e.name, w.name))
				ktest_fail(t, __FILE__, __LINE__, "%s #%d: mask %x name \"%s\", want %x \"%s\"",
					   s.what, i, e.mask, e.name, w.mask, w.name);
			if (w.paired) {
				if (!cookie)
					cookie = e.cookie;
				if (!e.cookie || e.cookie != cookie)
					ktest_fail(t, __FILE__, __LINE__, "%s #%d: cookie %u of pair %u", s.what,
						   i, e.cookie, cookie);
			} else if (e.cookie) {
				ktest_fail(t, __FILE__, __LINE__, "%s #%d: cookie %u", s.what, i, e.cookie);
			}
		}
	}

	/*
	 * Removing the last link: its attribute change, then the deletion of the
	 * file itself, whose marks go with it, then the entry's removal.
	 */
	r->clear();
	int marks = atomic_read(&live_marks);
	{
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, sys_unlink("d/h"), 0);
	}
	settle_events();
	KTEST_EXPECT_EQ(t, r->n, 3);
	if (r->n == 3) {
		KTEST_EXPECT_EQ(t, r->recs[0].mask, NOTIFY_ATTRIB);
		KTEST_EXPECT_EQ(t, r->recs[1].mask, NOTIFY_DELETE_SELF);
		KTEST_EXPECT(t, r->recs[1].inode == file);
		KTEST_EXPECT_EQ(t, r->recs[2].mask, NOTIFY_DELETE | C);
		KTEST_EXPECT_STREQ(t, r->recs[2].name, "h");
	}
	/* Our own reference keeps the memory; the inode's list no longer has it. */
	KTEST_EXPECT_EQ(t, fm->flags & (MARK_FLAG_ATTACHED | MARK_FLAG_ALIVE), 0u);
	fsnotify_put_mark(fm);
	settle_events();
	KTEST_EXPECT_EQ(t, atomic_read(&live_marks), marks - 1);

	unwatch(r, dm);
	fsnotify_destroy_group(r->group);
	{
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, sys_rmdir("d"), 0);
	}
	fs.finish(t);
}

/* ---- ignored masks and mount marks ---- */

void ignored_mask_against_mount_marks(struct ktest *t)
{
	NoLeaks nl(t);
	CwdFs fs(tmpfs_type());
	KTEST_ASSERT(t, fs.ok());
	{
		KernelAccess ka;
		KTEST_ASSERT(t, sys_mknod("f", S_IFREG | 0600, 0) == 0);
	}
	struct inode *inode = inode_at("f");
	KTEST_ASSERT(t, inode);

	const struct {
		unsigned int flags;
		int opens_after_write; /* group A's open events once a write has happened */
	} cases[] = {
		{ 0, 1 },				/* a write clears the ignored mask */
		{ MARK_FLAG_IGNORED_SURV_MODIFY, 0 },	/* unless it survives modification */
	};
	for (const auto &c : cases) {
		const int mount_marks = atomic_read(&fsnotify_mount_marks);
		Recorder *a = new_group(), *b = new_group();
		KTEST_ASSERT(t, a && b);
		struct fsnotify_mark *a_inode = watch(a, inode, nullptr, 0, NOTIFY_OPEN, c.flags);
		struct fsnotify_mark *a_mnt = watch(a, nullptr, fs.mnt(), NOTIFY_OPEN);
		struct fsnotify_mark *b_mnt = watch(b, nullptr, fs.mnt(), NOTIFY_OPEN);
		KTEST_ASSERT(t, a_inode && a_mnt && b_mnt);
		KTEST_EXPECT_EQ(t, real_mount(fs.mnt())->mnt_fsnotify_mask, NOTIFY_OPEN);
		/* Open-file events look at mounts while this count says some are marked. */
		KTEST_EXPECT_EQ(t, atomic_read(&fsnotify_mount_marks), mount_marks + 2);

		long fd;
		{
			KernelAccess ka;
			fd = sys_open("f", O_RDWR, 0);
			KTEST_ASSERT(t, fd >= 0);
		}
		settle_events();
		KTEST_EXPECT_EQ(t, a->count(NOTIFY_OPEN), 0);
		KTEST_EXPECT_EQ(t, b->count(NOTIFY_OPEN), 1);
		if (b->n == 1)
			KTEST_EXPECT(t, b->recs[0].mount_mark && !b->recs[0].inode_mark);

		/* Nobody wants the write, yet it reaches the marks and clears the ignored mask. */
		{
			KernelAccess ka;
			KTEST_EXPECT_EQ(t, sys_write((unsigned)fd, "x", 1), 1);
			KTEST_EXPECT_EQ(t, sys_close((unsigned)fd), 0);
			fd = sys_open("f", O_RDONLY, 0);
			KTEST_ASSERT(t, fd >= 0);
			KTEST_EXPECT_EQ(t, sys_close((unsigned)fd), 0);
		}
		settle_events();
		KTEST_EXPECT_EQ(t, a->count(NOTIFY_OPEN), c.opens_after_write);
		KTEST_EXPECT_EQ(t, b->count(NOTIFY_OPEN), 2);
		/* Group A's inode and mount marks come to it together. */
		if (a->n == 1)
			KTEST_EXPECT(t, a->recs[0].mount_mark && a->recs[0].inode_mark);

		fsnotify_destroy_group(a->group);
		fsnotify_destroy_group(b->group);
		fsnotify_put_mark(a_inode);
		fsnotify_put_mark(a_mnt);
		fsnotify_put_mark(b_mnt);
		KTEST_EXPECT_EQ(t, real_mount(fs.mnt())->mnt_fsnotify_mask, 0u);
		KTEST_EXPECT_EQ(t, atomic_read(&fsnotify_mount_marks), mount_marks);
	}
	{
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, sys_unlink("f"), 0);
	}
	fs.finish(t);
}

/* ---- children's flags ---- */

bool parent_watched(const char *name)
{
	struct path p;
	if (kern_path(name, 0, &p))
		return false;
	bool w = READ_ONCE(p.dentry->d_flags) & D_PARENT_WATCHED;
	path_put(&p);
	return w;
}

void parent_watched_flags(struct ktest *t)
{
	NoLeaks nl(t);
	CwdFs fs(tmpfs_type());
	KTEST_ASSERT(t, fs.ok());
	{
		KernelAccess ka;
		KTEST_ASSERT(t, sys_mkdir("d", 0755) == 0);
		KTEST_ASSERT(t, sys_mknod("d/f", S_IFREG | 0600, 0) == 0);
	}
	struct inode *dir = inode_at("d");
	KTEST_ASSERT(t, dir);
	Recorder *r = new_group();
	KTEST_ASSERT(t, r);

	/* mask, whether it watches children */
	const struct {
		u32 mask;
		bool watched;
	} masks[] = {
		{ NOTIFY_ATTRIB, false },			/* events on the directory only */
		{ NOTIFY_EVENT_ON_CHILD, false },		/* no event a child can have */
		{ NOTIFY_EVENT_ON_CHILD | NOTIFY_DELETE_SELF, false },
		{ NOTIFY_EVENT_ON_CHILD | NOTIFY_ATTRIB, true },
		{ NOTIFY_EVENT_ON_CHILD | NOTIFY_OPEN_PERM, true },
	};
	for (const auto &m : masks) {
		KTEST_EXPECT(t, !parent_watched("d/f"));
		struct fsnotify_mark *mk = watch(r, dir, nullptr, m.mask);
		KTEST_ASSERT(t, mk);
		KTEST_EXPECT_EQ(t, parent_watched("d/f"), m.watched);
		/* Detaching leaves the flags; recomputing the mask clears them. */
		unwatch(r, mk);
		KTEST_EXPECT_EQ(t, parent_watched("d/f"), m.watched);
		fsnotify_recalc_inode_mask(dir);
		KTEST_EXPECT(t, !parent_watched("d/f"));
	}

	/* A stale flag is repaired by the first child event, which nobody receives. */
	struct fsnotify_mark *mk = watch(r, dir, nullptr, NOTIFY_EVENT_ON_CHILD | NOTIFY_ATTRIB);
	KTEST_ASSERT(t, mk);
	unwatch(r, mk);
	KTEST_EXPECT(t, parent_watched("d/f"));
	r->clear();
	{
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, sys_chmod("d/f", 0640), 0);
	}
	KTEST_EXPECT(t, !parent_watched("d/f"));
	KTEST_EXPECT_EQ(t, r->n, 0);

	/* A child made while the directory watches children is flagged at once. */
	mk = watch(r, dir, nullptr, NOTIFY_EVENT_ON_CHILD | NOTIFY_ATTRIB);
	KTEST_ASSERT(t, mk);
	{
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, sys_mknod("d/g", S_IFREG | 0600, 0), 0);
	}
	KTEST_EXPECT(t, parent_watched("d/g"));
	unwatch(r, mk);
	fsnotify_destroy_group(r->group);
	{
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, sys_unlink("d/f"), 0);
		KTEST_EXPECT_EQ(t, sys_unlink("d/g"), 0);
		KTEST_EXPECT_EQ(t, sys_rmdir("d"), 0);
	}
	fs.finish(t);
}

/* ---- permission events ---- */

void permission_stops_at_first_refusal(struct ktest *t)
{
	NoLeaks nl(t);
	CwdFs fs(tmpfs_type());
	KTEST_ASSERT(t, fs.ok());
	{
		KernelAccess ka;
		KTEST_ASSERT(t, sys_mknod("f", S_IFREG | 0600, 0) == 0);
	}
	struct inode *inode = inode_at("f");
	KTEST_ASSERT(t, inode);

	/* the high group's answer, the call's result, events the low group sees */
	const struct {
		u32 mask;
		int high_answer;
		int result;
		int low_events;
	} cases[] = {
		{ NOTIFY_OPEN_PERM, -EPERM, -EPERM, 0 },
		{ NOTIFY_OPEN_PERM, 0, 0, 1 },
		{ NOTIFY_ACCESS_PERM, -EACCES, -EACCES, 0 },
		/* Not a permission event: a non-zero answer stops nothing. */
		{ NOTIFY_ACCESS, -EPERM, 0, 1 },
	};
	for (const auto &c : cases) {
		Recorder *hi = new_group(2), *lo = new_group(0);
		KTEST_ASSERT(t, hi && lo);
		hi->answer = c.high_answer;
		const u32 wanted = NOTIFY_PERM_EVENTS | NOTIFY_ACCESS;
		struct fsnotify_mark *mlo = watch(lo, inode, nullptr, wanted);
		struct fsnotify_mark *mhi = watch(hi, inode, nullptr, wanted);
		KTEST_ASSERT(t, mlo && mhi);
		KTEST_EXPECT_EQ(t, fsnotify(inode, c.mask, inode, EVENT_DATA_INODE, nullptr, 0), c.result);
		KTEST_EXPECT_EQ(t, hi->n, 1);
		KTEST_EXPECT_EQ(t, lo->n, c.low_events);
		fsnotify_destroy_group(hi->group);
		fsnotify_destroy_group(lo->group);
		fsnotify_put_mark(mlo);
		fsnotify_put_mark(mhi);
	}
	{
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, sys_unlink("f"), 0);
	}
	fs.finish(t);
}

/* ---- unmount ---- */

void unmount_tells_and_drops_marks(struct ktest *t)
{
	NoLeaks nl(t);
	const int mount_marks = atomic_read(&fsnotify_mount_marks);
	Recorder *r = new_group();
	KTEST_ASSERT(t, r);
	struct inode *root, *file;
	{
		CwdFs fs(tmpfs_type());
		KTEST_ASSERT(t, fs.ok());
		{
			KernelAccess ka;
			KTEST_ASSERT(t, sys_mknod("f", S_IFREG | 0600, 0) == 0);
		}
		root = d_inode(fs.mnt()->mnt_root);
		file = inode_at("f");
		KTEST_ASSERT(t, file);
		struct fsnotify_mark *m1 = watch(r, root, nullptr, NOTIFY_UNMOUNT | NOTIFY_CREATE);
		struct fsnotify_mark *m2 = watch(r, file, nullptr, NOTIFY_UNMOUNT);
		/* A mark on the mount itself, which goes with the mount. */
		struct fsnotify_mark *m3 = watch(r, nullptr, fs.mnt(), NOTIFY_OPEN);
		KTEST_ASSERT(t, m1 && m2 && m3);
		fsnotify_put_mark(m1);
		fsnotify_put_mark(m2);
		fsnotify_put_mark(m3);
		/* finish() unmounts: the file's inode is held by its mark alone */
		fs.finish(t);
	}
	ktest_vfs::settle();
	settle_events();
	KTEST_EXPECT_EQ(t, r->n, 2);
	KTEST_EXPECT_EQ(t, r->count(NOTIFY_UNMOUNT), 2);
	KTEST_EXPECT_EQ(t, atomic_read(&r->group->num_marks), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&live_marks), nl.marks);
	KTEST_EXPECT_EQ(t, atomic_read(&fsnotify_mount_marks), mount_marks);
	fsnotify_destroy_group(r->group);
}

/* ---- entry cookies ---- */

void dcookie_lookup(struct ktest *t)
{
	CwdFs fs(tmpfs_type());
	KTEST_ASSERT(t, fs.ok());
	{
		KernelAccess ka;
		KTEST_ASSERT(t, sys_mknod("abcdefghij", S_IFREG | 0600, 0) == 0);
	}
	struct path p;
	KTEST_ASSERT(t, kern_path("abcdefghij", 0, &p) == 0);
	unsigned long cookie = 0, again = 0;

	KTEST_EXPECT_EQ(t, get_dcookie(&p, &cookie), -EINVAL);
	struct dcookie_user *u1 = dcookie_register(), *u2 = dcookie_register();
	KTEST_ASSERT(t, u1 && u2);
	int count = p.dentry->d_lockref.count;
	KTEST_EXPECT_EQ(t, get_dcookie(&p, &cookie), 0);
	KTEST_EXPECT_EQ(t, get_dcookie(&p, &again), 0);
	KTEST_EXPECT_EQ(t, cookie, again);
	KTEST_EXPECT(t, p.dentry->d_flags & D_HAS_COOKIE);
	KTEST_EXPECT_EQ(t, p.dentry->d_lockref.count, count + 1);

	/* The name and its NUL exactly fit, or the call refuses. */
	static char expect[PAGE_SIZE];
	char *name = d_path(&p, expect, sizeof(expect));
	KTEST_ASSERT(t, !IS_ERR(name));
	const long need = (long)strlen(name) + 1;
	KTEST_EXPECT(t, need >= 11); /* ten characters and more */
	char buf[PATH_MAX_TEST];
	const struct {
		long len;
		long result;
	} lens[] = { { need - 1, -ERANGE }, { need, need }, { need + 8, need } };
	for (const auto &l : lens) {
		KernelAccess ka;
		memset(buf, 'x', sizeof(buf));
		long ret = do_lookup_dcookie(cookie, buf, (size_t)l.len);
		KTEST_EXPECT_EQ(t, ret, l.result);
		if (ret == need) {
			KTEST_EXPECT_STREQ(t, buf, name);
			KTEST_EXPECT_EQ(t, buf[need - 1], 0);
			KTEST_EXPECT_EQ(t, buf[need], 'x');
		}
	}
	{
		KernelAccess ka;
		/* The 32-bit entry puts the halves back together (a kernel address has both). */
		KTEST_EXPECT(t, cookie >> 32);
		KTEST_EXPECT_EQ(t, compat_sys_lookup_dcookie((u32)cookie, (u32)(cookie >> 32), buf, sizeof(buf)),
				need);
		KTEST_EXPECT_EQ(t, compat_sys_lookup_dcookie((u32)cookie, 0, buf, sizeof(buf)), -EINVAL);
		KTEST_EXPECT_EQ(t, do_lookup_dcookie(cookie + 64, buf, sizeof(buf)), -EINVAL);
	}

	/* One client left: cookies stay; none left: they go with their references. */
	dcookie_unregister(u1);
	{
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, do_lookup_dcookie(cookie, buf, sizeof(buf)), need);
	}
	dcookie_unregister(u2);
	{
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, do_lookup_dcookie(cookie, buf, sizeof(buf)), -EINVAL);
	}
	KTEST_EXPECT(t, !(p.dentry->d_flags & D_HAS_COOKIE));
	KTEST_EXPECT_EQ(t, p.dentry->d_lockref.count, count);
	KTEST_EXPECT_EQ(t, get_dcookie(&p, &cookie), -EINVAL);
	path_put(&p);
	{
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, sys_unlink("abcdefghij"), 0);
	}
	fs.finish(t);
}

/* ---- directory notification requests ---- */

void dnotify_requests(struct ktest *t)
{
	CwdFs fs(tmpfs_type());
	KTEST_ASSERT(t, fs.ok());
	long fd, file_fd;
	{
		KernelAccess ka;
		KTEST_ASSERT(t, sys_mkdir("d", 0755) == 0);
		KTEST_ASSERT(t, sys_mknod("d/f", S_IFREG | 0600, 0) == 0);
		fd = sys_open("d", O_RDONLY | O_DIRECTORY, 0);
		file_fd = sys_open("d/f", O_RDONLY, 0);
	}
	KTEST_ASSERT(t, fd >= 0 && file_fd >= 0);
	struct file *dir = fget((unsigned)fd), *file = fget((unsigned)file_fd);
	KTEST_ASSERT(t, dir && file);
	struct inode *inode = file_inode(dir);
	long marks = dnotify_live_marks();

	/* enabled, descriptor, argument, result, the directory's summary mask afterwards */
	const struct {
		int enable;
		bool on_file;
		unsigned long arg;
		int result;
		u32 summary;
	} steps[] = {
		{ 1, true, DN_CREATE, -ENOTDIR, 0 },
		{ 1, true, 0, 0, 0 },
		{ 1, false, DN_CREATE, 0, NOTIFY_EVENT_ON_CHILD | NOTIFY_CREATE | NOTIFY_MOVED_TO },
		/* merged into the same request */
		{ 1, false, DN_ATTRIB | DN_MULTISHOT, 0,
		  NOTIFY_EVENT_ON_CHILD | NOTIFY_CREATE | NOTIFY_MOVED_TO | NOTIFY_ATTRIB },
		/* switched off: new requests refused, the existing one stays */
		{ 0, false, DN_DELETE, -EINVAL,
		  NOTIFY_EVENT_ON_CHILD | NOTIFY_CREATE | NOTIFY_MOVED_TO | NOTIFY_ATTRIB },
		{ 1, false, DN_RENAME, 0,
		  NOTIFY_EVENT_ON_CHILD | NOTIFY_CREATE | NOTIFY_MOVED_TO | NOTIFY_ATTRIB | NOTIFY_DN_RENAME },
		/* the multishot bit alone withdraws */
		{ 1, false, DN_MULTISHOT, 0, 0 },
		{ 1, false, DN_DELETE, 0, NOTIFY_EVENT_ON_CHILD | NOTIFY_DELETE | NOTIFY_MOVED_FROM },
	};
	for (const auto &s : steps) {
		dir_notify_enable = s.enable;
		long f = s.on_file ? file_fd : fd;
		KTEST_EXPECT_EQ(t, fcntl_dirnotify((int)f, s.on_file ? file : dir, s.arg), s.result);
		KTEST_EXPECT_EQ(t, inode->i_fsnotify_mask, s.summary);
	}
	dir_notify_enable = 1;
	settle_events();
	KTEST_EXPECT_EQ(t, dnotify_live_marks(), marks + 1);

	/* Another descriptor table's close leaves the request; ours removes it. */
	static int other_table;
	dnotify_flush(dir, &other_table);
	KTEST_EXPECT(t, inode->i_fsnotify_mask & NOTIFY_DELETE);
	fput(dir);
	fput(file);
	{
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, sys_close((unsigned)fd), 0);
		KTEST_EXPECT_EQ(t, sys_close((unsigned)file_fd), 0);
	}
	settle_events();
	KTEST_EXPECT_EQ(t, inode->i_fsnotify_mask, 0u);
	KTEST_EXPECT_EQ(t, dnotify_live_marks(), marks);
	{
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, sys_unlink("d/f"), 0);
		KTEST_EXPECT_EQ(t, sys_rmdir("d"), 0);
	}
	fs.finish(t);
}

/* ---- dispatch while marks come and go ---- */

struct Dispatcher {
	struct inode *inode;
	long rounds;
};

int dispatch_loop(void *data)
{
	auto *d = static_cast<Dispatcher *>(data);
	while (!kthread_should_stop()) {
		fsnotify(d->inode, NOTIFY_ACCESS, d->inode, EVENT_DATA_INODE, nullptr, 0);
		WRITE_ONCE(d->rounds, d->rounds + 1);
	}
	return 0;
}

/*
 * Dispatchers walk the inode's marks without locks while marks are attached
 * and destroyed under them: no mark may reach a group after it was freed.
 */
void dispatch_races_mark_release(struct ktest *t)
{
	NoLeaks nl(t);
	CwdFs fs(tmpfs_type());
	KTEST_ASSERT(t, fs.ok());
	{
		KernelAccess ka;
		KTEST_ASSERT(t, sys_mknod("f", S_IFREG | 0600, 0) == 0);
	}
	struct inode *inode = inode_at("f");
	KTEST_ASSERT(t, inode);
	Recorder *r[3] = { new_group(0), new_group(1), new_group(2) };
	KTEST_ASSERT(t, r[0] && r[1] && r[2]);
	int stale_before = atomic_read(&stale_marks);

	Dispatcher d[2] = { { inode, 0 }, { inode, 0 } };
	struct task_struct *k[2];
	for (int i = 0; i < 2; i++) {
		k[i] = kthread_run(dispatch_loop, &d[i], "notify_disp/%d", i);
		KTEST_ASSERT(t, !IS_ERR(k[i]));
	}
	/* Both dispatching before the marks churn (on one processor they may not have run yet). */
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return READ_ONCE(d[0].rounds) > 0 && READ_ONCE(d[1].rounds) > 0; }));
	for (int round = 0; round < 1000; round++) {
		struct fsnotify_mark *m[3];
		for (int i = 0; i < 3; i++)
			m[i] = watch(r[i], inode, nullptr, NOTIFY_ACCESS);
		for (int i = 0; i < 3; i++) {
			if (!m[i])
				continue;
			unwatch(r[i], m[i]);
			r[i]->clear();
		}
		if (round % 50 == 0)
			fsnotify_mark_destroy_list();
	}
	for (int i = 0; i < 2; i++)
		kthread_stop(k[i]);
	KTEST_EXPECT(t, d[0].rounds > 0 && d[1].rounds > 0);
	KTEST_EXPECT_EQ(t, atomic_read(&stale_marks), stale_before);
	for (auto *g : r)
		fsnotify_destroy_group(g->group);
	{
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, sys_unlink("f"), 0);
	}
	fs.finish(t);
}

/* ---- a group's destruction and a reaper already under way ---- */

/* A mark whose release waits until the case lets it go. */
struct SlowMark {
	struct fsnotify_mark m;
	int entered, go;
};

void free_slow_mark(struct fsnotify_mark *mark)
{
	SlowMark *s = container_of(mark, SlowMark, m);
	WRITE_ONCE(s->entered, 1);
	while (!READ_ONCE(s->go))
		msleep(1);
	kfree(s);
	atomic_dec(&live_marks);
}

struct Destroyer {
	struct fsnotify_group *group;
	int groups_after; /* live groups when the destruction returned */
	int done;
};

int destroy_loop(void *data)
{
	auto *d = static_cast<Destroyer *>(data);
	fsnotify_destroy_group(d->group);
	WRITE_ONCE(d->groups_after, atomic_read(&live_groups));
	WRITE_ONCE(d->done, 1);
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

/*
 * The reaper has taken a removed watch of a group off the destroy list and
 * is still releasing marks when the group is destroyed: the destruction
 * waits for it, so what the group holds (a user's instance count) is given
 * back when it returns.
 */
void destroy_group_waits_for_reaper(struct ktest *t)
{
	NoLeaks nl(t);
	CwdFs fs(tmpfs_type());
	KTEST_ASSERT(t, fs.ok());
	{
		KernelAccess ka;
		KTEST_ASSERT(t, sys_mknod("f", S_IFREG | 0600, 0) == 0);
	}
	struct inode *inode = inode_at("f");
	KTEST_ASSERT(t, inode);
	Recorder *a = new_group(), *b = new_group();
	KTEST_ASSERT(t, a && b);
	const int groups = atomic_read(&live_groups);

	struct fsnotify_mark *ma = watch(a, inode, nullptr, NOTIFY_ACCESS);
	KTEST_ASSERT(t, ma);
	unwatch(a, ma);
	/* Freed last, so the reaper meets it first. */
	auto *s = static_cast<SlowMark *>(kzalloc(sizeof(SlowMark), GFP_KERNEL));
	KTEST_ASSERT(t, s);
	atomic_inc(&live_marks);
	fsnotify_init_mark(&s->m, free_slow_mark);
	s->m.mask = NOTIFY_ACCESS;
	KTEST_ASSERT(t, fsnotify_add_mark(&s->m, b->group, inode, nullptr, 0) == 0);
	fsnotify_destroy_mark(&s->m, b->group);
	fsnotify_put_mark(&s->m);
	KTEST_ASSERT(t, ktest_threads::yield_until([&] { return READ_ONCE(s->entered) != 0; }));

	Destroyer d = { a->group, 0, 0 };
	struct task_struct *k = kthread_run(destroy_loop, &d, "notify_destroy");
	KTEST_ASSERT(t, !IS_ERR(k));
	ktest_threads::yield_until([&] { return READ_ONCE(d.done) != 0; }, 50 * NSEC_PER_MSEC);
	WRITE_ONCE(s->go, 1);
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return READ_ONCE(d.done) != 0; }));
	kthread_stop(k);
	KTEST_EXPECT_EQ(t, d.groups_after, groups - 1);
	fsnotify_destroy_group(b->group);
	{
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, sys_unlink("f"), 0);
	}
	fs.finish(t);
}

} // namespace

KTEST_SUITE(fd_notify,
	    KTEST_CASE(queue_limit_overflow_merge),
	    KTEST_CASE(cookies_are_distinct),
	    KTEST_CASE(mark_order_dups_and_pinning),
	    KTEST_CASE(hooks_deliver_mask_name_cookie),
	    KTEST_CASE(ignored_mask_against_mount_marks),
	    KTEST_CASE(parent_watched_flags),
	    KTEST_CASE(permission_stops_at_first_refusal),
	    KTEST_CASE(unmount_tells_and_drops_marks),
	    KTEST_CASE(dispatch_races_mark_release),
	    KTEST_CASE(dnotify_requests),
	    KTEST_CASE(dcookie_lookup),
	    KTEST_CASE(destroy_group_waits_for_reaper));
