/*
 * C handlers of the processor exceptions and the set-up of the exception
 * gates. Each handler chooses between an exception-table fix-up of the
 * faulting kernel instruction, an oops, or (for user mode) a signal to the
 * task.
 */
#include <varno/trace_events_mpx.h>
#include <varno/ftrace.h>
#include <varno/kprobes.h>
#include <varno/mm_fault.h>
#include <asm/text-patching.h>
#include <varno/bug.h>
#include <varno/init.h>
#include <varno/kdebug.h>
#include <varno/kernel.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <asm/x86_init.h>
#include <asm/desc.h>
#include <asm/extable.h>
#include <asm/fixmap.h>
#include <asm/irqflags.h>
#include <asm/kdebug.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/special_insns.h>
#include <asm/traps.h>
#include <asm/fpu/internal.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/ptrace.h>
#include <varno/ratelimit.h>
#include <asm/signal.h>
#include <asm/entry_common.h>
#include <asm/espfix.h>
#include <asm/mpx.h>
#include <asm/fpu/types.h>
#include <asm/fpu/xstate.h>
#include <varno/err.h>
#include <varno/slab.h>
#include <varno/uprobes.h>

#define X86_EFLAGS_TF 0x100UL
#define DR6_RESERVED  0xffff0ff0UL
#define DR_STEP       0x4000
#define DR_TRAP_BITS  0xf

extern "C" {
extern char init_thread_union[];
/* Vectors not available to interrupt allocation. */
unsigned long used_vectors[NR_VECTORS / (8 * sizeof(unsigned long))];
}

/* The entry code shifts IST slots of cpu_tss by these numbers. */
static_assert(__builtin_offsetof(struct tss_struct, x86_tss.ist) == 36);
static_assert(EXCEPTION_STKSZ == 4096 && DEBUG_STACK == 3);

namespace {

/* The trap the task's oops report (and, from user mode, its signal) is about. */
inline void record_trap(long error_code, int trapnr)
{
	current->thread.error_code = (unsigned long)error_code;
	current->thread.trap_nr = (unsigned long)trapnr;
}

/* The si_code of a debug trap, from what DR6 says hit. */
static int debug_si_code(unsigned long dr6)
{
	if (dr6 & DR_STEP)
		return TRAP_TRACE;
	if (dr6 & DR_TRAP_BITS)
		return TRAP_HWBKPT;
	return TRAP_BRKPT;
}

DEFINE_RATELIMIT_STATE(do_trap_ratelimit, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
DEFINE_RATELIMIT_STATE(gp_ratelimit, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

/* The log line of a user-mode fault, for a task that will die of it. */
void report_user_trap(struct ratelimit_state *rs, const char *what, int signr, struct pt_regs *regs,
		      long error_code)
{
	struct task_struct *tsk = current;

	if (!show_unhandled_signals || !unhandled_signal(tsk, signr) || !__ratelimit(rs))
		return;
	printk(KERN_INFO "traps: %s[%d] %s ip:%lx sp:%lx error:%lx", tsk->comm, tsk->pid, what, regs->ip,
	       regs->sp, (unsigned long)error_code);
	print_vma_addr(KERN_CONT " in ", regs->ip);
	printk(KERN_CONT "\n");
}

inline void cond_local_irq_enable(struct pt_regs *regs)
{
	if (regs->flags & X86_EFLAGS_IF)
		local_irq_enable();
}

inline void cond_local_irq_disable(struct pt_regs *regs)
{
	if (regs->flags & X86_EFLAGS_IF)
		local_irq_disable();
}

void set_bit_in(unsigned long *map, unsigned int nr)
{
	map[nr / (8 * sizeof(long))] |= 1UL << (nr % (8 * sizeof(long)));
}

/*
 * The unformatted warnings plant ud2 with a bug record: the report is made
 * from the record and execution steps over the two bytes. A BUG stays for
 * die(), which reports it.
 */
bool fixup_warning(struct pt_regs *regs, int trapnr)
{
	if (trapnr != X86_TRAP_UD)
		return false;
	const struct bug_entry *bug = find_bug(regs->ip);
	if (!bug || !(bug->flags & BUGFLAG_WARNING))
		return false;
	if (report_bug(regs->ip, regs) != BUG_TRAP_TYPE_WARN)
		return false;
	regs->ip += 2; /* length of ud2 */
	return true;
}

/* The kernel-mode half of do_trap: 0 when handled (fixed up or died), -1 for user mode. */
int do_trap_no_signal(int trapnr, const char *str, struct pt_regs *regs, long error_code)
{
	if (user_mode(regs))
		return -1;
	if (fixup_exception(regs, trapnr))
		return 0;
	if (fixup_warning(regs, trapnr))
		return 0;
	record_trap(error_code, trapnr);
	die(str, regs, error_code);
	return 0;
}

} // namespace

extern "C" {

void do_trap(int trapnr, int signr, const char *str, struct pt_regs *regs, long error_code,
	     struct siginfo *info)
{
	char what[64];

	if (!do_trap_no_signal(trapnr, str, regs, error_code))
		return;
	record_trap(error_code, trapnr);
	snprintf(what, sizeof(what), "trap %s", str);
	report_user_trap(&do_trap_ratelimit, what, signr, regs, error_code);
	force_sig_info(signr, info ? info : SEND_SIG_PRIV, current);
}

void do_error_trap(struct pt_regs *regs, long error_code, const char *str, unsigned long trapnr,
		   int signr)
{
	if (notify_die(DIE_TRAP, str, regs, error_code, (int)trapnr, signr) == NOTIFIER_RESULT_STOP)
		return;
	cond_local_irq_enable(regs);

	struct siginfo info;
	struct siginfo *infop = nullptr;
	int code = trapnr == X86_TRAP_DE ? FPE_INTDIV :
		   trapnr == X86_TRAP_UD ? ILL_ILLOPN :
		   trapnr == X86_TRAP_AC ? BUS_ADRALN : 0;
	if (code) {
		memset(&info, 0, sizeof(info));
		info.si_signo = signr;
		info.si_code = code;
		/* A stepped copy's fault is reported at the probed instruction. */
		info.si_addr = trapnr == X86_TRAP_AC ? nullptr : (void *)uprobe_get_trap_addr(regs);
		infop = &info;
	}
	do_trap((int)trapnr, signr, str, regs, error_code, infop);
}

#define DO_ERROR(trapnr, signr, str, name)                                   \
	void do_##name(struct pt_regs *regs, long error_code)                \
	{                                                                    \
		do_error_trap(regs, error_code, str, trapnr, signr);         \
	}

DO_ERROR(X86_TRAP_DE, SIGFPE, "divide error", divide_error)
DO_ERROR(X86_TRAP_OF, SIGSEGV, "overflow", overflow)
DO_ERROR(X86_TRAP_UD, SIGILL, "invalid opcode", invalid_op)
DO_ERROR(X86_TRAP_OLD_MF, SIGFPE, "coprocessor segment overrun", coprocessor_segment_overrun)
DO_ERROR(X86_TRAP_TS, SIGSEGV, "invalid TSS", invalid_TSS)
DO_ERROR(X86_TRAP_NP, SIGBUS, "segment not present", segment_not_present)
DO_ERROR(X86_TRAP_SS, SIGBUS, "stack segment", stack_segment)
DO_ERROR(X86_TRAP_AC, SIGBUS, "alignment check", alignment_check)

void do_bounds(struct pt_regs *regs, long error_code)
{
	if (notify_die(DIE_TRAP, "bounds", regs, error_code, X86_TRAP_BR, SIGSEGV) ==
	    NOTIFIER_RESULT_STOP)
		return;
	cond_local_irq_enable(regs);
	if (!user_mode(regs))
		die("bounds", regs, error_code);

	const struct mpx_bndcsr *bndcsr = nullptr;
	if (cpu_feature_enabled(X86_FEATURE_MPX))
		bndcsr = (const struct mpx_bndcsr *)get_xsave_field_ptr(XFEATURE_MASK_BNDCSR);
	if (!bndcsr) {
		/* A BOUND instruction, or MPX off: no bounds state to look at. */
		do_trap(X86_TRAP_BR, SIGSEGV, "bounds", regs, error_code, nullptr);
		return;
	}
	trace_bounds_exception_mpx(bndcsr);
	switch (bndcsr->bndstatus & MPX_BNDSTA_ERROR_CODE) {
	case MPX_BNDSTA_BAD_BD:
		/* A missing bounds table: the kernel maps one if it manages the tables. */
		if (mpx_handle_bd_fault())
			do_trap(X86_TRAP_BR, SIGSEGV, "bounds", regs, error_code, nullptr);
		return;
	case MPX_BNDSTA_BOUND_RANGE: {
		struct siginfo *info = mpx_generate_siginfo(regs);

		if (IS_ERR(info)) {
			do_trap(X86_TRAP_BR, SIGSEGV, "bounds", regs, error_code, nullptr);
			return;
		}
		do_trap(X86_TRAP_BR, SIGSEGV, "bounds", regs, error_code, info);
		kfree(info);
		return;
	}
	case 0:
		do_trap(X86_TRAP_BR, SIGSEGV, "bounds", regs, error_code, nullptr);
		return;
	default:
		die("bounds", regs, error_code);
	}
}

void do_general_protection(struct pt_regs *regs, long error_code)
{
	cond_local_irq_enable(regs);

	if (!user_mode(regs)) {
		if (fixup_exception(regs, X86_TRAP_GP))
			return;
		record_trap(error_code, X86_TRAP_GP);
		if (notify_die(DIE_GPF, "general protection fault", regs, error_code, X86_TRAP_GP,
			       SIGSEGV) != NOTIFIER_RESULT_STOP)
			die("general protection fault", regs, error_code);
		return;
	}
	record_trap(error_code, X86_TRAP_GP);
	report_user_trap(&gp_ratelimit, "general protection", SIGSEGV, regs, error_code);
	force_sig(SIGSEGV, current);
}

void math_error(struct pt_regs *regs, int error_code, int trapnr)
{
	const char *str = trapnr == X86_TRAP_MF ? "fpu exception" : "simd exception";

	if (notify_die(DIE_TRAP, str, regs, error_code, trapnr, SIGFPE) == NOTIFIER_RESULT_STOP)
		return;
	cond_local_irq_enable(regs);
	if (!user_mode(regs)) {
		if (!fixup_exception(regs, trapnr)) {
			record_trap(error_code, trapnr);
			die(str, regs, error_code);
		}
		return;
	}
	struct fpu *fpu = &current->thread.fpu;
	struct siginfo info;

	fpu__save(fpu);
	record_trap(error_code, trapnr);
	memset(&info, 0, sizeof(info));
	info.si_signo = SIGFPE;
	/* A stepped copy's exception is reported at the probed instruction. */
	info.si_addr = (void *)uprobe_get_trap_addr(regs);
	info.si_code = fpu__exception_code(fpu, trapnr);
	/* A spurious exception: nothing to report. */
	if (!info.si_code)
		return;
	force_sig_info(SIGFPE, &info, current);
}

void do_coprocessor_error(struct pt_regs *regs, long error_code)
{
	math_error(regs, (int)error_code, X86_TRAP_MF);
}

void do_simd_coprocessor_error(struct pt_regs *regs, long error_code)
{
	math_error(regs, (int)error_code, X86_TRAP_XF);
}

void do_spurious_interrupt_bug(struct pt_regs *regs, long error_code)
{
	cond_local_irq_enable(regs);
}

/* First FPU use of a time slice under lazy switching: load the task's state. */
void do_device_not_available(struct pt_regs *regs, long error_code)
{
	fpu__restore(&current->thread.fpu);
}

void ist_enter(struct pt_regs *regs)
{
	if (!user_mode(regs))
		rcu_nmi_enter();
	preempt_count_add(1);
}

void ist_exit(struct pt_regs *regs)
{
	preempt_count_sub(1);
	if (!user_mode(regs))
		rcu_nmi_exit();
}

void ist_begin_non_atomic(struct pt_regs *regs)
{
	BUG_ON(!user_mode(regs));
	/* The handler must already run on the task stack (sync_regs moved it there). */
	unsigned long sp;
	asm volatile("mov %%rsp, %0" : "=r"(sp));
	BUG_ON((unsigned long)task_stack_page(current) + THREAD_SIZE - sp > THREAD_SIZE - 1);
	preempt_count_sub(1);
}

void ist_end_non_atomic(void)
{
	preempt_count_add(1);
}

void do_int3(struct pt_regs *regs, long error_code)
{
	/* A processor that ran into a function-entry site being patched skips it. */
	if (ftrace_int3_handler(regs))
		return;
	/* A processor that ran into a site being patched goes on at the patcher's handler. */
	if (poke_int3_handler(regs))
		return;
	ist_enter(regs);
	if (kprobe_int3_handler(regs))
		goto exit;
	if (notify_die(DIE_INT3, "int3", regs, error_code, X86_TRAP_BP, SIGTRAP) !=
	    NOTIFIER_RESULT_STOP) {
		this_cpu_inc(debug_stack_usage);
		preempt_disable();
		cond_local_irq_enable(regs);
		do_trap(X86_TRAP_BP, SIGTRAP, "int3", regs, error_code, nullptr);
		cond_local_irq_disable(regs);
		preempt_enable_no_resched();
		this_cpu_dec(debug_stack_usage);
	}
exit:
	ist_exit(regs);
}

void do_debug(struct pt_regs *regs, long error_code)
{
	unsigned long dr6;
	bool user_icebp;

	ist_enter(regs);
	asm volatile("mov %%db6, %0" : "=r"(dr6));
	asm volatile("mov %0, %%db6" : : "r"(0UL));
	dr6 &= ~DR6_RESERVED;
	/* The processor cleared BTF: block stepping must be asked for again. */
	clear_tsk_thread_flag(current, TIF_BLOCKSTEP);

	/*
	 * SYSENTER keeps the caller's trap flag: the kernel single-steps
	 * through the SYSENTER entry until it clears the flag. Those steps
	 * are nobody's.
	 */
	if (!user_mode(regs) && (dr6 & DR_STEP) && regs->ip >= (unsigned long)entry_SYSENTER_compat &&
	    regs->ip < (unsigned long)__end_entry_SYSENTER_compat) {
		dr6 &= ~DR_STEP;
		if (!dr6)
			goto exit;
	}
	/* The step of a probed instruction's copy is kprobes' own. */
	if (!user_mode(regs) && (dr6 & DR_STEP) && kprobe_debug_handler(regs)) {
		dr6 &= ~DR_STEP;
		if (!dr6)
			goto exit;
	}
	/* What the debugger reads as DR6. */
	current->thread.debugreg6 = dr6;

	/* INT1 (ICEBP) from user mode: nothing in DR6, still a trap for the task. */
	user_icebp = !dr6 && user_mode(regs);

	/* The breakpoint handler consumes its slots' hits from this copy of DR6. */
	if (notify_die(DIE_DEBUG, "debug", regs, (long)&dr6, X86_TRAP_DB, SIGTRAP) ==
	    NOTIFIER_RESULT_STOP)
		goto exit;

	this_cpu_inc(debug_stack_usage);
	preempt_disable();
	cond_local_irq_enable(regs);
	/*
	 * From here on the status is the task's: the breakpoint handler took
	 * the hits of kernel events out of it and left those of ptrace's
	 * breakpoints, which must stop the tracee.
	 */
	dr6 = current->thread.debugreg6;
	if (!user_mode(regs) && (dr6 & DR_STEP)) {
		/* A kernel single step nobody asked for: stop stepping, report it on the way out. */
		WARN_ON_ONCE(1);
		dr6 &= ~DR_STEP;
		current->thread.debugreg6 = dr6;
		set_tsk_thread_flag(current, TIF_SINGLESTEP);
		regs->flags &= ~X86_EFLAGS_TF;
	}
	if (user_mode(regs) && ((dr6 & (DR_STEP | DR_TRAP_BITS)) || user_icebp))
		send_sigtrap(current, regs, (int)error_code, debug_si_code(dr6));
	cond_local_irq_disable(regs);
	preempt_enable_no_resched();
	this_cpu_dec(debug_stack_usage);
exit:
	ist_exit(regs);
}

void handle_stack_overflow(const char *message, struct pt_regs *regs, unsigned long fault_address)
{
	unsigned long base = (unsigned long)task_stack_page(current);

	printk(KERN_EMERG "BUG: stack guard page was hit at %p (stack is %p..%p)\n",
	       (void *)fault_address, (void *)base, (void *)(base + THREAD_SIZE - 1));
	die(message, regs, 0);
	panic("%s", message);
}

void df_debug(struct pt_regs *regs, long error_code)
{
	printk(KERN_EMERG "PANIC: double fault, error_code: 0x%lx\n", error_code);
	show_regs(regs);
	panic("Machine halted.");
}

void do_double_fault(struct pt_regs *regs, long error_code)
{
	/*
	 * The IRET from an espfix stack faulted: the processor could not push
	 * the fault's frame on that read-only stack. Replay it as a general
	 * protection fault of the user task: the IRET frame goes back to the
	 * task's user frame, and this exception returns into the #GP entry
	 * with that frame under it (orig_ax standing for the lost error code).
	 */
	if (((long)regs->sp >> PGDIR_SHIFT) == (long)(ESPFIX_PGD_ENTRY - PTRS_PER_PGD) &&
	    regs->cs == __KERNEL_CS && regs->ip == (unsigned long)native_irq_return_iret) {
		struct pt_regs *normal = task_pt_regs(current);

		memmove(&normal->ip, (void *)regs->sp, 5 * 8);
		normal->orig_ax = 0;
		regs->ip = (unsigned long)general_protection;
		regs->sp = (unsigned long)&normal->orig_ax;
		return;
	}

	ist_enter(regs);
	notify_die(DIE_TRAP, "double fault", regs, error_code, X86_TRAP_DF, SIGSEGV);
	record_trap(error_code, X86_TRAP_DF);

	/* A fault in the page below the task's stack: the stack ran into its guard page. */
	unsigned long cr2 = read_cr2();
	if ((unsigned long)task_stack_page(current) - 1 - cr2 < PAGE_SIZE)
		handle_stack_overflow("kernel stack overflow (double-fault)", regs, cr2);
	df_debug(regs, error_code);
}

/*
 * A paranoid exception from user mode continues on the task stack: its frame
 * moves from the exception stack to the top of the task's kernel stack.
 */
struct pt_regs *sync_regs(struct pt_regs *eregs)
{
	struct pt_regs *regs = task_pt_regs(current);

	if (regs != eregs)
		*regs = *eregs;
	return regs;
}

/*
 * The IRET back to user mode faulted: rebuild the frame the IRET was using
 * at the top of the task stack, so the fault is handled as the task's own.
 */
struct pt_regs *fixup_bad_iret(struct pt_regs *bad)
{
	struct bad_iret_stack {
		void *error_entry_ret;
		struct pt_regs regs;
	};
	auto *fixed = (struct bad_iret_stack *)current->thread.sp0 - 1;
	auto *old = (struct bad_iret_stack *)((unsigned long)bad - sizeof(void *));

	memmove(&fixed->regs.ip, (void *)bad->sp, 5 * 8);
	memmove(fixed, old, __builtin_offsetof(struct bad_iret_stack, regs.ip));
	BUG_ON(!user_mode(&fixed->regs));
	return &fixed->regs;
}

/* Breakpoint and debug exceptions work before the exception stacks exist. */
void __init early_trap_init(void)
{
	set_intr_gate_ist(X86_TRAP_DB, (const void *)debug, 0);
	set_system_intr_gate_ist(X86_TRAP_BP, (const void *)int3, 0);
	load_idt(&idt_descr);
}

void __init early_trap_pf_init(void)
{
	set_intr_gate(X86_TRAP_PF, (const void *)page_fault);
	set_trace_intr_gate(X86_TRAP_PF, (const void *)trace_page_fault);
}

void __init trap_init(void)
{
	set_intr_gate(X86_TRAP_DE, (const void *)divide_error);
	set_intr_gate_ist(X86_TRAP_NMI, (const void *)nmi, NMI_STACK);
	set_system_intr_gate(X86_TRAP_OF, (const void *)overflow);
	set_intr_gate(X86_TRAP_BR, (const void *)bounds);
	set_intr_gate(X86_TRAP_UD, (const void *)invalid_op);
	set_intr_gate(X86_TRAP_NM, (const void *)device_not_available);
	set_intr_gate_ist(X86_TRAP_DF, (const void *)double_fault, DOUBLEFAULT_STACK);
	set_intr_gate(X86_TRAP_OLD_MF, (const void *)coprocessor_segment_overrun);
	set_intr_gate(X86_TRAP_TS, (const void *)invalid_TSS);
	set_intr_gate(X86_TRAP_NP, (const void *)segment_not_present);
	set_intr_gate(X86_TRAP_SS, (const void *)stack_segment);
	set_intr_gate(X86_TRAP_GP, (const void *)general_protection);
	set_intr_gate(X86_TRAP_SPURIOUS, (const void *)spurious_interrupt_bug);
	set_intr_gate(X86_TRAP_MF, (const void *)coprocessor_error);
	set_intr_gate(X86_TRAP_AC, (const void *)alignment_check);
	set_intr_gate_ist(X86_TRAP_MC, (const void *)machine_check, MCE_STACK);
	set_intr_gate(X86_TRAP_XF, (const void *)simd_coprocessor_error);

	for (unsigned int i = 0; i < FIRST_EXTERNAL_VECTOR; i++)
		set_bit_in(used_vectors, i);

	/* The i386 system-call gate, open to user mode. */
	set_system_intr_gate(IA32_SYSCALL_VECTOR, (const void *)entry_INT80_compat);
	set_bit_in(used_vectors, IA32_SYSCALL_VECTOR);

	/* The CPU reaches the table only through a read-only alias. */
	__set_fixmap(FIX_RO_IDT, __pa_symbol(idt_table), PAGE_KERNEL_RO);
	idt_descr.address = fix_to_virt(FIX_RO_IDT);
	load_idt(&idt_descr);

	cpu_init();

	/* The exception stacks exist now. */
	set_intr_gate_ist(X86_TRAP_DB, (const void *)debug, DEBUG_STACK);
	set_system_intr_gate_ist(X86_TRAP_BP, (const void *)int3, DEBUG_STACK);

	x86_init.irqs.trap_init();

	memcpy(debug_idt_table, idt_table, sizeof(struct gate_desc) * NR_VECTORS);
	set_nmi_gate(X86_TRAP_DB, (const void *)debug);
	set_nmi_gate(X86_TRAP_BP, (const void *)int3);
}

} // extern "C"

/* On the way of a probe hit: never probed. */
NOKPROBE_SYMBOL(do_int3);
NOKPROBE_SYMBOL(do_debug);
NOKPROBE_SYMBOL(ist_enter);
NOKPROBE_SYMBOL(ist_exit);
NOKPROBE_SYMBOL(do_device_not_available);
NOKPROBE_SYMBOL(fixup_bad_iret);
NOKPROBE_SYMBOL(sync_regs);
NOKPROBE_SYMBOL(do_general_protection);
NOKPROBE_SYMBOL(do_trap);
