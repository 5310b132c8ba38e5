/*
 * System-call filtering. A thread runs unfiltered, in strict mode (read,
 * write, exit and sigreturn only), or in filter mode: every call is
 * described in a seccomp_data record and run through the thread's stack
 * of classic programs, newest first; the most restrictive verdict wins.
 *
 * Filters form a tree shared by forked children and synchronised threads:
 * each node holds a reference on its predecessor and is immutable once
 * attached, so the entry path reads the chain without locks. A thread's
 * mode and newest filter change only under its group's siglock.
 */
#include <varno/seccomp.h>
#include <varno/atomic.h>
#include <varno/audit.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/filter.h>
#include <varno/lock_guard.h>
#include <varno/mutex.h>
#include <varno/ptrace.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/sched/task.h>
#include <varno/security.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <asm/syscall.h>
#include <asm/thread_struct.h>

struct seccomp_filter {
	atomic_t usage;
	struct seccomp_filter *prev;
	struct bpf_prog *prog;
};

namespace {

/* The instructions of a thread's whole chain, a penalty of 4 per program included. */
constexpr unsigned int MAX_INSNS_PER_PATH = 32768;

/* The strict-mode calls; each list ends with a 0 that is not itself a member (except the first entry). */
constinit const int mode1_syscalls[] = { 0 /* read */, 1 /* write */, 60 /* exit */, 15 /* rt_sigreturn */, 0 };
constinit const int mode1_syscalls_32[] = { 3 /* read */, 4 /* write */, 1 /* exit */, 119 /* sigreturn */, 0 };

/* The 32-bit layout of sock_fprog. */
struct compat_sock_fprog {
	u16 len;
	compat_uptr_t filter;
};

/* A 32-bit call, or one carrying the x32 marker. */
bool seccomp_in_compat(const struct pt_regs *regs)
{
	return (current_thread_info()->status & TS_COMPAT) || (regs->orig_ax & __X32_SYSCALL_BIT);
}

u32 seccomp_arch(void)
{
	return (current_thread_info()->status & TS_COMPAT) ? AUDIT_ARCH_I386 : AUDIT_ARCH_X86_64;
}

void populate_seccomp_data(struct seccomp_data *sd)
{
	struct task_struct *task = current;
	struct pt_regs *regs = task_pt_regs(task);
	unsigned long args[SYSCALL_MAX_ARGS];

	sd->nr = (int)syscall_get_nr(task, regs);
	sd->arch = seccomp_arch();
	syscall_get_arguments(task, regs, SYSCALL_MAX_ARGS, args);
	for (int i = 0; i < SYSCALL_MAX_ARGS; i++)
		sd->args[i] = args[i];
	sd->instruction_pointer = regs->ip;
}

/*
 * After the common check: only loads of whole aligned words of
 * seccomp_data (rewritten to context loads), length loads (the record's
 * size), and the register, scratch, arithmetic, jump and return forms.
 */
int seccomp_check_filter(struct sock_filter *filter, unsigned int flen)
{
	for (unsigned int pc = 0; pc < flen; pc++) {
		struct sock_filter *ftest = &filter[pc];

		switch (ftest->code) {
		case BPF_LD | BPF_W | BPF_ABS:
			ftest->code = BPF_LDX_W_ABS;
			if (ftest->k >= sizeof(struct seccomp_data) || ftest->k & 3)
				return -EINVAL;
			continue;
		case BPF_LD | BPF_W | BPF_LEN:
			ftest->code = BPF_LD | BPF_IMM;
			ftest->k = sizeof(struct seccomp_data);
			continue;
		case BPF_LDX | BPF_W | BPF_LEN:
			ftest->code = BPF_LDX | BPF_IMM;
			ftest->k = sizeof(struct seccomp_data);
			continue;
		case BPF_RET | BPF_K: case BPF_RET | BPF_A:
		case BPF_ALU | BPF_ADD | BPF_K: case BPF_ALU | BPF_ADD | BPF_X:
		case BPF_ALU | BPF_SUB | BPF_K: case BPF_ALU | BPF_SUB | BPF_X:
		case BPF_ALU | BPF_MUL | BPF_K: case BPF_ALU | BPF_MUL | BPF_X:
		case BPF_ALU | BPF_DIV | BPF_K: case BPF_ALU | BPF_DIV | BPF_X:
		case BPF_ALU | BPF_AND | BPF_K: case BPF_ALU | BPF_AND | BPF_X:
		case BPF_ALU | BPF_OR | BPF_K: case BPF_ALU | BPF_OR | BPF_X:
		case BPF_ALU | BPF_XOR | BPF_K: case BPF_ALU | BPF_XOR | BPF_X:
		case BPF_ALU | BPF_LSH | BPF_K: case BPF_ALU | BPF_LSH | BPF_X:
		case BPF_ALU | BPF_RSH | BPF_K: case BPF_ALU | BPF_RSH | BPF_X:
		case BPF_ALU | BPF_NEG:
		case BPF_LD | BPF_IMM: case BPF_LDX | BPF_IMM:
		case BPF_MISC | BPF_TAX: case BPF_MISC | BPF_TXA:
		case BPF_LD | BPF_MEM: case BPF_LDX | BPF_MEM:
		case BPF_ST: case BPF_STX:
		case BPF_JMP | BPF_JA:
		case BPF_JMP | BPF_JEQ | BPF_K: case BPF_JMP | BPF_JEQ | BPF_X:
		case BPF_JMP | BPF_JGE | BPF_K: case BPF_JMP | BPF_JGE | BPF_X:
		case BPF_JMP | BPF_JGT | BPF_K: case BPF_JMP | BPF_JGT | BPF_X:
		case BPF_JMP | BPF_JSET | BPF_K: case BPF_JMP | BPF_JSET | BPF_X:
			continue;
		default:
			return -EINVAL;
		}
	}
	return 0;
}

void seccomp_filter_free(struct seccomp_filter *filter)
{
	if (filter) {
		bpf_prog_destroy(filter->prog);
		kfree(filter);
	}
}

void __put_seccomp_filter(struct seccomp_filter *orig)
{
	/* A shared ancestor goes only with its last user. */
	while (orig && atomic_dec_and_test(&orig->usage)) {
		struct seccomp_filter *freeme = orig;

		orig = orig->prev;
		seccomp_filter_free(freeme);
	}
}

/* The verdict of every filter on the chain, newest first; the lowest action wins. */
u32 seccomp_run_filters(const struct seccomp_data *sd)
{
	struct seccomp_filter *f = __atomic_load_n(&current->seccomp.filter, __ATOMIC_ACQUIRE);
	u32 ret = SECCOMP_RET_ALLOW;

	if (WARN_ON(!f))
		return SECCOMP_RET_KILL;
	for (; f; f = f->prev) {
		u32 cur = bpf_prog_run(f->prog, sd);

		if ((cur & SECCOMP_RET_ACTION) < (ret & SECCOMP_RET_ACTION))
			ret = cur;
	}
	return ret;
}

bool seccomp_may_assign_mode(unsigned long seccomp_mode)
{
	lockdep_assert_held(&current->sighand->siglock);
	return !current->seccomp.mode || current->seccomp.mode == (int)seccomp_mode;
}

/* The mode before the flag: a thread that sees the flag sees the mode (and filter). */
void seccomp_assign_mode(struct task_struct *task, unsigned long seccomp_mode)
{
	lockdep_assert_held(&task->sighand->siglock);
	task->seccomp.mode = (int)seccomp_mode;
	smp_mb();
	set_tsk_thread_flag(task, TIF_SECCOMP);
}

/* parent is null or on child's chain. */
bool is_ancestor(struct seccomp_filter *parent, struct seccomp_filter *child)
{
	if (!parent)
		return true;
	for (; child; child = child->prev)
		if (child == parent)
			return true;
	return false;
}

/* Thread synchronisation runs under the group's credential mutex and its siglock. */
void assert_sync_locks_held(void)
{
	lockdep_assert_held(&current->signal->cred_guard_mutex);
	lockdep_assert_held(&current->sighand->siglock);
}

/* 0 when every other thread may take the caller's chain, else the first one's id (or -ESRCH). */
int seccomp_can_sync_threads(void)
{
	struct task_struct *thread, *caller = current;

	assert_sync_locks_held();
	for_each_thread(caller, thread) {
		if (thread == caller)
			continue;
		if (thread->seccomp.mode == SECCOMP_MODE_DISABLED ||
		    (thread->seccomp.mode == SECCOMP_MODE_FILTER &&
		     is_ancestor(thread->seccomp.filter, caller->seccomp.filter)))
			continue;
		pid_t failed = task_pid_vnr(thread);
		return failed ? failed : -ESRCH;
	}
	return 0;
}

void seccomp_sync_threads(void)
{
	struct task_struct *thread, *caller = current;

	assert_sync_locks_held();
	for_each_thread(caller, thread) {
		if (thread == caller)
			continue;
		get_seccomp_filter(caller);
		put_seccomp_filter(thread);
		__atomic_store_n(&thread->seccomp.filter, caller->seccomp.filter, __ATOMIC_RELEASE);
		if (task_no_new_privs(caller))
			task_set_no_new_privs(thread);
		if (thread->seccomp.mode == SECCOMP_MODE_DISABLED)
			seccomp_assign_mode(thread, SECCOMP_MODE_FILTER);
	}
}

struct seccomp_filter *seccomp_prepare_filter(struct sock_fprog *fprog)
{
	struct seccomp_filter *sfilter;
	int ret;

	if (fprog->len == 0 || fprog->len > BPF_MAXINSNS)
		return static_cast<struct seccomp_filter *>(ERR_PTR(-EINVAL));
	/*
	 * Without no_new_privs a filter could make a privileged program fail
	 * in ways it does not expect; only an administrator may do that.
	 */
	if (!task_no_new_privs(current) &&
	    security_capable_noaudit(current_cred(), current_user_ns(), CAP_SYS_ADMIN) != 0)
		return static_cast<struct seccomp_filter *>(ERR_PTR(-EACCES));
	sfilter = static_cast<struct seccomp_filter *>(kzalloc(sizeof(*sfilter), GFP_KERNEL | __GFP_NOWARN));
	if (!sfilter)
		return static_cast<struct seccomp_filter *>(ERR_PTR(-ENOMEM));
	ret = bpf_prog_create_from_user(&sfilter->prog, fprog, seccomp_check_filter, true);
	if (ret < 0) {
		kfree(sfilter);
		return static_cast<struct seccomp_filter *>(ERR_PTR(ret));
	}
	atomic_set(&sfilter->usage, 1);
	return sfilter;
}

struct seccomp_filter *seccomp_prepare_user_filter(const char __user *user_filter)
{
	struct sock_fprog fprog;

	if (seccomp_in_compat(current_pt_regs())) {
		struct compat_sock_fprog fprog32;

		if (copy_from_user(&fprog32, user_filter, sizeof(fprog32)))
			return static_cast<struct seccomp_filter *>(ERR_PTR(-EFAULT));
		fprog.len = fprog32.len;
		fprog.filter = reinterpret_cast<struct sock_filter *>((unsigned long)fprog32.filter);
	} else if (copy_from_user(&fprog, user_filter, sizeof(fprog))) {
		return static_cast<struct seccomp_filter *>(ERR_PTR(-EFAULT));
	}
	return seccomp_prepare_filter(&fprog);
}

long seccomp_attach_filter(unsigned int flags, struct seccomp_filter *filter)
{
	unsigned long total_insns = filter->prog->len;

	lockdep_assert_held(&current->sighand->siglock);
	for (struct seccomp_filter *walker = current->seccomp.filter; walker; walker = walker->prev)
		total_insns += walker->prog->len + 4;
	if (total_insns > MAX_INSNS_PER_PATH)
		return -ENOMEM;
	if (flags & SECCOMP_FILTER_FLAG_TSYNC) {
		int ret = seccomp_can_sync_threads();

		if (ret)
			return ret;
	}
	filter->prev = current->seccomp.filter;
	current->seccomp.filter = filter;
	if (flags & SECCOMP_FILTER_FLAG_TSYNC)
		seccomp_sync_threads();
	return 0;
}

long seccomp_set_mode_strict(void)
{
	SpinLockIrq guard(current->sighand->siglock);

	if (!seccomp_may_assign_mode(SECCOMP_MODE_STRICT))
		return -EINVAL;
	disable_TSC();
	seccomp_assign_mode(current, SECCOMP_MODE_STRICT);
	return 0;
}

long seccomp_set_mode_filter(unsigned int flags, const char __user *filter)
{
	struct seccomp_filter *prepared;
	long ret = -EINVAL;

	if (flags & ~(unsigned int)SECCOMP_FILTER_FLAG_TSYNC)
		return -EINVAL;
	prepared = seccomp_prepare_user_filter(filter);
	if (IS_ERR(prepared))
		return PTR_ERR(prepared);
	/* Thread synchronisation must not race with an exec changing credentials. */
	if ((flags & SECCOMP_FILTER_FLAG_TSYNC) && mutex_lock_killable(&current->signal->cred_guard_mutex))
		goto out_free;
	{
		SpinLockIrq guard(current->sighand->siglock);

		if (seccomp_may_assign_mode(SECCOMP_MODE_FILTER)) {
			ret = seccomp_attach_filter(flags, prepared);
			if (!ret) {
				prepared = nullptr;
				seccomp_assign_mode(current, SECCOMP_MODE_FILTER);
			}
		}
	}
	if (flags & SECCOMP_FILTER_FLAG_TSYNC)
		mutex_unlock(&current->signal->cred_guard_mutex);
out_free:
	seccomp_filter_free(prepared);
	return ret;
}

/* SIGSYS for a trapped call: the call's address, number and convention, the filter's datum. */
void seccomp_send_sigsys(int syscall, int reason)
{
	siginfo_t info = {};

	info.si_signo = SIGSYS;
	info.si_code = SYS_SECCOMP;
	info.si_errno = reason;
	info._sifields._sigsys._call_addr = reinterpret_cast<void *>(current_pt_regs()->ip);
	info._sifields._sigsys._syscall = syscall;
	info._sifields._sigsys._arch = seccomp_arch();
	force_sig_info(SIGSYS, &info, current);
}

void seccomp_audit(int syscall, long signr, u32 action)
{
	if (audit_enabled)
		__audit_seccomp(syscall, signr, action);
}

void __secure_computing_strict(int this_syscall)
{
	const int *list = seccomp_in_compat(current_pt_regs()) ? mode1_syscalls_32 : mode1_syscalls;

	do {
		if (*list == this_syscall)
			return;
	} while (*++list);
	seccomp_audit(this_syscall, SIGKILL, SECCOMP_RET_KILL);
	do_exit(SIGKILL);
}

bool seccomp_trace_enabled(void)
{
	return (current->ptrace & PT_PTRACED) &&
	       (current->ptrace & (PTRACE_O_TRACESECCOMP << PT_OPT_FLAG_SHIFT));
}

int __seccomp_filter(int this_syscall, const struct seccomp_data *sd, bool recheck_after_trace)
{
	struct pt_regs *regs = current_pt_regs();
	struct seccomp_data sd_local;
	u32 filter_ret, action;
	int data;

	/* Pairs with the barrier of seccomp_assign_mode: the flag was seen, now the filter. */
	smp_rmb();
	if (!sd) {
		populate_seccomp_data(&sd_local);
		sd = &sd_local;
	}
	filter_ret = seccomp_run_filters(sd);
	data = (int)(filter_ret & SECCOMP_RET_DATA);
	action = filter_ret & SECCOMP_RET_ACTION;

	switch (action) {
	case SECCOMP_RET_ERRNO:
		if (data > MAX_ERRNO)
			data = MAX_ERRNO;
		regs->ax = (unsigned long)(long)-data;
		goto skip;
	case SECCOMP_RET_TRAP:
		regs->ax = regs->orig_ax;
		seccomp_send_sigsys(this_syscall, data);
		goto skip;
	case SECCOMP_RET_TRACE:
		if (recheck_after_trace)
			return 0;
		if (!seccomp_trace_enabled()) {
			regs->ax = (unsigned long)(long)-ENOSYS;
			goto skip;
		}
		current->ptrace_message = (unsigned long)data;
		ptrace_notify((PTRACE_EVENT_SECCOMP << 8) | SIGTRAP);
		/* The tracer may have killed us, or changed or cancelled the call. */
		if (fatal_signal_pending(current))
			goto skip;
		this_syscall = (int)syscall_get_nr(current, regs);
		if (this_syscall < 0)
			goto skip;
		return __seccomp_filter(this_syscall, nullptr, true) ? -1 : 0;
	case SECCOMP_RET_ALLOW:
		return 0;
	default:
		seccomp_audit(this_syscall, SIGSYS, action);
		do_exit(SIGSYS);
	}
skip:
	/* A refused call is recorded only where audit rules are loaded; a dummy context records nothing. */
	if (audit_enabled && audit_live_context())
		__audit_seccomp(this_syscall, 0, action);
	return -1;
}

} // namespace

int __secure_computing(const struct seccomp_data *sd)
{
	int mode = READ_ONCE(current->seccomp.mode);
	int this_syscall;

	if (current->ptrace & PT_SUSPEND_SECCOMP)
		return 0;
	this_syscall = sd ? sd->nr : (int)syscall_get_nr(current, current_pt_regs());
	switch (mode) {
	case SECCOMP_MODE_STRICT:
		__secure_computing_strict(this_syscall);
		return 0;
	case SECCOMP_MODE_FILTER:
		return __seccomp_filter(this_syscall, sd, false);
	default:
		BUG();
	}
}

void get_seccomp_filter(struct task_struct *tsk)
{
	struct seccomp_filter *orig = tsk->seccomp.filter;

	if (orig)
		atomic_inc(&orig->usage);
}

void put_seccomp_filter(struct task_struct *tsk)
{
	__put_seccomp_filter(tsk->seccomp.filter);
}

void copy_seccomp(struct task_struct *p)
{
	lockdep_assert_held(&current->sighand->siglock);
	get_seccomp_filter(current);
	p->seccomp = current->seccomp;
	/* A filtered parent's no_new_privs is what made its filter safe; the child keeps it. */
	if (task_no_new_privs(current))
		task_set_no_new_privs(p);
	if (p->seccomp.mode != SECCOMP_MODE_DISABLED)
		set_tsk_thread_flag(p, TIF_SECCOMP);
}

static long do_seccomp(unsigned int op, unsigned int flags, const char __user *uargs)
{
	switch (op) {
	case SECCOMP_SET_MODE_STRICT:
		if (flags != 0 || uargs != nullptr)
			return -EINVAL;
		return seccomp_set_mode_strict();
	case SECCOMP_SET_MODE_FILTER:
		return seccomp_set_mode_filter(flags, uargs);
	default:
		return -EINVAL;
	}
}

SYSCALL_DEFINE3(seccomp, unsigned int, op, unsigned int, flags, const char __user *, uargs)
{
	return do_seccomp(op, flags, uargs);
}

long prctl_get_seccomp(void)
{
	return current->seccomp.mode;
}

long prctl_set_seccomp(unsigned long seccomp_mode, char __user *filter)
{
	switch (seccomp_mode) {
	case SECCOMP_MODE_STRICT:
		return do_seccomp(SECCOMP_SET_MODE_STRICT, 0, nullptr);
	case SECCOMP_MODE_FILTER:
		return do_seccomp(SECCOMP_SET_MODE_FILTER, 0, filter);
	default:
		return -EINVAL;
	}
}

long seccomp_get_filter(struct task_struct *task, unsigned long filter_off, void __user *data)
{
	struct seccomp_filter *filter;
	struct sock_fprog_kern *fprog;
	unsigned long count = 0;
	long ret;

	if (!capable(CAP_SYS_ADMIN) || current->seccomp.mode != SECCOMP_MODE_DISABLED)
		return -EACCES;
	/* Dropped early for the copy to user memory: explicit calls. */
	spin_lock_irq(&task->sighand->siglock);
	if (task->seccomp.mode != SECCOMP_MODE_FILTER) {
		ret = -EINVAL;
		goto out;
	}
	for (filter = task->seccomp.filter; filter; filter = filter->prev)
		count++;
	if (filter_off >= count) {
		ret = -ENOENT;
		goto out;
	}
	/* filter_off counts from the oldest filter. */
	count -= filter_off;
	for (filter = task->seccomp.filter; filter && count > 1; filter = filter->prev)
		count--;
	if (WARN_ON(count != 1 || !filter)) {
		ret = -ENOENT;
		goto out;
	}
	fprog = filter->prog->orig_prog;
	if (!fprog) {
		ret = -EMEDIUMTYPE;
		goto out;
	}
	ret = fprog->len;
	if (!data)
		goto out;
	atomic_inc(&filter->usage);
	/* The copy may fault: drop the lock, keep the filter. */
	spin_unlock_irq(&task->sighand->siglock);
	if (copy_to_user(data, fprog->filter, fprog->len * sizeof(struct sock_filter)))
		ret = -EFAULT;
	__put_seccomp_filter(filter);
	return ret;
out:
	spin_unlock_irq(&task->sighand->siglock);
	return ret;
}
