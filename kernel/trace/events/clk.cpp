/*
 * Trace events of the common clock framework (system "clk"): each gating,
 * rate, parent and phase change of a clock, before and after the clock's
 * own operation, naming the clock.
 */
#include "../trace_event_class.h"

#include <varno/trace_events_clk.h>
#include "../../../drivers/clk/clk.h"

namespace {

// Turns each clock operation into a small record that holds the clock's name and, for three of the
// four classes, one more value. The size function works out the room for the strings, the fill
// function copies them in through the writer, and the output function later formats the line from
// the record alone, without going back to the clock. Size and fill must agree on the strings, so
// both get them through one helper.
const char CLK[] = "clk";

// Gives the size and fill passes the same pointer. A missing core yields a null name in both,
// which takes 7 bytes as "(null)" with its NUL.
const char *core_name(const struct clk_core *core) { return core ? core->name : nullptr; }

struct trace_event_raw_clk {
	struct trace_entry ent;
	u32 __data_loc_name;
	char __data[0];
};
// The 16-byte entry header plus one 4-byte location word; the string bytes start right behind it,
// at offset 20.
static_assert(sizeof(trace_event_raw_clk) == 20);

u32 size_clk(struct clk_core *core) { return trace_dyn_strlen(core_name(core)); }
void fill_clk(trace_event_raw_clk *e, trace_dyn_writer &w, struct clk_core *core)
{
	w.string(e->__data_loc_name, core_name(core));
}
void output_clk(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_clk>(ent);
	trace_seq_printf(s, "%s\n", trace_event_str(e, e->__data_loc_name));
}
const struct ftrace_event_field clk_fields[] = { TRACE_FIELD_DYN(trace_event_raw_clk, "char", name, 1) };
// Describes the line output_clk prints, without its newline, for readers of the raw record. The
// two have to change together.
const char print_fmt_clk[] = "\"%s\", __get_str(name)";

struct trace_event_raw_clk_rate {
	struct trace_entry ent;
	u32 __data_loc_name;
	// Needs 8-byte alignment, so 4 bytes of padding follow the location word and the rate sits at
	// offset 24.
	unsigned long rate;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_clk_rate) == 32);

u32 size_clk_rate(struct clk_core *core, unsigned long) { return trace_dyn_strlen(core_name(core)); }
void fill_clk_rate(trace_event_raw_clk_rate *e, trace_dyn_writer &w, struct clk_core *core, unsigned long rate)
{
	w.string(e->__data_loc_name, core_name(core));
	e->rate = rate;
}
void output_clk_rate(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_clk_rate>(ent);
	trace_seq_printf(s, "%s %lu\n", trace_event_str(e, e->__data_loc_name), e->rate);
}
const struct ftrace_event_field clk_rate_fields[] = {
	TRACE_FIELD_DYN(trace_event_raw_clk_rate, "char", name, 1),
	TRACE_FIELD(trace_event_raw_clk_rate, "unsigned long", rate, 0),
};
const char print_fmt_clk_rate[] = "\"%s %lu\", __get_str(name), (unsigned long)REC->rate";

struct trace_event_raw_clk_parent {
	struct trace_entry ent;
	u32 __data_loc_name;
	u32 __data_loc_pname;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_clk_parent) == 24);

/* A move to no parent records "(null)" as the parent's name. */
u32 size_clk_parent(struct clk_core *core, struct clk_core *parent)
{
	// Both strings share the record's data area, so their sizes add up: a clock "uart" moved to no
	// parent needs 5 + 7 = 12 bytes.
	return trace_dyn_strlen(core_name(core)) + trace_dyn_strlen(core_name(parent));
}
void fill_clk_parent(trace_event_raw_clk_parent *e, trace_dyn_writer &w, struct clk_core *core,
		     struct clk_core *parent)
{
	w.string(e->__data_loc_name, core_name(core));
	w.string(e->__data_loc_pname, core_name(parent));
}
void output_clk_parent(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_clk_parent>(ent);
	trace_seq_printf(s, "%s %s\n", trace_event_str(e, e->__data_loc_name), trace_event_str(e, e->__data_loc_pname));
}
const struct ftrace_event_field clk_parent_fields[] = {
	TRACE_FIELD_DYN(trace_event_raw_clk_parent, "char", name, 1),
	TRACE_FIELD_DYN(trace_event_raw_clk_parent, "char", pname, 1),
};
const char print_fmt_clk_parent[] = "\"%s %s\", __get_str(name), __get_str(pname)";

struct trace_event_raw_clk_phase {
	struct trace_entry ent;
	u32 __data_loc_name;
	int phase;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_clk_phase) == 24);

u32 size_clk_phase(struct clk_core *core, int) { return trace_dyn_strlen(core_name(core)); }
void fill_clk_phase(trace_event_raw_clk_phase *e, trace_dyn_writer &w, struct clk_core *core, int phase)
{
	w.string(e->__data_loc_name, core_name(core));
	e->phase = phase;
}
void output_clk_phase(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_clk_phase>(ent);
	trace_seq_printf(s, "%s %d\n", trace_event_str(e, e->__data_loc_name), e->phase);
}
const struct ftrace_event_field clk_phase_fields[] = {
	TRACE_FIELD_DYN(trace_event_raw_clk_phase, "char", name, 1),
	TRACE_FIELD(trace_event_raw_clk_phase, "int", phase, 1),
};
const char print_fmt_clk_phase[] = "\"%s %d\", __get_str(name), (int)REC->phase";

} // namespace

// The macro gets just the system string and the class name, so the pieces above must keep names
// built on clk, such as size_clk, fill_clk and clk_fields.
TRACE_EVENT_CLASS_DYN(CLK, clk);
TRACE_EVENT_DEFINE(clk_enable, clk);
// Same class as clk_enable, so both print the bare clock name and only the event's own name tells
// them apart.
TRACE_EVENT_DEFINE(clk_enable_complete, clk);
TRACE_EVENT_DEFINE(clk_disable, clk);
TRACE_EVENT_DEFINE(clk_disable_complete, clk);
TRACE_EVENT_DEFINE(clk_prepare, clk);
TRACE_EVENT_DEFINE(clk_prepare_complete, clk);
TRACE_EVENT_DEFINE(clk_unprepare, clk);
TRACE_EVENT_DEFINE(clk_unprepare_complete, clk);
TRACE_EVENT_CLASS_DYN(CLK, clk_rate);
TRACE_EVENT_DEFINE(clk_set_rate, clk_rate);
TRACE_EVENT_DEFINE(clk_set_rate_complete, clk_rate);
TRACE_EVENT_CLASS_DYN(CLK, clk_parent);
TRACE_EVENT_DEFINE(clk_set_parent, clk_parent);
TRACE_EVENT_DEFINE(clk_set_parent_complete, clk_parent);
TRACE_EVENT_CLASS_DYN(CLK, clk_phase);
TRACE_EVENT_DEFINE(clk_set_phase, clk_phase);
TRACE_EVENT_DEFINE(clk_set_phase_complete, clk_phase);
