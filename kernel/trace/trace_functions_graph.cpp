/*
 * The "function_graph" tracer: an entry record when a traced function is
 * entered and a return record, with both times, when it returns; printed
 * as a call tree with each function's duration.
 */
#include "trace.h"
#include <varno/atomic.h>
#include <varno/errno.h>
#include <varno/ftrace.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/fs.h>
#include <varno/kernel.h>
#include <varno/libfs.h>
#include <varno/rw.h>
#include <varno/kstrtox.h>
#include <varno/percpu.h>
#include <varno/trace_clock.h>
#include <varno/printk.h>
#include <varno/seq_file.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/slab.h>
#include <varno/preempt.h>
#include <varno/sched.h>

/* The interrupt entry routines (the linker script's ".irqentry.text"). */
extern "C" char __irqentry_text_start[], __irqentry_text_end[];

int __trace_graph_entry(struct trace_array *tr, struct ftrace_graph_ent *trace, unsigned long flags, int pc)
{
	struct ring_buffer *buffer = tr->trace_buffer.buffer;
	struct ring_buffer_event *event =
		trace_buffer_lock_reserve(buffer, TRACE_GRAPH_ENT, sizeof(struct ftrace_graph_ent_entry), flags, pc);

	if (!event)
		return 0;
	auto *entry = static_cast<struct ftrace_graph_ent_entry *>(ring_buffer_event_data(event));
	entry->graph_ent.func = trace->func;
	entry->graph_ent.depth = trace->depth;
	__buffer_unlock_commit(buffer, event);
	return 1;
}

void __trace_graph_return(struct trace_array *tr, struct ftrace_graph_ret *trace, unsigned long flags, int pc)
{
	struct ring_buffer *buffer = tr->trace_buffer.buffer;
	struct ring_buffer_event *event =
		trace_buffer_lock_reserve(buffer, TRACE_GRAPH_RET, sizeof(struct ftrace_graph_ret_entry), flags, pc);

	if (!event)
		return;
	auto *entry = static_cast<struct ftrace_graph_ret_entry *>(ring_buffer_event_data(event));
	entry->func = trace->func;
	entry->overrun = trace->overrun;
	entry->calltime = trace->calltime;
	entry->rettime = trace->rettime;
	entry->depth = trace->depth;
	__buffer_unlock_commit(buffer, event);
}

/* A call seen by a latency tracer at one point: an entry and its return, both now. */
void trace_graph_function(struct trace_array *tr, unsigned long ip, unsigned long, unsigned long flags, int pc)
{
	u64 time = trace_clock_local();
	struct ftrace_graph_ent ent = { .func = ip, .depth = 0 };
	struct ftrace_graph_ret ret = { .func = ip, .overrun = 0, .calltime = time, .rettime = time, .depth = 0 };

	__trace_graph_entry(tr, &ent, flags, pc);
	__trace_graph_return(tr, &ret, flags, pc);
}

namespace {

constinit struct trace_array *graph_array;
constinit unsigned int max_depth;
constinit int max_bytes_for_cpu = 1;
constinit int ftrace_graph_skip_irqs;

/* The tracer's options (the bits of its option word) and the fill modes of the duration column. */
constexpr u32 TRACE_GRAPH_PRINT_OVERRUN = 0x1;
constexpr u32 TRACE_GRAPH_PRINT_CPU = 0x2;
constexpr u32 TRACE_GRAPH_PRINT_OVERHEAD = 0x4;
constexpr u32 TRACE_GRAPH_PRINT_PROC = 0x8;
constexpr u32 TRACE_GRAPH_PRINT_DURATION = 0x10;
constexpr u32 TRACE_GRAPH_PRINT_ABS_TIME = 0x20;
constexpr u32 TRACE_GRAPH_PRINT_IRQS = 0x40;
constexpr u32 TRACE_GRAPH_PRINT_TAIL = 0x80;
constexpr u32 TRACE_GRAPH_SLEEP_TIME = 0x100;
constexpr u32 TRACE_GRAPH_GRAPH_TIME = 0x200;
constexpr u32 TRACE_GRAPH_PRINT_FILL_MASK = 0x30000000;
constexpr u32 FLAGS_FILL_FULL = 0x10000000;
constexpr u32 FLAGS_FILL_START = 0x20000000;
constexpr u32 FLAGS_FILL_END = 0x30000000;

constinit struct tracer_opt trace_opts[] = {
	{ "funcgraph-overrun", TRACE_GRAPH_PRINT_OVERRUN },
	{ "funcgraph-cpu", TRACE_GRAPH_PRINT_CPU },
	{ "funcgraph-overhead", TRACE_GRAPH_PRINT_OVERHEAD },
	{ "funcgraph-proc", TRACE_GRAPH_PRINT_PROC },
	{ "funcgraph-duration", TRACE_GRAPH_PRINT_DURATION },
	{ "funcgraph-abstime", TRACE_GRAPH_PRINT_ABS_TIME },
	{ "funcgraph-irqs", TRACE_GRAPH_PRINT_IRQS },
	{ "funcgraph-tail", TRACE_GRAPH_PRINT_TAIL },
	{ "sleep-time", TRACE_GRAPH_SLEEP_TIME },
	{ "graph-time", TRACE_GRAPH_GRAPH_TIME },
	{ nullptr, 0 },
};

constinit struct tracer_flags graph_flags = {
	.val = TRACE_GRAPH_PRINT_CPU | TRACE_GRAPH_PRINT_OVERHEAD | TRACE_GRAPH_PRINT_DURATION |
	       TRACE_GRAPH_PRINT_IRQS | TRACE_GRAPH_SLEEP_TIME | TRACE_GRAPH_GRAPH_TIME,
	.opts = trace_opts,
};

/* Bit of trace_recursion: the selected function at depth 0 was entered in hard-interrupt context. */
constexpr unsigned long TRACE_IRQ_BIT = 1UL << 16;

int trace_graph_entry(struct ftrace_graph_ent *trace)
{
	struct trace_array *tr = READ_ONCE(graph_array);
	unsigned long flags;
	int ret = 0;

	if (!tr || ftrace_pid_ignored())
		return 0;
	if (trace->depth == 0) {
		if (!ftrace_graph_addr(trace->func))
			return 0;
		/* Only a function asked for by name lets its interrupt-context calls through "funcgraph-irqs" off. */
		if (ftrace_graph_nr_funcs() && in_irq())
			current->trace_recursion |= TRACE_IRQ_BIT;
		else
			current->trace_recursion &= ~TRACE_IRQ_BIT;
	}
	/* With "funcgraph-irqs" off nothing run in hard-interrupt context is recorded, unless it was asked for. */
	if (READ_ONCE(ftrace_graph_skip_irqs) && in_irq() && !(current->trace_recursion & TRACE_IRQ_BIT))
		return 0;
	if (trace->depth < 0 || (max_depth && trace->depth >= (int)max_depth))
		return 0;
	if (ftrace_graph_notrace_addr(trace->func))
		return 1;
	if (tracing_thresh)
		return 1;
	int pc = preempt_count();
	local_irq_save(flags);
	struct trace_array_cpu *data = &tr->trace_buffer.data[raw_smp_processor_id()];
	if (atomic_inc_return(&data->disabled) == 1)
		ret = __trace_graph_entry(tr, trace, flags, pc);
	atomic_dec(&data->disabled);
	local_irq_restore(flags);
	return ret;
}

void trace_graph_return(struct ftrace_graph_ret *trace)
{
	struct trace_array *tr = READ_ONCE(graph_array);
	unsigned long flags;

	if (!tr)
		return;
	int pc = preempt_count();
	local_irq_save(flags);
	struct trace_array_cpu *data = &tr->trace_buffer.data[raw_smp_processor_id()];
	if (atomic_inc_return(&data->disabled) == 1)
		__trace_graph_return(tr, trace, flags, pc);
	atomic_dec(&data->disabled);
	local_irq_restore(flags);
}

void trace_graph_thresh_return(struct ftrace_graph_ret *trace)
{
	if (tracing_thresh && trace->rettime - trace->calltime < tracing_thresh * 1000)
		return;
	trace_graph_return(trace);
}

} // namespace

/* The array the graph callbacks write to, published before they can run. */
void set_graph_array(struct trace_array *tr)
{
	__atomic_store_n(&graph_array, tr, __ATOMIC_RELEASE);
	smp_mb();
}

namespace {

int graph_trace_init(struct trace_array *tr)
{
	set_graph_array(tr);
	int ret = register_ftrace_graph(tracing_thresh ? trace_graph_thresh_return : trace_graph_return,
					trace_graph_entry);
	if (ret)
		return ret;
	tracing_start_cmdline_record();
	return 0;
}

void graph_trace_reset(struct trace_array *)
{
	tracing_stop_cmdline_record();
	unregister_ftrace_graph();
}

/* ---- output ---- */

} // namespace

/* At most 8 characters of number, then " us ", padded to a fixed width. */
void trace_print_graph_duration(unsigned long long duration, struct trace_seq *s)
{
	unsigned long nsecs_rem = (unsigned long)(duration % 1000);
	unsigned long long usecs = duration / 1000;
	char usecs_str[21];
	char nsecs_str[5];
	int len;

	snprintf(usecs_str, sizeof(usecs_str), "%lu", (unsigned long)usecs);
	trace_seq_printf(s, "%s", usecs_str);
	len = (int)strlen(usecs_str);
	if (len < 7) {
		/* Up to 4 characters of fraction, the number staying within 8 (a buffer of one more). */
		size_t slen = (size_t)(7 - len < 4 ? 7 - len : 4) + 1;
		snprintf(nsecs_str, slen, "%03lu", nsecs_rem);
		trace_seq_printf(s, ".%s", nsecs_str);
		len += (int)strlen(nsecs_str) + 1;
	}
	trace_seq_puts(s, " us ");
	for (int i = len; i < 8; i++)
		trace_seq_putc(s, ' ');
}

namespace {

bool in_irqentry_text(unsigned long addr)
{
	return addr >= (unsigned long)__irqentry_text_start && addr < (unsigned long)__irqentry_text_end;
}

constexpr int GRAPH_DEPTH_SLOTS = 50;

/* One reader's view of one CPU's records. */
struct fgraph_cpu_data {
	pid_t last_pid;
	int depth;
	int depth_irq;
	int ignore;
	unsigned long enter_funcs[GRAPH_DEPTH_SLOTS];
};

/* A reader's state: per-CPU views, and the entry (with its follower) whose line did not fit. */
struct fgraph_data {
	struct fgraph_cpu_data *cpu_data;
	struct ftrace_graph_ent_entry ent;
	struct ftrace_graph_ret_entry ret;
	int failed;
	int cpu;
};

struct fgraph_data *reader_state(struct trace_iterator *iter)
{
	return static_cast<struct fgraph_data *>(iter->private_data);
}

enum print_line_t line_result(struct trace_seq *s)
{
	return trace_seq_has_overflowed(s) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}

void spaces(struct trace_seq *s, int n)
{
	for (int i = 0; i < n; i++)
		trace_seq_putc(s, ' ');
}

void print_graph_cpu(struct trace_seq *s, int cpu)
{
	trace_seq_printf(s, " %*d) ", max_bytes_for_cpu, cpu);
}

/* The command (at most 7 characters), "-" and the pid, centred in 14 columns. */
void print_graph_proc(struct trace_seq *s, pid_t pid)
{
	char comm[TASK_COMM_LEN];
	char pid_str[12];

	trace_find_cmdline(pid, comm);
	comm[7] = '\0';
	snprintf(pid_str, sizeof(pid_str), "%d", pid);
	int pad = 14 - (int)(strlen(comm) + strlen(pid_str) + 1);
	if (pad < 0)
		pad = 0;
	spaces(s, pad / 2);
	trace_seq_printf(s, "%s-%s", comm, pid_str);
	spaces(s, pad - pad / 2);
}

void print_graph_abs_time(u64 t, struct trace_seq *s)
{
	trace_seq_printf(s, "%5lu.%06lu |  ", (unsigned long)(t / 1000000000ULL),
			 (unsigned long)(t % 1000000000ULL / 1000));
}

void print_graph_lat_fmt(struct trace_seq *s, const struct trace_entry *ent)
{
	trace_seq_putc(s, ' ');
	trace_print_lat_fmt(s, const_cast<struct trace_entry *>(ent));
}

/* A new task on this CPU since the last record: the separator naming both. */
void verif_pid(struct trace_seq *s, pid_t pid, int cpu, struct fgraph_data *data)
{
	if (!data)
		return;
	pid_t *last_pid = &data->cpu_data[cpu].last_pid;
	if (*last_pid == pid)
		return;
	pid_t prev_pid = *last_pid;
	*last_pid = pid;
	if (prev_pid == -1)
		return;
	trace_seq_puts(s, " ------------------------------------------\n");
	print_graph_cpu(s, cpu);
	print_graph_proc(s, prev_pid);
	trace_seq_puts(s, " => ");
	print_graph_proc(s, pid);
	trace_seq_puts(s, "\n ------------------------------------------\n\n");
}

void print_graph_duration(struct trace_array *tr, unsigned long long duration, struct trace_seq *s, u32 flags)
{
	if (!(flags & TRACE_GRAPH_PRINT_DURATION) || !(tr->trace_flags & TRACE_ITER_CONTEXT_INFO))
		return;
	switch (flags & TRACE_GRAPH_PRINT_FILL_MASK) {
	case FLAGS_FILL_FULL:
		trace_seq_puts(s, "              |  ");
		return;
	case FLAGS_FILL_START:
		trace_seq_puts(s, "  ");
		return;
	case FLAGS_FILL_END:
		trace_seq_puts(s, " |");
		return;
	}
	if (flags & TRACE_GRAPH_PRINT_OVERHEAD)
		trace_seq_printf(s, "%c ", trace_find_mark(duration));
	else
		trace_seq_puts(s, "  ");
	trace_print_graph_duration(duration, s);
	trace_seq_puts(s, "|  ");
}

/* The marker of a call into (or a return from) the interrupt entry code. */
void print_graph_irq(struct trace_iterator *iter, unsigned long addr, int type, int cpu, pid_t pid, u32 flags,
		     const struct trace_entry *ent)
{
	struct trace_array *tr = iter->tr;
	struct trace_seq *s = &iter->seq;

	if (!in_irqentry_text(addr))
		return;
	if (tr->trace_flags & TRACE_ITER_CONTEXT_INFO) {
		if (flags & TRACE_GRAPH_PRINT_ABS_TIME)
			print_graph_abs_time(iter->ts, s);
		if (flags & TRACE_GRAPH_PRINT_CPU)
			print_graph_cpu(s, cpu);
		if (flags & TRACE_GRAPH_PRINT_PROC) {
			print_graph_proc(s, pid);
			trace_seq_puts(s, " | ");
		}
		if (tr->trace_flags & TRACE_ITER_LATENCY_FMT)
			print_graph_lat_fmt(s, ent);
	}
	print_graph_duration(tr, 0, s, flags | FLAGS_FILL_START);
	trace_seq_puts(s, type == TRACE_GRAPH_ENT ? "==========>" : "<==========");
	print_graph_duration(tr, 0, s, flags | FLAGS_FILL_END);
	trace_seq_putc(s, '\n');
}

void print_graph_prologue(struct trace_iterator *iter, struct trace_seq *s, int type, unsigned long addr,
			  u32 flags, const struct trace_entry *ent)
{
	struct trace_array *tr = iter->tr;
	int cpu = iter->cpu;

	verif_pid(s, ent->pid, cpu, reader_state(iter));
	if (type)
		print_graph_irq(iter, addr, type, cpu, ent->pid, flags, ent);
	if (!(tr->trace_flags & TRACE_ITER_CONTEXT_INFO))
		return;
	if (flags & TRACE_GRAPH_PRINT_ABS_TIME)
		print_graph_abs_time(iter->ts, s);
	if (flags & TRACE_GRAPH_PRINT_CPU)
		print_graph_cpu(s, cpu);
	if (flags & TRACE_GRAPH_PRINT_PROC) {
		print_graph_proc(s, ent->pid);
		trace_seq_puts(s, " | ");
	}
	if (tr->trace_flags & TRACE_ITER_LATENCY_FMT)
		print_graph_lat_fmt(s, ent);
}

/*
 * The record after this entry on its CPU, when it is the entry's own
 * return (a leaf): the iterator then moves past it. A consuming reader
 * consumes the entry to look at the next record. Both are saved, so an
 * entry whose line does not fit is printed again the same way.
 */
const struct ftrace_graph_ret_entry *get_return_for_leaf(struct trace_iterator *iter,
							 const struct ftrace_graph_ent_entry *curr)
{
	struct fgraph_data *data = reader_state(iter);
	struct ring_buffer_iter *ring_iter = nullptr;
	const struct ftrace_graph_ret_entry *next;

	if (data && data->failed) {
		curr = &data->ent;
		next = &data->ret;
	} else {
		struct ring_buffer_event *event;
		if (iter->buffer_iter)
			ring_iter = iter->buffer_iter[iter->cpu];
		if (ring_iter) {
			event = ring_buffer_iter_peek(ring_iter, nullptr);
		} else {
			ring_buffer_consume(iter->trace_buffer->buffer, iter->cpu, nullptr, nullptr);
			event = ring_buffer_peek(iter->trace_buffer->buffer, iter->cpu, nullptr, nullptr);
		}
		if (!event)
			return nullptr;
		next = static_cast<const struct ftrace_graph_ret_entry *>(ring_buffer_event_data(event));
		if (data) {
			data->ent = *curr;
			if (next->ent.type == TRACE_GRAPH_RET)
				data->ret = *next;
			else
				data->ret.ent.type = next->ent.type;
		}
	}
	if (next->ent.type != TRACE_GRAPH_RET || curr->ent.pid != next->ent.pid || curr->graph_ent.func != next->func)
		return nullptr;
	if (ring_iter)
		ring_buffer_read(ring_iter, nullptr);
	return next;
}

int graph_depth(int depth)
{
	return depth < -1 ? depth + 65536 : depth;
}

enum print_line_t print_graph_entry_leaf(struct trace_iterator *iter, const struct ftrace_graph_ent_entry *entry,
					 const struct ftrace_graph_ret_entry *ret_entry, struct trace_seq *s,
					 u32 flags)
{
	struct fgraph_data *data = reader_state(iter);
	unsigned long long duration = ret_entry->rettime - ret_entry->calltime;
	int depth = graph_depth(entry->graph_ent.depth);

	if (data) {
		struct fgraph_cpu_data *cpu_data = &data->cpu_data[iter->cpu];
		cpu_data->depth = depth - 1;
		if (depth < GRAPH_DEPTH_SLOTS && !WARN_ON_ONCE(depth < 0))
			cpu_data->enter_funcs[depth] = 0;
	}
	print_graph_duration(iter->tr, duration, s, flags);
	spaces(s, 2 * depth);
	trace_seq_printf(s, "%ps();\n", (void *)entry->graph_ent.func);
	return line_result(s);
}

enum print_line_t print_graph_entry_nested(struct trace_iterator *iter, const struct ftrace_graph_ent_entry *entry,
					   struct trace_seq *s, u32 flags)
{
	struct fgraph_data *data = reader_state(iter);
	int depth = graph_depth(entry->graph_ent.depth);

	if (data) {
		struct fgraph_cpu_data *cpu_data = &data->cpu_data[iter->cpu];
		cpu_data->depth = depth;
		if (depth < GRAPH_DEPTH_SLOTS && !WARN_ON_ONCE(depth < 0))
			cpu_data->enter_funcs[depth] = entry->graph_ent.func;
	}
	print_graph_duration(iter->tr, 0, s, flags | FLAGS_FILL_FULL);
	spaces(s, 2 * depth);
	trace_seq_printf(s, "%ps() {\n", (void *)entry->graph_ent.func);
	if (trace_seq_has_overflowed(s))
		return TRACE_TYPE_PARTIAL_LINE;
	/* The entry was consumed already, to look at the record after it. */
	return TRACE_TYPE_NO_CONSUME;
}

/*
 * With "funcgraph-irqs" off: true for records of an interrupt (from its entry
 * function on), hidden. An interrupt already running when recording began
 * has lost its entry records: its calls are known by their hard-interrupt
 * context, its end by the entry function returning.
 */
bool check_irq_entry(struct trace_iterator *iter, u32 flags, unsigned long addr, int depth, u8 ent_flags)
{
	struct fgraph_data *data = reader_state(iter);

	if (!data || (flags & TRACE_GRAPH_PRINT_IRQS))
		return false;
	int *depth_irq = &data->cpu_data[iter->cpu].depth_irq;
	if (*depth_irq >= 0)
		return true;
	if (!in_irqentry_text(addr))
		return ent_flags & TRACE_FLAG_HARDIRQ;
	*depth_irq = depth;
	return true;
}

bool check_irq_return(struct trace_iterator *iter, u32 flags, unsigned long addr, int depth, u8 ent_flags)
{
	struct fgraph_data *data = reader_state(iter);

	if (!data || (flags & TRACE_GRAPH_PRINT_IRQS))
		return false;
	int *depth_irq = &data->cpu_data[iter->cpu].depth_irq;
	if (*depth_irq == -1)
		return in_irqentry_text(addr) || (ent_flags & TRACE_FLAG_HARDIRQ);
	if (*depth_irq >= depth)
		*depth_irq = -1;
	return true;
}

enum print_line_t print_graph_entry(const struct ftrace_graph_ent_entry *field, struct trace_seq *s,
				    struct trace_iterator *iter, u32 flags)
{
	struct fgraph_data *data = reader_state(iter);
	int cpu = iter->cpu;
	enum print_line_t ret;

	if (check_irq_entry(iter, flags, field->graph_ent.func, field->graph_ent.depth, field->ent.flags))
		return TRACE_TYPE_HANDLED;
	struct trace_entry hdr = field->ent;
	print_graph_prologue(iter, s, TRACE_GRAPH_ENT, field->graph_ent.func, flags, &hdr);
	const struct ftrace_graph_ret_entry *leaf_ret = get_return_for_leaf(iter, field);
	if (leaf_ret)
		ret = print_graph_entry_leaf(iter, field, leaf_ret, s, flags);
	else
		ret = print_graph_entry_nested(iter, field, s, flags);
	if (data) {
		if (trace_seq_has_overflowed(s)) {
			data->failed = 1;
			data->cpu = cpu;
		} else {
			data->failed = 0;
		}
	}
	return ret;
}

enum print_line_t print_graph_return(const struct ftrace_graph_ret_entry *field, struct trace_seq *s,
				     struct trace_iterator *iter, u32 flags)
{
	struct fgraph_data *data = reader_state(iter);
	unsigned long long duration = field->rettime - field->calltime;
	int depth = graph_depth(field->depth);
	bool func_match = true;

	if (check_irq_return(iter, flags, field->func, depth, field->ent.flags))
		return TRACE_TYPE_HANDLED;
	if (data) {
		struct fgraph_cpu_data *cpu_data = &data->cpu_data[iter->cpu];
		cpu_data->depth = depth - 1;
		if (depth < GRAPH_DEPTH_SLOTS && !WARN_ON_ONCE(depth < 0)) {
			if (cpu_data->enter_funcs[depth] != field->func)
				func_match = false;
			cpu_data->enter_funcs[depth] = 0;
		}
	}
	struct trace_entry hdr = field->ent;
	print_graph_prologue(iter, s, 0, 0, flags, &hdr);
	print_graph_duration(iter->tr, duration, s, flags);
	spaces(s, 2 * depth);
	/* A return whose entry was not seen names its function. */
	if (func_match && !(flags & TRACE_GRAPH_PRINT_TAIL))
		trace_seq_puts(s, "}\n");
	else
		trace_seq_printf(s, "} /* %ps */\n", (void *)field->func);
	if (flags & TRACE_GRAPH_PRINT_OVERRUN)
		trace_seq_printf(s, " (Overruns: %lu)\n", field->overrun);
	print_graph_irq(iter, field->func, TRACE_GRAPH_RET, iter->cpu, hdr.pid, flags, &hdr);
	return line_result(s);
}

/* Any other record between the calls: its message as a comment at the current depth. */
enum print_line_t print_graph_comment(struct trace_seq *s, struct trace_entry *ent, struct trace_iterator *iter,
				      u32 flags)
{
	struct fgraph_data *data = reader_state(iter);
	int depth = data ? data->cpu_data[iter->cpu].depth : 0;
	bool printk_type = ent->type == TRACE_BPUTS || ent->type == TRACE_BPRINT || ent->type == TRACE_PRINT;

	/* Only the message records and the events have a text of their own. */
	if (!printk_type && ent->type <= __TRACE_LAST_TYPE)
		return TRACE_TYPE_UNHANDLED;
	print_graph_prologue(iter, s, 0, 0, flags, ent);
	print_graph_duration(iter->tr, 0, s, flags | FLAGS_FILL_FULL);
	if (depth > 0)
		spaces(s, 2 * (depth + 1));
	trace_seq_puts(s, "/* ");
	enum print_line_t ret;
	if (ent->type == TRACE_PRINT) {
		ret = trace_print_printk_msg_only(iter);
	} else if (ent->type == TRACE_BPRINT) {
		ret = trace_print_bprintk_msg_only(iter);
	} else if (ent->type == TRACE_BPUTS) {
		ret = trace_print_bputs_msg_only(iter);
	} else {
		struct trace_event *event = ftrace_find_event(ent->type);

		ret = event ? event->funcs->trace(iter, (int)iter->tr->trace_flags, event) : TRACE_TYPE_UNHANDLED;
	}
	if (ret != TRACE_TYPE_HANDLED)
		return ret;
	if (trace_seq_has_overflowed(s))
		return TRACE_TYPE_PARTIAL_LINE;
	if (s->seq.len && s->buffer[s->seq.len - 1] == '\n') {
		s->buffer[s->seq.len - 1] = '\0';
		s->seq.len--;
	}
	trace_seq_puts(s, " */\n");
	return line_result(s);
}

} // namespace

enum print_line_t print_graph_function_flags(struct trace_iterator *iter, u32 flags)
{
	struct fgraph_data *data = reader_state(iter);
	struct trace_entry *ent = iter->ent;
	struct trace_seq *s = &iter->seq;
	int cpu = iter->cpu;

	if (data && data->cpu_data[cpu].ignore) {
		data->cpu_data[cpu].ignore = 0;
		return TRACE_TYPE_HANDLED;
	}
	/* The entry whose line did not fit last time, from its saved copy and its own CPU. */
	if (data && data->failed) {
		iter->cpu = data->cpu;
		enum print_line_t ret = print_graph_entry(&data->ent, s, iter, flags);
		if (ret == TRACE_TYPE_HANDLED && iter->cpu != cpu) {
			data->cpu_data[iter->cpu].ignore = 1;
			ret = TRACE_TYPE_NO_CONSUME;
		}
		iter->cpu = cpu;
		return ret;
	}
	switch (ent->type) {
	case TRACE_GRAPH_ENT: {
		/* A copy: looking for the return may consume the record. */
		struct ftrace_graph_ent_entry saved = *reinterpret_cast<struct ftrace_graph_ent_entry *>(ent);
		return print_graph_entry(&saved, s, iter, flags);
	}
	case TRACE_GRAPH_RET: {
		struct ftrace_graph_ret_entry saved = *reinterpret_cast<struct ftrace_graph_ret_entry *>(ent);
		return print_graph_return(&saved, s, iter, flags);
	}
	case TRACE_STACK:
	case TRACE_FN:
		return TRACE_TYPE_UNHANDLED;
	default:
		return print_graph_comment(s, ent, iter, flags);
	}
}

/*
 * The graph records when the current tracer leaves them to the output
 * types (left in the buffer from before a switch). Reader state of the
 * current tracer is not ours to use here: a tracer that keeps graph state
 * prints these records itself.
 */
enum print_line_t print_graph_function_event(struct trace_iterator *iter, int, struct trace_event *)
{
	void *saved = iter->private_data;

	iter->private_data = nullptr;
	enum print_line_t ret = print_graph_function_flags(iter, graph_flags.val);
	iter->private_data = saved;
	return ret;
}

namespace {

enum print_line_t print_graph_function(struct trace_iterator *iter)
{
	return print_graph_function_flags(iter, graph_flags.val);
}

void print_lat_header(struct seq_file *s, u32 flags)
{
	static const char spaces_run[] = "                                     "; /* 16 + 4 + 17 */
	int size = 0;

	if (flags & TRACE_GRAPH_PRINT_ABS_TIME)
		size += 16;
	if (flags & TRACE_GRAPH_PRINT_CPU)
		size += 4;
	if (flags & TRACE_GRAPH_PRINT_PROC)
		size += 17;
	seq_printf(s, "#%.*s  _-----=> irqs-off        \n", size, spaces_run);
	seq_printf(s, "#%.*s / _----=> need-resched    \n", size, spaces_run);
	seq_printf(s, "#%.*s| / _---=> hardirq/softirq \n", size, spaces_run);
	seq_printf(s, "#%.*s|| / _--=> preempt-depth   \n", size, spaces_run);
	seq_printf(s, "#%.*s||| /                      \n", size, spaces_run);
}

} // namespace

void print_graph_headers_flags(struct seq_file *s, u32 flags)
{
	auto *iter = static_cast<struct trace_iterator *>(s->private_);
	struct trace_array *tr = iter->tr;
	bool lat = tr->trace_flags & TRACE_ITER_LATENCY_FMT;

	if (!(tr->trace_flags & TRACE_ITER_CONTEXT_INFO))
		return;
	if (lat) {
		if (trace_empty(iter))
			return;
		trace_latency_header(s);
		print_lat_header(s, flags);
	}
	seq_putc(s, '#');
	if (flags & TRACE_GRAPH_PRINT_ABS_TIME)
		seq_puts(s, "     TIME       ");
	if (flags & TRACE_GRAPH_PRINT_CPU)
		seq_puts(s, " CPU");
	if (flags & TRACE_GRAPH_PRINT_PROC)
		seq_puts(s, "  TASK/PID       ");
	if (lat)
		seq_puts(s, "||||");
	if (flags & TRACE_GRAPH_PRINT_DURATION)
		seq_puts(s, "  DURATION   ");
	seq_puts(s, "               FUNCTION CALLS\n");
	seq_putc(s, '#');
	if (flags & TRACE_GRAPH_PRINT_ABS_TIME)
		seq_puts(s, "      |         ");
	if (flags & TRACE_GRAPH_PRINT_CPU)
		seq_puts(s, " |  ");
	if (flags & TRACE_GRAPH_PRINT_PROC)
		seq_puts(s, "   |    |        ");
	if (lat)
		seq_puts(s, "||||");
	if (flags & TRACE_GRAPH_PRINT_DURATION)
		seq_puts(s, "   |   |      ");
	seq_puts(s, "               |   |   |   |\n");
}

void graph_trace_open(struct trace_iterator *iter)
{
	gfp_t gfp = (preempt_count() || irqs_disabled()) ? GFP_ATOMIC : GFP_KERNEL;

	iter->private_data = nullptr;
	auto *data = static_cast<struct fgraph_data *>(kzalloc(sizeof(struct fgraph_data), gfp));
	if (data)
		data->cpu_data = static_cast<struct fgraph_cpu_data *>(
			kcalloc(nr_cpu_ids, sizeof(struct fgraph_cpu_data), gfp));
	if (!data || !data->cpu_data) {
		kfree(data);
		pr_warn("function graph tracer: not enough memory\n");
		return;
	}
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		data->cpu_data[cpu].last_pid = -1;
		data->cpu_data[cpu].depth = 0;
		data->cpu_data[cpu].ignore = 0;
		data->cpu_data[cpu].depth_irq = -1;
	}
	iter->private_data = data;
}

void graph_trace_close(struct trace_iterator *iter)
{
	auto *data = reader_state(iter);

	if (data) {
		kfree(data->cpu_data);
		kfree(data);
		iter->private_data = nullptr;
	}
}

namespace {

void print_graph_headers(struct seq_file *s)
{
	print_graph_headers_flags(s, graph_flags.val);
}

int func_graph_set_flag(struct trace_array *, u32, u32 bit, int set)
{
	if (bit == TRACE_GRAPH_PRINT_IRQS)
		WRITE_ONCE(ftrace_graph_skip_irqs, !set);
	if (bit == TRACE_GRAPH_SLEEP_TIME)
		ftrace_graph_sleep_time_control(set);
	if (bit == TRACE_GRAPH_GRAPH_TIME)
		ftrace_graph_graph_time_control(set);
	return 0;
}

int graph_trace_update_thresh(struct trace_array *tr)
{
	graph_trace_reset(tr);
	return graph_trace_init(tr);
}

constinit struct tracer graph_trace = {
	.name = "function_graph",
	.init = graph_trace_init,
	.reset = graph_trace_reset,
	.start = nullptr,
	.stop = nullptr,
	.update_thresh = graph_trace_update_thresh,
	.open = graph_trace_open,
	.close = graph_trace_close,
	.print_header = print_graph_headers,
	.print_line = print_graph_function,
	.flag_changed = nullptr,
	.next = nullptr,
	.enabled = 0,
	.ref = 0,
	.print_max = false,
	.allow_instances = false,
	.use_max_tr = false,
	.flags = &graph_flags,
	.set_flag = func_graph_set_flag,
	.pipe_open = graph_trace_open,
	.pipe_close = graph_trace_close,
};

ssize_t graph_depth_write(struct file *, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	char buf[24];
	unsigned long val;

	if (cnt >= sizeof(buf))
		return -EINVAL;
	if (copy_from_user(buf, ubuf, cnt))
		return -EFAULT;
	buf[cnt] = 0;
	int ret = kstrtoul(strim(buf), 10, &val);
	if (ret)
		return ret;
	/* Depths are compared as ints: a larger value would wrap to 0 (unlimited) or below 0 (nothing traced). */
	if (val > INT_MAX)
		return -EINVAL;
	max_depth = (unsigned int)val;
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

ssize_t graph_depth_read(struct file *, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	char buf[16];
	int n = snprintf(buf, sizeof(buf), "%u\n", max_depth);
	return simple_read_from_buffer(ubuf, cnt, ppos, buf, (size_t)n);
}

constinit const struct file_operations graph_depth_fops = {
	.llseek = generic_file_llseek,
	.read = graph_depth_read,
	.write = graph_depth_write,
	.open = nullptr,
	.release = nullptr,
};

constinit struct trace_event_functions graph_functions = {
	.trace = print_graph_function_event, .raw = nullptr, .hex = nullptr, .binary = nullptr,
};
constinit struct trace_event graph_trace_entry_event = { {}, {}, TRACE_GRAPH_ENT, &graph_functions };
constinit struct trace_event graph_trace_ret_event = { {}, {}, TRACE_GRAPH_RET, &graph_functions };

int __init init_graph_trace(void)
{
	int n = nr_cpu_ids - 1;
	max_bytes_for_cpu = 1;
	while (n >= 10) {
		n /= 10;
		max_bytes_for_cpu++;
	}
	if (!register_trace_event(&graph_trace_entry_event) || !register_trace_event(&graph_trace_ret_event)) {
		pr_warn("Warning: could not register graph trace events\n");
		return 1;
	}
	return register_tracer(&graph_trace);
}
core_initcall(init_graph_trace);

int __init init_graph_tracefs(void)
{
	trace_create_file("max_graph_depth", 0644, nullptr, nullptr, &graph_depth_fops);
	return 0;
}
fs_initcall_sync(init_graph_tracefs);

} // namespace

/*
 * The output of the latency tracers (wake-up, interrupts-off): with
 * "display-graph" the call tree with the task, the duration and the
 * absolute time, otherwise the core's latency format.
 */
namespace {

constexpr u32 LATENCY_GRAPH_FLAGS = TRACE_GRAPH_PRINT_PROC | TRACE_GRAPH_PRINT_DURATION | TRACE_GRAPH_PRINT_ABS_TIME;

bool latency_is_graph(struct trace_array *tr)
{
	return tr->trace_flags & TRACE_ITER_DISPLAY_GRAPH;
}

} // namespace

void __trace_function(struct trace_array *tr, unsigned long ip, unsigned long parent_ip, unsigned long flags, int pc)
{
	if (latency_is_graph(tr))
		trace_graph_function(tr, ip, parent_ip, flags, pc);
	else
		trace_function(tr, ip, parent_ip, flags, pc);
}

void latency_graph_print_header(struct seq_file *s)
{
	auto *iter = static_cast<struct trace_iterator *>(s->private_);
	if (latency_is_graph(iter->tr))
		print_graph_headers_flags(s, LATENCY_GRAPH_FLAGS);
	else
		trace_default_header(s);
}

enum print_line_t latency_graph_print_line(struct trace_iterator *iter)
{
	if (latency_is_graph(iter->tr))
		return print_graph_function_flags(iter, LATENCY_GRAPH_FLAGS);
	return TRACE_TYPE_UNHANDLED;
}

void latency_graph_trace_open(struct trace_iterator *iter)
{
	if (latency_is_graph(iter->tr))
		graph_trace_open(iter);
}

int latency_functions_register(struct latency_functions *lf, struct trace_array *tr, bool graph, bool set)
{
	if (lf->enabled || (!set && !(tr->trace_flags & TRACE_ITER_FUNCTION)))
		return 0;
	int ret = graph ? register_ftrace_graph(lf->graph_return, lf->graph_entry) :
		  tr->ops ? register_ftrace_function(tr->ops) : -ENOMEM;
	lf->enabled = !ret;
	return ret;
}

void latency_functions_unregister(struct latency_functions *lf, struct trace_array *tr, bool graph)
{
	if (!lf->enabled)
		return;
	if (graph)
		unregister_ftrace_graph();
	else
		unregister_ftrace_function(tr->ops);
	lf->enabled = false;
}

void latency_graph_trace_close(struct trace_iterator *iter)
{
	if (iter->private_data)
		graph_trace_close(iter);
}
