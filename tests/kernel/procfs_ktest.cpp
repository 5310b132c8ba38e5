/*
 * The /proc registry: entries are created, listed in name order (length,
 * then bytes) up to an end that the one-entry readdir sees, counted in
 * their parent's links, refused where they may not be, and removed safely while a
 * file of them is open or a caller is inside their read; a missing name
 * opened by several processors at once fails for each of them. Then the user
 * programs: /proc as a program sees it (tests/user/proc_files.c) and
 * readers walking all of /proc while processes fork and exit
 * (tests/user/proc_walk.c; the soak runs it for a minute, by name).
 * The suite procfs_warn makes the registrations that are refused with a
 * warning by design: each must fail and leave nothing behind.
 */
#include <varno/ktest.h>
#include <varno/lsm_hooks.h>
#include <varno/security.h>
#include <varno/stat.h>
#include <varno/atomic.h>
#include <varno/completion.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/kthread.h>
#include <varno/mount.h>
#include <varno/pid_namespace.h>
#include <varno/proc_fs.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/fcntl.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/rw.h>
#include <varno/poll.h>
#include <varno/dcache.h>
#include <varno/namei.h>
#include <varno/path.h>
#include <varno/pid.h>
#include <varno/rcupdate.h>
#include <varno/sched/task.h>
#include <uapi/varno/sched.h>
#include <varno/mm_space.h>
#include <uapi/varno/dirent.h>
#include "ktest_uprog.h"
#include "../../fs/internal.h"
#include "ktest_user_page.h"
#include "ktest_threads.h"

namespace {

/* A test entry's file operations: counts opens and releases; read may block on a gate. */
struct Fixture {
	int opens;
	int releases;
	bool block_read;
	struct completion entered;
	struct completion gate;
};

constinit Fixture fx;

int fx_open(struct inode *inode, struct file *file)
{
	fx.opens++;
	return 0;
}

int fx_release(struct inode *inode, struct file *file)
{
	fx.releases++;
	return 0;
}

ssize_t fx_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	if (fx.block_read) {
		complete(&fx.entered);
		wait_for_completion(&fx.gate);
	}
	return 0;
}

const struct file_operations fx_fops = {
	.read = fx_read,
	.open = fx_open,
	.release = fx_release,
};

void fx_reset(bool block)
{
	fx.opens = fx.releases = 0;
	fx.block_read = block;
	init_completion(&fx.entered);
	init_completion(&fx.gate);
}

struct file *open_in_proc(const char *name)
{
	struct vfsmount *mnt = task_active_pid_ns(current)->proc_mnt;

	return file_open_root(mnt->mnt_root, mnt, name, O_RDONLY, 0);
}

/* The names of a /proc directory in listing order, "/"-separated, after "." and "..". */
struct Lister {
	struct dir_context ctx;
	char names[256];
	size_t len;
};

int list_actor(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned int d_type)
{
	auto *l = container_of(ctx, Lister, ctx);
	if ((namlen == 1 && name[0] == '.') || (namlen == 2 && !memcmp(name, "..", 2)))
		return 0;
	if (l->len + (size_t)namlen + 2 > sizeof(l->names))
		return -EINVAL;
	memcpy(l->names + l->len, name, (size_t)namlen);
	l->len += (size_t)namlen;
	l->names[l->len++] = '/';
	l->names[l->len] = 0;
	return 0;
}

void creation_and_order(struct ktest *t)
{
	struct proc_dir_entry *dir = proc_mkdir("ktest_order", nullptr);
	KTEST_ASSERT(t, dir != nullptr);
	static const char *const names[] = { "aaa", "zz", "b", "ab", "a" };
	for (const char *n : names)
		KTEST_EXPECT(t, proc_create(n, 0, dir, &fx_fops) != nullptr);
	/* A nested name resolves existing directories. */
	KTEST_EXPECT(t, proc_mkdir("sub", dir) != nullptr);
	struct proc_dir_entry *deep = proc_create("ktest_order/sub/x", 0, nullptr, &fx_fops);
	KTEST_EXPECT(t, deep != nullptr);
	/* Process numbers are not static names; these are. */
	KTEST_EXPECT(t, proc_create("0123", 0, nullptr, &fx_fops) != nullptr);
	KTEST_EXPECT(t, proc_create("12a", 0, nullptr, &fx_fops) != nullptr);
	/* mode 0 gives a regular file readable by all. */
	KTEST_EXPECT_EQ(t, deep->mode, (umode_t)(S_IFREG | 0444));

	struct file *f = open_in_proc("ktest_order");
	KTEST_ASSERT(t, !IS_ERR(f));
	Lister l = {};
	l.ctx.actor = list_actor;
	KTEST_EXPECT(t, iterate_dir(f, &l.ctx) >= 0);
	KTEST_EXPECT_STREQ(t, l.names, "a/b/ab/zz/aaa/sub/");
	/* The one-entry call: ".", "..", the six names, then 0 at the end. */
	f->f_pos = 0;
	static char one[512];
	int entries = 0;
	long r;
	{
		ktest_user::KernelAccess ka;
		while ((r = do_old_readdir(f, (struct old_varno_dirent *)one)) == 1 && entries < 20)
			entries++;
	}
	KTEST_EXPECT_EQ(t, r, 0L);
	KTEST_EXPECT_EQ(t, entries, 8);
	fput(f);

	/* A position past the last static entry of the root goes on with the processes. */
	struct file *root = open_in_proc(".");
	KTEST_ASSERT(t, !IS_ERR(root));
	root->f_pos = 255;
	Lister pl = {};
	pl.ctx.actor = list_actor;
	pl.ctx.pos = 255;
	(void)iterate_dir(root, &pl.ctx);
	KTEST_EXPECT(t, !strncmp(pl.names, "self/thread-self/", 17));
	fput(root);

	struct file *x = open_in_proc("ktest_order/sub/x");
	KTEST_EXPECT(t, !IS_ERR(x));
	if (!IS_ERR(x))
		fput(x);

	KTEST_EXPECT_EQ(t, remove_proc_subtree("ktest_order", nullptr), 0);
	KTEST_EXPECT_EQ(t, remove_proc_subtree("ktest_order", nullptr), -ENOENT);
	remove_proc_entry("0123", nullptr);
	remove_proc_entry("12a", nullptr);
	flush_delayed_fput();
	struct file *gone = open_in_proc("ktest_order");
	KTEST_EXPECT_EQ(t, PTR_ERR(gone), -ENOENT);
	if (!IS_ERR(gone))
		fput(gone);
}

struct LinkChurn {
	struct proc_dir_entry *parent;
	int id;
	bool done;
};

/* Makes and removes a directory of its own in the shared parent, again and again. */
int link_churn(void *data)
{
	auto *c = static_cast<LinkChurn *>(data);
	char name[16];

	snprintf(name, sizeof(name), "d%d", c->id);
	for (int i = 0; i < 400; i++)
		if (proc_mkdir(name, c->parent))
			remove_proc_entry(name, c->parent);
	ktest_threads::set_done(c->done);
	return ktest_threads::park_until_stopped();
}

/*
 * A directory counts 2 and one link per child directory, as children come
 * and go, also when several processors make and remove them at once.
 */
void directory_link_counts(struct ktest *t)
{
	struct proc_dir_entry *dir = proc_mkdir("ktest_nlink", nullptr);
	KTEST_ASSERT(t, dir != nullptr);
	KTEST_EXPECT_EQ(t, dir->nlink, 2u);
	struct proc_dir_entry *sub = proc_mkdir("sub", dir);
	KTEST_ASSERT(t, sub != nullptr);
	KTEST_EXPECT(t, proc_mkdir("deeper", sub) != nullptr);
	KTEST_EXPECT(t, proc_create("file", 0, dir, &fx_fops) != nullptr);
	KTEST_EXPECT(t, proc_symlink("link", dir, "file") != nullptr);
	KTEST_EXPECT(t, proc_mkdir("other", dir) != nullptr);
	KTEST_EXPECT_EQ(t, dir->nlink, 4u);
	KTEST_EXPECT_EQ(t, sub->nlink, 3u);
	KTEST_EXPECT_EQ(t, remove_proc_subtree("sub", dir), 0);
	remove_proc_entry("other", dir);
	remove_proc_entry("file", dir);
	KTEST_EXPECT_EQ(t, dir->nlink, 2u);

	static LinkChurn churn[4];
	struct task_struct *threads[4] = {};
	for (int i = 0; i < 4; i++) {
		churn[i] = { dir, i, false };
		threads[i] = kthread_run(link_churn, &churn[i], "ktnlink%d", i);
		KTEST_EXPECT(t, !IS_ERR(threads[i]));
		if (IS_ERR(threads[i]))
			threads[i] = nullptr;
	}
	for (int i = 0; i < 4; i++) {
		if (!threads[i])
			continue;
		KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_done(churn[i].done); },
							   60000000000ULL));
		kthread_stop(threads[i]);
	}
	KTEST_EXPECT_EQ(t, dir->nlink, 2u);
	KTEST_EXPECT_EQ(t, remove_proc_subtree("ktest_nlink", nullptr), 0);
	flush_delayed_fput();
}

/* A lister that, when it reports the name on, removes the one-letter names in remove from dir. */
struct RemovingLister {
	Lister l;
	struct proc_dir_entry *dir;
	char on;
	const char *remove;
};

int removing_actor(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino,
		   unsigned int d_type)
{
	auto *rl = container_of(ctx, RemovingLister, l.ctx);
	int ret = list_actor(ctx, name, namlen, offset, ino, d_type);
	if (namlen == 1 && name[0] == rl->on) {
		for (const char *r = rl->remove; *r; r++) {
			char n[2] = { *r, 0 };
			remove_proc_entry(n, rl->dir);
		}
	}
	return ret;
}

/*
 * Entries removed while the listing reports one of them: the listing goes
 * on with the names that sort after the reported one, each once, and
 * leaves out those removed before it reached them.
 */
void removal_during_listing(struct ktest *t)
{
	static const struct {
		char on;
		const char *remove;
		const char *listed;
	} cases[] = {
		{ 'b', "b", "a/b/c/d/e/" },
		{ 'd', "d", "a/b/c/d/e/" },
		{ 'b', "bc", "a/b/d/e/" },
		{ 'c', "abcd", "a/b/c/e/" },
		{ 'e', "e", "a/b/c/d/e/" },
	};
	for (const auto &c : cases) {
		struct proc_dir_entry *dir = proc_mkdir("ktest_listrm", nullptr);
		KTEST_ASSERT(t, dir != nullptr);
		static const char *const names[] = { "a", "b", "c", "d", "e" };
		for (const char *n : names)
			KTEST_EXPECT(t, proc_create(n, 0, dir, &fx_fops) != nullptr);
		struct file *f = open_in_proc("ktest_listrm");
		KTEST_ASSERT(t, !IS_ERR(f));
		RemovingLister rl = {};
		rl.l.ctx.actor = removing_actor;
		rl.dir = dir;
		rl.on = c.on;
		rl.remove = c.remove;
		KTEST_EXPECT(t, iterate_dir(f, &rl.l.ctx) >= 0);
		KTEST_EXPECT_STREQ(t, rl.l.names, c.listed);
		fput(f);
		KTEST_EXPECT_EQ(t, remove_proc_subtree("ktest_listrm", nullptr), 0);
		flush_delayed_fput();
	}
}

/* Removal under an open file: later calls fail, and the release ran once, by the remover. */
void removal_under_open_file(struct ktest *t)
{
	fx_reset(false);
	KTEST_ASSERT(t, proc_create("ktest_open", 0444, nullptr, &fx_fops) != nullptr);
	struct file *f = open_in_proc("ktest_open");
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, fx.opens, 1);
	char c;
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, f->f_op->read(f, (char __user *)&c, 1, &pos), 0);

	remove_proc_entry("ktest_open", nullptr);
	KTEST_EXPECT_EQ(t, fx.releases, 1);
	pos = 0;
	KTEST_EXPECT_EQ(t, f->f_op->read(f, (char __user *)&c, 1, &pos), -EIO);
	KTEST_EXPECT_EQ(t, f->f_op->llseek(f, 0, SEEK_SET), -EINVAL);
	KTEST_EXPECT_EQ(t, (long)f->f_op->poll(f, nullptr), (long)DEFAULT_POLLMASK);
	KTEST_EXPECT_EQ(t, f->f_op->unlocked_ioctl(f, 0, 0), -ENOTTY);
	fput(f);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, fx.releases, 1);
	KTEST_EXPECT_EQ(t, PTR_ERR(open_in_proc("ktest_open")), -ENOENT);
}

struct Remover {
	struct completion done;
	bool returned;
};

int remover_fn(void *arg)
{
	auto *r = static_cast<Remover *>(arg);
	remove_proc_entry("ktest_busy", nullptr);
	ktest_threads::set_done(r->returned);
	complete(&r->done);
	return 0;
}

/* Removal waits for a caller inside read, then runs the owed release. */
void removal_waits_for_reader(struct ktest *t)
{
	fx_reset(true);
	KTEST_ASSERT(t, proc_create("ktest_busy", 0444, nullptr, &fx_fops) != nullptr);
	struct file *f = open_in_proc("ktest_busy");
	KTEST_ASSERT(t, !IS_ERR(f));

	struct Reader {
		struct file *f;
		struct completion done;
	} rd;
	rd.f = f;
	init_completion(&rd.done);
	struct task_struct *reader = kthread_run(
		[](void *arg) -> int {
			auto *r = static_cast<Reader *>(arg);
			char c;
			loff_t pos = 0;
			r->f->f_op->read(r->f, (char __user *)&c, 1, &pos);
			complete(&r->done);
			return 0;
		},
		&rd, "ktest_proc_rd");
	KTEST_ASSERT(t, !IS_ERR(reader));
	wait_for_completion(&fx.entered);

	Remover rm;
	init_completion(&rm.done);
	rm.returned = false;
	struct task_struct *remover = kthread_run(remover_fn, &rm, "ktest_proc_rm");
	KTEST_ASSERT(t, !IS_ERR(remover));
	msleep(50);
	KTEST_EXPECT(t, !ktest_threads::is_done(rm.returned));
	KTEST_EXPECT_EQ(t, fx.releases, 0);

	complete(&fx.gate);
	wait_for_completion(&rd.done);
	wait_for_completion(&rm.done);
	KTEST_EXPECT_EQ(t, fx.releases, 1);
	fput(f);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, fx.releases, 1);
}

/*
 * Several tasks on different processors open the same missing name at once:
 * one asks /proc, the others wait for its answer on the name's dentry. The
 * failed lookup must end that wait under the dentry's lock, or a waiter
 * can queue on a wait queue that is already gone (and sleep for good, or
 * take a cleared pointer); every open must end, each with -ENOENT.
 */
struct MissingOpener {
	int rounds;
	int wrong; /* opens that did not fail with -ENOENT */
	struct completion done;
};

int missing_opener(void *arg)
{
	auto *o = static_cast<MissingOpener *>(arg);
	for (int i = 0; i < o->rounds; i++) {
		struct file *f = open_in_proc("ktest_missing");
		if (!IS_ERR(f)) {
			fput(f);
			o->wrong++;
		} else if (PTR_ERR(f) != -ENOENT) {
			o->wrong++;
		}
	}
	complete(&o->done);
	return 0;
}

void missing_name_opened_at_once(struct ktest *t)
{
	constexpr int TASKS = 4;
	const int tasks = min((int)num_online_cpus(), TASKS);
	if (tasks < 2)
		KTEST_SKIP(t, "needs two processors");
	static MissingOpener openers[TASKS];
	int cpu = -1;
	for (int i = 0; i < tasks; i++) {
		openers[i].rounds = 2000;
		openers[i].wrong = 0;
		init_completion(&openers[i].done);
		cpu = cpumask_next(cpu, cpu_online_mask);
		struct task_struct *p = kthread_create(missing_opener, &openers[i], "ktest_proc_miss");
		KTEST_ASSERT(t, !IS_ERR(p));
		kthread_bind(p, (unsigned int)cpu);
		wake_up_process(p);
	}
	for (int i = 0; i < tasks; i++) {
		/* A waiter left asleep never ends: report it instead of hanging here. */
		if (!wait_for_completion_timeout(&openers[i].done, 60 * HZ)) {
			ktest_fail(t, __FILE__, __LINE__, "opener %d still waiting after 60 s", i);
			return;
		}
		KTEST_EXPECT_EQ(t, openers[i].wrong, 0);
	}
}

using ktest_user::KernelAccess;

/*
 * Releasing a task takes its cached names out of the dentry cache: a
 * thread's own /proc/<tid> and its entry /proc/<tgid>/task/<tid>, looked up
 * and let go while it ran, are gone once it is released, and its leader's
 * directory is left for the leader; the leader's goes when it is reaped.
 * (A probe drops a dead task's name at its dput: each is probed once.)
 */
struct flush_group {
	struct completion started;
	struct completion thread_go;
	struct completion leader_go;
	pid_t thread;
};

int flush_thread_fn(void *arg)
{
	wait_for_completion(&static_cast<struct flush_group *>(arg)->thread_go);
	do_exit(0);
}

int flush_leader_fn(void *arg)
{
	struct flush_group *g = static_cast<struct flush_group *>(arg);
	g->thread = kernel_thread(flush_thread_fn, g, CLONE_THREAD | CLONE_SIGHAND | CLONE_FS | CLONE_FILES);
	complete(&g->started);
	wait_for_completion(&g->leader_go);
	do_exit(0);
}

/* Whether dir holds a cached entry of the number (no lookup of the file system). */
bool pid_name_cached(struct dentry *dir, pid_t nr)
{
	char buf[16];
	struct qstr name;
	name.name = (const unsigned char *)buf;
	name.len = (u32)snprintf(buf, sizeof(buf), "%d", nr);
	struct dentry *d = d_hash_and_lookup(dir, &name);
	if (IS_ERR_OR_NULL(d))
		return false;
	dput(d);
	return true;
}

/* Looks the name up in the proc mount and lets it go: its dentries stay cached. */
bool look_up_and_drop(struct vfsmount *mnt, const char *name)
{
	struct path path;
	if (vfs_path_lookup(mnt->mnt_root, mnt, name, 0, &path))
		return false;
	path_put(&path);
	return true;
}

void release_flushes_cached_names(struct ktest *t)
{
	struct vfsmount *mnt = task_active_pid_ns(current)->proc_mnt;
	KTEST_ASSERT(t, mnt != nullptr);
	static struct flush_group g;
	init_completion(&g.started);
	init_completion(&g.thread_go);
	init_completion(&g.leader_go);
	g.thread = 0;
	pid_t leader = kernel_thread(flush_leader_fn, &g, CLONE_FS | CLONE_FILES | SIGCHLD);
	KTEST_ASSERT(t, leader > 0);
	wait_for_completion(&g.started);
	if (g.thread <= 0) {
		complete(&g.leader_go);
	} else {
		char buf[48];
		snprintf(buf, sizeof(buf), "%d", g.thread);
		KTEST_EXPECT(t, look_up_and_drop(mnt, buf));
		snprintf(buf, sizeof(buf), "%d/task/%d", leader, g.thread);
		KTEST_EXPECT(t, look_up_and_drop(mnt, buf));
		struct path task_dir;
		snprintf(buf, sizeof(buf), "%d/task", leader);
		int err = vfs_path_lookup(mnt->mnt_root, mnt, buf, 0, &task_dir);
		KTEST_EXPECT_EQ(t, err, 0);
		/* Released whatever happens: a failed step must not leave the group waiting. */
		if (err) {
			complete(&g.thread_go);
			complete(&g.leader_go);
			goto reap;
		}
		/* The probes mean something: the names are cached while the thread runs. */
		KTEST_EXPECT(t, pid_name_cached(mnt->mnt_root, leader));
		KTEST_EXPECT(t, pid_name_cached(mnt->mnt_root, g.thread));
		KTEST_EXPECT(t, pid_name_cached(task_dir.dentry, g.thread));

		/* The thread reaps itself; its names were flushed before it left the pid hash. */
		complete(&g.thread_go);
		bool gone = false;
		for (int i = 0; i < 5000 && !gone; i++) {
			rcu_read_lock();
			gone = find_task_by_vpid(g.thread) == nullptr;
			rcu_read_unlock();
			if (!gone)
				msleep(1);
		}
		KTEST_EXPECT(t, gone);
		KTEST_EXPECT(t, !pid_name_cached(mnt->mnt_root, g.thread));
		KTEST_EXPECT(t, !pid_name_cached(task_dir.dentry, g.thread));
		KTEST_EXPECT(t, pid_name_cached(mnt->mnt_root, leader));
		path_put(&task_dir);
		complete(&g.leader_go);
	}
reap:
	int status = -1;
	{
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, kernel_wait4(leader, &status, 0, nullptr), leader);
	}
	KTEST_EXPECT(t, g.thread > 0);
	KTEST_EXPECT(t, !pid_name_cached(mnt->mnt_root, leader));
}

using ktest_uprog::check_run;

const char *const files_lines[] = {
	"proc_files: root and process lookups", "proc_files: fd links and fdinfo",
	"proc_files: exe, cwd and root links", "proc_files: namespace links",
	"proc_files: descriptors and namespaces as they go", "proc_files: descriptor entries racing a close",
	"proc_files: hidepid",
	"proc_files: another user's links", "proc_files: map_files", "proc_files: passed", nullptr,
};
const char *const walk_lines[] = { "proc_walk: ", "proc_walk: passed", nullptr };

void files(struct ktest *t)
{
	check_run(t, { "proc_files", nullptr, files_lines });
}

/*
 * The security module of the test's own counts the labelling of
 * descriptor and map_files links of a task named "lsm-fd-label": every revalidation of
 * such a link must let the module label it again, as the task may have
 * changed since.
 */
atomic_t fd_links_labelled = ATOMIC_INIT(0);

void count_fd_label(struct task_struct *p, struct inode *inode)
{
	if (S_ISLNK(inode->i_mode) && strcmp(p->comm, "lsm-fd-label") == 0)
		atomic_inc(&fd_links_labelled);
}

struct security_hook_list label_hooks[] = {
	LSM_HOOK_INIT(task_to_inode, count_fd_label),
};

void fd_links_are_labelled_again(struct ktest *t)
{
	static bool installed;
	if (!installed) {
		security_add_hooks(label_hooks, (int)ARRAY_SIZE(label_hooks));
		installed = true;
	}
	/*
	 * An fd link is revalidated as it is made and at each of the four
	 * lookups that follow; a map_files link at those four.
	 */
	static const struct {
		const char *arg;
		const char *line;
		int labelled;
	} runs[] = {
		{ "--label", "proc_files: fd links looked up 5 times", 5 },
		{ "--label-map", "proc_files: map_files links looked up 5 times", 4 },
	};
	for (const auto &r : runs) {
		atomic_set(&fd_links_labelled, 0);
		const char *const args[] = { r.arg, nullptr };
		const char *const lines[] = { r.line, nullptr };
		check_run(t, { "proc_files", args, lines });
		KTEST_CASE_EQ(t, r.arg, atomic_read(&fd_links_labelled) >= r.labelled, true);
	}
}

/*
 * A stacked file system's display file of an area (vm_prfile), set here by
 * the test's security module when a task named "lsm-prfile" mprotects a
 * file mapping (mmap_sem is held for writing there): the map_files link
 * leads to it, as maps names it.
 */
struct file *display_file;

int give_display_file(struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot)
{
	struct file *f = READ_ONCE(display_file);
	if (f && vma->vm_file && !vma->vm_prfile && strcmp(current->comm, "lsm-prfile") == 0)
		vma->vm_prfile = get_file(f);
	return 0;
}

struct security_hook_list prfile_hooks[] = {
	LSM_HOOK_INIT(file_mprotect, give_display_file),
};

void map_files_link_to_display_file(struct ktest *t)
{
	static bool installed;
	if (!installed) {
		security_add_hooks(prfile_hooks, (int)ARRAY_SIZE(prfile_hooks));
		installed = true;
	}
	struct file *root = filp_open("/", O_RDONLY, 0);
	KTEST_ASSERT(t, !IS_ERR(root));
	WRITE_ONCE(display_file, root);
	static const char *const args[] = { "--prfile", nullptr };
	static const char *const lines[] = { "proc_files: map_files link to [/]", nullptr };
	check_run(t, { "proc_files", args, lines });
	WRITE_ONCE(display_file, nullptr);
	fput(root);
}

/* The mount tables read in pieces, seeked, polled (tests/user/proc_mounts.c). */
const char *const mounts_lines[] = { "proc_mounts: mount tables", "proc_mounts: passed", nullptr };

void mount_tables(struct ktest *t)
{
	check_run(t, { "proc_mounts", nullptr, mounts_lines });
}

void walk(struct ktest *t)
{
	const char *const args[] = { "3", nullptr };
	check_run(t, { "proc_walk", args, walk_lines });
}

void walk_soak(struct ktest *t)
{
	if (!ktest_named("uprog_procfs_soak"))
		KTEST_SKIP(t, "a soak: run it by name");
	ktest_uprog::check_soak(t, "proc_walk", walk_lines);
}

} // namespace

namespace {

bool in_proc(const char *name)
{
	struct file *f = open_in_proc(name);
	if (IS_ERR(f))
		return false;
	fput(f);
	return true;
}

void refused_registrations(struct ktest *t)
{
	if (!ktest_named("procfs_warn")) {
		t->skipped = "warns by design: run with ktest=procfs_warn";
		return;
	}
	KTEST_ASSERT(t, proc_create("ktest_warn_dup", 0, nullptr, &fx_fops) != nullptr);
	struct proc_dir_entry *empty = proc_create_mount_point("ktest_warn_empty");
	KTEST_ASSERT(t, empty != nullptr);

	static const char long_name[] = "ktest_warn_"
					"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
					"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
					"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
	static_assert(sizeof(long_name) - 1 > 255);
	const struct {
		const char *what;
		const char *name;
		struct proc_dir_entry *parent;
		umode_t mode;
	} cases[] = {
		{ "a name already registered", "ktest_warn_dup", nullptr, 0 },
		{ "a parent directory that does not exist", "ktest_warn_absent/x", nullptr, 0 },
		{ "an empty name", "", nullptr, 0 },
		{ "a name longer than 255 bytes", long_name, nullptr, 0 },
		{ "a process number at the top", "4711", nullptr, 0 },
		{ "a permanently empty directory", "x", empty, 0 },
		{ "a mode that is not a regular file", "ktest_warn_dir", nullptr, S_IFDIR | 0555 },
	};
	for (const auto &c : cases)
		if (proc_create(c.name, c.mode, c.parent, &fx_fops))
			ktest_fail(t, __FILE__, __LINE__, "%s: created", c.what);
	/* A directory refused for its name adds no link to its parent. */
	struct proc_dir_entry *nl = proc_mkdir("ktest_warn_nlink", nullptr);
	KTEST_ASSERT(t, nl != nullptr);
	KTEST_EXPECT(t, proc_mkdir("sub", nl) != nullptr);
	KTEST_EXPECT(t, proc_mkdir("sub", nl) == nullptr);
	KTEST_EXPECT_EQ(t, nl->nlink, 3u);
	KTEST_EXPECT_EQ(t, remove_proc_subtree("ktest_warn_nlink", nullptr), 0);
	KTEST_EXPECT(t, in_proc("ktest_warn_dup"));
	KTEST_EXPECT(t, !in_proc("4711"));
	KTEST_EXPECT(t, !in_proc("ktest_warn_dir"));
	KTEST_EXPECT(t, !in_proc("ktest_warn_empty/x"));

	/* Removing a name that is not there changes nothing. */
	remove_proc_entry("ktest_warn_absent", nullptr);
	remove_proc_entry("ktest_warn_dup", nullptr);
	remove_proc_entry("ktest_warn_empty", nullptr);
	KTEST_EXPECT(t, !in_proc("ktest_warn_dup"));
	KTEST_EXPECT(t, !in_proc("ktest_warn_empty"));
}

} // namespace

KTEST_SUITE(procfs_warn, KTEST_CASE(refused_registrations));

KTEST_SUITE(procfs, KTEST_CASE(creation_and_order), KTEST_CASE(removal_under_open_file),
	    KTEST_CASE(removal_waits_for_reader), KTEST_CASE(missing_name_opened_at_once),
	    KTEST_CASE(release_flushes_cached_names), KTEST_CASE(removal_during_listing),
	    KTEST_CASE(directory_link_counts));
KTEST_SUITE(uprog_procfs, KTEST_CASE(files), KTEST_CASE(walk),
	    KTEST_CASE(fd_links_are_labelled_again), KTEST_CASE(map_files_link_to_display_file),
	    KTEST_CASE(mount_tables));
KTEST_SUITE(uprog_procfs_soak, KTEST_CASE(walk_soak));
