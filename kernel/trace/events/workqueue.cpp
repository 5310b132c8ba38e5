/*
 * Trace events of the work queues (system "workqueue"): an item queued
 * on the pool of the CPU that got it, activated, and run.
 */
#include "../trace_event_class.h"

#include <varno/trace_events_workqueue.h>
#include "../../workqueue_internal.h"

namespace {

// Three record layouts serve the four events here. Each layout is a set of names with one suffix:
// a fill function copies values into a record when the event fires, an output function prints that
// record later, and a field table and print format describe it to tools. The registrations at the
// end tie a layout to its events. Output works from the record alone, so whatever it needs from a
// work item has to be copied in by fill.
const char WORKQUEUE[] = "workqueue";

struct trace_event_raw_workqueue_queue_work {
	struct trace_entry ent;
	void *work;
	void *function;
	void *workqueue;
	unsigned int req_cpu;
	unsigned int cpu;
};
// ent takes 16 bytes, the three pointers 24 and the two ints 8, which makes 48. The assertion
// stops the build when a changed member alters the layout that readers of raw records see.
static_assert(sizeof(trace_event_raw_workqueue_queue_work) == 48);

void fill_workqueue_queue_work(trace_event_raw_workqueue_queue_work *e, unsigned int req_cpu,
			       struct pool_workqueue *pwq, struct work_struct *work)
{
	e->work = work;
	// The function's address is enough, because %pf turns it into a symbol name when the line is
	// printed.
	e->function = reinterpret_cast<void *>(work->func);
	e->workqueue = pwq->wq;
	e->req_cpu = req_cpu;
	// This is the CPU of the pool that took the item, which can differ from req_cpu. The cast
	// turns -1, the CPU of an unbound pool, into 4294967295.
	e->cpu = (unsigned int)pwq->pool->cpu;
}
void output_workqueue_queue_work(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_workqueue_queue_work>(ent);
	trace_seq_printf(s, "work struct=%p function=%pf workqueue=%p req_cpu=%u cpu=%u\n", e->work, e->function,
			 e->workqueue, e->req_cpu, e->cpu);
}
const struct ftrace_event_field workqueue_queue_work_fields[] = {
	TRACE_FIELD(trace_event_raw_workqueue_queue_work, "void *", work, 0),
	TRACE_FIELD(trace_event_raw_workqueue_queue_work, "void *", function, 0),
	TRACE_FIELD(trace_event_raw_workqueue_queue_work, "void *", workqueue, 0),
	TRACE_FIELD(trace_event_raw_workqueue_queue_work, "unsigned int", req_cpu, 0),
	TRACE_FIELD(trace_event_raw_workqueue_queue_work, "unsigned int", cpu, 0),
};
const char print_fmt_workqueue_queue_work[] = "\"work struct=%p function=%pf workqueue=%p req_cpu=%u cpu=%u\", "
					      "REC->work, REC->function, REC->workqueue, REC->req_cpu, REC->cpu";

struct trace_event_raw_workqueue_work {
	struct trace_entry ent;
	void *work;
};
static_assert(sizeof(trace_event_raw_workqueue_work) == 24);

// Stores the address without dereferencing work. workqueue_execute_end relies on this, since a
// work function may free its own item before that event is recorded.
void fill_workqueue_work(trace_event_raw_workqueue_work *e, struct work_struct *work) { e->work = work; }
void output_workqueue_work(struct trace_seq *s, struct trace_entry *ent)
{
	trace_seq_printf(s, "work struct %p\n", trace_event_rec<trace_event_raw_workqueue_work>(ent)->work);
}
const struct ftrace_event_field workqueue_work_fields[] = {
	TRACE_FIELD(trace_event_raw_workqueue_work, "void *", work, 0),
};
const char print_fmt_workqueue_work[] = "\"work struct %p\", REC->work";

struct trace_event_raw_workqueue_execute_start {
	struct trace_entry ent;
	void *work;
	void *function;
};
static_assert(sizeof(trace_event_raw_workqueue_execute_start) == 32);

void fill_workqueue_execute_start(trace_event_raw_workqueue_execute_start *e, struct work_struct *work)
{
	e->work = work;
	e->function = reinterpret_cast<void *>(work->func);
}
void output_workqueue_execute_start(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_workqueue_execute_start>(ent);
	trace_seq_printf(s, "work struct %p: function %pf\n", e->work, e->function);
}
const struct ftrace_event_field workqueue_execute_start_fields[] = {
	TRACE_FIELD(trace_event_raw_workqueue_execute_start, "void *", work, 0),
	TRACE_FIELD(trace_event_raw_workqueue_execute_start, "void *", function, 0),
};
const char print_fmt_workqueue_execute_start[] = "\"work struct %p: function %pf\", REC->work, REC->function";

} // namespace

TRACE_EVENT_CLASS(WORKQUEUE, workqueue_queue_work);
TRACE_EVENT_DEFINE(workqueue_queue_work, workqueue_queue_work);
TRACE_EVENT_CLASS(WORKQUEUE, workqueue_work);
TRACE_EVENT_DEFINE(workqueue_activate_work, workqueue_work);
TRACE_EVENT_CLASS(WORKQUEUE, workqueue_execute_start);
TRACE_EVENT_DEFINE(workqueue_execute_start, workqueue_execute_start);
TRACE_EVENT_DEFINE(workqueue_execute_end, workqueue_work);
