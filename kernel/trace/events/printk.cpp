/*
 * Trace event of the kernel log (system "printk"): each text handed to
 * the consoles, without its final newline.
 */
#include "../trace_event_class.h"

#include <varno/trace_events_printk.h>

namespace {

const char PRINTK[] = "printk";

struct trace_event_raw_console {
	struct trace_entry ent;
	u32 __data_loc_msg;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_console) == 20);

/* The field always takes len + 1 bytes; a final newline is not copied. */
u32 size_console(const char *, size_t len) { return (u32)len + 1; }
void fill_console(trace_event_raw_console *e, trace_dyn_writer &w, const char *text, size_t len)
{
	const size_t copy = (len && text[len - 1] == '\n') ? len - 1 : len;
	w.bytes(e->__data_loc_msg, nullptr, (u32)len + 1);
	char *msg = reinterpret_cast<char *>(e) + (e->__data_loc_msg & 0xffff);
	memcpy(msg, text, copy);
	msg[copy] = 0;
}
void output_console(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_console>(ent);
	trace_seq_printf(s, "%s\n", trace_event_str(e, e->__data_loc_msg));
}
const struct ftrace_event_field console_fields[] = { TRACE_FIELD_DYN(trace_event_raw_console, "char", msg, 1) };
const char print_fmt_console[] = "\"%s\", __get_str(msg)";

} // namespace

TRACE_EVENT_CLASS_DYN(PRINTK, console);
TRACE_EVENT_DEFINE(console, console);
