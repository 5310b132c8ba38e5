/*
 * The stacks of a 64-bit processor and the guessing unwinder over them, the
 * register dump of an oops, and stack-trace capture.
 */
#include <asm/kdebug.h>
#include <asm/stacktrace.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/page.h>
#include <asm/special_insns.h>
#include <varno/kernel.h>
#include <varno/sched.h>
#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include "dumpstack_internal.h"

namespace {

constexpr const char *exception_stack_names[] = { "#DF", "NMI", "#DB", "#MC" };

constexpr unsigned int exception_stack_sizes[N_EXCEPTION_STACKS] = {
	EXCEPTION_STKSZ, EXCEPTION_STKSZ, DEBUG_STKSZ, EXCEPTION_STKSZ,
};

/* This processor's exception stacks, each ending at its orig_ist entry. */
bool in_exception_stack(unsigned long *stack, struct stack_info *info)
{
	for (unsigned int k = 0; k < N_EXCEPTION_STACKS; k++) {
		unsigned long *end = (unsigned long *)this_cpu_read(orig_ist[k]);
		unsigned long *begin;

		if (!end)
			continue;
		begin = end - exception_stack_sizes[k] / sizeof(long);
		if (stack < begin || stack >= end)
			continue;

		info->type = (enum stack_type)(STACK_TYPE_EXCEPTION + k);
		info->begin = begin;
		info->end = end;
		/* The hardware frame at the top holds the interrupted stack pointer. */
		info->next_sp = (unsigned long *)end[-2];
		return true;
	}
	return false;
}

bool in_irq_stack(unsigned long *stack, struct stack_info *info)
{
	unsigned long *end = dumpstack_irq_stack_end();
	unsigned long *begin;

	if (!end)
		return false;
	begin = end - IRQ_STACK_BYTES / sizeof(long);
	/* The end itself is the empty-stack position, so it still belongs here. */
	if (stack < begin || stack > end)
		return false;

	info->type = STACK_TYPE_IRQ;
	info->begin = begin;
	info->end = end;
	info->next_sp = (unsigned long *)end[-1];
	return true;
}

bool on_stack(const struct stack_info *info, const void *addr, size_t len)
{
	const void *begin = info->begin, *end = info->end;

	return info->type != STACK_TYPE_UNKNOWN && addr >= begin && addr < end &&
	       (const char *)addr + len > addr && (const char *)addr + len <= end;
}

/* The host tests' register dump: no segment, control or debug registers to read. */
[[maybe_unused]] void show_regs_standin(struct pt_regs *regs)
{
	printk(KERN_DEFAULT "RIP: %04lx:[<%016lx>] %pS\n", regs->cs & 0xffff, regs->ip, (void *)regs->ip);
	printk(KERN_DEFAULT "RSP: %04lx:%016lx  EFLAGS: %08lx\n", regs->ss & 0xffff, regs->sp, regs->flags);
	printk(KERN_DEFAULT "RAX: %016lx RBX: %016lx RCX: %016lx\n", regs->ax, regs->bx, regs->cx);
	printk(KERN_DEFAULT "RDX: %016lx RSI: %016lx RDI: %016lx\n", regs->dx, regs->si, regs->di);
	printk(KERN_DEFAULT "RBP: %016lx R08: %016lx R09: %016lx\n", regs->bp, regs->r8, regs->r9);
	printk(KERN_DEFAULT "R10: %016lx R11: %016lx R12: %016lx\n", regs->r10, regs->r11, regs->r12);
	printk(KERN_DEFAULT "R13: %016lx R14: %016lx R15: %016lx\n", regs->r13, regs->r14, regs->r15);
#ifndef __VARNO_HOST_TEST /* host tests have no control registers to read */
	printk(KERN_DEFAULT "CR0: %016lx CR2: %016lx CR3: %016lx CR4: %016lx\n", read_cr0(), read_cr2(),
	       read_cr3(), __read_cr4());
#endif
}

void show_code(struct pt_regs *regs)
{
	unsigned int code_prologue = code_bytes * 43 / 64;
	unsigned int code_len = code_bytes;
	const u8 *ip = (const u8 *)regs->ip - code_prologue;
	u8 c;

	printk(KERN_DEFAULT "Code: ");
	if ((unsigned long)ip < PAGE_OFFSET || probe_kernel_read(&c, ip, 1)) {
		ip = (const u8 *)regs->ip;
		code_len = code_len - code_prologue + 1;
	}
	for (unsigned int i = 0; i < code_len; i++, ip++) {
		if ((unsigned long)ip < PAGE_OFFSET || probe_kernel_read(&c, ip, 1)) {
			pr_cont(" Bad RIP value.");
			break;
		}
		if (ip == (const u8 *)regs->ip)
			pr_cont("<%02x> ", c);
		else
			pr_cont("%02x ", c);
	}
}

/* Record one address; false when the trace is full. */
bool save_stack_address(struct stack_trace *trace, unsigned long addr, bool nosched)
{
	if (nosched && dumpstack_in_sched_functions(addr))
		return true;
	if (trace->skip > 0) {
		trace->skip--;
		return true;
	}
	if (trace->nr_entries >= trace->max_entries)
		return false;
	trace->entries[trace->nr_entries++] = addr;
	return true;
}

void end_trace(struct stack_trace *trace)
{
	if (trace->nr_entries < trace->max_entries)
		trace->entries[trace->nr_entries++] = ULONG_MAX;
}

/* One user frame record, read with page faults disabled: false when it cannot be read. */
bool copy_stack_frame(const void __user *fp, struct stack_frame_user *frame)
{
	bool ok = true;

	if (__range_not_ok(fp, sizeof(*frame), user_addr_max()))
		return false;
	pagefault_disable();
	if (__copy_from_user_inatomic(frame, fp, sizeof(*frame)))
		ok = false;
	pagefault_enable();
	return ok;
}

__always_inline void __save_stack_trace(struct stack_trace *trace, struct task_struct *task,
					struct pt_regs *regs, bool nosched, unsigned long *first)
{
	struct unwind_state state;

	if (regs && !save_stack_address(trace, regs->ip, nosched))
		return;

	for (unwind_start(&state, task, regs, first); !unwind_done(&state); unwind_next_frame(&state)) {
		unsigned long addr = unwind_get_return_address(&state);

		if (!addr || !save_stack_address(trace, addr, nosched))
			break;
	}
	end_trace(trace);
}

} // namespace

extern "C" {

const char *stack_type_str(enum stack_type type, const char **begin, const char **end)
{
	*begin = *end = nullptr;
	if (type == STACK_TYPE_IRQ) {
		*begin = "IRQ";
		*end = "EOI";
	} else if (type >= STACK_TYPE_EXCEPTION && type <= STACK_TYPE_EXCEPTION_LAST) {
		*begin = exception_stack_names[type - STACK_TYPE_EXCEPTION];
		*end = "EOE";
	}
	return *begin;
}

bool in_task_stack(unsigned long *stack, struct task_struct *task, struct stack_info *info)
{
	unsigned long *begin = (unsigned long *)dumpstack_task_stack(task);
	unsigned long *end;

	if (!begin)
		return false;
	end = (unsigned long *)((char *)begin + THREAD_SIZE);
	if (stack < begin || stack >= end)
		return false;

	info->type = STACK_TYPE_TASK;
	info->begin = begin;
	info->end = end;
	info->next_sp = nullptr;
	return true;
}

int get_stack_info(unsigned long *stack, struct task_struct *task, struct stack_info *info,
		   unsigned long *visit_mask)
{
	if (!stack)
		goto unknown;

	if (!task)
		task = current;

	if (in_task_stack(stack, task, info))
		goto recursion_check;
	if (task != current)
		goto unknown;
	if (in_exception_stack(stack, info))
		goto recursion_check;
	if (in_irq_stack(stack, info))
		goto recursion_check;
	goto unknown;

recursion_check:
	/* Each stack is walked at most once, which cuts a loop of next_sp links. */
	if (visit_mask) {
		if (*visit_mask & (1UL << info->type))
			goto unknown;
		*visit_mask |= 1UL << info->type;
	}
	return 0;

unknown:
	info->type = STACK_TYPE_UNKNOWN;
	return -EINVAL;
}

void __unwind_start(struct unwind_state *state, struct task_struct *task, struct pt_regs *regs,
		    unsigned long *first_frame)
{
	memset(state, 0, sizeof(*state));
	/* NULL names the running task. */
	state->task = task ? task : current;
	state->sp = first_frame;

	get_stack_info(first_frame, task, &state->stack_info, &state->stack_mask);

	if (!unwind_done(state) &&
	    (!on_stack(&state->stack_info, first_frame, sizeof(long)) ||
	     !dumpstack_kernel_text_address(*first_frame)))
		unwind_next_frame(state);
}

bool unwind_next_frame(struct unwind_state *state)
{
	struct stack_info *info = &state->stack_info;

	if (unwind_done(state))
		return false;

	do {
		for (state->sp++; state->sp < info->end; state->sp++)
			if (dumpstack_kernel_text_address(READ_ONCE(*state->sp)))
				return true;
		state->sp = info->next_sp;
	} while (!get_stack_info(state->sp, state->task, info, &state->stack_mask));

	return false;
}

unsigned long unwind_get_return_address(struct unwind_state *state)
{
	if (unwind_done(state))
		return 0;
	return dumpstack_graph_ret_addr(state->task, &state->graph_idx, *state->sp, state->sp);
}

void show_regs(struct pt_regs *regs)
{
	show_regs_print_info(KERN_DEFAULT);
#ifndef __VARNO_HOST_TEST
	__show_regs(regs, 1);
#else
	show_regs_standin(regs);
#endif

	/* The stack and code of a user frame are the program's own business. */
	if (!user_mode(regs)) {
		printk(KERN_DEFAULT "Stack:\n");
		show_stack_log_lvl(current, regs, nullptr, KERN_DEFAULT);
		show_code(regs);
	}
	pr_cont("\n");
}

noinline void save_stack_trace(struct stack_trace *trace)
{
	__save_stack_trace(trace, current, nullptr, false, get_stack_pointer_here());
}

void save_stack_trace_regs(struct pt_regs *regs, struct stack_trace *trace)
{
	__save_stack_trace(trace, current, regs, false, (unsigned long *)regs->sp);
}

noinline void save_stack_trace_tsk(struct task_struct *tsk, struct stack_trace *trace)
{
	unsigned long *first;

	if (!tsk)
		tsk = current;
	first = tsk == current ? get_stack_pointer_here() : dumpstack_task_saved_sp(tsk);
	__save_stack_trace(trace, tsk, nullptr, true, first);
}

void __save_stack_trace_user(struct stack_trace *trace, const struct pt_regs *regs)
{
	const void __user *fp = (const void __user *)regs->bp;

	if (trace->nr_entries < trace->max_entries)
		trace->entries[trace->nr_entries++] = regs->ip;

	while (trace->nr_entries < trace->max_entries) {
		struct stack_frame_user frame = {};

		if (!copy_stack_frame(fp, &frame))
			break;
		/* A frame below the stack pointer is stale; one pointing at itself ends the chain. */
		if ((unsigned long)fp < regs->sp)
			break;
		if (frame.ret_addr)
			trace->entries[trace->nr_entries++] = frame.ret_addr;
		if (fp == frame.next_fp)
			break;
		fp = frame.next_fp;
	}
	end_trace(trace);
}

/*
 * The current task's user frames, from the register frame it entered the
 * kernel with. A kernel thread (even one borrowing an address space) has
 * no user frame: only the end marker is recorded.
 */
void save_stack_trace_user(struct stack_trace *trace)
{
	if (current->mm && !(current->flags & PF_KTHREAD))
		__save_stack_trace_user(trace, task_pt_regs(current));
	else
		end_trace(trace);
}

} // extern "C"
