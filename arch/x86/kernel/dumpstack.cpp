/*
 * Oops reports and stack dumps.
 *
 * An oops is printed under die_lock so that reports from several processors
 * come out one after another; an oops raised while this processor is already
 * reporting one (a fault in the dumper itself) nests inside the outer report
 * instead of waiting for a lock it holds.
 *
 * The unwinder here guesses: every word on the stack that looks like a
 * kernel text address is printed, marked "? " since nothing vouches for it.
 */
#include <asm/kdebug.h>
#include <asm/stacktrace.h>
#include <asm/ptrace.h>
#include <asm/page.h>
#include <varno/kernel.h>
#include <varno/bug.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kdebug.h>
#include <varno/kstrtox.h>
#include <varno/notifier.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/kexec.h>
#include <varno/module.h>
#include <varno/nmi.h>
#include "dumpstack_internal.h"
#include <varno/kprobes.h>

constinit int kstack_depth_to_print = 12;
constinit unsigned int code_bytes = 64;

namespace {

constinit arch_spinlock_t die_lock = {};
constinit int die_owner = -1;
constinit unsigned int die_nest_count;
constinit int die_counter;

constexpr int SIG_SEGV = 11;
constexpr int STACK_SLOTS_PER_LINE = 4;

void printk_stack_address(unsigned long address, int reliable, const char *log_lvl)
{
	touch_nmi_watchdog();
	printk("%s [<%p>] %s%pB\n", log_lvl, (void *)address, reliable ? "" : "? ", (void *)address);
}

/* The end of a task stack: the word's address, rounded up to a word, is THREAD_SIZE aligned. */
inline bool kstack_end(const void *addr)
{
	return (((unsigned long)addr + sizeof(void *) - 1) & (THREAD_SIZE - sizeof(void *))) == 0;
}

} // namespace

extern "C" {

void printk_address(unsigned long address)
{
	pr_cont(" [<%p>] %pS\n", (void *)address, (void *)address);
}

void show_trace_log_lvl(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
			const char *log_lvl)
{
	struct unwind_state state;
	struct stack_info stack_info = {};
	unsigned long visit_mask = 0;

	printk("%sCall Trace:\n", log_lvl);

	unwind_start(&state, task, regs, stack);

	for (;;) {
		const char *begin_str, *end_str;
		unsigned long *page = (unsigned long *)dumpstack_task_stack(task);

		/* A guard-page hit belongs to the overflowed task stack. */
		if (page && stack < page && (unsigned long)page - (unsigned long)stack < PAGE_SIZE)
			stack = page;

		if (get_stack_info(stack, task, &stack_info, &visit_mask))
			break;

		stack_type_str(stack_info.type, &begin_str, &end_str);
		if (begin_str)
			printk("%s <%s> ", log_lvl, begin_str);

		for (; stack < stack_info.end; stack++) {
			unsigned long addr = READ_ONCE(*stack);
			unsigned long real_addr;

			if (!dumpstack_kernel_text_address(addr))
				continue;

			real_addr = dumpstack_graph_ret_addr(state.task, &state.graph_idx, addr, stack);
			if (real_addr != addr)
				printk_stack_address(addr, 0, log_lvl);
			printk_stack_address(real_addr, 0, log_lvl);
		}

		if (end_str)
			printk("%s <%s> ", log_lvl, end_str);

		stack = stack_info.next_sp;
	}
}

void show_stack_log_lvl(struct task_struct *task, struct pt_regs *regs, unsigned long *sp,
			const char *log_lvl)
{
	unsigned long *irq_stack_end, *irq_stack, *stack;
	void *pages;
	int i;

	if (!task)
		task = current;
	pages = dumpstack_get_task_stack(task);
	if (!pages)
		return;

	irq_stack_end = dumpstack_irq_stack_end();
	irq_stack = irq_stack_end ? irq_stack_end - IRQ_STACK_BYTES / sizeof(long) : nullptr;

	if (!sp) {
		if (regs)
			sp = (unsigned long *)regs->sp;
		else if (task == current)
			sp = get_stack_pointer_here();
		else
			sp = dumpstack_task_saved_sp(task);
	}

	stack = sp;
	for (i = 0; i < kstack_depth_to_print; i++) {
		unsigned long word;

		if (irq_stack && stack >= irq_stack && stack <= irq_stack_end) {
			if (stack == irq_stack_end) {
				stack = (unsigned long *)irq_stack_end[-1];
				pr_cont(" <EOI> ");
			}
		} else if (kstack_end(stack)) {
			break;
		}

		if (probe_kernel_read(&word, stack, sizeof(word)))
			break;

		if ((i % STACK_SLOTS_PER_LINE) == 0) {
			if (i != 0)
				pr_cont("\n");
			printk("%s %016lx", log_lvl, word);
		} else {
			pr_cont(" %016lx", word);
		}
		stack++;
		touch_nmi_watchdog();
	}

	pr_cont("\n");
	show_trace_log_lvl(task, regs, sp, log_lvl);
	dumpstack_put_task_stack(task);
}

void show_stack(struct task_struct *task, unsigned long *sp)
{
	struct task_struct *cur = current;

	/* Start at our caller's frame so the dump does not show the dumper itself. */
	if (!sp && (!task || task == cur))
		sp = get_stack_pointer_here();
	show_stack_log_lvl(task, nullptr, sp, "");
}

void show_stack_regs(struct pt_regs *regs)
{
	show_stack_log_lvl(current, regs, nullptr, "");
}

unsigned long oops_begin(void)
{
	int cpu;
	unsigned long flags;

	oops_enter();

	local_irq_save(flags);
	cpu = smp_processor_id();
	if (!arch_spin_trylock(&die_lock)) {
		if (cpu != READ_ONCE(die_owner))
			arch_spin_lock(&die_lock);
		/* else: nested oops on the owner, which holds the lock already */
	}
	die_nest_count++;
	WRITE_ONCE(die_owner, cpu);
	console_verbose();
	bust_spinlocks(1);
	return flags;
}

void oops_end(unsigned long flags, struct pt_regs *regs, int signr)
{
	if (regs && kexec_should_crash(current))
		crash_kexec(regs);

	bust_spinlocks(0);
	add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
	/*
	 * The owner is forgotten only with the lock: an inner report that ended
	 * must not make a later one on this processor wait for its own lock.
	 */
	die_nest_count--;
	if (!die_nest_count) {
		WRITE_ONCE(die_owner, -1);
		arch_spin_unlock(&die_lock);
	}
	local_irq_restore(flags);
	oops_exit();

	if (!signr)
		return;
	if (in_interrupt())
		panic("Fatal exception in interrupt");
	if (panic_on_oops)
		panic("Fatal exception");
	rewind_stack_do_exit(signr);
}

int __die(const char *str, struct pt_regs *regs, long err)
{
	printk(KERN_DEFAULT "%s: %04lx [#%d]%s%s%s%s\n", str, err & 0xffff, ++die_counter, " PREEMPT",
	       " SMP", "", "");

	if (notify_die(DIE_OOPS, str, regs, err, dumpstack_trap_nr(), SIG_SEGV) ==
	    NOTIFIER_RESULT_STOP)
		return 1;

	print_modules();
	show_regs(regs);
	printk(KERN_ALERT "RIP ");
	printk_address(regs->ip);
	printk(KERN_CONT " RSP <%016lx>\n", regs->sp);
	return 0;
}

void die(const char *str, struct pt_regs *regs, long err)
{
	unsigned long flags = oops_begin();
	int sig = SIG_SEGV;

	if (!user_mode(regs))
		report_bug(regs->ip, regs);

	if (__die(str, regs, err))
		sig = 0;
	oops_end(flags, regs, sig);
}

int is_valid_bugaddr(unsigned long addr)
{
	unsigned short ud;

	if (probe_kernel_read(&ud, (const void *)addr, sizeof(ud)))
		return 0;
	return ud == 0x0b0f;
}

} // extern "C"

static int __init kstack_setup(char *s)
{
	if (!s)
		return -EINVAL;
	kstack_depth_to_print = (int)simple_strtoul(s, nullptr, 0);
	return 0;
}
early_param("kstack", kstack_setup);

static int __init code_bytes_setup(char *s)
{
	unsigned long val;
	int ret;

	if (!s)
		return 0;
	ret = kstrtoul(s, 0, &val);
	if (ret)
		return ret;
	code_bytes = val > 8192 ? 8192 : (unsigned int)val;
	return 1;
}
__setup("code_bytes=", code_bytes_setup);

/* The oops path a failed probe hit ends in: never probed. */
NOKPROBE_SYMBOL(__die);
NOKPROBE_SYMBOL(oops_end);
NOKPROBE_SYMBOL(oops_begin);
