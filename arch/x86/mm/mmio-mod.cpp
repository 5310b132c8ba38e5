/*
 * MMIO tracing's upper layer: while the "mmiotrace" tracer runs, every
 * ioremap gets a mapping record and a kmmio probe over its range; each
 * access to it faults, is decoded (pf_in.cpp) and recorded as a read,
 * write or unknown operation with its physical address, width and value.
 * Other CPUs are taken offline meanwhile: one touching a page disarmed
 * for another's step would go unseen.
 */
#include <varno/mmiotrace.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/export.h>
#include <varno/kallsyms.h>
#include <varno/kernel.h>
#include <varno/moduleparam.h>
#include <varno/mutex.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <asm/pgtable.h>
#include <asm/pgtable_types.h>
#include <asm/ptrace.h>
#include "pf_in.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "mmiotrace."

namespace {

struct trap_reason {
	unsigned long addr;
	unsigned long ip;
	enum reason_type type;
	int active_traces;
};

struct remap_trace {
	struct list_head list;
	struct kmmio_probe probe;
	resource_size_t phys;
	unsigned long id;
};

DEFINE_PER_CPU(struct trap_reason, pf_reason);
DEFINE_PER_CPU(struct mmiotrace_rw, cpu_trace);

DEFINE_MUTEX(mmiotrace_mutex);
DEFINE_SPINLOCK(trace_lock);
constinit atomic_t mmiotrace_enabled;
LIST_HEAD(trace_list); /* struct remap_trace */
constinit struct cpumask downed_cpus;

/* Command line only: "mmiotrace.filter_offset", "mmiotrace.nommiotrace", "mmiotrace.trace_pc". */
constinit unsigned long filter_offset;
constinit bool nommiotrace;
constinit bool trace_pc;
module_param(filter_offset, ulong, 0);
module_param(nommiotrace, bool, 0);
module_param(trace_pc, bool, 0);

bool is_enabled(void) { return atomic_read(&mmiotrace_enabled); }

void print_pte(unsigned long address)
{
	unsigned int level;
	pte_t *pte = lookup_address(address, &level);

	if (!pte) {
		pr_err("mmiotrace: Error in %s: no pte for page 0x%08lx\n", __func__, address);
		return;
	}
	if (level == PG_LEVEL_2M) {
		pr_emerg("mmiotrace: 4MB pages are not currently supported: 0x%08lx\n", address);
		BUG();
	}
	pr_info("mmiotrace: pte for 0x%lx: 0x%llx 0x%llx\n", address, (unsigned long long)pte_val(*pte),
		(unsigned long long)(pte_val(*pte) & _PAGE_PRESENT));
}

/* A second access traced before the first's step ended: the state is beyond repair. */
[[noreturn]] void die_kmmio_nesting_error(struct pt_regs *regs, unsigned long addr)
{
	const struct trap_reason *my_reason = this_cpu_ptr(&pf_reason);
	pr_emerg("mmiotrace: unexpected fault for address: 0x%08lx, last fault for address: 0x%08lx\n", addr,
		 my_reason->addr);
	print_pte(addr);
	pr_emerg("faulting IP is at %pS\n", (void *)regs->ip);
	pr_emerg("last faulting IP was at %pS\n", (void *)my_reason->ip);
	pr_emerg("mmiotrace: rax: %016lx   rcx: %016lx   rdx: %016lx\n", regs->ax, regs->cx, regs->dx);
	pr_emerg("mmiotrace: rsi: %016lx   rdi: %016lx   rbp: %016lx   rsp: %016lx\n", regs->si, regs->di, regs->bp,
		 regs->sp);
	BUG();
}

void pre(struct kmmio_probe *p, struct pt_regs *regs, unsigned long addr)
{
	struct trap_reason *my_reason = this_cpu_ptr(&pf_reason);
	struct mmiotrace_rw *my_trace = this_cpu_ptr(&cpu_trace);
	const unsigned long instptr = instruction_pointer(regs);
	const enum reason_type type = get_ins_type(instptr);
	auto *trace = static_cast<struct remap_trace *>(p->private_);

	if (my_reason->active_traces)
		die_kmmio_nesting_error(regs, addr);
	my_reason->active_traces++;
	my_reason->type = type;
	my_reason->addr = addr;
	my_reason->ip = instptr;

	my_trace->phys = addr - trace->probe.addr + trace->phys;
	my_trace->map_id = (int)trace->id;
	my_trace->pc = trace_pc ? instptr : 0;

	switch (type) {
	case REG_READ:
		my_trace->opcode = MMIO_READ;
		my_trace->width = (unsigned char)get_ins_mem_width(instptr);
		break;
	case REG_WRITE:
		my_trace->opcode = MMIO_WRITE;
		my_trace->width = (unsigned char)get_ins_mem_width(instptr);
		my_trace->value = get_ins_reg_val(instptr, regs);
		break;
	case IMM_WRITE:
		my_trace->opcode = MMIO_WRITE;
		my_trace->width = (unsigned char)get_ins_mem_width(instptr);
		my_trace->value = get_ins_imm_val(instptr);
		break;
	default: {
		const auto *ip = reinterpret_cast<const unsigned char *>(instptr);
		my_trace->opcode = MMIO_UNKNOWN_OP;
		my_trace->width = 0;
		my_trace->value = (unsigned long)ip[0] << 16 | (unsigned long)ip[1] << 8 | ip[2];
		break;
	}
	}
}

void post(struct kmmio_probe *, unsigned long, struct pt_regs *regs)
{
	struct trap_reason *my_reason = this_cpu_ptr(&pf_reason);
	struct mmiotrace_rw *my_trace = this_cpu_ptr(&cpu_trace);

	my_reason->active_traces--;
	if (my_reason->active_traces) {
		pr_emerg("mmiotrace: unexpected post handler\n");
		BUG();
	}
	/* A load's value is in its register only now. */
	if (my_reason->type == REG_READ)
		my_trace->value = get_ins_reg_val(my_reason->ip, regs);
	mmio_trace_rw(my_trace);
}

constinit atomic_t next_id;

void ioremap_trace_core(resource_size_t offset, unsigned long size, void *addr)
{
	auto *trace = static_cast<struct remap_trace *>(kmalloc(sizeof(struct remap_trace), GFP_KERNEL));
	if (!trace) {
		pr_err("mmiotrace: kmalloc failed in ioremap\n");
		return;
	}
	*trace = {};
	trace->probe.addr = (unsigned long)addr;
	trace->probe.len = size;
	trace->probe.pre_handler = pre;
	trace->probe.post_handler = post;
	trace->probe.private_ = trace;
	trace->phys = offset;
	trace->id = (unsigned long)atomic_inc_return(&next_id);

	struct mmiotrace_map map = {
		.phys = offset, .virt = (unsigned long)addr, .len = size, .map_id = (int)trace->id,
		.opcode = MMIO_PROBE,
	};
	spin_lock_irq(&trace_lock);
	if (!is_enabled()) {
		kfree(trace);
		goto out;
	}
	mmio_trace_mapping(&map);
	list_add_tail(&trace->list, &trace_list);
	if (!nommiotrace)
		register_kmmio_probe(&trace->probe);
out:
	spin_unlock_irq(&trace_lock);
}

void iounmap_trace_core(volatile void *addr)
{
	struct mmiotrace_map map = { .phys = 0, .virt = (unsigned long)addr, .len = 0, .map_id = 0,
				     .opcode = MMIO_UNPROBE };
	struct remap_trace *trace, *tmp, *found_trace = nullptr;

	spin_lock_irq(&trace_lock);
	if (!is_enabled())
		goto not_enabled;
	list_for_each_entry_safe(trace, tmp, &trace_list, list) {
		if ((unsigned long)addr == trace->probe.addr) {
			if (!nommiotrace)
				unregister_kmmio_probe(&trace->probe);
			list_del(&trace->list);
			found_trace = trace;
			break;
		}
	}
	map.map_id = found_trace ? (int)found_trace->id : -1;
	mmio_trace_mapping(&map);
not_enabled:
	spin_unlock_irq(&trace_lock);
	if (found_trace) {
		/* No CPU is inside a hit on its probe after a grace period. */
		synchronize_rcu();
		kfree(found_trace);
	}
}

void clear_trace_list(void)
{
	struct remap_trace *trace, *tmp;

	/* Accesses to mappings never unmapped stop being traced; their records are dropped. */
	list_for_each_entry(trace, &trace_list, list) {
		pr_notice("mmiotrace: purging non-iounmapped trace @0x%08lx, size 0x%lx.\n", trace->probe.addr,
			  trace->probe.len);
		if (!nommiotrace)
			unregister_kmmio_probe(&trace->probe);
	}
	synchronize_rcu();
	list_for_each_entry_safe(trace, tmp, &trace_list, list) {
		list_del(&trace->list);
		kfree(trace);
	}
}

void enter_uniprocessor(void)
{
	int cpu;

	get_online_cpus();
	cpumask_copy(&downed_cpus, cpu_online_mask);
	cpumask_clear_cpu(cpumask_first(cpu_online_mask), &downed_cpus);
	if (num_online_cpus() > 1)
		pr_notice("mmiotrace: Disabling non-boot CPUs...\n");
	put_online_cpus();

	for_each_cpu(cpu, &downed_cpus) {
		int err = cpu_down(cpu);
		if (!err)
			pr_info("mmiotrace: CPU%d is down.\n", cpu);
		else
			pr_err("mmiotrace: Error taking CPU%d down: %d\n", cpu, err);
	}
	if (num_online_cpus() > 1)
		pr_warn("mmiotrace: multiple CPUs still online, may miss events.\n");
}

void leave_uniprocessor(void)
{
	int cpu;

	if (cpumask_empty(&downed_cpus))
		return;
	pr_notice("mmiotrace: Re-enabling CPUs...\n");
	for_each_cpu(cpu, &downed_cpus) {
		int err = cpu_up(cpu);
		if (!err)
			pr_info("mmiotrace: enabled CPU%d.\n", cpu);
		else
			pr_err("mmiotrace: cannot re-enable CPU%d: %d\n", cpu, err);
	}
	cpumask_clear(&downed_cpus);
}

} // namespace

void mmiotrace_ioremap(resource_size_t offset, unsigned long size, void *addr)
{
	if (!is_enabled())
		return;
	pr_debug("mmiotrace: ioremap_*(0x%llx, 0x%lx) = %p\n", (unsigned long long)offset, size, addr);
	if (filter_offset && offset != filter_offset)
		return;
	ioremap_trace_core(offset, size, addr);
}

void mmiotrace_iounmap(volatile void *addr)
{
	if (!is_enabled())
		return;
	pr_debug("mmiotrace: Unmapping %p.\n", addr);
	iounmap_trace_core(addr);
}

int mmiotrace_printk(const char *fmt, ...)
{
	int ret = 0;
	va_list args;
	unsigned long flags;

	va_start(args, fmt);
	spin_lock_irqsave(&trace_lock, flags);
	if (is_enabled())
		ret = mmio_trace_printk(fmt, args);
	spin_unlock_irqrestore(&trace_lock, flags);
	va_end(args);
	return ret;
}
EXPORT_SYMBOL(mmiotrace_printk);

void enable_mmiotrace(void)
{
	mutex_lock(&mmiotrace_mutex);
	if (is_enabled())
		goto out;
	if (nommiotrace)
		pr_info("mmiotrace: MMIO tracing disabled.\n");
	kmmio_init();
	enter_uniprocessor();
	spin_lock_irq(&trace_lock);
	atomic_inc(&mmiotrace_enabled);
	spin_unlock_irq(&trace_lock);
	pr_info("mmiotrace: enabled.\n");
out:
	mutex_unlock(&mmiotrace_mutex);
}

void disable_mmiotrace(void)
{
	mutex_lock(&mmiotrace_mutex);
	if (!is_enabled())
		goto out;
	spin_lock_irq(&trace_lock);
	atomic_dec(&mmiotrace_enabled);
	BUG_ON(is_enabled());
	spin_unlock_irq(&trace_lock);
	clear_trace_list();
	leave_uniprocessor();
	kmmio_cleanup();
	pr_info("mmiotrace: disabled.\n");
out:
	mutex_unlock(&mmiotrace_mutex);
}
