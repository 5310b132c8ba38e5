/*
 * Trace events of signals (system "signal"): each signal sent, with its
 * target and outcome, and each signal dequeued for delivery with its
 * action. The special information values carry no siginfo: none and the
 * forced one read as errno 0 and code 0, the kernel's own as code 128.
 */
#include "../trace_event_class.h"

#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/string.h>
#include <varno/trace_events_signal.h>

namespace {

const char SIGNAL[] = "signal";

void info_codes(struct siginfo *info, int *err, int *code)
{
	if (info == SEND_SIG_NOINFO || info == SEND_SIG_FORCED) {
		*err = 0;
		*code = 0;
	} else if (info == SEND_SIG_PRIV) {
		*err = 0;
		*code = SI_KERNEL;
	} else {
		*err = info->si_errno;
		*code = info->si_code;
	}
}

struct trace_event_raw_signal_generate {
	struct trace_entry ent;
	int sig;
	int errno_;
	int code;
	char comm[16];
	pid_t pid;
	int group;
	int result;
};
static_assert(sizeof(trace_event_raw_signal_generate) == 56);
static_assert(__builtin_offsetof(trace_event_raw_signal_generate, result) == 52);

void fill_signal_generate(trace_event_raw_signal_generate *e, int sig, struct siginfo *info,
			  struct task_struct *task, int group, int result)
{
	e->sig = sig;
	info_codes(info, &e->errno_, &e->code);
	memcpy(e->comm, task->comm, sizeof(e->comm));
	e->pid = task->pid;
	e->group = group;
	e->result = result;
}
void output_signal_generate(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_signal_generate>(ent);
	trace_seq_printf(s, "sig=%d errno=%d code=%d comm=%s pid=%d grp=%d res=%d\n", e->sig, e->errno_, e->code,
			 e->comm, e->pid, e->group, e->result);
}
/* The record's errno member is named for the format file, which calls it errno. */
const struct ftrace_event_field signal_generate_fields[] = {
	TRACE_FIELD(trace_event_raw_signal_generate, "int", sig, 1),
	{ "int", "errno", (int)__builtin_offsetof(trace_event_raw_signal_generate, errno_), 4, 1, FILTER_OTHER, {} },
	TRACE_FIELD(trace_event_raw_signal_generate, "int", code, 1),
	TRACE_FIELD(trace_event_raw_signal_generate, "char[16]", comm, 1),
	TRACE_FIELD(trace_event_raw_signal_generate, "pid_t", pid, 1),
	TRACE_FIELD(trace_event_raw_signal_generate, "int", group, 1),
	TRACE_FIELD(trace_event_raw_signal_generate, "int", result, 1),
};
const char print_fmt_signal_generate[] = "\"sig=%d errno=%d code=%d comm=%s pid=%d grp=%d res=%d\", REC->sig, "
					 "REC->errno, REC->code, REC->comm, REC->pid, REC->group, REC->result";

struct trace_event_raw_signal_deliver {
	struct trace_entry ent;
	int sig;
	int errno_;
	int code;
	unsigned long sa_handler;
	unsigned long sa_flags;
};
static_assert(sizeof(trace_event_raw_signal_deliver) == 48);
static_assert(__builtin_offsetof(trace_event_raw_signal_deliver, sa_handler) == 32);

void fill_signal_deliver(trace_event_raw_signal_deliver *e, int sig, struct siginfo *info, struct k_sigaction *ka)
{
	e->sig = sig;
	info_codes(info, &e->errno_, &e->code);
	e->sa_handler = (unsigned long)ka->sa.sa_handler;
	e->sa_flags = ka->sa.sa_flags;
}
void output_signal_deliver(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_signal_deliver>(ent);
	trace_seq_printf(s, "sig=%d errno=%d code=%d sa_handler=%lx sa_flags=%lx\n", e->sig, e->errno_, e->code,
			 e->sa_handler, e->sa_flags);
}
const struct ftrace_event_field signal_deliver_fields[] = {
	TRACE_FIELD(trace_event_raw_signal_deliver, "int", sig, 1),
	{ "int", "errno", (int)__builtin_offsetof(trace_event_raw_signal_deliver, errno_), 4, 1, FILTER_OTHER, {} },
	TRACE_FIELD(trace_event_raw_signal_deliver, "int", code, 1),
	TRACE_FIELD(trace_event_raw_signal_deliver, "unsigned long", sa_handler, 0),
	TRACE_FIELD(trace_event_raw_signal_deliver, "unsigned long", sa_flags, 0),
};
const char print_fmt_signal_deliver[] = "\"sig=%d errno=%d code=%d sa_handler=%lx sa_flags=%lx\", REC->sig, "
					"REC->errno, REC->code, REC->sa_handler, REC->sa_flags";

} // namespace

TRACE_EVENT_CLASS(SIGNAL, signal_generate);
TRACE_EVENT_DEFINE(signal_generate, signal_generate);
TRACE_EVENT_CLASS(SIGNAL, signal_deliver);
TRACE_EVENT_DEFINE(signal_deliver, signal_deliver);
