// SPDX-License-Identifier: GPL-2.0
/*
 * The core's own records as events of the system "ftrace": each has a
 * "format" file (its fields and print format) and a "filter" file, so that
 * readers can decode them like any other event, but none can be enabled:
 * the core writes these records by itself.
 */
#include "trace.h"

#include <varno/kernel.h>
#include <varno/list.h>

namespace {

// Offsets and sizes are literals, so a change to a record's layout has to be repeated by hand in
// its table. The tables start at byte 16; nothing is described below that. A size of 0 marks a
// tail whose length differs from record to record. The sgn column is 1 for signed types.
#define F(type, name, off, size, sgn) { type, name, off, size, sgn, FILTER_OTHER }
// Same columns as F, but with the filter type for function addresses. Only the function event uses
// it; the ip fields of print, bprint and bputs are declared with F and get FILTER_OTHER.
#define FN(type, name, off, size, sgn) { type, name, off, size, sgn, FILTER_TRACE_FN }

const struct ftrace_event_field function_fields[] = {
	FN("unsigned long", "ip", 16, 8, 0),
	FN("unsigned long", "parent_ip", 24, 8, 0),
};
// Shared by the context_switch and wakeup events, so an edit here changes the format of both.
// Three 4-byte fields at 16, 20 and 24 are followed by four single bytes at 28 to 31, which leaves
// no padding.
const struct ftrace_event_field context_switch_fields[] = {
	F("unsigned int", "prev_pid", 16, 4, 0), F("unsigned int", "next_pid", 20, 4, 0),
	F("unsigned int", "next_cpu", 24, 4, 0), F("unsigned char", "prev_prio", 28, 1, 0),
	F("unsigned char", "prev_state", 29, 1, 0), F("unsigned char", "next_prio", 30, 1, 0),
	F("unsigned char", "next_state", 31, 1, 0),
};
// size ends at 16 + 4 = 20, but caller holds 8-byte values and so starts at the next multiple of
// 8, which is 24. Its size of 0 makes it a variable tail.
const struct ftrace_event_field kernel_stack_fields[] = {
	F("int", "size", 16, 4, 1),
	F("unsigned long", "caller", 24, 0, 0),
};
// Unlike the kernel stack, the array here is fixed: 8 entries of 8 bytes give 64, so the record
// ends at 24 + 64 = 88.
const struct ftrace_event_field user_stack_fields[] = {
	F("unsigned int", "tgid", 16, 4, 0),
	F("unsigned long[8]", "caller", 24, 64, 0),
};
const struct ftrace_event_field print_fields[] = {
	F("unsigned long", "ip", 16, 8, 0),
	F("char", "buf", 24, 0, 1),
};
// The arguments in buf are listed for readers, but the print format of this event uses only ip and
// fmt.
const struct ftrace_event_field bprint_fields[] = {
	F("unsigned long", "ip", 16, 8, 0),
	F("const char *", "fmt", 24, 8, 0),
	F("u32", "buf", 32, 0, 0),
};
// The record holds a pointer to the string, not its text, so it has a fixed end at 32 and no
// variable tail as print has.
const struct ftrace_event_field bputs_fields[] = {
	F("unsigned long", "ip", 16, 8, 0),
	F("const char *", "str", 24, 8, 0),
};
const struct ftrace_event_field mmiotrace_rw_fields[] = {
	F("resource_size_t", "phys", 16, 8, 0), F("unsigned long", "value", 24, 8, 0),
	F("unsigned long", "pc", 32, 8, 0),     F("int", "map_id", 40, 4, 1),
	F("unsigned char", "opcode", 44, 1, 0), F("unsigned char", "width", 45, 1, 0),
};
const struct ftrace_event_field mmiotrace_map_fields[] = {
	F("resource_size_t", "phys", 16, 8, 0), F("unsigned long", "virt", 24, 8, 0),
	F("unsigned long", "len", 32, 8, 0),    F("int", "map_id", 40, 4, 1),
	F("unsigned char", "opcode", 44, 1, 0),
};
// Character arrays need no alignment, so these follow each other without gaps: func takes 30 + 1 =
// 31 bytes from 20 to 51, file takes 21 bytes from 51 to 72, and correct is the byte at 72. A
// change of either length moves what comes after it.
const struct ftrace_event_field branch_fields[] = {
	F("unsigned int", "line", 16, 4, 0),
	F("char[30+1]", "func", 20, 31, 1),
	F("char[20+1]", "file", 51, 21, 1),
	F("char", "correct", 72, 1, 1),
};
/* Shown in this order, not by offset. */
const struct ftrace_event_field funcgraph_exit_fields[] = {
	F("unsigned long", "func", 16, 8, 0),
	F("unsigned long long", "calltime", 32, 8, 0),
	F("unsigned long long", "rettime", 40, 8, 0),
	F("unsigned long", "overrun", 24, 8, 0),
	F("int", "depth", 48, 4, 1),
};
const struct ftrace_event_field funcgraph_entry_fields[] = {
	F("unsigned long", "func", 16, 8, 0),
	F("int", "depth", 24, 4, 1),
};
// Two 4-byte fields at the end, 56 and 60, fill one 8-byte slot, so the record ends at 64 without
// padding.
const struct ftrace_event_field hwlat_fields[] = {
	F("u64", "duration", 16, 8, 0),       F("u64", "outer_duration", 24, 8, 0),
	F("u64", "nmi_total_ts", 32, 8, 0),   F("long", "tv_sec", 40, 8, 1),
	F("long", "tv_nsec", 48, 8, 1),       F("unsigned int", "nmi_count", 56, 4, 0),
	F("unsigned int", "seqnum", 60, 4, 0),
};

#undef F
#undef FN

// The text is itself a quoted C format string, so quotes and backslashes are escaped once more:
// readers see \t and \n spelled out, not a tab and a line break. It names exactly eight frames,
// caller[0] to caller[7], and the number of %016lx conversions must stay equal to the number of
// arguments.
#define STACK_FMT                                                                                            \
	"\"\\t=> (\" \"%016lx\" \")\\n\\t=> (\" \"%016lx\" \")\\n\\t=> (\" \"%016lx\" \")\\n\" "               \
	"\"\\t=> (\" \"%016lx\" \")\\n\\t=> (\" \"%016lx\" \")\\n\\t=> (\" \"%016lx\" \")\\n\" "               \
	"\"\\t=> (\" \"%016lx\" \")\\n\\t=> (\" \"%016lx\" \")\\n\", REC->caller[0], REC->caller[1], "          \
	"REC->caller[2], REC->caller[3], REC->caller[4], REC->caller[5], REC->caller[6], REC->caller[7]"

// Seven arguments for the seven conversions of the two formats that use it: pid, priority and
// state of prev, the same of next, then the CPU in brackets. It is joined by literal
// concatenation, so the format before it must end with its closing quote and a comma.
#define CTX_ARGS                                                                                             \
	"REC->prev_pid, REC->prev_prio, REC->prev_state, REC->next_pid, REC->next_prio, REC->next_state, "     \
	"REC->next_cpu"

} // namespace

/*
 * Event `ev` of the system "ftrace" with its own class: fields from the
 * table flds, the built-in record type id, no probes; only the function
 * event has a registration, for perf.
 */
#define FTRACE_EVENT_REG(ev, id, flds, fmt, regfn)                                                           \
	int ftrace_define_fields_##ev(struct trace_event_call *call); \
	int ftrace_define_fields_##ev(struct trace_event_call *call)                                          \
	{                                                                                                     \
		return trace_event_define_field_table(call, flds, (int)ARRAY_SIZE(flds));                     \
	}                                                                                                     \
	struct trace_event_class event_class_ftrace_##ev = {                                                  \
		.system = "ftrace",                                                                           \
		.probe = nullptr,                                                                             \
		.perf_probe = nullptr,                                                                        \
		.reg = regfn,                                                                                 \
		.define_fields = ftrace_define_fields_##ev,                                                   \
		.get_fields = nullptr,                                                                        \
		.fields = LIST_HEAD_INIT(event_class_ftrace_##ev.fields),                                     \
		.raw_init = nullptr,                                                                          \
	};                                                                                                    \
	struct trace_event_call event_##ev = {                                                                \
		.class_ = &event_class_ftrace_##ev,                                                           \
		.name = #ev,                                                                                  \
		.event = { .type = id },                                                                      \
		.print_fmt = fmt,                                                                             \
		.flags = TRACE_EVENT_FL_IGNORE_ENABLE,                                                        \
	}
// For events without a registration function; the class gets a null reg.
#define FTRACE_EVENT(ev, id, flds, fmt) FTRACE_EVENT_REG(ev, id, flds, fmt, nullptr)

// The event name is pasted into the identifiers, so this defines event_function, the object that
// ftrace_event_is_function() compares against.
FTRACE_EVENT_REG(function, TRACE_FN, function_fields, "\" %lx <-- %lx\", REC->ip, REC->parent_ip",
		 perf_ftrace_event_register);
FTRACE_EVENT(context_switch, TRACE_CTX, context_switch_fields, "\"%u:%u:%u  ==> %u:%u:%u [%03u]\", " CTX_ARGS);
// Differs from context_switch only in its name, record type and arrow, "==+" instead of "==>".
FTRACE_EVENT(wakeup, TRACE_WAKE, context_switch_fields, "\"%u:%u:%u  ==+ %u:%u:%u [%03u]\", " CTX_ARGS);
FTRACE_EVENT(kernel_stack, TRACE_STACK, kernel_stack_fields, STACK_FMT);
FTRACE_EVENT(user_stack, TRACE_USER_STACK, user_stack_fields, STACK_FMT);
// %ps prints a symbol name and takes a pointer, hence the cast of ip, which is stored as an
// integer.
FTRACE_EVENT(print, TRACE_PRINT, print_fields, "\"%ps: %s\", (void *)REC->ip, REC->buf");
FTRACE_EVENT(bprint, TRACE_BPRINT, bprint_fields, "\"%ps: %s\", (void *)REC->ip, REC->fmt");
FTRACE_EVENT(bputs, TRACE_BPUTS, bputs_fields, "\"%ps: %s\", (void *)REC->ip, REC->str");
// phys is a resource_size_t, whose width depends on the configuration, so it is cast to match %lx.
FTRACE_EVENT(mmiotrace_rw, TRACE_MMIO_RW, mmiotrace_rw_fields,
	     "\"%lx %lx %lx %d %x %x\", (unsigned long)REC->phys, REC->value, REC->pc, REC->map_id, REC->opcode, "
	     "REC->width");
FTRACE_EVENT(mmiotrace_map, TRACE_MMIO_MAP, mmiotrace_map_fields,
	     "\"%lx %lx %lx %d %x\", (unsigned long)REC->phys, REC->virt, REC->len, REC->map_id, REC->opcode");
FTRACE_EVENT(branch, TRACE_BRANCH, branch_fields, "\"%u:%s:%s (%u)\", REC->line, REC->func, REC->file, REC->correct");
FTRACE_EVENT(funcgraph_entry, TRACE_GRAPH_ENT, funcgraph_entry_fields, "\"--> %lx (%d)\", REC->func, REC->depth");
FTRACE_EVENT(funcgraph_exit, TRACE_GRAPH_RET, funcgraph_exit_fields,
	     "\"<-- %lx (%d) (start: %llx  end: %llx) over: %d\", REC->func, REC->depth, REC->calltime, "
	     "REC->rettime, REC->depth");
// Arguments follow the text, not the record: seqnum is the last field, at 60, but is printed first
// as cnt, and duration is printed as inner.
FTRACE_EVENT(hwlat, TRACE_HWLAT, hwlat_fields,
	     "\"cnt:%u\\tts:%010lu.%010lu\\tinner:%llu\\touter:%llunmi-ts:%llu\\tnmi-count:%u\\n\", REC->seqnum, "
	     "REC->tv_sec, REC->tv_nsec, REC->duration, REC->outer_duration, REC->nmi_total_ts, REC->nmi_count");

// Compares the address, not the name, so an event of another system that is also called "function"
// does not match.
bool ftrace_event_is_function(struct trace_event_call *call) { return call == &event_function; }

/* In the order of the image's event table. */
void init_ftrace_export_events(struct list_head *events)
{
	// Only the array is local; the events it points to have static storage and stay valid on the
	// list. An event defined above is linked only if it also has an entry here.
	struct trace_event_call *const table[] = {
		&event_hwlat,	     &event_branch,	    &event_mmiotrace_map, &event_mmiotrace_rw,
		&event_bputs,	     &event_print,	    &event_bprint,	  &event_user_stack,
		&event_kernel_stack, &event_wakeup,	    &event_context_switch, &event_funcgraph_exit,
		&event_funcgraph_entry, &event_function,
	};

	// Adding at the tail keeps the table's order. list_add_tail() overwrites both links of
	// call->list, so the nodes need no setup before, but a second run would relink nodes already
	// on a list and corrupt it.
	for (auto *call : table)
		list_add_tail(&call->list, events);
}
