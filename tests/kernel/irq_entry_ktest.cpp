/*
 * Interrupt entry, driven by INT n with interrupts off: a device vector's
 * stub reaches do_IRQ with its vector, which runs the descriptor of this
 * CPU's vector_irq entry on the interrupt stack; a nested interrupt stays on
 * that stack; a vector marked retriggered is cleared quietly; a system
 * vector runs its own handler and counts itself, the Hyper-V bus's vector
 * among them once its gate is set up.
 */
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/interrupt.h>
#include <varno/irqdesc.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/smp.h>
#include <asm/desc.h>
#include <asm/hardirq.h>
#include <asm/hw_irq.h>
#include <asm/hypervisor.h>
#include <asm/irq_vectors.h>
#include <varno/bitops.h>
#include <asm/irq.h>
#include <asm/irq_regs.h>
#include <asm/ptrace.h>

extern "C" {
DECLARE_PER_CPU(int, irq_count);
DECLARE_PER_CPU(char *, irq_stack_ptr);
}

namespace {

constexpr unsigned int OUTER_VECTOR = 0x40;
constexpr unsigned int INNER_VECTOR = 0x41;
constexpr unsigned long IRQ_STACK_SIZE = 16 * 1024;

struct seen {
	int calls;
	int irq_depth;
	unsigned long sp;
	unsigned long regs_ip;
	unsigned long orig_ax;
	bool in_hardirq;
};

seen outer, inner;
struct irq_desc outer_desc, inner_desc;

void record(seen *s)
{
	struct pt_regs *regs = get_irq_regs();
	unsigned long sp;
	asm volatile("mov %%rsp, %0" : "=r"(sp));
	s->calls++;
	s->irq_depth = this_cpu_read(irq_count);
	s->sp = sp;
	s->regs_ip = regs ? regs->ip : 0;
	s->orig_ax = regs ? regs->orig_ax : 0;
	s->in_hardirq = in_irq();
}

void inner_flow(struct irq_desc *desc) { record(&inner); }

void outer_flow(struct irq_desc *desc)
{
	record(&outer);
	asm volatile("int %0" : : "i"(INNER_VECTOR) : "memory");
}

bool on_irq_stack(unsigned long sp)
{
	unsigned long top = (unsigned long)this_cpu_read(irq_stack_ptr);
	return sp <= top && top - sp < IRQ_STACK_SIZE;
}

void device_vector_runs_descriptor_on_irq_stack(struct ktest *t)
{
	unsigned long flags;
	unsigned long ip;

	outer = {};
	inner = {};
	outer_desc.handle_irq = outer_flow;
	inner_desc.handle_irq = inner_flow;

	local_irq_save(flags);
	const int depth = this_cpu_read(irq_count);
	const int pc = preempt_count();
	this_cpu_write(vector_irq[OUTER_VECTOR], &outer_desc);
	this_cpu_write(vector_irq[INNER_VECTOR], &inner_desc);
	asm volatile("int %1\n1:\tlea 1b(%%rip), %0" : "=r"(ip) : "i"(OUTER_VECTOR) : "memory");
	this_cpu_write(vector_irq[OUTER_VECTOR], VECTOR_UNUSED);
	this_cpu_write(vector_irq[INNER_VECTOR], VECTOR_UNUSED);
	const int depth_after = this_cpu_read(irq_count);
	const int pc_after = preempt_count();
	local_irq_restore(flags);

	KTEST_EXPECT_EQ(t, depth, -1);
	KTEST_EXPECT_EQ(t, depth_after, -1);
	KTEST_EXPECT_EQ(t, pc_after, pc);
	KTEST_EXPECT_EQ(t, outer.calls, 1);
	KTEST_EXPECT_EQ(t, outer.irq_depth, 0);
	KTEST_EXPECT(t, on_irq_stack(outer.sp));
	KTEST_EXPECT(t, outer.in_hardirq);
	KTEST_EXPECT_EQ(t, outer.regs_ip, ip);
	KTEST_EXPECT_EQ(t, outer.orig_ax, ~(unsigned long)OUTER_VECTOR);
	/* The nested one stays on the interrupt stack, below the first. */
	KTEST_EXPECT_EQ(t, inner.calls, 1);
	KTEST_EXPECT_EQ(t, inner.irq_depth, 1);
	KTEST_EXPECT(t, on_irq_stack(inner.sp));
	KTEST_EXPECT(t, inner.sp < outer.sp);
	KTEST_EXPECT_EQ(t, inner.orig_ax, ~(unsigned long)INNER_VECTOR);
	KTEST_EXPECT(t, get_irq_regs() == nullptr);
}

void retriggered_vector_is_cleared(struct ktest *t)
{
	unsigned long flags;

	local_irq_save(flags);
	this_cpu_write(vector_irq[OUTER_VECTOR], VECTOR_RETRIGGERED);
	asm volatile("int %0" : : "i"(OUTER_VECTOR) : "memory");
	struct irq_desc *after = this_cpu_read(vector_irq[OUTER_VECTOR]);
	local_irq_restore(flags);
	KTEST_EXPECT(t, after == VECTOR_UNUSED);
}

int platform_calls;
void platform_callback(void) { platform_calls++; }

void platform_ipi_runs_callback(struct ktest *t)
{
	unsigned long flags;
	const unsigned int cpu = smp_processor_id();
	const unsigned int before = per_cpu(irq_stat, cpu).x86_platform_ipis;

	platform_calls = 0;
	x86_platform_ipi_callback = platform_callback;
	/* Interrupts off throughout: a timer interrupt would count in the sums too. */
	local_irq_save(flags);
	const u64 sum_before = arch_irq_stat_cpu(cpu);
	asm volatile("int %0" : : "i"(X86_PLATFORM_IPI_VECTOR) : "memory");
	const u64 sum_after = arch_irq_stat_cpu(cpu);
	x86_platform_ipi_callback = nullptr;
	const u64 sum_without = arch_irq_stat_cpu(cpu);
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, platform_calls, 1);
	KTEST_EXPECT_EQ(t, per_cpu(irq_stat, cpu).x86_platform_ipis, before + 1);
	/* Platform IPIs count in /proc/stat only while a callback is registered. */
	KTEST_EXPECT_EQ(t, sum_after, sum_before + 1);
	KTEST_EXPECT_EQ(t, sum_without, sum_before - before);
}

/*
 * Only this CPU is online, so no other CPU has a free vector: any movable
 * interrupt on this one keeps it from going offline.
 */
void cpu_disable_needs_free_vectors(struct ktest *t)
{
	static struct irq_desc desc;
	static struct irqaction action;
	struct {
		const char *name;
		struct irqaction *action;
		unsigned int state;
		int expected;
	} const cases[] = {
		{ "movable", &action, 0, -ERANGE },
		{ "per-CPU", &action, IRQD_PER_CPU, 0 },
		{ "no action", nullptr, 0, 0 },
	};
	unsigned long flags;

	if (num_online_cpus() != 1)
		KTEST_SKIP(t, "needs a single online CPU");
	local_irq_save(flags);
	const int baseline = check_irq_vectors_for_cpu_disable();
	local_irq_restore(flags);
	if (baseline)
		KTEST_SKIP(t, "this CPU already serves movable interrupts");

	desc.irq_data.common = &desc.irq_common_data;
	cpumask_clear(desc.irq_common_data.affinity);
	cpumask_set_cpu((int)smp_processor_id(), desc.irq_common_data.affinity);
	for (const auto &c : cases) {
		desc.action = c.action;
		desc.irq_common_data.state_use_accessors = c.state;
		local_irq_save(flags);
		this_cpu_write(vector_irq[OUTER_VECTOR], &desc);
		int got = check_irq_vectors_for_cpu_disable();
		this_cpu_write(vector_irq[OUTER_VECTOR], VECTOR_UNUSED);
		local_irq_restore(flags);
		if (got != c.expected)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, expected %d", c.name, got, c.expected);
	}
}

/* The vector clean-up IPI has a gate but does not count as a system vector. */
void cleanup_vector_reserved_below_system_vectors(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, gate_offset(&idt_table[IRQ_MOVE_CLEANUP_VECTOR]),
			(unsigned long)irq_move_cleanup_interrupt);
	KTEST_EXPECT(t, used_vectors[0] & (1UL << IRQ_MOVE_CLEANUP_VECTOR));
	KTEST_EXPECT(t, first_system_vector > IRQ_MOVE_CLEANUP_VECTOR + 1);
}

int vmbus_first_calls, vmbus_second_calls;
void vmbus_first(void) { vmbus_first_calls++; }
void vmbus_second(void) { vmbus_second_calls++; }

/*
 * The Hyper-V bus's vector: the first registration installs its gate, a
 * second one only replaces the handler; the stub counts every interrupt
 * and calls the handler of the moment, none once it is removed.
 */
void hyperv_bus_vector_runs_its_handler(struct ktest *t)
{
	unsigned long flags;

	if (test_bit(HYPERVISOR_CALLBACK_VECTOR, used_vectors))
		KTEST_SKIP(t, "the hypervisor vector is taken already");
	const unsigned int cpu = smp_processor_id();
	vmbus_first_calls = vmbus_second_calls = 0;
	hv_setup_vmbus_irq(vmbus_first);
	hv_setup_vmbus_irq(vmbus_second);
	KTEST_EXPECT_EQ(t, gate_offset(&idt_table[HYPERVISOR_CALLBACK_VECTOR]),
			(unsigned long)hyperv_callback_vector);
	KTEST_EXPECT(t, test_bit(HYPERVISOR_CALLBACK_VECTOR, used_vectors));
	KTEST_EXPECT(t, first_system_vector <= HYPERVISOR_CALLBACK_VECTOR);

	local_irq_save(flags);
	const unsigned int before = per_cpu(irq_stat, cpu).irq_hv_callback_count;
	asm volatile("int %0" : : "i"(HYPERVISOR_CALLBACK_VECTOR) : "memory");
	hv_remove_vmbus_irq();
	asm volatile("int %0" : : "i"(HYPERVISOR_CALLBACK_VECTOR) : "memory");
	const unsigned int after = per_cpu(irq_stat, cpu).irq_hv_callback_count;
	local_irq_restore(flags);
	KTEST_EXPECT_EQ(t, vmbus_first_calls, 0);
	KTEST_EXPECT_EQ(t, vmbus_second_calls, 1);
	KTEST_EXPECT_EQ(t, after, before + 2);
	/* The gate stays. */
	KTEST_EXPECT_EQ(t, gate_offset(&idt_table[HYPERVISOR_CALLBACK_VECTOR]),
			(unsigned long)hyperv_callback_vector);
}

} // namespace

KTEST_SUITE(irq_entry, KTEST_CASE(device_vector_runs_descriptor_on_irq_stack),
	    KTEST_CASE(retriggered_vector_is_cleared), KTEST_CASE(platform_ipi_runs_callback),
	    KTEST_CASE(cpu_disable_needs_free_vectors),
	    KTEST_CASE(cleanup_vector_reserved_below_system_vectors),
	    KTEST_CASE(hyperv_bus_vector_runs_its_handler));
