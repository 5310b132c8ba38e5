/*
 * Trace events of the fence core (system "fence"): a fence's
 * initialisation, signalling, waits and destruction, naming it by its
 * driver, timeline, context and sequence number.
 */
#include "../trace_event_class.h"

#include <varno/fence.h>
#include <varno/trace_events_fence.h>

namespace {

const char FENCE[] = "fence";

const char *driver_of(struct fence *f) { return f->ops->get_driver_name(f); }
const char *timeline_of(struct fence *f) { return f->ops->get_timeline_name(f); }

struct trace_event_raw_fence {
	struct trace_entry ent;
	u32 __data_loc_driver;
	u32 __data_loc_timeline;
	unsigned int context;
	unsigned int seqno;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_fence) == 32);

u32 size_fence(struct fence *f) { return trace_dyn_strlen(driver_of(f)) + trace_dyn_strlen(timeline_of(f)); }

void fill_fence(trace_event_raw_fence *e, trace_dyn_writer &w, struct fence *f)
{
	w.string(e->__data_loc_driver, driver_of(f));
	w.string(e->__data_loc_timeline, timeline_of(f));
	e->context = (unsigned int)f->context;
	e->seqno = f->seqno;
}

void output_fence(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_fence>(ent);
	trace_seq_printf(s, "driver=%s timeline=%s context=%u seqno=%u\n", trace_event_str(e, e->__data_loc_driver),
			 trace_event_str(e, e->__data_loc_timeline), e->context, e->seqno);
}

const struct ftrace_event_field fence_fields[] = {
	TRACE_FIELD_DYN(trace_event_raw_fence, "char", driver, 1),
	TRACE_FIELD_DYN(trace_event_raw_fence, "char", timeline, 1),
	TRACE_FIELD(trace_event_raw_fence, "unsigned int", context, 0),
	TRACE_FIELD(trace_event_raw_fence, "unsigned int", seqno, 0),
};
const char print_fmt_fence[] = "\"driver=%s timeline=%s context=%u seqno=%u\", __get_str(driver), "
			       "__get_str(timeline), REC->context, REC->seqno";

struct trace_event_raw_fence_annotate_wait_on {
	struct trace_entry ent;
	u32 __data_loc_driver;
	u32 __data_loc_timeline;
	unsigned int context;
	unsigned int seqno;
	u32 __data_loc_waiting_driver;
	u32 __data_loc_waiting_timeline;
	unsigned int waiting_context;
	unsigned int waiting_seqno;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_fence_annotate_wait_on) == 48);

u32 size_fence_annotate_wait_on(struct fence *f, struct fence *f1) { return size_fence(f) + size_fence(f1); }

void fill_fence_annotate_wait_on(trace_event_raw_fence_annotate_wait_on *e, trace_dyn_writer &w, struct fence *f,
				 struct fence *f1)
{
	w.string(e->__data_loc_driver, driver_of(f));
	w.string(e->__data_loc_timeline, timeline_of(f));
	e->context = (unsigned int)f->context;
	e->seqno = f->seqno;
	w.string(e->__data_loc_waiting_driver, driver_of(f1));
	w.string(e->__data_loc_waiting_timeline, timeline_of(f1));
	e->waiting_context = (unsigned int)f1->context;
	e->waiting_seqno = f1->seqno;
}

void output_fence_annotate_wait_on(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_fence_annotate_wait_on>(ent);
	trace_seq_printf(s,
			 "driver=%s timeline=%s context=%u seqno=%u waits on driver=%s timeline=%s context=%u "
			 "seqno=%u\n",
			 trace_event_str(e, e->__data_loc_driver), trace_event_str(e, e->__data_loc_timeline),
			 e->context, e->seqno, trace_event_str(e, e->__data_loc_waiting_driver),
			 trace_event_str(e, e->__data_loc_waiting_timeline), e->waiting_context, e->waiting_seqno);
}

const struct ftrace_event_field fence_annotate_wait_on_fields[] = {
	TRACE_FIELD_DYN(trace_event_raw_fence_annotate_wait_on, "char", driver, 1),
	TRACE_FIELD_DYN(trace_event_raw_fence_annotate_wait_on, "char", timeline, 1),
	TRACE_FIELD(trace_event_raw_fence_annotate_wait_on, "unsigned int", context, 0),
	TRACE_FIELD(trace_event_raw_fence_annotate_wait_on, "unsigned int", seqno, 0),
	TRACE_FIELD_DYN(trace_event_raw_fence_annotate_wait_on, "char", waiting_driver, 1),
	TRACE_FIELD_DYN(trace_event_raw_fence_annotate_wait_on, "char", waiting_timeline, 1),
	TRACE_FIELD(trace_event_raw_fence_annotate_wait_on, "unsigned int", waiting_context, 0),
	TRACE_FIELD(trace_event_raw_fence_annotate_wait_on, "unsigned int", waiting_seqno, 0),
};
const char print_fmt_fence_annotate_wait_on[] =
	"\"driver=%s timeline=%s context=%u seqno=%u waits on driver=%s timeline=%s context=%u seqno=%u\", "
	"__get_str(driver), __get_str(timeline), REC->context, REC->seqno, __get_str(waiting_driver), "
	"__get_str(waiting_timeline), REC->waiting_context, REC->waiting_seqno";

} // namespace

TRACE_EVENT_CLASS_DYN(FENCE, fence_annotate_wait_on);
TRACE_EVENT_DEFINE(fence_annotate_wait_on, fence_annotate_wait_on);
TRACE_EVENT_CLASS_DYN(FENCE, fence);
TRACE_EVENT_DEFINE(fence_emit, fence);
TRACE_EVENT_DEFINE(fence_init, fence);
TRACE_EVENT_DEFINE(fence_destroy, fence);
TRACE_EVENT_DEFINE(fence_enable_signal, fence);
TRACE_EVENT_DEFINE(fence_signaled, fence);
TRACE_EVENT_DEFINE(fence_wait_start, fence);
TRACE_EVENT_DEFINE(fence_wait_end, fence);
