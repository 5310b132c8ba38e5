/*
 * The interrupt descriptor tables and the boot processor's template GDT.
 * The early handlers fill the first 32 gates; the trap set-up replaces them.
 *
 * Three tables: idt_table in normal use, trace_idt_table (the same gates
 * but the tracing twins of the page fault and the system vectors) while
 * vector tracing is on, and debug_idt_table (vectors 1 and 3 without an
 * interrupt stack) while a debug exception runs on its own stack.
 */
#include <varno/smp.h>
#include <varno/irqflags.h>
#include <varno/mutex.h>
#include <varno/string.h>
#include <asm/desc.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <varno/trace_events_exceptions.h>
#include <varno/trace_events_irq_vectors.h>

extern "C" {

[[gnu::aligned(4096)]] struct gate_desc idt_table[NR_VECTORS];
[[gnu::aligned(4096)]] struct gate_desc trace_idt_table[NR_VECTORS];
[[gnu::aligned(4096)]] struct gate_desc debug_idt_table[NR_VECTORS];
struct desc_ptr idt_descr = { NR_VECTORS * 16 - 1, (unsigned long)idt_table };
struct desc_ptr trace_idt_descr = { NR_VECTORS * 16 - 1, (unsigned long)trace_idt_table };
struct desc_ptr debug_idt_descr = { NR_VECTORS * 16 - 1, (unsigned long)debug_idt_table };
int trace_idt_ctr;

/* Flat 64-bit segments; the per-CPU copy of each processor is loaded later. */
DEFINE_PER_CPU_PAGE_ALIGNED_USER_MAPPED(struct gdt_page, gdt_page) = { {
	{ 0 },
	{ 0x00cf9b000000ffffULL },	/* kernel 32-bit code */
	{ 0x00af9b000000ffffULL },	/* kernel 64-bit code */
	{ 0x00cf93000000ffffULL },	/* kernel data */
	{ 0x00cffb000000ffffULL },	/* user 32-bit code */
	{ 0x00cff3000000ffffULL },	/* user data */
	{ 0x00affb000000ffffULL },	/* user 64-bit code */
} };

/* Every gate write goes through the CPU operations table, which a hypervisor port may replace. */
void _set_gate(int gate, unsigned type, const void *addr, unsigned dpl, unsigned ist, unsigned seg)
{
	struct gate_desc s = make_gate((unsigned long)addr, (u8)type, (u8)dpl, (u8)ist, (u16)seg);
	pv_cpu_ops.write_idt_entry(idt_table, gate, &s);
	pv_cpu_ops.write_idt_entry(trace_idt_table, gate, &s);
}

void _trace_set_gate(int gate, unsigned type, const void *addr, unsigned dpl, unsigned ist, unsigned seg)
{
	struct gate_desc s = make_gate((unsigned long)addr, (u8)type, (u8)dpl, (u8)ist, (u16)seg);
	pv_cpu_ops.write_idt_entry(trace_idt_table, gate, &s);
}

void set_nmi_gate(int gate, const void *addr)
{
	struct gate_desc s = make_gate((unsigned long)addr, GATE_INTERRUPT, 0, 0, __KERNEL_CS);
	pv_cpu_ops.write_idt_entry(debug_idt_table, gate, &s);
}

void load_debug_idt(void)
{
	load_idt(&debug_idt_descr);
}

/* The debug table wins over the trace table, which wins over the normal one. */
void load_current_idt(void)
{
	if (this_cpu_read(debug_idt_ctr))
		load_debug_idt();
	else if (READ_ONCE(trace_idt_ctr))
		load_idt(&trace_idt_descr);
	else
		load_idt(&idt_descr);
}

void switch_idt(void *arg)
{
	unsigned long flags;

	local_irq_save(flags);
	load_current_idt();
	local_irq_restore(flags);
}

}

namespace {

DEFINE_MUTEX(trace_idt_mutex);
int trace_idt_users;

void set_trace_idt_ctr(int val)
{
	WRITE_ONCE(trace_idt_ctr, val);
	/* The counter must be visible before any CPU reloads its table. */
	asm volatile("sfence" ::: "memory");
	/*
	 * The others and this processor under one pin, and each done on
	 * return: a task moved between the others' reload and its own would
	 * reload its new processor twice and leave its old one as it was.
	 */
	on_each_cpu(switch_idt, nullptr, 1);
}

} // namespace

extern "C" void trace_irq_vector_regfunc(void)
{
	MutexGuard guard(trace_idt_mutex);
	if (!trace_idt_users++)
		set_trace_idt_ctr(1);
}

extern "C" void trace_irq_vector_unregfunc(void)
{
	MutexGuard guard(trace_idt_mutex);
	if (!--trace_idt_users)
		set_trace_idt_ctr(0);
}

/* The tracepoints of the tracing table's handlers: the first probe on any of them loads it. */
#define TRACE_IDT_TRACEPOINT(name) DEFINE_TRACE_FN(name, trace_irq_vector_regfunc, trace_irq_vector_unregfunc)
TRACE_IDT_TRACEPOINT(local_timer_entry);
TRACE_IDT_TRACEPOINT(local_timer_exit);
TRACE_IDT_TRACEPOINT(reschedule_entry);
TRACE_IDT_TRACEPOINT(reschedule_exit);
TRACE_IDT_TRACEPOINT(call_function_entry);
TRACE_IDT_TRACEPOINT(call_function_exit);
TRACE_IDT_TRACEPOINT(call_function_single_entry);
TRACE_IDT_TRACEPOINT(call_function_single_exit);
TRACE_IDT_TRACEPOINT(irq_work_entry);
TRACE_IDT_TRACEPOINT(irq_work_exit);
TRACE_IDT_TRACEPOINT(x86_platform_ipi_entry);
TRACE_IDT_TRACEPOINT(x86_platform_ipi_exit);
TRACE_IDT_TRACEPOINT(thermal_apic_entry);
TRACE_IDT_TRACEPOINT(thermal_apic_exit);
TRACE_IDT_TRACEPOINT(threshold_apic_entry);
TRACE_IDT_TRACEPOINT(threshold_apic_exit);
TRACE_IDT_TRACEPOINT(deferred_error_apic_entry);
TRACE_IDT_TRACEPOINT(deferred_error_apic_exit);
TRACE_IDT_TRACEPOINT(error_apic_entry);
TRACE_IDT_TRACEPOINT(error_apic_exit);
TRACE_IDT_TRACEPOINT(spurious_apic_entry);
TRACE_IDT_TRACEPOINT(spurious_apic_exit);
TRACE_IDT_TRACEPOINT(page_fault_user);
TRACE_IDT_TRACEPOINT(page_fault_kernel);
#undef TRACE_IDT_TRACEPOINT
