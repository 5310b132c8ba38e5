/*
 * Trace events of the memory-protection extensions (system "mpx"): the
 * saved bounds configuration and status of a bound-range exception, the
 * bound register of the faulting check, new bounds tables, and the ranges
 * searched and zapped when user memory is unmapped.
 */
#include "../trace_event_class.h"

#include <varno/trace_events_mpx.h>
#include <asm/fpu/types.h>

namespace {

// Records bounds exceptions, new bounds tables and address ranges as fixed-size binary records,
// and prints them later from the record alone. None of these events carries a string, so they use
// the plain class macro and need neither a size function nor a string writer. Each fill function
// copies raw values without checking or converting them; any conversion is left to the output
// function and repeated in the matching print_fmt string. The macro lines at the end join the
// pieces through their common name suffix.
const char MPX[] = "mpx";

struct trace_event_raw_bounds_exception_mpx {
	struct trace_entry ent;
	u64 bndcfgu;
	u64 bndstatus;
};
// The 16-byte common header is followed directly by two 64-bit values, with no padding between
// them.
static_assert(sizeof(trace_event_raw_bounds_exception_mpx) == 32);

// Copies both registers by value, so the record stays valid after the caller's structure is gone.
// The pointer is read without a check and must not be null.
void fill_bounds_exception_mpx(trace_event_raw_bounds_exception_mpx *e, const struct mpx_bndcsr *bndcsr)
{
	e->bndcfgu = bndcsr->bndcfgu;
	e->bndstatus = bndcsr->bndstatus;
}
void output_bounds_exception_mpx(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_bounds_exception_mpx>(ent);
	// The casts make the arguments match %llx whichever integer type u64 is built on.
	trace_seq_printf(s, "bndcfgu:0x%llx bndstatus:0x%llx\n", (unsigned long long)e->bndcfgu,
			 (unsigned long long)e->bndstatus);
}
const struct ftrace_event_field bounds_exception_mpx_fields[] = {
	TRACE_FIELD(trace_event_raw_bounds_exception_mpx, "u64", bndcfgu, 0),
	TRACE_FIELD(trace_event_raw_bounds_exception_mpx, "u64", bndstatus, 0),
};
const char print_fmt_bounds_exception_mpx[] = "\"bndcfgu:0x%llx bndstatus:0x%llx\", REC->bndcfgu, REC->bndstatus";

struct trace_event_raw_mpx_bounds_register_exception {
	struct trace_entry ent;
	void *addr_referenced;
	u64 lower_bound;
	u64 upper_bound;
};
static_assert(sizeof(trace_event_raw_mpx_bounds_register_exception) == 40);

// Stores the upper bound just as the register holds it, in complemented form. Anyone who reads the
// raw field has to invert it, as the output function does.
void fill_mpx_bounds_register_exception(trace_event_raw_mpx_bounds_register_exception *e, void *addr_referenced,
					const struct mpx_bndreg *bndreg)
{
	e->addr_referenced = addr_referenced;
	e->lower_bound = bndreg->lower_bound;
	e->upper_bound = bndreg->upper_bound;
}
// Inverts the upper bound only while printing; the record is left as it was. A stored value of
// 0xffffffffffffefff comes out as 0x1000.
void output_mpx_bounds_register_exception(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_mpx_bounds_register_exception>(ent);
	/* The register holds the upper bound complemented: printed as the real bound. */
	trace_seq_printf(s, "address referenced: 0x%p bounds: lower: 0x%llx ~upper: 0x%llx\n", e->addr_referenced,
			 (unsigned long long)e->lower_bound, (unsigned long long)~e->upper_bound);
}
const struct ftrace_event_field mpx_bounds_register_exception_fields[] = {
	TRACE_FIELD(trace_event_raw_mpx_bounds_register_exception, "void *", addr_referenced, 0),
	TRACE_FIELD(trace_event_raw_mpx_bounds_register_exception, "u64", lower_bound, 0),
	TRACE_FIELD(trace_event_raw_mpx_bounds_register_exception, "u64", upper_bound, 0),
};
// Carries the same inversion of upper_bound as the output function. Dropping it in one place would
// make the two texts disagree about the same record.
const char print_fmt_mpx_bounds_register_exception[] =
	"\"address referenced: 0x%p bounds: lower: 0x%llx ~upper: 0x%llx\", REC->addr_referenced, REC->lower_bound, "
	"~REC->upper_bound";

struct trace_event_raw_mpx_new_bounds_table {
	struct trace_entry ent;
	unsigned long table_vaddr;
};
static_assert(sizeof(trace_event_raw_mpx_new_bounds_table) == 24);

void fill_mpx_new_bounds_table(trace_event_raw_mpx_new_bounds_table *e, unsigned long table_vaddr)
{
	e->table_vaddr = table_vaddr;
}
void output_mpx_new_bounds_table(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_mpx_new_bounds_table>(ent);
	// The address is kept as an integer, so it has to be cast to a pointer for %p; the format
	// string below does the same.
	trace_seq_printf(s, "table vaddr:%p\n", reinterpret_cast<void *>(e->table_vaddr));
}
const struct ftrace_event_field mpx_new_bounds_table_fields[] = {
	TRACE_FIELD(trace_event_raw_mpx_new_bounds_table, "unsigned long", table_vaddr, 0),
};
const char print_fmt_mpx_new_bounds_table[] = "\"table vaddr:%p\", (void *)REC->table_vaddr";

struct trace_event_raw_mpx_range_trace {
	struct trace_entry ent;
	unsigned long start;
	unsigned long end;
};
static_assert(sizeof(trace_event_raw_mpx_range_trace) == 32);

// Both ends are stored as given, with no check that start lies below end, so an empty or reversed
// range is printed unchanged.
void fill_mpx_range_trace(trace_event_raw_mpx_range_trace *e, unsigned long start, unsigned long end)
{
	e->start = start;
	e->end = end;
}
void output_mpx_range_trace(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_mpx_range_trace>(ent);
	// Prints the two addresses without stating whether the end belongs to the range.
	trace_seq_printf(s, "[0x%p:0x%p]\n", reinterpret_cast<void *>(e->start), reinterpret_cast<void *>(e->end));
}
const struct ftrace_event_field mpx_range_trace_fields[] = {
	TRACE_FIELD(trace_event_raw_mpx_range_trace, "unsigned long", start, 0),
	TRACE_FIELD(trace_event_raw_mpx_range_trace, "unsigned long", end, 0),
};
const char print_fmt_mpx_range_trace[] = "\"[0x%p:0x%p]\", (void *)REC->start, (void *)REC->end";

} // namespace

TRACE_EVENT_CLASS(MPX, bounds_exception_mpx);
TRACE_EVENT_DEFINE(bounds_exception_mpx, bounds_exception_mpx);
TRACE_EVENT_CLASS(MPX, mpx_bounds_register_exception);
TRACE_EVENT_DEFINE(mpx_bounds_register_exception, mpx_bounds_register_exception);
TRACE_EVENT_CLASS(MPX, mpx_new_bounds_table);
TRACE_EVENT_DEFINE(mpx_new_bounds_table, mpx_new_bounds_table);
TRACE_EVENT_CLASS(MPX, mpx_range_trace);
// The search and the zap of a range share one class, so their lines look alike apart from the
// event name. A change to the record or its text affects both.
TRACE_EVENT_DEFINE(mpx_unmap_search, mpx_range_trace);
TRACE_EVENT_DEFINE(mpx_unmap_zap, mpx_range_trace);
