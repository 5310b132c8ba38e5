/*
 * Trace event classes of the tracepoints of every subsystem. A class is a
 * record layout with one way of filling it and one print format; an event
 * is a class bound to the tracepoint of its name. A class is written as
 *
 *	struct trace_event_raw_foo { struct trace_entry ent; int a; ... };
 *	void fill_foo(struct trace_event_raw_foo *e, int a, ...);   // the tracepoint's arguments
 *	void output_foo(struct trace_seq *s, struct trace_entry *ent);
 *	const struct ftrace_event_field foo_fields[] = { TRACE_FIELD(trace_event_raw_foo, "int", a, 1), ... };
 *	const char print_fmt_foo[] = "\"a=%d\", REC->a";
 *	TRACE_EVENT_CLASS("system", foo);        // class foo: event_class_foo
 *	TRACE_EVENT_DEFINE(foo, foo);            // event foo of class foo
 *
 * The class gets its probes, trace_event_raw_event_foo (for the event file
 * of each trace instance that enables an event of the class) and
 * perf_trace_foo (for an event with perf users), which reserve the record
 * (in the instance's ring buffer, or on the stack for perf), have the
 * class's fill write it and commit it, and its field definition
 * trace_event_define_fields_foo. The events stand in a table of their own
 * that the tracing core registers at start-up.
 */
#pragma once
#include "trace.h"
#include <varno/mmdebug.h>
#include <varno/compiler.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/types.h>

/*
 * What one record adds to each perf event that takes it: 1, but for the
 * classes that measure a span, whose record counts as that span (their
 * file specialises this for their fill function).
 */
template <auto Fill> struct trace_event_perf_count {
	template <typename... Args> static constexpr u64 of(Args...) { return 1; }
};

/*
 * The task a class's record is about, when it need not be the running
 * one (the woken task): perf also gives it to that task's own events.
 * None but for the classes whose file specialises this.
 */
template <auto Fill> struct trace_event_perf_task {
	template <typename... Args> static constexpr struct task_struct *of(Args...) { return nullptr; }
};

template <auto Fill> struct trace_event_raw_event;

template <typename Rec, typename... Args, void (*Fill)(Rec *, Args...)>
struct trace_event_raw_event<Fill> {
	static void probe(void *data, Args... args)
	{
		auto fill = [&](void *rec) { Fill(static_cast<Rec *>(rec), args...); };
		trace_event_record_count(static_cast<struct trace_event_file *>(data), sizeof(Rec),
					 [](void *rec, void *f) { (*static_cast<decltype(fill) *>(f))(rec); }, &fill,
					 trace_event_perf_count<Fill>::of(args...), trace_event_perf_task<Fill>::of(args...));
	}
};

/*
 * The dynamic area of a record being filled: its fields' data follow one
 * another from __data on, each field's word giving its offset and length.
 * Writes stop at the end of what was reserved, so a source that grew after
 * its length was taken is cut, never written past the record.
 */
class trace_dyn_writer {
public:
	trace_dyn_writer(void *rec, u32 start, u32 end) : base_(static_cast<char *>(rec)), off_(start), end_(end) {}

	/* A string field: the text, or "(null)", with its NUL. */
	void string(u32 &loc, const char *src)
	{
		if (!src)
			src = "(null)";
		u32 room = end_ - off_;
		u32 len = (u32)strnlen(src, room ? room - 1 : 0);
		if (room) {
			memcpy(base_ + off_, src, len);
			base_[off_ + len] = 0;
			len++;
		}
		put(loc, len);
	}
	/* A dynamic array of len bytes copied from src (none when src is null). */
	void bytes(u32 &loc, const void *src, u32 len)
	{
		if (len > end_ - off_)
			len = end_ - off_;
		if (src)
			memcpy(base_ + off_, src, len);
		else
			memset(base_ + off_, 0, len);
		put(loc, len);
	}

	/* An area of len bytes (cut like the others) that the caller fills itself: its start. */
	char *area(u32 &loc, u32 &len)
	{
		if (len > end_ - off_)
			len = end_ - off_;
		char *at = base_ + off_;
		put(loc, len);
		return at;
	}

private:
	void put(u32 &loc, u32 len)
	{
		loc = len << 16 | off_;
		off_ += len;
	}
	char *base_;
	u32 off_, end_;
};

/* The length a string field takes: its text and NUL, or "(null)" for none. */
inline u32 trace_dyn_strlen(const char *src) { return src ? (u32)strlen(src) + 1 : 7; }

/*
 * A class with dynamic fields (its record ends with char __data[0]): Size
 * gives the total length of their data from the tracepoint's arguments,
 * taken once before the single reservation, and Fill writes the fields,
 * the dynamic ones through the writer.
 */
template <auto Fill, auto Size> struct trace_event_raw_event_dyn;

template <typename Rec, typename... Args, void (*Fill)(Rec *, trace_dyn_writer &, Args...), u32 (*Size)(Args...)>
struct trace_event_raw_event_dyn<Fill, Size> {
	static void probe(void *data, Args... args)
	{
		const u32 len = (u32)sizeof(Rec) + Size(args...);
		auto fill = [&](void *rec) {
			trace_dyn_writer w(rec, (u32)__builtin_offsetof(Rec, __data), len);
			Fill(static_cast<Rec *>(rec), w, args...);
		};
		trace_event_record(static_cast<struct trace_event_file *>(data), len,
				   [](void *rec, void *f) { (*static_cast<decltype(fill) *>(f))(rec); }, &fill);
	}
};

/* The text of a record's string field (__get_str). */
template <typename Rec> inline const char *trace_event_str(const Rec *e, u32 loc)
{
	return reinterpret_cast<const char *>(e) + (loc & 0xffff);
}

/* The record of an event's class, as its output operation gets it. */
template <typename Rec> inline const Rec *trace_event_rec(const struct trace_entry *ent)
{
	return reinterpret_cast<const Rec *>(ent);
}

/*
 * A bitmask field (__get_bitmask) and a dynamic array of count elements of
 * el_size bytes (__print_array, braces and all) on a printed line. Both
 * go through the text helpers of the output code, written in place: the
 * NUL those end their text with is taken off again.
 */
inline void trace_seq_unterminate(struct trace_seq *s)
{
	if (s->seq.len && s->seq.len <= s->seq.size && !s->seq.buffer[s->seq.len - 1])
		s->seq.len--;
}
template <typename Rec> inline void trace_event_put_bitmask(struct trace_seq *s, const Rec *e, u32 loc)
{
	trace_print_bitmask_seq(s, reinterpret_cast<char *>(const_cast<Rec *>(e)) + (loc & 0xffff), loc >> 16);
	trace_seq_unterminate(s);
}
template <typename Rec>
inline void trace_event_put_array(struct trace_seq *s, const Rec *e, u32 loc, int count, size_t el_size)
{
	/* Never more elements than the record holds. */
	if ((size_t)count * el_size > (loc >> 16))
		count = (int)((loc >> 16) / el_size);
	trace_print_array_seq(s, reinterpret_cast<const char *>(e) + (loc & 0xffff), count, el_size);
	trace_seq_unterminate(s);
}

/*
 * A value's name on a printed line (__print_symbolic): the name its table
 * gives it, else "0x" and the value in hexadecimal, written to buf. A
 * table pairs values with names, or lists names by value from 0.
 */
struct trace_symbol {
	unsigned long value;
	const char *name;
};
using trace_symbol_buf = char[24];

template <size_t N>
inline const char *trace_symbol_name(unsigned long v, const trace_symbol (&table)[N], trace_symbol_buf &buf)
{
	for (const trace_symbol &s : table)
		if (s.value == v)
			return s.name;
	snprintf(buf, sizeof(buf), "0x%lx", v);
	return buf;
}
template <size_t N>
inline const char *trace_symbol_name(unsigned long v, const char *const (&names)[N], trace_symbol_buf &buf)
{
	if (v < N)
		return names[v];
	snprintf(buf, sizeof(buf), "0x%lx", v);
	return buf;
}

/*
 * A flags word on a printed line (__print_flags with the delimiter "|"):
 * the names of the table's masks it holds, in table order, then what no
 * name covers in hexadecimal; nothing for 0.
 */
template <size_t N>
inline void trace_event_put_flags(struct trace_seq *s, unsigned long flags, const struct trace_print_flags (&names)[N])
{
	bool first = true;
	for (const auto &f : names) {
		if (!flags)
			break;
		if ((flags & f.mask) != f.mask)
			continue;
		trace_seq_printf(s, "%s%s", first ? "" : "|", f.name);
		first = false;
		flags &= ~f.mask;
	}
	if (flags)
		trace_seq_printf(s, "%s0x%lx", first ? "" : "|", flags);
}

/* One field of a class's record, for the "format" files and the filters. */
#define TRACE_FIELD(rec, type, member, is_signed)                                              \
	{ type, #member, (int)__builtin_offsetof(struct rec, member),                          \
	  (int)sizeof(((struct rec *)nullptr)->member), is_signed, FILTER_OTHER, {} }

/* A dynamic field: its word __data_loc_<name>, declared as "__data_loc <type>[]". */
#define TRACE_FIELD_DYN(rec, type, name, is_signed)                                             \
	{ "__data_loc " type "[]", #name, (int)__builtin_offsetof(struct rec, __data_loc_##name), 4,  \
	  is_signed, FILTER_OTHER, {} }

/*
 * Class `cls` of trace system `sys`: its probes, its field definition
 * from cls_fields and its object event_class_<cls>. The second form is
 * for a class with dynamic fields (its fill and size functions).
 */
#define __TRACE_EVENT_CLASS(sys, cls, raw)                                                      \
	constexpr auto &trace_event_raw_event_##cls = raw::probe;                              \
	constexpr auto &perf_trace_##cls = trace_event_perf_probe<&raw::probe>::perf;          \
	int trace_event_define_fields_##cls(struct trace_event_call *call); \
	int trace_event_define_fields_##cls(struct trace_event_call *call)                     \
	{                                                                                      \
		return trace_event_define_field_table(call, cls##_fields, (int)ARRAY_SIZE(cls##_fields)); \
	}                                                                                      \
	struct trace_event_class event_class_##cls = {                                         \
		.system = sys,                                                                 \
		.probe = reinterpret_cast<void *>(trace_event_raw_event_##cls),                \
		.perf_probe = reinterpret_cast<void *>(perf_trace_##cls),                      \
		.reg = trace_event_reg,                                                        \
		.define_fields = trace_event_define_fields_##cls,                              \
		.get_fields = nullptr,                                                         \
		.fields = LIST_HEAD_INIT(event_class_##cls.fields),                            \
		.raw_init = trace_event_raw_init,                                              \
	}
#define TRACE_EVENT_CLASS(sys, cls)                                                             \
	using trace_event_probes_##cls = trace_event_raw_event<fill_##cls>;                    \
	__TRACE_EVENT_CLASS(sys, cls, trace_event_probes_##cls)
#define TRACE_EVENT_CLASS_DYN(sys, cls)                                                         \
	using trace_event_probes_##cls = trace_event_raw_event_dyn<fill_##cls, size_##cls>;    \
	__TRACE_EVENT_CLASS(sys, cls, trace_event_probes_##cls)

/*
 * Event `event` of class `cls`: its object event_<event>, bound to
 * __tracepoint_<event>, and its entry in the start-up table of events.
 */
#define TRACE_EVENT_DEFINE(event, cls)                                                          \
	struct trace_event_call event_##event = {                                              \
		.class_ = &event_class_##cls,                                                  \
		.tp = &__tracepoint_##event,                                                   \
		.print_fmt = print_fmt_##cls,                                                  \
		.flags = TRACE_EVENT_FL_TRACEPOINT,                                            \
		.output = output_##cls,                                                        \
	};                                                                                     \
	[[gnu::used, gnu::section("_ftrace_events")]] struct trace_event_call *__event_##event = &event_##event

/*
 * Enumerators a system's print formats name, with their values: the
 * tracing core writes the values in place of the names at start-up.
 */
template <size_t N> struct trace_enum_ptrs {
	struct trace_enum_map *map[N];
};
template <size_t N> constexpr trace_enum_ptrs<N> trace_enum_ptrs_of(struct trace_enum_map (&maps)[N])
{
	trace_enum_ptrs<N> p = {};
	for (size_t i = 0; i < N; i++)
		p.map[i] = &maps[i];
	return p;
}
#define TRACE_ENUM_MAPS(maps)                                                                    \
	[[gnu::used, gnu::section("_ftrace_enum_map")]] constinit trace_enum_ptrs<ARRAY_SIZE(maps)> \
		__enum_ptrs_##maps = trace_enum_ptrs_of(maps)
