/*
 * Wake-up latency tracers ("wakeup", "wakeup_rt", "wakeup_dl"): the time
 * from the wake-up of a task to the context switch that runs it. Only the
 * highest-priority woken task seen since the last measurement is followed;
 * when it is switched in, a latency above the array's maximum (or at or
 * above "tracing_thresh") swaps the live buffer into the max buffer, so
 * "trace" shows the frozen trace of the worst case while recording goes on.
 *
 * The tracking state is global, not per trace array: only one of the three
 * tracers can be current anywhere at a time.
 */
#include <varno/errno.h>
#include <varno/ftrace.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/sched/prio.h>
#include <varno/seq_file.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/trace_events_sched.h>

#include "trace.h"

namespace {

constinit struct trace_array *wakeup_trace;
constinit struct task_struct *wakeup_task;
constinit int wakeup_cpu = -1;
constinit int wakeup_current_cpu;
/* All ones while nothing is tracked, so that every priority compares below it. */
constinit unsigned wakeup_prio = (unsigned)-1;
constinit int tracing_dl;
constinit int wakeup_rt;
constinit int wakeup_dl;
constinit int tracer_enabled;
constinit u32 save_flags;
constinit bool wakeup_busy;
constinit raw_spinlock_t wakeup_lock = __RAW_SPIN_LOCK_UNLOCKED(wakeup_lock);

/* The preemption count the traced code ran with, without the need-resched bit. */
int wakeup_pc(void)
{
	return (int)(preempt_count() & 0x7fffffff);
}

bool dl_task(const struct task_struct *p)
{
	return dl_prio(p->prio);
}

bool rt_task(const struct task_struct *p)
{
	return rt_prio(p->prio);
}

bool is_graph(struct trace_array *tr)
{
	return tr->trace_flags & TRACE_ITER_DISPLAY_GRAPH;
}

/*
 * The shared start of the function and graph hooks: only while a task is
 * tracked, only on the CPU it waits on, and never nested on one CPU. On
 * success preemption stays disabled and the CPU's counter raised.
 */
bool func_prolog_preempt_disable(struct trace_array *tr, struct trace_array_cpu **data, int *pc)
{
	if (likely(!READ_ONCE(wakeup_task)))
		return false;
	*pc = wakeup_pc();
	preempt_disable_notrace();
	int cpu = (int)raw_smp_processor_id();
	if (cpu != READ_ONCE(wakeup_current_cpu))
		goto out_enable;
	*data = &tr->trace_buffer.data[cpu];
	if (likely(atomic_inc_return(&(*data)->disabled) == 1))
		return true;
	atomic_dec(&(*data)->disabled);
out_enable:
	preempt_enable_notrace();
	return false;
}

void wakeup_tracer_call(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *, struct pt_regs *)
{
	struct trace_array *tr = READ_ONCE(wakeup_trace);
	struct trace_array_cpu *data;
	unsigned long flags;
	int pc;

	if (!tr || !func_prolog_preempt_disable(tr, &data, &pc))
		return;
	local_irq_save(flags);
	trace_function(tr, ip, parent_ip, flags, pc);
	local_irq_restore(flags);
	atomic_dec(&data->disabled);
	preempt_enable_notrace();
}

int wakeup_graph_entry(struct ftrace_graph_ent *trace)
{
	struct trace_array *tr = READ_ONCE(wakeup_trace);
	struct trace_array_cpu *data;
	unsigned long flags;
	int pc;

	if (!tr || !func_prolog_preempt_disable(tr, &data, &pc))
		return 0;
	local_save_flags(flags);
	int ret = __trace_graph_entry(tr, trace, flags, pc);
	atomic_dec(&data->disabled);
	preempt_enable_notrace();
	return ret;
}

void wakeup_graph_return(struct ftrace_graph_ret *trace)
{
	struct trace_array *tr = READ_ONCE(wakeup_trace);
	struct trace_array_cpu *data;
	unsigned long flags;
	int pc;

	if (!tr || !func_prolog_preempt_disable(tr, &data, &pc))
		return;
	local_save_flags(flags);
	__trace_graph_return(tr, trace, flags, pc);
	atomic_dec(&data->disabled);
	preempt_enable_notrace();
}

/* Every function run on the CPU the tracked task waits on: the array's function client or the graph hooks. */
constinit struct latency_functions wakeup_functions = { wakeup_graph_return, wakeup_graph_entry, false };

int register_wakeup_function(struct trace_array *tr, int graph, int set)
{
	return latency_functions_register(&wakeup_functions, tr, graph != 0, set != 0);
}

void unregister_wakeup_function(struct trace_array *tr, int graph)
{
	latency_functions_unregister(&wakeup_functions, tr, graph != 0);
}

int start_func_tracer(struct trace_array *tr, int graph)
{
	int ret = register_wakeup_function(tr, graph, 0);

	if (ret) {
		tracer_enabled = 0;
		return ret;
	}
	tracer_enabled = tracing_is_enabled() ? 1 : 0;
	return 0;
}

void stop_func_tracer(struct trace_array *tr, int graph)
{
	tracer_enabled = 0;
	unregister_wakeup_function(tr, graph);
}

/* Drops the tracked task; wakeup_lock is held. */
void __wakeup_reset(struct trace_array *)
{
	wakeup_cpu = -1;
	wakeup_prio = (unsigned)-1;
	tracing_dl = 0;
	if (wakeup_task)
		put_task_struct(wakeup_task);
	wakeup_task = nullptr;
}

void wakeup_reset(struct trace_array *tr)
{
	tracing_reset_online_cpus(&tr->trace_buffer);
	unsigned long flags;

	local_irq_save(flags);
	raw_spin_lock(&wakeup_lock);
	__wakeup_reset(tr);
	raw_spin_unlock(&wakeup_lock);
	local_irq_restore(flags);
}

/* False when the record could not be written (recording is off or paused for a reader). */
bool tracing_sched_wakeup_trace(struct trace_array *tr, struct task_struct *wakee, struct task_struct *curr,
				unsigned long flags, int pc)
{
	struct ring_buffer *buffer = tr->trace_buffer.buffer;
	struct ring_buffer_event *event =
		trace_buffer_lock_reserve(buffer, TRACE_WAKE, sizeof(struct ctx_switch_entry), flags, pc);

	if (!event)
		return false;
	auto *entry = static_cast<struct ctx_switch_entry *>(ring_buffer_event_data(event));
	entry->prev_pid = (unsigned)curr->pid;
	entry->prev_prio = (unsigned char)curr->prio;
	entry->prev_state = (unsigned char)curr->state;
	entry->next_pid = (unsigned)wakee->pid;
	entry->next_prio = (unsigned char)wakee->prio;
	entry->next_state = (unsigned char)wakee->state;
	entry->next_cpu = task_cpu(wakee);
	__buffer_unlock_commit(buffer, event);
	return true;
}

void tracing_sched_switch_trace(struct trace_array *tr, struct task_struct *prev, struct task_struct *next,
				unsigned long flags, int pc)
{
	struct ring_buffer *buffer = tr->trace_buffer.buffer;
	struct ring_buffer_event *event =
		trace_buffer_lock_reserve(buffer, TRACE_CTX, sizeof(struct ctx_switch_entry), flags, pc);

	if (!event)
		return;
	auto *entry = static_cast<struct ctx_switch_entry *>(ring_buffer_event_data(event));
	entry->prev_pid = (unsigned)prev->pid;
	entry->prev_prio = (unsigned char)prev->prio;
	entry->prev_state = (unsigned char)prev->state;
	entry->next_pid = (unsigned)next->pid;
	entry->next_prio = (unsigned char)next->prio;
	entry->next_state = (unsigned char)next->state;
	entry->next_cpu = task_cpu(next);
	__buffer_unlock_commit(buffer, event);
}

void probe_wakeup_migrate_task(void *, struct task_struct *task, int cpu)
{
	if (task != wakeup_task)
		return;
	WRITE_ONCE(wakeup_current_cpu, cpu);
}

void probe_wakeup_sched_switch(void *, bool preempt, struct task_struct *prev, struct task_struct *next)
{
	struct trace_array_cpu *data;
	unsigned long flags;
	u64 T0, T1, delta;
	long disabled;
	int cpu, pc;

	(void)preempt;
	tracing_record_cmdline(prev);
	if (unlikely(!READ_ONCE(tracer_enabled)))
		return;
	/* tracer_enabled is read before wakeup_task: a stale task never matches (see the init's barrier). */
	smp_rmb();
	if (next != READ_ONCE(wakeup_task))
		return;
	pc = wakeup_pc();
	cpu = (int)raw_smp_processor_id();
	disabled = atomic_inc_return(&wakeup_trace->trace_buffer.data[cpu].disabled);
	if (likely(disabled != 1))
		goto out;

	local_irq_save(flags);
	raw_spin_lock(&wakeup_lock);
	/* Another CPU may have replaced or measured the task meanwhile. */
	if (unlikely(!tracer_enabled || next != wakeup_task))
		goto out_unlock;
	data = &wakeup_trace->trace_buffer.data[wakeup_cpu];
	__trace_function(wakeup_trace, (unsigned long)__builtin_return_address(0), 0, flags, pc);
	tracing_sched_switch_trace(wakeup_trace, prev, next, flags, pc);

	T0 = data->preempt_timestamp;
	T1 = ftrace_now(cpu);
	delta = T1 - T0;
	if (!report_latency(wakeup_trace, delta))
		goto out_unlock;
	if (likely(!is_tracing_stopped())) {
		wakeup_trace->max_latency = (unsigned long)delta;
		update_max_tr(wakeup_trace, wakeup_task, wakeup_cpu);
	}
out_unlock:
	__wakeup_reset(wakeup_trace);
	raw_spin_unlock(&wakeup_lock);
	local_irq_restore(flags);
out:
	atomic_dec(&wakeup_trace->trace_buffer.data[cpu].disabled);
}

void probe_wakeup(void *, struct task_struct *p)
{
	struct trace_array_cpu *data;
	int cpu = (int)raw_smp_processor_id();
	unsigned long flags;
	long disabled;
	int pc;

	if (likely(!READ_ONCE(tracer_enabled)))
		return;
	tracing_record_cmdline(p);
	tracing_record_cmdline(current);

	/*
	 * A deadline task being tracked wins over everything; otherwise only a
	 * task of higher priority than the one tracked and than its waker.
	 */
	if (tracing_dl || (wakeup_dl && !dl_task(p)) || (wakeup_rt && !dl_task(p) && !rt_task(p)) ||
	    (!dl_task(p) && ((unsigned)p->prio >= wakeup_prio || p->prio >= current->prio)))
		return;

	pc = wakeup_pc();
	disabled = atomic_inc_return(&wakeup_trace->trace_buffer.data[cpu].disabled);
	if (unlikely(disabled != 1))
		goto out;

	/* Interrupts are off in the wake-up path already; saving them keeps a new caller safe. */
	local_irq_save(flags);
	raw_spin_lock(&wakeup_lock);
	if (!tracer_enabled || tracing_dl || (!dl_task(p) && (unsigned)p->prio >= wakeup_prio))
		goto out_locked;

	__wakeup_reset(wakeup_trace);
	wakeup_cpu = (int)task_cpu(p);
	wakeup_current_cpu = wakeup_cpu;
	wakeup_prio = (unsigned)p->prio;
	tracing_dl = dl_task(p) ? 1 : 0;
	wakeup_task = p;
	get_task_struct(wakeup_task);

	data = &wakeup_trace->trace_buffer.data[wakeup_cpu];
	data->preempt_timestamp = ftrace_now(cpu);
	/*
	 * A wake-up the buffer did not take (recording off, or paused while
	 * "trace" is read) is not followed: its switch would otherwise become a
	 * maximum whose trace lacks the wake-up it measures from.
	 */
	if (!tracing_sched_wakeup_trace(wakeup_trace, p, current, flags, pc)) {
		__wakeup_reset(wakeup_trace);
		goto out_locked;
	}
	__trace_function(wakeup_trace, 0, 0, flags, pc);
out_locked:
	raw_spin_unlock(&wakeup_lock);
	local_irq_restore(flags);
out:
	atomic_dec(&wakeup_trace->trace_buffer.data[cpu].disabled);
}

void start_wakeup_tracer(struct trace_array *tr)
{
	int ret;

	ret = register_trace_sched_wakeup(probe_wakeup, nullptr);
	if (ret) {
		pr_info("wakeup trace: Couldn't activate tracepoint probe to kernel_sched_wakeup\n");
		return;
	}
	ret = register_trace_sched_wakeup_new(probe_wakeup, nullptr);
	if (ret) {
		pr_info("wakeup trace: Couldn't activate tracepoint probe to kernel_sched_wakeup_new\n");
		goto fail_deprobe;
	}
	ret = register_trace_sched_switch(probe_wakeup_sched_switch, nullptr);
	if (ret) {
		pr_info("sched trace: Couldn't activate tracepoint probe to kernel_sched_switch\n");
		goto fail_deprobe_wake_new;
	}
	ret = register_trace_sched_migrate_task(probe_wakeup_migrate_task, nullptr);
	if (ret) {
		pr_info("wakeup trace: Couldn't activate tracepoint probe to kernel_sched_migrate_task\n");
		goto fail_deprobe_sched_switch;
	}
	wakeup_reset(tr);
	/* The reset must be seen before tracer_enabled is. */
	smp_wmb();
	if (start_func_tracer(tr, is_graph(tr)))
		pr_err("failed to start wakeup tracer\n");
	return;

fail_deprobe_sched_switch:
	unregister_trace_sched_switch(probe_wakeup_sched_switch, nullptr);
fail_deprobe_wake_new:
	unregister_trace_sched_wakeup_new(probe_wakeup, nullptr);
fail_deprobe:
	unregister_trace_sched_wakeup(probe_wakeup, nullptr);
}

void stop_wakeup_tracer(struct trace_array *tr)
{
	tracer_enabled = 0;
	stop_func_tracer(tr, is_graph(tr));
	unregister_trace_sched_switch(probe_wakeup_sched_switch, nullptr);
	unregister_trace_sched_wakeup_new(probe_wakeup, nullptr);
	unregister_trace_sched_wakeup(probe_wakeup, nullptr);
	unregister_trace_sched_migrate_task(probe_wakeup_migrate_task, nullptr);
}

int __wakeup_tracer_init(struct trace_array *tr)
{
	save_flags = tr->trace_flags;
	/* A latency trace must keep its newest records. */
	set_tracer_flag(tr, TRACE_ITER_OVERWRITE, 1);
	set_tracer_flag(tr, TRACE_ITER_LATENCY_FMT, 1);
	tr->max_latency = 0;
	wakeup_trace = tr;
	ftrace_init_array_ops(tr, wakeup_tracer_call);
	start_wakeup_tracer(tr);
	wakeup_busy = true;
	return 0;
}

int wakeup_tracer_init(struct trace_array *tr)
{
	if (wakeup_busy)
		return -EBUSY;
	wakeup_dl = 0;
	wakeup_rt = 0;
	return __wakeup_tracer_init(tr);
}

int wakeup_rt_tracer_init(struct trace_array *tr)
{
	if (wakeup_busy)
		return -EBUSY;
	wakeup_dl = 0;
	wakeup_rt = 1;
	return __wakeup_tracer_init(tr);
}

int wakeup_dl_tracer_init(struct trace_array *tr)
{
	if (wakeup_busy)
		return -EBUSY;
	wakeup_dl = 1;
	wakeup_rt = 0;
	return __wakeup_tracer_init(tr);
}

void wakeup_tracer_reset(struct trace_array *tr)
{
	int lat_flag = save_flags & TRACE_ITER_LATENCY_FMT;
	int overwrite_flag = save_flags & TRACE_ITER_OVERWRITE;

	stop_wakeup_tracer(tr);
	/* Make sure we put back any tasks we are tracing. */
	wakeup_reset(tr);
	set_tracer_flag(tr, TRACE_ITER_LATENCY_FMT, lat_flag);
	set_tracer_flag(tr, TRACE_ITER_OVERWRITE, overwrite_flag);
	ftrace_reset_array_ops(tr);
	wakeup_busy = false;
}

void wakeup_tracer_start(struct trace_array *tr)
{
	wakeup_reset(tr);
	tracer_enabled = 1;
}

void wakeup_tracer_stop(struct trace_array *)
{
	tracer_enabled = 0;
}

int wakeup_flag_changed(struct trace_array *tr, u32 mask, int set)
{
	struct tracer *tracer = tr->current_trace;

	if (mask & TRACE_ITER_FUNCTION) {
		if (set)
			(void)register_wakeup_function(tr, is_graph(tr), 1);
		else
			unregister_wakeup_function(tr, is_graph(tr));
		return 0;
	}
	if (mask & TRACE_ITER_DISPLAY_GRAPH) {
		if (!!set == is_graph(tr))
			return 0;
		tracer_enabled = 0;
		unregister_wakeup_function(tr, is_graph(tr));
		wakeup_reset(tr);
		tr->max_latency = 0;
		return start_func_tracer(tr, set);
	}
	return trace_keep_overwrite(tracer, mask, set);
}

#define WAKEUP_TRACER(var, tname, initfn, instances)                                                  \
	constinit struct tracer var = {                                                                \
		.name = tname,                                                                         \
		.init = initfn,                                                                        \
		.reset = wakeup_tracer_reset,                                                          \
		.start = wakeup_tracer_start,                                                          \
		.stop = wakeup_tracer_stop,                                                            \
		.update_thresh = nullptr,                                                              \
		.open = latency_graph_trace_open,                                                             \
		.close = latency_graph_trace_close,                                                           \
		.print_header = latency_graph_print_header,                                                   \
		.print_line = latency_graph_print_line,                                                       \
		.flag_changed = wakeup_flag_changed,                                                   \
		.next = nullptr,                                                                       \
		.enabled = 0,                                                                          \
		.ref = 0,                                                                              \
		.print_max = true,                                                                     \
		.allow_instances = instances,                                                          \
		.use_max_tr = true,                                                                    \
	}

WAKEUP_TRACER(wakeup_tracer, "wakeup", wakeup_tracer_init, true);
WAKEUP_TRACER(wakeup_rt_tracer, "wakeup_rt", wakeup_rt_tracer_init, true);
WAKEUP_TRACER(wakeup_dl_tracer, "wakeup_dl", wakeup_dl_tracer_init, false);

int __init init_wakeup_tracer(void)
{
	int ret = register_tracer(&wakeup_tracer);

	if (ret)
		return ret;
	ret = register_tracer(&wakeup_rt_tracer);
	if (ret)
		return ret;
	return register_tracer(&wakeup_dl_tracer);
}
core_initcall(init_wakeup_tracer);

} // namespace
