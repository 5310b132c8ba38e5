/*
 * Namespaces in the running kernel: unshare and setns of namespace sets,
 * nested pid namespaces with their init and teardown, user namespaces with
 * their identity maps and setgroups switch, UTS namespaces and the
 * per-user namespace limits. Each scenario runs in a child process of the
 * suite, so the namespaces it enters go with it; the namespace counts
 * charged to the scenario's user are back where they started once the
 * namespaces' deferred frees have run.
 */
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/nsproxy.h>
#include <varno/proc_ns.h>
#include <varno/pid.h>
#include <varno/pid_namespace.h>
#include <varno/user_namespace.h>
#include <varno/projid.h>
#include <varno/utsname.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/seq_file.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/namei.h>
#include <varno/reboot.h>
#include <varno/process_calls.h>
#include <varno/completion.h>
#include <varno/workqueue.h>
#include <varno/net_namespace.h>
#include <varno/rcupdate.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/uaccess.h>
#include <varno/sprintf.h>
#include <varno/kstrtox.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <uapi/varno/sched.h>
#include <uapi/varno/wait.h>
#include <uapi/varno/reboot.h>
#include "ktest_child.h"
#include "ktest_threads.h"
#include "ktest_user_page.h"
#include "ktest_uprog.h"
#include "ktest_procfs.h"

namespace {

using ktest_child::become;
using ktest_child::Ids;
using ktest_child::in_child;
using ktest_child::KernelAccess;
using ktest_child::run_in_child;

constexpr Ids ROOT = { 0, 0, 0, 0 };
constexpr Ids U1000 = { 1000, 1000, 1000, 1000 };

/* ---- fixtures ---- */

/* Lets the namespaces' deferred frees (work items, RCU callbacks, chained) run. */
void settle()
{
	for (int i = 0; i < 4; i++) {
		flush_scheduled_work();
		net_ns_barrier();
		rcu_barrier();
	}
}

/* How many namespaces of a kind uid has charged in ns (and below it). */
int charged(struct user_namespace *ns, u32 uid, enum ucount_type type)
{
	struct ucounts *u = inc_ucount(ns, KUIDT_INIT(uid), type);
	if (!u)
		return -1;
	int v = atomic_read(&u->ucount[type]) - 1;
	dec_ucount(u, type);
	return v;
}

/* The counts of every kind charged to uid in the initial user namespace. */
struct Charges {
	int n[UCOUNT_COUNTS];

	explicit Charges(u32 uid)
	{
		/* Frees left pending by earlier cases count until they run. */
		settle();
		for (int i = 0; i < UCOUNT_COUNTS; i++)
			n[i] = charged(&init_user_ns, uid, (enum ucount_type)i);
	}
};

void expect_charges_back(struct ktest *t, const Charges &before, u32 uid)
{
	settle();
	Charges after(uid);
	for (int i = 0; i < UCOUNT_COUNTS; i++) {
		if (after.n[i] != before.n[i])
			ktest_fail(t, __FILE__, __LINE__, "kind %d charged to %u: %d, was %d", i, uid, after.n[i],
				   before.n[i]);
	}
}

/* The map and setgroups files of a target namespace as an opener with these credentials sees them. */
struct NsFile {
	struct file file{};
	struct seq_file seq{};
	char out[160];

	NsFile(struct user_namespace *target, const struct cred *opener)
	{
		seq.private_ = target;
		seq.file = &file;
		file.private_data = &seq;
		file.f_cred = opener;
	}

	long write(ssize_t (*fn)(struct file *, const char __user *, size_t, loff_t *), const char *text,
		   loff_t pos = 0)
	{
		KernelAccess ka;
		return fn(&file, text, strlen(text), &pos);
	}

	/* What reading the file from the start shows. */
	const char *read(const struct seq_operations *op)
	{
		seq.buf = out;
		seq.size = sizeof(out);
		seq.count = 0;
		seq.op = op;
		loff_t pos = 0;
		for (void *v = op->start(&seq, &pos); v; v = op->next(&seq, v, &pos))
			op->show(&seq, v);
		op->stop(&seq, nullptr);
		out[seq.count < sizeof(out) ? seq.count : sizeof(out) - 1] = '\0';
		return out;
	}
};

/* Credentials of a new child namespace of the caller's, not committed: the target of map writes. */
struct cred *new_ns_cred()
{
	struct cred *c = prepare_creds();
	if (c && create_user_ns(c)) {
		put_cred(c);
		return nullptr;
	}
	return c;
}

/* A child that sleeps until a signal ends it (a fatal one makes it exit in get_signal). */
int sleeper(void *arg)
{
	struct completion *started = static_cast<struct completion *>(arg);
	struct ksignal ksig;

	if (started)
		complete(started);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (signal_pending(current)) {
			__set_current_state(TASK_RUNNING);
			get_signal(&ksig);
			continue;
		}
		schedule();
	}
}

long wait_child(pid_t pid, int *status)
{
	KernelAccess ka;
	return kernel_wait4(pid, status, __WALL, nullptr);
}

bool task_gone(pid_t global_nr)
{
	rcu_read_lock();
	struct task_struct *p = find_task_by_pid_ns(global_nr, &init_pid_ns);
	bool gone = !p || p->exit_state;
	rcu_read_unlock();
	return gone;
}

/* ---- unshare and setns ---- */

void unshare_flag_rules(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned long flags;
		bool priv;
		long ret;
	} cases[] = {
		{ "a bit above 31", 1UL << 32, true, -EINVAL },
		{ "a flag unshare does not know", CLONE_PTRACE, true, -EINVAL },
		{ "thread, in a single-threaded process", CLONE_THREAD, true, 0 },
		{ "memory, in a single-threaded process", CLONE_VM, true, 0 },
		{ "files and fs context", CLONE_FILES | CLONE_FS, false, 0 },
		{ "new UTS namespace without privilege", CLONE_NEWUTS, false, -EPERM },
		{ "new pid namespace without privilege", CLONE_NEWPID, false, -EPERM },
		{ "new user namespace without privilege", CLONE_NEWUSER, false, -EPERM },
	};
	for (const auto &c : cases) {
		long got = -1;
		int code = run_in_child([&] {
			if (become(U1000, U1000, c.priv))
				return 1;
			got = sys_unshare(c.flags);
			return 0;
		});
		KTEST_CASE_EQ(t, c.name, code, 0);
		KTEST_CASE_EQ(t, c.name, got, c.ret);
	}
}

struct thread_gate {
	struct completion started;
	struct completion release;
};

int gated_thread(void *arg)
{
	struct thread_gate *g = static_cast<struct thread_gate *>(arg);

	complete(&g->started);
	wait_for_completion(&g->release);
	do_exit(0);
}

/*
 * With another thread in the group, unshare of the thread flag, of a new user
 * namespace (which implies it) and entering a user namespace are refused.
 */
void unshare_thread_needs_a_single_thread(struct ktest *t)
{
	long thread = 0, user = 0, enter = 0;
	int code = run_in_child([&] {
		/* A private fs context, so that only the other thread stands in the way. */
		if (sys_unshare(CLONE_FS))
			return 3;
		struct cred *target = new_ns_cred();
		if (!target)
			return 2;
		struct thread_gate g;
		init_completion(&g.started);
		init_completion(&g.release);
		if (kernel_thread(gated_thread, &g, CLONE_THREAD | CLONE_SIGHAND | CLONE_VM | CLONE_FILES) <= 0) {
			put_cred(target);
			return 1;
		}
		wait_for_completion(&g.started);
		thread = sys_unshare(CLONE_THREAD);
		user = sys_unshare(CLONE_NEWUSER);
		enter = setns_install_ns(&target->user_ns->ns, CLONE_NEWUSER);
		complete(&g.release);
		put_cred(target);
		return 0;
	});
	KTEST_EXPECT_EQ(t, code, 0);
	KTEST_EXPECT_EQ(t, thread, -EINVAL);
	KTEST_EXPECT_EQ(t, user, -EINVAL);
	KTEST_EXPECT_EQ(t, enter, -EINVAL);
}

/* A new mount namespace needs a private fs context: a shared one is copied first. */
void unshare_mount_namespace_copies_a_shared_fs_context(struct ktest *t)
{
	in_child(t, [](struct ktest *t) {
		struct fs_struct *shared = current->fs;
		struct mnt_namespace *outer = current->nsproxy->mnt_ns;

		KTEST_ASSERT(t, shared->users > 1);
		KTEST_ASSERT(t, sys_unshare(CLONE_NEWNS) == 0);
		KTEST_EXPECT(t, current->fs != shared);
		KTEST_EXPECT_EQ(t, current->fs->users, 1);
		KTEST_EXPECT(t, current->nsproxy->mnt_ns != outer);
		KTEST_EXPECT(t, init_nsproxy.mnt_ns == outer);
	});
}

void uts_host_name_stays_in_its_namespace(struct ktest *t)
{
	Charges before(0);
	char outer[__NEW_UTS_LEN + 1];

	down_read(&uts_sem);
	strscpy(outer, init_utsname()->nodename, sizeof(outer));
	up_read(&uts_sem);

	in_child(t, [](struct ktest *t) {
		struct uts_namespace *outer_ns = current_uts_ns();
		KTEST_ASSERT(t, sys_unshare(CLONE_NEWUTS) == 0);
		struct uts_namespace *inner_ns = current_uts_ns();
		KTEST_ASSERT(t, inner_ns != outer_ns);
		KTEST_EXPECT_EQ(t, current->nsproxy->pid_ns_for_children, task_active_pid_ns(current));
		{
			KernelAccess ka;
			static char name[] = "inner-host";
			KTEST_EXPECT_EQ(t, sys_sethostname(name, (int)strlen(name)), 0);
		}
		KTEST_EXPECT_STREQ(t, utsname()->nodename, "inner-host");
		KTEST_EXPECT_STREQ(t, utsname()->sysname, "Varno");
		KTEST_EXPECT(t, strcmp(outer_ns->name.nodename, "inner-host") != 0);

		/* setns: back to the outer namespace by its operations, then into the inner one again. */
		struct ns_common *inner = utsns_operations.get(current);
		KTEST_ASSERT(t, inner != nullptr);
		KTEST_EXPECT_EQ(t, setns_install_ns(inner, CLONE_NEWPID), -EINVAL);
		KTEST_EXPECT_EQ(t, setns_install_ns(&outer_ns->ns, 0), 0);
		KTEST_EXPECT(t, current_uts_ns() == outer_ns);
		KTEST_EXPECT_EQ(t, setns_install_ns(inner, CLONE_NEWUTS), 0);
		KTEST_EXPECT_STREQ(t, utsname()->nodename, "inner-host");

		/* Without the administration capability the install is refused and nothing changes. */
		KTEST_EXPECT_EQ(t, become(U1000, U1000, false), 0);
		KTEST_EXPECT_EQ(t, setns_install_ns(&outer_ns->ns, 0), -EPERM);
		KTEST_EXPECT(t, current_uts_ns() == inner_ns);
		utsns_operations.put(inner);

		/* A descriptor that names no namespace file: the lookup's error, nothing changed. */
		KTEST_EXPECT_EQ(t, sys_setns(0, 0), -EBADF);
		KTEST_EXPECT(t, current_uts_ns() == inner_ns);
	});

	down_read(&uts_sem);
	KTEST_EXPECT_STREQ(t, init_utsname()->nodename, outer);
	up_read(&uts_sem);
	expect_charges_back(t, before, 0);
}

/* ---- pid namespaces ---- */

struct pid_view {
	pid_t vnr;          /* the child's number in its own namespace */
	pid_t in_parent;    /* its number in its parent's namespace */
	unsigned int level;
	bool self_is_1;     /* number 1 of its namespace finds itself */
	bool reaper;        /* it is its namespace's child reaper */
};

int record_pid_view(void *arg)
{
	struct pid_view *v = static_cast<struct pid_view *>(arg);
	struct pid_namespace *ns = task_active_pid_ns(current);

	v->vnr = task_pid_vnr(current);
	v->in_parent = task_pid_nr_ns(current, ns->parent);
	v->level = ns->level;
	rcu_read_lock();
	v->self_is_1 = find_task_by_vpid(1) == current;
	rcu_read_unlock();
	v->reaper = ns->child_reaper == current;
	do_exit(0);
}

void unshared_pid_namespace_numbers_its_first_child_1(struct ktest *t)
{
	Charges before(0);

	in_child(t, [](struct ktest *t) {
		struct pid_view v = {};
		struct pid_namespace *mine = task_active_pid_ns(current);
		int status = -1;

		KTEST_ASSERT(t, sys_unshare(CLONE_NEWPID) == 0);
		/* The caller stays where it is; only its later children move. */
		KTEST_EXPECT(t, task_active_pid_ns(current) == mine);
		KTEST_EXPECT_EQ(t, current->nsproxy->pid_ns_for_children->level, mine->level + 1);
		/* A second level needs a child in the first. */
		KTEST_EXPECT_EQ(t, sys_unshare(CLONE_NEWPID), -EINVAL);

		pid_t pid = kernel_thread(record_pid_view, &v, SIGCHLD);
		KTEST_ASSERT(t, pid > 0);
		KTEST_EXPECT_EQ(t, wait_child(pid, &status), pid);
		KTEST_EXPECT_EQ(t, status, 0);
		KTEST_EXPECT_EQ(t, v.vnr, 1);
		KTEST_EXPECT_EQ(t, v.in_parent, pid);
		KTEST_EXPECT_EQ(t, v.level, mine->level + 1);
		KTEST_EXPECT(t, v.self_is_1);
		KTEST_EXPECT(t, v.reaper);

		/* Its init gone, the namespace takes no more tasks. */
		KTEST_EXPECT_EQ(t, kernel_thread(record_pid_view, &v, SIGCHLD), -ENOMEM);
	});
	expect_charges_back(t, before, 0);
}

struct clone_view {
	struct pid_view pid;
	int user_level;
	bool own_uts, admin_inside, admin_outside;
};

int record_clone_view(void *arg)
{
	struct clone_view *v = static_cast<struct clone_view *>(arg);

	v->user_level = current_user_ns()->level;
	v->own_uts = current_uts_ns() != &init_uts_ns && current_uts_ns()->user_ns == current_user_ns();
	v->admin_inside = ns_capable(current_user_ns(), CAP_SYS_ADMIN);
	v->admin_outside = capable(CAP_SYS_ADMIN);
	return record_pid_view(&v->pid);
}

/* clone with the namespace flags: the child starts in them, owned by its new user namespace. */
void clone_into_new_namespaces(struct ktest *t)
{
	Charges before(0);

	in_child(t, [](struct ktest *t) {
		struct clone_view v = {};
		int status = -1;

		pid_t pid = kernel_thread(record_clone_view, &v, CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWUTS | SIGCHLD);
		KTEST_ASSERT(t, pid > 0);
		KTEST_EXPECT_EQ(t, wait_child(pid, &status), pid);
		KTEST_EXPECT_EQ(t, status, 0);
		KTEST_EXPECT_EQ(t, v.pid.vnr, 1);
		KTEST_EXPECT_EQ(t, v.pid.in_parent, pid);
		KTEST_EXPECT_EQ(t, v.user_level, 1);
		KTEST_EXPECT(t, v.own_uts);
		KTEST_EXPECT(t, v.admin_inside);
		KTEST_EXPECT(t, !v.admin_outside);
		/* The parent's own namespaces did not move. */
		KTEST_EXPECT(t, current->nsproxy->pid_ns_for_children == task_active_pid_ns(current));
		KTEST_EXPECT(t, current_uts_ns() == &init_uts_ns);

		/* A thread cannot live in another pid namespace than its group; undo lists stay with IPC. */
		KTEST_EXPECT_EQ(t, kernel_thread(record_clone_view, &v,
						 CLONE_NEWPID | CLONE_THREAD | CLONE_SIGHAND | CLONE_VM), -EINVAL);
		KTEST_EXPECT_EQ(t, kernel_thread(record_clone_view, &v, CLONE_NEWIPC | CLONE_SYSVSEM | SIGCHLD),
				-EINVAL);
		/* Without privilege no namespace but a user namespace may be asked for. */
		KTEST_ASSERT(t, become(U1000, U1000, false) == 0);
		KTEST_EXPECT_EQ(t, kernel_thread(record_clone_view, &v, CLONE_NEWUTS | SIGCHLD), -EPERM);
	});
	expect_charges_back(t, before, 0);
}

/* Each level checks its numbers on every level above it, then makes the next one; the last is refused. */
int descend(void *arg)
{
	struct pid *pid = task_pid(current);
	unsigned int level = pid->level;

	if (level && pid_vnr(pid) != 1)
		do_exit(1 << 8);
	for (unsigned int i = 0; i <= level; i++) {
		struct upid *u = &pid->numbers[i];
		if (pid_nr_ns(pid, u->ns) != u->nr || u->ns->level != i)
			do_exit(2 << 8);
		rcu_read_lock();
		bool found = find_pid_ns(u->nr, u->ns) == pid;
		rcu_read_unlock();
		if (!found)
			do_exit(3 << 8);
	}

	long err = sys_unshare(CLONE_NEWPID);
	if (level == MAX_PID_NS_LEVEL)
		do_exit(err == -ENOSPC ? 0 : 4 << 8);
	if (err)
		do_exit(5 << 8);

	int status = -1;
	pid_t child = kernel_thread(descend, nullptr, SIGCHLD);
	if (child <= 0 || wait_child(child, &status) != child)
		do_exit(6 << 8);
	do_exit(status);
}

void pid_namespaces_nest_32_levels(struct ktest *t)
{
	Charges before(0);
	int status = -1;

	pid_t pid = kernel_thread(descend, nullptr, CLONE_FS | CLONE_FILES | SIGCHLD);
	KTEST_ASSERT(t, pid > 0);
	KTEST_EXPECT_EQ(t, wait_child(pid, &status), pid);
	/* The first failing check's code, from whichever level it failed at. */
	KTEST_EXPECT_EQ(t, status, 0);
	expect_charges_back(t, before, 0);
}

struct ns_family {
	struct completion started[3];
	pid_t members[4];        /* global numbers of the init's children and the orphan */
	struct completion orphaned;
	pid_t init_global;
	int reboot_cmd;          /* 0: the init waits to be killed */
	long bad_reboot;         /* what an unknown reboot command gave inside */
};

int orphan_maker(void *arg)
{
	struct ns_family *f = static_cast<struct ns_family *>(arg);

	pid_t g = kernel_thread(sleeper, &f->started[2], SIGCHLD);
	if (g > 0) {
		wait_for_completion(&f->started[2]);
		rcu_read_lock();
		struct task_struct *p = find_task_by_vpid(g);
		f->members[3] = p ? task_pid_nr_ns(p, &init_pid_ns) : 0;
		rcu_read_unlock();
	}
	/* Its child goes to the namespace's init. */
	do_exit(0);
}

/* The init of a new namespace: two sleeping children and an orphan, then a reboot or a wait for death. */
int namespace_init(void *arg)
{
	struct ns_family *f = static_cast<struct ns_family *>(arg);
	int status;

	for (int i = 0; i < 2; i++) {
		pid_t c = kernel_thread(sleeper, &f->started[i], SIGCHLD);
		if (c <= 0)
			do_exit(1 << 8);
		wait_for_completion(&f->started[i]);
		rcu_read_lock();
		struct task_struct *p = find_task_by_vpid(c);
		f->members[i] = p ? task_pid_nr_ns(p, &init_pid_ns) : 0;
		rcu_read_unlock();
	}
	pid_t m = kernel_thread(orphan_maker, f, SIGCHLD);
	if (m <= 0 || wait_child(m, &status) != m)
		do_exit(2 << 8);
	complete(&f->orphaned);

	if (f->reboot_cmd) {
		f->bad_reboot = SYSC_reboot((int)VARNO_REBOOT_MAGIC1, (int)VARNO_REBOOT_MAGIC2, 0x12345678, nullptr);
		SYSC_reboot((int)VARNO_REBOOT_MAGIC1, (int)VARNO_REBOOT_MAGIC2, (unsigned int)f->reboot_cmd, nullptr);
		do_exit(3 << 8);
	}
	return sleeper(nullptr);
}

/* Starts a namespace init with its family from a child of the suite; the init's global number. */
pid_t start_family(struct ktest *t, struct ns_family *f)
{
	for (auto &c : f->started)
		init_completion(&c);
	init_completion(&f->orphaned);
	if (sys_unshare(CLONE_NEWPID))
		return -1;
	pid_t init = kernel_thread(namespace_init, f, SIGCHLD);
	if (init > 0 && !f->reboot_cmd)
		wait_for_completion(&f->orphaned);
	f->init_global = init;
	return init;
}

void killing_the_init_empties_its_namespace(struct ktest *t)
{
	Charges before(0);
	static struct ns_family f;

	f = {};
	in_child(t, [](struct ktest *t) {
		int status = -1;
		pid_t init = start_family(t, &f);
		KTEST_ASSERT(t, init > 0);
		KTEST_EXPECT(t, f.members[0] > 0 && f.members[1] > 0 && f.members[3] > 0);

		/* From the parent namespace the kill reaches the otherwise unkillable init. */
		struct pid *ipid = find_get_pid(init);
		KTEST_ASSERT(t, ipid != nullptr);
		KTEST_EXPECT_EQ(t, kill_pid(ipid, SIGKILL, 0), 0);
		put_pid(ipid);
		KTEST_EXPECT_EQ(t, wait_child(init, &status), init);
		KTEST_EXPECT_EQ(t, status & 0x7f, SIGKILL);
		/* Its exit was reported only once the others, the orphan too, were gone. */
		for (pid_t m : f.members) {
			if (m)
				KTEST_EXPECT(t, task_gone(m));
		}
	});
	expect_charges_back(t, before, 0);
}

void reboot_inside_a_namespace_ends_its_init(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned int cmd;
		int code;
	} cases[] = {
		{ "restart", VARNO_REBOOT_CMD_RESTART, SIGHUP },
		{ "power off", VARNO_REBOOT_CMD_POWER_OFF, SIGINT },
	};
	static struct ns_family f;

	for (const auto &c : cases) {
		Charges before(0);
		int status = -1;
		int code = run_in_child([&] {
			f = {};
			f.reboot_cmd = (int)c.cmd;
			pid_t init = start_family(t, &f);
			if (init <= 0)
				return 1;
			if (wait_child(init, &status) != init)
				return 2;
			for (pid_t m : f.members) {
				if (m && !task_gone(m))
					return 3;
			}
			return 0;
		});
		KTEST_CASE_EQ(t, c.name, code, 0);
		KTEST_CASE_EQ(t, c.name, status & 0x7f, c.code);
		KTEST_CASE_EQ(t, c.name, f.bad_reboot, -EINVAL);
		expect_charges_back(t, before, 0);
	}
}

struct last_pid_probe {
	long unprivileged, too_big, written, read_back;
	pid_t next;
};

/* Reads or writes ns_last_pid as text, as the file would; the byte count or an error. */
long last_pid_call(int write, char *text, size_t size)
{
	static struct ctl_table row = { .procname = "ns_last_pid", .maxlen = sizeof(int),
					.mode = 0666, .proc_handler = pid_ns_ctl_handler };
	size_t len = write ? strlen(text) : size;
	loff_t pos = 0;
	mm_segment_t old_fs = get_fs();

	set_fs(KERNEL_DS);
	int ret = pid_ns_ctl_handler(&row, write, text, &len, &pos);
	set_fs(old_fs);
	return ret ? ret : (long)len;
}

/* The init of a new namespace moves its next number to 1001. */
int last_pid_init(void *arg)
{
	struct last_pid_probe *p = static_cast<struct last_pid_probe *>(arg);
	char text[24];
	int status;

	snprintf(text, sizeof(text), "%d\n", pid_max + 1);
	p->too_big = last_pid_call(1, text, 0);
	strcpy(text, "1000\n");
	p->written = last_pid_call(1, text, 0);
	memset(text, 0, sizeof(text));
	p->read_back = last_pid_call(0, text, sizeof(text)) == 5 ? simple_strtol(text, nullptr, 10) : -1;
	pid_t c = kernel_thread(sleeper, nullptr, SIGCHLD);
	p->next = c;
	if (c > 0) {
		struct pid *cp = find_get_pid(c);
		kill_pid(cp, SIGKILL, 1);
		put_pid(cp);
		wait_child(c, &status);
	}
	if (become(U1000, U1000, false))
		do_exit(1 << 8);
	strcpy(text, "5\n");
	p->unprivileged = last_pid_call(1, text, 0);
	do_exit(0);
}

void ns_last_pid_sets_the_next_number(struct ktest *t)
{
	static struct last_pid_probe p;
	int status = -1;

	p = {};
	int code = run_in_child([&] {
		if (sys_unshare(CLONE_NEWPID))
			return 1;
		pid_t init = kernel_thread(last_pid_init, &p, SIGCHLD);
		if (init <= 0 || wait_child(init, &status) != init)
			return 2;
		return 0;
	});
	KTEST_EXPECT_EQ(t, code, 0);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, p.too_big, -EINVAL);
	KTEST_EXPECT_EQ(t, p.written, 5);
	KTEST_EXPECT_EQ(t, p.read_back, 1000);
	KTEST_EXPECT_EQ(t, p.next, 1001);
	KTEST_EXPECT_EQ(t, p.unprivileged, -EPERM);
}

struct setns_probe {
	struct completion ready, go, done;
	struct pid_namespace *sibling;
	long into_sibling, into_ancestor, into_own;
};

/* Inside namespace A: tries to enter a sibling namespace, the initial one and its own. */
int setns_prober(void *arg)
{
	struct setns_probe *p = static_cast<struct setns_probe *>(arg);

	complete(&p->ready);
	wait_for_completion(&p->go);
	p->into_sibling = setns_install_ns(&p->sibling->ns, CLONE_NEWPID);
	p->into_ancestor = setns_install_ns(&init_pid_ns.ns, CLONE_NEWPID);
	p->into_own = setns_install_ns(&task_active_pid_ns(current)->ns, CLONE_NEWPID);
	complete(&p->done);
	return sleeper(nullptr);
}

void setns_enters_only_descendant_pid_namespaces(struct ktest *t)
{
	Charges before(0);

	in_child(t, [](struct ktest *t) {
		static struct setns_probe p;
		struct pid_view v = {};
		int status = -1;

		init_completion(&p.ready);
		init_completion(&p.go);
		init_completion(&p.done);
		/* Namespace A with the prober as its init. */
		KTEST_ASSERT(t, sys_unshare(CLONE_NEWPID) == 0);
		pid_t prober = kernel_thread(setns_prober, &p, SIGCHLD);
		KTEST_ASSERT(t, prober > 0);
		wait_for_completion(&p.ready);
		rcu_read_lock();
		struct task_struct *pt = find_task_by_vpid(prober);
		struct pid_namespace *a_ns = pt ? task_active_pid_ns(pt) : nullptr;
		if (a_ns)
			get_pid_ns(a_ns);
		rcu_read_unlock();
		KTEST_ASSERT(t, a_ns != nullptr);

		/* Back to our own namespace, then a sibling B of A. */
		KTEST_EXPECT_EQ(t, setns_install_ns(&task_active_pid_ns(current)->ns, 0), 0);
		KTEST_EXPECT_EQ(t, sys_unshare(CLONE_NEWPID), 0);
		p.sibling = current->nsproxy->pid_ns_for_children;
		complete(&p.go);
		wait_for_completion(&p.done);
		KTEST_EXPECT_EQ(t, p.into_sibling, -EINVAL);
		KTEST_EXPECT_EQ(t, p.into_ancestor, -EINVAL);
		KTEST_EXPECT_EQ(t, p.into_own, 0);

		/* Entering the child namespace A affects only the children made afterwards. */
		KTEST_EXPECT_EQ(t, setns_install_ns(&a_ns->ns, CLONE_NEWPID), 0);
		KTEST_EXPECT(t, task_active_pid_ns(current) != a_ns);
		pid_t c = kernel_thread(record_pid_view, &v, SIGCHLD);
		KTEST_ASSERT(t, c > 0);
		KTEST_EXPECT_EQ(t, wait_child(c, &status), c);
		KTEST_EXPECT_EQ(t, v.level, a_ns->level);
		KTEST_EXPECT(t, v.vnr > 1);
		put_pid_ns(a_ns);

		struct pid *ppid = find_get_pid(prober);
		KTEST_EXPECT_EQ(t, kill_pid(ppid, SIGKILL, 0), 0);
		put_pid(ppid);
		KTEST_EXPECT_EQ(t, wait_child(prober, &status), prober);
	});
	expect_charges_back(t, before, 0);
}

/* ---- user namespaces ---- */

void identity_map_writes(struct ktest *t)
{
	using WriteFn = ssize_t (*)(struct file *, const char __user *, size_t, loff_t *);
	static const struct {
		const char *name;
		bool priv;         /* the writer and opener hold every capability; else uid/gid 1000 without any */
		WriteFn fn;
		const char *text;
		long ret;
	} cases[] = {
		{ "one line", true, proc_uid_map_write, "0 0 10", 6 },
		{ "final newline and spaces", true, proc_uid_map_write, "  0   0   10  \n", 15 },
		{ "five lines", true, proc_uid_map_write, "0 0 1\n1 1 1\n2 2 1\n3 3 1\n4 4 1\n", 30 },
		{ "six lines", true, proc_uid_map_write, "0 0 1\n1 1 1\n2 2 1\n3 3 1\n4 4 1\n5 5 1\n", -EINVAL },
		{ "upper ranges overlap", true, proc_uid_map_write, "0 0 10\n5 100 10", -EINVAL },
		{ "lower ranges overlap", true, proc_uid_map_write, "0 0 10\n20 5 10", -EINVAL },
		{ "zero count", true, proc_uid_map_write, "0 0 0", -EINVAL },
		{ "upper range wraps", true, proc_uid_map_write, "4294967290 0 10", -EINVAL },
		{ "first id is -1", true, proc_uid_map_write, "4294967295 0 1", -EINVAL },
		{ "two numbers", true, proc_uid_map_write, "0 0", -EINVAL },
		{ "junk after the count", true, proc_uid_map_write, "0 0 1x", -EINVAL },
		{ "a fourth number", true, proc_uid_map_write, "0 0 1 2", -EINVAL },
		{ "no space between", true, proc_uid_map_write, "0,0 1", -EINVAL },
		{ "empty", true, proc_uid_map_write, "", -EINVAL },
		{ "empty line", true, proc_uid_map_write, "0 0 1\n\n1 1 1", -EINVAL },
		{ "unprivileged own uid", false, proc_uid_map_write, "0 1000 1", 8 },
		{ "unprivileged two ids", false, proc_uid_map_write, "0 1000 2", -EPERM },
		{ "unprivileged other uid", false, proc_uid_map_write, "0 1001 1", -EPERM },
		{ "unprivileged gid while setgroups allowed", false, proc_gid_map_write, "0 1000 1", -EPERM },
		{ "privileged gid map", true, proc_gid_map_write, "0 1000 1\n1 0 1", 14 },
		{ "projid needs no privilege", false, proc_projid_map_write, "0 0 100", 7 },
		/* Numbers past 32 bits are no ids (taken modulo 2^32 they would name others). */
		{ "first id past 32 bits", true, proc_uid_map_write, "4294967296 0 1", -EINVAL },
		{ "lower id past 32 bits", false, proc_uid_map_write, "0 4294968296 1", -EINVAL },
		{ "count past 32 bits", true, proc_uid_map_write, "0 0 4294967297", -EINVAL },
		{ "count past 64 bits", true, proc_gid_map_write, "0 0 18446744073709551617", -EINVAL },
		{ "largest count", true, proc_uid_map_write, "0 0 4294967295", 14 },
	};
	for (const auto &c : cases) {
		long got = 0;
		int code = run_in_child([&] {
			if (!c.priv && become(U1000, U1000, false))
				return 1;
			struct cred *target = new_ns_cred();
			if (!target)
				return 2;
			NsFile f(target->user_ns, current_cred());
			got = f.write(c.fn, c.text);
			put_cred(target);
			return 0;
		});
		KTEST_CASE_EQ(t, c.name, code, 0);
		KTEST_CASE_EQ(t, c.name, got, c.ret);
	}
}

void maps_translate_and_are_written_once(struct ktest *t)
{
	Charges before(0);

	in_child(t, [](struct ktest *t) {
		struct cred *target = new_ns_cred();
		KTEST_ASSERT(t, target != nullptr);
		struct user_namespace *ns = target->user_ns;
		NsFile f(ns, current_cred());

		/* Nothing is mapped before the map is written. */
		KTEST_EXPECT(t, !uid_valid(make_kuid(ns, 0)));
		KTEST_EXPECT_EQ(t, from_kuid_munged(ns, KUIDT_INIT(0)), 65534);
		KTEST_EXPECT_EQ(t, f.write(proc_uid_map_write, "0 100000 1000\n1000 0 1", 1), -EINVAL);
		KTEST_EXPECT_EQ(t, f.write(proc_uid_map_write, "0 100000 1000\n1000 0 1"), 22);
		KTEST_EXPECT_EQ(t, make_kuid(ns, 5).val, 100005u);
		KTEST_EXPECT_EQ(t, make_kuid(ns, 1000).val, 0u);
		KTEST_EXPECT(t, !uid_valid(make_kuid(ns, 1001)));
		KTEST_EXPECT_EQ(t, from_kuid(ns, KUIDT_INIT(100999)), 999u);
		KTEST_EXPECT_EQ(t, from_kuid_munged(ns, KUIDT_INIT(7)), 65534);
		/* Written once, even with the same text. */
		KTEST_EXPECT_EQ(t, f.write(proc_uid_map_write, "0 100000 1000\n1000 0 1"), -EPERM);
		KTEST_EXPECT_STREQ(t, f.read(&proc_uid_seq_operations),
				   "         0     100000       1000\n      1000          0          1\n");

		/* Project ids: an unmapped one shows as 65534. */
		KTEST_EXPECT_EQ(t, f.write(proc_projid_map_write, "10 20 5"), 7);
		KTEST_EXPECT_EQ(t, make_kprojid(ns, 12).val, 22u);
		KTEST_EXPECT_EQ(t, from_kprojid_munged(ns, KPROJIDT_INIT(99)), 65534u);

		/* A map file of the initial namespace cannot be written. */
		NsFile top(&init_user_ns, current_cred());
		KTEST_EXPECT_EQ(t, top.write(proc_uid_map_write, "0 0 1"), -EPERM);

		/* Lower ids must lie in one extent of the parent: a grandchild sees only what its parent maps. */
		struct cred *inner = prepare_creds();
		KTEST_ASSERT(t, inner != nullptr);
		put_user_ns(inner->user_ns);
		inner->user_ns = get_user_ns(ns);
		inner->euid = KUIDT_INIT(0);
		inner->egid = KGIDT_INIT(0);
		/* Its creator's gid is not mapped in ns yet. */
		KTEST_EXPECT_EQ(t, create_user_ns(inner), -EPERM);
		KTEST_EXPECT_EQ(t, f.write(proc_gid_map_write, "0 0 1"), 5);
		KTEST_EXPECT_EQ(t, create_user_ns(inner), 0);
		NsFile g(inner->user_ns, current_cred());
		/* The opener must be in the target or its parent. */
		KTEST_EXPECT_EQ(t, g.write(proc_uid_map_write, "0 1000 1"), -EPERM);
		put_cred(inner);
		put_cred(target);
	});
	expect_charges_back(t, before, 0);
}

/* The setgroups file: one record. */
void *single_record(struct seq_file *m, loff_t *pos)
{
	return *pos ? nullptr : SEQ_START_TOKEN;
}

void *no_next_record(struct seq_file *m, void *v, loff_t *pos)
{
	++*pos;
	return nullptr;
}

void no_stop(struct seq_file *m, void *v) {}

const struct seq_operations setgroups_seq = {
	.start = single_record,
	.stop = no_stop,
	.next = no_next_record,
	.show = proc_setgroups_show,
};

void setgroups_switch(struct ktest *t)
{
	in_child(t, [](struct ktest *t) {
		KTEST_ASSERT(t, become(U1000, U1000, false) == 0);
		struct cred *target = new_ns_cred();
		KTEST_ASSERT(t, target != nullptr);
		struct user_namespace *ns = target->user_ns;
		NsFile f(ns, current_cred());

		KTEST_EXPECT_STREQ(t, f.read(&setgroups_seq), "allow\n");
		KTEST_EXPECT_EQ(t, f.write(proc_setgroups_write, "maybe"), -EINVAL);
		KTEST_EXPECT_EQ(t, f.write(proc_setgroups_write, "deny x"), -EINVAL);
		KTEST_EXPECT_EQ(t, f.write(proc_setgroups_write, "deny", 1), -EINVAL);
		KTEST_EXPECT_EQ(t, f.write(proc_setgroups_write, "deny    \n"), -EINVAL);
		KTEST_EXPECT_EQ(t, f.write(proc_setgroups_write, "deny\n"), 5);
		KTEST_EXPECT_EQ(t, f.write(proc_setgroups_write, "allow"), -EPERM);
		KTEST_EXPECT(t, !userns_may_setgroups(ns));
		/* With setgroups denied the owner may map its own gid. */
		KTEST_EXPECT_EQ(t, f.write(proc_gid_map_write, "0 1000 1"), 8);
		KTEST_EXPECT_EQ(t, make_kgid(ns, 0).val, 1000u);
		KTEST_EXPECT_EQ(t, f.write(proc_setgroups_write, "deny"), -EPERM);
		KTEST_EXPECT(t, !userns_may_setgroups(ns));
		put_cred(target);

		/* "deny" after a gid map was written is refused; setgroups then opens. */
		KTEST_ASSERT(t, become(ROOT, ROOT, true) == 0);
		target = new_ns_cred();
		KTEST_ASSERT(t, target != nullptr);
		NsFile r(target->user_ns, current_cred());
		KTEST_EXPECT(t, !userns_may_setgroups(target->user_ns));
		KTEST_EXPECT_EQ(t, r.write(proc_gid_map_write, "0 0 10"), 6);
		KTEST_EXPECT_EQ(t, r.write(proc_setgroups_write, "deny"), -EPERM);
		KTEST_EXPECT(t, userns_may_setgroups(target->user_ns));
		put_cred(target);
	});
}

struct three_ns {
	struct completion unshared, mapped;
	struct user_namespace *user_ns;
	const struct cred *opener;
	pid_t child_vnr, child_in_parent;
	long uid, euid, gid;
	char nodename[__NEW_UTS_LEN + 1];
};

int report_ids(void *arg)
{
	struct three_ns *s = static_cast<struct three_ns *>(arg);

	s->child_vnr = task_pid_vnr(current);
	s->child_in_parent = task_pid_nr_ns(current, task_active_pid_ns(current)->parent);
	s->uid = sys_getuid();
	s->euid = sys_geteuid();
	s->gid = sys_getgid();
	{
		KernelAccess ka;
		static char name[] = "box";
		if (sys_sethostname(name, 3))
			do_exit(1 << 8);
	}
	strscpy(s->nodename, utsname()->nodename, sizeof(s->nodename));
	do_exit(0);
}

void unshare_pid_user_and_uts_together(struct ktest *t)
{
	Charges before(1000);
	static struct three_ns s;
	int status = -1;

	s = {};
	init_completion(&s.unshared);
	init_completion(&s.mapped);
	pid_t p = kernel_thread(
		[](void *arg) -> int {
			struct three_ns *s = static_cast<struct three_ns *>(arg);
			int st = -1;
			if (become(U1000, U1000, true))
				do_exit(1 << 8);
			if (sys_unshare(CLONE_NEWPID | CLONE_NEWUSER | CLONE_NEWUTS))
				do_exit(2 << 8);
			s->user_ns = current_user_ns();
			complete(&s->unshared);
			wait_for_completion(&s->mapped);
			pid_t c = kernel_thread(report_ids, s, SIGCHLD);
			if (c <= 0 || wait_child(c, &st) != c || st)
				do_exit(3 << 8);
			s->child_in_parent = s->child_in_parent == c ? c : -1;
			do_exit(0);
		},
		&s, CLONE_FS | CLONE_FILES | SIGCHLD);
	KTEST_ASSERT(t, p > 0);
	wait_for_completion(&s.unshared);
	/* The parent, privileged in the parent namespace, writes the maps. */
	{
		NsFile f(s.user_ns, current_cred());
		KTEST_EXPECT_EQ(t, f.write(proc_uid_map_write, "0 1000 1"), 8);
		KTEST_EXPECT_EQ(t, f.write(proc_gid_map_write, "0 1000 1"), 8);
		KTEST_EXPECT_EQ(t, s.user_ns->owner.val, 1000u);
		KTEST_EXPECT_EQ(t, s.user_ns->level, 1);
	}
	complete(&s.mapped);
	KTEST_EXPECT_EQ(t, wait_child(p, &status), p);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, s.child_vnr, 1);
	KTEST_EXPECT(t, s.child_in_parent > 1);
	KTEST_EXPECT_EQ(t, s.uid, 0);
	KTEST_EXPECT_EQ(t, s.euid, 0);
	KTEST_EXPECT_EQ(t, s.gid, 0);
	KTEST_EXPECT_STREQ(t, s.nodename, "box");
	down_read(&uts_sem);
	KTEST_EXPECT(t, strcmp(init_utsname()->nodename, "box") != 0);
	up_read(&uts_sem);
	expect_charges_back(t, before, 1000);
}

void setns_user_rules(struct ktest *t)
{
	in_child(t, [](struct ktest *t) {
		struct cred *target = new_ns_cred();
		KTEST_ASSERT(t, target != nullptr);
		struct user_namespace *ns = target->user_ns;

		/* The caller's own namespace cannot be entered again. */
		KTEST_EXPECT_EQ(t, setns_install_ns(&current_user_ns()->ns, CLONE_NEWUSER), -EINVAL);
		/* The owner of ns is the parent, which the caller sees. */
		struct ns_common *owner = ns_get_owner(&ns->ns);
		KTEST_ASSERT(t, !IS_ERR(owner));
		KTEST_EXPECT(t, owner == &init_user_ns.ns);
		userns_operations.put(owner);
		KTEST_EXPECT(t, current_in_userns(&init_user_ns));
		KTEST_EXPECT(t, !current_in_userns(ns));

		/* A file-system context shared with another task cannot follow into the target. */
		KTEST_EXPECT_EQ(t, setns_install_ns(&ns->ns, 0), -EINVAL);
		KTEST_ASSERT(t, sys_unshare(CLONE_FS) == 0);
		KTEST_EXPECT_EQ(t, current->fs->users, 1);

		/* Entering gives every capability in the target and none above it. */
		KTEST_EXPECT_EQ(t, setns_install_ns(&ns->ns, 0), 0);
		KTEST_EXPECT(t, current_user_ns() == ns);
		KTEST_EXPECT(t, current_in_userns(ns) && current_in_userns(&init_user_ns));
		KTEST_EXPECT(t, ns_capable(ns, CAP_SYS_ADMIN));
		KTEST_EXPECT(t, !capable(CAP_SYS_ADMIN));
		/* From inside, the owner (the initial namespace) is out of view, and it has none. */
		KTEST_EXPECT_EQ(t, PTR_ERR(ns_get_owner(&ns->ns)), -EPERM);
		KTEST_EXPECT_EQ(t, PTR_ERR(ns_get_owner(&init_user_ns.ns)), -EPERM);
		put_cred(target);
	});

	/* Without the capability in the target the install is refused. */
	in_child(t, [](struct ktest *t) {
		struct cred *target = new_ns_cred();
		KTEST_ASSERT(t, target != nullptr);
		KTEST_ASSERT(t, become(U1000, U1000, false) == 0);
		KTEST_ASSERT(t, sys_unshare(CLONE_FS) == 0);
		KTEST_EXPECT_EQ(t, setns_install_ns(&target->user_ns->ns, 0), -EPERM);
		put_cred(target);
	});
}

/*
 * Each level maps root onto its parent's root; a namespace whose parent is
 * 33 deep cannot be made. A chrooted task makes none either.
 */
void user_namespace_creation_refusals(struct ktest *t)
{
	Charges before(0);

	in_child(t, [](struct ktest *t) {
		constexpr int max_level = MAX_USERNS_LEVEL + 1;
		struct cred *chain[max_level + 1] = {};
		const struct cred *opener = current_cred();
		int made = 0, err = 0;

		while (made <= max_level) {
			struct cred *c = prepare_creds();
			KTEST_ASSERT(t, c != nullptr);
			if (made) {
				put_user_ns(c->user_ns);
				c->user_ns = get_user_ns(chain[made - 1]->user_ns);
			}
			err = create_user_ns(c);
			if (err) {
				put_cred(c);
				break;
			}
			chain[made++] = c;
			NsFile f(c->user_ns, opener);
			KTEST_EXPECT_EQ(t, f.write(proc_uid_map_write, "0 0 1"), 5);
			KTEST_EXPECT_EQ(t, f.write(proc_gid_map_write, "0 0 1"), 5);
			opener = c;
		}
		KTEST_EXPECT_EQ(t, made, max_level);
		KTEST_EXPECT_EQ(t, err, -ENOSPC);
		KTEST_EXPECT_EQ(t, chain[made - 1]->user_ns->level, max_level);
		/* Root at the deepest level is still kernel uid 0. */
		KTEST_EXPECT_EQ(t, make_kuid(chain[made - 1]->user_ns, 0).val, 0u);
		while (made)
			put_cred(chain[--made]);
	});

	in_child(t, [](struct ktest *t) {
		struct path dir, saved_root;
		KTEST_ASSERT(t, sys_unshare(CLONE_FS) == 0);
		KTEST_ASSERT(t, kern_path("/dev", LK_FOLLOW | LK_DIRECTORY, &dir) == 0);
		get_fs_root(current->fs, &saved_root);
		set_fs_root(current->fs, &dir);
		struct cred *c = prepare_creds();
		KTEST_ASSERT(t, c != nullptr);
		KTEST_EXPECT_EQ(t, create_user_ns(c), -EPERM);
		KTEST_EXPECT(t, c->user_ns == current_user_ns());
		put_cred(c);
		set_fs_root(current->fs, &saved_root);
		path_put(&saved_root);
		path_put(&dir);
	});
	expect_charges_back(t, before, 0);
}

/* ---- per-user limits ---- */

void namespace_limits(struct ktest *t)
{
	Charges before(0);

	in_child(t, [](struct ktest *t) {
		/* A namespace A of our own, with our ids mapped. */
		struct cred *a = new_ns_cred();
		KTEST_ASSERT(t, a != nullptr);
		struct user_namespace *a_ns = a->user_ns;
		NsFile f(a_ns, current_cred());
		KTEST_ASSERT(t, f.write(proc_uid_map_write, "0 0 1") == 5);
		KTEST_ASSERT(t, f.write(proc_gid_map_write, "0 0 1") == 5);

		/* Credentials in A from which to make namespaces inside it. */
		auto in_a = [&]() {
			struct cred *c = prepare_creds();
			if (c) {
				put_user_ns(c->user_ns);
				c->user_ns = get_user_ns(a_ns);
			}
			return c;
		};

		/* max_user_namespaces 0 in A: none inside A, while the same uid still makes one beside it. */
		a_ns->ucount_max[UCOUNT_USER_NAMESPACES] = 0;
		struct cred *b = in_a();
		KTEST_ASSERT(t, b != nullptr);
		KTEST_EXPECT_EQ(t, create_user_ns(b), -ENOSPC);
		struct cred *beside = new_ns_cred();
		KTEST_EXPECT(t, beside != nullptr);
		if (beside)
			put_cred(beside);

		/* Limit 1: one, then refused until it is freed. */
		a_ns->ucount_max[UCOUNT_USER_NAMESPACES] = 1;
		KTEST_EXPECT_EQ(t, create_user_ns(b), 0);
		struct cred *b2 = in_a();
		KTEST_ASSERT(t, b2 != nullptr);
		KTEST_EXPECT_EQ(t, create_user_ns(b2), -ENOSPC);
		struct user_namespace *b_ns = b->user_ns;

		/* A limit in A bounds what is made in B below it. */
		a_ns->ucount_max[UCOUNT_UTS_NAMESPACES] = 1;
		struct uts_namespace *u1 = copy_utsname(CLONE_NEWUTS, b_ns, current_uts_ns());
		KTEST_ASSERT(t, !IS_ERR(u1));
		struct uts_namespace *u2 = copy_utsname(CLONE_NEWUTS, b_ns, current_uts_ns());
		KTEST_EXPECT_EQ(t, PTR_ERR(u2), -ENOSPC);
		put_uts_ns(u1);
		u2 = copy_utsname(CLONE_NEWUTS, b_ns, current_uts_ns());
		KTEST_EXPECT(t, !IS_ERR(u2));
		if (!IS_ERR(u2))
			put_uts_ns(u2);

		put_cred(b);
		settle();
		KTEST_EXPECT_EQ(t, create_user_ns(b2), 0);
		put_cred(b2);
		put_cred(a);
	});

	/* Limits of the caller's own namespace: unshare and clone report -ENOSPC. */
	in_child(t, [](struct ktest *t) {
		KTEST_ASSERT(t, sys_unshare(CLONE_NEWUSER) == 0);
		struct user_namespace *ns = current_user_ns();
		ns->ucount_max[UCOUNT_PID_NAMESPACES] = 0;
		ns->ucount_max[UCOUNT_UTS_NAMESPACES] = 0;
		KTEST_EXPECT_EQ(t, sys_unshare(CLONE_NEWPID), -ENOSPC);
		KTEST_EXPECT_EQ(t, kernel_thread(sleeper, nullptr, CLONE_NEWUTS | SIGCHLD), -ENOSPC);
		KTEST_EXPECT_EQ(t, sys_unshare(CLONE_NEWUTS), -ENOSPC);
		ns->ucount_max[UCOUNT_USER_NAMESPACES] = 0;
		struct cred *c = prepare_creds();
		KTEST_ASSERT(t, c != nullptr);
		KTEST_EXPECT_EQ(t, create_user_ns(c), -ENOSPC);
		put_cred(c);
	});
	expect_charges_back(t, before, 0);
}

/*
 * The limits under /proc/sys/user are the caller's own user namespace's:
 * a new namespace starts with every limit at 2147483647 and its root may
 * change them there (0..2147483647 only), while one without CAP_SYS_RESOURCE
 * in the owning namespace gets the entries read-only.
 */
void user_sysctls_follow_the_namespace(struct ktest *t)
{
	static const char *const names[UCOUNT_COUNTS] = {
		"max_user_namespaces", "max_pid_namespaces", "max_uts_namespaces", "max_ipc_namespaces",
		"max_net_namespaces", "max_mnt_namespaces", "max_cgroup_namespaces",
	};
	char path[64], text[32], want[16];

	for (int i = 0; i < UCOUNT_COUNTS; i++) {
		snprintf(path, sizeof(path), "sys/user/%s", names[i]);
		snprintf(want, sizeof(want), "%d", init_user_ns.ucount_max[i]);
		if (strcmp(ktest_procfs::read(path, text, sizeof(text), true), want) != 0)
			ktest_fail(t, __FILE__, __LINE__, "%s: \"%s\", want \"%s\"", names[i], text, want);
	}

	in_child(t, [](struct ktest *t) {
		char text[32];
		KTEST_ASSERT(t, sys_unshare(CLONE_NEWUSER) == 0);
		struct user_namespace *ns = current_user_ns();
		KTEST_EXPECT_STREQ(t, ktest_procfs::read("sys/user/max_pid_namespaces", text, sizeof(text), true),
				   "2147483647");

		static const struct {
			const char *text;
			long ret;
			int value;
		} writes[] = {
			{ "5", 1, 5 },
			{ "0", 1, 0 },
			{ "-1", -EINVAL, 0 },
			{ "2147483648", -EINVAL, 0 },
			{ "2147483647", 10, 2147483647 },
		};
		for (const auto &w : writes) {
			KTEST_CASE_EQ(t, w.text, ktest_procfs::write("sys/user/max_pid_namespaces", w.text), w.ret);
			KTEST_CASE_EQ(t, w.text, READ_ONCE(ns->ucount_max[UCOUNT_PID_NAMESPACES]), w.value);
		}
		KTEST_EXPECT_EQ(t, init_user_ns.ucount_max[UCOUNT_PID_NAMESPACES] != 2147483647, true);

		auto *head = static_cast<struct ctl_table_header *>(ns->sysctls);
		KTEST_ASSERT(t, head != nullptr);
		struct ctl_table *row = &head->ctl_table_arg[UCOUNT_PID_NAMESPACES];
		KTEST_EXPECT_EQ(t, head->root->permissions(head, row), 0666);
		struct cred *weak = prepare_creds();
		KTEST_ASSERT(t, weak != nullptr);
		cap_lower(&weak->cap_effective, CAP_SYS_RESOURCE);
		const struct cred *saved = override_creds(weak);
		KTEST_EXPECT_EQ(t, head->root->permissions(head, row), 0444);
		KTEST_EXPECT_EQ(t, ktest_procfs::write("sys/user/max_pid_namespaces", "7"), -EACCES);
		revert_creds(saved);
		put_cred(weak);
		KTEST_EXPECT_EQ(t, READ_ONCE(ns->ucount_max[UCOUNT_PID_NAMESPACES]), 2147483647);
	});
}

/* ---- from user space ---- */

/* Senders' user ids as a process in another user namespace sees them (tests/user/ns_signal_uid.c). */
void user_program_signal_uids(struct ktest *t)
{
	static const char *const lines[] = { "ns_signal_uid: mapped sender id", "ns_signal_uid: unmapped sender id",
					     "ns_signal_uid: passed", nullptr };
	ktest_uprog::check_run(t, { "ns_signal_uid", nullptr, lines });
}

void user_program_unshares_three_namespaces(struct ktest *t)
{
	static const char *const lines[] = {
		"ns_unshare: unsharer nodename ns-box", "ns_unshare: uid 65534", "ns_unshare: gid 65534",
		"ns_unshare: init pid 1", "ns_unshare: init parent pid 0", "ns_unshare: init nodename ns-box",
		"ns_unshare: uid 65534", "ns_unshare: second process is pid 2",
		"ns_unshare: child tid word holds pid 3",
		"ns_unshare: outer host name unchanged", nullptr,
	};
	Charges before(0);
	{
		ktest_uprog::Runner runner;
		ktest_uprog::Result r = {};

		KTEST_ASSERT(t, runner.ok());
		int err = runner.run("ns_unshare", nullptr, &r);
		KTEST_ASSERT(t, err == 0);
		KTEST_EXPECT_EQ(t, r.status, 0);
		KTEST_EXPECT(t, !strstr(r.out, "FAIL"));
		const char *at = r.out;
		for (const char *const *l = lines; *l; l++) {
			const char *found = strstr(at, *l);
			if (!found) {
				ktest_fail(t, __FILE__, __LINE__, "missing \"%s\"", *l);
				break;
			}
			at = found + strlen(*l);
		}
	}
	expect_charges_back(t, before, 0);
}

void user_program_net_namespaces(struct ktest *t)
{
	static const char *const lines[] = { "ns_net: unshared a namespace and came back",
					     "ns_net: unprivileged refusals",
					     "ns_net: the owner's root administers its rows", "ns_net: limit refuses",
					     "ns_net: passed", nullptr };
	ktest_uprog::check_run(t, { "ns_net", nullptr, lines });
}

} // namespace

KTEST_SUITE(ns_uprog, KTEST_CASE(user_program_unshares_three_namespaces),
	    KTEST_CASE(user_program_signal_uids), KTEST_CASE(user_program_net_namespaces));
KTEST_SUITE(ns_set, KTEST_CASE(unshare_flag_rules), KTEST_CASE(unshare_thread_needs_a_single_thread),
	    KTEST_CASE(uts_host_name_stays_in_its_namespace),
	    KTEST_CASE(unshare_mount_namespace_copies_a_shared_fs_context));
KTEST_SUITE(ns_pid, KTEST_CASE(unshared_pid_namespace_numbers_its_first_child_1), KTEST_CASE(clone_into_new_namespaces),
	    KTEST_CASE(pid_namespaces_nest_32_levels), KTEST_CASE(killing_the_init_empties_its_namespace),
	    KTEST_CASE(reboot_inside_a_namespace_ends_its_init),
	    KTEST_CASE(setns_enters_only_descendant_pid_namespaces), KTEST_CASE(ns_last_pid_sets_the_next_number));
KTEST_SUITE(ns_user, KTEST_CASE(identity_map_writes), KTEST_CASE(maps_translate_and_are_written_once),
	    KTEST_CASE(setgroups_switch), KTEST_CASE(unshare_pid_user_and_uts_together),
	    KTEST_CASE(setns_user_rules), KTEST_CASE(namespace_limits), KTEST_CASE(user_sysctls_follow_the_namespace),
	    KTEST_CASE(user_namespace_creation_refusals));
