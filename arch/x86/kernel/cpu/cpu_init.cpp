/*
 * Per-processor state every processor sets up on itself when it starts:
 * its own descriptor tables, task-state segment with the exception stacks,
 * the system-call entry registers and a clean debug-register set.
 */
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/bug.h>
#include <varno/smp.h>
#include <varno/sched.h>
#include <asm/current.h>
#include <varno/cpumask.h>
#include <varno/preempt.h>
#include <varno/debug_locks.h>
#include <varno/topology.h>
#include <asm/desc.h>
#include <asm/kaiser.h>
#include <asm/paravirt.h>
#include <asm/msr.h>
#include <asm/tlbflush.h>
#include <asm/mmu_context.h>
#include <varno/sched/mm.h>
#include <asm/microcode.h>
#include <asm/numa.h>
#include <asm/pgtable.h>
#include <asm/apic.h>
#include <asm/fpu/internal.h>
#include <asm/smp.h>
#include "cpu.h"
#include "../setup_percpu.h"
#include <asm/msr-index.h>
#include <asm/entry_common.h>
#include <varno/kprobes.h>


extern "C" {
DEFINE_PER_CPU(unsigned long, debug_stack_addr);
DEFINE_PER_CPU(u32, debug_idt_ctr);
DEFINE_PER_CPU(u32, debug_stack_usage);
DEFINE_PER_CPU(unsigned long, orig_ist[N_EXCEPTION_STACKS]);
DEFINE_PER_CPU_PAGE_ALIGNED_USER_MAPPED(char, exception_stacks[EXCEPTION_STACKS_SIZE]);
/*
 * The task-state segment lives here until the context-switch code, which
 * keeps the running task's stack in it, exists.
 */
DEFINE_PER_CPU_PAGE_ALIGNED_USER_MAPPED(struct tss_struct, cpu_tss);
}

static const unsigned int exception_stack_sizes[N_EXCEPTION_STACKS] = {
	EXCEPTION_STKSZ, EXCEPTION_STKSZ, DEBUG_STKSZ, EXCEPTION_STKSZ,
};

extern "C" int is_debug_stack(unsigned long addr)
{
	return __this_cpu_read(debug_stack_usage) ||
	       (addr <= __this_cpu_read(debug_stack_addr) &&
		addr > (__this_cpu_read(debug_stack_addr) - DEBUG_STKSZ));
}

extern "C" void debug_stack_set_zero(void)
{
	this_cpu_inc(debug_idt_ctr);
	load_current_idt();
}

extern "C" void debug_stack_reset(void)
{
	if (WARN_ON(!this_cpu_read(debug_idt_ctr)))
		return;
	this_cpu_dec(debug_idt_ctr);
	if (this_cpu_read(debug_idt_ctr) == 0)
		load_current_idt();
}

extern "C" void syscall_init(void)
{
	wrmsrl(MSR_STAR, ((u64)__USER32_CS << 48) | ((u64)__KERNEL_CS << 32));
	wrmsrl(MSR_LSTAR, (u64)(unsigned long)entry_SYSCALL_64);
	wrmsrl(MSR_CSTAR, (u64)(unsigned long)entry_SYSCALL_compat);
	/* SYSENTER finds its stack itself (the TSS's sp0); the MSR's is unused. */
	wrmsrl_safe(MSR_SYSENTER_CS, (u64)__KERNEL_CS);
	wrmsrl_safe(MSR_SYSENTER_ESP, 0ULL);
	wrmsrl_safe(MSR_IA32_SYSENTER_EIP, (u64)(unsigned long)entry_SYSENTER_compat);
	/* Entry clears TF, IF, DF, IOPL, NT and AC. */
	wrmsrl(MSR_SYSCALL_MASK, 0x47700);
}

extern "C" void load_percpu_segment(int cpu)
{
	asm volatile("mov %0, %%gs" : : "r"(0) : "memory");
	wrmsrl(MSR_GS_BASE, per_cpu_offset(cpu));
}

/* The 16-byte available-TSS descriptor of this processor's task-state segment. */
void set_tss_desc(int cpu)
{
	unsigned long base = (unsigned long)&per_cpu(cpu_tss, cpu);
	u64 limit = IO_BITMAP_OFFSET + (IO_BITMAP_LONGS + 1) * sizeof(unsigned long) - 1;
	u64 low = (limit & 0xffff) | ((u64)(base & 0xffffff) << 16) | (0x89ULL << 40) |
		  (((limit >> 16) & 0xf) << 48) | ((u64)((base >> 24) & 0xff) << 56);
	u64 high = base >> 32;

	per_cpu(gdt_page, cpu).gdt[GDT_ENTRY_TSS].raw = low;
	per_cpu(gdt_page, cpu).gdt[GDT_ENTRY_TSS + 1].raw = high;
}

static void clear_debug_registers(void)
{
	asm volatile("mov %0, %%db0" : : "r"(0UL));
	asm volatile("mov %0, %%db1" : : "r"(0UL));
	asm volatile("mov %0, %%db2" : : "r"(0UL));
	asm volatile("mov %0, %%db3" : : "r"(0UL));
	asm volatile("mov %0, %%db6" : : "r"(0UL));
	asm volatile("mov %0, %%db7" : : "r"(0UL));
}

extern "C" void cpu_init(void)
{
	int cpu = (int)smp_processor_id();
	struct tss_struct *t = &per_cpu(cpu_tss, cpu);
	struct x86_hw_tss *hw_tss = &t->x86_tss;

	if (cpumask_test_and_set_cpu(cpu, cpu_initialized_mask))
		WARN(1, "CPU#%d already initialized!\n", cpu);
	/* The booting processor lets this one go on once it has seen it run. */
	while (!cpumask_test_cpu((unsigned int)cpu, cpu_callout_mask))
		cpu_relax();

	/* Under page-table isolation kernel pages must not stay in the TLB across the switch to user tables. */
	cr4_init_shadow();
	if (!kaiser_enabled)
		cr4_set_bits(X86_CR4_PGE);

	if (cpu)
		load_ucode_ap();

	if (cpu_to_node(cpu) == 0 && early_cpu_to_node(cpu) != NUMA_NO_NODE)
		numa_set_node(cpu, early_cpu_to_node(cpu));

	pr_debug("Initializing CPU#%d\n", cpu);

	cr4_clear_bits(X86_CR4_VME | X86_CR4_PVI | X86_CR4_TSD | X86_CR4_DE);

	switch_to_new_gdt(cpu);
	asm volatile("mov %0, %%fs" : : "r"(0) : "memory");
	load_current_idt();

	memset(current->thread.tls_array, 0, sizeof(current->thread.tls_array));
	syscall_init();
	wrmsrl(MSR_FS_BASE, 0ULL);
	wrmsrl(MSR_KERNEL_GS_BASE, 0ULL);

	x86_configure_nx();
	x2apic_setup();

	if (!per_cpu(orig_ist, cpu)[0]) {
		char *estacks = &per_cpu(exception_stacks, cpu)[0];
		for (int v = 0; v < N_EXCEPTION_STACKS; v++) {
			estacks += exception_stack_sizes[v];
			per_cpu(orig_ist, cpu)[v] = (unsigned long)estacks;
			hw_tss->ist[v] = (unsigned long)estacks;
			if (v == DEBUG_STACK_INDEX)
				per_cpu(debug_stack_addr, cpu) = (unsigned long)estacks;
		}
	}

	/* Every I/O port is denied until a task asks for some. */
	hw_tss->io_bitmap_base = IO_BITMAP_OFFSET;
	for (unsigned long &l : t->io_bitmap)
		l = ~0UL;

	/* The kernel's address space is this CPU's first, borrowed by its idle task. */
	mmgrab(&init_mm);
	current->active_mm = &init_mm;
	BUG_ON(current->mm);
	enter_lazy_tlb(&init_mm, current);
	pv_cpu_ops.load_sp0(t, &current->thread);
	set_tss_desc(cpu);
	asm volatile("ltr %w0" : : "r"(GDT_ENTRY_TSS * 8) : "memory");
	asm volatile("lldt %w0" : : "r"(0) : "memory");

	if (preemptible() && debug_locks_off() && !debug_locks_silent)
		WARN(1, "DEBUG_LOCKS_WARN_ON(%s)", "preemptible()");

	clear_debug_registers();

	fpu__init_cpu();
}

/* The NMI path's debug-stack switch: never probed. */
NOKPROBE_SYMBOL(debug_stack_reset);
NOKPROBE_SYMBOL(debug_stack_set_zero);
NOKPROBE_SYMBOL(is_debug_stack);
