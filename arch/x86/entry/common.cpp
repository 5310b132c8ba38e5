/*
 * The C half of system-call entry and of every return to user mode: the
 * 64-bit, x32 and i386 dispatchers, the work around a call for tracers and
 * filters, and the pending-work loop (rescheduling, signals, resume work,
 * user-return notifiers) that runs before any frame goes back to user mode.
 */
#include <varno/compiler.h>
#include <varno/errno.h>
#include <varno/irqflags.h>
#include <varno/jump_label.h>
#include <varno/percpu.h>
#include <varno/ptrace.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/syscalls.h>
#include <varno/task_work.h>
#include <varno/thread_info.h>
#include <varno/trace_syscalls.h>
#include <varno/uaccess.h>
#include <varno/user-return-notifier.h>
#include <varno/audit.h>
#include <varno/err.h>
#include <asm/entry_common.h>
#include <varno/memcontrol.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/syscall.h>
#include <varno/uprobes.h>

extern "C" long sys_ni_syscall(void)
{
	return -ENOSYS;
}

DEFINE_STATIC_KEY_FALSE(x32_enabled_skey);

/*
 * The 64-bit dispatch's number mask and table bound as the x32 switch sets
 * them: the low 32 bits, below 512, while it is off; all bits but the x32
 * marker, below 548, once it is on. One mask and one compare serve both.
 */
static struct {
	unsigned long mask;
	unsigned long bound;
} syscall64_limits = { 0xffffffffUL, NR_syscalls_native };

void syscall64_enable_x32(void)
{
	syscall64_limits.mask = ~__X32_SYSCALL_BIT;
	syscall64_limits.bound = NR_syscalls_64;
}

/* The user stack pointer while the 64-bit entry switches stacks. */
DEFINE_PER_CPU_USER_MAPPED(unsigned long, rsp_scratch);

/*
 * index < bound ? index : 0, computed without a branch the processor could
 * predict past: the table is never read out of range, not even speculatively.
 */
static __always_inline unsigned long syscall_index_nospec(unsigned long index, unsigned long bound)
{
	unsigned long mask;

	asm("cmpq %2, %1\n\tsbbq %0, %0" : "=r"(mask) : "r"(index), "r"(bound) : "cc");
	return index & mask;
}

static __always_inline unsigned long thread_flags(void)
{
	return READ_ONCE(current_thread_info()->flags);
}

static __always_inline u32 audit_arch_of(void)
{
	return (current_thread_info()->status & THREAD_STATUS_COMPAT) ? AUDIT_ARCH_I386 : AUDIT_ARCH_X86_64;
}

/*
 * The tracer's system-call stop: SIGTRAP, with 0x80 added when the tracer
 * asked to tell these stops from real SIGTRAPs. A signal the tracer gives
 * back when it resumes the task is sent to the task itself.
 */
static void ptrace_report_syscall(void)
{
	unsigned int ptrace = current->ptrace;

	if (!(ptrace & PT_PTRACED))
		return;
	ptrace_notify(SIGTRAP | ((ptrace & PT_TRACESYSGOOD) ? 0x80 : 0));
	if (current->exit_code) {
		send_sig(current->exit_code, current, 1);
		current->exit_code = 0;
	}
}

/*
 * The entry stop. Non-zero when the call must not run: SIGKILL came while
 * the task was stopped for its tracer.
 */
extern "C" int tracehook_report_syscall_entry(struct pt_regs *regs)
{
	(void)regs;
	ptrace_report_syscall();
	return fatal_signal_pending(current);
}

/*
 * The exit stop; when the tracer single-steps the task, the trap it would
 * have had after the SYSCALL instruction (which clears TF on the way in)
 * instead.
 */
extern "C" void tracehook_report_syscall_exit(struct pt_regs *regs, int step)
{
	if (step) {
		siginfo_t info;

		user_single_step_siginfo(current, regs, &info);
		force_sig_info(SIGTRAP, &info, current);
		return;
	}
	ptrace_report_syscall();
}

/* The audit context's view of the call: its number and first four arguments, then its result. */
static void do_audit_syscall_entry(struct pt_regs *regs)
{
	if (audit_arch_of() == AUDIT_ARCH_X86_64)
		__audit_syscall_entry((int)regs->orig_ax, regs->di, regs->si, regs->dx, regs->r10);
	else
		__audit_syscall_entry((int)regs->orig_ax, (u32)regs->bx, (u32)regs->cx, (u32)regs->dx,
				      (u32)regs->si);
}

static void do_audit_syscall_exit(struct pt_regs *regs)
{
	long ret = audit_arch_of() == AUDIT_ARCH_X86_64 ? (long)regs->ax : (long)(int)regs->ax;

	__audit_syscall_exit(!IS_ERR_VALUE((unsigned long)ret), ret);
}

extern "C" long syscall_trace_enter(struct pt_regs *regs)
{
	/* One reading decides both the stop and the emulation. */
	unsigned long work = thread_flags();

	if ((work & (_TIF_SYSCALL_EMU | _TIF_SYSCALL_TRACE)) && (current->ptrace & PT_PTRACED)) {
		if (tracehook_report_syscall_entry(regs))
			return -1;
	}
	/* Emulation: the tracer did the call's work at the entry stop. */
	if (work & _TIF_SYSCALL_EMU)
		return -1;

	/* After the tracer's stop, so that the filter sees what the tracer changed. */
	if ((work & _TIF_SECCOMP) && __secure_computing(nullptr) == -1)
		return -1;

	/* After seccomp: a refused call is not reported as entered. */
	if (unlikely(work & _TIF_SYSCALL_TRACEPOINT))
		trace_sys_enter(regs, (long)regs->orig_ax);
	if (unlikely(work & _TIF_SYSCALL_AUDIT))
		do_audit_syscall_entry(regs);
	return (long)regs->orig_ax;
}

extern "C" void syscall_slow_exit_work(struct pt_regs *regs, u32 cached_flags)
{
	if (cached_flags & _TIF_SYSCALL_AUDIT)
		do_audit_syscall_exit(regs);
	if (cached_flags & _TIF_SYSCALL_TRACEPOINT)
		trace_sys_exit(regs, (long)regs->ax);

	/* Under emulation the step trap comes after the next instruction instead. */
	int step = (cached_flags & (_TIF_SINGLESTEP | _TIF_SYSCALL_EMU)) == _TIF_SINGLESTEP;
	if (step || (cached_flags & _TIF_SYSCALL_TRACE))
		tracehook_report_syscall_exit(regs, step);
}

extern "C" void exit_to_usermode_loop(struct pt_regs *regs, u32 cached_flags)
{
	for (;;) {
		local_irq_enable();

		if (cached_flags & RESCHED_WORK)
			schedule();

		/* A signal forced while the sleeping siglock could not be taken. */
		send_forced_sig_info();

		if (cached_flags & _TIF_UPROBE)
			uprobe_notify_resume(regs);

		if (cached_flags & _TIF_SIGPENDING)
			do_signal(regs);

		if (cached_flags & _TIF_NOTIFY_RESUME) {
			clear_thread_flag(TIF_NOTIFY_RESUME);
			if (current->task_works)
				task_work_run();
			mem_cgroup_handle_over_high();
		}

		if (cached_flags & _TIF_USER_RETURN_NOTIFY)
			fire_user_return_notifiers();

		local_irq_disable();
		cached_flags = (u32)thread_flags();
		if (!(cached_flags & EXIT_TO_USER_WORK))
			break;
	}
}

static __always_inline void __prepare_exit_to_usermode(struct pt_regs *regs)
{
	u32 cached_flags = (u32)thread_flags();

	if (unlikely(cached_flags & EXIT_TO_USER_WORK))
		exit_to_usermode_loop(regs, cached_flags);
	/* After the signal work: restarting a call reads the compat bit. */
	current_thread_info()->status &= ~(THREAD_STATUS_COMPAT | THREAD_STATUS_I386_REGS_POKED);
}

extern "C" void prepare_exit_to_usermode(struct pt_regs *regs)
{
	__prepare_exit_to_usermode(regs);
}

/*
 * The exit work of a system call and the pending work before user mode,
 * entered with interrupts off when the one flag test of the exit found any;
 * it ends with the status bits' clearing, which the fast exit does inline.
 */
static noinline void syscall_exit_work(struct pt_regs *regs, u32 cached_flags)
{
	if (cached_flags & SYSCALL_EXIT_WORK) {
		local_irq_enable();
		syscall_slow_exit_work(regs, cached_flags);
		local_irq_disable();
		cached_flags = (u32)thread_flags();
	}
	if (cached_flags & EXIT_TO_USER_WORK)
		exit_to_usermode_loop(regs, cached_flags);
	/* After the signal work: restarting a call reads the compat bit. */
	current_thread_info()->status &= ~(THREAD_STATUS_COMPAT | THREAD_STATUS_I386_REGS_POKED);
	/* The work turned interrupts on and off again: the return to user mode ends that section. */
	trace_irqflags_on();
}

/*
 * Whether a thread's flag word has a bit of mask: one test of the word in
 * memory, a single untorn load (every mask here lies in its low 32 bits).
 */
static __always_inline bool thread_flags_any(const struct thread_info *ti, u32 mask)
{
	bool any;

	asm volatile("testl %2, %1" : "=@ccnz"(any) : "m"(ti->flags), "i"(mask));
	return any;
}

/*
 * The exit of every system call. Interrupts go off first, so one test of
 * the flags covers both the call's own exit work and the pending work
 * before user mode; nothing is called out of line when neither is set.
 * Without work the status bits are cleared here and the answer is false;
 * with work, syscall_exit_work() runs it and clears them itself.
 */
static __always_inline bool syscall_exit_work_pending(struct thread_info *ti)
{
	/*
	 * The raw form: without work the few instructions to the return are
	 * no section for the latency tracers, and the fast path tests nothing
	 * for them (the same at entry, below).
	 */
	raw_local_irq_disable();
	if (likely(!thread_flags_any(ti, SYSCALL_EXIT_WORK | EXIT_TO_USER_WORK))) {
		ti->status &= ~(THREAD_STATUS_COMPAT | THREAD_STATUS_I386_REGS_POKED);
		return false;
	}
	return true;
}

static __always_inline void __syscall_return_slowpath(struct pt_regs *regs, struct thread_info *ti)
{
	if (unlikely(syscall_exit_work_pending(ti)))
		syscall_exit_work(regs, (u32)READ_ONCE(ti->flags));
}

extern "C" void syscall_return_slowpath(struct pt_regs *regs)
{
	__syscall_return_slowpath(regs, current_thread_info());
}

/*
 * The 64-bit table index of a number: the number through the x32 switch's
 * mask, and whether it lies below the switch's bound. The compare that
 * decides the branch also makes the mask that forces the index to 0 on a
 * path the processor predicted past it (index & (index < bound ? ~0 : 0)):
 * the table is never read out of range, not even speculatively. The index
 * stays in rdx: the number is read there before interrupts go on (their
 * site may change rax), and rax is left for the handler, which the thunk
 * takes from it.
 */
static __always_inline bool syscall64_index(unsigned long *nr)
{
	unsigned long index = *nr, mask;

	asm goto("andq %[limit_mask], %[index]\n\t"
		 "cmpq %[bound], %[index]\n\t"
		 "jae %l[out]\n\t"
		 "sbbq %[mask], %[mask]\n\t"
		 "andq %[mask], %[index]"
		 : [index] "+d"(index), [mask] "=&r"(mask)
		 : [limit_mask] "m"(syscall64_limits.mask), [bound] "m"(syscall64_limits.bound)
		 : "cc"
		 : out);
	*nr = index;
	return true;
out:
	return false;
}

/*
 * The frame of do_syscall_64 after a call, found afresh: the entry called it
 * with the stack pointer at the frame, so the frame lies just above the
 * return address and the saved frame pointer. Keeping the argument across
 * the handler instead would cost a callee-saved register's save and
 * restore, for registers the entry reloads from the frame anyway.
 */
#define SYSCALL64_FRAME_OFFSET (2 * sizeof(unsigned long))

static __always_inline struct pt_regs *syscall64_frame(void)
{
	struct pt_regs *regs;

	/* Computed at the use, never kept across a call. */
	asm volatile("leaq %c2(%1), %0"
		     : "=r"(regs)
		     : "r"(__builtin_frame_address(0)), "i"(SYSCALL64_FRAME_OFFSET));
	return regs;
}

/*
 * The 64-bit dispatch: the entry work behind one flag test, then the call
 * through the table (an out-of-range number leaves -ENOSYS in ax).
 */
extern "C" void do_syscall_64(struct pt_regs *regs)
{
	unsigned long nr = regs->orig_ax;

	/* Interrupts were on in user mode, so no section is open: the raw form. */
	raw_local_irq_enable();
	if (unlikely(thread_flags_any(current_thread_info(), SYSCALL_ENTRY_WORK)))
		nr = (unsigned long)syscall_trace_enter(syscall64_frame());

	if (likely(syscall64_index(&nr))) {
		/* The arguments addressed from the frame pointer as well: no copy of it to keep. */
		const struct pt_regs *args = (const struct pt_regs *)((char *)__builtin_frame_address(0) +
								      SYSCALL64_FRAME_OFFSET);
		unsigned long ret = (unsigned long)sys_call_table[nr](args->di, args->si, args->dx, args->r10,
								      args->r8, args->r9);
		/* The result into the frame's ax. */
		asm volatile("movq %0, %c2(%1)"
			     :
			     : "r"(ret), "r"(__builtin_frame_address(0)),
			       "i"(SYSCALL64_FRAME_OFFSET + offsetof(struct pt_regs, ax))
			     : "memory");
	}
	/*
	 * The running task read afresh: one load, where keeping it across the
	 * call would cost a callee-saved register's save and restore.
	 */
	struct thread_info *ti = reinterpret_cast<struct thread_info *>(this_cpu_read(current_task));
	if (unlikely(syscall_exit_work_pending(ti)))
		syscall_exit_work(syscall64_frame(), (u32)READ_ONCE(ti->flags));
}

/* The i386 dispatch; interrupts on. */
static __always_inline void do_syscall_32_irqs_on(struct pt_regs *regs)
{
	struct thread_info *ti = current_thread_info();
	unsigned long nr = (u32)regs->orig_ax;

	ti->status |= THREAD_STATUS_COMPAT;
	if (unlikely(thread_flags() & SYSCALL_ENTRY_WORK))
		nr = (u32)syscall_trace_enter(regs);

	if (likely(nr < NR_syscalls_ia32)) {
		nr = syscall_index_nospec(nr, NR_syscalls_ia32);
		regs->ax = (unsigned long)ia32_sys_call_table[nr]((u32)regs->bx, (u32)regs->cx, (u32)regs->dx,
								  (u32)regs->si, (u32)regs->di, (u32)regs->bp);
	}
	__syscall_return_slowpath(regs, ti);
}

extern "C" void do_int80_syscall_32(struct pt_regs *regs)
{
	raw_local_irq_enable();
	do_syscall_32_irqs_on(regs);
}

extern "C" int do_fast_syscall_32(struct pt_regs *regs)
{
	unsigned long landing = vdso32_int80_landing_pad(current);

	regs->ip = landing;
	raw_local_irq_enable();

	/* The sixth argument is the word at the user's stack pointer. */
	u32 arg6;
	if (unlikely(get_user(arg6, (const u32 __user *)(unsigned long)(u32)regs->sp))) {
		local_irq_disable();
		regs->ax = (unsigned long)-EFAULT;
		prepare_exit_to_usermode(regs);
		trace_irqflags_on();
		return 0;
	}
	regs->bp = (regs->bp & ~0xffffffffUL) | arg6;

	do_syscall_32_irqs_on(regs);

	return regs->cs == __USER32_CS && regs->ss == __USER_DS && regs->ip == landing &&
	       !(regs->flags & (X86_EFLAGS_TF | X86_EFLAGS_RF));
}
