/*
 * The process-tracing core: who may trace whom, attach and seize, the
 * tracer's hold on a stopped tracee, the generic requests, detach and the
 * tracer's exit.
 */
#include <varno/ktest.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/sched/mm.h>
#include <varno/mman.h>
#include <varno/mmu_context.h>
#include <varno/uaccess.h>
#include <uapi/varno/mman.h>
#include <varno/cred.h>
#include <varno/user_namespace.h>
#include <varno/slab.h>
#include <varno/ptrace.h>
#include <varno/signal.h>
#include <varno/hw_breakpoint.h>
#include <asm/ptrace.h>
#include <uapi/varno/uio.h>
#include <asm/user.h>
#include "ktest_user_page.h"
#include "ktest_tracee.h"
#include "ktest_mm_borrowed.h"
#include <varno/coredump.h>
#include <varno/freezer.h>

namespace {

using ktest_tracee::Tracee;
using ktest_user::UserPage;

/* Credentials of one side of a check. */
struct ids {
	unsigned int uid, euid, suid, fsuid;
	unsigned int gid;
	bool all_caps;   /* every capability, else none */
	bool ptrace_cap; /* CAP_SYS_PTRACE on top */
};

struct cred *make_cred(const struct ids &i)
{
	struct cred *c = prepare_creds();
	if (!c)
		return nullptr;
	c->uid = KUIDT_INIT(i.uid);
	c->euid = KUIDT_INIT(i.euid);
	c->suid = KUIDT_INIT(i.suid);
	c->fsuid = KUIDT_INIT(i.fsuid);
	c->gid = c->egid = c->sgid = c->fsgid = KGIDT_INIT(i.gid);
	kernel_cap_t caps = i.all_caps ? CAP_FULL_SET : CAP_EMPTY_SET;
	if (i.ptrace_cap)
		cap_raise(&caps, CAP_SYS_PTRACE);
	c->cap_effective = c->cap_permitted = caps;
	return c;
}

/* The target wears cred for the duration. */
class TargetCred {
public:
	TargetCred(struct task_struct *p, struct cred *c) : p_(p), old_real_(p->real_cred), old_(p->cred)
	{
		p->real_cred = c;
		p->cred = c;
	}
	~TargetCred()
	{
		const struct cred *mine = p_->real_cred;
		p_->real_cred = old_real_;
		p_->cred = old_;
		put_cred(mine);
	}

private:
	struct task_struct *p_;
	const struct cred *old_real_, *old_;
};

void may_access_table(struct ktest *t)
{
	Tracee tr;
	KTEST_ASSERT(t, tr.task());

	const struct ids user1000 = { 1000, 1000, 1000, 1000, 100, false, false };
	struct {
		const char *what;
		struct ids caller, target;
		unsigned int mode;
		bool allowed;
	} const cases[] = {
		{ "same user", user1000, user1000, PTRACE_MODE_ATTACH_REALCREDS, true },
		{ "same user, reading", user1000, user1000, PTRACE_MODE_READ_FSCREDS, true },
		{ "other user", { 1001, 1001, 1001, 1001, 100, false, false }, user1000,
		  PTRACE_MODE_ATTACH_REALCREDS, false },
		{ "target changed its saved uid", user1000, { 1000, 1000, 0, 1000, 100, false, false },
		  PTRACE_MODE_ATTACH_REALCREDS, false },
		{ "target's group differs", { 1000, 1000, 1000, 1000, 101, false, false }, user1000,
		  PTRACE_MODE_ATTACH_REALCREDS, false },
		{ "file-system uid matches", { 0, 0, 0, 1000, 100, false, false }, user1000,
		  PTRACE_MODE_READ_FSCREDS, true },
		{ "file-system uid, real ids asked", { 0, 0, 0, 1000, 100, false, false }, user1000,
		  PTRACE_MODE_READ_REALCREDS, false },
		{ "CAP_SYS_PTRACE", { 1001, 1001, 1001, 1001, 5, false, true }, user1000,
		  PTRACE_MODE_ATTACH_REALCREDS, true },
		{ "target holds more capabilities", user1000, { 1000, 1000, 1000, 1000, 100, true, false },
		  PTRACE_MODE_ATTACH_REALCREDS, false },
		{ "root over a user", { 0, 0, 0, 0, 0, true, false }, user1000, PTRACE_MODE_ATTACH_REALCREDS, true },
	};
	for (const auto &c : cases) {
		struct cred *tc = make_cred(c.target);
		struct cred *cc = make_cred(c.caller);
		KTEST_ASSERT(t, tc && cc);
		bool allowed;
		{
			TargetCred target(tr.task(), tc);
			const struct cred *saved = override_creds(cc);
			allowed = ptrace_may_access(tr.task(), c.mode);
			revert_creds(saved);
		}
		put_cred(cc);
		if (allowed != c.allowed)
			ktest_fail(t, __FILE__, __LINE__, "%s: %s", c.what, allowed ? "allowed" : "denied");
	}

	/* A thread's own process, whatever the credentials. */
	struct cred *nobody = make_cred({ 1, 1, 1, 1, 1, false, false });
	const struct cred *saved = override_creds(nobody);
	KTEST_EXPECT(t, ptrace_may_access(current, PTRACE_MODE_ATTACH_REALCREDS));
	revert_creds(saved);
	put_cred(nobody);
}

/* A check naming neither kind of ids is refused (one warning, so only when the suite is named). */
void may_access_needs_ids(struct ktest *t)
{
	if (!ktest_named("ptrace_core"))
		KTEST_SKIP(t, "warns by design: runs only with ktest=ptrace_core");
	Tracee tr;
	KTEST_ASSERT(t, tr.task());
	KTEST_EXPECT(t, !ptrace_may_access(tr.task(), PTRACE_MODE_READ));
	KTEST_EXPECT(t, !ptrace_may_access(tr.task(), PTRACE_MODE_ATTACH | PTRACE_MODE_FSCREDS | PTRACE_MODE_REALCREDS));
}

/* A tracee that is not a kernel thread, as far as attach can tell. */
class UserLike {
public:
	explicit UserLike(struct task_struct *p) : p_(p) { p->flags &= ~PF_KTHREAD; }
	~UserLike()
	{
		if (p_->ptrace) {
			write_lock_irq(&tasklist_lock);
			__ptrace_unlink(p_);
			write_unlock_irq(&tasklist_lock);
		}
		p_->flags |= PF_KTHREAD;
	}

private:
	struct task_struct *p_;
};

bool stop_pending(struct task_struct *p) { return sigismember(&p->pending.signal, SIGSTOP); }

bool linked(struct task_struct *child)
{
	struct task_struct *p;
	list_for_each_entry(p, &current->ptraced, ptrace_entry)
		if (p == child)
			return true;
	return false;
}

void attach_and_detach(struct ktest *t)
{
	Tracee tr;
	KTEST_ASSERT(t, tr.task());
	struct task_struct *child = tr.task();

	/* Kernel threads and one's own process cannot be traced. */
	KTEST_EXPECT_EQ(t, ptrace_attach(child, PTRACE_ATTACH, 0, 0), -EPERM);
	KTEST_EXPECT_EQ(t, ptrace_attach(current, PTRACE_ATTACH, 0, 0), -EPERM);
	KTEST_EXPECT_EQ(t, child->ptrace, 0);

	UserLike user(child);
	KTEST_EXPECT_EQ(t, ptrace_attach(child, PTRACE_ATTACH, 0, 0), 0);
	KTEST_EXPECT_EQ(t, child->ptrace, PT_PTRACED);
	KTEST_EXPECT(t, child->parent == current);
	KTEST_EXPECT(t, linked(child));
	KTEST_EXPECT(t, child->ptracer_cred == current->real_cred);
	KTEST_EXPECT(t, stop_pending(child));
	/* The attach stop is forced: no queue entry that a full queue could refuse. */
	KTEST_EXPECT(t, list_empty(&child->pending.list));
	/* Once is enough. */
	KTEST_EXPECT_EQ(t, ptrace_attach(child, PTRACE_ATTACH, 0, 0), -EPERM);
	KTEST_EXPECT_EQ(t, ptrace_attach(child, PTRACE_SEIZE, 0, 0), -EPERM);

	KTEST_EXPECT_EQ(t, ptrace_detach(child, 65), -EIO);
	KTEST_EXPECT_EQ(t, child->ptrace, PT_PTRACED);
	KTEST_EXPECT_EQ(t, ptrace_detach(child, 0), 0);
	KTEST_EXPECT_EQ(t, child->ptrace, 0);
	KTEST_EXPECT(t, child->parent == child->real_parent);
	KTEST_EXPECT(t, !linked(child));
	KTEST_EXPECT(t, child->ptracer_cred == nullptr);
}

void seize_rules(struct ktest *t)
{
	Tracee tr;
	KTEST_ASSERT(t, tr.task());
	struct task_struct *child = tr.task();
	UserLike user(child);

	struct {
		unsigned long addr, options;
		int ret;
	} const bad[] = { { 1, 0, -EIO }, { 0, 0x400, -EIO }, { 0, 0x400000, -EIO } };
	for (const auto &b : bad)
		KTEST_EXPECT_EQ(t, ptrace_attach(child, PTRACE_SEIZE, b.addr, b.options), b.ret);
	KTEST_EXPECT_EQ(t, child->ptrace, 0);

	/* Switching the tracee's seccomp filters off at seize needs what set-options needs. */
	{
		struct cred *c = prepare_creds();
		KTEST_ASSERT(t, c);
		cap_lower(&c->cap_effective, CAP_SYS_ADMIN);
		const struct cred *saved = override_creds(c);
		KTEST_EXPECT_EQ(t, ptrace_attach(child, PTRACE_SEIZE, 0, PTRACE_O_SUSPEND_SECCOMP), -EPERM);
		revert_creds(saved);
		put_cred(c);
		KTEST_EXPECT_EQ(t, child->ptrace, 0);
	}

	const unsigned long opts = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
	KTEST_EXPECT_EQ(t, ptrace_attach(child, PTRACE_SEIZE, 0, opts), 0);
	KTEST_EXPECT_EQ(t, child->ptrace, PT_PTRACED | PT_SEIZED | (opts << PT_OPT_FLAG_SHIFT));
	/* Seize does not stop the tracee. */
	KTEST_EXPECT(t, !stop_pending(child));
}

/* The generic requests on a tracee attached to this thread. */
void requests(struct ktest *t)
{
	Tracee tr;
	UserPage up;
	KTEST_ASSERT(t, tr.task() && up.ok());
	up.limit_after_guard();
	struct task_struct *child = tr.task();
	UserLike user(child);
	KTEST_ASSERT(t, ptrace_attach(child, PTRACE_ATTACH, 0, 0) == 0);
	unsigned long buf = (unsigned long)up.page();

	/* Options. */
	KTEST_EXPECT_EQ(t, ptrace_request(child, PTRACE_SETOPTIONS, 0, 0x400), -EINVAL);
	KTEST_EXPECT_EQ(t, ptrace_request(child, PTRACE_SETOPTIONS, 0, 0x41), 0);
	KTEST_EXPECT_EQ(t, child->ptrace, PT_PTRACED | (0x41 << PT_OPT_FLAG_SHIFT));
	KTEST_EXPECT_EQ(t, ptrace_request(child, PTRACE_OLDSETOPTIONS, 0, 0x2), 0);
	KTEST_EXPECT_EQ(t, child->ptrace, PT_PTRACED | (0x2 << PT_OPT_FLAG_SHIFT));
	{
		struct cred *c = prepare_creds();
		cap_lower(&c->cap_effective, CAP_SYS_ADMIN);
		const struct cred *saved = override_creds(c);
		KTEST_EXPECT_EQ(t, ptrace_request(child, PTRACE_SETOPTIONS, 0, PTRACE_O_SUSPEND_SECCOMP), -EPERM);
		revert_creds(saved);
		put_cred(c);
	}

	/* Event message. */
	child->ptrace_message = 0x1234567890UL;
	KTEST_EXPECT_EQ(t, ptrace_request(child, PTRACE_GETEVENTMSG, 0, buf), 0);
	KTEST_EXPECT_EQ(t, *(unsigned long *)up.page(), 0x1234567890UL);

	/* Siginfo only inside a trap. */
	KTEST_EXPECT_EQ(t, ptrace_request(child, PTRACE_GETSIGINFO, 0, buf), -EINVAL);
	KTEST_EXPECT_EQ(t, ptrace_request(child, PTRACE_SETSIGINFO, 0, buf), -EINVAL);
	siginfo_t trap = {};
	trap.si_signo = 5;
	trap.si_code = 0x85;
	child->last_siginfo = &trap;
	KTEST_EXPECT_EQ(t, ptrace_request(child, PTRACE_GETSIGINFO, 0, buf), 0);
	KTEST_EXPECT_EQ(t, ((siginfo_t *)up.page())->si_code, 0x85);
	((siginfo_t *)up.page())->si_signo = 10;
	KTEST_EXPECT_EQ(t, ptrace_request(child, PTRACE_SETSIGINFO, 0, buf), 0);
	KTEST_EXPECT_EQ(t, trap.si_signo, 10);
	KTEST_EXPECT_EQ(t, ptrace_request(child, PTRACE_SETSIGINFO, 0, (unsigned long)up.end() - 8), -EFAULT);
	/* The tracer reads si_code as user space knows it, never the kernel's class bits, and the
	   fields of the record's kind. */
	struct {
		int signo, code, user_code;
	} const kinds[] = {
		{ SIGCHLD, CLD_EXITED, 1 }, { SIGCHLD, CLD_STOPPED, 5 }, { SIGSEGV, SEGV_ACCERR, 2 },
		{ SIGTRAP, TRAP_BRKPT, 1 }, { SIGALRM, SI_TIMER, -2 }, { SIGUSR1, SI_QUEUE, -1 },
	};
	for (const auto &k : kinds) {
		siginfo_t info = {};
		info.si_signo = k.signo;
		info.si_code = k.code;
		if (k.signo == SIGCHLD) {
			info.si_pid = 77;
			info.si_status = 3;
		}
		child->last_siginfo = &info;
		KTEST_EXPECT_EQ(t, ptrace_request(child, PTRACE_GETSIGINFO, 0, buf), 0);
		const int *w = (const int *)up.page();
		KTEST_EXPECT_EQ(t, w[0], k.signo);
		KTEST_EXPECT_EQ(t, w[2], k.user_code);
		if (k.signo == SIGCHLD) {
			KTEST_EXPECT_EQ(t, w[4], 77);
			KTEST_EXPECT_EQ(t, w[6], 3);
		}
	}
	child->last_siginfo = nullptr;

	/* Signal mask: SIGKILL and SIGSTOP stay unblockable. */
	sigset_t saved_blocked = child->blocked;
	KTEST_EXPECT_EQ(t, ptrace_request(child, PTRACE_GETSIGMASK, 4, buf), -EINVAL);
	memset(up.page(), 0xff, sizeof(sigset_t));
	KTEST_EXPECT_EQ(t, ptrace_request(child, PTRACE_SETSIGMASK, sizeof(sigset_t), buf), 0);
	KTEST_EXPECT(t, !sigismember(&child->blocked, SIGKILL));
	KTEST_EXPECT(t, !sigismember(&child->blocked, SIGSTOP));
	KTEST_EXPECT(t, sigismember(&child->blocked, SIGCHLD));
	memset(up.page(), 0, sizeof(sigset_t));
	KTEST_EXPECT_EQ(t, ptrace_request(child, PTRACE_GETSIGMASK, sizeof(sigset_t), buf), 0);
	KTEST_EXPECT_EQ(t, memcmp(up.page(), &child->blocked, sizeof(sigset_t)), 0);
	child->blocked = saved_blocked;

	/* Resuming: the signal must be valid; the kind of resume sets the trace flags. */
	struct {
		long request;
		unsigned long data;
		int ret;
		bool syscall_trace, sysemu, step;
	} const resumes[] = {
		{ PTRACE_CONT, 65, -EIO, false, false, false },
		{ PTRACE_SYSCALL, 0, 0, true, false, false },
		{ PTRACE_CONT, 17, 0, false, false, false },
		{ PTRACE_SYSEMU, 0, 0, false, true, false },
		{ PTRACE_SYSEMU_SINGLESTEP, 0, 0, false, true, true },
		{ PTRACE_SINGLESTEP, 0, 0, false, false, true },
		{ PTRACE_CONT, 0, 0, false, false, false },
	};
	for (const auto &r : resumes) {
		child->exit_code = -1;
		int ret = ptrace_request(child, r.request, 0, r.data);
		if (ret != r.ret)
			ktest_fail(t, __FILE__, __LINE__, "request %ld: %d", r.request, ret);
		if (ret)
			continue;
		KTEST_EXPECT_EQ(t, child->exit_code, (int)r.data);
		KTEST_EXPECT_EQ(t, test_tsk_thread_flag(child, TIF_SYSCALL_TRACE), r.syscall_trace);
		KTEST_EXPECT_EQ(t, test_tsk_thread_flag(child, TIF_SYSCALL_EMU), r.sysemu);
		KTEST_EXPECT_EQ(t, test_tsk_thread_flag(child, TIF_SINGLESTEP), r.step);
	}

	/* Seized-only requests; unknown ones. */
	KTEST_EXPECT_EQ(t, ptrace_request(child, PTRACE_LISTEN, 0, 0), -EIO);
	KTEST_EXPECT_EQ(t, ptrace_request(child, PTRACE_INTERRUPT, 0, 0), -EIO);
	KTEST_EXPECT_EQ(t, ptrace_request(child, 0x4300, 0, 0), -EIO);

	/* Register sets by note type. */
	tr.regs()->cs = 0x33;
	struct iovec *iov = (struct iovec *)up.page();
	iov->iov_base = up.at(1024);
	iov->iov_len = 12;
	KTEST_EXPECT_EQ(t, ptrace_request(child, PTRACE_GETREGSET, 1, buf), -EINVAL);
	iov->iov_len = 1000;
	KTEST_EXPECT_EQ(t, ptrace_request(child, PTRACE_GETREGSET, 1, buf), 0);
	KTEST_EXPECT_EQ(t, iov->iov_len, 27 * 8);

	/* A detach through the request table. */
	KTEST_EXPECT_EQ(t, ptrace_request(child, PTRACE_DETACH, 0, 0), 0);
	KTEST_EXPECT_EQ(t, child->ptrace, 0);
}

/* The current task acts as a 32-bit tracer for the scope of the object. */
class AsCompatTracer {
public:
	AsCompatTracer() : was_(task_thread_info(current)->status & TS_COMPAT)
	{
		task_thread_info(current)->status |= TS_COMPAT;
	}
	~AsCompatTracer()
	{
		if (!was_)
			task_thread_info(current)->status &= ~TS_COMPAT;
	}

private:
	u32 was_;
};

/*
 * Signal records as a 32-bit tracer sees them, and the peek at the queues:
 * records from a position of the thread's or the group's queue, each with
 * the kernel's whole si_code, in the caller's layout.
 */
void siginfo_layouts_and_peek(struct ktest *t)
{
	Tracee tr;
	ktest_mm::BorrowedSpace space;
	KTEST_ASSERT(t, tr.task() && space.ok());
	struct task_struct *child = tr.task();
	UserLike user(child);
	KTEST_ASSERT(t, ptrace_attach(child, PTRACE_ATTACH, 0, 0) == 0);
	const unsigned long page = space.map_at(0x10000000UL, 1, PROT_READ | PROT_WRITE);
	KTEST_ASSERT(t, page);
	s32 w[32 * 3];
	auto words = [&](unsigned long at) { return copy_from_user(w, (void __user *)at, sizeof(w)) == 0; };

	/* The trap's record: 32-bit layout (the child's pid in the fourth word, not the fifth). */
	siginfo_t trap = {};
	trap.si_signo = SIGCHLD;
	trap.si_code = CLD_EXITED;
	trap.si_pid = 77;
	trap.si_status = 3;
	child->last_siginfo = &trap;
	{
		AsCompatTracer compat;
		KTEST_EXPECT_EQ(t, compat_ptrace_request(child, PTRACE_GETSIGINFO, 0, (u32)page), 0);
		KTEST_ASSERT(t, words(page));
		KTEST_EXPECT_EQ(t, w[0], SIGCHLD);
		KTEST_EXPECT_EQ(t, w[2], (s16)CLD_EXITED); /* as user space knows it */
		KTEST_EXPECT_EQ(t, w[3], 77);
		KTEST_EXPECT_EQ(t, w[5], 3);

		/* And back: a queued record of a 32-bit sender. */
		const s32 rec[32] = { SIGUSR1, 0, SI_QUEUE, 5, 6, 9 };
		KTEST_ASSERT(t, copy_to_user((void __user *)page, rec, sizeof(rec)) == 0);
		KTEST_EXPECT_EQ(t, compat_ptrace_request(child, PTRACE_SETSIGINFO, 0, (u32)page), 0);
		KTEST_EXPECT_EQ(t, trap.si_signo, SIGUSR1);
		KTEST_EXPECT_EQ(t, trap.si_code, SI_QUEUE);
		KTEST_EXPECT_EQ(t, trap.si_pid, 5);
		KTEST_EXPECT_EQ(t, trap.si_int, 9);
		KTEST_EXPECT_EQ(t, compat_ptrace_request(child, PTRACE_GETSIGINFO, 0, 0xfff0), -EFAULT);
	}
	child->last_siginfo = nullptr;

	/* Two records on the thread's queue (after what attaching queued there), one on the group's. */
	struct sigqueue q[3] = {};
	q[0].info.si_signo = SIGCHLD;
	q[0].info.si_code = CLD_EXITED; /* class bits included */
	q[0].info.si_pid = 41;
	q[1].info.si_signo = SIGUSR2;
	q[1].info.si_code = SI_QUEUE;
	q[1].info.si_int = 42;
	q[2].info.si_signo = SIGALRM;
	q[2].info.si_code = SI_USER;
	u64 base = 0;
	spin_lock_irq(&child->sighand->siglock);
	for (struct list_head *e = child->pending.list.next; e != &child->pending.list; e = e->next)
		base++;
	list_add_tail(&q[0].list, &child->pending.list);
	list_add_tail(&q[1].list, &child->pending.list);
	list_add_tail(&q[2].list, &child->signal->shared_pending.list);
	spin_unlock_irq(&child->sighand->siglock);

	const unsigned long args = page, out = page + 128;
	auto peek = [&](u64 off, u32 flags, s32 nr) {
		struct ptrace_peeksiginfo_args a = { off, flags, nr };
		if (copy_to_user((void __user *)args, &a, sizeof(a)))
			return -1000L;
		return (long)ptrace_request(child, PTRACE_PEEKSIGINFO, args, out);
	};
	KTEST_EXPECT_EQ(t, peek(base, 0, 5), 2);
	KTEST_ASSERT(t, words(out));
	KTEST_EXPECT_EQ(t, w[0], SIGCHLD);
	KTEST_EXPECT_EQ(t, w[2], CLD_EXITED); /* the kernel's whole code */
	KTEST_EXPECT_EQ(t, w[4], 41);
	KTEST_EXPECT_EQ(t, w[32 + 0], SIGUSR2);
	KTEST_EXPECT_EQ(t, w[32 + 2], SI_QUEUE);
	KTEST_EXPECT_EQ(t, peek(base + 1, 0, 1), 1);
	KTEST_ASSERT(t, words(out));
	KTEST_EXPECT_EQ(t, w[0], SIGUSR2);
	KTEST_EXPECT_EQ(t, peek(base + 2, 0, 1), 0);
	KTEST_EXPECT_EQ(t, peek(0, PTRACE_PEEKSIGINFO_SHARED, 4), 1);
	KTEST_ASSERT(t, words(out));
	KTEST_EXPECT_EQ(t, w[0], SIGALRM);
	KTEST_EXPECT_EQ(t, peek(0, 2, 1), -EINVAL);
	KTEST_EXPECT_EQ(t, peek(0, 0, -1), -EINVAL);
	KTEST_EXPECT_EQ(t, ptrace_request(child, PTRACE_PEEKSIGINFO, 0xfff0, out), -EFAULT);
	{
		/* A 32-bit tracer's peek: its layout, the code still whole. */
		AsCompatTracer compat;
		KTEST_EXPECT_EQ(t, peek(base, 0, 1), 1);
		KTEST_ASSERT(t, words(out));
		KTEST_EXPECT_EQ(t, w[2], CLD_EXITED);
		KTEST_EXPECT_EQ(t, w[3], 41);
	}

	spin_lock_irq(&child->sighand->siglock);
	for (auto &e : q)
		list_del(&e.list);
	spin_unlock_irq(&child->sighand->siglock);
	KTEST_EXPECT_EQ(t, ptrace_request(child, PTRACE_DETACH, 0, 0), 0);
}

/* Memory of the tracee: only a tracer's, only with a memory map. */
void tracee_memory(struct ktest *t)
{
	Tracee tr;
	UserPage up;
	struct mm_struct *mm = mm_alloc();
	KTEST_ASSERT(t, tr.task() && up.ok() && mm);

	/* The tracee's address space: a word, and 300 bytes further on. */
	static u8 area[300];
	for (int i = 0; i < 300; i++)
		area[i] = (u8)i;
	use_mm(mm);
	arch_pick_mmap_layout(mm);
	unsigned long data = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	bool filled = !IS_ERR_VALUE(data) && !put_user(0x5566778899aabbccUL, (unsigned long __user *)data) &&
		      !copy_to_user((void __user *)(data + 512), area, 300);
	unuse_mm(mm);
	KTEST_ASSERT(t, filled);

	up.limit_after_guard();
	struct task_struct *child = tr.task();
	UserLike user(child);
	unsigned long buf = (unsigned long)up.page();

	/* Not traced yet. */
	child->mm = mm;
	KTEST_EXPECT_EQ(t, ptrace_request(child, PTRACE_PEEKDATA, data, buf), -EIO);
	KTEST_ASSERT(t, ptrace_attach(child, PTRACE_SEIZE, 0, 0) == 0);
	KTEST_EXPECT_EQ(t, ptrace_request(child, PTRACE_PEEKDATA, data, buf), 0);
	KTEST_EXPECT_EQ(t, *(unsigned long *)up.page(), 0x5566778899aabbccUL);
	KTEST_EXPECT_EQ(t, ptrace_request(child, PTRACE_POKEDATA, data, 0x42), 0);
	KTEST_EXPECT_EQ(t, ptrace_request(child, PTRACE_PEEKDATA, data, buf), 0);
	KTEST_EXPECT_EQ(t, *(unsigned long *)up.page(), 0x42UL);
	/* Nothing mapped there. */
	KTEST_EXPECT_EQ(t, ptrace_request(child, PTRACE_PEEKTEXT, 8, buf), -EIO);

	/* Copies through the bounce buffer report what they reached. */
	KTEST_EXPECT_EQ(t, ptrace_readdata(child, data + 512, (char *)up.at(100), 300), 300);
	KTEST_EXPECT_EQ(t, memcmp(up.at(100), area, 300), 0);
	KTEST_EXPECT_EQ(t, ptrace_readdata(child, 8, (char *)up.at(100), 16), -EIO);
	KTEST_EXPECT_EQ(t, ptrace_readdata(child, data + 512, (char *)up.end() - 10, 300), -EFAULT);

	/* Without a memory map nothing is reachable. */
	child->mm = nullptr;
	KTEST_EXPECT_EQ(t, ptrace_request(child, PTRACE_PEEKDATA, data, buf), -EIO);
	mmput(mm);
}

/* The tracer's hold on a stopped tracee. */
void freeze_for_request(struct ktest *t)
{
	Tracee tr;
	KTEST_ASSERT(t, tr.task());
	struct task_struct *child = tr.task();
	UserLike user(child);

	KTEST_EXPECT_EQ(t, ptrace_check_attach(child, false), -ESRCH); /* not traced */
	KTEST_ASSERT(t, ptrace_attach(child, PTRACE_SEIZE, 0, 0) == 0);
	KTEST_EXPECT_EQ(t, ptrace_check_attach(child, true), 0);
	KTEST_EXPECT_EQ(t, ptrace_check_attach(child, false), -ESRCH); /* not in a tracing stop */

	/* In a tracing stop: frozen (no wake-kill), then given back. */
	unsigned long flags;
	raw_spin_lock_irqsave(&child->pi_lock, flags);
	const long sleeping = child->state;
	child->state = TASK_TRACED;
	raw_spin_unlock_irqrestore(&child->pi_lock, flags);

	KTEST_EXPECT_EQ(t, ptrace_check_attach(child, false), 0);
	KTEST_EXPECT_EQ(t, child->state, __TASK_TRACED);
	ptrace_unfreeze_traced(child);
	KTEST_EXPECT_EQ(t, child->state, TASK_TRACED);

	/* A listening tracee, or one with SIGKILL pending, is not frozen. */
	child->jobctl |= JOBCTL_LISTENING;
	KTEST_EXPECT_EQ(t, ptrace_check_attach(child, false), -ESRCH);
	child->jobctl &= ~JOBCTL_LISTENING;
	{
		unsigned long s = SIGKILL - 1;
		child->pending.signal.sig[s / _NSIG_BPW] |= 1UL << (s % _NSIG_BPW);
	}
	KTEST_EXPECT_EQ(t, ptrace_check_attach(child, false), -ESRCH);
	KTEST_EXPECT_EQ(t, child->state, TASK_TRACED);
	memset(&child->pending.signal, 0, sizeof(child->pending.signal));

	raw_spin_lock_irqsave(&child->pi_lock, flags);
	child->state = sleeping;
	raw_spin_unlock_irqrestore(&child->pi_lock, flags);
}

/* Listen and interrupt, seized tracees only. */
void listen_interrupt(struct ktest *t)
{
	Tracee tr;
	KTEST_ASSERT(t, tr.task());
	struct task_struct *child = tr.task();
	UserLike user(child);
	KTEST_ASSERT(t, ptrace_attach(child, PTRACE_SEIZE, 0, 0) == 0);

	siginfo_t trap = {};
	trap.si_signo = 5;
	trap.si_code = 5 | (6 << 8) /* exit event */;
	child->last_siginfo = &trap;
	KTEST_EXPECT_EQ(t, ptrace_request(child, PTRACE_LISTEN, 0, 0), -EIO);
	trap.si_code = 5 | (PTRACE_EVENT_STOP << 8);
	KTEST_EXPECT_EQ(t, ptrace_request(child, PTRACE_LISTEN, 0, 0), 0);
	KTEST_EXPECT(t, child->jobctl & JOBCTL_LISTENING);
	child->last_siginfo = nullptr;
	KTEST_EXPECT_EQ(t, ptrace_request(child, PTRACE_LISTEN, 0, 0), -EIO);

	KTEST_EXPECT_EQ(t, ptrace_request(child, PTRACE_INTERRUPT, 0, 0), 0);
	KTEST_EXPECT(t, child->jobctl & JOBCTL_TRAP_STOP);
	child->jobctl &= ~(JOBCTL_LISTENING | JOBCTL_TRAP_STOP);
}

/* The tracer goes: its tracees are let go, those with exit-kill are killed. */
void tracer_exit(struct ktest *t)
{
	Tracee a, b;
	KTEST_ASSERT(t, a.task() && b.task());
	UserLike ua(a.task()), ub(b.task());
	KTEST_ASSERT(t, ptrace_attach(a.task(), PTRACE_SEIZE, 0, PTRACE_O_EXITKILL) == 0);
	KTEST_ASSERT(t, ptrace_attach(b.task(), PTRACE_SEIZE, 0, 0) == 0);

	/* The exit kill is forced: it reaches a namespace's init (an unkillable group) too. */
	const unsigned int a_flags = a.task()->signal->flags;
	a.task()->signal->flags |= SIGNAL_UNKILLABLE;
	LIST_HEAD(dead);
	write_lock_irq(&tasklist_lock);
	exit_ptrace(current, &dead);
	write_unlock_irq(&tasklist_lock);
	a.task()->signal->flags = a_flags;

	KTEST_EXPECT(t, list_empty(&dead));
	KTEST_EXPECT(t, list_empty(&current->ptraced));
	KTEST_EXPECT_EQ(t, a.task()->ptrace, 0);
	KTEST_EXPECT_EQ(t, b.task()->ptrace, 0);
	KTEST_EXPECT(t, sigismember(&a.task()->pending.signal, SIGKILL));
	KTEST_EXPECT(t, !sigismember(&b.task()->pending.signal, SIGKILL));
}

/* The system call's own checks. */
void syscall_entry(struct ktest *t)
{
	Tracee tr;
	KTEST_ASSERT(t, tr.task());
	struct task_struct *child = tr.task();

	KTEST_EXPECT_EQ(t, sys_ptrace(PTRACE_CONT, child->pid, 0, 0), -ESRCH); /* not our tracee */
	KTEST_EXPECT_EQ(t, sys_ptrace(PTRACE_ATTACH, child->pid, 0, 0), -EPERM); /* a kernel thread */
	KTEST_EXPECT_EQ(t, sys_ptrace(PTRACE_ATTACH, current->pid, 0, 0), -EPERM);
	KTEST_EXPECT_EQ(t, sys_ptrace(PTRACE_PEEKUSR, -5, 0, 0), -ESRCH);

	UserLike user(child);
	KTEST_ASSERT(t, sys_ptrace(PTRACE_SEIZE, child->pid, 0, 0) == 0);
	/* Requests need the tracee in a tracing stop, except kill and interrupt. */
	KTEST_EXPECT_EQ(t, sys_ptrace(PTRACE_CONT, child->pid, 0, 0), -ESRCH);
	KTEST_EXPECT_EQ(t, sys_ptrace(PTRACE_INTERRUPT, child->pid, 0, 0), 0);
	child->jobctl &= ~JOBCTL_TRAP_STOP;
}

/* A tracee that reports two events of its own and records how it was resumed. */
struct reporter {
	volatile int go;
	volatile int resumed;
	int exit_codes[2];
	bool siginfo_cleared;
};

int reporter_fn(void *arg)
{
	struct reporter *r = (struct reporter *)arg;

	while (!READ_ONCE(r->go))
		schedule_timeout_uninterruptible(1);
	for (int i = 0; i < 2; i++) {
		ptrace_event(PTRACE_EVENT_EXIT, 77 + (unsigned long)i);
		r->exit_codes[i] = current->exit_code;
		r->siginfo_cleared = current->last_siginfo == nullptr;
		WRITE_ONCE(r->resumed, i + 1);
	}
	return ktest_threads::park_until_stopped();
}

bool in_tracing_stop(struct task_struct *p)
{
	return (READ_ONCE(p->state) & __TASK_TRACED) && ktest_threads::is_asleep(p);
}

/* An event stop, seen and ended by its tracer: resumed with a signal, then let go by detach. */
void event_stop_cycle(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_after_guard();
	unsigned long buf = (unsigned long)up.page();
	static struct reporter r;
	memset(&r, 0, sizeof(r));
	struct task_struct *child = kthread_create(reporter_fn, &r, "ktest_reporter");
	KTEST_ASSERT(t, !IS_ERR(child));
	get_task_struct(child);

	child->flags &= ~PF_KTHREAD;
	int ret = ptrace_attach(child, PTRACE_SEIZE, 0, PTRACE_O_TRACEEXIT);
	child->flags |= PF_KTHREAD;
	KTEST_ASSERT(t, ret == 0);
	/*
	 * The tracee reports as uid 1000 from a user namespace of its own with no
	 * mapping yet: the trap names it by the overflow uid, as it sees itself.
	 */
	struct cred *in_ns = make_cred({ 1000, 1000, 1000, 1000, 100, false, false });
	KTEST_ASSERT(t, in_ns && create_user_ns(in_ns) == 0);
	{
		TargetCred wears(child, in_ns);
		wake_up_process(child);
		WRITE_ONCE(r.go, 1);

		KTEST_ASSERT(t, ktest_threads::yield_until([&] { return in_tracing_stop(child); }));
		KTEST_EXPECT_EQ(t, ptrace_check_attach(child, false), 0);
		KTEST_EXPECT_EQ(t, child->state, __TASK_TRACED);
		KTEST_EXPECT_EQ(t, ptrace_request(child, PTRACE_GETSIGINFO, 0, buf), 0);
		KTEST_EXPECT_EQ(t, ((siginfo_t *)up.page())->si_signo, 5);
		KTEST_EXPECT_EQ(t, ((siginfo_t *)up.page())->si_code, 5 | (PTRACE_EVENT_EXIT << 8));
		KTEST_EXPECT_EQ(t, ((siginfo_t *)up.page())->si_pid, task_pid_vnr(child));
		KTEST_EXPECT_EQ(t, ((siginfo_t *)up.page())->si_uid, (unsigned int)overflowuid);
		KTEST_EXPECT_EQ(t, ptrace_request(child, PTRACE_GETEVENTMSG, 0, buf), 0);
		KTEST_EXPECT_EQ(t, *(unsigned long *)up.page(), 77);
		/* Not a stop-event trap: no listening. */
		KTEST_EXPECT_EQ(t, ptrace_request(child, PTRACE_LISTEN, 0, 0), -EIO);
		KTEST_EXPECT_EQ(t, r.resumed, 0);

		/* Resumed with signal 10: the tracee finds it as its exit code. */
		KTEST_EXPECT_EQ(t, ptrace_request(child, PTRACE_CONT, 0, 10), 0);
		ptrace_unfreeze_traced(child);
		KTEST_ASSERT(t, ktest_threads::yield_until([&] { return READ_ONCE(r.resumed) >= 1; }));
		KTEST_EXPECT_EQ(t, r.exit_codes[0], 10);
		KTEST_EXPECT(t, r.siginfo_cleared);

		/* The second report; detach lets it go. */
		KTEST_ASSERT(t, ktest_threads::yield_until([&] { return in_tracing_stop(child); }));
		KTEST_EXPECT_EQ(t, ptrace_detach(child, 0), 0);
		KTEST_ASSERT(t, ktest_threads::yield_until([&] { return READ_ONCE(r.resumed) == 2; }));
		KTEST_EXPECT_EQ(t, r.exit_codes[1], 0);
		KTEST_EXPECT_EQ(t, child->ptrace, 0);
	}

	kthread_stop(child);
	put_task_struct(child);
}

/*
 * A tracing stop and the two things that must not wait for it: the freezer
 * (the stopped tracee counts as frozen) and a core dump of the address space
 * the tracer shares (the stop is skipped, or tracer, dump and tracee would
 * wait for each other for ever).
 */
struct dump_reporter {
	struct mm_struct *mm; /* borrowed for the report when set */
	volatile int go;
	volatile int done;
	int exit_code;
};

int dump_reporter_fn(void *arg)
{
	struct dump_reporter *r = (struct dump_reporter *)arg;

	while (!READ_ONCE(r->go))
		schedule_timeout_uninterruptible(1);
	if (r->mm)
		use_mm(r->mm);
	ptrace_event(PTRACE_EVENT_EXIT, 5);
	r->exit_code = current->exit_code;
	if (r->mm)
		unuse_mm(r->mm);
	WRITE_ONCE(r->done, 1);
	return ktest_threads::park_until_stopped();
}

void traced_stop_and_freezer_and_dump(struct ktest *t)
{
	static const struct {
		const char *what;
		bool in_dump;
	} cases[] = {
		{ "plain stop", false },
		{ "caught in a dump of the tracer's memory", true },
	};

	for (const auto &c : cases) {
		ktest_mm::BorrowedSpace space;
		KTEST_ASSERT(t, space.ok());
		struct core_state dump = {};
		static struct dump_reporter r;
		memset(&r, 0, sizeof(r));
		if (c.in_dump) {
			r.mm = space.mm();
			space.mm()->core_state = &dump;
		}
		struct task_struct *child = kthread_create(dump_reporter_fn, &r, "ktest_reporter");
		KTEST_ASSERT(t, !IS_ERR(child));
		get_task_struct(child);
		child->flags &= ~PF_KTHREAD;
		int ret = ptrace_attach(child, PTRACE_SEIZE, 0, PTRACE_O_TRACEEXIT);
		child->flags |= PF_KTHREAD;
		KTEST_ASSERT(t, ret == 0);
		wake_up_process(child);
		WRITE_ONCE(r.go, 1);

		/* Stopped, or past its report without a stop. */
		bool stopped = ktest_threads::yield_until([&] { return in_tracing_stop(child) || READ_ONCE(r.done); }) &&
			       !READ_ONCE(r.done);
		if (stopped != !c.in_dump)
			ktest_fail(t, __FILE__, __LINE__, "%s: stopped %d", c.what, stopped);
		if (stopped) {
			if (!freezer_should_skip(child))
				ktest_fail(t, __FILE__, __LINE__, "%s: the freezer would wait for the stopped tracee",
					   c.what);
			KTEST_EXPECT_EQ(t, ptrace_detach(child, 0), 0);
		}
		KTEST_EXPECT(t, ktest_threads::yield_until([&] { return READ_ONCE(r.done) != 0; }));
		/* Not stopped: the report's code is cleared, as when the tracer is gone. */
		KTEST_EXPECT_EQ(t, r.exit_code, 0);
		KTEST_EXPECT(t, !freezer_should_skip(child));
		space.mm()->core_state = nullptr;
		if (child->ptrace)
			KTEST_EXPECT_EQ(t, ptrace_detach(child, 0), 0);
		kthread_stop(child);
		put_task_struct(child);
	}
}

} // namespace

KTEST_SUITE(ptrace_core,
	KTEST_CASE(may_access_table),
	KTEST_CASE(may_access_needs_ids),
	KTEST_CASE(attach_and_detach),
	KTEST_CASE(seize_rules),
	KTEST_CASE(requests),
	KTEST_CASE(siginfo_layouts_and_peek),
	KTEST_CASE(tracee_memory),
	KTEST_CASE(freeze_for_request),
	KTEST_CASE(listen_interrupt),
	KTEST_CASE(tracer_exit),
	KTEST_CASE(event_stop_cycle),
	KTEST_CASE(traced_stop_and_freezer_and_dump),
	KTEST_CASE(syscall_entry));
