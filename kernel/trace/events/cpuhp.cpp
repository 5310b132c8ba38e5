/*
 * Trace events of the CPU-hotplug state machine (system "cpuhp"): each
 * state's callback entered for a processor, and the step's result.
 */
#include "../trace_event_class.h"

#include <varno/list.h>
#include <varno/trace_events_cpuhp.h>

namespace {

const char CPUHP[] = "cpuhp";

struct trace_event_raw_cpuhp_enter {
	struct trace_entry ent;
	unsigned int cpu;
	int target;
	int idx;
	void *fun;
};
static_assert(sizeof(trace_event_raw_cpuhp_enter) == 40);
using trace_event_raw_cpuhp_multi_enter = trace_event_raw_cpuhp_enter;

void fill_cpuhp_enter(trace_event_raw_cpuhp_enter *e, unsigned int cpu, int target, int idx,
		      int (*fun)(unsigned int))
{
	e->cpu = cpu;
	e->target = target;
	e->idx = idx;
	e->fun = reinterpret_cast<void *>(fun);
}
void fill_cpuhp_multi_enter(trace_event_raw_cpuhp_enter *e, unsigned int cpu, int target, int idx,
			    int (*fun)(unsigned int, struct hlist_node *), struct hlist_node *)
{
	e->cpu = cpu;
	e->target = target;
	e->idx = idx;
	e->fun = reinterpret_cast<void *>(fun);
}
void output_cpuhp_enter(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_cpuhp_enter>(ent);
	trace_seq_printf(s, "cpu: %04u target: %3d step: %3d (%pf)\n", e->cpu, e->target, e->idx, e->fun);
}
constexpr auto output_cpuhp_multi_enter = output_cpuhp_enter;
const struct ftrace_event_field cpuhp_enter_fields[] = {
	TRACE_FIELD(trace_event_raw_cpuhp_enter, "unsigned int", cpu, 0),
	TRACE_FIELD(trace_event_raw_cpuhp_enter, "int", target, 1),
	TRACE_FIELD(trace_event_raw_cpuhp_enter, "int", idx, 1),
	TRACE_FIELD(trace_event_raw_cpuhp_enter, "void *", fun, 0),
};
constexpr auto &cpuhp_multi_enter_fields = cpuhp_enter_fields;
const char print_fmt_cpuhp_enter[] =
	"\"cpu: %04u target: %3d step: %3d (%pf)\", REC->cpu, REC->target, REC->idx, REC->fun";
const char print_fmt_cpuhp_multi_enter[] =
	"\"cpu: %04u target: %3d step: %3d (%pf)\", REC->cpu, REC->target, REC->idx, REC->fun";

struct trace_event_raw_cpuhp_exit {
	struct trace_entry ent;
	unsigned int cpu;
	int state;
	int idx;
	int ret;
};
static_assert(sizeof(trace_event_raw_cpuhp_exit) == 32);

void fill_cpuhp_exit(trace_event_raw_cpuhp_exit *e, unsigned int cpu, int state, int idx, int ret)
{
	e->cpu = cpu;
	e->state = state;
	e->idx = idx;
	e->ret = ret;
}
void output_cpuhp_exit(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_cpuhp_exit>(ent);
	trace_seq_printf(s, " cpu: %04u  state: %3d step: %3d ret: %d\n", e->cpu, e->state, e->idx, e->ret);
}
const struct ftrace_event_field cpuhp_exit_fields[] = {
	TRACE_FIELD(trace_event_raw_cpuhp_exit, "unsigned int", cpu, 0),
	TRACE_FIELD(trace_event_raw_cpuhp_exit, "int", state, 1),
	TRACE_FIELD(trace_event_raw_cpuhp_exit, "int", idx, 1),
	TRACE_FIELD(trace_event_raw_cpuhp_exit, "int", ret, 1),
};
const char print_fmt_cpuhp_exit[] =
	"\" cpu: %04u  state: %3d step: %3d ret: %d\", REC->cpu, REC->state, REC->idx, REC->ret";

} // namespace

TRACE_EVENT_CLASS(CPUHP, cpuhp_enter);
TRACE_EVENT_DEFINE(cpuhp_enter, cpuhp_enter);
TRACE_EVENT_CLASS(CPUHP, cpuhp_multi_enter);
TRACE_EVENT_DEFINE(cpuhp_multi_enter, cpuhp_multi_enter);
TRACE_EVENT_CLASS(CPUHP, cpuhp_exit);
TRACE_EVENT_DEFINE(cpuhp_exit, cpuhp_exit);
