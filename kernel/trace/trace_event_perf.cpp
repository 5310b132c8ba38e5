// SPDX-License-Identifier: GPL-2.0
/*
 * Trace events as performance events: who may open one, the scratch
 * buffers in which probes build their perf records, the records' common
 * header, and the function event, which perf gets through a function-tracer
 * registration of each perf event's own.
 *
 * The scratch buffers (one per recursion level and processor) exist while
 * some trace event has a perf user. A record goes to the perf events on
 * the trace event's list for the processor it is made on: those scheduled
 * in there.
 */
#include "trace.h"
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/ftrace.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/mutex.h>
#include <varno/percpu.h>
#include <varno/perf_event.h>
#include <varno/preempt.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/kprobes.h>

/* The x86 interrupt-vector event whose perf users are checked here. */
extern struct trace_event_call event_irq_work_exit;

namespace {

constexpr int PERF_TRACE_CONTEXTS = 4;

/* The function event's own state of one perf event. */
struct perf_function_ops {
	struct ftrace_ops ops;
	struct perf_event *event;
	/* Per processor: 0 while the perf event is scheduled in there. */
	int *disabled;
};

perf_function_ops *function_ops_of(struct ftrace_ops *ops) { return container_of(ops, perf_function_ops, ops); }

bool is_function_event(int type) { return type == (int)event_function.event.type; }

} // namespace

extern "C" {

/* Trace events with at least one perf user; changed under event_mutex only. */
constinit int total_ref_count;
/* The record buffers of each recursion level, present while total_ref_count is positive. */
constinit perf_trace_t *perf_trace_buf[PERF_TRACE_CONTEXTS];
DEFINE_PER_CPU(struct pt_regs[PERF_TRACE_CONTEXTS], __perf_regs);

/* The first perf user of any trace event: the record buffers. */
int perf_trace_bufs_get(void)
{
	lockdep_assert_held(&event_mutex);
	if (total_ref_count == 0) {
		for (int i = 0; i < PERF_TRACE_CONTEXTS; i++) {
			perf_trace_buf[i] = static_cast<perf_trace_t *>(__alloc_percpu(sizeof(perf_trace_t), 8));
			if (!perf_trace_buf[i]) {
				while (i--) {
					free_percpu(perf_trace_buf[i]);
					perf_trace_buf[i] = nullptr;
				}
				return -ENOMEM;
			}
		}
	}
	total_ref_count++;
	return 0;
}

/* The last perf user gone; its probes have finished (the caller waited for them). */
void perf_trace_bufs_put(void)
{
	lockdep_assert_held(&event_mutex);
	if (WARN_ON_ONCE(total_ref_count <= 0) || --total_ref_count)
		return;
	synchronize_sched();
	for (int i = 0; i < PERF_TRACE_CONTEXTS; i++) {
		free_percpu(perf_trace_buf[i]);
		perf_trace_buf[i] = nullptr;
	}
}

} // extern "C"

namespace {

/* May the opener record this trace event: 0, -EPERM or -EINVAL. */
int perf_trace_event_perm(struct trace_event_call *call, struct perf_event *event)
{
	bool restricted = sysctl_perf_event_paranoid > -1 && !capable(CAP_SYS_ADMIN);

	if (call && call->perf_perm) {
		int ret = call->perf_perm(call, event);
		if (ret)
			return ret;
	}
	if (event->parent)
		return 0;
	if (call && ftrace_event_is_function(call)) {
		if (restricted)
			return -EPERM;
		if (!event->attr.sample_period)
			return 0;
		/* Its samples come from inside the function tracer: no user-space state. */
		if (!event->attr.exclude_callchain_user || (event->attr.sample_type & PERF_SAMPLE_STACK_USER))
			return -EINVAL;
	}
	if (!(event->attr.sample_type & PERF_SAMPLE_RAW))
		return 0;
	if (call && (call->flags & TRACE_EVENT_FL_CAP_ANY) && event->hw.target)
		return 0;
	return restricted ? -EPERM : 0;
}

/*
 * The irq-work vector's exit takes no sampling perf events: a sample's
 * wake-up of its reader is itself irq work, whose exit would be sampled
 * again, for ever.
 */
int perf_perm_irq_work_exit(struct trace_event_call *, struct perf_event *event)
{
	return event->attr.sample_period ? -EPERM : 0;
}

int __init trace_init_perf_perm_irq_work_exit(void)
{
	event_irq_work_exit.perf_perm = perf_perm_irq_work_exit;
	return 0;
}
early_initcall(trace_init_perf_perm_irq_work_exit);

/* perf_trace_event_open() of an event looked up under event_mutex, still held. */
int perf_trace_event_open_locked(struct trace_event_call *call, struct perf_event *event)
{
	lockdep_assert_held(&event_mutex);
	if (ftrace_event_is_function(call))
		return perf_ftrace_event_register(call, TRACE_REG_PERF_OPEN, event);
	if (call->flags & TRACE_EVENT_FL_UPROBE)
		return trace_uprobe_perf_open(call, event);
	return 0;
}

} // namespace

extern "C" {

int perf_trace_init(struct perf_event *event)
{
	int type = (int)event->attr.config;
	struct trace_event_call *call;

	/* The whole config names the event: one past the type numbers' range names none. */
	if (event->attr.config != (u64)type)
		return -EINVAL;
	/*
	 * One hold of the mutex from the look-up to the open: the event that
	 * was checked is the one registered and kept, not a later holder of
	 * its type number.
	 */
	MutexGuard guard(event_mutex);
	call = perf_trace_event_call(type);
	if (!call)
		return -EINVAL;
	int ret = perf_trace_event_perm(call, event);
	if (ret)
		return ret;
	ret = perf_trace_event_reg_locked(call, true);
	if (ret)
		return ret;
	ret = perf_trace_event_open_locked(call, event);
	if (ret) {
		perf_trace_event_reg_locked(call, false);
		return ret;
	}
	event->tp_event = call;
	return 0;
}

void perf_trace_destroy(struct perf_event *event)
{
	int type = (int)event->attr.config;

	perf_trace_event_close(type, event);
	perf_trace_event_reg(type, false);
	event->tp_event = nullptr;
}

/* The function event registers the perf event's own tracer; a uprobe event places its breakpoints. */
int perf_trace_event_open(int type, struct perf_event *event)
{
	MutexGuard guard(event_mutex);
	struct trace_event_call *call = perf_trace_event_call(type);

	if (!call)
		return -EINVAL;
	return perf_trace_event_open_locked(call, event);
}

void perf_trace_event_close(int type, struct perf_event *event)
{
	MutexGuard guard(event_mutex);
	struct trace_event_call *call = perf_trace_event_call(type);

	if (!call)
		return;
	if (is_function_event(type))
		perf_ftrace_event_register(call, TRACE_REG_PERF_CLOSE, event);
	else if (call->flags & TRACE_EVENT_FL_UPROBE)
		trace_uprobe_perf_close(call, event);
}

/*
 * A perf event of a trace event joins this processor's list of the event
 * while it is scheduled here (interrupts off), so that the event's probes
 * know whether a record has a taker here. The function event's records
 * are made for one perf event each and need no list.
 */
int perf_trace_add(struct perf_event *event, int flags)
{
	if (!(flags & PMU_FLAG_START))
		event->hw.state = PERF_HES_STOPPED;
	if (is_function_event((int)event->attr.config))
		return perf_ftrace_event_register(&event_function, TRACE_REG_PERF_ADD, event);
	struct trace_event_call *call = event->tp_event;
	if (WARN_ON_ONCE(!call || !call->perf_events))
		return -EINVAL;
	hlist_add_head_rcu(&event->hlist_entry, this_cpu_ptr(call->perf_events));
	return 0;
}

void perf_trace_del(struct perf_event *event, int)
{
	if (is_function_event((int)event->attr.config)) {
		perf_ftrace_event_register(&event_function, TRACE_REG_PERF_DEL, event);
		return;
	}
	hlist_del_rcu(&event->hlist_entry);
}

/*
 * The lists exist before the event's perf probe is registered and stay
 * until the event is gone, after its probes.
 */
bool perf_trace_listens_here(struct trace_event_call *call)
{
	struct hlist_head *lists = __atomic_load_n(&call->perf_events, __ATOMIC_ACQUIRE);
	return lists && !hlist_empty(this_cpu_ptr(lists));
}

void *perf_trace_buf_alloc(int size, struct pt_regs **regs, int *rctxp)
{
	if (WARN_ONCE(size > PERF_MAX_TRACE_SIZE, "perf buffer not large enough"))
		return nullptr;
	/* Buffers are freed only after every probe has finished: the caller runs without preemption. */
	int rctx = perf_swevent_get_recursion_context();
	*rctxp = rctx;
	if (rctx < 0)
		return nullptr;
	perf_trace_t *buf = READ_ONCE(perf_trace_buf[rctx]);
	if (!buf) {
		perf_swevent_put_recursion_context(rctx);
		*rctxp = -1;
		return nullptr;
	}
	if (regs)
		*regs = &this_cpu_ptr(&__perf_regs)[0][rctx];
	char *raw = reinterpret_cast<char *>(this_cpu_ptr(buf));
	/* The alignment padding at the end never shows stale bytes. */
	if (size >= 8)
		memset(raw + size - 8, 0, 8);
	return raw;
}
EXPORT_SYMBOL_GPL(perf_trace_buf_alloc);

void perf_trace_buf_update(void *record, u16 type)
{
	auto *entry = static_cast<struct trace_entry *>(record);
	unsigned long flags;

	local_save_flags(flags);
	tracing_generic_entry_update(entry, flags, preempt_count());
	entry->type = type;
}

int perf_ftrace_event_register(struct trace_event_call *, enum trace_reg type, void *data)
{
	auto *event = static_cast<struct perf_event *>(data);

	switch (type) {
	case TRACE_REG_REGISTER:
	case TRACE_REG_UNREGISTER:
		return -EINVAL;
	case TRACE_REG_PERF_REGISTER:
	case TRACE_REG_PERF_UNREGISTER:
		return 0;
	case TRACE_REG_PERF_OPEN: {
		lockdep_assert_held(&event_mutex);
		auto *fo = static_cast<perf_function_ops *>(kzalloc(sizeof(perf_function_ops), GFP_KERNEL));
		if (!fo)
			return -ENOMEM;
		fo->disabled = static_cast<int *>(__alloc_percpu(sizeof(int), alignof(int)));
		if (!fo->disabled) {
			kfree(fo);
			return -ENOMEM;
		}
		int cpu;
		for_each_possible_cpu(cpu)
			*per_cpu_ptr(fo->disabled, cpu) = 1;
		fo->event = event;
		/*
		 * The function tracer knows no per-processor switch of its own:
		 * the callback reads this one (see perf_ftrace_function_call).
		 */
		fo->ops.flags = FTRACE_OPS_FL_RCU;
		fo->ops.func = perf_ftrace_function_call;
		int ret = 0;
		/*
		 * An inherited copy traces the functions its parent traces: every
		 * pattern its filters added, of every kind, as they stand now.
		 */
		struct perf_event *parent = event->parent;
		if (parent && parent->ftrace_ops)
			ret = ftrace_copy_filter(&fo->ops, parent->ftrace_ops);
		if (!ret)
			ret = register_ftrace_function(&fo->ops);
		if (ret) {
			ftrace_free_filter(&fo->ops);
			free_percpu(fo->disabled);
			kfree(fo);
			return ret;
		}
		__atomic_store_n(&event->ftrace_ops, &fo->ops, __ATOMIC_RELEASE);
		return 0;
	}
	case TRACE_REG_PERF_CLOSE: {
		struct ftrace_ops *ops = event->ftrace_ops;
		if (!ops)
			return 0;
		perf_function_ops *fo = function_ops_of(ops);
		int ret = unregister_ftrace_function(ops);
		/* Unregistering waited for the callbacks that could still see the operations. */
		event->ftrace_ops = nullptr;
		ftrace_free_filter(ops);
		free_percpu(fo->disabled);
		kfree(fo);
		return ret;
	}
	case TRACE_REG_PERF_ADD:
	case TRACE_REG_PERF_DEL: {
		struct ftrace_ops *ops = READ_ONCE(event->ftrace_ops);
		if (WARN_ON_ONCE(!ops))
			return 0;
		int *disabled = this_cpu_ptr(function_ops_of(ops)->disabled);
		WRITE_ONCE(*disabled, *disabled + (type == TRACE_REG_PERF_ADD ? -1 : 1));
		return 0;
	}
	}
	return -EINVAL;
}

void perf_ftrace_function_call(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *ops, struct pt_regs *)
{
	perf_function_ops *fo = function_ops_of(ops);
	struct pt_regs regs = {};
	int rctx;

	/* Callbacks run with preemption off: this processor stays. */
	if (READ_ONCE(*this_cpu_ptr(fo->disabled)))
		return;
	regs.ip = _RET_IP_;
	regs.cs = __KERNEL_CS;
	regs.flags = 0;
	regs.sp = regs.bp = (unsigned long)__builtin_frame_address(0);
	constexpr int size = (int)(ALIGN(sizeof(struct ftrace_entry) + sizeof(u32), sizeof(u64)) - sizeof(u32));
	auto *entry = static_cast<struct ftrace_entry *>(perf_trace_buf_alloc(size, nullptr, &rctx));
	if (!entry)
		return;
	entry->ip = ip;
	entry->parent_ip = parent_ip;
	perf_tp_event_deliver(fo->event, TRACE_FN, 1, entry, size, &regs, rctx);
}

/*
 * The function event's filter is a choice of functions: the text is
 * compiled as any event filter and its terms become the client's
 * patterns ("ip == GLOB" traced, "ip != GLOB" left out, joined by "||").
 * A refused text leaves what earlier terms of it already added.
 */
int perf_ftrace_set_filter(struct perf_event *event, const char *text)
{
	struct ftrace_ops *ops = event->ftrace_ops;
	struct event_filter *filter = nullptr;

	lockdep_assert_held(&event_mutex);
	if (!ops)
		return -EINVAL;
	int ret = create_event_filter(&event_function, text, false, &filter);
	if (!ret)
		ret = ftrace_function_set_filter(ops, filter);
	free_event_filter(filter);
	return ret;
}

} // extern "C"

/* The perf side of a probe hit: never probed. */
NOKPROBE_SYMBOL(perf_trace_buf_update);
NOKPROBE_SYMBOL(perf_trace_buf_alloc);
