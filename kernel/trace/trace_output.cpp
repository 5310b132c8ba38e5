/*
 * Output types of records: the registry that maps a record's type number
 * to its printers, the numbers handed out to events and other dynamic
 * record kinds, and the formatting helpers event printers use (flag
 * names, symbolic values, hexadecimal dumps, arrays and bitmaps).
 *
 * Readers print records with trace_event_sem held for reading, so an
 * output type (and the event behind it) cannot go while one of its
 * records is being formatted.
 */
#include "trace.h"
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/mmdebug.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/string.h>

constinit DECLARE_RWSEM(trace_event_sem);

namespace {

constexpr int EVENT_HASHSIZE = 128;

constinit struct hlist_head event_hash[EVENT_HASHSIZE];
/* The dynamically numbered types, in increasing type order. */
constinit LIST_HEAD(ftrace_event_list);
constinit int next_event_type = __TRACE_LAST_TYPE + 1;

inline enum print_line_t seq_result(struct trace_seq *s)
{
	return trace_seq_has_overflowed(s) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}

/*
 * Once every number was handed out, the lowest one given back; the event
 * goes into the list before the entry that follows the gap.
 */
int trace_search_list(struct list_head **list)
{
	struct trace_event *e;
	int next = __TRACE_LAST_TYPE + 1;

	if (list_empty(&ftrace_event_list)) {
		*list = &ftrace_event_list;
		return next;
	}
	list_for_each_entry(e, &ftrace_event_list, list) {
		if (e->type != next)
			break;
		next++;
	}
	if (next > TRACE_EVENT_TYPE_MAX)
		return 0;
	*list = &e->list;
	return next;
}

} // namespace

/* Under trace_event_sem. */
struct trace_event *ftrace_find_event(int type)
{
	struct trace_event *event;

	hlist_for_each_entry(event, &event_hash[(unsigned)type % EVENT_HASHSIZE], node)
		if (event->type == type)
			return event;
	return nullptr;
}

void trace_event_read_lock(void)
{
	down_read(&trace_event_sem);
}

void trace_event_read_unlock(void)
{
	up_read(&trace_event_sem);
}

enum print_line_t trace_nop_print(struct trace_iterator *iter, int, struct trace_event *)
{
	trace_seq_printf(&iter->seq, "type: %d\n", iter->ent->type);
	return seq_result(&iter->seq);
}

/* The type number given to event, or 0 when it could not be registered. */
int register_trace_event(struct trace_event *event)
{
	down_write(&trace_event_sem);
	int ret = 0;

	if (WARN_ON(!event) || WARN_ON(!event->funcs))
		goto out;
	INIT_LIST_HEAD(&event->list);
	if (!event->type) {
		struct list_head *list = nullptr;

		if (next_event_type > TRACE_EVENT_TYPE_MAX) {
			event->type = trace_search_list(&list);
			if (!event->type)
				goto out;
		} else {
			event->type = next_event_type++;
			list = &ftrace_event_list;
		}
		if (WARN_ON(ftrace_find_event(event->type))) {
			event->type = 0;
			goto out;
		}
		list_add_tail(&event->list, list);
	} else if (event->type > __TRACE_LAST_TYPE) {
		pr_warn("Need to add type to trace.h\n");
		WARN_ON(1);
		goto out;
	} else if (ftrace_find_event(event->type)) {
		goto out;
	}
	if (!event->funcs->trace)
		event->funcs->trace = trace_nop_print;
	if (!event->funcs->raw)
		event->funcs->raw = trace_nop_print;
	if (!event->funcs->hex)
		event->funcs->hex = trace_nop_print;
	if (!event->funcs->binary)
		event->funcs->binary = trace_nop_print;
	hlist_add_head(&event->node, &event_hash[(unsigned)event->type % EVENT_HASHSIZE]);
	ret = event->type;
out:
	up_write(&trace_event_sem);
	return ret;
}

int __unregister_trace_event(struct trace_event *event)
{
	hlist_del(&event->node);
	list_del_init(&event->list);
	return 0;
}

int unregister_trace_event(struct trace_event *event)
{
	down_write(&trace_event_sem);
	__unregister_trace_event(event);
	up_write(&trace_event_sem);
	return 0;
}

/* --- helpers of event printers --- */

const char *trace_print_flags_seq(struct trace_seq *p, const char *delim, unsigned long flags,
				  const struct trace_print_flags *flag_array)
{
	const char *ret = reinterpret_cast<const char *>(trace_seq_buffer_ptr(p));
	bool first = true;

	for (int i = 0; flag_array && flag_array[i].name && flags; i++) {
		unsigned long mask = flag_array[i].mask;

		if ((flags & mask) != mask)
			continue;
		flags &= ~mask;
		if (!first && delim)
			trace_seq_puts(p, delim);
		else
			first = false;
		trace_seq_puts(p, flag_array[i].name);
	}
	/* Bits no name covers. */
	if (flags) {
		if (!first && delim)
			trace_seq_puts(p, delim);
		trace_seq_printf(p, "0x%lx", flags);
	}
	trace_seq_putc(p, 0);
	return ret;
}

const char *trace_print_symbols_seq(struct trace_seq *p, unsigned long val,
				    const struct trace_print_flags *symbol_array)
{
	const char *ret = reinterpret_cast<const char *>(trace_seq_buffer_ptr(p));
	unsigned int before = trace_seq_used(p);

	for (int i = 0; symbol_array && symbol_array[i].name; i++) {
		if (val != symbol_array[i].mask)
			continue;
		trace_seq_puts(p, symbol_array[i].name);
		break;
	}
	if (trace_seq_used(p) == before)
		trace_seq_printf(p, "0x%lx", val);
	trace_seq_putc(p, 0);
	return ret;
}

const char *trace_print_bitmask_seq(struct trace_seq *p, void *bitmask_ptr, unsigned int bitmask_size)
{
	const char *ret = reinterpret_cast<const char *>(trace_seq_buffer_ptr(p));

	trace_seq_bitmask(p, static_cast<const unsigned long *>(bitmask_ptr), (int)(bitmask_size * 8));
	trace_seq_putc(p, 0);
	return ret;
}

const char *trace_print_hex_seq(struct trace_seq *p, const unsigned char *buf, int buf_len)
{
	const char *ret = reinterpret_cast<const char *>(trace_seq_buffer_ptr(p));

	for (int i = 0; i < buf_len; i++)
		trace_seq_printf(p, "%s%2.2x", i == 0 ? "" : " ", buf[i]);
	trace_seq_putc(p, 0);
	return ret;
}

const char *trace_print_array_seq(struct trace_seq *p, const void *buf, int count, size_t el_size)
{
	const char *ret = reinterpret_cast<const char *>(trace_seq_buffer_ptr(p));
	const unsigned char *ptr = static_cast<const unsigned char *>(buf);
	const unsigned char *end = ptr + (size_t)count * el_size;
	const char *prefix = "";

	trace_seq_putc(p, '{');
	while (ptr < end) {
		switch (el_size) {
		case 1:
			trace_seq_printf(p, "%s0x%x", prefix, *ptr);
			break;
		case 2: {
			u16 v;
			memcpy(&v, ptr, sizeof(v));
			trace_seq_printf(p, "%s0x%x", prefix, v);
			break;
		}
		case 4: {
			u32 v;
			memcpy(&v, ptr, sizeof(v));
			trace_seq_printf(p, "%s0x%x", prefix, v);
			break;
		}
		case 8: {
			u64 v;
			memcpy(&v, ptr, sizeof(v));
			trace_seq_printf(p, "%s0x%llx", prefix, (unsigned long long)v);
			break;
		}
		default:
			/* The rest is shown byte by byte. */
			trace_seq_printf(p, "BAD SIZE:%zu 0x%x", el_size, *ptr);
			el_size = 1;
		}
		prefix = ",";
		ptr += el_size;
	}
	trace_seq_putc(p, '}');
	trace_seq_putc(p, 0);
	return ret;
}

/* The start of an event's line: its name; the scratch text is set up afresh. */
enum print_line_t trace_raw_output_prep(struct trace_iterator *iter, struct trace_event *trace_event)
{
	struct trace_event_call *call = container_of(trace_event, struct trace_event_call, event);

	if (iter->ent->type != trace_event->type) {
		WARN_ON_ONCE(1);
		return TRACE_TYPE_UNHANDLED;
	}
	trace_seq_init(&iter->tmp_seq);
	trace_seq_printf(&iter->seq, "%s: ", trace_event_name(call));
	return seq_result(&iter->seq);
}

enum print_line_t trace_output_call(struct trace_iterator *iter, const char *name, const char *fmt, ...)
{
	struct trace_seq *s = &iter->seq;
	va_list ap;

	trace_seq_printf(s, "%s: ", name);
	va_start(ap, fmt);
	trace_seq_vprintf(s, fmt, ap);
	va_end(ap);
	return seq_result(s);
}

enum print_line_t trace_print_printk_msg_only(struct trace_iterator *iter)
{
	const auto *field = reinterpret_cast<const struct print_entry *>(iter->ent);

	trace_seq_printf(&iter->seq, "%s", field->buf);
	return seq_result(&iter->seq);
}
