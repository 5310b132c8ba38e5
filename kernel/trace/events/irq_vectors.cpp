/*
 * Trace events of the local APIC's system vectors (system "irq_vectors"):
 * the entry to and exit from each handler, with its vector; and of page
 * faults (system "exceptions"), in user or kernel mode, with the faulting
 * address, the interrupted instruction and the error code. Both are
 * recorded while the tracing descriptor table is loaded.
 */
#include "../trace_event_class.h"

#include <asm/ptrace.h>
#include <varno/trace_events_exceptions.h>
#include <varno/trace_events_irq_vectors.h>

namespace {

// Records passages through the local APIC's interrupt handlers and the circumstances of page
// faults. Two small fixed-size classes serve the whole set: one holds just a vector number, the
// other three machine words. A fill function copies the values when the event fires, and the
// matching output function formats them when the trace is read. No strings are stored, so neither
// class needs a size function.
const char IRQ_VECTORS[] = "irq_vectors";
const char EXCEPTIONS[] = "exceptions";

struct trace_event_raw_x86_irq_vector {
	struct trace_entry ent;
	int vector;
};
// One 4-byte member after the 16-byte header gives 20 bytes, with no tail padding.
static_assert(sizeof(trace_event_raw_x86_irq_vector) == 20);

void fill_x86_irq_vector(trace_event_raw_x86_irq_vector *e, int vector) { e->vector = vector; }
void output_x86_irq_vector(struct trace_seq *s, struct trace_entry *ent)
{
	// The vector is printed in decimal, while vectors are often written in hex elsewhere: 0xef
	// appears as vector=239. The line does not say whether it is an entry or an exit; the event's
	// name does.
	trace_seq_printf(s, "vector=%d\n", trace_event_rec<trace_event_raw_x86_irq_vector>(ent)->vector);
}
const struct ftrace_event_field x86_irq_vector_fields[] = {
	TRACE_FIELD(trace_event_raw_x86_irq_vector, "int", vector, 1),
};
const char print_fmt_x86_irq_vector[] = "\"vector=%d\", REC->vector";

struct trace_event_raw_x86_exceptions {
	struct trace_entry ent;
	unsigned long address;
	unsigned long ip;
	unsigned long error_code;
};
// Three 8-byte words follow the 16-byte header: 16 + 24 = 40.
static_assert(sizeof(trace_event_raw_x86_exceptions) == 40);

void fill_x86_exceptions(trace_event_raw_x86_exceptions *e, unsigned long address, struct pt_regs *regs,
			 unsigned long error_code)
{
	e->address = address;
	// Only the instruction pointer is taken from the register frame. The frame belongs to the
	// interrupted context, so its pointer would be of no use when the record is read later.
	e->ip = regs->ip;
	e->error_code = error_code;
}
void output_x86_exceptions(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_x86_exceptions>(ent);
	// Both addresses are stored raw and turned into symbols only while the line is formatted. The
	// error code stays in hex because it is a set of bits: 0x6 is a write from user mode to a page
	// that is not present.
	trace_seq_printf(s, "address=%pf ip=%pf error_code=0x%lx\n", reinterpret_cast<void *>(e->address),
			 reinterpret_cast<void *>(e->ip), e->error_code);
}
const struct ftrace_event_field x86_exceptions_fields[] = {
	TRACE_FIELD(trace_event_raw_x86_exceptions, "unsigned long", address, 0),
	TRACE_FIELD(trace_event_raw_x86_exceptions, "unsigned long", ip, 0),
	TRACE_FIELD(trace_event_raw_x86_exceptions, "unsigned long", error_code, 0),
};
// The casts to void * are needed because the record holds plain integers while %pf takes a
// pointer; the output function casts in the same way.
const char print_fmt_x86_exceptions[] =
	"\"address=%pf ip=%pf error_code=0x%lx\", (void *)REC->address, (void *)REC->ip, REC->error_code";

} // namespace

// Each handler has an entry and an exit event on this one class, so a new handler needs only two
// more definitions and no new record.
TRACE_EVENT_CLASS(IRQ_VECTORS, x86_irq_vector);
TRACE_EVENT_DEFINE(local_timer_entry, x86_irq_vector);
TRACE_EVENT_DEFINE(local_timer_exit, x86_irq_vector);
TRACE_EVENT_DEFINE(reschedule_entry, x86_irq_vector);
TRACE_EVENT_DEFINE(reschedule_exit, x86_irq_vector);
TRACE_EVENT_DEFINE(call_function_entry, x86_irq_vector);
TRACE_EVENT_DEFINE(call_function_exit, x86_irq_vector);
TRACE_EVENT_DEFINE(call_function_single_entry, x86_irq_vector);
TRACE_EVENT_DEFINE(call_function_single_exit, x86_irq_vector);
TRACE_EVENT_DEFINE(irq_work_entry, x86_irq_vector);
TRACE_EVENT_DEFINE(irq_work_exit, x86_irq_vector);
TRACE_EVENT_DEFINE(x86_platform_ipi_entry, x86_irq_vector);
TRACE_EVENT_DEFINE(x86_platform_ipi_exit, x86_irq_vector);
TRACE_EVENT_DEFINE(thermal_apic_entry, x86_irq_vector);
TRACE_EVENT_DEFINE(thermal_apic_exit, x86_irq_vector);
TRACE_EVENT_DEFINE(threshold_apic_entry, x86_irq_vector);
TRACE_EVENT_DEFINE(threshold_apic_exit, x86_irq_vector);
TRACE_EVENT_DEFINE(deferred_error_apic_entry, x86_irq_vector);
TRACE_EVENT_DEFINE(deferred_error_apic_exit, x86_irq_vector);
TRACE_EVENT_DEFINE(error_apic_entry, x86_irq_vector);
TRACE_EVENT_DEFINE(error_apic_exit, x86_irq_vector);
TRACE_EVENT_DEFINE(spurious_apic_entry, x86_irq_vector);
TRACE_EVENT_DEFINE(spurious_apic_exit, x86_irq_vector);
// User and kernel faults have the same record, so the mode is told by which of the two events
// fired.
TRACE_EVENT_CLASS(EXCEPTIONS, x86_exceptions);
TRACE_EVENT_DEFINE(page_fault_user, x86_exceptions);
TRACE_EVENT_DEFINE(page_fault_kernel, x86_exceptions);
