/*
 * Trace events of the model-specific registers (system "msr"): each read,
 * write and performance-counter read through the kernel's accessors, with
 * the register number, the value and " #GP" for an access that faulted.
 */
#include "../trace_event_class.h"

#include <varno/trace_events_msr.h>

namespace {

const char MSR[] = "msr";

struct trace_event_raw_msr_trace_class {
	struct trace_entry ent;
	unsigned msr;
	u64 val;
	int failed;
};
static_assert(sizeof(trace_event_raw_msr_trace_class) == 40);
static_assert(__builtin_offsetof(trace_event_raw_msr_trace_class, val) == 24);

void fill_msr_trace_class(trace_event_raw_msr_trace_class *e, unsigned int msr, u64 val, int failed)
{
	e->msr = msr;
	e->val = val;
	e->failed = failed;
}
void output_msr_trace_class(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_msr_trace_class>(ent);
	trace_seq_printf(s, "%x, value %llx%s\n", e->msr, (unsigned long long)e->val, e->failed ? " #GP" : "");
}
const struct ftrace_event_field msr_trace_class_fields[] = {
	TRACE_FIELD(trace_event_raw_msr_trace_class, "unsigned", msr, 0),
	TRACE_FIELD(trace_event_raw_msr_trace_class, "u64", val, 0),
	TRACE_FIELD(trace_event_raw_msr_trace_class, "int", failed, 1),
};
const char print_fmt_msr_trace_class[] =
	"\"%x, value %llx%s\", REC->msr, REC->val, REC->failed ? \" #GP\" : \"\"";

} // namespace

TRACE_EVENT_CLASS(MSR, msr_trace_class);
TRACE_EVENT_DEFINE(read_msr, msr_trace_class);
TRACE_EVENT_DEFINE(write_msr, msr_trace_class);
TRACE_EVENT_DEFINE(rdpmc, msr_trace_class);
