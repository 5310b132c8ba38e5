/*
 * Signal generation, delivery, job control and the signal calls in the
 * running kernel. Each case runs in a fresh child process (a kernel thread
 * with its own thread group, handler table and queues), so the signals it
 * sends itself and the handlers it installs never reach the test runner.
 */
#include <varno/ktest.h>
#include <varno/signal.h>
#include <varno/signal_syscalls.h>
#include <varno/process_calls.h>
#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/sched/signal.h>
#include <varno/sched/user.h>
#include <varno/sched/policy.h>
#include <varno/cred.h>
#include <varno/pid.h>
#include <varno/completion.h>
#include <varno/freezer.h>
#include <varno/kthread.h>
#include <varno/delay.h>
#include <varno/uaccess.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <uapi/varno/sched.h>
#include <uapi/varno/wait.h>
#include <uapi/varno/resource.h>
#include "ktest_user_page.h"
#include "ktest_child.h"
#include "ktest_threads.h"

namespace {

constexpr unsigned long CHILD_FLAGS = CLONE_FS | CLONE_FILES;
/* A handler value that is neither default nor ignore: the signal is wanted and queued. */
const __sighandler_t CATCH = (__sighandler_t)0x1000;

using ktest_user::KernelAccess;

using ktest_child::in_child;

void set_handler(int sig, __sighandler_t h, unsigned long flags = 0)
{
	struct k_sigaction ka = {};

	ka.sa.sa_handler = h;
	ka.sa.sa_flags = flags;
	do_sigaction(sig, &ka, nullptr);
}

void block_all(void)
{
	sigset_t all;

	sigfillset(&all);
	sigprocmask(SIG_SETMASK, &all, nullptr);
}

int queue_entries(struct sigpending *p, int sig)
{
	struct sigqueue *q;
	int n = 0;

	spin_lock_irq(&current->sighand->siglock);
	list_for_each_entry(q, &p->list, list)
		n += q->info.si_signo == sig;
	spin_unlock_irq(&current->sighand->siglock);
	return n;
}

int dequeue(sigset_t *wanted, siginfo_t *info)
{
	sigset_t mask;
	int sig;

	siginitsetinv(&mask, wanted->sig[0]);
	spin_lock_irq(&current->sighand->siglock);
	sig = dequeue_signal(current, &mask, info);
	spin_unlock_irq(&current->sighand->siglock);
	return sig;
}

int dequeue_any(siginfo_t *info)
{
	sigset_t all;

	sigfillset(&all);
	return dequeue(&all, info);
}

siginfo_t queued_info(int sig, int value)
{
	siginfo_t info = {};

	info.si_signo = sig;
	info.si_code = SI_QUEUE;
	info.si_pid = task_tgid_vnr(current);
	info.si_int = value;
	return info;
}

/* Legacy signals are pending once; real-time ones queue every instance, in order. */
void body_queueing(struct ktest *t)
{
	siginfo_t info;

	set_handler(SIGUSR1, CATCH);
	set_handler(SIGRTMIN + 1, CATCH);
	block_all();

	for (int i = 0; i < 2; i++) {
		info = queued_info(SIGUSR1, i);
		KTEST_EXPECT_EQ(t, send_sig_info(SIGUSR1, &info, current), 0);
	}
	for (int i = 0; i < 5; i++) {
		info = queued_info(SIGRTMIN + 1, 100 + i);
		KTEST_EXPECT_EQ(t, send_sig_info(SIGRTMIN + 1, &info, current), 0);
	}
	KTEST_EXPECT_EQ(t, queue_entries(&current->pending, SIGUSR1), 1);
	KTEST_EXPECT_EQ(t, queue_entries(&current->pending, SIGRTMIN + 1), 5);

	KTEST_EXPECT_EQ(t, dequeue_any(&info), SIGUSR1);
	KTEST_EXPECT_EQ(t, info.si_int, 0);
	for (int i = 0; i < 5; i++) {
		KTEST_EXPECT_EQ(t, dequeue_any(&info), SIGRTMIN + 1);
		KTEST_EXPECT_EQ(t, info.si_int, 100 + i);
		KTEST_EXPECT_EQ(t, info.si_code, SI_QUEUE);
		/* The bit stays while another entry of the signal is queued. */
		KTEST_EXPECT_EQ(t, sigismember(&current->pending.signal, SIGRTMIN + 1), i < 4);
	}
	KTEST_EXPECT_EQ(t, dequeue_any(&info), 0);
}

void case_legacy_once_realtime_every_time(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, in_child(t, body_queueing), 0);
}

/* The order of dequeueing: private before group, synchronous faults first, then the lowest. */
void body_dequeue_order(struct ktest *t)
{
	static const struct {
		const char *what;
		int first, second;
		bool second_to_group;
	} cases[] = {
		{ "SIGSEGV before SIGUSR1", SIGSEGV, SIGUSR1, false },
		{ "SIGUSR1 before SIGUSR2", SIGUSR1, SIGUSR2, false },
		{ "SIGBUS before SIGHUP", SIGBUS, SIGHUP, false },
		{ "private SIGUSR2 before the group's SIGUSR1", SIGUSR2, SIGUSR1, true },
		{ "SIGTERM before a real-time signal", SIGTERM, SIGRTMIN, false },
	};
	siginfo_t info;

	for (int s = 1; s <= _NSIG; s++) {
		if (!sig_kernel_only(s))
			set_handler(s, CATCH);
	}
	block_all();

	for (const auto &c : cases) {
		/* Send in the opposite order to the expected one. */
		if (c.second_to_group) {
			spin_lock_irq(&current->sighand->siglock);
			__group_send_sig_info(c.second, SEND_SIG_PRIV, current);
			spin_unlock_irq(&current->sighand->siglock);
		} else {
			send_sig(c.second, current, 1);
		}
		send_sig(c.first, current, 1);

		int got1 = dequeue_any(&info);
		int got2 = dequeue_any(&info);
		if (got1 != c.first || got2 != c.second)
			ktest_fail(t, __FILE__, __LINE__, "%s: got %d then %d", c.what, got1, got2);
		KTEST_EXPECT_EQ(t, dequeue_any(&info), 0);
	}
}

void case_dequeue_order(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, in_child(t, body_dequeue_order), 0);
}

/* At the pending limit a real-time kill is marked without information; a queued one fails. */
void body_rlimit(struct ktest *t)
{
	struct user_struct *user = current_cred()->user;
	siginfo_t info;

	set_handler(SIGRTMIN + 3, CATCH);
	block_all();
	/* The user's count is already at the limit: the next entry is one too many. */
	current->signal->rlim[RLIMIT_SIGPENDING].rlim_cur = (unsigned long)atomic_read(&user->sigpending);

	info = {};
	info.si_signo = SIGRTMIN + 3;
	info.si_code = SI_USER;
	KTEST_EXPECT_EQ(t, send_sig_info(SIGRTMIN + 3, &info, current), 0);
	KTEST_EXPECT(t, sigismember(&current->pending.signal, SIGRTMIN + 3));
	KTEST_EXPECT_EQ(t, queue_entries(&current->pending, SIGRTMIN + 3), 0);

	info = queued_info(SIGRTMIN + 3, 7);
	KTEST_EXPECT_EQ(t, send_sig_info(SIGRTMIN + 3, &info, current), -EAGAIN);

	/* The marked signal comes out with generic information. */
	KTEST_EXPECT_EQ(t, dequeue_any(&info), SIGRTMIN + 3);
	KTEST_EXPECT_EQ(t, info.si_code, 0);
	KTEST_EXPECT_EQ(t, info.si_pid, 0);
	KTEST_EXPECT_EQ(t, dequeue_any(&info), 0);
}

void case_pending_limit(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, in_child(t, body_rlimit), 0);
}

/* Stop and continue cancel each other before either is taken. */
void body_stop_cont(struct ktest *t)
{
	static const struct {
		const char *what;
		int first, second;
		int left; /* the one still pending afterwards, 0 for none */
	} cases[] = {
		{ "SIGSTOP then SIGCONT", SIGSTOP, SIGCONT, 0 },
		{ "SIGTSTP then SIGCONT", SIGTSTP, SIGCONT, 0 },
		{ "SIGCONT then SIGTTIN", SIGCONT, SIGTTIN, SIGTTIN },
	};

	set_handler(SIGCONT, CATCH);
	for (const auto &c : cases) {
		sigset_t blocked;

		/* Blocked, so that SIGCONT itself stays to be seen. */
		siginitset(&blocked, sigmask(SIGCONT) | sigmask(SIGTSTP) | sigmask(SIGTTIN));
		sigprocmask(SIG_SETMASK, &blocked, nullptr);
		send_sig(c.first, current, 1);
		send_sig(c.second, current, 1);
		unsigned long pending = current->pending.signal.sig[0] & (SIG_KERNEL_STOP_MASK | sigmask(SIGCONT));
		unsigned long want = c.left ? sigmask(c.left) : 0;
		if (c.second == SIGCONT)
			want |= sigmask(SIGCONT);
		if (pending != want)
			ktest_fail(t, __FILE__, __LINE__, "%s: pending %#lx, expected %#lx", c.what, pending, want);
		flush_signals(current);
		current->jobctl = 0;
	}
}

void case_stop_and_continue_cancel(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, in_child(t, body_stop_cont), 0);
}

/*
 * A forced fault signal arrives with the default action when ignored or
 * blocked: the handler the program could not run is dropped.
 */
void body_forced(struct ktest *t)
{
	static const struct {
		const char *what;
		__sighandler_t handler;
		bool blocked;
	} cases[] = {
		{ "ignored", SIG_IGN, false },
		{ "blocked", CATCH, true },
		{ "ignored and blocked", SIG_IGN, true },
	};

	for (const auto &c : cases) {
		sigset_t blocked;

		set_handler(SIGSEGV, c.handler);
		siginitset(&blocked, c.blocked ? sigmask(SIGSEGV) : 0);
		sigprocmask(SIG_SETMASK, &blocked, nullptr);

		force_sig(SIGSEGV, current);
		if (sig_handler(current, SIGSEGV) != SIG_DFL ||
		    sigismember(&current->blocked, SIGSEGV) || !sigismember(&current->pending.signal, SIGSEGV) ||
		    !signal_pending(current))
			ktest_fail(t, __FILE__, __LINE__, "%s: handler %p blocked %d pending %d", c.what,
				   (void *)sig_handler(current, SIGSEGV), sigismember(&current->blocked, SIGSEGV),
				   sigismember(&current->pending.signal, SIGSEGV));
		flush_signals(current);
	}
	/* A caught, unblocked signal keeps its handler; force_sigsegv resets even that one. */
	set_handler(SIGSEGV, CATCH);
	current->blocked.sig[0] = 0;
	force_sig(SIGSEGV, current);
	KTEST_EXPECT(t, sig_handler(current, SIGSEGV) == CATCH);
	flush_signals(current);
	set_handler(SIGSEGV, CATCH);
	force_sigsegv(SIGSEGV, current);
	KTEST_EXPECT(t, sig_handler(current, SIGSEGV) == SIG_DFL);
}

void case_forced_signal_overrides_ignore_and_block(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, in_child(t, body_forced), 0);
}

/* A timer's entry that is still queued is counted as an overrun, not queued again. */
void body_sigqueue(struct ktest *t)
{
	struct sigqueue *q = sigqueue_alloc();
	siginfo_t info;

	KTEST_ASSERT(t, q != nullptr);
	set_handler(SIGRTMIN + 2, CATCH);
	block_all();
	memset(&q->info, 0, sizeof(q->info));
	q->info.si_signo = SIGRTMIN + 2;
	q->info.si_code = SI_TIMER;

	KTEST_EXPECT_EQ(t, send_sigqueue(q, current, 0), 0);
	KTEST_EXPECT_EQ(t, send_sigqueue(q, current, 0), 0);
	KTEST_EXPECT_EQ(t, send_sigqueue(q, current, 0), 0);
	KTEST_EXPECT_EQ(t, queue_entries(&current->pending, SIGRTMIN + 2), 1);
	KTEST_EXPECT_EQ(t, q->info.si_overrun, 2);

	KTEST_EXPECT_EQ(t, dequeue_any(&info), SIGRTMIN + 2);
	KTEST_EXPECT_EQ(t, info.si_overrun, 2);
	KTEST_EXPECT_EQ(t, dequeue_any(&info), 0);

	/* Dequeued, it may be sent again: the overrun starts over. */
	KTEST_EXPECT_EQ(t, send_sigqueue(q, current, 0), 0);
	KTEST_EXPECT_EQ(t, q->info.si_overrun, 0);
	KTEST_EXPECT_EQ(t, dequeue_any(&info), SIGRTMIN + 2);

	/* An ignored signal is not queued. */
	set_handler(SIGRTMIN + 2, SIG_IGN);
	current->blocked.sig[0] = 0;
	KTEST_EXPECT_EQ(t, send_sigqueue(q, current, 0), 1);
	sigqueue_free(q);
}

void case_timer_entry_overruns(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, in_child(t, body_sigqueue), 0);
}

/*
 * Permission: a sender without privilege over the target may probe or
 * signal it only when allowed; SIGCONT within the session passes anyway.
 */
struct perm_args {
	struct completion may_exit;
	struct task_struct *target;
	struct ktest *t;
};

int perm_target(void *arg)
{
	struct perm_args *a = static_cast<struct perm_args *>(arg);

	allow_signal(SIGUSR1);
	wait_for_completion(&a->may_exit);
	flush_signals(current);
	do_exit(0);
}

int perm_prober(void *arg)
{
	struct perm_args *a = static_cast<struct perm_args *>(arg);
	struct ktest *t = a->t;
	static const struct {
		int sig;
		int privileged, unprivileged;
	} cases[] = {
		{ 0, 0, -EPERM },
		{ SIGUSR1, 0, -EPERM },
		{ SIGCONT, 0, 0 },
		{ _NSIG + 1, -EINVAL, -EINVAL },
	};

	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, group_send_sig_info(c.sig, SEND_SIG_NOINFO, a->target), c.privileged);

	struct cred *nc = prepare_creds();
	if (!nc) {
		ktest_fail(t, __FILE__, __LINE__, "prepare_creds failed");
		do_exit(0);
	}
	nc->uid = nc->euid = nc->suid = nc->fsuid = KUIDT_INIT(1000);
	nc->cap_effective = CAP_EMPTY_SET;
	nc->cap_permitted = CAP_EMPTY_SET;
	commit_creds(nc);
	for (const auto &c : cases) {
		int got = group_send_sig_info(c.sig, SEND_SIG_NOINFO, a->target);
		if (got != c.unprivileged)
			ktest_fail(t, __FILE__, __LINE__, "signal %d unprivileged: %d, expected %d", c.sig, got,
				   c.unprivileged);
	}
	/* The kernel's own signals need no permission. */
	KTEST_EXPECT_EQ(t, group_send_sig_info(SIGUSR1, SEND_SIG_PRIV, a->target), 0);
	do_exit(0);
}

void case_kill_permission(struct ktest *t)
{
	struct perm_args a;
	int status;

	init_completion(&a.may_exit);
	a.t = t;
	pid_t target = kernel_thread(perm_target, &a, CHILD_FLAGS | SIGCHLD);
	KTEST_ASSERT(t, target > 0);
	rcu_read_lock();
	a.target = find_task_by_vpid(target);
	rcu_read_unlock();
	KTEST_ASSERT(t, a.target != nullptr);

	pid_t prober = kernel_thread(perm_prober, &a, CHILD_FLAGS | SIGCHLD);
	KTEST_ASSERT(t, prober > 0);
	KernelAccess ka;
	KTEST_EXPECT_EQ(t, kernel_wait4(prober, &status, 0, nullptr), prober);
	complete(&a.may_exit);
	KTEST_EXPECT_EQ(t, kernel_wait4(target, &status, 0, nullptr), target);
}

/*
 * Permission by ids and session: an unprivileged sender (uid 1000) may
 * signal a target whose real or saved uid is its own; the target's
 * effective uid does not count. SIGCONT passes within the session only.
 */
struct ids_target_args {
	struct completion ready, may_exit;
	ktest_child::Ids uids;
	bool own_session;
	struct task_struct *task;
	int setup;
};

int ids_target(void *arg)
{
	struct ids_target_args *a = static_cast<struct ids_target_args *>(arg);

	allow_signal(SIGUSR1);
	a->setup = ktest_child::become(a->uids, { 0, 0, 0, 0 }, false);
	if (!a->setup && a->own_session && sys_setsid() < 0)
		a->setup = -EPERM;
	a->task = current;
	complete(&a->ready);
	wait_for_completion(&a->may_exit);
	flush_signals(current);
	do_exit(0);
}

void body_permission_by_ids(struct ktest *t)
{
	static const struct {
		const char *what;
		ktest_child::Ids target;
		bool own_session;
		int usr1, cont;
	} cases[] = {
		{ "target's real uid", { 1000, 0, 0, 0 }, false, 0, 0 },
		{ "target's saved uid", { 0, 0, 1000, 0 }, false, 0, 0 },
		{ "target's effective uid only", { 0, 1000, 0, 0 }, false, -EPERM, 0 },
		{ "no id, other session", { 0, 1000, 0, 0 }, true, -EPERM, -EPERM },
		{ "saved uid, other session", { 0, 0, 1000, 0 }, true, 0, 0 },
	};
	static struct ids_target_args args[sizeof(cases) / sizeof(cases[0])];
	pid_t pids[sizeof(cases) / sizeof(cases[0])];
	unsigned int n = sizeof(cases) / sizeof(cases[0]);

	for (unsigned int i = 0; i < n; i++) {
		init_completion(&args[i].ready);
		init_completion(&args[i].may_exit);
		args[i].uids = cases[i].target;
		args[i].own_session = cases[i].own_session;
		args[i].task = nullptr;
		pids[i] = kernel_thread(ids_target, &args[i], CHILD_FLAGS | SIGCHLD);
		KTEST_ASSERT(t, pids[i] > 0);
		wait_for_completion(&args[i].ready);
	}

	/* The sender: uid 1000 in every id, no capability. */
	KTEST_EXPECT_EQ(t, ktest_child::become({ 1000, 1000, 1000, 1000 }, { 0, 0, 0, 0 }, false), 0);
	for (unsigned int i = 0; i < n; i++) {
		const auto &c = cases[i];
		if (args[i].setup) {
			ktest_fail(t, __FILE__, __LINE__, "%s: target setup %d", c.what, args[i].setup);
			continue;
		}
		int usr1 = group_send_sig_info(SIGUSR1, SEND_SIG_NOINFO, args[i].task);
		int cont = group_send_sig_info(SIGCONT, SEND_SIG_NOINFO, args[i].task);
		if (usr1 != c.usr1 || cont != c.cont)
			ktest_fail(t, __FILE__, __LINE__, "%s: SIGUSR1 %d SIGCONT %d, expected %d %d", c.what, usr1,
				   cont, c.usr1, c.cont);
	}

	KernelAccess ka;
	for (unsigned int i = 0; i < n; i++) {
		int status;
		complete(&args[i].may_exit);
		KTEST_EXPECT_EQ(t, kernel_wait4(pids[i], &status, 0, nullptr), pids[i]);
	}
}

void case_kill_permission_by_ids_and_session(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, in_child(t, body_permission_by_ids), 0);
}

/*
 * Every queue entry's charge goes back to its user when the entry goes:
 * dequeued, parked by a real-time task, or flushed by an ignoring
 * handler, a stop signal's SIGCONT flush or flush_signals. The case runs
 * as a user of its own, so no other task's signals move the count.
 */
void body_pending_count(struct ktest *t)
{
	KTEST_ASSERT(t, sys_setuid(4242) == 0);
	struct user_struct *user = current_cred()->user;
	const int base = atomic_read(&user->sigpending);
	siginfo_t info;

	for (int s = 1; s <= _NSIG; s++) {
		if (!sig_kernel_only(s))
			set_handler(s, CATCH);
	}
	block_all();

	static const struct {
		const char *what;
		void (*drop)(void);
	} drops[] = {
		{ "dequeued", [] {
			  siginfo_t i;
			  while (dequeue_any(&i))
				  ;
		  } },
		{ "ignored", [] {
			  for (int s = 1; s <= _NSIG; s++) {
				  if (!sig_kernel_only(s))
					  set_handler(s, SIG_IGN);
			  }
			  for (int s = 1; s <= _NSIG; s++) {
				  if (!sig_kernel_only(s))
					  set_handler(s, CATCH);
			  }
		  } },
		{ "flushed", [] { flush_signals(current); } },
	};
	for (const auto &d : drops) {
		for (int i = 0; i < 3; i++) {
			info = queued_info(SIGRTMIN + 4, i);
			KTEST_EXPECT_EQ(t, send_sig_info(SIGRTMIN + 4, &info, current), 0);
		}
		send_sig(SIGUSR1, current, 0);
		send_sig(SIGCHLD, current, 1);
		KTEST_EXPECT_EQ(t, atomic_read(&user->sigpending), base + 5);
		d.drop();
		if (atomic_read(&user->sigpending) != base)
			ktest_fail(t, __FILE__, __LINE__, "%s: count %d, expected %d", d.what,
				   atomic_read(&user->sigpending), base);
	}

	/* A stop signal takes a pending SIGCONT, entry and charge, with it. */
	send_sig(SIGCONT, current, 0);
	KTEST_EXPECT_EQ(t, atomic_read(&user->sigpending), base + 1);
	send_sig(SIGTSTP, current, 0);
	KTEST_EXPECT_EQ(t, atomic_read(&user->sigpending), base + 1);
	KTEST_EXPECT(t, !sigismember(&current->pending.signal, SIGCONT));
	flush_signals(current);
	current->jobctl = 0;
	KTEST_EXPECT_EQ(t, atomic_read(&user->sigpending), base);

	/* A real-time task parks the entry it takes; the parked entry is charged to nobody. */
	struct sched_param sp = {};
	sp.sched_priority = 1;
	KTEST_ASSERT(t, sched_setscheduler_nocheck(current, SCHED_FIFO, &sp) == 0);
	for (int round = 0; round < 2; round++) {
		info = queued_info(SIGRTMIN + 4, round);
		KTEST_EXPECT_EQ(t, send_sig_info(SIGRTMIN + 4, &info, current), 0);
		KTEST_EXPECT_EQ(t, atomic_read(&user->sigpending), base + 1);
		KTEST_EXPECT_EQ(t, dequeue_any(&info), SIGRTMIN + 4);
		KTEST_EXPECT_EQ(t, info.si_int, round);
		KTEST_EXPECT(t, current->sigqueue_cache != nullptr);
		KTEST_EXPECT_EQ(t, atomic_read(&user->sigpending), base);
	}
	sp.sched_priority = 0;
	sched_setscheduler_nocheck(current, SCHED_NORMAL, &sp);
}

void case_pending_count_given_back(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, in_child(t, body_pending_count), 0);
}

/*
 * A fatal signal to a group kills every thread at once; a group stop
 * stops each thread and is reported once; SIGCONT resumes and is reported.
 */
struct group_args {
	struct completion started;
	atomic_t running;
};

/* Takes every signal the way the return to user mode would; never returns. */
int group_member(void *arg)
{
	struct group_args *g = static_cast<struct group_args *>(arg);
	struct ksignal ksig;

	atomic_inc(&g->running);
	complete(&g->started);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (signal_pending(current)) {
			__set_current_state(TASK_RUNNING);
			/* Stops, continues and group death happen in here. */
			get_signal(&ksig);
			continue;
		}
		schedule();
	}
}

int group_leader(void *arg)
{
	struct group_args *g = static_cast<struct group_args *>(arg);

	for (int i = 0; i < 2; i++) {
		reinit_completion(&g->started);
		if (kernel_thread(group_member, g, CLONE_THREAD | CLONE_SIGHAND | CHILD_FLAGS) > 0)
			wait_for_completion(&g->started);
	}
	return group_member(g);
}

struct task_struct *find_task(pid_t pid)
{
	struct task_struct *p;

	rcu_read_lock();
	p = find_task_by_vpid(pid);
	if (p)
		get_task_struct(p);
	rcu_read_unlock();
	return p;
}

void case_group_fatal_kills_every_thread(struct ktest *t)
{
	static const struct {
		const char *what;
		int sig;
		bool at_once; /* every thread gets SIGKILL as the signal is sent */
	} cases[] = {
		/* Fatal without a core: the shortcut kills the whole group at once. */
		{ "SIGTERM", SIGTERM, true },
		/* A dumping signal takes the normal path: one thread dequeues it and ends the group. */
		{ "SIGQUIT", SIGQUIT, false },
	};

	for (const auto &c : cases) {
		struct group_args g = {};
		int status = -1;

		init_completion(&g.started);
		pid_t pid = kernel_thread(group_leader, &g, CHILD_FLAGS | SIGCHLD);
		KTEST_ASSERT(t, pid > 0);
		KTEST_ASSERT(t, ktest_threads::yield_until([&] { return atomic_read(&g.running) == 3; }));
		struct task_struct *leader = find_task(pid);
		KTEST_ASSERT(t, leader != nullptr);

		unsigned long flags;
		bool every_thread = true;
		KTEST_ASSERT(t, lock_task_sighand(leader, &flags) != nullptr);
		__group_send_sig_info(c.sig, SEND_SIG_PRIV, leader);
		struct task_struct *th;
		for_each_thread(leader, th)
			every_thread &= sigismember(&th->pending.signal, SIGKILL);
		bool group_exit = leader->signal->flags & SIGNAL_GROUP_EXIT;
		unlock_task_sighand(leader, &flags);
		put_task_struct(leader);

		if (every_thread != c.at_once || group_exit != c.at_once)
			ktest_fail(t, __FILE__, __LINE__, "%s: SIGKILL in every thread %d, group exit %d", c.what,
				   every_thread, group_exit);
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, kernel_wait4(pid, &status, 0, nullptr), pid);
		/* No core is written yet, so the status carries the signal alone. */
		if (status != c.sig)
			ktest_fail(t, __FILE__, __LINE__, "%s: status %#x", c.what, status);
	}
}

/*
 * A fatal signal reaches threads in a killable sleep as SIGKILL, also when
 * they already have another signal pending (which a killable sleep does
 * not wake for): the group dies at once rather than when the sleeps end.
 */
struct killable_args {
	struct completion never;
	struct completion thread_started;
	bool with_thread;
	pid_t thread;
};

int killable_sleeper(void *arg)
{
	struct killable_args *a = static_cast<struct killable_args *>(arg);
	struct ksignal ksig;

	wait_for_completion_killable(&a->never);
	/* What the return to user mode does: the fatal signal ends the group here. */
	get_signal(&ksig);
	do_exit(1 << 8);
}

int killable_leader(void *arg)
{
	struct killable_args *a = static_cast<struct killable_args *>(arg);

	set_handler(SIGUSR1, CATCH);
	if (a->with_thread)
		a->thread = kernel_thread(killable_sleeper, a, CLONE_THREAD | CLONE_SIGHAND | CHILD_FLAGS);
	complete(&a->thread_started);
	return killable_sleeper(a);
}

bool in_killable_sleep(struct task_struct *p)
{
	return READ_ONCE(p->state) == TASK_KILLABLE && ktest_threads::is_asleep(p);
}

void case_fatal_signal_ends_killable_sleeps(struct ktest *t)
{
	static const struct {
		const char *what;
		bool with_thread;
		bool other_pending; /* SIGUSR1 (caught) pending in every thread first */
	} cases[] = {
		{ "one thread", false, false },
		{ "one thread, another signal pending", false, true },
		{ "two threads, another signal pending in each", true, true },
	};

	for (const auto &c : cases) {
		struct killable_args a = {};
		int status = -1;

		init_completion(&a.never);
		init_completion(&a.thread_started);
		a.with_thread = c.with_thread;
		pid_t pid = kernel_thread(killable_leader, &a, CHILD_FLAGS | SIGCHLD);
		KTEST_ASSERT(t, pid > 0);
		wait_for_completion(&a.thread_started);
		struct task_struct *leader = find_task(pid);
		KTEST_ASSERT(t, leader != nullptr);
		struct task_struct *thread = c.with_thread ? find_task(a.thread) : nullptr;
		KTEST_ASSERT(t, !c.with_thread || thread != nullptr);
		KTEST_ASSERT(t, ktest_threads::yield_until([&] {
			return in_killable_sleep(leader) && (!thread || in_killable_sleep(thread));
		}));

		if (c.other_pending) {
			send_sig(SIGUSR1, leader, 1);
			if (thread)
				send_sig(SIGUSR1, thread, 1);
		}
		KTEST_EXPECT_EQ(t, kill_pid(task_pid(leader), SIGTERM, 1), 0);

		KernelAccess ka;
		long got = 0;
		ktest_threads::yield_until([&] { return (got = kernel_wait4(pid, &status, WNOHANG, nullptr)) != 0; });
		if (got != pid) {
			ktest_fail(t, __FILE__, __LINE__, "%s: still asleep after SIGTERM", c.what);
			kill_pid(task_pid(leader), SIGKILL, 1);
			got = kernel_wait4(pid, &status, 0, nullptr);
		}
		KTEST_EXPECT_EQ(t, got, pid);
		if (status != SIGTERM)
			ktest_fail(t, __FILE__, __LINE__, "%s: status %#x", c.what, status);
		if (thread)
			put_task_struct(thread);
		put_task_struct(leader);
	}
}

int stop_count_of(struct task_struct *leader)
{
	struct task_struct *th;
	int n = 0;

	rcu_read_lock();
	for_each_thread(leader, th)
		n += (READ_ONCE(th->state) & __TASK_STOPPED) != 0;
	rcu_read_unlock();
	return n;
}

void case_group_stop_and_continue(struct ktest *t)
{
	struct group_args g = {};
	int status = -1;
	KernelAccess ka;

	init_completion(&g.started);
	pid_t pid = kernel_thread(group_leader, &g, CHILD_FLAGS | SIGCHLD);
	KTEST_ASSERT(t, pid > 0);
	KTEST_ASSERT(t, ktest_threads::yield_until([&] { return atomic_read(&g.running) == 3; }));
	struct task_struct *leader = find_task(pid);
	KTEST_ASSERT(t, leader != nullptr);

	KTEST_EXPECT_EQ(t, kill_pid(task_pid(leader), SIGSTOP, 1), 0);
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return stop_count_of(leader) == 3; }));
	/* Exactly one stop report, after the last thread stopped. */
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, &status, WUNTRACED, nullptr), pid);
	KTEST_EXPECT_EQ(t, status, (SIGSTOP << 8) | 0x7f);
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, &status, WUNTRACED | WNOHANG, nullptr), 0);

	KTEST_EXPECT_EQ(t, kill_pid(task_pid(leader), SIGCONT, 1), 0);
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return stop_count_of(leader) == 0; }));
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, &status, WCONTINUED, nullptr), pid);
	KTEST_EXPECT_EQ(t, status, 0xffff);

	KTEST_EXPECT_EQ(t, kill_pid(task_pid(leader), SIGKILL, 1), 0);
	put_task_struct(leader);
	KTEST_EXPECT_EQ(t, kernel_wait4(pid, &status, 0, nullptr), pid);
	KTEST_EXPECT_EQ(t, status, SIGKILL);
}

/* The parent's SIGCHLD action decides between a signal and auto-reaping. */
int exit_at_once(void *arg)
{
	do_exit((long)arg);
}

void body_sigchld(struct ktest *t)
{
	static const struct {
		const char *what;
		__sighandler_t handler;
		unsigned long flags;
		bool reaped, signalled;
	} cases[] = {
		{ "caught", CATCH, 0, false, true },
		{ "ignored", SIG_IGN, 0, true, false },
		{ "no zombies", CATCH, SA_NOCLDWAIT, true, true },
	};
	KernelAccess ka;

	for (const auto &c : cases) {
		siginfo_t info;
		int status;

		set_handler(SIGCHLD, c.handler, c.flags);
		block_all();
		pid_t pid = kernel_thread(exit_at_once, (void *)(3L << 8), CHILD_FLAGS | SIGCHLD);
		KTEST_ASSERT(t, pid > 0);
		/* The child is gone from the list once it was reaped, or waits as a zombie. */
		ktest_threads::yield_until([&] {
			rcu_read_lock();
			struct task_struct *p = find_task_by_vpid(pid);
			bool done = !p || p->exit_state;
			rcu_read_unlock();
			return done;
		});
		long waited = kernel_wait4(pid, &status, 0, nullptr);
		bool reaped = waited == -ECHILD;
		bool signalled = sigismember(&current->signal->shared_pending.signal, SIGCHLD);
		if (reaped != c.reaped || signalled != c.signalled)
			ktest_fail(t, __FILE__, __LINE__, "%s: wait %ld, signalled %d", c.what, waited, signalled);
		if (signalled) {
			sigset_t chld;

			siginitset(&chld, sigmask(SIGCHLD));
			KTEST_EXPECT_EQ(t, dequeue(&chld, &info), SIGCHLD);
			KTEST_EXPECT_EQ(t, info.si_code, CLD_EXITED);
			KTEST_EXPECT_EQ(t, info.si_status, 3);
			KTEST_EXPECT_EQ(t, info.si_pid, pid);
		}
	}
}

void case_sigchld_and_auto_reap(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, in_child(t, body_sigchld), 0);
}

/*
 * The parent hears of a group whose leader left first only when its last
 * thread is released, with the leader's status; a parent that ignores
 * SIGCHLD has the leader released then. A child with exit signal 0 sends
 * nothing, is never auto-reaped and waits for a __WALL waiter.
 */
struct leader_first_args {
	struct completion thread_started;
	struct completion thread_may_exit;
};

int leader_first_thread(void *arg)
{
	struct leader_first_args *a = static_cast<struct leader_first_args *>(arg);

	complete(&a->thread_started);
	wait_for_completion(&a->thread_may_exit);
	do_exit(0);
}

int leader_first_leader(void *arg)
{
	struct leader_first_args *a = static_cast<struct leader_first_args *>(arg);

	if (kernel_thread(leader_first_thread, a, CLONE_THREAD | CLONE_SIGHAND | CHILD_FLAGS) > 0)
		wait_for_completion(&a->thread_started);
	do_exit(7 << 8);
}

bool is_zombie(pid_t pid)
{
	rcu_read_lock();
	struct task_struct *p = find_task_by_vpid(pid);
	bool zombie = p && p->exit_state == EXIT_ZOMBIE;
	rcu_read_unlock();
	return zombie;
}

void body_exit_notification(struct ktest *t)
{
	static const struct {
		const char *what;
		__sighandler_t handler;
		bool leader_first; /* else a child with exit signal 0 */
		bool reaped, signalled;
	} cases[] = {
		{ "leader first, caught", CATCH, true, false, true },
		{ "leader first, ignored", SIG_IGN, true, true, false },
		{ "exit signal 0, caught", CATCH, false, false, false },
		{ "exit signal 0, ignored", SIG_IGN, false, false, false },
	};
	KernelAccess ka;

	for (const auto &c : cases) {
		struct leader_first_args a;
		siginfo_t info;
		int status = -1;

		init_completion(&a.thread_started);
		init_completion(&a.thread_may_exit);
		set_handler(SIGCHLD, c.handler);
		block_all();
		pid_t pid = c.leader_first ? kernel_thread(leader_first_leader, &a, CHILD_FLAGS | SIGCHLD)
					   : kernel_thread(exit_at_once, (void *)(7L << 8), CHILD_FLAGS);
		KTEST_ASSERT(t, pid > 0);
		KTEST_ASSERT(t, ktest_threads::yield_until([&] { return is_zombie(pid); }));
		if (c.leader_first) {
			/* The leader is a zombie, but the group lives: nothing is told yet. */
			KTEST_EXPECT_EQ(t, kernel_wait4(pid, &status, WNOHANG, nullptr), 0);
			KTEST_EXPECT(t, !sigismember(&current->signal->shared_pending.signal, SIGCHLD));
			/* The thread's release tells the parent, or releases the leader; the wait sees either. */
			complete(&a.thread_may_exit);
		}
		/* Released, or a zombie for the waiter; a plain wait never sees a child with exit signal 0. */
		if (!c.leader_first)
			KTEST_EXPECT_EQ(t, kernel_wait4(pid, &status, WNOHANG, nullptr), -ECHILD);
		long waited = kernel_wait4(pid, &status, __WALL, nullptr);
		bool reaped = waited == -ECHILD;
		bool signalled = sigismember(&current->signal->shared_pending.signal, SIGCHLD);
		if (reaped != c.reaped || signalled != c.signalled)
			ktest_fail(t, __FILE__, __LINE__, "%s: wait %ld, signalled %d", c.what, waited, signalled);
		if (!reaped && status != (7 << 8))
			ktest_fail(t, __FILE__, __LINE__, "%s: status %#x", c.what, status);
		if (signalled) {
			sigset_t chld;

			siginitset(&chld, sigmask(SIGCHLD));
			KTEST_EXPECT_EQ(t, dequeue(&chld, &info), SIGCHLD);
			KTEST_EXPECT_EQ(t, info.si_code, CLD_EXITED);
			KTEST_EXPECT_EQ(t, info.si_status, 7);
			KTEST_EXPECT_EQ(t, info.si_pid, pid);
		}
	}
}

void case_exit_notification(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, in_child(t, body_exit_notification), 0);
}

/* A child that asked for it hears of its parent's death, after it was reparented. */
struct pdeath_args {
	struct completion grandchild_ready;
	struct completion may_check;
	pid_t grandchild;
	bool got_signal;
	bool reparented;
	struct task_struct *reaper;
};

int pdeath_grandchild(void *arg)
{
	struct pdeath_args *a = static_cast<struct pdeath_args *>(arg);

	set_handler(SIGUSR1, CATCH);
	block_all();
	current->pdeath_signal = SIGUSR1;
	complete(&a->grandchild_ready);
	wait_for_completion(&a->may_check);
	a->got_signal = sigismember(&current->signal->shared_pending.signal, SIGUSR1);
	a->reparented = current->real_parent == a->reaper;
	flush_signals(current);
	do_exit(0);
}

int pdeath_middle(void *arg)
{
	struct pdeath_args *a = static_cast<struct pdeath_args *>(arg);

	a->grandchild = kernel_thread(pdeath_grandchild, a, CHILD_FLAGS | SIGCHLD);
	if (a->grandchild > 0)
		wait_for_completion(&a->grandchild_ready);
	do_exit(0);
}

void body_parent_death(struct ktest *t)
{
	struct pdeath_args a = {};
	int status;
	KernelAccess ka;

	init_completion(&a.grandchild_ready);
	init_completion(&a.may_check);
	a.reaper = current;
	/* The orphan comes back to this process rather than to the first one. */
	current->signal->is_child_subreaper = 1;
	pid_t middle = kernel_thread(pdeath_middle, &a, CHILD_FLAGS | SIGCHLD);
	KTEST_ASSERT(t, middle > 0);
	KTEST_EXPECT_EQ(t, kernel_wait4(middle, &status, 0, nullptr), middle);
	KTEST_ASSERT(t, a.grandchild > 0);
	complete(&a.may_check);
	KTEST_EXPECT_EQ(t, kernel_wait4(a.grandchild, &status, 0, nullptr), a.grandchild);
	KTEST_EXPECT(t, a.reparented);
	KTEST_EXPECT(t, a.got_signal);
}

void case_parent_death_signal(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, in_child(t, body_parent_death), 0);
}

/*
 * A process group left with a stopped member when the exit of the last
 * parent outside it (but in its session) orphans it is hung up and
 * continued: the stopped member dies of SIGHUP; a group without a stopped
 * member gets nothing. The middle process starts a session of its own, so
 * that the subreaper the member goes back to lies outside it.
 */
struct orphan_args {
	bool stop;
	pid_t member;
	struct completion may_exit;
};

int orphan_member(void *arg)
{
	struct orphan_args *a = static_cast<struct orphan_args *>(arg);
	struct ksignal ksig;

	if (sys_setpgid(0, 0))
		do_exit(2 << 8);
	if (a->stop) {
		send_sig(SIGSTOP, current, 0);
		/* Stops here; woken by the continue, the hang-up is fatal. */
		get_signal(&ksig);
		do_exit(3 << 8);
	}
	wait_for_completion(&a->may_exit);
	do_exit((sigismember(&current->signal->shared_pending.signal, SIGHUP) ? 1 : 0) << 8);
}

int orphan_middle(void *arg)
{
	struct orphan_args *a = static_cast<struct orphan_args *>(arg);

	if (sys_setsid() <= 0)
		do_exit(2 << 8);
	pid_t member = kernel_thread(orphan_member, a, CHILD_FLAGS | SIGCHLD);
	WRITE_ONCE(a->member, member);
	/* The member is in its own group (and stopped) before this exit leaves the group without a parent. */
	bool ready = member <= 0;
	for (int waited = 0; !ready && waited < 2000; waited++) {
		rcu_read_lock();
		struct task_struct *p = find_task_by_vpid(member);
		ready = p && task_pgrp_vnr(p) == member &&
			(!a->stop || (p->signal->flags & SIGNAL_STOP_STOPPED));
		rcu_read_unlock();
		if (!ready)
			msleep(1);
	}
	do_exit(0);
}

void body_orphaned_group(struct ktest *t)
{
	const struct {
		bool stop;
		int status; /* the member's wait status */
	} cases[] = {
		{ true, SIGHUP },
		{ false, 0 },
	};
	KernelAccess ka;

	current->signal->is_child_subreaper = 1;
	for (auto &c : cases) {
		struct orphan_args a = {};
		int status = -1;

		a.stop = c.stop;
		init_completion(&a.may_exit);
		pid_t middle = kernel_thread(orphan_middle, &a, CHILD_FLAGS | SIGCHLD);
		KTEST_ASSERT(t, middle > 0);
		KTEST_EXPECT_EQ(t, kernel_wait4(middle, &status, 0, nullptr), middle);
		KTEST_ASSERT(t, a.member > 0);
		complete(&a.may_exit);
		/* Back with this process, the subreaper; a member never continued is killed after a while. */
		long got = 0;
		for (int waited = 0; waited < 2000 && !got; waited++) {
			got = kernel_wait4(a.member, &status, WNOHANG, nullptr);
			if (!got)
				msleep(1);
		}
		if (!got) {
			rcu_read_lock();
			kill_pid(find_vpid(a.member), SIGKILL, 1);
			rcu_read_unlock();
			got = kernel_wait4(a.member, &status, 0, nullptr);
			ktest_fail(t, __FILE__, __LINE__, "stop %d: the member was never continued", c.stop);
		}
		KTEST_EXPECT_EQ(t, got, a.member);
		KTEST_EXPECT_EQ(t, status, c.status);
	}
}

void case_orphaned_group_is_hung_up(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, in_child(t, body_orphaned_group), 0);
}

/* The signal calls on user buffers. */
void body_syscalls(struct ktest *t)
{
	ktest_user::UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	u8 *buf = up.page();
	struct user_sigaction *act = reinterpret_cast<struct user_sigaction *>(buf);
	struct user_sigaction *oact = reinterpret_cast<struct user_sigaction *>(buf + 64);
	sigset_t *set = reinterpret_cast<sigset_t *>(buf + 128);

	/* Set sizes. */
	memset(act, 0, sizeof(*act));
	KTEST_EXPECT_EQ(t, sys_rt_sigaction(SIGUSR1, act, nullptr, 4), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_rt_sigprocmask(SIG_BLOCK, nullptr, set, 4), -EINVAL);

	/* SIGKILL's action can be read, not changed. */
	KTEST_EXPECT_EQ(t, sys_rt_sigaction(SIGKILL, act, nullptr, 8), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_rt_sigaction(SIGKILL, nullptr, oact, 8), 0);
	KTEST_EXPECT_EQ(t, sys_rt_sigaction(0, nullptr, oact, 8), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_rt_sigaction(_NSIG + 1, nullptr, oact, 8), -EINVAL);

	/* A handler and its mask round trip; SIGKILL and SIGSTOP leave the mask. */
	act->handler = (void *)CATCH;
	act->sa_flags = SA_RESTART | SA_RESTORER;
	act->sa_restorer = (void *)0x2000;
	act->sa_mask = sigmask(SIGKILL) | sigmask(SIGSTOP) | sigmask(SIGUSR2);
	KTEST_EXPECT_EQ(t, sys_rt_sigaction(SIGUSR1, act, nullptr, 8), 0);
	KTEST_EXPECT_EQ(t, sys_rt_sigaction(SIGUSR1, nullptr, oact, 8), 0);
	KTEST_EXPECT(t, oact->handler == (void *)CATCH);
	KTEST_EXPECT_EQ(t, oact->sa_flags, SA_RESTART | SA_RESTORER);
	KTEST_EXPECT_EQ(t, oact->sa_mask, sigmask(SIGUSR2));
	/* A bad address is a fault, not a crash. */
	KTEST_EXPECT_EQ(t, sys_rt_sigaction(SIGUSR1, (struct user_sigaction *)(up.end() - 8), nullptr, 8), -EFAULT);

	/* sigprocmask cannot block SIGKILL or SIGSTOP. */
	set->sig[0] = ~0UL;
	KTEST_EXPECT_EQ(t, sys_rt_sigprocmask(SIG_SETMASK, set, nullptr, 8), 0);
	KTEST_EXPECT_EQ(t, current->blocked.sig[0], ~SIG_KERNEL_ONLY_MASK);
	KTEST_EXPECT_EQ(t, sys_rt_sigprocmask(7, set, nullptr, 8), -EINVAL);

	/* Pending reports blocked signals only; a size of 4 writes 4 bytes. */
	send_sig(SIGUSR1, current, 1);
	memset(buf + 256, 0xee, 16);
	KTEST_EXPECT_EQ(t, sys_rt_sigpending(reinterpret_cast<sigset_t *>(buf + 256), 4), 0);
	KTEST_EXPECT_EQ(t, *reinterpret_cast<u32 *>(buf + 256), (u32)sigmask(SIGUSR1));
	KTEST_EXPECT_EQ(t, *reinterpret_cast<u32 *>(buf + 260), 0xeeeeeeeeU);
	KTEST_EXPECT_EQ(t, sys_rt_sigpending(reinterpret_cast<sigset_t *>(buf + 256), 16), -EINVAL);

	/* Setting the default action discards a pending SIGCHLD, not a pending SIGUSR1. */
	send_sig(SIGCHLD, current, 1);
	set_handler(SIGCHLD, CATCH);
	send_sig(SIGCHLD, current, 1);
	act->handler = nullptr;
	act->sa_flags = 0;
	act->sa_mask = 0;
	KTEST_EXPECT_EQ(t, sys_rt_sigaction(SIGCHLD, act, nullptr, 8), 0);
	KTEST_EXPECT_EQ(t, sys_rt_sigaction(SIGUSR1, act, nullptr, 8), 0);
	KTEST_EXPECT(t, !sigismember(&current->pending.signal, SIGCHLD));
	KTEST_EXPECT(t, sigismember(&current->pending.signal, SIGUSR1));
	flush_signals(current);

	/* Queueing with a kernel or kill code is refused towards others, allowed to oneself. */
	siginfo_t *uinfo = reinterpret_cast<siginfo_t *>(buf + 512);
	memset(uinfo, 0, sizeof(*uinfo));
	uinfo->si_code = SI_USER;
	KTEST_EXPECT_EQ(t, sys_rt_sigqueueinfo(1, SIGUSR2, uinfo), -EPERM);
	set_handler(SIGUSR2, CATCH);
	KTEST_EXPECT_EQ(t, sys_rt_sigqueueinfo(task_pid_vnr(current), SIGUSR2, uinfo), 0);
	KTEST_EXPECT(t, sigismember(&current->signal->shared_pending.signal, SIGUSR2));
	KTEST_EXPECT_EQ(t, sys_rt_tgsigqueueinfo(0, task_pid_vnr(current), SIGUSR2, uinfo), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_tkill(0, SIGUSR2), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_tgkill(task_tgid_vnr(current) + 100000, task_pid_vnr(current), SIGUSR2), -ESRCH);
	flush_signals(current);
	/* Codes a user may not claim towards others: kill, kernel, tkill; a queue code passes. */
	static const struct {
		int code;
		long to_init, to_self;
	} codes[] = {
		{ SI_USER, -EPERM, 0 },
		{ SI_KERNEL, -EPERM, 0 },
		{ SI_TKILL, -EPERM, 0 },
		{ SI_QUEUE, 0, 0 },
	};
	for (const auto &c : codes) {
		memset(uinfo, 0, sizeof(*uinfo));
		uinfo->si_code = c.code;
		/* Signal 0 to init: the code rule first, then only the permission probe. */
		long init = sys_rt_tgsigqueueinfo(1, 1, 0, uinfo);
		long self = sys_rt_tgsigqueueinfo(task_tgid_vnr(current), task_pid_vnr(current), SIGUSR2, uinfo);
		if (init != c.to_init || self != c.to_self)
			ktest_fail(t, __FILE__, __LINE__, "code %d: to init %ld, to oneself %ld", c.code, init, self);
		KTEST_EXPECT(t, sigismember(&current->pending.signal, SIGUSR2));
		flush_signals(current);
	}

	/* sigtimedwait: nothing pending and a zero timeout is -EAGAIN at once; a pending one comes out. */
	struct timespec *uts = reinterpret_cast<struct timespec *>(buf + 768);
	uts->tv_sec = 0;
	uts->tv_nsec = 0;
	set->sig[0] = sigmask(SIGUSR2);
	KTEST_EXPECT_EQ(t, sys_rt_sigtimedwait(set, uinfo, uts, 8), -EAGAIN);
	uts->tv_nsec = 1000000000;
	KTEST_EXPECT_EQ(t, sys_rt_sigtimedwait(set, uinfo, uts, 8), -EINVAL);
	uts->tv_nsec = 0;
	/* A pending signal outside the set is neither taken nor waited for. */
	send_sig(SIGUSR1, current, 0);
	KTEST_EXPECT_EQ(t, sys_rt_sigtimedwait(set, uinfo, uts, 8), -EAGAIN);
	KTEST_EXPECT(t, sigismember(&current->pending.signal, SIGUSR1));
	flush_signals(current);
	send_sig(SIGUSR2, current, 0);
	memset(uinfo, 0, sizeof(*uinfo));
	KTEST_EXPECT_EQ(t, sys_rt_sigtimedwait(set, uinfo, uts, 8), SIGUSR2);
	KTEST_EXPECT_EQ(t, uinfo->si_signo, SIGUSR2);
	KTEST_EXPECT_EQ(t, uinfo->si_pid, task_tgid_vnr(current));

	/* ssetmask sign-extends and returns the old low word. */
	sigset_t none;
	sigemptyset(&none);
	set_current_blocked(&none);
	KTEST_EXPECT_EQ(t, sys_ssetmask((int)0x80000000), 0);
	KTEST_EXPECT_EQ(t, current->blocked.sig[0], 0xffffffff80000000UL & ~SIG_KERNEL_ONLY_MASK);
	KTEST_EXPECT_EQ(t, sys_sgetmask(), (long)current->blocked.sig[0]);

	/* restart_syscall after a sigreturn fails with -EINTR. */
	current->restart_block.fn = do_no_restart_syscall;
	KTEST_EXPECT_EQ(t, sys_restart_syscall(), -EINTR);
}

void case_signal_calls(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, in_child(t, body_syscalls), 0);
}

/* A thread that sends its target one signal after a short delay. */
struct delayed_send {
	struct task_struct *target;
	int sig;
	unsigned int delay_ms;
};

int send_later(void *arg)
{
	struct delayed_send *d = static_cast<struct delayed_send *>(arg);

	msleep(d->delay_ms);
	send_sig(d->sig, d->target, 0);
	return 0;
}

struct task_struct *start_sender(struct delayed_send *d)
{
	struct task_struct *k = kthread_run(send_later, d, "ktest-sigsend");
	return IS_ERR(k) ? nullptr : k;
}

/* Sleeping waits end when a signal comes from elsewhere, or when their time is up. */
void body_waits(struct ktest *t)
{
	ktest_user::UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	sigset_t *uset = reinterpret_cast<sigset_t *>(up.page());
	siginfo_t *uinfo = reinterpret_cast<siginfo_t *>(up.page() + 128);
	struct timespec *uts = reinterpret_cast<struct timespec *>(up.page() + 512);

	set_handler(SIGUSR1, CATCH);
	set_handler(SIGUSR2, CATCH);
	block_all();
	sigset_t before = current->blocked;

	/* sigtimedwait: the awaited signal is unblocked only while waiting. */
	struct delayed_send d = { current, SIGUSR1, 20 };
	struct task_struct *k = start_sender(&d);
	KTEST_ASSERT(t, k != nullptr);
	uset->sig[0] = sigmask(SIGUSR1);
	uts->tv_sec = 5;
	uts->tv_nsec = 0;
	KTEST_EXPECT_EQ(t, sys_rt_sigtimedwait(uset, uinfo, uts, 8), SIGUSR1);
	KTEST_EXPECT_EQ(t, uinfo->si_signo, SIGUSR1);
	KTEST_EXPECT_EQ(t, current->blocked.sig[0], before.sig[0]);
	KTEST_EXPECT(t, sigisemptyset(&current->real_blocked));
	kthread_stop(k);

	/* Nothing comes: the time runs out. */
	uts->tv_sec = 0;
	uts->tv_nsec = 10 * 1000 * 1000;
	KTEST_EXPECT_EQ(t, sys_rt_sigtimedwait(uset, uinfo, uts, 8), -EAGAIN);

	/* sigsuspend: the temporary mask lets SIGUSR2 in; the old one is kept for the way out. */
	d = { current, SIGUSR2, 20 };
	k = start_sender(&d);
	KTEST_ASSERT(t, k != nullptr);
	siginitsetinv(uset, sigmask(SIGUSR2));
	KTEST_EXPECT_EQ(t, sys_rt_sigsuspend(uset, 8), -ERESTARTNOHAND);
	KTEST_EXPECT(t, sigismember(&current->pending.signal, SIGUSR2));
	KTEST_EXPECT_EQ(t, current->restore_sigmask, 1);
	KTEST_EXPECT_EQ(t, current->saved_sigmask.sig[0], before.sig[0]);
	kthread_stop(k);
	current->restore_sigmask = 0;
	flush_signals(current);
	set_current_blocked(&before);

	/* pause: any unblocked signal ends it. */
	sigset_t only_usr1;
	siginitsetinv(&only_usr1, sigmask(SIGUSR1));
	set_current_blocked(&only_usr1);
	d = { current, SIGUSR1, 20 };
	k = start_sender(&d);
	KTEST_ASSERT(t, k != nullptr);
	KTEST_EXPECT_EQ(t, sys_pause(), -ERESTARTNOHAND);
	kthread_stop(k);
}

void case_waits_end_on_a_signal(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, in_child(t, body_waits), 0);
}

/* The alternate stack: modes, sizes, and the on-stack refusal. */
void body_altstack(struct ktest *t)
{
	static const struct {
		const char *what;
		int flags;
		size_t size;
		int result;
		unsigned long stored_size;
	} cases[] = {
		{ "minimum size", 0, MINSIGSTKSZ, 0, MINSIGSTKSZ },
		{ "one byte short", 0, MINSIGSTKSZ - 1, -ENOMEM, MINSIGSTKSZ },
		{ "disabled, any size", SS_DISABLE, 17, 0, 0 },
		{ "bad mode", 5, 8192, -EINVAL, 0 },
		{ "auto-disarm", (int)SS_AUTODISARM, 8192, 0, 8192 },
	};
	ktest_user::UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	struct user_sigaltstack *ss = reinterpret_cast<struct user_sigaltstack *>(up.page());
	struct user_sigaltstack *oss = reinterpret_cast<struct user_sigaltstack *>(up.page() + 64);
	unsigned long far_sp = (unsigned long)up.page() + 4000;

	for (const auto &c : cases) {
		ss->ss_sp = up.page() + 1024;
		ss->ss_flags = c.flags;
		ss->ss_size = c.size;
		int got = do_sigaltstack(ss, nullptr, far_sp);
		if (got != c.result || current->sas_ss_size != c.stored_size)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, size %zu", c.what, got, current->sas_ss_size);
	}

	/* Reading back: on the stack, or not, with the disarm bit reported. */
	ss->ss_flags = 0;
	ss->ss_size = 8192;
	ss->ss_sp = (void *)0x10000;
	KTEST_EXPECT_EQ(t, do_sigaltstack(ss, oss, far_sp), 0);
	KTEST_EXPECT_EQ(t, do_sigaltstack(nullptr, oss, 0x10000 + 100), 0);
	KTEST_EXPECT_EQ(t, oss->ss_flags, SS_ONSTACK);
	KTEST_EXPECT_EQ(t, do_sigaltstack(nullptr, oss, far_sp), 0);
	KTEST_EXPECT_EQ(t, oss->ss_flags, 0);
	/* No change while running on it. */
	KTEST_EXPECT_EQ(t, do_sigaltstack(ss, nullptr, 0x10000 + 100), -EPERM);
	sas_ss_reset(current);
	KTEST_EXPECT_EQ(t, do_sigaltstack(nullptr, oss, far_sp), 0);
	KTEST_EXPECT_EQ(t, oss->ss_flags, SS_DISABLE);
}

void case_alternate_stack(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, in_child(t, body_altstack), 0);
}

/* The user layout of siginfo: each class writes its own fields and nothing else. */
void case_siginfo_user_layout(struct ktest *t)
{
	struct layout_case {
		const char *what;
		int signo, code;
		void (*fill)(siginfo_t *);
		struct { unsigned int off, width; u64 value; } fields[5];
		unsigned int untouched_from; /* bytes from here on keep their old contents */
	};
	static const layout_case cases[] = {
		{ "kill", SIGUSR1, SI_USER, [](siginfo_t *i) { i->si_pid = 42; i->si_uid = 1000; },
		  { { 16, 4, 42 }, { 20, 4, 1000 } }, 24 },
		{ "bounds fault", SIGSEGV, SEGV_BNDERR,
		  [](siginfo_t *i) { i->si_addr = (void *)0x1234; i->si_lower = (void *)0x1000; i->si_upper = (void *)0x2000; },
		  { { 16, 8, 0x1234 }, { 32, 8, 0x1000 }, { 40, 8, 0x2000 } }, 48 },
		{ "key fault", SIGSEGV, SEGV_PKUERR, [](siginfo_t *i) { i->si_addr = (void *)0x1234; i->si_pkey = 5; },
		  { { 16, 8, 0x1234 }, { 32, 4, 5 } }, 36 },
		{ "child", SIGCHLD, CLD_EXITED,
		  [](siginfo_t *i) { i->si_pid = 7; i->si_uid = 8; i->si_status = 9; i->si_utime = 10; i->si_stime = 11; },
		  { { 16, 4, 7 }, { 20, 4, 8 }, { 24, 4, 9 }, { 32, 8, 10 }, { 40, 8, 11 } }, 48 },
		{ "system call", SIGSYS, SYS_SECCOMP,
		  [](siginfo_t *i) { i->si_call_addr = (void *)0x4000; i->si_syscall = 39; i->si_arch = 0xc000003e; },
		  { { 16, 8, 0x4000 }, { 24, 4, 39 }, { 28, 4, 0xc000003e } }, 32 },
	};
	ktest_user::UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	u8 *u = up.page();

	for (const auto &c : cases) {
		siginfo_t info;

		memset(&info, 0x33, sizeof(info)); /* kernel garbage that must not leak */
		info.si_signo = c.signo;
		info.si_errno = 0;
		info.si_code = c.code;
		c.fill(&info);
		memset(u, 0xaa, 128);
		KTEST_EXPECT_EQ(t, copy_siginfo_to_user(reinterpret_cast<siginfo_t *>(u), &info), 0);
		KTEST_EXPECT_EQ(t, *reinterpret_cast<int *>(u), c.signo);
		/* User space sees the code without its class. */
		KTEST_EXPECT_EQ(t, *reinterpret_cast<int *>(u + 8), (int)(short)c.code);
		for (const auto &f : c.fields) {
			if (!f.width)
				break;
			u64 v = 0;
			memcpy(&v, u + f.off, f.width);
			if (v != f.value)
				ktest_fail(t, __FILE__, __LINE__, "%s: offset %u holds %#llx, expected %#llx", c.what,
					   f.off, (unsigned long long)v, (unsigned long long)f.value);
		}
		for (unsigned int i = c.untouched_from; i < 128; i++) {
			if (u[i] != 0xaa) {
				ktest_fail(t, __FILE__, __LINE__, "%s: byte %u written", c.what, i);
				break;
			}
		}
	}
	/* A record that ends past the limit is refused before anything is written. */
	siginfo_t info = {};
	info.si_signo = SIGUSR1;
	KTEST_EXPECT_EQ(t, copy_siginfo_to_user(reinterpret_cast<siginfo_t *>(up.end() + 4096 - 64), &info), -EFAULT);
}

/* A handler installed to run once: the next instance takes the default action and kills. */
void body_reset_once(struct ktest *t)
{
	struct ksignal ksig;

	set_handler(SIGUSR1, CATCH, SA_RESETHAND);
	send_sig(SIGUSR1, current, 0);
	KTEST_EXPECT_EQ(t, get_signal(&ksig), 1);
	KTEST_EXPECT_EQ(t, ksig.sig, SIGUSR1);
	KTEST_EXPECT(t, ksig.ka.sa.sa_handler == CATCH);
	KTEST_EXPECT(t, sig_handler(current, SIGUSR1) == SIG_DFL);

	/* Ignored and default-ignored signals are consumed without a handler to run. */
	set_handler(SIGUSR2, SIG_IGN);
	sigaddset(&current->pending.signal, SIGUSR2);
	send_sig(SIGURG, current, 1);
	send_sig(SIGCHLD, current, 1);
	KTEST_EXPECT(t, !sigismember(&current->pending.signal, SIGURG));
	KTEST_EXPECT_EQ(t, get_signal(&ksig), 0);

	send_sig(SIGUSR1, current, 0);
	get_signal(&ksig);
	ktest_fail(t, __FILE__, __LINE__, "survived a default-action SIGUSR1");
}

void case_reset_once_handler(struct ktest *t)
{
	/* The child dies of the second SIGUSR1. */
	KTEST_EXPECT_EQ(t, in_child(t, body_reset_once), SIGUSR1);
}

/*
 * Terminal stops are ignored in an orphaned process group, SIGSTOP is not.
 * The children of the first process form such a group: their only parent
 * outside it would be the first process itself, which does not count.
 */
void body_orphaned_stop(struct ktest *t)
{
	struct ksignal ksig;

	if (!is_current_pgrp_orphaned()) {
		t->skipped = "the case's process group is not orphaned";
		return;
	}
	send_sig(SIGTSTP, current, 0);
	KTEST_EXPECT_EQ(t, get_signal(&ksig), 0);
	KTEST_EXPECT(t, !(current->signal->flags & SIGNAL_STOP_STOPPED));
	KTEST_EXPECT(t, !sigismember(&current->pending.signal, SIGTSTP));
}

void case_orphaned_group_ignores_terminal_stops(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, in_child(t, body_orphaned_stop), 0);
}

/* The first process never dies of a default-action signal another process sends it. */
void case_init_is_unkillable(struct ktest *t)
{
	struct task_struct *init;

	rcu_read_lock();
	init = find_task_by_vpid(1);
	bool unkillable = init && (init->signal->flags & SIGNAL_UNKILLABLE) &&
			  sig_handler(init, SIGTERM) == SIG_DFL;
	rcu_read_unlock();
	if (!unkillable)
		KTEST_SKIP(t, "the first process handles SIGTERM or is not marked");

	KTEST_EXPECT_EQ(t, kill_pid(find_vpid(1), SIGTERM, 0), 0);
	rcu_read_lock();
	init = find_task_by_vpid(1);
	bool pending = sigismember(&init->signal->shared_pending.signal, SIGTERM) ||
		       (init->signal->flags & SIGNAL_GROUP_EXIT);
	rcu_read_unlock();
	KTEST_EXPECT(t, !pending);
}

/* kill's targets: a process, a group, a process that is gone. */
void body_kill_targets(struct ktest *t)
{
	static const struct {
		const char *what;
		pid_t pid;
		int sig;
		long result;
	} cases[] = {
		{ "probe of oneself", 0 /* self */, 0, 0 },
		{ "probe of one's own process group", -2 /* own group */, 0, 0 },
		{ "no such process", 0x3ffffff, 0, -ESRCH },
		{ "no such process group", -0x3ffffff, 0, -ESRCH },
		{ "most negative number", -0x7fffffff - 1, 0, -ESRCH },
		{ "probe of everyone", -1, 0, 0 },
		{ "bad signal", 0 /* self */, _NSIG + 1, -EINVAL },
	};

	for (const auto &c : cases) {
		pid_t pid = c.pid;
		if (pid == 0)
			pid = task_pid_vnr(current);
		else if (pid == -2)
			pid = 0;
		long got = sys_kill(pid, c.sig);
		if (got != c.result)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %ld", c.what, got, c.result);
	}
}

void case_kill_targets(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, in_child(t, body_kill_targets), 0);
}

/* The freezer: requests, the refrigerator and thaw, on a freezable kernel thread. */
struct freeze_args {
	atomic_t frozen_count;
	bool set_freezable_first;
};

int freezable_thread(void *arg)
{
	struct freeze_args *a = static_cast<struct freeze_args *>(arg);

	if (a->set_freezable_first)
		set_freezable();
	while (!kthread_should_stop()) {
		if (try_to_freeze())
			atomic_inc(&a->frozen_count);
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule_timeout(HZ / 10);
		__set_current_state(TASK_RUNNING);
	}
	return 0;
}

/* Any other task that reached the refrigerator in the window goes too. */
void thaw_everyone(void)
{
	struct task_struct *p, *th;

	read_lock(&tasklist_lock);
	for_each_process_thread(p, th)
		__thaw_task(th);
	read_unlock(&tasklist_lock);
}

void case_freezer(struct ktest *t)
{
	static const struct {
		const char *what;
		bool freezable;
		bool frozen;
	} cases[] = {
		{ "freezable thread", true, true },
		{ "thread that never asked", false, false },
	};

	for (const auto &c : cases) {
		struct freeze_args a = {};

		a.set_freezable_first = c.freezable;
		struct task_struct *k = kthread_run(freezable_thread, &a, "ktest-freeze");
		KTEST_ASSERT(t, !IS_ERR(k));
		msleep(20);

		atomic_inc(&system_freezing_cnt);
		pm_nosig_freezing = true;
		bool sent = freeze_task(k);
		bool frozen_now = ktest_threads::yield_until([&] { return frozen(k); }, 500000000ULL);
		if (sent != c.freezable || frozen_now != c.frozen)
			ktest_fail(t, __FILE__, __LINE__, "%s: request %d, frozen %d", c.what, sent, frozen_now);

		/* A second request for a frozen task does nothing. */
		if (frozen_now)
			KTEST_EXPECT(t, !freeze_task(k));

		pm_nosig_freezing = false;
		atomic_dec(&system_freezing_cnt);
		thaw_everyone();
		KTEST_EXPECT(t, ktest_threads::yield_until([&] { return !frozen(k); }));
		/* Thawing a task that is not frozen does nothing. */
		__thaw_task(k);
		kthread_stop(k);
		KTEST_EXPECT_EQ(t, atomic_read(&a.frozen_count), c.frozen ? 1 : 0);
	}
}

/* A freezable thread whose stop test freezes first (kthread_freezable_should_stop). */
int stop_checking_thread(void *arg)
{
	struct freeze_args *a = static_cast<struct freeze_args *>(arg);
	bool was_frozen = false;

	set_freezable();
	while (!kthread_freezable_should_stop(&was_frozen)) {
		if (was_frozen)
			atomic_inc(&a->frozen_count);
		schedule_timeout_interruptible(HZ / 10);
	}
	return 0;
}

/*
 * A thread the out-of-memory killer chose is never frozen; a frozen thread
 * asked to stop leaves the refrigerator at once through its stop check,
 * while the freezing goes on.
 */
void case_freezer_oom_victim_and_stop(struct ktest *t)
{
	struct freeze_args a = {};

	a.set_freezable_first = true;
	struct task_struct *k = kthread_run(freezable_thread, &a, "ktest-freeze-oom");
	KTEST_ASSERT(t, !IS_ERR(k));
	msleep(20);
	set_tsk_thread_flag(k, TIF_MEMDIE);
	atomic_inc(&system_freezing_cnt);
	pm_nosig_freezing = true;
	KTEST_EXPECT(t, !freeze_task(k));
	msleep(300);
	KTEST_EXPECT(t, !frozen(k));
	pm_nosig_freezing = false;
	atomic_dec(&system_freezing_cnt);
	clear_tsk_thread_flag(k, TIF_MEMDIE);
	thaw_everyone();
	kthread_stop(k);
	KTEST_EXPECT_EQ(t, atomic_read(&a.frozen_count), 0);

	struct freeze_args b = {};
	k = kthread_run(stop_checking_thread, &b, "ktest-freeze-stop");
	KTEST_ASSERT(t, !IS_ERR(k));
	get_task_struct(k);
	msleep(20);
	atomic_inc(&system_freezing_cnt);
	pm_nosig_freezing = true;
	KTEST_EXPECT(t, freeze_task(k));
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return frozen(k); }, 500000000ULL));
	/* Still freezing: only the stop check lets it out. */
	kthread_stop(k);
	KTEST_EXPECT(t, !frozen(k));
	pm_nosig_freezing = false;
	atomic_dec(&system_freezing_cnt);
	thaw_everyone();
	put_task_struct(k);
	/* It left through the stop, never reporting a freeze it came back from. */
	KTEST_EXPECT_EQ(t, atomic_read(&b.frozen_count), 0);
}

} // namespace

KTEST_SUITE(signal,
	    KTEST_CASE(case_legacy_once_realtime_every_time),
	    KTEST_CASE(case_dequeue_order),
	    KTEST_CASE(case_pending_limit),
	    KTEST_CASE(case_stop_and_continue_cancel),
	    KTEST_CASE(case_forced_signal_overrides_ignore_and_block),
	    KTEST_CASE(case_timer_entry_overruns),
	    KTEST_CASE(case_kill_permission),
	    KTEST_CASE(case_kill_permission_by_ids_and_session),
	    KTEST_CASE(case_pending_count_given_back),
	    KTEST_CASE(case_group_fatal_kills_every_thread),
	    KTEST_CASE(case_fatal_signal_ends_killable_sleeps),
	    KTEST_CASE(case_group_stop_and_continue),
	    KTEST_CASE(case_sigchld_and_auto_reap),
	    KTEST_CASE(case_exit_notification),
	    KTEST_CASE(case_parent_death_signal),
	    KTEST_CASE(case_orphaned_group_is_hung_up),
	    KTEST_CASE(case_signal_calls),
	    KTEST_CASE(case_waits_end_on_a_signal),
	    KTEST_CASE(case_alternate_stack),
	    KTEST_CASE(case_siginfo_user_layout),
	    KTEST_CASE(case_reset_once_handler),
	    KTEST_CASE(case_orphaned_group_ignores_terminal_stops),
	    KTEST_CASE(case_init_is_unkillable),
	    KTEST_CASE(case_kill_targets),
	    KTEST_CASE(case_freezer), KTEST_CASE(case_freezer_oom_victim_and_stop));
