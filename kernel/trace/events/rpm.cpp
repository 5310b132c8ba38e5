/*
 * Trace events of runtime power management (system "rpm"): an idle,
 * suspend or resume of a device starting, with its request flags and the
 * counts and bits of its runtime state, and each of them returning, with
 * the point of return and the result.
 */
#include "../trace_event_class.h"

#include <varno/device.h>
#include <varno/trace_events_rpm.h>

namespace {

const char RPM[] = "rpm";

struct trace_event_raw_rpm_internal {
	struct trace_entry ent;
	u32 __data_loc_name;
	int flags;
	int usage_count;
	int disable_depth;
	int runtime_auto;
	int request_pending;
	int irq_safe;
	int child_count;
	char __data[0];
};
// The 16 bytes of ent and eight four-byte members fill 48 without a gap.
static_assert(sizeof(trace_event_raw_rpm_internal) == 48);

u32 size_rpm_internal(struct device *dev, int) { return trace_dyn_strlen(dev_name(dev)); }
void fill_rpm_internal(trace_event_raw_rpm_internal *e, trace_dyn_writer &w, struct device *dev, int flags)
{
	w.string(e->__data_loc_name, dev_name(dev));
	e->flags = flags;
	// The usage and child counts are atomic and read one at a time, with the plain members copied
	// in between, so the record is not a single atomic snapshot of dev->power.
	e->usage_count = atomic_read(&dev->power.usage_count);
	e->disable_depth = dev->power.disable_depth;
	e->runtime_auto = dev->power.runtime_auto;
	e->request_pending = dev->power.request_pending;
	e->irq_safe = dev->power.irq_safe;
	e->child_count = atomic_read(&dev->power.child_count);
}
void output_rpm_internal(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_rpm_internal>(ent);
	// %-2d pads on the right to two characters, which keeps the columns aligned for counts up to
	// 99. With flags 4, usage count 1, depth 0, auto 1 and two children, the line ends in "flags-4
	// cnt-1  dep-0  auto-1 p-0 irq-0 child-2".
	trace_seq_printf(s, "%s flags-%x cnt-%-2d dep-%-2d auto-%-1d p-%-1d irq-%-1d child-%d\n",
			 trace_event_str(e, e->__data_loc_name), e->flags, e->usage_count, e->disable_depth,
			 e->runtime_auto, e->request_pending, e->irq_safe, e->child_count);
}
const struct ftrace_event_field rpm_internal_fields[] = {
	TRACE_FIELD_DYN(trace_event_raw_rpm_internal, "char", name, 1),
	TRACE_FIELD(trace_event_raw_rpm_internal, "int", flags, 1),
	TRACE_FIELD(trace_event_raw_rpm_internal, "int", usage_count, 1),
	TRACE_FIELD(trace_event_raw_rpm_internal, "int", disable_depth, 1),
	TRACE_FIELD(trace_event_raw_rpm_internal, "int", runtime_auto, 1),
	TRACE_FIELD(trace_event_raw_rpm_internal, "int", request_pending, 1),
	TRACE_FIELD(trace_event_raw_rpm_internal, "int", irq_safe, 1),
	TRACE_FIELD(trace_event_raw_rpm_internal, "int", child_count, 1),
};
const char print_fmt_rpm_internal[] =
	"\"%s flags-%x cnt-%-2d dep-%-2d auto-%-1d p-%-1d irq-%-1d child-%d\", __get_str(name), REC->flags, "
	"REC->usage_count, REC->disable_depth, REC->runtime_auto, REC->request_pending, REC->irq_safe, "
	"REC->child_count";

struct trace_event_raw_rpm_return_int {
	struct trace_entry ent;
	u32 __data_loc_name;
	unsigned long ip;
	int ret;
	char __data[0];
};
// After ent and the name's word, ip needs four bytes of padding to reach offset 24. ret then ends
// at 36, and the struct is rounded up to 40.
static_assert(sizeof(trace_event_raw_rpm_return_int) == 40);
// The string area begins inside the tail padding, at 36, so sizeof must not be taken as the place
// where the strings start.
static_assert(__builtin_offsetof(trace_event_raw_rpm_return_int, __data) == 36);

u32 size_rpm_return_int(struct device *dev, unsigned long, int) { return trace_dyn_strlen(dev_name(dev)); }
void fill_rpm_return_int(trace_event_raw_rpm_return_int *e, trace_dyn_writer &w, struct device *dev,
			 unsigned long ip, int ret)
{
	w.string(e->__data_loc_name, dev_name(dev));
	e->ip = ip;
	e->ret = ret;
}
void output_rpm_return_int(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_rpm_return_int>(ent);
	// The record keeps ip as a bare number and %pS turns it into a symbol here, so the lookup
	// happens when the record is printed and not when the event fires.
	trace_seq_printf(s, "%pS:%s ret=%d\n", reinterpret_cast<void *>(e->ip), trace_event_str(e, e->__data_loc_name),
			 e->ret);
}
const struct ftrace_event_field rpm_return_int_fields[] = {
	TRACE_FIELD_DYN(trace_event_raw_rpm_return_int, "char", name, 1),
	TRACE_FIELD(trace_event_raw_rpm_return_int, "unsigned long", ip, 0),
	TRACE_FIELD(trace_event_raw_rpm_return_int, "int", ret, 1),
};
const char print_fmt_rpm_return_int[] = "\"%pS:%s ret=%d\", (void *)REC->ip, __get_str(name), REC->ret";

} // namespace

// Idle, suspend and resume record the same state on entry, so the event name is what tells them
// apart. Their returns share the single event rpm_return_int, where ip shows the point of return.
TRACE_EVENT_CLASS_DYN(RPM, rpm_internal);
TRACE_EVENT_DEFINE(rpm_idle, rpm_internal);
TRACE_EVENT_DEFINE(rpm_suspend, rpm_internal);
TRACE_EVENT_DEFINE(rpm_resume, rpm_internal);
TRACE_EVENT_CLASS_DYN(RPM, rpm_return_int);
TRACE_EVENT_DEFINE(rpm_return_int, rpm_return_int);
