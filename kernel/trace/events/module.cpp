/*
 * Trace events of the module loader (system "module") and of the latency
 * histograms' timer-expiry offsets (system "hist").
 */
#include "../trace_event_class.h"

#include <varno/kernel.h>
#include <varno/module.h>
#include <varno/sched.h>
#include <varno/trace_events_hist.h>
#include <varno/trace_events_module.h>

namespace {

// Each event here is a binary record, a fill function, an output function and a field table, tied
// together by a shared name suffix in the macro lines at the end. Fill functions take values out
// of live objects when an event fires; output functions later build the text from the record
// alone. Events that carry a name of varying length also have a size function, which must measure
// the very string that the fill function writes. The text layout exists twice, in the output
// function and in the print_fmt string, so a change to one must be made in the other.
const char MODULE[] = "module";
const char HIST[] = "hist";

struct trace_event_raw_module_load {
	struct trace_entry ent;
	unsigned int taints;
	// Tells where the name lies within the record; the characters themselves go into __data, which
	// adds nothing to sizeof.
	u32 __data_loc_name;
	char __data[0];
};
// The common header takes 16 bytes, taints and the name's location four each. Readers of raw
// records depend on this layout, so a changed size stops the build.
static_assert(sizeof(trace_event_raw_module_load) == 24);

u32 size_module_load(struct module *mod) { return trace_dyn_strlen(mod->name); }
void fill_module_load(trace_event_raw_module_load *e, trace_dyn_writer &w, struct module *mod)
{
	e->taints = mod->taints;
	w.string(e->__data_loc_name, mod->name);
}
// Takes the known taint bits out of a working copy in table order, then prints what is left as one
// hex number. Bits 12 and 13 give "OE"; bits 12 and 0 give "O0x1", with no separator. Without
// taints the text is empty and the line ends in the space after the name.
void output_module_load(struct trace_seq *s, struct trace_entry *ent)
{
	static const struct {
		unsigned int mask;
		const char *letter;
	} flags[] = { { 1U << TAINT_OOT_MODULE, "O" }, { 1U << TAINT_FORCED_MODULE, "F" }, { 1U << TAINT_CRAP, "C" },
		      { 1U << TAINT_UNSIGNED_MODULE, "E" } };
	auto *e = trace_event_rec<trace_event_raw_module_load>(ent);
	// The longest text is four letters, "0x" and eight hex digits, 14 characters plus the NUL, so
	// len stays inside the buffer and sizeof(text) - len cannot wrap. Recheck this when adding
	// flags.
	char text[40] = "";
	size_t len = 0;
	unsigned int rest = e->taints;
	for (const auto &f : flags)
		if ((rest & f.mask) == f.mask && rest) {
			len += (size_t)snprintf(text + len, sizeof(text) - len, "%s", f.letter);
			// A bit that has its letter must leave rest, or it would be printed again in the hex
			// remainder.
			rest &= ~f.mask;
		}
	if (rest)
		snprintf(text + len, sizeof(text) - len, "0x%lx", (unsigned long)rest);
	trace_seq_printf(s, "%s %s\n", trace_event_str(e, e->__data_loc_name), text);
}
const struct ftrace_event_field module_load_fields[] = {
	TRACE_FIELD(trace_event_raw_module_load, "unsigned int", taints, 0),
	TRACE_FIELD_DYN(trace_event_raw_module_load, "char", name, 1),
};
// Bit numbers are written out because the TAINT_ constants mean nothing to a reader of this string
// outside the kernel. Order and letters must follow the flags table in output_module_load.
const char print_fmt_module_load[] =
	"\"%s %s\", __get_str(name), __print_flags(REC->taints, \"\", { (1UL << 12), \"O\" }, { (1UL << 1), \"F\" }, "
	"{ (1UL << 10), \"C\" }, { (1UL << 13), \"E\" })";

struct trace_event_raw_module_free {
	struct trace_entry ent;
	u32 __data_loc_name;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_module_free) == 20);

u32 size_module_free(struct module *mod) { return trace_dyn_strlen(mod->name); }
void fill_module_free(trace_event_raw_module_free *e, trace_dyn_writer &w, struct module *mod)
{
	w.string(e->__data_loc_name, mod->name);
}
void output_module_free(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_module_free>(ent);
	trace_seq_printf(s, "%s\n", trace_event_str(e, e->__data_loc_name));
}
const struct ftrace_event_field module_free_fields[] = { TRACE_FIELD_DYN(trace_event_raw_module_free, "char", name, 1) };
const char print_fmt_module_free[] = "\"%s\", __get_str(name)";

struct trace_event_raw_module_refcnt {
	struct trace_entry ent;
	unsigned long ip;
	int refcnt;
	u32 __data_loc_name;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_module_refcnt) == 32);

u32 size_module_refcnt(struct module *mod, unsigned long) { return trace_dyn_strlen(mod->name); }
void fill_module_refcnt(trace_event_raw_module_refcnt *e, trace_dyn_writer &w, struct module *mod, unsigned long ip)
{
	e->ip = ip;
	// A plain read of a counter that other CPUs may be changing, so the value is a sample and need
	// not be the exact result of the get or put being traced.
	e->refcnt = atomic_read(&mod->refcnt);
	w.string(e->__data_loc_name, mod->name);
}
void output_module_refcnt(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_module_refcnt>(ent);
	// %ps turns the stored address into a symbol name when the record is printed, not when the
	// event fires.
	trace_seq_printf(s, "%s call_site=%ps refcnt=%d\n", trace_event_str(e, e->__data_loc_name), (void *)e->ip,
			 e->refcnt);
}
const struct ftrace_event_field module_refcnt_fields[] = {
	TRACE_FIELD(trace_event_raw_module_refcnt, "unsigned long", ip, 0),
	TRACE_FIELD(trace_event_raw_module_refcnt, "int", refcnt, 1),
	TRACE_FIELD_DYN(trace_event_raw_module_refcnt, "char", name, 1),
};
const char print_fmt_module_refcnt[] =
	"\"%s call_site=%ps refcnt=%d\", __get_str(name), (void *)REC->ip, REC->refcnt";

struct trace_event_raw_module_request {
	struct trace_entry ent;
	unsigned long ip;
	bool wait;
	u32 __data_loc_name;
	char __data[0];
};
// Three padding bytes follow wait, so that the name's location starts on a four-byte boundary.
static_assert(sizeof(trace_event_raw_module_request) == 32);

// Works on the requested name itself, since no module object need exist yet at this point.
u32 size_module_request(char *name, bool, unsigned long) { return trace_dyn_strlen(name); }
void fill_module_request(trace_event_raw_module_request *e, trace_dyn_writer &w, char *name, bool wait,
			 unsigned long ip)
{
	e->ip = ip;
	e->wait = wait;
	w.string(e->__data_loc_name, name);
}
void output_module_request(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_module_request>(ent);
	trace_seq_printf(s, "%s wait=%d call_site=%ps\n", trace_event_str(e, e->__data_loc_name), (int)e->wait,
			 (void *)e->ip);
}
const struct ftrace_event_field module_request_fields[] = {
	TRACE_FIELD(trace_event_raw_module_request, "unsigned long", ip, 0),
	TRACE_FIELD(trace_event_raw_module_request, "bool", wait, 0),
	TRACE_FIELD_DYN(trace_event_raw_module_request, "char", name, 1),
};
const char print_fmt_module_request[] =
	"\"%s wait=%d call_site=%ps\", __get_str(name), (int)REC->wait, (void *)REC->ip";

struct trace_event_raw_hrtimer_interrupt {
	struct trace_entry ent;
	int cpu;
	long long offset;
	char ccomm[16];
	int cprio;
	char tcomm[16];
	int tprio;
};
static_assert(sizeof(trace_event_raw_hrtimer_interrupt) == 72);

void fill_hrtimer_interrupt(trace_event_raw_hrtimer_interrupt *e, int cpu, long long offset,
			    struct task_struct *curr, struct task_struct *task)
{
	e->cpu = cpu;
	e->offset = offset;
	memcpy(e->ccomm, curr->comm, sizeof(e->ccomm));
	e->cprio = curr->prio;
	if (task) {
		memcpy(e->tcomm, task->comm, sizeof(e->tcomm));
		e->tprio = task->prio;
	} else {
		// Seven bytes are the six characters and the terminating NUL, which ends the name when it
		// is printed.
		memcpy(e->tcomm, "<none>", 7);
		e->tprio = -1;
	}
}
void output_hrtimer_interrupt(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_hrtimer_interrupt>(ent);
	// The precision keeps the read inside the 16-byte arrays even for a name that has no
	// terminating NUL.
	trace_seq_printf(s, "cpu=%d offset=%lld curr=%.16s[%d] thread=%.16s[%d]\n", e->cpu, e->offset, e->ccomm, e->cprio,
			 e->tcomm, e->tprio);
}
const struct ftrace_event_field hrtimer_interrupt_fields[] = {
	TRACE_FIELD(trace_event_raw_hrtimer_interrupt, "int", cpu, 1),
	TRACE_FIELD(trace_event_raw_hrtimer_interrupt, "long long", offset, 1),
	TRACE_FIELD(trace_event_raw_hrtimer_interrupt, "char[16]", ccomm, 1),
	TRACE_FIELD(trace_event_raw_hrtimer_interrupt, "int", cprio, 1),
	TRACE_FIELD(trace_event_raw_hrtimer_interrupt, "char[16]", tcomm, 1),
	TRACE_FIELD(trace_event_raw_hrtimer_interrupt, "int", tprio, 1),
};
const char print_fmt_hrtimer_interrupt[] = "\"cpu=%d offset=%lld curr=%s[%d] thread=%s[%d]\", REC->cpu, REC->offset, "
					   "REC->ccomm, REC->cprio, REC->tcomm, REC->tprio";

} // namespace

TRACE_EVENT_CLASS_DYN(MODULE, module_load);
TRACE_EVENT_DEFINE(module_load, module_load);
TRACE_EVENT_CLASS_DYN(MODULE, module_free);
TRACE_EVENT_DEFINE(module_free, module_free);
TRACE_EVENT_CLASS_DYN(MODULE, module_refcnt);
// Get and put share one record and one text layout; only the event itself tells which way the
// count went.
TRACE_EVENT_DEFINE(module_get, module_refcnt);
TRACE_EVENT_DEFINE(module_put, module_refcnt);
TRACE_EVENT_CLASS_DYN(MODULE, module_request);
TRACE_EVENT_DEFINE(module_request, module_request);
TRACE_EVENT_CLASS(HIST, hrtimer_interrupt);
TRACE_EVENT_DEFINE(hrtimer_interrupt, hrtimer_interrupt);
