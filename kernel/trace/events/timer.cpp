/*
 * Trace events of the timers (system "timer"): wheel timers in jiffies,
 * high-resolution timers in nanoseconds, interval timers in CPU-time
 * units, and the tick stopped on an idle processor.
 */
#include "../trace_event_class.h"

#include <varno/hrtimer.h>
#include <varno/jiffies.h>
#include <varno/pid.h>
#include <varno/sprintf.h>
#include <varno/time.h>
#include <varno/timer_types.h>
#include <uapi/varno/itimer.h>
#include <varno/trace_events_timer.h>

namespace {

const char TIMER[] = "timer";

/* ---- the timer wheel ---- */

struct trace_event_raw_timer_class {
	struct trace_entry ent;
	void *timer;
};
static_assert(sizeof(trace_event_raw_timer_class) == 24);

void fill_timer_class(trace_event_raw_timer_class *e, struct timer_list *timer) { e->timer = timer; }
void output_timer_class(struct trace_seq *s, struct trace_entry *ent)
{
	trace_seq_printf(s, "timer=%p\n", trace_event_rec<trace_event_raw_timer_class>(ent)->timer);
}
const struct ftrace_event_field timer_class_fields[] = { TRACE_FIELD(trace_event_raw_timer_class, "void *", timer, 0) };
const char print_fmt_timer_class[] = "\"timer=%p\", REC->timer";

struct trace_event_raw_timer_start {
	struct trace_entry ent;
	void *timer;
	void *function;
	unsigned long expires;
	unsigned long now;
	unsigned int flags;
};
static_assert(sizeof(trace_event_raw_timer_start) == 56);

void fill_timer_start(trace_event_raw_timer_start *e, struct timer_list *timer, unsigned long expires,
		      unsigned int flags)
{
	e->timer = timer;
	e->function = reinterpret_cast<void *>(timer->function);
	e->expires = expires;
	e->now = jiffies;
	e->flags = flags;
}
void output_timer_start(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_timer_start>(ent);
	trace_seq_printf(s, "timer=%p function=%pf expires=%lu [timeout=%ld] flags=0x%08x\n", e->timer, e->function,
			 e->expires, (long)e->expires - (long)e->now, e->flags);
}
const struct ftrace_event_field timer_start_fields[] = {
	TRACE_FIELD(trace_event_raw_timer_start, "void *", timer, 0),
	TRACE_FIELD(trace_event_raw_timer_start, "void *", function, 0),
	TRACE_FIELD(trace_event_raw_timer_start, "unsigned long", expires, 0),
	TRACE_FIELD(trace_event_raw_timer_start, "unsigned long", now, 0),
	TRACE_FIELD(trace_event_raw_timer_start, "unsigned int", flags, 0),
};
const char print_fmt_timer_start[] = "\"timer=%p function=%pf expires=%lu [timeout=%ld] flags=0x%08x\", REC->timer, "
				     "REC->function, REC->expires, (long)REC->expires - REC->now, REC->flags";

struct trace_event_raw_timer_expire_entry {
	struct trace_entry ent;
	void *timer;
	unsigned long now;
	void *function;
};
static_assert(sizeof(trace_event_raw_timer_expire_entry) == 40);

void fill_timer_expire_entry(trace_event_raw_timer_expire_entry *e, struct timer_list *timer)
{
	e->timer = timer;
	e->now = jiffies;
	e->function = reinterpret_cast<void *>(timer->function);
}
void output_timer_expire_entry(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_timer_expire_entry>(ent);
	trace_seq_printf(s, "timer=%p function=%pf now=%lu\n", e->timer, e->function, e->now);
}
const struct ftrace_event_field timer_expire_entry_fields[] = {
	TRACE_FIELD(trace_event_raw_timer_expire_entry, "void *", timer, 0),
	TRACE_FIELD(trace_event_raw_timer_expire_entry, "unsigned long", now, 0),
	TRACE_FIELD(trace_event_raw_timer_expire_entry, "void *", function, 0),
};
const char print_fmt_timer_expire_entry[] = "\"timer=%p function=%pf now=%lu\", REC->timer, REC->function,REC->now";

/* ---- high-resolution timers ---- */

struct trace_event_raw_hrtimer_init {
	struct trace_entry ent;
	void *hrtimer;
	clockid_t clockid;
	enum hrtimer_mode mode;
};
static_assert(sizeof(trace_event_raw_hrtimer_init) == 32);

void fill_hrtimer_init(trace_event_raw_hrtimer_init *e, struct hrtimer *hrtimer, clockid_t clockid,
		       enum hrtimer_mode mode)
{
	e->hrtimer = hrtimer;
	e->clockid = clockid;
	e->mode = mode;
}
void output_hrtimer_init(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_hrtimer_init>(ent);
	trace_seq_printf(s, "hrtimer=%p clockid=%s mode=%s\n", e->hrtimer,
			 e->clockid == 0 ? "CLOCK_REALTIME" : "CLOCK_MONOTONIC",
			 e->mode == HRTIMER_MODE_ABS ? "HRTIMER_MODE_ABS" : "HRTIMER_MODE_REL");
}
const struct ftrace_event_field hrtimer_init_fields[] = {
	TRACE_FIELD(trace_event_raw_hrtimer_init, "void *", hrtimer, 0),
	TRACE_FIELD(trace_event_raw_hrtimer_init, "clockid_t", clockid, 1),
	TRACE_FIELD(trace_event_raw_hrtimer_init, "enum hrtimer_mode", mode, 0),
};
const char print_fmt_hrtimer_init[] =
	"\"hrtimer=%p clockid=%s mode=%s\", REC->hrtimer, REC->clockid == 0 ? \"CLOCK_REALTIME\" : "
	"\"CLOCK_MONOTONIC\", REC->mode == HRTIMER_MODE_ABS ? \"HRTIMER_MODE_ABS\" : \"HRTIMER_MODE_REL\"";

struct trace_event_raw_hrtimer_start {
	struct trace_entry ent;
	void *hrtimer;
	void *function;
	s64 expires;
	s64 softexpires;
};
static_assert(sizeof(trace_event_raw_hrtimer_start) == 48);

void fill_hrtimer_start(trace_event_raw_hrtimer_start *e, struct hrtimer *hrtimer)
{
	e->hrtimer = hrtimer;
	e->function = reinterpret_cast<void *>(hrtimer->function);
	e->expires = hrtimer_get_expires(hrtimer);
	e->softexpires = hrtimer_get_softexpires(hrtimer);
}
void output_hrtimer_start(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_hrtimer_start>(ent);
	trace_seq_printf(s, "hrtimer=%p function=%pf expires=%llu softexpires=%llu\n", e->hrtimer, e->function,
			 (unsigned long long)e->expires, (unsigned long long)e->softexpires);
}
const struct ftrace_event_field hrtimer_start_fields[] = {
	TRACE_FIELD(trace_event_raw_hrtimer_start, "void *", hrtimer, 0),
	TRACE_FIELD(trace_event_raw_hrtimer_start, "void *", function, 0),
	TRACE_FIELD(trace_event_raw_hrtimer_start, "s64", expires, 1),
	TRACE_FIELD(trace_event_raw_hrtimer_start, "s64", softexpires, 1),
};
const char print_fmt_hrtimer_start[] =
	"\"hrtimer=%p function=%pf expires=%llu softexpires=%llu\", REC->hrtimer, REC->function, (unsigned long "
	"long)(((ktime_t) { .tv64 = REC->expires }).tv64), (unsigned long long)(((ktime_t) { .tv64 = "
	"REC->softexpires }).tv64)";

struct trace_event_raw_hrtimer_expire_entry {
	struct trace_entry ent;
	void *hrtimer;
	s64 now;
	void *function;
};
static_assert(sizeof(trace_event_raw_hrtimer_expire_entry) == 40);

void fill_hrtimer_expire_entry(trace_event_raw_hrtimer_expire_entry *e, struct hrtimer *hrtimer, ktime_t *now)
{
	e->hrtimer = hrtimer;
	e->now = *now;
	e->function = reinterpret_cast<void *>(hrtimer->function);
}
void output_hrtimer_expire_entry(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_hrtimer_expire_entry>(ent);
	trace_seq_printf(s, "hrtimer=%p function=%pf now=%llu\n", e->hrtimer, e->function, (unsigned long long)e->now);
}
const struct ftrace_event_field hrtimer_expire_entry_fields[] = {
	TRACE_FIELD(trace_event_raw_hrtimer_expire_entry, "void *", hrtimer, 0),
	TRACE_FIELD(trace_event_raw_hrtimer_expire_entry, "s64", now, 1),
	TRACE_FIELD(trace_event_raw_hrtimer_expire_entry, "void *", function, 0),
};
const char print_fmt_hrtimer_expire_entry[] =
	"\"hrtimer=%p function=%pf now=%llu\", REC->hrtimer, REC->function, (unsigned long long)(((ktime_t) { .tv64 "
	"= REC->now }).tv64)";

struct trace_event_raw_hrtimer_class {
	struct trace_entry ent;
	void *hrtimer;
};
static_assert(sizeof(trace_event_raw_hrtimer_class) == 24);

void fill_hrtimer_class(trace_event_raw_hrtimer_class *e, struct hrtimer *hrtimer) { e->hrtimer = hrtimer; }
void output_hrtimer_class(struct trace_seq *s, struct trace_entry *ent)
{
	trace_seq_printf(s, "hrtimer=%p\n", trace_event_rec<trace_event_raw_hrtimer_class>(ent)->hrtimer);
}
const struct ftrace_event_field hrtimer_class_fields[] = {
	TRACE_FIELD(trace_event_raw_hrtimer_class, "void *", hrtimer, 0),
};
const char print_fmt_hrtimer_class[] = "\"hrtimer=%p\", REC->hrtimer";

/* ---- interval timers ---- */

struct trace_event_raw_itimer_state {
	struct trace_entry ent;
	int which;
	cputime_t expires;
	long value_sec;
	long value_usec;
	long interval_sec;
	long interval_usec;
};
static_assert(sizeof(trace_event_raw_itimer_state) == 64);

void fill_itimer_state(trace_event_raw_itimer_state *e, int which, const struct itimerval *value, cputime_t expires)
{
	e->which = which;
	e->expires = expires;
	e->value_sec = value->it_value.tv_sec;
	e->value_usec = value->it_value.tv_usec;
	e->interval_sec = value->it_interval.tv_sec;
	e->interval_usec = value->it_interval.tv_usec;
}
void output_itimer_state(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_itimer_state>(ent);
	trace_seq_printf(s, "which=%d expires=%llu it_value=%ld.%ld it_interval=%ld.%ld\n", e->which,
			 (unsigned long long)e->expires, e->value_sec, e->value_usec, e->interval_sec, e->interval_usec);
}
const struct ftrace_event_field itimer_state_fields[] = {
	TRACE_FIELD(trace_event_raw_itimer_state, "int", which, 1),
	TRACE_FIELD(trace_event_raw_itimer_state, "cputime_t", expires, 0),
	TRACE_FIELD(trace_event_raw_itimer_state, "long", value_sec, 1),
	TRACE_FIELD(trace_event_raw_itimer_state, "long", value_usec, 1),
	TRACE_FIELD(trace_event_raw_itimer_state, "long", interval_sec, 1),
	TRACE_FIELD(trace_event_raw_itimer_state, "long", interval_usec, 1),
};
const char print_fmt_itimer_state[] =
	"\"which=%d expires=%llu it_value=%ld.%ld it_interval=%ld.%ld\", REC->which, (unsigned long long)REC->expires, "
	"REC->value_sec, REC->value_usec, REC->interval_sec, REC->interval_usec";

struct trace_event_raw_itimer_expire {
	struct trace_entry ent;
	int which;
	pid_t pid;
	cputime_t now;
};
static_assert(sizeof(trace_event_raw_itimer_expire) == 32);

void fill_itimer_expire(trace_event_raw_itimer_expire *e, int which, struct pid *pid, cputime_t now)
{
	e->which = which;
	e->pid = pid ? pid->numbers[0].nr : 0;
	e->now = now;
}
void output_itimer_expire(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_itimer_expire>(ent);
	trace_seq_printf(s, "which=%d pid=%d now=%llu\n", e->which, (int)e->pid, (unsigned long long)e->now);
}
const struct ftrace_event_field itimer_expire_fields[] = {
	TRACE_FIELD(trace_event_raw_itimer_expire, "int", which, 1),
	TRACE_FIELD(trace_event_raw_itimer_expire, "pid_t", pid, 1),
	TRACE_FIELD(trace_event_raw_itimer_expire, "cputime_t", now, 0),
};
const char print_fmt_itimer_expire[] =
	"\"which=%d pid=%d now=%llu\", REC->which, (int) REC->pid, (unsigned long long)REC->now";

/* ---- the tick ---- */

struct trace_event_raw_tick_stop {
	struct trace_entry ent;
	int success;
	int dependency;
};
static_assert(sizeof(trace_event_raw_tick_stop) == 24);

void fill_tick_stop(trace_event_raw_tick_stop *e, int success, int dependency)
{
	e->success = success;
	e->dependency = dependency;
}
void output_tick_stop(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_tick_stop>(ent);
	static const trace_symbol deps[] = {
		{ 0, "NONE" }, { 1, "POSIX_TIMER" }, { 2, "PERF_EVENTS" }, { 4, "SCHED" }, { 8, "CLOCK_UNSTABLE" },
	};
	trace_symbol_buf other;
	trace_seq_printf(s, "success=%d dependency=%s\n", e->success,
			 trace_symbol_name((unsigned long)e->dependency, deps, other));
}
const struct ftrace_event_field tick_stop_fields[] = {
	TRACE_FIELD(trace_event_raw_tick_stop, "int", success, 1),
	TRACE_FIELD(trace_event_raw_tick_stop, "int", dependency, 1),
};
/* Writable: the enumeration map below puts the bit numbers in place of their names. */
char print_fmt_tick_stop[] =
	"\"success=%d dependency=%s\", REC->success, __print_symbolic(REC->dependency, { 0, \"NONE\" }, { (1 << "
	"TICK_DEP_BIT_POSIX_TIMER), \"POSIX_TIMER\" }, { (1 << TICK_DEP_BIT_PERF_EVENTS), \"PERF_EVENTS\" }, { (1 << "
	"TICK_DEP_BIT_SCHED), \"SCHED\" }, { (1 << TICK_DEP_BIT_CLOCK_UNSTABLE), \"CLOCK_UNSTABLE\" })";

/* The tick's dependencies as the "format" file shows them. */
struct trace_enum_map tick_dep_maps[] = {
	{ TIMER, "TICK_DEP_MASK_NONE", 0 },	     { TIMER, "TICK_DEP_BIT_POSIX_TIMER", 0 },
	{ TIMER, "TICK_DEP_MASK_POSIX_TIMER", 1 },   { TIMER, "TICK_DEP_BIT_PERF_EVENTS", 1 },
	{ TIMER, "TICK_DEP_MASK_PERF_EVENTS", 2 },   { TIMER, "TICK_DEP_BIT_SCHED", 2 },
	{ TIMER, "TICK_DEP_MASK_SCHED", 4 },	     { TIMER, "TICK_DEP_BIT_CLOCK_UNSTABLE", 3 },
	{ TIMER, "TICK_DEP_MASK_CLOCK_UNSTABLE", 8 },
};

} // namespace

TRACE_EVENT_CLASS(TIMER, timer_class);
TRACE_EVENT_DEFINE(timer_init, timer_class);
TRACE_EVENT_CLASS(TIMER, timer_start);
TRACE_EVENT_DEFINE(timer_start, timer_start);
TRACE_EVENT_CLASS(TIMER, timer_expire_entry);
TRACE_EVENT_DEFINE(timer_expire_entry, timer_expire_entry);
TRACE_EVENT_DEFINE(timer_expire_exit, timer_class);
TRACE_EVENT_DEFINE(timer_cancel, timer_class);
TRACE_EVENT_CLASS(TIMER, hrtimer_init);
TRACE_EVENT_DEFINE(hrtimer_init, hrtimer_init);
TRACE_EVENT_CLASS(TIMER, hrtimer_start);
TRACE_EVENT_DEFINE(hrtimer_start, hrtimer_start);
TRACE_EVENT_CLASS(TIMER, hrtimer_expire_entry);
TRACE_EVENT_DEFINE(hrtimer_expire_entry, hrtimer_expire_entry);
TRACE_EVENT_CLASS(TIMER, hrtimer_class);
TRACE_EVENT_DEFINE(hrtimer_expire_exit, hrtimer_class);
TRACE_EVENT_DEFINE(hrtimer_cancel, hrtimer_class);
TRACE_EVENT_CLASS(TIMER, itimer_state);
TRACE_EVENT_DEFINE(itimer_state, itimer_state);
TRACE_EVENT_CLASS(TIMER, itimer_expire);
TRACE_EVENT_DEFINE(itimer_expire, itimer_expire);
TRACE_EVENT_CLASS(TIMER, tick_stop);
TRACE_EVENT_DEFINE(tick_stop, tick_stop);

TRACE_ENUM_MAPS(tick_dep_maps);
