/*
 * Task state common to all x86 tasks (fork's duplication, exit, the rare
 * per-flag work of the task switch, TSC access, wait channels) and the
 * processor's idle routines with their notifier chain.
 */
#define pr_fmt(fmt) "process: " fmt

#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <varno/slab.h>
#include <varno/init.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/notifier.h>
#include <varno/cpumask.h>
#include <varno/irqflags.h>
#include <varno/uaccess.h>
#include <varno/bitmap.h>
#include <varno/bitops.h>
#include <varno/tick.h>
#include <asm/mwait.h>
#include <asm/processor.h>
#include <asm/tsc.h>
#include <asm/switch_to.h>
#include <asm/idle.h>
#include <asm/smp.h>
#include <asm/msr.h>
#include <asm/cpufeature.h>
#include <asm/tlbflush.h>
#include <asm/apic.h>
#include <asm/nmi.h>
#include <asm/special_insns.h>
#include <asm/fpu/internal.h>
#include "process_plan.h"
#include <asm/tls.h>
#include <asm/hw_breakpoint.h>
#include <varno/sched/mm.h>
#include <asm/msr-index.h>
#include <asm/mce.h>
#include <varno/trace_events_power.h>

#define DEBUGCTLMSR_BTF      (1UL << 1) /* single-step on branches */
#define K8_INTP_C1E_ACTIVE_MASK  0x18000000

/* Fork, exit and reaping. */

/*
 * The task structure is copied a quadword at a time with one string move:
 * several kilobytes, aligned, on every fork.
 */
static inline void copy_task_words(void *dst, const void *src, size_t bytes)
{
	size_t words = bytes / 8;

	asm volatile("rep movsq" : "+D"(dst), "+S"(src), "+c"(words) : : "memory");
	if (bytes % 8)
		memcpy(dst, src, bytes % 8);
}

extern "C" int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src)
{
	copy_task_words(dst, src, (size_t)arch_task_struct_size);
	return fpu__copy(&dst->thread.fpu, &src->thread.fpu);
}

extern "C" void exit_thread(struct task_struct *tsk)
{
	struct thread_struct *t = &tsk->thread;
	unsigned long *bp = t->io_bitmap_ptr;

	if (bp) {
		if (tsk == current) {
			PreemptGuard guard;
			struct tss_struct *tss = &per_cpu(cpu_tss, smp_processor_id());

			t->io_bitmap_ptr = nullptr;
			clear_thread_flag(TIF_IO_BITMAP);
			/* Deny again every port this task had opened. */
			memset(tss->io_bitmap, 0xff, t->io_bitmap_max);
			t->io_bitmap_max = 0;
		} else {
			/*
			 * A child that fork gave up on never ran: its copy goes, while
			 * the forking task keeps its own flag and this processor's
			 * bitmap, which are the forking task's ports.
			 */
			t->io_bitmap_ptr = nullptr;
			clear_tsk_thread_flag(tsk, TIF_IO_BITMAP);
			t->io_bitmap_max = 0;
		}
		kfree(bp);
	}
	flush_ptrace_hw_breakpoint(tsk);
	fpu__drop(&t->fpu);
}

extern "C" void release_thread(struct task_struct *dead_task)
{
	struct mm_struct *mm = dead_task->mm;

	/* The address space frees its LDT before its last task is reaped. */
	if (mm && mm->context.ldt) {
		pr_warn("WARNING: dead process %s still has LDT? <%p/%d>\n", dead_task->comm,
			mm->context.ldt->entries, mm->context.ldt->size);
		BUG();
	}
}

/* The rare per-flag work of a switch, kept out of its common path. */
extern "C" void __switch_to_xtra(struct task_struct *prev_p, struct task_struct *next_p,
				 struct tss_struct *tss)
{
	struct thread_struct *prev = &prev_p->thread;
	struct thread_struct *next = &next_p->thread;
	unsigned long prevf = task_thread_info(prev_p)->flags;
	unsigned long nextf = task_thread_info(next_p)->flags;

	if ((prevf ^ nextf) & _TIF_BLOCKSTEP) {
		u64 debugctl = native_read_msr(MSR_IA32_DEBUGCTLMSR);

		debugctl &= ~DEBUGCTLMSR_BTF;
		if (nextf & _TIF_BLOCKSTEP)
			debugctl |= DEBUGCTLMSR_BTF;
		wrmsrl(MSR_IA32_DEBUGCTLMSR, debugctl);
	}

	if ((prevf ^ nextf) & _TIF_NOTSC) {
		if (nextf & _TIF_NOTSC)
			cr4_set_bits(X86_CR4_TSD);
		else
			cr4_clear_bits(X86_CR4_TSD);
	}

	if ((prevf | nextf) & _TIF_IO_BITMAP) {
		struct io_bitmap_plan plan = plan_io_bitmap(prevf & _TIF_IO_BITMAP, prev->io_bitmap_max,
							    nextf & _TIF_IO_BITMAP, next->io_bitmap_max);

		if (plan.copy_bytes)
			memcpy(tss->io_bitmap, next->io_bitmap_ptr, plan.copy_bytes);
		if (plan.deny_bytes)
			memset(tss->io_bitmap, 0xff, plan.deny_bytes);
	}

	/* The notifiers are per processor: the next task to return to user mode runs them. */
	if (prevf & _TIF_USER_RETURN_NOTIFY) {
		clear_tsk_thread_flag(prev_p, TIF_USER_RETURN_NOTIFY);
		set_tsk_thread_flag(next_p, TIF_USER_RETURN_NOTIFY);
	}
}

/* User reads of the time-stamp counter. */

extern "C" void disable_TSC(void)
{
	PreemptGuard guard;

	if (!test_and_set_thread_flag(TIF_NOTSC))
		cr4_set_bits(X86_CR4_TSD);
}

static void enable_TSC(void)
{
	PreemptGuard guard;

	if (test_and_clear_thread_flag(TIF_NOTSC))
		cr4_clear_bits(X86_CR4_TSD);
}

extern "C" int get_tsc_mode(unsigned long adr)
{
	unsigned int val = test_thread_flag(TIF_NOTSC) ? PR_TSC_SIGSEGV : PR_TSC_ENABLE;

	return put_user(val, (unsigned int __user *)adr) ? -EFAULT : 0;
}

extern "C" int set_tsc_mode(unsigned int val)
{
	if (val == PR_TSC_SIGSEGV)
		disable_TSC();
	else if (val == PR_TSC_ENABLE)
		enable_TSC();
	else
		return -EINVAL;
	return 0;
}

/* Queries about a switched-out task. */

extern "C" unsigned long thread_saved_pc(struct task_struct *tsk)
{
	return ((const struct inactive_task_frame *)tsk->thread.sp)->ret_addr;
}

/* Pins the task's stack unless it is already being freed (count 0, or no stack left). */
static bool try_get_task_stack(struct task_struct *p)
{
	int v = atomic_read(&p->stack_refcount);

	while (v) {
		int old = atomic_cmpxchg(&p->stack_refcount, v, v + 1);
		if (old == v) {
			if (READ_ONCE(p->stack))
				return true;
			put_task_stack(p);
			return false;
		}
		v = old;
	}
	return false;
}

/*
 * Words of another task's stack are read with plain loads through a
 * volatile pointer: the task may run on another processor meanwhile, and
 * every frame pointer is bounded before it is followed.
 */
static unsigned long read_stack_word(unsigned long addr)
{
	return *(const volatile unsigned long *)addr;
}

extern "C" unsigned long get_wchan(struct task_struct *p)
{
	unsigned long start, bottom, top, sp, fp, ip, ret = 0;
	int count = 0;

	if (!p || p == current || p->state == TASK_RUNNING)
		return 0;
	if (!try_get_task_stack(p))
		return 0;

	start = (unsigned long)task_stack_page(p);
	bottom = start;
	top = start + THREAD_SIZE - 2 * sizeof(unsigned long);

	sp = READ_ONCE(p->thread.sp);
	if (sp < bottom || sp > top)
		goto out;

	fp = read_stack_word(sp + offsetof(struct inactive_task_frame, bp));
	do {
		if (fp < bottom || fp > top)
			goto out;
		ip = read_stack_word(fp + sizeof(unsigned long));
		if (!in_sched_functions(ip)) {
			ret = ip;
			goto out;
		}
		fp = read_stack_word(fp);
	} while (count++ < 16 && p->state != TASK_RUNNING);

out:
	put_task_stack(p);
	return ret;
}

/* Idle routines. */

extern "C" {
void (*x86_idle)(void);
unsigned long boot_option_idle_override = IDLE_NO_OVERRIDE;
bool amd_e400_c1e_detected;
}

static DECLARE_BITMAP(amd_e400_c1e_mask_bits, NR_CPUS);
namespace {
/* Bit 0: this processor is inside the idle notification window. */
DEFINE_PER_CPU(unsigned long, is_idle);
}
static constinit ATOMIC_NOTIFIER_HEAD(idle_notifier);

extern "C" void idle_notifier_register(struct notifier_block *n)
{
	atomic_notifier_chain_register(&idle_notifier, n);
}

extern "C" void idle_notifier_unregister(struct notifier_block *n)
{
	atomic_notifier_chain_unregister(&idle_notifier, n);
}

extern "C" void enter_idle(void)
{
	this_cpu_write(is_idle, 1UL);
	atomic_notifier_call_chain(&idle_notifier, IDLE_START, nullptr);
}

/* One instruction, so an interrupt between test and clear cannot send the notification twice. */
static bool test_and_clear_is_idle(void)
{
	bool was;

	asm volatile("btrq $0, %%gs:%1" : "=@ccc"(was), "+m"(is_idle) : : "memory");
	return was;
}

static void __exit_idle(void)
{
	if (!test_and_clear_is_idle())
		return;
	atomic_notifier_call_chain(&idle_notifier, IDLE_END, nullptr);
}

/* Called from interrupts to signify idle end. */
extern "C" void exit_idle(void)
{
	/* Only the idle task enters the window. */
	if (current->pid)
		return;
	__exit_idle();
}

extern "C" void arch_cpu_idle_prepare(void)
{
	/* Nothing to prepare on this architecture. */
}

extern "C" void arch_cpu_idle_enter(void)
{
	local_touch_nmi();
	enter_idle();
}

extern "C" void arch_cpu_idle_exit(void)
{
	__exit_idle();
}

extern "C" void arch_cpu_idle_dead(void)
{
	play_dead();
}

/* Waits for an interrupt; entered with interrupts off, returns with them on. */
extern "C" void arch_cpu_idle(void)
{
	x86_idle();
}

/*
 * STI and HLT back to back: an interrupt that arrives between them is
 * taken after the HLT, so it still wakes the processor.
 */
extern "C" __cpuidle void default_idle(void)
{
	trace_cpu_idle_rcuidle(1, smp_processor_id());
	safe_halt();
	trace_cpu_idle_rcuidle(PWR_EVENT_EXIT, smp_processor_id());
}

/*
 * The processor waits on a write to the idle task's flag word, so a
 * remote wake-up only has to set need-resched there. With a reschedule
 * already asked for it does not enter the idle state at all, and records
 * no idle event.
 */
extern "C" __cpuidle void mwait_idle(void)
{
	if (!current_set_polling_and_test()) {
		trace_cpu_idle_rcuidle(1, smp_processor_id());
		mwait_flush_monitored_line();
		__monitor(&current_thread_info()->flags, 0, 0);
		if (!need_resched())
			__sti_mwait(0, 0);
		else
			local_irq_enable();
		trace_cpu_idle_rcuidle(PWR_EVENT_EXIT, smp_processor_id());
	} else {
		local_irq_enable();
	}
	clear_thread_flag(TIF_POLLING_NRFLAG);
}

/*
 * AMD processors with C1E stop the local APIC timer in HLT once both cores
 * are halted; such a processor's timer must be broadcast.
 */
static void amd_e400_idle(void)
{
	if (!amd_e400_c1e_detected) {
		u64 val;

		/* A processor (or hypervisor) without the register has no C1E either. */
		if (!rdmsrl_safe(MSR_K8_INT_PENDING_MSG, &val) && (val & K8_INTP_C1E_ACTIVE_MASK)) {
			amd_e400_c1e_detected = true;
			if (!boot_cpu_has(X86_FEATURE_NONSTOP_TSC))
				mark_tsc_unstable("TSC halt in AMD C1E");
			pr_info("System has AMD C1E enabled\n");
		}
	}

	if (!amd_e400_c1e_detected) {
		default_idle();
		return;
	}

	int cpu = smp_processor_id();

	if (!test_and_set_bit(cpu, amd_e400_c1e_mask_bits)) {
		/* C1E stops the local APIC timer: the broadcast device keeps time for it. */
		tick_broadcast_control(TICK_BROADCAST_FORCE);
		pr_info("Switch to broadcast mode on CPU%d\n", cpu);
	}
	tick_broadcast_oneshot_control(TICK_BROADCAST_ENTER);
	default_idle();
	/* Leaving broadcast mode needs interrupts off. */
	local_irq_disable();
	tick_broadcast_oneshot_control(TICK_BROADCAST_EXIT);
	local_irq_enable();
}

extern "C" void init_amd_e400_c1e_mask(void)
{
	if (x86_idle == amd_e400_idle)
		bitmap_zero(amd_e400_c1e_mask_bits, NR_CPUS);
}

extern "C" void amd_e400_remove_cpu(int cpu)
{
	clear_bit(cpu, amd_e400_c1e_mask_bits);
}

static bool prefer_mwait_c1_over_halt(const struct cpuinfo_x86 *c)
{
	if (c->x86_vendor != X86_VENDOR_INTEL)
		return false;
	if (!cpu_has(c, X86_FEATURE_MWAIT) || boot_cpu_has_bug(X86_BUG_MONITOR))
		return false;
	return true;
}

extern "C" void select_idle_routine(const struct cpuinfo_x86 *c)
{
	static bool warned;

	if (boot_option_idle_override == IDLE_POLL && smp_num_siblings > 1 && !warned) {
		warned = true;
		pr_warn("WARNING: polling idle and HT enabled, performance may degrade\n");
	}
	if (x86_idle || boot_option_idle_override == IDLE_POLL)
		return;

	if (boot_cpu_has_bug(X86_BUG_AMD_E400)) {
		pr_info("using AMD E400 aware idle routine\n");
		x86_idle = amd_e400_idle;
	} else if (prefer_mwait_c1_over_halt(c)) {
		pr_info("using mwait in idle threads\n");
		x86_idle = mwait_idle;
	} else {
		x86_idle = default_idle;
	}
}

extern "C" bool xen_set_default_idle(void)
{
	bool ret = x86_idle != nullptr;

	x86_idle = default_idle;
	return ret;
}

extern "C" __noreturn void stop_this_cpu(void *dummy)
{
	local_irq_disable();
	cpumask_clear_cpu(smp_processor_id(), &__cpu_online_mask);
	disable_local_APIC();
	mcheck_cpu_clear(this_cpu_ptr(&cpu_info));
	for (;;)
		native_halt();
}

static int __init idle_setup(char *str)
{
	if (!str)
		return -EINVAL;

	if (!strcmp(str, "poll")) {
		pr_info("using polling idle threads\n");
		boot_option_idle_override = IDLE_POLL;
		cpu_idle_poll_ctrl(true);
	} else if (!strcmp(str, "halt")) {
		/* Fixed before identification can choose anything else. */
		x86_idle = default_idle;
		boot_option_idle_override = IDLE_HALT;
	} else if (!strcmp(str, "nomwait")) {
		boot_option_idle_override = IDLE_NOMWAIT;
	} else {
		return -1;
	}
	return 0;
}
early_param("idle", idle_setup);
