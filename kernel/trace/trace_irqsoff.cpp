/*
 * Critical-section latency tracers ("irqsoff", "preemptoff",
 * "preemptirqoff"): the longest stretch a processor ran with interrupts
 * off, with preemption off, or with either. A section starts when the
 * first of the two goes off (interrupts disabled, or the preempt count
 * leaving zero) and ends when the last comes back; a section longer than
 * the array's maximum (or, with "tracing_thresh" set, at least the
 * threshold) becomes the maximum, and the live buffer with the section's
 * records goes to the max buffer, which "trace" shows with the latency
 * header and the section's start and end.
 *
 * The hooks come from local_irq_* (irqflags.h), the entry code's interrupt
 * and exception paths, and preempt_count_add/sub (preempt.h), all behind
 * preemptirq_trace_key, which is on only while one of these tracers is
 * current. Each hook does its work with interrupts off through the raw
 * forms and once per CPU at a time, so the tracer's own interrupt and
 * preemption changes never count and never recurse. The state is global:
 * one of the three tracers can be current at a time, in the top-level
 * array only.
 */
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/ftrace.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/jump_label.h>
#include <varno/kernel.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/spinlock.h>

#include "trace.h"

extern "C" {
DEFINE_STATIC_KEY_FALSE(preemptirq_trace_key);
}
EXPORT_SYMBOL(preemptirq_trace_key);

/* A critical section is being timed on this CPU. */
DEFINE_PER_CPU(int, tracing_cpu);
/* A hook's work runs on this CPU: hooks it causes do nothing. */
DEFINE_PER_CPU(int, irqsoff_in_hook);

namespace {

enum {
	TRACER_IRQS_OFF = 1 << 1,
	TRACER_PREEMPT_OFF = 1 << 2,
};

constinit struct trace_array *irqsoff_trace;
constinit int trace_type;
constinit int tracer_enabled;
constinit bool irqsoff_busy;
constinit u32 save_flags;
/* Raised at each new maximum: a section that began before it cannot be the maximum's. */
constinit unsigned long max_sequence;
constinit raw_spinlock_t max_trace_lock = __RAW_SPIN_LOCK_UNLOCKED(max_trace_lock);

/* HOOK_STOP and HOOK_START end and restart whatever section the tracer follows (the idle loop's). */
enum irqsoff_hook_kind { HOOK_IRQS_ON, HOOK_IRQS_OFF, HOOK_PREEMPT_ON, HOOK_PREEMPT_OFF, HOOK_STOP, HOOK_START };

/* The count the traced code runs with, without the need-resched bit. */
int irqsoff_pc(void)
{
	return (int)(preempt_count() & 0x7fffffff);
}

bool is_graph(struct trace_array *tr)
{
	return tr->trace_flags & TRACE_ITER_DISPLAY_GRAPH;
}

bool preempt_trace(int pc)
{
	return (trace_type & TRACER_PREEMPT_OFF) && pc;
}

bool irq_trace(unsigned long flags)
{
	return (trace_type & TRACER_IRQS_OFF) && irqs_disabled_flags(flags);
}

/*
 * The end of a section of data's CPU: a new maximum, if it is one, and the
 * end record. Interrupts are off.
 */
void check_critical_timing(struct trace_array *tr, struct trace_array_cpu *data, unsigned long ip,
			   unsigned long parent_ip, int cpu, unsigned long flags, int pc)
{
	u64 delta = ftrace_now(cpu) - data->preempt_timestamp;

	__trace_function(tr, ip, parent_ip, flags, pc);
	if (!report_latency(tr, delta))
		return;
	raw_spin_lock(&max_trace_lock);
	/* Another CPU may have set a longer maximum meanwhile, or one after this section began. */
	if (report_latency(tr, delta) && data->critical_sequence == max_sequence) {
		__trace_stack(tr, flags, 5, pc);
		data->critical_end = ip;
		if (likely(!is_tracing_stopped())) {
			tr->max_latency = (unsigned long)delta;
			update_max_tr(tr, current, cpu);
		}
		max_sequence++;
	}
	raw_spin_unlock(&max_trace_lock);
}

void start_critical_timing(unsigned long ip, unsigned long parent_ip, int cpu, unsigned long flags, int pc)
{
	struct trace_array *tr = irqsoff_trace;

	if (per_cpu(tracing_cpu, cpu) || !tracing_is_enabled())
		return;
	struct trace_array_cpu *data = &tr->trace_buffer.data[cpu];
	if (atomic_read(&data->disabled))
		return;
	atomic_inc(&data->disabled);
	data->critical_sequence = max_sequence;
	data->preempt_timestamp = ftrace_now(cpu);
	data->critical_start = ip;
	__trace_function(tr, ip, parent_ip, flags, pc);
	per_cpu(tracing_cpu, cpu) = 1;
	atomic_dec(&data->disabled);
}

void stop_critical_timing(unsigned long ip, unsigned long parent_ip, int cpu, unsigned long flags, int pc)
{
	struct trace_array *tr = irqsoff_trace;

	if (!per_cpu(tracing_cpu, cpu))
		return;
	per_cpu(tracing_cpu, cpu) = 0;
	if (!tracing_is_enabled())
		return;
	struct trace_array_cpu *data = &tr->trace_buffer.data[cpu];
	if (!data->critical_start || atomic_read(&data->disabled))
		return;
	atomic_inc(&data->disabled);
	check_critical_timing(tr, data, ip, parent_ip, cpu, flags, pc);
	data->critical_start = 0;
	atomic_dec(&data->disabled);
}

/*
 * Every hook: with interrupts off (raw: unseen by the tracer), never from
 * an NMI, and once per CPU at a time. A section starts or ends only at the
 * first or the last of the two states the current tracer follows.
 */
void irqsoff_hook(enum irqsoff_hook_kind kind, unsigned long ip, unsigned long parent_ip)
{
	unsigned long flags;

	if (likely(!READ_ONCE(tracer_enabled)) || unlikely(in_nmi()))
		return;
	local_save_flags(flags);
	raw_local_irq_disable();
	int cpu = (int)raw_smp_processor_id();
	int *in_hook = per_cpu_ptr(&irqsoff_in_hook, cpu);
	if (!*in_hook && READ_ONCE(tracer_enabled)) {
		*in_hook = 1;
		int pc = irqsoff_pc();
		switch (kind) {
		case HOOK_IRQS_OFF:
			if (!preempt_trace(pc) && irq_trace(flags))
				start_critical_timing(ip, parent_ip, cpu, flags, pc);
			break;
		case HOOK_IRQS_ON:
			if (!preempt_trace(pc) && irq_trace(flags))
				stop_critical_timing(ip, parent_ip, cpu, flags, pc);
			break;
		case HOOK_PREEMPT_OFF:
			if (preempt_trace(pc) && !irq_trace(flags))
				start_critical_timing(ip, parent_ip, cpu, flags, pc);
			break;
		case HOOK_PREEMPT_ON:
			if (preempt_trace(pc) && !irq_trace(flags))
				stop_critical_timing(ip, parent_ip, cpu, flags, pc);
			break;
		case HOOK_STOP:
			if (preempt_trace(pc) || irq_trace(flags))
				stop_critical_timing(ip, parent_ip, cpu, flags, pc);
			break;
		case HOOK_START:
			if (preempt_trace(pc) || irq_trace(flags))
				start_critical_timing(ip, parent_ip, cpu, flags, pc);
			break;
		}
		*in_hook = 0;
	}
	raw_local_irq_restore(flags);
}

/*
 * The function hooks: only on a CPU inside a section (so interrupts or
 * preemption are off and the CPU cannot change), never inside a hook's own
 * work. On success the CPU's counter is raised.
 */
bool func_prolog_dec(struct trace_array *tr, struct trace_array_cpu **data, unsigned long *flags, int *pc)
{
	local_save_flags(*flags);
	*pc = irqsoff_pc();
	if (!irqs_disabled_flags(*flags) && !*pc)
		return false;
	int cpu = (int)raw_smp_processor_id();
	if (likely(!per_cpu(tracing_cpu, cpu)) || per_cpu(irqsoff_in_hook, cpu))
		return false;
	*data = &tr->trace_buffer.data[cpu];
	if (likely(atomic_inc_return(&(*data)->disabled) == 1))
		return true;
	atomic_dec(&(*data)->disabled);
	return false;
}

void irqsoff_tracer_call(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *, struct pt_regs *)
{
	struct trace_array *tr = READ_ONCE(irqsoff_trace);
	struct trace_array_cpu *data;
	unsigned long flags;
	int pc;

	if (!tr || !func_prolog_dec(tr, &data, &flags, &pc))
		return;
	trace_function(tr, ip, parent_ip, flags, pc);
	atomic_dec(&data->disabled);
}

int irqsoff_graph_entry(struct ftrace_graph_ent *trace)
{
	struct trace_array *tr = READ_ONCE(irqsoff_trace);
	struct trace_array_cpu *data;
	unsigned long flags;
	int pc;

	if (!tr || !func_prolog_dec(tr, &data, &flags, &pc))
		return 0;
	int ret = __trace_graph_entry(tr, trace, flags, pc);
	atomic_dec(&data->disabled);
	return ret;
}

void irqsoff_graph_return(struct ftrace_graph_ret *trace)
{
	struct trace_array *tr = READ_ONCE(irqsoff_trace);
	struct trace_array_cpu *data;
	unsigned long flags;
	int pc;

	if (!tr || !func_prolog_dec(tr, &data, &flags, &pc))
		return;
	__trace_graph_return(tr, trace, flags, pc);
	atomic_dec(&data->disabled);
}

/* The functions run inside sections, with "function-trace" (or set): the array's client or the graph hooks. */
constinit struct latency_functions irqsoff_functions = { irqsoff_graph_return, irqsoff_graph_entry, false };

int register_irqsoff_function(struct trace_array *tr, bool graph, bool set)
{
	return latency_functions_register(&irqsoff_functions, tr, graph, set);
}

void unregister_irqsoff_function(struct trace_array *tr, bool graph)
{
	latency_functions_unregister(&irqsoff_functions, tr, graph);
}

/* Forgets every CPU's open section: the next one starts afresh. */
void irqsoff_reset_cpus(void)
{
	int cpu;

	for_each_possible_cpu(cpu)
		per_cpu(tracing_cpu, cpu) = 0;
}

void start_irqsoff_tracer(struct trace_array *tr, bool graph)
{
	if (register_irqsoff_function(tr, graph, false))
		pr_warn("irqsoff tracer: no function tracing in sections\n");
	irqsoff_reset_cpus();
	/* The cleared state must be seen before the hooks are. */
	smp_wmb();
	WRITE_ONCE(tracer_enabled, tracing_is_enabled() ? 1 : 0);
}

void stop_irqsoff_tracer(struct trace_array *tr, bool graph)
{
	WRITE_ONCE(tracer_enabled, 0);
	unregister_irqsoff_function(tr, graph);
}

int __irqsoff_tracer_init(struct trace_array *tr, int type)
{
	if (irqsoff_busy)
		return -EBUSY;
	save_flags = tr->trace_flags;
	/* A latency trace must keep its newest records. */
	set_tracer_flag(tr, TRACE_ITER_OVERWRITE, 1);
	set_tracer_flag(tr, TRACE_ITER_LATENCY_FMT, 1);
	trace_type = type;
	tr->max_latency = 0;
	irqsoff_trace = tr;
	ftrace_init_array_ops(tr, irqsoff_tracer_call);
	start_irqsoff_tracer(tr, is_graph(tr));
	static_branch_inc(&preemptirq_trace_key);
	irqsoff_busy = true;
	return 0;
}

int irqsoff_tracer_init(struct trace_array *tr)
{
	return __irqsoff_tracer_init(tr, TRACER_IRQS_OFF);
}

int preemptoff_tracer_init(struct trace_array *tr)
{
	return __irqsoff_tracer_init(tr, TRACER_PREEMPT_OFF);
}

int preemptirqoff_tracer_init(struct trace_array *tr)
{
	return __irqsoff_tracer_init(tr, TRACER_IRQS_OFF | TRACER_PREEMPT_OFF);
}

void irqsoff_tracer_reset(struct trace_array *tr)
{
	int lat_flag = save_flags & TRACE_ITER_LATENCY_FMT;
	int overwrite_flag = save_flags & TRACE_ITER_OVERWRITE;

	static_branch_dec(&preemptirq_trace_key);
	stop_irqsoff_tracer(tr, is_graph(tr));
	/* A hook that saw the tracer on may still run on another CPU: let every CPU pass a scheduling point. */
	synchronize_sched();
	set_tracer_flag(tr, TRACE_ITER_LATENCY_FMT, lat_flag);
	set_tracer_flag(tr, TRACE_ITER_OVERWRITE, overwrite_flag);
	ftrace_reset_array_ops(tr);
	irqsoff_busy = false;
}

void irqsoff_tracer_start(struct trace_array *)
{
	irqsoff_reset_cpus();
	smp_wmb();
	WRITE_ONCE(tracer_enabled, 1);
}

void irqsoff_tracer_stop(struct trace_array *)
{
	WRITE_ONCE(tracer_enabled, 0);
}

int irqsoff_flag_changed(struct trace_array *tr, u32 mask, int set)
{
	if (mask & TRACE_ITER_FUNCTION) {
		if (set)
			(void)register_irqsoff_function(tr, is_graph(tr), true);
		else
			unregister_irqsoff_function(tr, is_graph(tr));
		return 0;
	}
	if (mask & TRACE_ITER_DISPLAY_GRAPH) {
		if (!!set == is_graph(tr))
			return 0;
		stop_irqsoff_tracer(tr, is_graph(tr));
		tracing_reset_online_cpus(&tr->trace_buffer);
		tr->max_latency = 0;
		start_irqsoff_tracer(tr, set);
		return 0;
	}
	return trace_keep_overwrite(tr->current_trace, mask, set);
}

#define IRQSOFF_TRACER(var, tname, initfn)                                                            \
	constinit struct tracer var = {                                                                \
		.name = tname,                                                                         \
		.init = initfn,                                                                        \
		.reset = irqsoff_tracer_reset,                                                         \
		.start = irqsoff_tracer_start,                                                         \
		.stop = irqsoff_tracer_stop,                                                           \
		.update_thresh = nullptr,                                                              \
		.open = latency_graph_trace_open,                                                      \
		.close = latency_graph_trace_close,                                                    \
		.print_header = latency_graph_print_header,                                            \
		.print_line = latency_graph_print_line,                                                \
		.flag_changed = irqsoff_flag_changed,                                                  \
		.next = nullptr,                                                                       \
		.enabled = 0,                                                                          \
		.ref = 0,                                                                              \
		.print_max = true,                                                                     \
		.allow_instances = false,                                                              \
		.use_max_tr = true,                                                                    \
	}

IRQSOFF_TRACER(irqsoff_tracer, "irqsoff", irqsoff_tracer_init);
IRQSOFF_TRACER(preemptoff_tracer, "preemptoff", preemptoff_tracer_init);
IRQSOFF_TRACER(preemptirqoff_tracer, "preemptirqoff", preemptirqoff_tracer_init);

int __init init_irqsoff_tracer(void)
{
	int ret = register_tracer(&irqsoff_tracer);

	if (ret)
		return ret;
	ret = register_tracer(&preemptoff_tracer);
	if (ret)
		return ret;
	return register_tracer(&preemptirqoff_tracer);
}
core_initcall(init_irqsoff_tracer);

} // namespace

extern "C" void trace_hardirqs_on(void)
{
	irqsoff_hook(HOOK_IRQS_ON, (unsigned long)__builtin_return_address(0), 0);
}
EXPORT_SYMBOL(trace_hardirqs_on);

extern "C" void trace_hardirqs_off(void)
{
	irqsoff_hook(HOOK_IRQS_OFF, (unsigned long)__builtin_return_address(0), 0);
}
EXPORT_SYMBOL(trace_hardirqs_off);

extern "C" void trace_hardirqs_on_caller(unsigned long caller_addr)
{
	irqsoff_hook(HOOK_IRQS_ON, caller_addr, 0);
}
EXPORT_SYMBOL(trace_hardirqs_on_caller);

extern "C" void trace_hardirqs_off_caller(unsigned long caller_addr)
{
	irqsoff_hook(HOOK_IRQS_OFF, caller_addr, 0);
}
EXPORT_SYMBOL(trace_hardirqs_off_caller);

extern "C" void trace_preempt_on(unsigned long a0, unsigned long a1)
{
	irqsoff_hook(HOOK_PREEMPT_ON, a0, a1);
}
EXPORT_SYMBOL(trace_preempt_on);

extern "C" void trace_preempt_off(unsigned long a0, unsigned long a1)
{
	irqsoff_hook(HOOK_PREEMPT_OFF, a0, a1);
}
EXPORT_SYMBOL(trace_preempt_off);

/*
 * The idle loop's wait: whatever section is open ends before it (measured
 * as usual) and starts again after it, so waiting for work is no latency.
 */
extern "C" void stop_critical_timings(void)
{
	if (!static_branch_unlikely(&preemptirq_trace_key))
		return;
	irqsoff_hook(HOOK_STOP, (unsigned long)__builtin_return_address(0), 0);
}

extern "C" void start_critical_timings(void)
{
	if (!static_branch_unlikely(&preemptirq_trace_key))
		return;
	irqsoff_hook(HOOK_START, (unsigned long)__builtin_return_address(0), 0);
}
