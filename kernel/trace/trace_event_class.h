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
 *	TRACE_EVENT_DEFINE("system", foo, foo);  // event foo of class foo
 *
 * and the generated probe reserves the record (in the ring buffer of each
 * trace instance that enables the event, or on the stack for a perf user),
 * has the class's fill write it and commits it. The events stand in a
 * table of their own that the tracing core registers at start-up.
 */
#pragma once
#include "trace.h"
#include <varno/compiler.h>

template <auto Fill> struct trace_event_class;

template <typename Rec, typename... Args, void (*Fill)(Rec *, Args...)>
struct trace_event_class<Fill> {
	static void probe(void *data, Args... args)
	{
		auto fill = [&](void *rec) { Fill(static_cast<Rec *>(rec), args...); };
		trace_event_record(static_cast<struct trace_event_file *>(data), sizeof(Rec),
				   [](void *rec, void *f) { (*static_cast<decltype(fill) *>(f))(rec); }, &fill);
	}
};

/* The record of an event's class, as its output operation gets it. */
template <typename Rec> inline const Rec *trace_event_rec(const struct trace_entry *ent)
{
	return reinterpret_cast<const Rec *>(ent);
}

/* One field of a class's record, for the "format" files and the filters. */
#define TRACE_FIELD(rec, type, member, is_signed)                                              \
	{ type, #member, (int)__builtin_offsetof(struct rec, member),                          \
	  (int)sizeof(((struct rec *)nullptr)->member), is_signed, FILTER_OTHER, {} }

/*
 * Event `event` of class `cls` in trace system `sys`: its object
 * event_<event>, bound to __tracepoint_<event>, and its entry in the
 * start-up table of events.
 */
#define TRACE_EVENT_DEFINE(sys, event, cls)                                                     \
	struct trace_event_call event_##event = {                                              \
		.system = sys,                                                                 \
		.tp = &__tracepoint_##event,                                                   \
		.fields = cls##_fields,                                                        \
		.nr_fields = (int)ARRAY_SIZE(cls##_fields),                                    \
		.print_fmt = print_fmt_##cls,                                                  \
		.probe = reinterpret_cast<void *>(trace_event_class<fill_##cls>::probe),       \
		.output = output_##cls,                                                        \
	};                                                                                     \
	[[gnu::used, gnu::section("_ftrace_events")]] struct trace_event_call *__event_##event = &event_##event
