/*
 * inotify and fanotify inside the kernel: which queued inotify record a new
 * one merges into, no record of a watch after its IN_IGNORED, the per-user
 * watch limit (also against instances racing for it), and the fdinfo lines of both
 * kinds of descriptor (the watches and marks, newest first, with file
 * handles), an inode's eviction by the removal of a mark's pin outside the
 * group's mark mutex, each case ending with no watch, mark, record or group left
 * behind.
 */
#include <varno/fsnotify_backend.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/namei.h>
#include <varno/pipe_fs_i.h>
#include <varno/sched.h>
#include <varno/sched/user.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include "../../fs/mount.h"
#include "../../fs/notify/inotify/inotify.h"
#include "../../fs/notify/fanotify/fanotify.h"
#include "ktest_fd_common.h"
#include "ktest_threads.h"

namespace {

/* What inotify and fanotify hold in the whole system, and the root user's counts. */
struct NotifyCounts {
	long in_marks, in_events, fan_marks, fan_events;
	int devs, watches, listeners;

	static NotifyCounts now()
	{
		flush_delayed_fput();
		fsnotify_mark_destroy_list();
		return { atomic_long_read(&inotify_live_marks), atomic_long_read(&inotify_live_events),
			 atomic_long_read(&fanotify_live_marks), atomic_long_read(&fanotify_live_events),
			 atomic_read(&root_user.inotify_devs),	 atomic_read(&root_user.inotify_watches),
			 atomic_read(&root_user.fanotify_listeners) };
	}
	void expect_same(struct ktest *t, const NotifyCounts &o) const
	{
		KTEST_EXPECT_EQ(t, in_marks, o.in_marks);
		KTEST_EXPECT_EQ(t, in_events, o.in_events);
		KTEST_EXPECT_EQ(t, fan_marks, o.fan_marks);
		KTEST_EXPECT_EQ(t, fan_events, o.fan_events);
		KTEST_EXPECT_EQ(t, devs, o.devs);
		KTEST_EXPECT_EQ(t, watches, o.watches);
		KTEST_EXPECT_EQ(t, listeners, o.listeners);
	}
};

struct inotify_event_info *make_event(struct inode *inode, u32 mask, const char *name)
{
	int len = name ? (int)strlen(name) : 0;
	auto *e = static_cast<struct inotify_event_info *>(
		kmalloc(sizeof(struct inotify_event_info) + (size_t)len + 1, GFP_KERNEL));
	if (!e)
		return nullptr;
	fsnotify_init_event(&e->fse, inode, mask);
	e->wd = 1;
	e->sync_cookie = 0;
	e->name_len = len;
	if (len)
		memcpy(e->name, name, (size_t)len + 1);
	return e;
}

void merge_rules(struct ktest *t)
{
	/* Two fake inodes: only their addresses are compared. */
	static char inode_a, inode_b;
	struct inode *a = reinterpret_cast<struct inode *>(&inode_a), *b = reinterpret_cast<struct inode *>(&inode_b);
	const struct {
		const char *what;
		u32 first_mask; /* an older event, 0 for none */
		u32 last_mask;
		struct inode *last_inode;
		const char *last_name;
		u32 new_mask;
		struct inode *new_inode;
		const char *new_name;
		int merged;
	} cases[] = {
		{ "same name", 0, NOTIFY_MODIFY, a, "x", NOTIFY_MODIFY, a, "x", 1 },
		{ "no names", 0, NOTIFY_ATTRIB, a, nullptr, NOTIFY_ATTRIB, a, nullptr, 1 },
		{ "other name of the same length", 0, NOTIFY_MODIFY, a, "x", NOTIFY_MODIFY, a, "y", 0 },
		{ "longer name", 0, NOTIFY_MODIFY, a, "x", NOTIFY_MODIFY, a, "xy", 0 },
		{ "name against none", 0, NOTIFY_MODIFY, a, "x", NOTIFY_MODIFY, a, nullptr, 0 },
		{ "other mask", 0, NOTIFY_MODIFY, a, "x", NOTIFY_ACCESS, a, "x", 0 },
		{ "other inode", 0, NOTIFY_MODIFY, a, "x", NOTIFY_MODIFY, b, "x", 0 },
		{ "removal records", 0, NOTIFY_IGNORED, nullptr, nullptr, NOTIFY_IGNORED, nullptr, nullptr, 0 },
		{ "only the last is compared", NOTIFY_MODIFY, NOTIFY_ACCESS, a, "x", NOTIFY_MODIFY, a, "x", 0 },
	};
	for (const auto &c : cases) {
		LIST_HEAD(queue);
		struct inotify_event_info *first = c.first_mask ? make_event(c.last_inode, c.first_mask, "x") : nullptr;
		struct inotify_event_info *last = make_event(c.last_inode, c.last_mask, c.last_name);
		struct inotify_event_info *ev = make_event(c.new_inode, c.new_mask, c.new_name);
		KTEST_ASSERT(t, last && ev && (first || !c.first_mask));
		if (first)
			list_add_tail(&first->fse.list, &queue);
		list_add_tail(&last->fse.list, &queue);
		if (inotify_merge(&queue, &ev->fse) != c.merged)
			ktest_fail(t, __FILE__, __LINE__, "%s: merged %d", c.what, !c.merged);
		kfree(ev);
		kfree(last);
		kfree(first);
	}
}

/* Room for the show routine's lines. */
using SeqBuf = ktest_fd::SeqBuf<1024>;

/* Checks "fhandle-bytes:<n> fhandle-type:<t> f_handle:<2n hex digits>" at p; the text after it. */
const char *check_fhandle(struct ktest *t, const char *p)
{
	const char *want = "fhandle-bytes:";
	if (strncmp(p, want, strlen(want))) {
		ktest_fail(t, __FILE__, __LINE__, "no file handle in \"%s\"", p);
		return nullptr;
	}
	p += strlen(want);
	unsigned int bytes = 0;
	while ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))
		bytes = bytes * 16 + (unsigned int)(*p <= '9' ? *p - '0' : *p - 'a' + 10), p++;
	p = strstr(p, " f_handle:");
	if (!p || !bytes) {
		ktest_fail(t, __FILE__, __LINE__, "bad file handle text");
		return nullptr;
	}
	p += strlen(" f_handle:");
	unsigned int digits = 0;
	while ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))
		digits++, p++;
	KTEST_EXPECT_EQ(t, digits, 2 * bytes);
	return p;
}

void inotify_fdinfo(struct ktest *t)
{
	NotifyCounts before = NotifyCounts::now();
	struct path root;
	KTEST_ASSERT(t, kern_path("/", LK_FOLLOW, &root) == 0);
	struct inode *inode = root.dentry->d_inode;
	struct fsnotify_group *group = inotify_new_group(16);
	KTEST_ASSERT(t, !IS_ERR(group));

	int wd = inotify_update_watch(group, inode, IN_OPEN | IN_ATTRIB | IN_ONESHOT);
	KTEST_EXPECT(t, wd > 0);
	KTEST_EXPECT_EQ(t, inotify_update_watch(group, inode, IN_CREATE | INOTIFY_MASK_ADD), wd);
	KTEST_EXPECT_EQ(t, atomic_read(&root_user.inotify_watches), before.watches + 1);

	struct file f = {};
	f.private_data = group;
	SeqBuf s;
	inotify_show_fdinfo(s.m(), &f);
	char want[128];
	/* The mask shown holds the event bits only. */
	snprintf(want, sizeof(want), "inotify wd:%x ino:%lx sdev:%x mask:124 ignored_mask:0 ", wd, inode->i_ino,
		 (unsigned int)inode->i_sb->s_dev);
	const char *text = s.text();
	if (strncmp(text, want, strlen(want)))
		ktest_fail(t, __FILE__, __LINE__, "\"%s\" does not begin with \"%s\"", text, want);
	else if ((text = check_fhandle(t, text + strlen(want))))
		KTEST_EXPECT_STREQ(t, text, "\n");

	/* A buffer already full gets nothing more. */
	SeqBuf full;
	full.m()->count = full.m()->size;
	inotify_show_fdinfo(full.m(), &f);
	KTEST_EXPECT_EQ(t, full.m()->count, full.m()->size);

	fsnotify_destroy_group(group);
	path_put(&root);
	NotifyCounts::now().expect_same(t, before);
}

/* A user's watches are counted over all its instances; at the limit only existing watches change. */
void watch_limit(struct ktest *t)
{
	NotifyCounts before = NotifyCounts::now();
	struct path root;
	KTEST_ASSERT(t, kern_path("/", LK_FOLLOW, &root) == 0);
	struct inode *inode = root.dentry->d_inode;
	struct fsnotify_group *a = inotify_new_group(16), *b = inotify_new_group(16);
	KTEST_ASSERT(t, !IS_ERR(a) && !IS_ERR(b));

	int saved = inotify_max_user_watches;
	inotify_max_user_watches = before.watches + 1;
	int wd = inotify_update_watch(a, inode, IN_OPEN);
	KTEST_EXPECT(t, wd > 0);
	KTEST_EXPECT_EQ(t, inotify_update_watch(b, inode, IN_OPEN), -ENOSPC);
	KTEST_EXPECT_EQ(t, inotify_update_watch(a, inode, IN_CLOSE), wd);
	inotify_max_user_watches = saved;
	KTEST_EXPECT(t, inotify_update_watch(b, inode, IN_OPEN) > 0);
	KTEST_EXPECT_EQ(t, atomic_read(&root_user.inotify_watches), before.watches + 2);

	fsnotify_destroy_group(a);
	fsnotify_destroy_group(b);
	path_put(&root);
	NotifyCounts::now().expect_same(t, before);
}

void fanotify_fdinfo(struct ktest *t)
{
	if (!current->files)
		KTEST_SKIP(t, "a thread without a descriptor table");
	NotifyCounts before = NotifyCounts::now();
	int g = (int)sys_fanotify_init(FANOTIFY_CLASS_CONTENT, O_RDONLY);
	KTEST_ASSERT(t, g >= 0);
	struct file *dir = filp_open("/", O_RDONLY | O_DIRECTORY, 0);
	KTEST_ASSERT(t, !IS_ERR(dir));
	int dfd = get_unused_fd_flags(0);
	KTEST_ASSERT(t, dfd >= 0);
	fd_install((unsigned int)dfd, dir);

	KTEST_EXPECT_EQ(t, sys_fanotify_mark(g, FANOTIFY_MARK_ADD, FAN_OPEN | FAN_ONDIR, dfd, nullptr), 0);
	KTEST_EXPECT_EQ(t,
			sys_fanotify_mark(g,
					  FANOTIFY_MARK_ADD | FANOTIFY_MARK_MOUNT | FANOTIFY_MARK_IGNORED_MASK |
						  FANOTIFY_MARK_IGNORED_SURV_MODIFY,
					  FAN_CLOSE_WRITE, dfd, nullptr),
			0);
	/* The upper half of a 32-bit caller's mask reaches the check. */
	KTEST_EXPECT_EQ(t, compat_sys_fanotify_mark(g, FANOTIFY_MARK_ADD, FAN_OPEN, 1, dfd, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, compat_sys_fanotify_mark(g, FANOTIFY_MARK_ADD, FAN_ACCESS, 0, dfd, 0), 0);

	struct fd f = fdget((unsigned int)g);
	KTEST_ASSERT(t, f.file);
	SeqBuf s;
	fanotify_show_fdinfo(s.m(), f.file);
	struct inode *inode = file_inode(dir);
	char want[256];
	/* Newest mark first: the mount's, then the directory's. */
	snprintf(want, sizeof(want),
		 "fanotify flags:4 event-flags:8000\n"
		 "fanotify mnt_id:%x mflags:40 mask:0 ignored_mask:8\n"
		 "fanotify ino:%lx sdev:%x mflags:0 mask:40000021 ignored_mask:0 ",
		 real_mount(dir->f_path.mnt)->mnt_id, inode->i_ino, (unsigned int)inode->i_sb->s_dev);
	const char *text = s.text();
	if (strncmp(text, want, strlen(want)))
		ktest_fail(t, __FILE__, __LINE__, "\"%s\" does not begin with \"%s\"", text, want);
	else if ((text = check_fhandle(t, text + strlen(want))))
		KTEST_EXPECT_STREQ(t, text, "\n");
	fdput(f);

	KTEST_EXPECT_EQ(t, sys_close((unsigned int)dfd), 0);
	KTEST_EXPECT_EQ(t, sys_close((unsigned int)g), 0);
	NotifyCounts::now().expect_same(t, before);
}

struct Unpinner {
	struct fsnotify_group *group;
	struct inode *inode;
	bool started, done;
};

/* Removes the group's mark on the inode, as a flush of the group's marks would. */
int unpin_thread(void *arg)
{
	auto *u = static_cast<struct Unpinner *>(arg);
	ktest_threads::set_done(u->started);
	mutex_lock(&u->group->mark_mutex);
	struct fsnotify_mark *mark = fsnotify_find_inode_mark(u->group, u->inode);
	mutex_unlock(&u->group->mark_mutex);
	if (mark) {
		fsnotify_destroy_mark(mark, u->group);
		fsnotify_put_mark(mark);
	}
	ktest_threads::set_done(u->done);
	return 0;
}

/*
 * A mark that watches an inode pins it; one that only ignores events does
 * not. Removing the pin of an inode nobody else holds evicts the inode, and
 * eviction destroys its other marks, each under its own group's mark_mutex.
 * The removing group's mutex must be free by then: two groups doing this at
 * once, each for an inode the other one marks, would wait on each other.
 * Here the other group's mutex is held while the pin goes: the eviction
 * waits for it, and the removing group's mutex must not be held meanwhile.
 */
void unpin_outside_mark_mutex(struct ktest *t)
{
	if (!current->files)
		KTEST_SKIP(t, "a thread without a descriptor table");
	NotifyCounts before = NotifyCounts::now();
	int ga = (int)sys_fanotify_init(FANOTIFY_CLASS_NOTIF, O_RDONLY);
	int gb = (int)sys_fanotify_init(FANOTIFY_CLASS_NOTIF, O_RDONLY);
	KTEST_ASSERT(t, ga >= 0 && gb >= 0);
	/* A pipe's inode goes with its last reference: no name or cache keeps it. */
	int p[2];
	KTEST_ASSERT(t, do_pipe_flags(p, 0) == 0);
	struct file *pf = fget((unsigned int)p[0]);
	KTEST_ASSERT(t, pf);
	struct inode *inode = file_inode(pf);
	fput(pf);
	KTEST_EXPECT_EQ(t, sys_fanotify_mark(ga, FANOTIFY_MARK_ADD, FAN_OPEN, p[0], nullptr), 0);
	KTEST_EXPECT_EQ(t,
			sys_fanotify_mark(gb, FANOTIFY_MARK_ADD | FANOTIFY_MARK_IGNORED_MASK |
						      FANOTIFY_MARK_IGNORED_SURV_MODIFY,
					  FAN_OPEN, p[0], nullptr),
			0);
	struct Unpinner u = { nullptr, inode, false, false };
	struct fd fa = fdget((unsigned int)ga), fb = fdget((unsigned int)gb);
	KTEST_ASSERT(t, fa.file && fb.file);
	u.group = fanotify_group_of(fa.file);
	struct fsnotify_group *b = fanotify_group_of(fb.file);
	fdput(fa);
	fdput(fb);
	/* Now only group a's pin holds the inode. */
	KTEST_EXPECT_EQ(t, sys_close((unsigned int)p[0]), 0);
	KTEST_EXPECT_EQ(t, sys_close((unsigned int)p[1]), 0);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, atomic_read(&u.inode->i_count), 1);

	mutex_lock(&b->mark_mutex);
	struct task_struct *th = kthread_run(unpin_thread, &u, "ktest-unpin");
	KTEST_ASSERT(t, !IS_ERR(th));
	get_task_struct(th);
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_done(u.started); }));
	/* Asleep: in the eviction, waiting for group b's mutex. */
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_asleep(th); }));
	KTEST_EXPECT(t, !ktest_threads::is_done(u.done));
	bool a_free = mutex_trylock(&u.group->mark_mutex);
	if (a_free)
		mutex_unlock(&u.group->mark_mutex);
	KTEST_EXPECT(t, a_free);
	mutex_unlock(&b->mark_mutex);
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_done(u.done); }));
	put_task_struct(th);

	KTEST_EXPECT_EQ(t, sys_close((unsigned int)ga), 0);
	KTEST_EXPECT_EQ(t, sys_close((unsigned int)gb), 0);
	NotifyCounts::now().expect_same(t, before);
}

/* The masks of the queued records, oldest first; how many there are. */
int queued_masks(struct fsnotify_group *group, u32 *masks, int max)
{
	struct fsnotify_event *ev;
	int n = 0;

	SpinLock guard(group->notification_lock);
	list_for_each_entry(ev, &group->notification_list, list) {
		if (n < max)
			masks[n] = ev->mask;
		n++;
	}
	return n;
}

/*
 * A dispatcher that found a watch before its removal hands the event on
 * after it (as the walk does under its read section): no record may follow
 * the watch's IN_IGNORED. Also a second event racing a one-shot watch's
 * first: the reader sees one event, then IN_IGNORED, then nothing.
 */
void no_record_after_removal(struct ktest *t)
{
	NotifyCounts before = NotifyCounts::now();
	struct path root;
	KTEST_ASSERT(t, kern_path("/", LK_FOLLOW, &root) == 0);
	struct inode *inode = root.dentry->d_inode;

	static const struct {
		u32 watch;
		bool remove_first; /* removed by inotify_rm_watch's path before the late events */
		int late_events;
		int want_n;
		u32 want[2];
	} cases[] = {
		{ IN_OPEN, true, 1, 1, { NOTIFY_IGNORED } },
		{ IN_OPEN | IN_ONESHOT, false, 2, 2, { NOTIFY_OPEN, NOTIFY_IGNORED } },
	};
	for (const auto &c : cases) {
		struct fsnotify_group *group = inotify_new_group(16);
		KTEST_ASSERT(t, !IS_ERR(group));
		int wd = inotify_update_watch(group, inode, c.watch);
		KTEST_EXPECT(t, wd > 0);
		struct fsnotify_mark *mark = fsnotify_find_inode_mark(group, inode);
		KTEST_ASSERT(t, mark);
		if (c.remove_first)
			fsnotify_destroy_mark(mark, group);
		/* Different names, so that the late events do not merge with each other. */
		static const unsigned char *const names[] = { (const unsigned char *)"a",
							      (const unsigned char *)"b" };
		for (int i = 0; i < c.late_events; i++)
			KTEST_EXPECT_EQ(t, inotify_handle_event(group, inode, mark, nullptr, NOTIFY_OPEN, inode,
								EVENT_DATA_INODE, names[i], 0), 0);
		u32 masks[4] = {};
		int n = queued_masks(group, masks, 4);
		KTEST_EXPECT_EQ(t, n, c.want_n);
		for (int i = 0; i < c.want_n && i < n; i++)
			KTEST_EXPECT_EQ(t, masks[i], c.want[i]);
		fsnotify_put_mark(mark);
		fsnotify_destroy_group(group);
	}
	path_put(&root);
	NotifyCounts::now().expect_same(t, before);
}

constexpr int LIMIT_RACERS = 3;

/* Instances of one user adding their first watch at the same moment, round after round. */
struct LimitRace {
	struct inode *inode;
	struct fsnotify_group *groups[LIMIT_RACERS];
	int results[LIMIT_RACERS];
	int round;
	bool quit;
	atomic_t finished;
};

struct LimitRacer {
	struct LimitRace *race;
	int index;
};

int limit_racer(void *arg)
{
	auto *w = static_cast<struct LimitRacer *>(arg);
	struct LimitRace *r = w->race;
	int seen = 0;
	for (;;) {
		while (READ_ONCE(r->round) == seen && !READ_ONCE(r->quit))
			cpu_relax();
		if (READ_ONCE(r->quit))
			break;
		seen = READ_ONCE(r->round);
		smp_rmb();
		r->results[w->index] = inotify_update_watch(r->groups[w->index], r->inode, IN_OPEN);
		smp_mb();
		atomic_inc(&r->finished);
	}
	return ktest_threads::park_until_stopped();
}

/* The per-user watch limit holds against instances that add watches at once. */
void watch_limit_concurrent(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs several processors");
	NotifyCounts before = NotifyCounts::now();
	struct path root;
	KTEST_ASSERT(t, kern_path("/", LK_FOLLOW, &root) == 0);
	struct LimitRace r = {};
	r.inode = root.dentry->d_inode;
	atomic_set(&r.finished, 0);
	for (auto *&g : r.groups) {
		g = inotify_new_group(16);
		KTEST_ASSERT(t, !IS_ERR(g));
	}

	int saved = inotify_max_user_watches;
	inotify_max_user_watches = before.watches + 1;
	struct LimitRacer racers[LIMIT_RACERS];
	struct task_struct *threads[LIMIT_RACERS];
	for (int i = 0; i < LIMIT_RACERS; i++) {
		racers[i] = { &r, i };
		threads[i] = kthread_run(limit_racer, &racers[i], "ktest-inlimit");
		KTEST_ASSERT(t, !IS_ERR(threads[i]));
	}

	int over = 0, none = 0, stuck = 0;
	for (int round = 1; round <= 300 && !stuck; round++) {
		atomic_set(&r.finished, 0);
		smp_wmb();
		WRITE_ONCE(r.round, round);
		stuck = !ktest_threads::yield_until([&] { return atomic_read(&r.finished) == LIMIT_RACERS; },
						   20 * NSEC_PER_SEC);
		if (stuck)
			break;
		smp_rmb();
		int made = 0;
		for (int i = 0; i < LIMIT_RACERS; i++) {
			if (r.results[i] <= 0)
				continue;
			made++;
			struct fsnotify_mark *mark = fsnotify_find_inode_mark(r.groups[i], r.inode);
			if (mark) {
				fsnotify_destroy_mark(mark, r.groups[i]);
				fsnotify_put_mark(mark);
			}
		}
		over += made > 1;
		none += made == 0;
	}
	WRITE_ONCE(r.quit, true);
	for (struct task_struct *th : threads)
		kthread_stop(th);
	inotify_max_user_watches = saved;
	KTEST_EXPECT_EQ(t, stuck, 0);
	KTEST_EXPECT_EQ(t, over, 0);
	KTEST_EXPECT_EQ(t, none, 0);

	for (auto *g : r.groups)
		fsnotify_destroy_group(g);
	path_put(&root);
	NotifyCounts::now().expect_same(t, before);
}

} // namespace



KTEST_SUITE(fd_inotify, KTEST_CASE(merge_rules), KTEST_CASE(inotify_fdinfo), KTEST_CASE(watch_limit),
	    KTEST_CASE(watch_limit_concurrent), KTEST_CASE(no_record_after_removal));
KTEST_SUITE(fd_fanotify, KTEST_CASE(fanotify_fdinfo), KTEST_CASE(unpin_outside_mark_mutex));
