/*
 * Test module: a tracepoint of its own with a trace event on it (system
 * "ktmod_trace", event "ktmod_trace_hit"), fired by an exported function
 * that the suites also put kprobes on, and a traced function of nothing
 * but its entry, for the function commands, and a binary trace_printk; its
 * event's format names an enumeration value that its map resolves. From user space, writing a
 * number to the parameter "poke" makes a hit with that value, and writing
 * to "enter" calls the traced function. Writing a number of microseconds
 * to "irqs_off", "preempt_off" or "both_off" holds interrupts off,
 * preemption off, or interrupts off for the first half and preemption off
 * for the second (overlapping), that long by the trace clock, in
 * ktmod_trace_hold, for the critical-section latency tracers.
 */
#include <varno/module.h>
#include <varno/init.h>
#include <varno/moduleparam.h>
#include <varno/compiler.h>
#include <varno/errno.h>
#include <varno/tracepoint.h>
#include <varno/trace_seq.h>
#include <varno/trace_printk.h>
#include <varno/trace_clock.h>
#include <varno/irqflags.h>
#include <varno/preempt.h>
#include "../../kernel/trace/trace.h"

DECLARE_TRACE(ktmod_trace_hit, TP_PROTO(int value, unsigned long cookie), TP_ARGS(value, cookie))
DEFINE_TRACE(ktmod_trace_hit);

extern "C" {
int ktmod_trace_poke(int value, unsigned long cookie);
int ktmod_trace_switch(int x);
int ktmod_trace_bprintk(int x);
void ktmod_trace_hold(int kind, unsigned hold_us);
/* Calls of ktmod_trace_poke, for the suites. */
int ktmod_trace_pokes;
}

namespace {

struct ktmod_trace_entry {
	struct trace_entry ent;
	int value;
	unsigned long cookie;
};
static_assert(sizeof(struct ktmod_trace_entry) == 32);

const struct ftrace_event_field ktmod_trace_fields[] = {
	{ "int", "value", 16, 4, 1 },
	{ "unsigned long", "cookie", 24, 8, 0 },
};

struct hit_args {
	int value;
	unsigned long cookie;
};

void fill_hit(void *rec, void *arg)
{
	auto *e = static_cast<struct ktmod_trace_entry *>(rec);
	auto *a = static_cast<struct hit_args *>(arg);

	e->value = a->value;
	e->cookie = a->cookie;
}

void probe_ktmod_trace_hit(void *data, int value, unsigned long cookie)
{
	struct hit_args a = { value, cookie };

	trace_event_record(static_cast<struct trace_event_file *>(data), sizeof(struct ktmod_trace_entry),
			   fill_hit, &a);
}

void output_ktmod_trace_hit(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = reinterpret_cast<struct ktmod_trace_entry *>(ent);

	trace_seq_printf(s, "value=%d cookie=%lx\n", e->value, e->cookie);
}

const char ktmod_trace_system[] = "ktmod_trace";

/* Writable: the enumeration map below rewrites KTMOD_TRACE_MASK into its value when the module comes. */
char ktmod_trace_print_fmt[] = "\"value=%d cookie=%lx\", REC->value, REC->cookie & KTMOD_TRACE_MASK";

TRACE_EVENT_TABLE_CLASS(ktmod_trace_hit, ktmod_trace_system, ktmod_trace_fields, probe_ktmod_trace_hit);

struct trace_event_call ktmod_trace_hit_event = {
	.class_ = &event_class_ktmod_trace_hit,
	.tp = &__tracepoint_ktmod_trace_hit,
	.print_fmt = ktmod_trace_print_fmt,
	.flags = TRACE_EVENT_FL_TRACEPOINT,
	.output = output_ktmod_trace_hit,
};

/* The module's table of events, which the tracing core registers when the module comes. */
[[gnu::used, gnu::section("_ftrace_events")]] struct trace_event_call *ktmod_trace_events_ptr =
	&ktmod_trace_hit_event;

struct trace_enum_map ktmod_trace_mask_map = { ktmod_trace_system, "KTMOD_TRACE_MASK", 255 };

[[gnu::used, gnu::section("_ftrace_enum_map")]] struct trace_enum_map *ktmod_trace_enum_ptr = &ktmod_trace_mask_map;

} // namespace

noinline int ktmod_trace_poke(int value, unsigned long cookie)
{
	__atomic_add_fetch(&ktmod_trace_pokes, 1, __ATOMIC_RELAXED);
	trace_ktmod_trace_hit(value, cookie);
	return value + 1;
}
EXPORT_SYMBOL(ktmod_trace_poke);

noinline int ktmod_trace_switch(int x)
{
	asm volatile("" ::: "memory");
	return x + 1;
}
EXPORT_SYMBOL(ktmod_trace_switch);

/* A binary trace_printk of the module's own, its format with the characters "printk_formats" escapes. */
noinline int ktmod_trace_bprintk(int x)
{
	return trace_bprintk("ktmod_trace \"bprintk\"\t%d\n", x);
}
EXPORT_SYMBOL(ktmod_trace_bprintk);
EXPORT_SYMBOL(ktmod_trace_pokes);

enum { HOLD_IRQS, HOLD_PREEMPT, HOLD_BOTH };

/*
 * Spins for hold_us (each half of HOLD_BOTH at least half of it): the
 * whole section in one function, so it starts and ends here.
 */
noinline void ktmod_trace_hold(int kind, unsigned hold_us)
{
	const u64 half = (u64)hold_us * 500;
	unsigned long flags = 0;

	if (kind == HOLD_PREEMPT)
		preempt_disable();
	else
		local_irq_save(flags);
	/* Timed from inside: an interrupt or a preemption before the section must not shorten it. */
	u64 start = trace_clock_local();
	while (trace_clock_local() - start < half)
		cpu_relax();
	if (kind == HOLD_BOTH) {
		preempt_disable();
		local_irq_restore(flags);
		start = trace_clock_local();
	} else {
		start += half;
	}
	while (trace_clock_local() - start < half)
		cpu_relax();
	if (kind == HOLD_IRQS)
		local_irq_restore(flags);
	else
		preempt_enable();
}

/* A decimal number, optionally negative, with an optional newline. */
static int parse_int(const char *val, int *out)
{
	bool neg = *val == '-';
	long v = 0;

	if (neg)
		val++;
	if (*val < '0' || *val > '9')
		return -EINVAL;
	for (; *val >= '0' && *val <= '9'; val++) {
		v = v * 10 + (*val - '0');
		if (v > 0x7fffffffL)
			return -ERANGE;
	}
	if (*val == '\n')
		val++;
	if (*val)
		return -EINVAL;
	*out = (int)(neg ? -v : v);
	return 0;
}

static int poke_set(const char *val, const struct kernel_param *)
{
	int v;
	int ret = parse_int(val, &v);

	if (ret)
		return ret;
	ktmod_trace_poke(v, 0);
	return 0;
}

static int switch_set(const char *, const struct kernel_param *)
{
	ktmod_trace_switch(0);
	return 0;
}

/* At most a second: a longer stretch would trip the lockup detectors. */
static int hold_set(const char *val, const struct kernel_param *kp)
{
	int us;
	int ret = parse_int(val, &us);

	if (ret)
		return ret;
	if (us < 0 || us > 1000000)
		return -EINVAL;
	ktmod_trace_hold(*static_cast<const int *>(kp->arg), (unsigned)us);
	return 0;
}

static const struct kernel_param_ops hold_ops = { .set = hold_set };
static int hold_kinds[] = { HOLD_IRQS, HOLD_PREEMPT, HOLD_BOTH };
module_param_cb(irqs_off, &hold_ops, &hold_kinds[HOLD_IRQS], 0200);
module_param_cb(preempt_off, &hold_ops, &hold_kinds[HOLD_PREEMPT], 0200);
module_param_cb(both_off, &hold_ops, &hold_kinds[HOLD_BOTH], 0200);
static const struct kernel_param_ops poke_ops = { .set = poke_set };
static const struct kernel_param_ops switch_ops = { .set = switch_set };
module_param_cb(poke, &poke_ops, nullptr, 0200);
module_param_cb(enter, &switch_ops, nullptr, 0200);

static int __init ktmod_trace_init(void)
{
	return 0;
}

static void ktmod_trace_exit(void)
{
}

module_init(ktmod_trace_init);
module_exit(ktmod_trace_exit);
MODULE_LICENSE("GPL");
