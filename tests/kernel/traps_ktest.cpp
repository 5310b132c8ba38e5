/*
 * Exceptions raised on purpose in kernel mode: each vector reaches its
 * handler, which resumes at the exception-table fix-up of the faulting
 * instruction (ex_handler_fault leaves the vector in ax); the entry and
 * exit leave the preemption count as they found it. Also the NMI entry
 * (INT 2 into a claiming NMI handler), the architecture rows of
 * /proc/interrupts, and the benchmarks of an exception round trip.
 */
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kthread.h>
#include <varno/kernel.h>
#include <varno/ktest.h>
#include <varno/preempt.h>
#include <varno/seq_buf.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/gfp.h>
#include <varno/vmalloc.h>
#include <varno/sched.h>
#include <varno/numa.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/extable.h>
#include <asm/hw_irq.h>
#include <asm/irq_vectors.h>
#include "ktest_faults.h"
#include "ktest_threads.h"
#include "ktest_user_fault.h"
#include <varno/hrtimer.h>
#include <varno/timekeeping.h>
#include <asm/fixmap.h>
#include <asm/hardirq.h>
#include <asm/msr.h>
#include <asm/irq.h>
#include <asm/nmi.h>
#include <asm/paravirt.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/special_insns.h>
#include <asm/traps.h>

namespace {

constexpr long NO_FAULT = -1;
const unsigned long NON_CANONICAL = 0x8000000000000000UL;

/* Each raiser returns the vector its fix-up recorded, or NO_FAULT. */
using ktest_faults::raise_divide_error;

long raise_invalid_opcode()
{
	long ret;
	asm volatile("1:\tud2\n\t"
		     "mov $-1, %%rax\n"
		     "2:\n" _ASM_EXTABLE_HANDLE(1b, 2b, ex_handler_fault)
		     : "=a"(ret));
	return ret;
}

long raise_breakpoint()
{
	long ret;
	/* INT3 is a trap: the saved ip, and so the table entry, is the next instruction. */
	asm volatile("int3\n"
		     "1:\tmov $-1, %%rax\n"
		     "2:\n" _ASM_EXTABLE_HANDLE(1b, 2b, ex_handler_fault)
		     : "=a"(ret));
	return ret;
}

long read_fault(unsigned long addr)
{
	long ret;
	asm volatile("1:\tmovq (%[p]), %%rax\n\t"
		     "mov $-1, %%rax\n"
		     "2:\n" _ASM_EXTABLE_HANDLE(1b, 2b, ex_handler_fault)
		     : "=&a"(ret) : [p] "r"(addr) : "memory");
	return ret;
}

long raise_general_protection() { return read_fault(NON_CANONICAL); }

/*
 * Loading SS with a selector whose descriptor is not present faults as #SS.
 * The descriptor is planted in a spare GDT slot for the moment of the test.
 */
constexpr unsigned int SPARE_GDT_SLOT = 7; /* the one slot nothing fills */

long raise_stack_segment()
{
	struct desc_struct *gdt = this_cpu_ptr(&gdt_page)->gdt;
	const u64 saved = gdt[SPARE_GDT_SLOT].raw;
	long ret;

	gdt[SPARE_GDT_SLOT].raw = 0x00cf13000000ffffULL; /* kernel data, not present */
	asm volatile("1:\tmov %w[sel], %%ss\n\t"
		     "mov $-1, %%rax\n"
		     "2:\n" _ASM_EXTABLE_HANDLE(1b, 2b, ex_handler_fault)
		     : "=a"(ret) : [sel] "r"(SPARE_GDT_SLOT * 8) : "memory");
	gdt[SPARE_GDT_SLOT].raw = saved;
	return ret;
}

/* The last page of the vmalloc area is never handed out. */
unsigned long unmapped_kernel_address() { return VMALLOC_END & PAGE_MASK; }

long raise_page_fault_kernel() { return read_fault(unmapped_kernel_address()); }
long raise_page_fault_null() { return read_fault(0x10); }

struct raise_case {
	const char *name;
	long (*raise)();
	long vector;
};

const raise_case RAISE_CASES[] = {
	{ "divide error", raise_divide_error, X86_TRAP_DE },
	{ "breakpoint", raise_breakpoint, X86_TRAP_BP },
	{ "invalid opcode", raise_invalid_opcode, X86_TRAP_UD },
	{ "stack segment", raise_stack_segment, X86_TRAP_SS },
	{ "general protection", raise_general_protection, X86_TRAP_GP },
	{ "page fault, kernel address", raise_page_fault_kernel, X86_TRAP_PF },
	{ "page fault, NULL", raise_page_fault_null, X86_TRAP_PF },
};

void each_vector_reaches_its_handler(struct ktest *t)
{
	for (const raise_case &c : RAISE_CASES) {
		int pc = preempt_count();
		long got = c.raise();
		if (got != c.vector)
			ktest_fail(t, __FILE__, __LINE__, "%s: vector %ld, expected %ld", c.name, got,
				   c.vector);
		if (preempt_count() != pc)
			ktest_fail(t, __FILE__, __LINE__, "%s: preempt count %d after, %d before",
				   c.name, preempt_count(), pc);
	}
}

/* A load whose fault the fix-up turns into -EFAULT for the caller. */
long load_or_efault(const void *p, unsigned long *val)
{
	long err;
	unsigned long v = 0;
	asm volatile("1:\tmovq (%[p]), %[v]\n\t"
		     "xor %k[err], %k[err]\n"
		     "2:\n"
		     ".pushsection .text.fixup, \"ax\"\n"
		     "3:\tmov %[efault], %[err]\n\t"
		     "jmp 2b\n"
		     ".popsection\n" _ASM_EXTABLE(1b, 3b)
		     : [err] "=r"(err), [v] "+r"(v) : [p] "r"(p), [efault] "i"(-EFAULT) : "memory");
	*val = v;
	return err;
}

void fixed_up_fault_returns_efault(struct ktest *t)
{
	static const unsigned long word = 0x1234;
	unsigned long val;

	KTEST_EXPECT_EQ(t, load_or_efault(&word, &val), 0);
	KTEST_EXPECT_EQ(t, val, 0x1234);

	const unsigned long bad[] = { unmapped_kernel_address(), 0, NON_CANONICAL };
	for (unsigned long addr : bad) {
		val = 0x5a;
		KTEST_EXPECT_EQ(t, load_or_efault((const void *)addr, &val), -EFAULT);
		KTEST_EXPECT_EQ(t, val, 0);
	}
}

/*
 * A fixed-up fault taken by an interrupt is the interrupt's own: the task
 * it came in on may be emulating a vsyscall (where a fixed-up user access
 * signals the task), yet it gets no signal and keeps its fault record.
 */
struct {
	struct hrtimer timer;
	long err;
	bool done;
} irq_load;

enum hrtimer_restart irq_load_fn(struct hrtimer *)
{
	unsigned long val;
	irq_load.err = load_or_efault((const void *)unmapped_kernel_address(), &val);
	WRITE_ONCE(irq_load.done, true);
	return HRTIMER_NORESTART;
}

void interrupt_fixup_sends_no_signal(struct ktest *t)
{
	struct task_struct *tsk = current;
	const unsigned int saved = tsk->thread.sig_on_uaccess_err;
	const unsigned long marker = 0x5a5a000;

	tsk->thread.cr2 = marker;
	tsk->thread.sig_on_uaccess_err = 1;
	irq_load.err = 1;
	irq_load.done = false;
	hrtimer_init(&irq_load.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED);
	irq_load.timer.function = irq_load_fn;
	/* Run from the timer interrupt itself, not the softirq thread. */
	irq_load.timer.irqsafe = 1;
	/* This task stays on the processor, and running, until the timer's interrupt has come. */
	preempt_disable();
	hrtimer_start(&irq_load.timer, ns_to_ktime(100 * NSEC_PER_USEC), HRTIMER_MODE_REL_PINNED);
	const u64 end = ktime_get_ns() + NSEC_PER_SEC;
	while (!READ_ONCE(irq_load.done) && ktime_get_ns() < end)
		cpu_relax();
	preempt_enable();
	hrtimer_cancel(&irq_load.timer);
	tsk->thread.sig_on_uaccess_err = saved;

	KTEST_ASSERT(t, READ_ONCE(irq_load.done));
	KTEST_EXPECT_EQ(t, irq_load.err, -EFAULT);
	KTEST_EXPECT_EQ(t, ktest_mm::take_signal(SIGSEGV).si_signo, 0);
	KTEST_EXPECT_EQ(t, tsk->thread.cr2, marker);
}

/* The fault address survives into the handler: CR2 is read first. */
void page_fault_reads_cr2(struct ktest *t)
{
	unsigned long addr = unmapped_kernel_address() + 0x123;
	KTEST_EXPECT_EQ(t, read_fault(addr), X86_TRAP_PF);
	KTEST_EXPECT_EQ(t, read_cr2(), addr);
}

struct {
	int calls;
	pgd_t *where;
} pgd_writes;

void recording_set_pgd(pgd_t *pgdp, pgd_t pgd)
{
	pgd_writes.calls++;
	pgd_writes.where = pgdp;
	native_set_pgd(pgdp, pgd);
}

/*
 * A page directory that lacks the kernel's top-level entry for a vmalloc
 * address gets it copied in by the page-fault handler on first touch,
 * through the MMU operations a hypervisor port may replace.
 */
void vmalloc_fault_syncs_top_level_entry(struct ktest *t)
{
	/*
	 * Kernel stacks are vmalloc'ed too, and the fault handler runs on this
	 * one: the area goes in a top-level slot after the stack's.
	 */
	const unsigned long stack_slot = pgd_index((unsigned long)current->stack);
	const unsigned long start = ALIGN((unsigned long)current->stack + 1, PGDIR_SIZE);
	auto *dir = (pgd_t *)get_zeroed_page(GFP_KERNEL);
	auto *area = (volatile unsigned long *)__vmalloc_node_range(PAGE_SIZE, 1, start, VMALLOC_END, GFP_KERNEL,
								     PAGE_KERNEL, 0, NUMA_NO_NODE,
								     __builtin_return_address(0));
	KTEST_ASSERT(t, dir && area);
	*area = 0x5eed;

	const unsigned long slot = pgd_index((unsigned long)area);
	KTEST_ASSERT(t, slot != stack_slot);
	for (unsigned long i = 0; i < PTRS_PER_PGD; i++) {
		if (i != slot)
			dir[i] = init_level4_pgt[i];
	}

	unsigned long flags;
	local_irq_save(flags);
	auto saved_set_pgd = pv_mmu_ops.set_pgd;
	pgd_writes = {};
	pv_mmu_ops.set_pgd = recording_set_pgd;
	const unsigned long old_cr3 = read_cr3();
	write_cr3(__pa(dir));
	/* Kernel mappings are global: drop the cached translation too. */
	asm volatile("invlpg (%0)" : : "r"(area) : "memory");
	const unsigned long seen = *area;
	write_cr3(old_cr3);
	pv_mmu_ops.set_pgd = saved_set_pgd;
	local_irq_restore(flags);

	KTEST_EXPECT_EQ(t, seen, 0x5eed);
	KTEST_EXPECT_EQ(t, pgd_writes.calls, 1);
	KTEST_EXPECT(t, pgd_writes.where == &dir[slot]);
	KTEST_EXPECT_EQ(t, pgd_val(dir[slot]), pgd_val(init_level4_pgt[slot]));
	vfree((const void *)area);
	free_page((unsigned long)dir);
}

/* After trap_init the processor reads the table through its read-only alias. */
void idt_is_read_only_alias(struct ktest *t)
{
	struct desc_ptr cur;
	store_idt(&cur);
	KTEST_EXPECT_EQ(t, cur.address, fix_to_virt(FIX_RO_IDT));
	KTEST_EXPECT_EQ(t, cur.size, 0xfff);
	const struct gate_desc *alias = (const struct gate_desc *)cur.address;
	KTEST_EXPECT_EQ(t, gate_offset(&alias[X86_TRAP_PF]), (unsigned long)page_fault);
	KTEST_EXPECT_EQ(t, gate_offset(&alias[X86_TRAP_GP]), (unsigned long)general_protection);
	KTEST_EXPECT_EQ(t, alias[X86_TRAP_NMI].ist, NMI_STACK);
	KTEST_EXPECT_EQ(t, alias[X86_TRAP_DF].ist, DOUBLEFAULT_STACK);
	KTEST_EXPECT_EQ(t, alias[X86_TRAP_BP].ist, DEBUG_STACK);
	KTEST_EXPECT_EQ(t, alias[X86_TRAP_BP].type_attr, 0xee); /* INT3 allowed from user mode */
	KTEST_EXPECT_EQ(t, alias[X86_TRAP_GP].type_attr, 0x8e);
	/* The debug table: vectors 1 and 3 without an interrupt stack. */
	KTEST_EXPECT_EQ(t, debug_idt_table[X86_TRAP_DB].ist, 0);
	KTEST_EXPECT_EQ(t, debug_idt_table[X86_TRAP_BP].ist, 0);
	KTEST_EXPECT_EQ(t, debug_idt_table[X86_TRAP_NMI].ist, NMI_STACK);
	/* Writes to the alias fault. */
	KTEST_EXPECT_EQ(t, probe_kernel_write((void *)cur.address, alias, 1), (long)-EFAULT);
}

/*
 * INT3 nested in the INT3 handler: the entry lowers the debug IST slot by
 * one exception stack around the handler, so the nested frame lands 4096
 * bytes below the first instead of on top of it. The handlers record the
 * frames from inside the fix-up (which runs within do_int3).
 */
struct pt_regs *volatile int3_outer_regs;
struct pt_regs *volatile int3_inner_regs;

} // namespace

extern "C" {
bool traps_ktest_ac_seen(const struct exception_table_entry *e, struct pt_regs *regs, int trapnr);
bool traps_ktest_int3_inner(const struct exception_table_entry *e, struct pt_regs *regs, int trapnr);
bool traps_ktest_int3_outer(const struct exception_table_entry *e, struct pt_regs *regs, int trapnr);
}

unsigned long ac_in_handler, ac_in_frame;

/* Runs inside the #GP handler: the entry must have closed the user-access window. */
extern "C" bool traps_ktest_ac_seen(const struct exception_table_entry *e, struct pt_regs *regs,
				    int trapnr)
{
	unsigned long flags;
	asm volatile("pushf\n\tpop %0" : "=r"(flags));
	ac_in_handler = flags & X86_EFLAGS_AC;
	ac_in_frame = regs->flags & X86_EFLAGS_AC;
	regs->ip = ex_to_fixup(e);
	return true;
}

extern "C" bool traps_ktest_int3_inner(const struct exception_table_entry *e, struct pt_regs *regs,
				       int trapnr)
{
	int3_inner_regs = regs;
	regs->ip = ex_to_fixup(e);
	return true;
}

extern "C" bool traps_ktest_int3_outer(const struct exception_table_entry *e, struct pt_regs *regs,
				       int trapnr)
{
	int3_outer_regs = regs;
	regs->ip = ex_to_fixup(e);
	asm volatile("int3\n"
		     "1:\n" _ASM_EXTABLE_HANDLE(1b, 1b, traps_ktest_int3_inner) ::: "memory");
	return true;
}

namespace {

void entry_clears_ac(struct ktest *t)
{
	if (!boot_cpu_has(X86_FEATURE_SMAP))
		KTEST_SKIP(t, "the processor has no SMAP");
	ac_in_handler = ac_in_frame = 0;
	asm volatile("stac\n"
		     "1:\tmovq (%0), %%rax\n"
		     "2:\tclac\n" _ASM_EXTABLE_HANDLE(1b, 2b, traps_ktest_ac_seen)
		     : : "r"(NON_CANONICAL) : "rax", "memory");
	KTEST_EXPECT(t, ac_in_frame);
	KTEST_EXPECT(t, !ac_in_handler);
}

void nested_int3_gets_lower_stack(struct ktest *t)
{
	int3_outer_regs = nullptr;
	int3_inner_regs = nullptr;
	asm volatile("int3\n"
		     "1:\n" _ASM_EXTABLE_HANDLE(1b, 1b, traps_ktest_int3_outer) ::: "memory");
	const unsigned long top = this_cpu_read(orig_ist[DEBUG_STACK_INDEX]);
	KTEST_ASSERT(t, int3_outer_regs && int3_inner_regs);
	KTEST_EXPECT_EQ(t, (unsigned long)int3_outer_regs, top - sizeof(struct pt_regs));
	KTEST_EXPECT_EQ(t, (unsigned long)int3_inner_regs, top - EXCEPTION_STKSZ - sizeof(struct pt_regs));
}

unsigned long loaded_idt()
{
	struct desc_ptr cur;
	store_idt(&cur);
	return cur.address;
}

/* Vector tracing switches to the trace table; the debug table wins over both. */
void idt_switches_with_tracing_and_debug(struct ktest *t)
{
	const unsigned long normal = loaded_idt();
	unsigned long flags;

	trace_irq_vector_regfunc();
	trace_irq_vector_regfunc();
	KTEST_EXPECT_EQ(t, loaded_idt(), (unsigned long)trace_idt_table);
	trace_irq_vector_unregfunc();
	KTEST_EXPECT_EQ(t, loaded_idt(), (unsigned long)trace_idt_table);

	local_irq_save(flags);
	this_cpu_inc(debug_idt_ctr);
	load_current_idt();
	const unsigned long with_debug = loaded_idt();
	this_cpu_dec(debug_idt_ctr);
	load_current_idt();
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, with_debug, (unsigned long)debug_idt_table);
	KTEST_EXPECT_EQ(t, loaded_idt(), (unsigned long)trace_idt_table);

	trace_irq_vector_unregfunc();
	KTEST_EXPECT_EQ(t, loaded_idt(), normal);
	/* The trace table differs in the page fault: its tracing twin. */
	KTEST_EXPECT_EQ(t, gate_offset(&trace_idt_table[X86_TRAP_PF]), (unsigned long)trace_page_fault);
}

volatile unsigned int nmi_seen;
volatile unsigned long nmi_ip;

int traps_ktest_nmi(unsigned int type, struct pt_regs *regs)
{
	nmi_seen = nmi_seen + 1;
	nmi_ip = regs->ip;
	return NMI_HANDLED;
}

/* INT 2 takes the NMI gate: its entry runs the handlers and returns. */
void nmi_entry_runs_handler(struct ktest *t)
{
	KTEST_ASSERT(t, !register_nmi_handler(NMI_LOCAL, traps_ktest_nmi, 0, "traps_ktest"));
	unsigned long ip;
	int pc = preempt_count();
	asm volatile("int $2\n1:\tlea 1b(%%rip), %0" : "=r"(ip) : : "memory");
	unregister_nmi_handler(NMI_LOCAL, "traps_ktest");
	KTEST_EXPECT_EQ(t, nmi_seen, 1);
	KTEST_EXPECT_EQ(t, nmi_ip, ip);
	KTEST_EXPECT_EQ(t, preempt_count(), pc);
}

volatile unsigned int nested_runs;
volatile unsigned long nested_ips[4];

/* On its first run, two more NMIs arrive: they make it run exactly once more. */
int traps_ktest_nested_nmi(unsigned int type, struct pt_regs *regs)
{
	unsigned int run = nested_runs;
	if (run < 4)
		nested_ips[run] = regs->ip;
	nested_runs = run + 1;
	if (run == 0)
		asm volatile("int $2\n\tint $2" : : : "memory");
	return NMI_HANDLED;
}

void nested_nmi_repeats_handler_once(struct ktest *t)
{
	KTEST_ASSERT(t, !register_nmi_handler(NMI_LOCAL, traps_ktest_nested_nmi, 0, "traps_ktest_nested"));
	unsigned long ip;
	asm volatile("int $2\n1:\tlea 1b(%%rip), %0" : "=r"(ip) : : "memory");
	unregister_nmi_handler(NMI_LOCAL, "traps_ktest_nested");
	KTEST_EXPECT_EQ(t, nested_runs, 2);
	/* The repeat run sees the interrupted context, not the nested NMI's. */
	KTEST_EXPECT_EQ(t, nested_ips[0], ip);
	KTEST_EXPECT_EQ(t, nested_ips[1], ip);
}

unsigned int gs_selector()
{
	unsigned int sel;
	asm volatile("mov %%gs, %0" : "=r"(sel));
	return sel & 0xffff;
}

/*
 * A selector the processor refuses leaves GS null; the kernel GS base
 * survives. Both the entry code's loader and the operation the task switch
 * calls through the paravirtual table.
 */
void load_gs_index_survives_bad_selector(struct ktest *t)
{
	const struct {
		const char *what;
		void (*load)(unsigned int);
	} loaders[] = {
		{ "native", native_load_gs_index },
		{ "paravirtual", pv_cpu_ops.load_gs_index },
	};
	struct desc_struct *gdt = this_cpu_ptr(&gdt_page)->gdt;
	const unsigned int spare = SPARE_GDT_SLOT;
	KTEST_ASSERT(t, gdt[spare].raw == 0);

	for (const auto &l : loaders) {
		unsigned long base_before, base_after;

		rdmsrl(MSR_GS_BASE, base_before);
		l.load(__USER_DS);
		if (gs_selector() != __USER_DS)
			ktest_fail(t, __FILE__, __LINE__, "%s: GS %#x after loading %#x", l.what,
				   gs_selector(), __USER_DS);
		l.load(spare * 8); /* a null descriptor: #GP, fixed up */
		if (gs_selector() != 0)
			ktest_fail(t, __FILE__, __LINE__, "%s: GS %#x after a refused selector",
				   l.what, gs_selector());
		rdmsrl(MSR_GS_BASE, base_after);
		if (base_after != base_before)
			ktest_fail(t, __FILE__, __LINE__, "%s: kernel GS base %#lx, was %#lx", l.what,
				   base_after, base_before);
	}
}

/* The return-stack filler drops what its calls pushed and returns. */
void clear_rsb_keeps_stack(struct ktest *t)
{
	unsigned long before, after;
	asm volatile("mov %%rsp, %0\n\t"
		     "call __clear_rsb\n\t"
		     "mov %%rsp, %1"
		     : "=&r"(before), "=r"(after) : : "rbx", "memory");
	KTEST_EXPECT_EQ(t, after, before);
}

void interrupt_rows_printed(struct ktest *t)
{
	static char buf[4096];
	struct seq_buf s = {};
	s.buffer = buf;
	s.size = sizeof(buf);
	KTEST_EXPECT_EQ(t, arch_show_interrupts_buf(&s, 3), 0);
	KTEST_ASSERT(t, s.len < sizeof(buf));
	buf[s.len] = '\0';
	KTEST_EXPECT(t, !strncmp(buf, "NMI: ", 5));
	KTEST_EXPECT(t, strstr(buf, "  Non-maskable interrupts\nLOC: "));
	KTEST_EXPECT(t, strstr(buf, "\nERR:          0\nMIS:          0\nPIN: "));
	KTEST_EXPECT(t, strstr(buf, "  Posted-interrupt wakeup event\n"));
	/*
	 * No platform callback: its row stays out. The hypervisor row is there
	 * exactly when its vector is taken (the irq_entry suite, run earlier
	 * in the all-suites boot, takes it).
	 */
	KTEST_EXPECT(t, !strstr(buf, "PLT:"));
	KTEST_EXPECT_EQ(t, strstr(buf, "HYP:") != nullptr, test_bit(HYPERVISOR_CALLBACK_VECTOR, used_vectors));
}

struct bad_iret_probe {
	struct pt_regs *fixed;
	unsigned long user_cs;
	unsigned long user_sp;
	unsigned long r15;
	bool done;
};

/*
 * A fault of the IRET to user mode: the frame it was using is rebuilt at the
 * top of the faulting task's stack. Run in a thread of its own, whose top of
 * stack (the user frame of a kernel thread) nothing else uses.
 */
int bad_iret_thread(void *data)
{
	auto *p = static_cast<struct bad_iret_probe *>(data);
	const unsigned long user_frame[5] = { 0x401000, __USER_CS, X86_EFLAGS_IF, 0x7ffff000,
					      __USER_DS };
	struct {
		void *error_entry_ret;
		struct pt_regs regs;
	} bad = {};

	bad.regs.r15 = 0x1515;
	bad.regs.sp = (unsigned long)user_frame;
	p->fixed = fixup_bad_iret(&bad.regs);
	p->user_cs = p->fixed->cs;
	p->user_sp = p->fixed->sp;
	p->r15 = p->fixed->r15;
	ktest_threads::set_done(p->done);
	return ktest_threads::park_until_stopped();
}

void bad_iret_frame_moves_to_the_task_stack(struct ktest *t)
{
	struct bad_iret_probe p = {};
	struct task_struct *k = kthread_create(bad_iret_thread, &p, "bad_iret");
	KTEST_ASSERT(t, !IS_ERR(k));
	get_task_struct(k);
	wake_up_process(k);
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_done(p.done); }));
	KTEST_EXPECT(t, p.fixed == task_pt_regs(k));
	kthread_stop(k);
	put_task_struct(k);
	KTEST_EXPECT_EQ(t, p.user_cs, (unsigned long)__USER_CS);
	KTEST_EXPECT_EQ(t, p.user_sp, 0x7ffff000UL);
	KTEST_EXPECT_EQ(t, p.r15, 0x1515UL);
}

} // namespace

KTEST_SUITE(traps, KTEST_CASE(each_vector_reaches_its_handler),
	    KTEST_CASE(fixed_up_fault_returns_efault), KTEST_CASE(interrupt_fixup_sends_no_signal),
	    KTEST_CASE(page_fault_reads_cr2),
	    KTEST_CASE(vmalloc_fault_syncs_top_level_entry),
	    KTEST_CASE(idt_is_read_only_alias), KTEST_CASE(idt_switches_with_tracing_and_debug),
	    KTEST_CASE(entry_clears_ac), KTEST_CASE(nested_int3_gets_lower_stack), KTEST_CASE(nmi_entry_runs_handler),
	    KTEST_CASE(nested_nmi_repeats_handler_once), KTEST_CASE(load_gs_index_survives_bad_selector),
	    KTEST_CASE(clear_rsb_keeps_stack),
	    KTEST_CASE(interrupt_rows_printed), KTEST_CASE(bad_iret_frame_moves_to_the_task_stack));

/*
 * An unfixed kernel page fault ends in the oops; only in the boot that names
 * the suite, since it ends the machine.
 */
namespace {
void unfixed_kernel_fault_oopses(struct ktest *t)
{
	if (!ktest_named("traps_oops"))
		KTEST_SKIP(t, "ends the machine: run it by name");
	unsigned long addr = 0x10;
	asm volatile("" : "+r"(addr));
	(void)*(volatile unsigned long *)addr;
	ktest_fail(t, __FILE__, __LINE__, "returned from a NULL pointer dereference");
}
} // namespace

KTEST_SUITE(traps_oops, KTEST_CASE(unfixed_kernel_fault_oopses));

/* A BUG() traps through the invalid-opcode handler into die(). */
namespace {
void bug_dies(struct ktest *t)
{
	if (!ktest_named("traps_bug"))
		KTEST_SKIP(t, "ends the machine: run it by name");
	volatile int condition = 1;
	BUG_ON(condition);
	ktest_fail(t, __FILE__, __LINE__, "returned from BUG()");
}
} // namespace

KTEST_SUITE(traps_bug, KTEST_CASE(bug_dies));

/*
 * An exception that cannot push its frame (the stack pointer is unmapped)
 * faults again while being delivered: a double fault, on its own stack.
 */
namespace {
void unusable_stack_double_faults(struct ktest *t)
{
	if (!ktest_named("traps_double_fault"))
		KTEST_SKIP(t, "ends the machine: run it by name");
	asm volatile("mov $0x800, %%rsp\n\tud2" : : : "memory");
	ktest_fail(t, __FILE__, __LINE__, "returned from a double fault");
}
} // namespace

KTEST_SUITE(traps_double_fault, KTEST_CASE(unusable_stack_double_faults));

/*
 * The test thread runs off the bottom of its own stack: the push below it
 * faults, the page fault cannot be delivered on that stack either, and the
 * double fault reports the guard-page hit with this thread's stack.
 */
namespace {
void task_stack_overflow_is_reported(struct ktest *t)
{
	if (!ktest_named("traps_stack_overflow"))
		KTEST_SKIP(t, "ends the machine: run it by name");
	unsigned long base = (unsigned long)task_stack_page(current);
	KTEST_ASSERT(t, is_vmalloc_addr((void *)base)); /* the page below is a guard page */
	printk(KERN_INFO "ktest: overflowing the stack %lx..%lx\n", base, base + THREAD_SIZE - 1);
	asm volatile("mov %0, %%rsp\n"
		     "1:\tpushq $0\n\t"
		     "jmp 1b"
		     : : "r"(base + 64) : "memory");
	ktest_fail(t, __FILE__, __LINE__, "returned from a stack overflow");
}
} // namespace

KTEST_SUITE(traps_stack_overflow, KTEST_CASE(task_stack_overflow_is_reported));

/*
 * A read of the guard page below the test thread's stack, with the stack
 * itself still usable: the page fault reports the overflow from an
 * exception stack.
 */
namespace {
void task_stack_guard_read_is_reported(struct ktest *t)
{
	if (!ktest_named("traps_stack_guard"))
		KTEST_SKIP(t, "ends the machine: run it by name");
	unsigned long base = (unsigned long)task_stack_page(current);
	KTEST_ASSERT(t, is_vmalloc_addr((void *)base)); /* the page below is a guard page */
	printk(KERN_INFO "ktest: reading below the stack %lx..%lx\n", base, base + THREAD_SIZE - 1);
	(void)READ_ONCE(*(volatile unsigned long *)(base - sizeof(long)));
	ktest_fail(t, __FILE__, __LINE__, "read the guard page below the stack");
}
} // namespace

KTEST_SUITE(traps_stack_guard, KTEST_CASE(task_stack_guard_read_is_reported));

/* Benchmarks: a fixed-up fault, and INT through a gate that returns at once. */
namespace {

constexpr int ROUNDS = 100000;

void bench_fixed_up_fault(const struct kbench *b)
{
	u64 start = kbench_clock_ns();
	for (int i = 0; i < ROUNDS; i++)
		read_fault(0x10);
	kbench_report(b, "ns", (kbench_clock_ns() - start) / ROUNDS);
}

extern "C" void traps_bench_empty_gate(void);
asm(".pushsection .text, \"ax\"\n"
    ".globl traps_bench_empty_gate\n"
    "traps_bench_empty_gate:\n\t"
    "iretq\n"
    ".popsection\n");

/* A device vector nobody can own while the benchmark runs (interrupts are off). */
constexpr int BENCH_VECTOR = 0xee;

void bench_empty_gate(const struct kbench *b)
{
	unsigned long flags;
	local_irq_save(flags);
	struct gate_desc saved = idt_table[BENCH_VECTOR];
	struct gate_desc g = make_gate((unsigned long)traps_bench_empty_gate, GATE_INTERRUPT, 0, 0,
				       __KERNEL_CS);
	native_write_idt_entry(idt_table, BENCH_VECTOR, &g);
	u64 start = kbench_clock_ns();
	for (int i = 0; i < ROUNDS; i++)
		asm volatile("int %0" : : "i"(BENCH_VECTOR) : "memory");
	u64 ns = (kbench_clock_ns() - start) / ROUNDS;
	native_write_idt_entry(idt_table, BENCH_VECTOR, &saved);
	local_irq_restore(flags);
	kbench_report(b, "ns", ns);
}

} // namespace

KBENCH(exception_fixed_up_fault, bench_fixed_up_fault);
KBENCH(exception_empty_gate, bench_empty_gate);
