/*
 * The "function" tracer: one record per entry of a traced function, with
 * the caller's return address, and the filter-file commands that act when
 * a chosen function is entered ("traceon", "traceoff", "stacktrace",
 * "dump", "cpudump").
 */
#include "trace.h"
#include <varno/atomic.h>
#include <varno/errno.h>
#include <varno/ftrace.h>
#include <varno/ftrace_dump.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/seq_file.h>
#include <varno/string.h>

namespace {

// Writes one record for the call from parent_ip to ip, unless tracing by this array is off, the
// context is already inside the tracer, or the CPU's buffer is disabled. Interrupts stay on, so
// nested entries are held off by the recursion bit, not by masking.
void function_trace_call(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op, struct pt_regs *)
{
	auto *tr = static_cast<struct trace_array *>(op->private_data);
	unsigned long flags;
	// -1 means that no recursion bit was taken here. It stays so when the list walker holds the
	// guard, and the exit path then leaves the walker's bit alone.
	int bit = -1;

	if (unlikely(!READ_ONCE(tr->function_enabled)))
		return;
	// Read before preemption is disabled below, which raises the count; otherwise the record would
	// show one level more than the traced function ran with.
	int pc = preempt_count();
	// Keeps the task on one CPU while that CPU's data is looked up and written. The notrace form
	// is needed because a traced helper would call back into this function.
	preempt_disable_notrace();
	/* Called through the list walker, which already guards this context. */
	if (!(current->trace_recursion & (0xfUL << TRACE_LIST_START))) {
		bit = trace_test_and_set_recursion(TRACE_FTRACE_START);
		// The bit is already set, so this is a nested entry: drop the record, but still go through
		// the label that enables preemption again.
		if (bit < 0)
			goto out;
	}
	// Only read here, whereas function_stack_trace_call() raises it.
	if (!atomic_read(&tr->trace_buffer.data[raw_smp_processor_id()].disabled)) {
		local_save_flags(flags);
		trace_function(tr, ip, parent_ip, flags, pc);
	}
	if (bit >= 0)
		trace_clear_recursion(bit);
out:
	preempt_enable_notrace();
}

/* With "func_stack_trace": each record is followed by the kernel stack that led to the call. */
void function_stack_trace_call(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op, struct pt_regs *)
{
	auto *tr = static_cast<struct trace_array *>(op->private_data);
	unsigned long flags;

	if (unlikely(!READ_ONCE(tr->function_enabled)))
		return;
	/* Interrupts off: an interrupt's traced functions would only be dropped by the counter below. */
	local_irq_save(flags);
	// Read with interrupts off, so the increment and the decrement hit the same CPU's counter.
	int cpu = (int)raw_smp_processor_id();
	// Only the first to raise the counter records. A nested entry, say from a traced function
	// called while the stack is saved, gets 2 and writes nothing.
	if (atomic_inc_return(&tr->trace_buffer.data[cpu].disabled) == 1) {
		int pc = preempt_count();
		trace_function(tr, ip, parent_ip, flags, pc);
		/* The callback, the trampoline and the list walker's frames are left out. */
		__trace_stack(tr, flags, 5, pc);
	}
	// Outside the condition because the increment was unconditional; a skipped entry has to undo
	// its own.
	atomic_dec(&tr->trace_buffer.data[cpu].disabled);
	local_irq_restore(flags);
}

constexpr u32 TRACE_FUNC_OPT_STACK = 0x1;

constinit struct tracer_opt func_opts[] = {
	{ "func_stack_trace", TRACE_FUNC_OPT_STACK },
	{ nullptr, 0 },
};

// One set of flags for the tracer, not one per trace array.
constinit struct tracer_flags func_flags = {
	.val = 0,
	.opts = func_opts,
};

// Installs the callback chosen by the current flags, then registers the array's ops.
// function_trace_reset() undoes these steps.
int function_trace_init(struct trace_array *tr)
{
	if (!tr->ops)
		return -ENOMEM;
	// An idle array's ops should hold the stub. Anything else is only reported, and the callback
	// is replaced below anyway.
	if (tr->ops->func != reinterpret_cast<ftrace_func_t>(ftrace_stub))
		pr_warn("ftrace ops had %pS for function\n", (void *)tr->ops->func);
	/* Only the top-level array records stacks from the start. */
	bool stack = (tr->flags & TRACE_ARRAY_FL_GLOBAL) && (func_flags.val & TRACE_FUNC_OPT_STACK);
	ftrace_init_array_ops(tr, stack ? function_stack_trace_call : function_trace_call);
	tr->trace_buffer.cpu = smp_processor_id();
	tracing_start_cmdline_record();
	// Held at 0 during registration, so callbacks that arrive before it has finished return at
	// their first check.
	WRITE_ONCE(tr->function_enabled, 0);
	register_ftrace_function(tr->ops);
	WRITE_ONCE(tr->function_enabled, 1);
	return 0;
}

// The flag goes down first, so callbacks still arriving do nothing; the ops are reset only after
// they have been unregistered.
void function_trace_reset(struct trace_array *tr)
{
	WRITE_ONCE(tr->function_enabled, 0);
	unregister_ftrace_function(tr->ops);
	tracing_stop_cmdline_record();
	ftrace_reset_array_ops(tr);
}

void function_trace_start(struct trace_array *tr) { tracing_reset_online_cpus(&tr->trace_buffer); }

/* "func_stack_trace" while the function tracer runs on tr: the client re-registered with the other callback. */
int func_set_flag(struct trace_array *tr, u32 old_flags, u32 bit, int set)
{
	if (bit != TRACE_FUNC_OPT_STACK)
		return -EINVAL;
	// !! reduces both sides to 0 or 1, as set may be any nonzero value. Nothing is done if the
	// option keeps its state, or if another tracer is current: function_trace_init() reads the
	// flag when this one starts.
	if (!!set == !!(old_flags & TRACE_FUNC_OPT_STACK) || tr->current_trace->init != function_trace_init)
		return 0;
	// The callback is exchanged only while the ops are unregistered, so entries in between are not
	// recorded.
	unregister_ftrace_function(tr->ops);
	tr->ops->func = set ? function_stack_trace_call : function_trace_call;
	register_ftrace_function(tr->ops);
	return 0;
}

constinit struct tracer function_trace = {
	.name = "function",
	.init = function_trace_init,
	.reset = function_trace_reset,
	.start = function_trace_start,
	.stop = nullptr,
	.print_header = nullptr,
	.print_line = nullptr,
	.next = nullptr,
	.enabled = 0,
	.ref = 0,
	.print_max = false,
	.allow_instances = true,
	.flags = &func_flags,
	.set_flag = func_set_flag,
};

/* ---- commands ---- */

/* A probe's data word is its remaining count; -1 is unlimited. */
long &probe_count(void **data) { return *reinterpret_cast<long *>(data); }

// A count is spent only on a real switch: with traceoff and a count of 2, hits while tracing is
// already off leave it at 2. At 0 the probe stays registered but does nothing.
void update_traceon_count(void **data, bool on)
{
	long old = READ_ONCE(probe_count(data));

	if (!old)
		return;
	if (!!tracing_is_on() == on)
		return;
	if (on)
		tracing_on();
	else
		tracing_off();
	// -1 must not be decremented, or an unlimited probe would become a counted one. The barrier
	// keeps the store of the new count behind the switch above.
	if (old != -1) {
		smp_wmb();
		WRITE_ONCE(probe_count(data), old - 1);
	}
}

void ftrace_traceon_count(unsigned long, unsigned long, void **data) { update_traceon_count(data, true); }
void ftrace_traceoff_count(unsigned long, unsigned long, void **data) { update_traceon_count(data, false); }

void ftrace_traceon(unsigned long, unsigned long, void **)
{
	if (!tracing_is_on())
		tracing_on();
}

void ftrace_traceoff(unsigned long, unsigned long, void **)
{
	if (tracing_is_on())
		tracing_off();
}

void ftrace_stacktrace(unsigned long, unsigned long, void **) { trace_dump_stack(4); }

// Each count pays for one stack dump, even with several CPUs in here. With a count of 1, the CPU
// that swaps 1 for 0 dumps; the other fails the exchange, reads 0 and returns.
void ftrace_stacktrace_count(unsigned long, unsigned long, void **data)
{
	long *count = &probe_count(data);

	for (;;) {
		// Tested on every round, so no count is used up once tracing is off.
		if (!tracing_is_on())
			return;
		long old = READ_ONCE(*count);
		if (!old)
			return;
		// Has to come before the exchange, which would turn -1 into -2.
		if (old == -1) {
			trace_dump_stack(4);
			return;
		}
		if (__atomic_compare_exchange_n(count, &old, old - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
			trace_dump_stack(4);
			return;
		}
	}
}

// Tells whether the probe may act and uses up one count if it is limited: 1 gives true and leaves
// 0, the next call gives false.
bool update_count(void **data)
{
	long *count = &probe_count(data);

	if (!*count)
		return false;
	if (*count != -1)
		(*count)--;
	return true;
}

void ftrace_dump_probe(unsigned long, unsigned long, void **data)
{
	if (update_count(data))
		ftrace_dump(DUMP_ALL);
}

// DUMP_ORIG limits the dump to the CPU that hit the probe, where ftrace_dump_probe() asks for all
// CPUs.
void ftrace_cpudump_probe(unsigned long, unsigned long, void **data)
{
	if (update_count(data))
		ftrace_dump(DUMP_ORIG);
}

// Here data is the count itself, not the address of the word as in the probe functions. A traceoff
// probe on schedule with 3 left prints "schedule:traceoff:count=3".
int ftrace_probe_print(const char *name, struct seq_file *m, unsigned long ip, void *data)
{
	long count = (long)data;

	seq_printf(m, "%ps:%s", (void *)ip, name);
	if (count == -1)
		seq_puts(m, ":unlimited\n");
	else
		seq_printf(m, ":count=%ld\n", count);
	return 0;
}

int ftrace_traceon_print(struct seq_file *m, unsigned long ip, struct ftrace_probe_ops *, void *data)
{
	return ftrace_probe_print("traceon", m, ip, data);
}
int ftrace_traceoff_print(struct seq_file *m, unsigned long ip, struct ftrace_probe_ops *, void *data)
{
	return ftrace_probe_print("traceoff", m, ip, data);
}
int ftrace_stacktrace_print(struct seq_file *m, unsigned long ip, struct ftrace_probe_ops *, void *data)
{
	return ftrace_probe_print("stacktrace", m, ip, data);
}
int ftrace_dump_print(struct seq_file *m, unsigned long ip, struct ftrace_probe_ops *, void *data)
{
	return ftrace_probe_print("dump", m, ip, data);
}
int ftrace_cpudump_print(struct seq_file *m, unsigned long ip, struct ftrace_probe_ops *, void *data)
{
	return ftrace_probe_print("cpudump", m, ip, data);
}

constinit struct ftrace_probe_ops traceon_count_probe_ops = { ftrace_traceon_count, nullptr, nullptr, ftrace_traceon_print };
constinit struct ftrace_probe_ops traceoff_count_probe_ops = { ftrace_traceoff_count, nullptr, nullptr, ftrace_traceoff_print };
constinit struct ftrace_probe_ops stacktrace_count_probe_ops = { ftrace_stacktrace_count, nullptr, nullptr, ftrace_stacktrace_print };
constinit struct ftrace_probe_ops dump_probe_ops = { ftrace_dump_probe, nullptr, nullptr, ftrace_dump_print };
constinit struct ftrace_probe_ops cpudump_probe_ops = { ftrace_cpudump_probe, nullptr, nullptr, ftrace_cpudump_print };
// The variants without a count ignore the data word. It is still registered as -1, so they are
// listed as unlimited.
constinit struct ftrace_probe_ops traceon_probe_ops = { ftrace_traceon, nullptr, nullptr, ftrace_traceon_print };
constinit struct ftrace_probe_ops traceoff_probe_ops = { ftrace_traceoff, nullptr, nullptr, ftrace_traceoff_print };
constinit struct ftrace_probe_ops stacktrace_probe_ops = { ftrace_stacktrace, nullptr, nullptr, ftrace_stacktrace_print };

} // namespace

/* A probe command on set_ftrace_filter: FUNC:cmd[:COUNT] adds the probe, !FUNC:cmd removes it. */
int ftrace_trace_probe_callback(struct ftrace_probe_ops *ops, char *glob, char *param, int enable)
{
	long count = -1;

	if (!enable)
		return -EINVAL;
	// Removal goes by the function pattern after the '!' and by ops. A count given here is not
	// parsed, but its presence has already made the caller choose the counted ops.
	if (glob[0] == '!') {
		unregister_ftrace_function_probe_func(glob + 1, ops);
		return 0;
	}
	if (param) {
		// strsep() cuts at the next ':' by writing into the string, so param must be writable. An
		// empty number, as in "FUNC:traceoff:", leaves the count at -1.
		char *number = strsep(&param, ":");
		if (*number) {
			unsigned long v;
			// Base 0 takes the prefix into account: 16, 0x10 and 020 are all sixteen.
			int ret = kstrtoul(number, 0, &v);
			if (ret)
				return ret;
			count = (long)v;
		}
	}
	// The count is stored in the pointer-sized data word itself, so there is nothing to allocate
	// or free.
	int ret = register_ftrace_function_probe(glob, ops, reinterpret_cast<void *>(count));
	// A positive result also means success and is reported as 0.
	return ret < 0 ? ret : 0;
}

namespace {

// Serves two commands and tells them apart by cmd. Any parameter, even an empty one, selects the
// counted ops.
int ftrace_trace_onoff_callback(struct ftrace_hash *, char *glob, char *cmd, char *param, int enable)
{
	bool on = strcmp(cmd, "traceon") == 0;
	struct ftrace_probe_ops *ops = param ? (on ? &traceon_count_probe_ops : &traceoff_count_probe_ops)
					     : (on ? &traceon_probe_ops : &traceoff_probe_ops);
	return ftrace_trace_probe_callback(ops, glob, param, enable);
}

int ftrace_stacktrace_callback(struct ftrace_hash *, char *glob, char *, char *param, int enable)
{
	return ftrace_trace_probe_callback(param ? &stacktrace_count_probe_ops : &stacktrace_probe_ops, glob, param,
					   enable);
}

int ftrace_dump_callback(struct ftrace_hash *, char *glob, char *, char *, int enable)
{
	// These probes fire once, whatever parameter was given. A local array and not a literal,
	// because the string is handed on as a writable parameter; it is parsed before the call
	// returns.
	char one[] = "1";
	return ftrace_trace_probe_callback(&dump_probe_ops, glob, one, enable);
}

int ftrace_cpudump_callback(struct ftrace_hash *, char *glob, char *, char *, int enable)
{
	char one[] = "1";
	return ftrace_trace_probe_callback(&cpudump_probe_ops, glob, one, enable);
}

constinit struct ftrace_func_command ftrace_traceoff_cmd = { LIST_HEAD_INIT(ftrace_traceoff_cmd.list), "traceoff", ftrace_trace_onoff_callback };
constinit struct ftrace_func_command ftrace_traceon_cmd = { LIST_HEAD_INIT(ftrace_traceon_cmd.list), "traceon", ftrace_trace_onoff_callback };
constinit struct ftrace_func_command ftrace_stacktrace_cmd = { LIST_HEAD_INIT(ftrace_stacktrace_cmd.list), "stacktrace", ftrace_stacktrace_callback };
constinit struct ftrace_func_command ftrace_dump_cmd = { LIST_HEAD_INIT(ftrace_dump_cmd.list), "dump", ftrace_dump_callback };
constinit struct ftrace_func_command ftrace_cpudump_cmd = { LIST_HEAD_INIT(ftrace_cpudump_cmd.list), "cpudump", ftrace_cpudump_callback };

int __init init_function_trace(void)
{
	struct ftrace_func_command *cmds[] = { &ftrace_traceoff_cmd, &ftrace_traceon_cmd, &ftrace_stacktrace_cmd,
					       &ftrace_dump_cmd, &ftrace_cpudump_cmd };

	// The array is local, but the commands it points to are static and can stay registered.
	for (auto *c : cmds)
		register_ftrace_command(c);
	return register_tracer(&function_trace);
}

core_initcall(init_function_trace);

} // namespace
