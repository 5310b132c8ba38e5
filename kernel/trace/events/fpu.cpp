/*
 * Trace events of the floating-point state (system "x86_fpu"): one class
 * for every step a task's register state goes through. The XSAVE header's
 * feature words are recorded where the processor has XSAVE enabled by the
 * operating system, else they read 0.
 */
#include "../trace_event_class.h"

#include <varno/trace_events_fpu.h>
#include <asm/cpufeature.h>
#include <asm/fpu/types.h>

namespace {

// System name under which the class at the end is registered.
const char X86_FPU[] = "x86_fpu";

struct trace_event_raw_x86_fpu {
	struct trace_entry ent;
	// An address to tell one state from another in the trace; output_x86_fpu prints it and does
	// not follow it.
	struct fpu *fpu;
	bool fpregs_active;
	bool fpstate_active;
	int counter;
	u64 xfeatures;
	u64 xcomp_bv;
	char __data[0];
};
// The two bools fill bytes 24 and 25, so two bytes of padding put counter at 28 and the feature
// words at 32 and 40.
static_assert(sizeof(trace_event_raw_x86_fpu) == 48 && __builtin_offsetof(trace_event_raw_x86_fpu, counter) == 28);

// Reads the state as it stands at the call, without a lock of its own, so the place where an event
// is fired decides whether it shows the values before or after a step.
void fill_x86_fpu(trace_event_raw_x86_fpu *e, struct fpu *fpu)
{
	e->fpu = fpu;
	e->fpregs_active = fpu->fpregs_active;
	e->fpstate_active = fpu->fpstate_active;
	e->counter = fpu->counter;
	/* Not left as whatever the ring held before. */
	e->xfeatures = 0;
	e->xcomp_bv = 0;
	// The header is part of the XSAVE area and means something just where XSAVE is in use, so it
	// is not read otherwise. In the trace, 0 in both words can therefore mean either no XSAVE or
	// an empty header.
	if (boot_cpu_has(X86_FEATURE_OSXSAVE)) {
		e->xfeatures = fpu->state.xsave.header.xfeatures;
		e->xcomp_bv = fpu->state.xsave.header.xcomp_bv;
	}
}
void output_x86_fpu(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_x86_fpu>(ent);
	// The feature words print in hexadecimal without 0x: x87, SSE and AVX state together, bits 0
	// to 2, appear as xfeatures: 7.
	trace_seq_printf(s, "x86/fpu: %p fpregs_active: %d fpstate_active: %d counter: %d xfeatures: %llx xcomp_bv: %llx\n",
			 static_cast<void *>(e->fpu), e->fpregs_active, e->fpstate_active, e->counter,
			 (unsigned long long)e->xfeatures, (unsigned long long)e->xcomp_bv);
}
const struct ftrace_event_field x86_fpu_fields[] = {
	TRACE_FIELD(trace_event_raw_x86_fpu, "struct fpu *", fpu, 0),
	TRACE_FIELD(trace_event_raw_x86_fpu, "bool", fpregs_active, 0),
	TRACE_FIELD(trace_event_raw_x86_fpu, "bool", fpstate_active, 0),
	TRACE_FIELD(trace_event_raw_x86_fpu, "int", counter, 1),
	TRACE_FIELD(trace_event_raw_x86_fpu, "u64", xfeatures, 0),
	TRACE_FIELD(trace_event_raw_x86_fpu, "u64", xcomp_bv, 0),
};
const char print_fmt_x86_fpu[] =
	"\"x86/fpu: %p fpregs_active: %d fpstate_active: %d counter: %d xfeatures: %llx xcomp_bv: %llx\", REC->fpu, "
	"REC->fpregs_active, REC->fpstate_active, REC->counter, REC->xfeatures, REC->xcomp_bv";

} // namespace

TRACE_EVENT_CLASS(X86_FPU, x86_fpu);
// Fourteen events share the one record, so lines of different steps can be compared member by
// member.
TRACE_EVENT_DEFINE(x86_fpu_state, x86_fpu);
TRACE_EVENT_DEFINE(x86_fpu_before_save, x86_fpu);
TRACE_EVENT_DEFINE(x86_fpu_after_save, x86_fpu);
TRACE_EVENT_DEFINE(x86_fpu_before_restore, x86_fpu);
TRACE_EVENT_DEFINE(x86_fpu_after_restore, x86_fpu);
TRACE_EVENT_DEFINE(x86_fpu_regs_activated, x86_fpu);
TRACE_EVENT_DEFINE(x86_fpu_regs_deactivated, x86_fpu);
TRACE_EVENT_DEFINE(x86_fpu_activate_state, x86_fpu);
TRACE_EVENT_DEFINE(x86_fpu_deactivate_state, x86_fpu);
TRACE_EVENT_DEFINE(x86_fpu_init_state, x86_fpu);
TRACE_EVENT_DEFINE(x86_fpu_dropped, x86_fpu);
TRACE_EVENT_DEFINE(x86_fpu_copy_src, x86_fpu);
TRACE_EVENT_DEFINE(x86_fpu_copy_dst, x86_fpu);
TRACE_EVENT_DEFINE(x86_fpu_xstate_check_failed, x86_fpu);
