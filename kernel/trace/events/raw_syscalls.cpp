/*
 * Trace events of the system-call entry and exit (system "raw_syscalls"):
 * every call's number with its six argument registers, and its result.
 */
#include "../trace_event_class.h"

#include <varno/sched.h>
#include <varno/trace_syscalls.h>
#include <asm/ptrace.h>
#include <asm/syscall.h>

namespace {

const char RAW_SYSCALLS[] = "raw_syscalls";

struct trace_event_raw_sys_enter {
	struct trace_entry ent;
	long id;
	unsigned long args[6];
};
static_assert(sizeof(trace_event_raw_sys_enter) == 72);

void fill_sys_enter(trace_event_raw_sys_enter *e, struct pt_regs *regs, long id)
{
	e->id = id;
	syscall_get_arguments(current, regs, 6, e->args);
}
void output_sys_enter(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_sys_enter>(ent);
	trace_seq_printf(s, "NR %ld (%lx, %lx, %lx, %lx, %lx, %lx)\n", e->id, e->args[0], e->args[1], e->args[2],
			 e->args[3], e->args[4], e->args[5]);
}
const struct ftrace_event_field sys_enter_fields[] = {
	TRACE_FIELD(trace_event_raw_sys_enter, "long", id, 1),
	TRACE_FIELD(trace_event_raw_sys_enter, "unsigned long[6]", args, 0),
};
const char print_fmt_sys_enter[] = "\"NR %ld (%lx, %lx, %lx, %lx, %lx, %lx)\", REC->id, REC->args[0], REC->args[1], "
				   "REC->args[2], REC->args[3], REC->args[4], REC->args[5]";

struct trace_event_raw_sys_exit {
	struct trace_entry ent;
	long id;
	long ret;
};
static_assert(sizeof(trace_event_raw_sys_exit) == 32);

void fill_sys_exit(trace_event_raw_sys_exit *e, struct pt_regs *regs, long ret)
{
	e->id = (long)(int)regs->orig_ax;
	e->ret = ret;
}
void output_sys_exit(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_sys_exit>(ent);
	trace_seq_printf(s, "NR %ld = %ld\n", e->id, e->ret);
}
const struct ftrace_event_field sys_exit_fields[] = {
	TRACE_FIELD(trace_event_raw_sys_exit, "long", id, 1),
	TRACE_FIELD(trace_event_raw_sys_exit, "long", ret, 1),
};
const char print_fmt_sys_exit[] = "\"NR %ld = %ld\", REC->id, REC->ret";

} // namespace

TRACE_EVENT_CLASS(RAW_SYSCALLS, sys_enter);
TRACE_EVENT_DEFINE(sys_enter, sys_enter);
TRACE_EVENT_CLASS(RAW_SYSCALLS, sys_exit);
TRACE_EVENT_DEFINE(sys_exit, sys_exit);
