/*
 * Trace events of translation-cache flushes (system "tlb"): the reason and
 * the pages flushed one by one, -1 for a full flush.
 */
#include "../trace_event_class.h"

#include <asm/tlbflush.h>
#include <varno/sprintf.h>
#include <varno/trace_events_tlb.h>

namespace {

const char TLB[] = "tlb";

struct trace_event_raw_tlb_flush {
	struct trace_entry ent;
	int reason;
	unsigned long pages;
};
static_assert(sizeof(trace_event_raw_tlb_flush) == 32);
static_assert(__builtin_offsetof(trace_event_raw_tlb_flush, pages) == 24);

void fill_tlb_flush(trace_event_raw_tlb_flush *e, int reason, unsigned long pages)
{
	e->reason = reason;
	e->pages = pages;
}
void output_tlb_flush(struct trace_seq *s, struct trace_entry *ent)
{
	static const char *const names[] = { "flush on task switch", "remote shootdown", "local shootdown",
					     "local mm shootdown", "remote ipi send" };
	auto *e = trace_event_rec<trace_event_raw_tlb_flush>(ent);
	trace_symbol_buf other;
	trace_seq_printf(s, "pages:%ld reason:%s (%d)\n", (long)e->pages,
			 trace_symbol_name((unsigned long)e->reason, names, other), e->reason);
}
const struct ftrace_event_field tlb_flush_fields[] = {
	TRACE_FIELD(trace_event_raw_tlb_flush, "int", reason, 1),
	TRACE_FIELD(trace_event_raw_tlb_flush, "unsigned long", pages, 0),
};
/* Writable: the enumeration map below puts the numbers in place of the reasons' names. */
char print_fmt_tlb_flush[] =
	"\"pages:%ld reason:%s (%d)\", REC->pages, __print_symbolic(REC->reason, { TLB_FLUSH_ON_TASK_SWITCH, "
	"\"flush on task switch\" }, { TLB_REMOTE_SHOOTDOWN, \"remote shootdown\" }, { TLB_LOCAL_SHOOTDOWN, "
	"\"local shootdown\" }, { TLB_LOCAL_MM_SHOOTDOWN, \"local mm shootdown\" }, { TLB_REMOTE_SEND_IPI, "
	"\"remote ipi send\" }), REC->reason";

struct trace_enum_map tlb_flush_maps[] = {
	{ TLB, "TLB_FLUSH_ON_TASK_SWITCH", TLB_FLUSH_ON_TASK_SWITCH },
	{ TLB, "TLB_REMOTE_SHOOTDOWN", TLB_REMOTE_SHOOTDOWN },
	{ TLB, "TLB_LOCAL_SHOOTDOWN", TLB_LOCAL_SHOOTDOWN },
	{ TLB, "TLB_LOCAL_MM_SHOOTDOWN", TLB_LOCAL_MM_SHOOTDOWN },
	{ TLB, "TLB_REMOTE_SEND_IPI", TLB_REMOTE_SEND_IPI },
};

} // namespace

TRACE_EVENT_CLASS(TLB, tlb_flush);
TRACE_EVENT_DEFINE(tlb_flush, tlb_flush);

TRACE_ENUM_MAPS(tlb_flush_maps);
