/*
 * Trace events of power management (system "power"): idle states and
 * frequencies, the P-state driver's samples, the phases of suspend and
 * resume and the device callbacks in them, wakeup sources, and PM QoS
 * requests with their aggregates. The clock, power-domain and PowerNV
 * events have no site in the image.
 */
#include "../trace_event_class.h"

#include <varno/device.h>
#include <varno/sprintf.h>
#include <varno/trace_events_power.h>

namespace {

// Turns power-management tracepoints into compact records and prints them later as text. For each
// class a fill function copies the tracepoint's arguments into a record, and an output function
// formats that record when the trace is read. Classes with strings of varying length also have a
// size function, which works out from the same arguments how much room the strings need behind the
// fixed part. The field table and the print_fmt string describe the record to readers of the raw
// data, so they must change together with the struct and the output function.
const char POWER[] = "power";

/* ---- processors ---- */

struct trace_event_raw_cpu {
	struct trace_entry ent;
	u32 state;
	u32 cpu_id;
};
static_assert(sizeof(trace_event_raw_cpu) == 24);

void fill_cpu(trace_event_raw_cpu *e, unsigned int state, unsigned int cpu_id)
{
	e->state = state;
	e->cpu_id = cpu_id;
}
void output_cpu(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_cpu>(ent);
	// The casts match %lu and widen without sign: a state passed as (unsigned int)-1 prints as
	// 4294967295, not as -1.
	trace_seq_printf(s, "state=%lu cpu_id=%lu\n", (unsigned long)e->state, (unsigned long)e->cpu_id);
}
const struct ftrace_event_field cpu_fields[] = {
	TRACE_FIELD(trace_event_raw_cpu, "u32", state, 0),
	TRACE_FIELD(trace_event_raw_cpu, "u32", cpu_id, 0),
};
const char print_fmt_cpu[] = "\"state=%lu cpu_id=%lu\", (unsigned long)REC->state, (unsigned long)REC->cpu_id";

// Four u32 fields fill bytes 16 to 31, so the three u64 counters start aligned at 32 and the last
// two u32 fields end at 64. The record has no padding; moving a single u32 between the counters
// would add some and trip the assertion below.
struct trace_event_raw_pstate_sample {
	struct trace_entry ent;
	u32 core_busy;
	u32 scaled_busy;
	u32 from;
	u32 to;
	u64 mperf;
	u64 aperf;
	u64 tsc;
	u32 freq;
	u32 io_boost;
};
static_assert(sizeof(trace_event_raw_pstate_sample) == 64);

// Takes a long run of integer arguments that convert silently into one another, so the compiler
// will not notice two swapped at a call. The order here is the order of the fields.
void fill_pstate_sample(trace_event_raw_pstate_sample *e, u32 core_busy, u32 scaled_busy, u32 from, u32 to,
			u64 mperf, u64 aperf, u64 tsc, u32 freq, u32 io_boost)
{
	e->core_busy = core_busy;
	e->scaled_busy = scaled_busy;
	e->from = from;
	e->to = to;
	e->mperf = mperf;
	e->aperf = aperf;
	e->tsc = tsc;
	e->freq = freq;
	e->io_boost = io_boost;
}
void output_pstate_sample(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_pstate_sample>(ent);
	// The label "scaled=" belongs to the field scaled_busy. The text uses the short label, while
	// the field table gives the full name.
	trace_seq_printf(s, "core_busy=%lu scaled=%lu from=%lu to=%lu mperf=%llu aperf=%llu tsc=%llu freq=%lu io_boost=%lu\n",
			 (unsigned long)e->core_busy, (unsigned long)e->scaled_busy, (unsigned long)e->from,
			 (unsigned long)e->to, (unsigned long long)e->mperf, (unsigned long long)e->aperf,
			 (unsigned long long)e->tsc, (unsigned long)e->freq, (unsigned long)e->io_boost);
}
const struct ftrace_event_field pstate_sample_fields[] = {
	TRACE_FIELD(trace_event_raw_pstate_sample, "u32", core_busy, 0),
	TRACE_FIELD(trace_event_raw_pstate_sample, "u32", scaled_busy, 0),
	TRACE_FIELD(trace_event_raw_pstate_sample, "u32", from, 0),
	TRACE_FIELD(trace_event_raw_pstate_sample, "u32", to, 0),
	TRACE_FIELD(trace_event_raw_pstate_sample, "u64", mperf, 0),
	TRACE_FIELD(trace_event_raw_pstate_sample, "u64", aperf, 0),
	TRACE_FIELD(trace_event_raw_pstate_sample, "u64", tsc, 0),
	TRACE_FIELD(trace_event_raw_pstate_sample, "u32", freq, 0),
	TRACE_FIELD(trace_event_raw_pstate_sample, "u32", io_boost, 0),
};
// Repeats the format and casts of output_pstate_sample as text, for tools that decode raw records
// themselves. If only one of the two is edited, such tools and the kernel print different lines.
const char print_fmt_pstate_sample[] =
	"\"core_busy=%lu scaled=%lu from=%lu to=%lu mperf=%llu aperf=%llu tsc=%llu freq=%lu io_boost=%lu\", "
	"(unsigned long)REC->core_busy, (unsigned long)REC->scaled_busy, (unsigned long)REC->from, (unsigned "
	"long)REC->to, (unsigned long long)REC->mperf, (unsigned long long)REC->aperf, (unsigned long long)REC->tsc, "
	"(unsigned long)REC->freq, (unsigned long)REC->io_boost";

/* ---- system sleep ---- */

struct trace_event_raw_suspend_resume {
	struct trace_entry ent;
	// Only the address is stored, and the text is read through it when the trace is printed. The
	// string must therefore outlive the trace buffer, as a string literal does in code that stays
	// loaded.
	const char *action;
	int val;
	bool start;
	char __data[0];
};
// The pointer takes 16 to 23, val 24 to 27 and start byte 28. __data begins at 29, while pointer
// alignment rounds the size up to 32.
static_assert(sizeof(trace_event_raw_suspend_resume) == 32);

void fill_suspend_resume(trace_event_raw_suspend_resume *e, const char *action, int val, bool start)
{
	e->action = action;
	e->val = val;
	e->start = start;
}
void output_suspend_resume(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_suspend_resume>(ent);
	// val is stored signed but printed unsigned, so -1 would show as 4294967295. With action
	// "suspend_enter", val 3 and start true the line reads "suspend_enter[3] begin".
	trace_seq_printf(s, "%s[%u] %s\n", e->action, (unsigned int)e->val, e->start ? "begin" : "end");
}
const struct ftrace_event_field suspend_resume_fields[] = {
	TRACE_FIELD(trace_event_raw_suspend_resume, "const char *", action, 0),
	TRACE_FIELD(trace_event_raw_suspend_resume, "int", val, 1),
	TRACE_FIELD(trace_event_raw_suspend_resume, "bool", start, 0),
};
const char print_fmt_suspend_resume[] =
	"\"%s[%u] %s\", REC->action, (unsigned int)REC->val, (REC->start)?\"begin\":\"end\"";

struct trace_event_raw_wakeup_source {
	struct trace_entry ent;
	// Does not hold the name but says where it lies in the record's tail; w.string sets it and
	// trace_event_str turns it back into a pointer to the text.
	u32 __data_loc_name;
	u64 state;
	char __data[0];
};
// The u32 ends at 20 and the u64 state needs 8-byte alignment, so four bytes of padding put state
// at 24.
static_assert(sizeof(trace_event_raw_wakeup_source) == 32);

// Measures the same name that fill_wakeup_source writes. The state adds nothing to the tail, but
// the parameter stays so that size and fill accept the same tracepoint arguments.
u32 size_wakeup_source(const char *name, unsigned int) { return trace_dyn_strlen(name); }
void fill_wakeup_source(trace_event_raw_wakeup_source *e, trace_dyn_writer &w, const char *name, unsigned int state)
{
	// Copies the name into the record, so unlike the action of suspend_resume it may be freed
	// before the trace is read.
	w.string(e->__data_loc_name, name);
	e->state = state;
}
void output_wakeup_source(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_wakeup_source>(ent);
	trace_seq_printf(s, "%s state=0x%lx\n", trace_event_str(e, e->__data_loc_name), (unsigned long)e->state);
}
const struct ftrace_event_field wakeup_source_fields[] = {
	TRACE_FIELD_DYN(trace_event_raw_wakeup_source, "char", name, 1),
	TRACE_FIELD(trace_event_raw_wakeup_source, "u64", state, 0),
};
// __get_str takes the plain field name, without the __data_loc_ prefix that the struct member
// carries.
const char print_fmt_wakeup_source[] = "\"%s state=0x%lx\", __get_str(name), (unsigned long)REC->state";

/* The clock and power-domain events: one layout. */
struct trace_event_raw_clock {
	struct trace_entry ent;
	u32 __data_loc_name;
	u64 state;
	u64 cpu_id;
	char __data[0];
};
// The location word at 16 is followed by four bytes of padding, then state at 24 and cpu_id at 32.
// The size of 40 is also where the name's bytes may start.
static_assert(sizeof(trace_event_raw_clock) == 40);
using trace_event_raw_power_domain = trace_event_raw_clock;

u32 size_clock(const char *name, unsigned int, unsigned int) { return trace_dyn_strlen(name); }
// The power_domain class gets its functions as pointers to those of clock, under the names its own
// class would use. A change to the clock functions changes both classes.
constexpr auto size_power_domain = size_clock;
void fill_clock(trace_event_raw_clock *e, trace_dyn_writer &w, const char *name, unsigned int state,
		unsigned int cpu_id)
{
	w.string(e->__data_loc_name, name);
	// state and cpu_id arrive as unsigned int and widen to u64 without sign extension.
	e->state = state;
	e->cpu_id = cpu_id;
}
constexpr auto fill_power_domain = fill_clock;
void output_clock(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_clock>(ent);
	trace_seq_printf(s, "%s state=%lu cpu_id=%lu\n", trace_event_str(e, e->__data_loc_name),
			 (unsigned long)e->state, (unsigned long)e->cpu_id);
}
constexpr auto output_power_domain = output_clock;
const struct ftrace_event_field clock_fields[] = {
	TRACE_FIELD_DYN(trace_event_raw_clock, "char", name, 1),
	TRACE_FIELD(trace_event_raw_clock, "u64", state, 0),
	TRACE_FIELD(trace_event_raw_clock, "u64", cpu_id, 0),
};
// A reference keeps the array type and its length. A plain auto would decay to a pointer, and the
// number of fields would be lost.
constexpr auto &power_domain_fields = clock_fields;
const char print_fmt_clock[] =
	"\"%s state=%lu cpu_id=%lu\", __get_str(name), (unsigned long)REC->state, (unsigned long)REC->cpu_id";
// This is a second copy of print_fmt_clock, not an alias, so a change to the shared output line
// has to be made in both strings.
const char print_fmt_power_domain[] =
	"\"%s state=%lu cpu_id=%lu\", __get_str(name), (unsigned long)REC->state, (unsigned long)REC->cpu_id";

struct trace_event_raw_powernv_throttle {
	struct trace_entry ent;
	int chip_id;
	u32 __data_loc_reason;
	int pmax;
	char __data[0];
};
// Three 4-byte members follow the 16-byte entry header, giving 28 with no padding, so the reason
// text can follow pmax directly.
static_assert(sizeof(trace_event_raw_powernv_throttle) == 28);

// Only the reason takes tail room. The unnamed ints keep the parameter list in step with
// fill_powernv_throttle.
u32 size_powernv_throttle(int, const char *reason, int) { return trace_dyn_strlen(reason); }
void fill_powernv_throttle(trace_event_raw_powernv_throttle *e, trace_dyn_writer &w, int chip_id, const char *reason,
			   int pmax)
{
	e->chip_id = chip_id;
	w.string(e->__data_loc_reason, reason);
	e->pmax = pmax;
}
void output_powernv_throttle(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_powernv_throttle>(ent);
	// The text puts pmax before the reason, although the record and the field table hold the
	// reason first. The print_fmt arguments follow the order of the text.
	trace_seq_printf(s, "Chip %d Pmax %d %s\n", e->chip_id, e->pmax, trace_event_str(e, e->__data_loc_reason));
}
const struct ftrace_event_field powernv_throttle_fields[] = {
	TRACE_FIELD(trace_event_raw_powernv_throttle, "int", chip_id, 1),
	TRACE_FIELD_DYN(trace_event_raw_powernv_throttle, "char", reason, 1),
	TRACE_FIELD(trace_event_raw_powernv_throttle, "int", pmax, 1),
};
const char print_fmt_powernv_throttle[] = "\"Chip %d Pmax %d %s\", REC->chip_id, REC->pmax, __get_str(reason)";

/* ---- PM QoS ---- */

const trace_symbol qos_classes[] = { { 1, "CPU_DMA_LATENCY" }, { 2, "NETWORK_LATENCY" }, { 3, "NETWORK_THROUGHPUT" } };
// Two format strings below share this piece, pasted in by joining adjacent literals. It names the
// classes by their constants, while qos_classes holds the numbers 1 to 3 for the kernel's own
// output; a new class needs an entry in both.
#define QOS_CLASS_SYMBOLS                                                                                \
	"__print_symbolic(REC->pm_qos_class, { PM_QOS_CPU_DMA_LATENCY, \"CPU_DMA_LATENCY\" }, { "         \
	"PM_QOS_NETWORK_LATENCY, \"NETWORK_LATENCY\" }, { PM_QOS_NETWORK_THROUGHPUT, \"NETWORK_THROUGHPUT\" })"

struct trace_event_raw_pm_qos_request {
	struct trace_entry ent;
	int pm_qos_class;
	s32 value;
};
// The class at 16 and the value at 20 end the record at 24.
static_assert(sizeof(trace_event_raw_pm_qos_request) == 24);

void fill_pm_qos_request(trace_event_raw_pm_qos_request *e, int pm_qos_class, s32 value)
{
	e->pm_qos_class = pm_qos_class;
	e->value = value;
}
void output_pm_qos_request(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_pm_qos_request>(ent);
	// Scratch space for trace_symbol_name. It lives on the stack, so the returned name is used
	// within this function and not kept.
	char tmp[24];
	// The class is a signed int, and the cast sign-extends it: -1 becomes the largest unsigned
	// long and matches no entry in qos_classes.
	trace_seq_printf(s, "pm_qos_class=%s value=%d\n", trace_symbol_name((unsigned long)e->pm_qos_class, qos_classes, tmp),
			 e->value);
}
const struct ftrace_event_field pm_qos_request_fields[] = {
	TRACE_FIELD(trace_event_raw_pm_qos_request, "int", pm_qos_class, 1),
	TRACE_FIELD(trace_event_raw_pm_qos_request, "s32", value, 1),
};
const char print_fmt_pm_qos_request[] = "\"pm_qos_class=%s value=%d\", " QOS_CLASS_SYMBOLS ", REC->value";

// Has the members of the plain request record plus a timeout. It is a layout of its own, since the
// plain record ends at 24, exactly where timeout_us begins here.
struct trace_event_raw_pm_qos_update_request_timeout {
	struct trace_entry ent;
	int pm_qos_class;
	s32 value;
	unsigned long timeout_us;
};
static_assert(sizeof(trace_event_raw_pm_qos_update_request_timeout) == 32);

void fill_pm_qos_update_request_timeout(trace_event_raw_pm_qos_update_request_timeout *e, int pm_qos_class,
					s32 value, unsigned long timeout_us)
{
	e->pm_qos_class = pm_qos_class;
	e->value = value;
	e->timeout_us = timeout_us;
}
void output_pm_qos_update_request_timeout(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_pm_qos_update_request_timeout>(ent);
	char tmp[24];
	// The timeout is stored unsigned but printed through long, and the format string uses %ld as
	// well, so both readings give the same text.
	trace_seq_printf(s, "pm_qos_class=%s value=%d, timeout_us=%ld\n",
			 trace_symbol_name((unsigned long)e->pm_qos_class, qos_classes, tmp), e->value, (long)e->timeout_us);
}
const struct ftrace_event_field pm_qos_update_request_timeout_fields[] = {
	TRACE_FIELD(trace_event_raw_pm_qos_update_request_timeout, "int", pm_qos_class, 1),
	TRACE_FIELD(trace_event_raw_pm_qos_update_request_timeout, "s32", value, 1),
	TRACE_FIELD(trace_event_raw_pm_qos_update_request_timeout, "unsigned long", timeout_us, 0),
};
const char print_fmt_pm_qos_update_request_timeout[] =
	"\"pm_qos_class=%s value=%d, timeout_us=%ld\", " QOS_CLASS_SYMBOLS ", REC->value, REC->timeout_us";

#undef QOS_CLASS_SYMBOLS

// The numbers must agree with the PM_QOS_ constants named in QOS_ACTION_SYMBOLS; the kernel prints
// from this table, outside tools from that text.
const trace_symbol qos_actions[] = { { 0, "ADD_REQ" }, { 1, "UPDATE_REQ" }, { 2, "REMOVE_REQ" } };

/* The aggregate's target and flags: one record; the flags print in hexadecimal. */
struct trace_event_raw_pm_qos_update {
	struct trace_entry ent;
	int action;
	int prev_value;
	int curr_value;
};
// Three ints after the 16-byte header give 28. Both classes that use this record depend on the
// layout.
static_assert(sizeof(trace_event_raw_pm_qos_update) == 28);

void fill_pm_qos_update(trace_event_raw_pm_qos_update *e, int action, int prev_value, int curr_value)
{
	e->action = action;
	e->prev_value = prev_value;
	e->curr_value = curr_value;
}
// The flags class shares the record, the fill function and the field table. Only its output
// function and format string are separate, because only the number base differs.
constexpr auto fill_pm_qos_update_flags = fill_pm_qos_update;
void output_pm_qos_update(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_pm_qos_update>(ent);
	char tmp[24];
	trace_seq_printf(s, "action=%s prev_value=%d curr_value=%d\n",
			 trace_symbol_name((unsigned long)e->action, qos_actions, tmp), e->prev_value, e->curr_value);
}
// Differs from output_pm_qos_update in the two values alone: a change from 1 to 3 prints as
// "prev_value=0x1 curr_value=0x3", which shows the single bits better than decimal. A negative int
// would print as its 32-bit pattern, -1 as 0xffffffff.
void output_pm_qos_update_flags(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_pm_qos_update>(ent);
	char tmp[24];
	trace_seq_printf(s, "action=%s prev_value=0x%x curr_value=0x%x\n",
			 trace_symbol_name((unsigned long)e->action, qos_actions, tmp), e->prev_value, e->curr_value);
}
const struct ftrace_event_field pm_qos_update_fields[] = {
	TRACE_FIELD(trace_event_raw_pm_qos_update, "enum pm_qos_req_action", action, 0),
	TRACE_FIELD(trace_event_raw_pm_qos_update, "int", prev_value, 1),
	TRACE_FIELD(trace_event_raw_pm_qos_update, "int", curr_value, 1),
};
// Bound by reference for the same reason as power_domain_fields. The table marks the two values as
// signed for flags too.
constexpr auto &pm_qos_update_flags_fields = pm_qos_update_fields;
#define QOS_ACTION_SYMBOLS                                                                               \
	"__print_symbolic(REC->action, { PM_QOS_ADD_REQ, \"ADD_REQ\" }, { PM_QOS_UPDATE_REQ, \"UPDATE_REQ\" }, " \
	"{ PM_QOS_REMOVE_REQ, \"REMOVE_REQ\" })"
const char print_fmt_pm_qos_update[] =
	"\"action=%s prev_value=%d curr_value=%d\", " QOS_ACTION_SYMBOLS ", REC->prev_value, REC->curr_value";
const char print_fmt_pm_qos_update_flags[] =
	"\"action=%s prev_value=0x%x curr_value=0x%x\", " QOS_ACTION_SYMBOLS ", REC->prev_value, REC->curr_value";
#undef QOS_ACTION_SYMBOLS

// The location word, type and new_value fill bytes 16 to 27, so the device name can start at 28.
// The name is copied, and the record does not need the device to exist later.
struct trace_event_raw_dev_pm_qos_request {
	struct trace_entry ent;
	u32 __data_loc_name;
	int type;
	s32 new_value;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_dev_pm_qos_request) == 28);

u32 size_dev_pm_qos_request(const char *name, int, s32) { return trace_dyn_strlen(name); }
void fill_dev_pm_qos_request(trace_event_raw_dev_pm_qos_request *e, trace_dyn_writer &w, const char *name, int type,
			     s32 new_value)
{
	w.string(e->__data_loc_name, name);
	e->type = type;
	e->new_value = new_value;
}
void output_dev_pm_qos_request(struct trace_seq *s, struct trace_entry *ent)
{
	// Type 2 has no entry, and the format string leaves it out too. A type added here must be
	// added to print_fmt_dev_pm_qos_request, by its constant instead of its number.
	static const trace_symbol types[] = { { 1, "DEV_PM_QOS_RESUME_LATENCY" }, { 3, "DEV_PM_QOS_FLAGS" } };
	auto *e = trace_event_rec<trace_event_raw_dev_pm_qos_request>(ent);
	char tmp[24];
	// The label "device=" prints the field called name; the field table lists it as name.
	trace_seq_printf(s, "device=%s type=%s new_value=%d\n", trace_event_str(e, e->__data_loc_name),
			 trace_symbol_name((unsigned long)e->type, types, tmp), e->new_value);
}
const struct ftrace_event_field dev_pm_qos_request_fields[] = {
	TRACE_FIELD_DYN(trace_event_raw_dev_pm_qos_request, "char", name, 1),
	TRACE_FIELD(trace_event_raw_dev_pm_qos_request, "enum dev_pm_qos_req_type", type, 0),
	TRACE_FIELD(trace_event_raw_dev_pm_qos_request, "s32", new_value, 1),
};
const char print_fmt_dev_pm_qos_request[] =
	"\"device=%s type=%s new_value=%d\", __get_str(name), __print_symbolic(REC->type, { "
	"DEV_PM_QOS_RESUME_LATENCY, \"DEV_PM_QOS_RESUME_LATENCY\" }, { DEV_PM_QOS_FLAGS, \"DEV_PM_QOS_FLAGS\" }), "
	"REC->new_value";

/* ---- device callbacks ---- */

const char *parent_name(struct device *dev) { return dev->parent ? dev_name(dev->parent) : "none"; }
// The trailing space is part of the text, because the output format puts "[" directly after this
// string. A null pm_ops therefore prints as "none [suspend]" instead of "none[suspend]".
const char *ops_text(const char *pm_ops) { return pm_ops ? pm_ops : "none "; }

struct trace_event_raw_device_pm_callback_start {
	struct trace_entry ent;
	u32 __data_loc_device;
	u32 __data_loc_driver;
	u32 __data_loc_parent;
	u32 __data_loc_pm_ops;
	int event;
	char __data[0];
};
// Four location words at 16, 20, 24 and 28 and the event at 32 end the fixed part at 36; all four
// strings go behind it.
static_assert(sizeof(trace_event_raw_device_pm_callback_start) == 36);

// Adds up the room for the four strings that fill_device_pm_callback_start writes, using the same
// helpers for the missing cases. A string added to fill must be counted here too, or the reserved
// room is too small. The names are looked up again in fill, so they must not grow between the two
// calls.
u32 size_device_pm_callback_start(struct device *dev, const char *pm_ops, int)
{
	return trace_dyn_strlen(dev_name(dev)) + trace_dyn_strlen(dev_driver_string(dev)) +
	       trace_dyn_strlen(parent_name(dev)) + trace_dyn_strlen(ops_text(pm_ops));
}
void fill_device_pm_callback_start(trace_event_raw_device_pm_callback_start *e, trace_dyn_writer &w,
				   struct device *dev, const char *pm_ops, int event)
{
	w.string(e->__data_loc_device, dev_name(dev));
	w.string(e->__data_loc_driver, dev_driver_string(dev));
	w.string(e->__data_loc_parent, parent_name(dev));
	w.string(e->__data_loc_pm_ops, ops_text(pm_ops));
	e->event = event;
}
void output_device_pm_callback_start(struct trace_seq *s, struct trace_entry *ent)
{
	// Each entry is a single bit, but __print_symbolic in the format string compares whole values.
	// An event of 0x0006, with the suspend and hibernate bits set, is neither "suspend" nor
	// "hibernate". The entries stand in the same order as in the format string, which eases
	// comparing them.
	static const trace_symbol events[] = { { 0x0002, "suspend" }, { 0x0010, "resume" },	{ 0x0001, "freeze" },
					 { 0x0008, "quiesce" }, { 0x0004, "hibernate" }, { 0x0020, "thaw" },
					 { 0x0040, "restore" }, { 0x0080, "recover" } };
	auto *e = trace_event_rec<trace_event_raw_device_pm_callback_start>(ent);
	char tmp[24];
	// The driver is printed before the device, the reverse of the record order. An example is "usb
	// 1-1, parent: usb1, none [resume]" for event 0x0010 with a null pm_ops.
	trace_seq_printf(s, "%s %s, parent: %s, %s[%s]\n", trace_event_str(e, e->__data_loc_driver),
			 trace_event_str(e, e->__data_loc_device), trace_event_str(e, e->__data_loc_parent),
			 trace_event_str(e, e->__data_loc_pm_ops), trace_symbol_name((unsigned long)e->event, events, tmp));
}
const struct ftrace_event_field device_pm_callback_start_fields[] = {
	TRACE_FIELD_DYN(trace_event_raw_device_pm_callback_start, "char", device, 1),
	TRACE_FIELD_DYN(trace_event_raw_device_pm_callback_start, "char", driver, 1),
	TRACE_FIELD_DYN(trace_event_raw_device_pm_callback_start, "char", parent, 1),
	TRACE_FIELD_DYN(trace_event_raw_device_pm_callback_start, "char", pm_ops, 1),
	TRACE_FIELD(trace_event_raw_device_pm_callback_start, "int", event, 1),
};
const char print_fmt_device_pm_callback_start[] =
	"\"%s %s, parent: %s, %s[%s]\", __get_str(driver), __get_str(device), __get_str(parent), __get_str(pm_ops), "
	"__print_symbolic(REC->event, { 0x0002, \"suspend\" }, { 0x0010, \"resume\" }, { 0x0001, \"freeze\" }, { "
	"0x0008, \"quiesce\" }, { 0x0004, \"hibernate\" }, { 0x0020, \"thaw\" }, { 0x0040, \"restore\" }, { 0x0080, "
	"\"recover\" })";

// Holds no parent, pm_ops or event, so an end line has to be matched to its start line by driver
// and device name.
struct trace_event_raw_device_pm_callback_end {
	struct trace_entry ent;
	u32 __data_loc_device;
	u32 __data_loc_driver;
	int error;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_device_pm_callback_end) == 28);

// Covers just the two strings written by the fill function below; error lies in the fixed part and
// needs no tail room.
u32 size_device_pm_callback_end(struct device *dev, int)
{
	return trace_dyn_strlen(dev_name(dev)) + trace_dyn_strlen(dev_driver_string(dev));
}
void fill_device_pm_callback_end(trace_event_raw_device_pm_callback_end *e, trace_dyn_writer &w, struct device *dev,
				 int error)
{
	w.string(e->__data_loc_device, dev_name(dev));
	w.string(e->__data_loc_driver, dev_driver_string(dev));
	e->error = error;
}
void output_device_pm_callback_end(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_device_pm_callback_end>(ent);
	// The error is printed signed, so a negative error code keeps its sign: -16 gives "err=-16".
	trace_seq_printf(s, "%s %s, err=%d\n", trace_event_str(e, e->__data_loc_driver),
			 trace_event_str(e, e->__data_loc_device), e->error);
}
const struct ftrace_event_field device_pm_callback_end_fields[] = {
	TRACE_FIELD_DYN(trace_event_raw_device_pm_callback_end, "char", device, 1),
	TRACE_FIELD_DYN(trace_event_raw_device_pm_callback_end, "char", driver, 1),
	TRACE_FIELD(trace_event_raw_device_pm_callback_end, "int", error, 1),
};
const char print_fmt_device_pm_callback_end[] =
	"\"%s %s, err=%d\", __get_str(driver), __get_str(device), REC->error";

} // namespace

// The class ties together the pieces above that end in the same suffix, and the events after it
// name that class as their second argument. Renaming a class means renaming its functions, field
// table and format string as well.
TRACE_EVENT_CLASS(POWER, cpu);
TRACE_EVENT_DEFINE(cpu_idle, cpu);
TRACE_EVENT_DEFINE(cpu_frequency, cpu);
TRACE_EVENT_CLASS(POWER, pstate_sample);
TRACE_EVENT_DEFINE(pstate_sample, pstate_sample);
TRACE_EVENT_CLASS(POWER, suspend_resume);
TRACE_EVENT_DEFINE(suspend_resume, suspend_resume);
// Classes whose records carry strings use the DYN form, which goes with the size functions and the
// writer argument of fill. A class that gains its first string has to move to this form.
TRACE_EVENT_CLASS_DYN(POWER, wakeup_source);
TRACE_EVENT_DEFINE(wakeup_source_activate, wakeup_source);
TRACE_EVENT_DEFINE(wakeup_source_deactivate, wakeup_source);
TRACE_EVENT_CLASS_DYN(POWER, clock);
TRACE_EVENT_DEFINE(clock_enable, clock);
TRACE_EVENT_DEFINE(clock_disable, clock);
TRACE_EVENT_DEFINE(clock_set_rate, clock);
TRACE_EVENT_CLASS_DYN(POWER, power_domain);
TRACE_EVENT_DEFINE(power_domain_target, power_domain);
TRACE_EVENT_CLASS_DYN(POWER, powernv_throttle);
TRACE_EVENT_DEFINE(powernv_throttle, powernv_throttle);
TRACE_EVENT_CLASS(POWER, pm_qos_request);
TRACE_EVENT_DEFINE(pm_qos_add_request, pm_qos_request);
TRACE_EVENT_DEFINE(pm_qos_update_request, pm_qos_request);
TRACE_EVENT_DEFINE(pm_qos_remove_request, pm_qos_request);
TRACE_EVENT_CLASS(POWER, pm_qos_update_request_timeout);
TRACE_EVENT_DEFINE(pm_qos_update_request_timeout, pm_qos_update_request_timeout);
TRACE_EVENT_CLASS(POWER, pm_qos_update);
TRACE_EVENT_DEFINE(pm_qos_update_target, pm_qos_update);
// A class of its own in spite of the shared record, because an event takes its output function
// from its class.
TRACE_EVENT_CLASS(POWER, pm_qos_update_flags);
TRACE_EVENT_DEFINE(pm_qos_update_flags, pm_qos_update_flags);
TRACE_EVENT_CLASS_DYN(POWER, dev_pm_qos_request);
TRACE_EVENT_DEFINE(dev_pm_qos_add_request, dev_pm_qos_request);
TRACE_EVENT_DEFINE(dev_pm_qos_update_request, dev_pm_qos_request);
TRACE_EVENT_DEFINE(dev_pm_qos_remove_request, dev_pm_qos_request);
TRACE_EVENT_CLASS_DYN(POWER, device_pm_callback_start);
TRACE_EVENT_DEFINE(device_pm_callback_start, device_pm_callback_start);
TRACE_EVENT_CLASS_DYN(POWER, device_pm_callback_end);
TRACE_EVENT_DEFINE(device_pm_callback_end, device_pm_callback_end);
