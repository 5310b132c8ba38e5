/*
 * Exception-table fix-ups on x86: a faulting kernel instruction with an entry
 * resumes at its fix-up through the entry's handler. Also the handler of
 * exceptions taken before the trap handlers exist.
 */
#include <asm/extable.h>
#include <varno/bug.h>
#include <varno/kernel.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/segment.h>
#include <asm/ptrace.h>
#include <varno/sched.h>
#include <asm/special_insns.h>

typedef bool (*ex_handler_t)(const struct exception_table_entry *, struct pt_regs *, int);

static inline unsigned long ex_fixup_addr(const struct exception_table_entry *x)
{
	return (unsigned long)&x->fixup + x->fixup;
}
static inline ex_handler_t ex_fixup_handler(const struct exception_table_entry *x)
{
	return (ex_handler_t)((unsigned long)&x->handler + x->handler);
}

extern "C" {

bool ex_handler_default(const struct exception_table_entry *fixup, struct pt_regs *regs, int trapnr)
{
	regs->ip = ex_fixup_addr(fixup);
	return true;
}

bool ex_handler_fault(const struct exception_table_entry *fixup, struct pt_regs *regs, int trapnr)
{
	return ex_fixup_with_fault(fixup, regs, trapnr);
}

/* A faulting access of a batch of user accesses: the batch's error flag tells its end the access failed. */
bool ex_handler_ext(const struct exception_table_entry *fixup, struct pt_regs *regs, int trapnr)
{
	current->thread.uaccess_err = 1;
	return ex_handler_default(fixup, regs, trapnr);
}

/*
 * A failed FS load (a bad selector restored on return to user space) goes on
 * with FS cleared. A processor with the null-selector bug keeps the old base
 * on a null load: a real selector first makes it forget the base.
 */
bool ex_handler_clear_fs(const struct exception_table_entry *fixup, struct pt_regs *regs, int trapnr)
{
	if (static_cpu_has_bug(X86_BUG_NULL_SEG))
		asm volatile("mov %0, %%fs" : : "r"((unsigned int)__USER_DS) : "memory");
	asm volatile("mov %0, %%fs" : : "r"(0U) : "memory");
	return ex_handler_default(fixup, regs, trapnr);
}

/* An unchecked read of a missing model-specific register reads as 0, reported once. */
bool ex_handler_rdmsr_unsafe(const struct exception_table_entry *fixup, struct pt_regs *regs, int trapnr)
{
	static bool warned;
	if (!warned) {
		warned = true;
		pr_warn("unchecked MSR access error: RDMSR from 0x%x at rIP: 0x%lx (%pF)\n", (unsigned int)regs->cx,
			regs->ip, (void *)regs->ip);
		dump_stack();
	}
	regs->ip = ex_fixup_addr(fixup);
	regs->ax = 0;
	regs->dx = 0;
	return true;
}

/* An unchecked write to a missing register counts as done, reported once. */
bool ex_handler_wrmsr_unsafe(const struct exception_table_entry *fixup, struct pt_regs *regs, int trapnr)
{
	static bool warned;
	if (!warned) {
		warned = true;
		pr_warn("unchecked MSR access error: WRMSR to 0x%x (tried to write 0x%08x%08x) at rIP: 0x%lx (%pF)\n",
			(unsigned int)regs->cx, (unsigned int)regs->dx, (unsigned int)regs->ax, regs->ip,
			(void *)regs->ip);
		dump_stack();
	}
	regs->ip = ex_fixup_addr(fixup);
	return true;
}

int fixup_exception(struct pt_regs *regs, int trapnr)
{
	return __fixup_exception(regs, trapnr);
}

bool ex_has_fault_handler(unsigned long ip)
{
	const struct exception_table_entry *e = search_exception_tables(ip);
	return e && ex_fixup_handler(e) == ex_handler_fault;
}

extern int early_recursion_flag;

static void early_show_regs(const struct pt_regs *regs)
{
	early_printk("RIP: %04lx:%016lx RSP: %04lx:%016lx EFLAGS: %08lx\n", regs->cs, regs->ip,
		     regs->ss, regs->sp, regs->flags);
	early_printk("RAX: %016lx RBX: %016lx RCX: %016lx\n", regs->ax, regs->bx, regs->cx);
	early_printk("RDX: %016lx RSI: %016lx RDI: %016lx\n", regs->dx, regs->si, regs->di);
	early_printk("RBP: %016lx R08: %016lx R09: %016lx\n", regs->bp, regs->r8, regs->r9);
	early_printk("R10: %016lx R11: %016lx R12: %016lx\n", regs->r10, regs->r11, regs->r12);
	early_printk("R13: %016lx R14: %016lx R15: %016lx\n", regs->r13, regs->r14, regs->r15);
	early_printk("CR0: %016lx CR2: %016lx CR3: %016lx CR4: %016lx\n", read_cr0(), read_cr2(),
		     read_cr3(), __read_cr4());
}

static void __noreturn halt_forever(void)
{
	for (;;)
		asm volatile("cli; hlt");
}

void early_fixup_exception(struct pt_regs *regs, int trapnr)
{
	if (trapnr == 2) /* NMI */
		return;
	if (early_recursion_flag > 2)
		halt_forever();
	if ((u16)regs->cs == __KERNEL_CS && fixup_exception(regs, trapnr))
		return;
	/*
	 * Until trap_init, a warning planted as ud2 is reported from its bug
	 * record and execution steps over it, as the invalid-opcode handler
	 * does afterwards; a fatal BUG still ends here.
	 */
	if (trapnr == 6 && (u16)regs->cs == __KERNEL_CS &&
	    report_bug(regs->ip, regs) == BUG_TRAP_TYPE_WARN) {
		regs->ip += 2; /* length of ud2 */
		return;
	}

	early_printk("PANIC: early exception 0x%02x IP %lx:%lx error %lx cr2 0x%lx\n", (unsigned)trapnr,
		     regs->cs, regs->ip, regs->orig_ax, read_cr2());
	early_show_regs(regs);
	halt_forever();
}

}

EXPORT_SYMBOL(ex_handler_default);
EXPORT_SYMBOL(ex_handler_fault);
EXPORT_SYMBOL(ex_handler_ext);
EXPORT_SYMBOL(ex_handler_clear_fs);
EXPORT_SYMBOL(ex_handler_rdmsr_unsafe);
EXPORT_SYMBOL(ex_handler_wrmsr_unsafe);
