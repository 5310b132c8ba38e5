/*
 * Trace events: records with a described layout, written by probes on
 * tracepoints. Every trace array has an "events" directory with one
 * directory per system and one per event ("enable", "id", "filter",
 * "trigger", "format"), the system and all-events "enable" switches, the
 * systems' "filter" files, "header_page" and "header_event"; the top level
 * also lists "available_events" and takes selections through "set_event"
 * (and the "trace_event=" boot option). While any event is on, the
 * command-line recorder saves the names of the tasks the scheduler
 * switches between. A registered event has an output type (its ID, in
 * trace_output.cpp) and its fields defined into a list from its table.
 *
 * The events here are the scheduler's: sched_switch, sched_wakeup,
 * sched_wakeup_new, sched_process_fork and sched_process_exit.
 */
#include "trace.h"
#include <varno/export.h>
#include <varno/ftrace.h>
#include <varno/kallsyms.h>
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/libfs.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/rw.h>
#include <varno/rwsem.h>
#include <varno/rculist.h>
#include <varno/ctype.h>
#include <varno/tracing.h>
#include <varno/percpu.h>
#include <varno/smp.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/err.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/trace_events_rcu.h>
#include <varno/trace_events_sched.h>
#include <varno/perf_event.h>
#include <varno/notifier.h>
#include <varno/module.h>
#include <varno/bpf.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <varno/tracefs.h>
#include <varno/uaccess.h>

constinit LIST_HEAD(ftrace_common_fields);
constinit LIST_HEAD(ftrace_generic_fields);

DEFINE_TRACE(sched_switch);
DEFINE_TRACE(sched_wakeup);
DEFINE_TRACE(sched_wakeup_new);
DEFINE_TRACE(sched_migrate_task);
DEFINE_TRACE(sched_process_exit);
DEFINE_TRACE(sched_process_fork);
DEFINE_TRACE(rcu_utilization);

constinit DEFINE_MUTEX(event_mutex);

/* The start-up table of the image's events (the linker script's). */
extern "C" struct trace_event_call *__start_ftrace_events[], *__stop_ftrace_events[];
extern "C" struct trace_enum_map *__start_ftrace_enum_maps[], *__stop_ftrace_enum_maps[];

const char *trace_event_name(const struct trace_event_call *call) { return call->name ? call->name : call->tp->name; }

DEFINE_PER_CPU(struct perf_trace_site, perf_trace_site);
EXPORT_SYMBOL_GPL(perf_trace_site);

namespace {

/* Every registered event, in registration order. */
constinit LIST_HEAD(ftrace_events);

/* The system directories of every trace array, and the systems they share. */
constinit LIST_HEAD(subsystem_dirs);
constinit LIST_HEAD(event_subsystems);

constinit struct kmem_cache *field_cachep;
constinit struct kmem_cache *file_cachep;

/* --- the scheduler's events --- */

constexpr long TASK_REPORT_MAX = 4096;

struct sched_switch_entry {
	struct trace_entry ent;
	char prev_comm[TASK_COMM_LEN];
	pid_t prev_pid;
	int prev_prio;
	long prev_state;
	char next_comm[TASK_COMM_LEN];
	pid_t next_pid;
	int next_prio;
};
static_assert(sizeof(struct sched_switch_entry) == 72);

struct sched_wakeup_entry {
	struct trace_entry ent;
	char comm[TASK_COMM_LEN];
	pid_t pid;
	int prio;
	int success;
	int target_cpu;
};
static_assert(sizeof(struct sched_wakeup_entry) == 48);

struct sched_process_entry {
	struct trace_entry ent;
	char comm[TASK_COMM_LEN];
	pid_t pid;
	int prio;
};
static_assert(sizeof(struct sched_process_entry) == 40);

/* The texts are literals of the RCU code: the record keeps the pointer. */
struct rcu_utilization_entry {
	struct trace_entry ent;
	const char *s;
};
static_assert(sizeof(struct rcu_utilization_entry) == 24);

struct sched_fork_entry {
	struct trace_entry ent;
	char parent_comm[TASK_COMM_LEN];
	pid_t parent_pid;
	char child_comm[TASK_COMM_LEN];
	pid_t child_pid;
};
static_assert(sizeof(struct sched_fork_entry) == 56);

/* The task on this CPU is not among the array's traced PIDs. */
inline bool trace_event_ignore_this_pid(struct trace_event_file *file)
{
	return (READ_ONCE(file->flags) & EVENT_FILE_FL_PID_FILTER) &&
	       file->tr->trace_buffer.data[raw_smp_processor_id()].ignore_pid;
}

/*
 * The registers a perf sample of a trace event reports: those of the
 * firing site its perf probe noted, else the ones the caller gives (its
 * return address and frame).
 */
__always_inline void perf_trace_site_regs(struct pt_regs *regs, unsigned long ip, unsigned long frame)
{
	const struct perf_trace_site *site = this_cpu_ptr(&perf_trace_site);

	if (site->ip) {
		ip = site->ip;
		frame = site->frame;
	}
	regs->ip = ip;
	regs->cs = __KERNEL_CS;
	regs->flags = 0;
	regs->sp = regs->bp = frame;
}

/* The header of a record built on the stack for the performance events. */
__always_inline void perf_prepare_record(struct trace_event_file *file, void *rec, size_t size)
{
	struct trace_entry *ent = static_cast<struct trace_entry *>(rec);
	unsigned long irq_flags;

	memset(rec, 0, size);
	local_save_flags(irq_flags);
	tracing_generic_entry_update(ent, irq_flags, preempt_count());
	ent->type = (unsigned short)file->event_call->event.type;
}

/*
 * Hands a filled record to the event's program (if any), then, unless
 * the program answered 0, to the performance events, count times.
 */
/*
 * The event's program (if any) sees the record with a pointer to the
 * registers in place of the common fields, which perf then gets back:
 * whether it let the record through.
 */
__always_inline bool perf_trace_bpf_keeps(struct bpf_prog *prog, void *rec, struct pt_regs *regs)
{
	u64 common;

	static_assert(sizeof(struct trace_entry) >= sizeof(regs));
	memcpy(&common, rec, sizeof(common));
	memcpy(rec, &regs, sizeof(regs));
	unsigned int keep = trace_call_bpf(prog, rec);
	memcpy(rec, &common, sizeof(common));
	return keep;
}

/*
 * A record about another task (task, not the running one) has listeners
 * wherever that task's events are, so only the others can be told here
 * whether anyone takes them.
 */
__always_inline bool perf_trace_no_listener(struct trace_event_call *call, struct task_struct *task)
{
	return (!task || task == current) && !perf_trace_listens_here(call);
}

/* Whether a record is worth building: a program sees every one, and records about a task may have takers elsewhere. */
__always_inline bool perf_trace_may_take(struct trace_event_call *call, struct bpf_prog *prog, struct task_struct *task)
{
	return task || prog || perf_trace_listens_here(call);
}

__always_inline void perf_trace_run_bpf_submit(void *rec, size_t size, struct trace_event_call *call, u64 count,
					       struct task_struct *task)
{
	struct bpf_prog *prog = READ_ONCE(call->prog);
	struct pt_regs regs = {};

	perf_trace_site_regs(&regs, _RET_IP_, (unsigned long)__builtin_frame_address(0));
	if (prog && (!perf_trace_bpf_keeps(prog, rec, &regs) || perf_trace_no_listener(call, task)))
		return;
	/* The probe runs without preemption, as perf_tp_event() would have it. */
	int rctx = perf_swevent_get_recursion_context();
	if (rctx < 0)
		return;
	perf_tp_event_rctx(call->event.type, count, rec, (int)size, &regs, rctx, call->perf_events, task);
}

/*
 * Builds the record of a perf user's event on the stack and hands it to
 * the performance events; nothing is built when none of them (and no
 * program) can take it.
 */
template <typename Entry, typename Fill>
void perf_record_event(struct trace_event_file *file, Fill fill, struct task_struct *task)
{
	Entry e;

	if (!perf_trace_may_take(file->event_call, READ_ONCE(file->event_call->prog), task))
		return;
	perf_prepare_record(file, &e, sizeof(e));
	fill(&e);
	perf_trace_run_bpf_submit(&e, sizeof(e), file->event_call, 1, task);
}

/*
 * Reserves a record of the file's event, lets fill write it, runs the
 * file's triggers and commits it. Triggers that need no record run before
 * anything is reserved; a soft-disabled event stops there. When a trigger
 * needs the record, it is built (in the spare buffer if recording is off),
 * handed to the triggers and then committed or withdrawn; triggers that
 * act after the record run last.
 */
template <typename Entry, typename Fill>
void record_event(void *data, Fill fill, struct task_struct *task = nullptr)
{
	struct trace_event_file *file = static_cast<struct trace_event_file *>(data);
	struct trace_event_buffer fbuffer;
	Entry *e;

	if (READ_ONCE(file->flags) & EVENT_FILE_FL_PERF) {
		perf_record_event<Entry>(file, fill, task);
		return;
	}
	/* Not even for the triggers: they see the records the event would keep. */
	if (trace_trigger_soft_disabled(file))
		return;
	e = static_cast<Entry *>(trace_event_buffer_reserve(&fbuffer, file, sizeof(Entry)));
	if (!e)
		return;
	fill(e);
	trace_event_buffer_commit(&fbuffer);
}

template <typename Entry>
void fill_task(Entry *e, struct task_struct *p)
{
	memcpy(e->comm, p->comm, TASK_COMM_LEN);
	e->pid = p->pid;
	e->prio = p->prio;
}

void probe_sched_switch(void *data, bool preempt, struct task_struct *prev, struct task_struct *next)
{
	record_event<struct sched_switch_entry>(data, [&](struct sched_switch_entry *e) {
		memcpy(e->prev_comm, prev->comm, TASK_COMM_LEN);
		e->prev_pid = prev->pid;
		e->prev_prio = prev->prio;
		e->prev_state = preempt ? TASK_REPORT_MAX : prev->state;
		memcpy(e->next_comm, next->comm, TASK_COMM_LEN);
		e->next_pid = next->pid;
		e->next_prio = next->prio;
	});
}

void probe_sched_wakeup_template(void *data, struct task_struct *p)
{
	record_event<struct sched_wakeup_entry>(data, [&](struct sched_wakeup_entry *e) {
		fill_task(e, p);
		e->success = 1;
		e->target_cpu = (int)task_cpu(p);
	}, p);
}

void probe_sched_process_template(void *data, struct task_struct *p)
{
	record_event<struct sched_process_entry>(data, [&](struct sched_process_entry *e) { fill_task(e, p); });
}

void probe_sched_process_fork(void *data, struct task_struct *parent, struct task_struct *child)
{
	record_event<struct sched_fork_entry>(data, [&](struct sched_fork_entry *e) {
		memcpy(e->parent_comm, parent->comm, TASK_COMM_LEN);
		e->parent_pid = parent->pid;
		memcpy(e->child_comm, child->comm, TASK_COMM_LEN);
		e->child_pid = child->pid;
	});
}

void probe_rcu_utilization(void *data, const char *s)
{
	record_event<struct rcu_utilization_entry>(data, [&](struct rcu_utilization_entry *e) { e->s = s; });
}

void output_rcu_utilization(struct trace_seq *s, struct trace_entry *ent)
{
	trace_seq_printf(s, "%s\n", reinterpret_cast<struct rcu_utilization_entry *>(ent)->s);
}

const struct ftrace_event_field rcu_utilization_fields[] = {
	{ "const char *", "s", 16, 8, 0 },
};

/* The flag letters of a task state, "|" between them; the rest as hexadecimal. */
void print_task_state(struct trace_seq *s, long state)
{
	static const struct {
		long mask;
		const char *name;
	} flags[] = { { 1, "S" }, { 2, "D" }, { 4, "T" }, { 8, "t" }, { 16, "Z" }, { 32, "X" },
		      { 64, "x" }, { 128, "K" }, { 256, "W" }, { 512, "P" }, { 1024, "N" } };
	long rest = state & (TASK_REPORT_MAX - 1);
	bool first = true;

	if (!rest) {
		trace_seq_puts(s, "R");
		return;
	}
	for (const auto &f : flags) {
		if (!rest)
			break;
		if ((rest & f.mask) != f.mask)
			continue;
		rest &= ~f.mask;
		trace_seq_printf(s, "%s%s", first ? "" : "|", f.name);
		first = false;
	}
	if (rest)
		trace_seq_printf(s, "%s0x%lx", first ? "" : "|", rest);
}

void output_sched_switch(struct trace_seq *s, struct trace_entry *ent)
{
	struct sched_switch_entry *e = reinterpret_cast<struct sched_switch_entry *>(ent);

	trace_seq_printf(s, "prev_comm=%.16s prev_pid=%d prev_prio=%d prev_state=", e->prev_comm, e->prev_pid,
			 e->prev_prio);
	print_task_state(s, e->prev_state);
	trace_seq_printf(s, "%s ==> next_comm=%.16s next_pid=%d next_prio=%d\n",
			 (e->prev_state & TASK_REPORT_MAX) ? "+" : "", e->next_comm, e->next_pid, e->next_prio);
}

void output_sched_wakeup(struct trace_seq *s, struct trace_entry *ent)
{
	struct sched_wakeup_entry *e = reinterpret_cast<struct sched_wakeup_entry *>(ent);

	trace_seq_printf(s, "comm=%.16s pid=%d prio=%d target_cpu=%03d\n", e->comm, e->pid, e->prio, e->target_cpu);
}

void output_sched_process(struct trace_seq *s, struct trace_entry *ent)
{
	struct sched_process_entry *e = reinterpret_cast<struct sched_process_entry *>(ent);

	trace_seq_printf(s, "comm=%.16s pid=%d prio=%d\n", e->comm, e->pid, e->prio);
}

void output_sched_fork(struct trace_seq *s, struct trace_entry *ent)
{
	struct sched_fork_entry *e = reinterpret_cast<struct sched_fork_entry *>(ent);

	trace_seq_printf(s, "comm=%.16s pid=%d child_comm=%.16s child_pid=%d\n", e->parent_comm, e->parent_pid,
			 e->child_comm, e->child_pid);
}

const struct ftrace_event_field sched_switch_fields[] = {
	{ "char[16]", "prev_comm", 16, 16, 1 }, { "pid_t", "prev_pid", 32, 4, 1 },
	{ "int", "prev_prio", 36, 4, 1 },       { "long", "prev_state", 40, 8, 1 },
	{ "char[16]", "next_comm", 48, 16, 1 }, { "pid_t", "next_pid", 64, 4, 1 },
	{ "int", "next_prio", 68, 4, 1 },
};
const struct ftrace_event_field sched_wakeup_fields[] = {
	{ "char[16]", "comm", 16, 16, 1 }, { "pid_t", "pid", 32, 4, 1 },       { "int", "prio", 36, 4, 1 },
	{ "int", "success", 40, 4, 1 },    { "int", "target_cpu", 44, 4, 1 },
};
const struct ftrace_event_field sched_process_fields[] = {
	{ "char[16]", "comm", 16, 16, 1 }, { "pid_t", "pid", 32, 4, 1 }, { "int", "prio", 36, 4, 1 },
};
const struct ftrace_event_field sched_fork_fields[] = {
	{ "char[16]", "parent_comm", 16, 16, 1 }, { "pid_t", "parent_pid", 32, 4, 1 },
	{ "char[16]", "child_comm", 36, 16, 1 },  { "pid_t", "child_pid", 52, 4, 1 },
};

const char SCHED_SWITCH_FMT[] =
	"\"prev_comm=%s prev_pid=%d prev_prio=%d prev_state=%s%s ==> next_comm=%s next_pid=%d next_prio=%d\", "
	"REC->prev_comm, REC->prev_pid, REC->prev_prio, REC->prev_state & (4096-1) ? "
	"__print_flags(REC->prev_state & (4096-1), \"|\", { 1, \"S\"} , { 2, \"D\" }, { 4, \"T\" }, "
	"{ 8, \"t\" }, { 16, \"Z\" }, { 32, \"X\" }, { 64, \"x\" }, { 128, \"K\" }, { 256, \"W\" }, "
	"{ 512, \"P\" }, { 1024, \"N\" }) : \"R\", REC->prev_state & 4096 ? \"+\" : \"\", "
	"REC->next_comm, REC->next_pid, REC->next_prio";
const char SCHED_WAKEUP_FMT[] =
	"\"comm=%s pid=%d prio=%d target_cpu=%03d\", REC->comm, REC->pid, REC->prio, REC->target_cpu";
const char SCHED_PROCESS_FMT[] = "\"comm=%s pid=%d prio=%d\", REC->comm, REC->pid, REC->prio";
const char SCHED_FORK_FMT[] = "\"comm=%s pid=%d child_comm=%s child_pid=%d\", REC->parent_comm, "
			      "REC->parent_pid, REC->child_comm, REC->child_pid";

TRACE_EVENT_TABLE_CLASS(sched_switch, "sched", sched_switch_fields, probe_sched_switch);
TRACE_EVENT_TABLE_CLASS(sched_wakeup_template, "sched", sched_wakeup_fields, probe_sched_wakeup_template);
TRACE_EVENT_TABLE_CLASS(sched_process_template, "sched", sched_process_fields, probe_sched_process_template);
TRACE_EVENT_TABLE_CLASS(sched_process_fork, "sched", sched_fork_fields, probe_sched_process_fork);
TRACE_EVENT_TABLE_CLASS(rcu_utilization, "rcu", rcu_utilization_fields, probe_rcu_utilization);

#define SCHED_EVENT(tpname, cls, fmt, out)                                                         \
	{ .class_ = &event_class_##cls, .tp = &__tracepoint_##tpname, .print_fmt = fmt,             \
	  .flags = TRACE_EVENT_FL_TRACEPOINT, .output = out }

struct trace_event_call sched_events[] = {
	SCHED_EVENT(sched_switch, sched_switch, SCHED_SWITCH_FMT, output_sched_switch),
	SCHED_EVENT(sched_wakeup, sched_wakeup_template, SCHED_WAKEUP_FMT, output_sched_wakeup),
	SCHED_EVENT(sched_wakeup_new, sched_wakeup_template, SCHED_WAKEUP_FMT, output_sched_wakeup),
	SCHED_EVENT(sched_process_exit, sched_process_template, SCHED_PROCESS_FMT, output_sched_process),
	SCHED_EVENT(sched_process_fork, sched_process_fork, SCHED_FORK_FMT, output_sched_fork),
	SCHED_EVENT(rcu_utilization, rcu_utilization, "\"%s\", REC->s", output_rcu_utilization),
};

/* --- enabling --- */

int event_reg_locked(struct trace_event_file *file, bool on)
{
	struct trace_event_call *call = file->event_call;

	if (!call->class_->reg)
		return -EINVAL;
	return call->class_->reg(call, on ? TRACE_REG_REGISTER : TRACE_REG_UNREGISTER, file);
}

/*
 * Plain users switch the event on and off; soft-mode users (triggers)
 * keep its probe registered while they are attached and switch its
 * records through EVENT_FILE_FL_SOFT_DISABLED. A plain disable of an
 * event in soft mode only marks it soft-disabled.
 */
int __ftrace_event_enable_disable(struct trace_event_file *file, int enable, int soft_disable)
{
	lockdep_assert_held(&event_mutex);
	if (enable == 1) {
		if (!soft_disable) {
			event_file_clear(file, EVENT_FILE_FL_SOFT_DISABLED);
		} else {
			if (++file->sm_ref > 1)
				return 0;
			event_file_set(file, EVENT_FILE_FL_SOFT_MODE);
			/*
			 * Soft mode is when triggers may build records only to test
			 * them: staging pages for as long as it lasts. Keyed on the
			 * mode, which only this machine changes, not on the
			 * soft-disabled bit, which triggers flip behind its back.
			 */
			trace_buffered_event_enable();
		}
		if (file->flags & EVENT_FILE_FL_ENABLED)
			return 0;
		if (soft_disable)
			event_file_set(file, EVENT_FILE_FL_SOFT_DISABLED);
		if (file->tr->trace_flags & TRACE_ITER_RECORD_CMD) {
			tracing_start_cmdline_record();
			event_file_set(file, EVENT_FILE_FL_RECORDED_CMD);
		}
		int ret = event_reg_locked(file, true);
		if (ret) {
			if (file->flags & EVENT_FILE_FL_RECORDED_CMD) {
				tracing_stop_cmdline_record();
				event_file_clear(file, EVENT_FILE_FL_RECORDED_CMD);
			}
			pr_info("event trace: Could not enable event %s\n", trace_event_name(file->event_call));
			/* A soft-mode user that failed to attach holds nothing. */
			if (soft_disable && !--file->sm_ref) {
				event_file_clear(file, EVENT_FILE_FL_SOFT_MODE | EVENT_FILE_FL_SOFT_DISABLED);
				trace_buffered_event_disable();
			}
			return ret;
		}
		event_file_set(file, EVENT_FILE_FL_ENABLED);
		file->event_call->flags |= TRACE_EVENT_FL_WAS_ENABLED;
		return 0;
	}
	if (enable != 0)
		return 0;
	bool disable;
	if (soft_disable) {
		if (file->sm_ref <= 0 || --file->sm_ref > 0)
			return 0;
		disable = file->flags & EVENT_FILE_FL_SOFT_DISABLED;
		event_file_clear(file, EVENT_FILE_FL_SOFT_MODE);
		trace_buffered_event_disable();
	} else {
		disable = !(file->flags & EVENT_FILE_FL_SOFT_MODE);
	}
	if (disable && (file->flags & EVENT_FILE_FL_ENABLED)) {
		event_file_clear(file, EVENT_FILE_FL_ENABLED);
		if (file->flags & EVENT_FILE_FL_RECORDED_CMD) {
			tracing_stop_cmdline_record();
			event_file_clear(file, EVENT_FILE_FL_RECORDED_CMD);
		}
		event_reg_locked(file, false);
	}
	if (file->flags & EVENT_FILE_FL_SOFT_MODE)
		event_file_set(file, EVENT_FILE_FL_SOFT_DISABLED);
	else
		event_file_clear(file, EVENT_FILE_FL_SOFT_DISABLED);
	return 0;
}

} // namespace

int ftrace_event_enable_disable(struct trace_event_file *file, int enable)
{
	return __ftrace_event_enable_disable(file, enable, 0);
}

namespace {

/* What the user sees: recorded, not only registered for triggers. */
inline bool event_file_recording(unsigned long flags)
{
	return (flags & EVENT_FILE_FL_ENABLED) && !(flags & EVENT_FILE_FL_SOFT_DISABLED);
}

/*
 * Enables or disables every event of tr that matches: match against the
 * event or system name, sub the system, event the name; null means any.
 */
int __ftrace_set_clr_event_nolock(struct trace_array *tr, const char *match, const char *sub,
				  const char *event, int set)
{
	struct trace_event_file *file;
	int ret = -EINVAL;

	lockdep_assert_held(&event_mutex);
	list_for_each_entry(file, &tr->events, list) {
		struct trace_event_call *call = file->event_call;
		const char *name = trace_event_name(call);

		if (call->flags & TRACE_EVENT_FL_IGNORE_ENABLE)
			continue;
		if (match && strcmp(match, name) && strcmp(match, call->class_->system))
			continue;
		if (sub && strcmp(sub, call->class_->system))
			continue;
		if (event && strcmp(event, name))
			continue;
		ftrace_event_enable_disable(file, set);
		ret = 0;
	}
	return ret;
}

} // namespace

/* "system:event", "system:", ":event" or a name of either. */
int ftrace_set_clr_event(struct trace_array *tr, char *buf, int set)
{
	char *event = nullptr, *sub = nullptr, *match;
	int ret;

	match = strsep(&buf, ":");
	if (buf) {
		sub = match;
		event = buf;
		match = nullptr;
		if (!*sub || !strcmp(sub, "*"))
			sub = nullptr;
		if (!*event || !strcmp(event, "*"))
			event = nullptr;
	}
	ret = tracing_update_buffers();
	if (ret < 0)
		return ret;
	MutexGuard guard(event_mutex);
	ret = __ftrace_set_clr_event_nolock(tr, match, sub, event, set);
	if (buf)
		*(buf - 1) = ':';
	return ret;
}

/* --- the "trace_event=" boot option --- */

namespace {

/* Event selections as "set_event" takes them, separated by commas. */
constinit char bootup_event_buf[2048];

int __init setup_trace_event(char *str)
{
	strscpy(bootup_event_buf, str, sizeof(bootup_event_buf));
	trace_set_ring_buffer_expanded();
	tracing_selftest_disabled = true;
	return 1;
}
__setup("trace_event=", setup_trace_event);

} // namespace

/* Enables the boot option's events in tr; the text is kept for another pass. */
void early_enable_events(struct trace_array *tr, bool disable_first)
{
	char *buf = bootup_event_buf;
	char *token;

	while ((token = strsep(&buf, ","))) {
		if (*token) {
			if (disable_first)
				ftrace_set_clr_event(tr, token, 0);
			if (ftrace_set_clr_event(tr, token, 1))
				pr_warn("Failed to enable trace event: %s\n", token);
		}
		/* Put back the comma so the list can be applied again. */
		if (buf)
			*(buf - 1) = ',';
	}
}

namespace {

/* --- event files --- */

/* A written 0 or 1 for an enable file; the buffers are sized for use first. */
int get_enable_value(const char __user *ubuf, size_t cnt, unsigned long *val)
{
	int ret = kstrtoul_from_user(ubuf, cnt, 10, val);

	if (ret)
		return ret;
	ret = tracing_update_buffers();
	if (ret < 0)
		return ret;
	return *val > 1 ? -EINVAL : 0;
}

/*
 * An enable file's write: the value applied under event_mutex; once the
 * value is accepted the whole write is taken, whether applying it
 * succeeds or not.
 */
template <typename Apply>
ssize_t enable_write(const char __user *ubuf, size_t cnt, loff_t *ppos, Apply apply)
{
	unsigned long val;
	int ret = get_enable_value(ubuf, cnt, &val);

	if (ret)
		return ret;
	{
		MutexGuard guard(event_mutex);
		ret = apply((int)val);
	}
	*ppos += (loff_t)cnt;
	return ret ? ret : (ssize_t)cnt;
}

ssize_t event_enable_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	unsigned long flags;

	{
		MutexGuard guard(event_mutex);
		auto *file = static_cast<struct trace_event_file *>(event_file_data(filp));

		if (!file)
			return -ENODEV;
		flags = file->flags;
	}
	char buf[4];
	int len = 0;

	buf[len++] = event_file_recording(flags) ? '1' : '0';
	if (flags & (EVENT_FILE_FL_SOFT_MODE | EVENT_FILE_FL_SOFT_DISABLED))
		buf[len++] = '*';
	buf[len++] = '\n';
	return simple_read_from_buffer(ubuf, cnt, ppos, buf, (size_t)len);
}

ssize_t event_enable_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	return enable_write(ubuf, cnt, ppos, [&](int val) {
		auto *file = static_cast<struct trace_event_file *>(event_file_data(filp));

		return file ? ftrace_event_enable_disable(file, val) : -ENODEV;
	});
}

int tracing_open_generic_file(struct inode *inode, struct file *filp)
{
	if (tracing_is_disabled())
		return -ENODEV;
	filp->private_data = inode->i_private;
	return 0;
}

/*
 * An event's own files (enable, filter) and a system's "enable": the
 * open holds the array, so that its instance cannot go while the file is
 * open; the record itself is looked up at each use, since a removed
 * event takes its records along.
 */
template <typename Data, struct trace_array *Data::*Tr>
int event_tr_open(struct inode *inode, struct file *filp)
{
	struct trace_array *tr;

	if (tracing_is_disabled())
		return -ENODEV;
	{
		MutexGuard guard(event_mutex);
		auto *data = static_cast<Data *>(inode->i_private);

		if (!data)
			return -ENODEV;
		tr = data->*Tr;
	}
	if (trace_array_get(tr) < 0)
		return -ENODEV;
	filp->private_data = tr;
	return 0;
}

int event_tr_release(struct inode *, struct file *filp)
{
	trace_array_put(static_cast<struct trace_array *>(filp->private_data));
	return 0;
}

constinit const struct file_operations ftrace_enable_fops = {
	.llseek = default_llseek,
	.read = event_enable_read,
	.write = event_enable_write,
	.open = event_tr_open<struct trace_event_file, &trace_event_file::tr>,
	.release = event_tr_release,
};

ssize_t event_id_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	char buf[32];
	int len;

	if (*ppos)
		return 0;
	{
		MutexGuard guard(event_mutex);
		auto *call = static_cast<struct trace_event_call *>(event_file_data(filp));

		if (!call)
			return -ENODEV;
		len = snprintf(buf, sizeof(buf), "%d\n", call->event.type);
	}
	return simple_read_from_buffer(ubuf, cnt, ppos, buf, (size_t)len);
}

constinit const struct file_operations ftrace_event_id_fops = {
	.llseek = default_llseek,
	.read = event_id_read,
	.open = tracing_open_generic_file,
};

/*
 * A "filter" file of an event (T = trace_event_file) or a system (T =
 * trace_subsystem_dir): its text is printed, and what is written applied,
 * under event_mutex with the file's object; -ENODEV once that went.
 */
template <typename T, void (*print)(T *, struct trace_seq *)>
ssize_t event_filter_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	if (*ppos)
		return 0;
	auto *s = static_cast<struct trace_seq *>(kmalloc(sizeof(struct trace_seq), GFP_KERNEL));
	if (!s)
		return -ENOMEM;
	trace_seq_init(s);
	{
		MutexGuard guard(event_mutex);
		auto *obj = static_cast<T *>(event_file_data(filp));

		if (!obj) {
			kfree(s);
			return -ENODEV;
		}
		print(obj, s);
	}
	ssize_t r = simple_read_from_buffer(ubuf, cnt, ppos, s->buffer, trace_seq_used(s));
	kfree(s);
	return r;
}

template <typename T, int (*apply)(T *, char *)>
ssize_t event_filter_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	if (cnt >= PAGE_SIZE)
		return -EINVAL;
	auto *buf = static_cast<char *>(memdup_user_nul(ubuf, cnt));
	if (IS_ERR(buf))
		return PTR_ERR(buf);
	int err;
	{
		MutexGuard guard(event_mutex);
		auto *obj = static_cast<T *>(event_file_data(filp));

		err = obj ? apply(obj, buf) : -ENODEV;
	}
	kfree(buf);
	if (err < 0)
		return err;
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

void print_file_filter(struct trace_event_file *file, struct trace_seq *s)
{
	print_event_filter(file->filter, s);
}

constinit const struct file_operations ftrace_event_filter_fops = {
	.llseek = default_llseek,
	.read = event_filter_read<struct trace_event_file, print_file_filter>,
	.write = event_filter_write<struct trace_event_file, apply_event_filter>,
	.open = event_tr_open<struct trace_event_file, &trace_event_file::tr>,
	.release = event_tr_release,
};

/* "filter" of a system: the filter goes to every event of it that has its fields. */

void print_field_line(struct seq_file *m, const struct ftrace_event_field *f)
{
	const char *array = strchr(f->type, '[');

	if (array && strncmp(f->type, "__data_loc", 10))
		seq_printf(m, "\tfield:%.*s %s%s;\toffset:%u;\tsize:%u;\tsigned:%d;\n", (int)(array - f->type),
			   f->type, f->name, array, f->offset, f->size, !!f->is_signed);
	else
		seq_printf(m, "\tfield:%s %s;\toffset:%u;\tsize:%u;\tsigned:%d;\n", f->type, f->name, f->offset,
			   f->size, !!f->is_signed);
}

/*
 * The "format" listing, one step per line group: the head (name, ID and
 * "format:"), each common field, the blank line, each field of the event,
 * the print format. A position is its step number plus one.
 */
int nr_fields_of(const struct list_head *head)
{
	const struct ftrace_event_field *f;
	int n = 0;

	list_for_each_entry(f, head, link)
		n++;
	return n;
}

/* The n-th field in definition order: the list runs from the last field defined to the first. */
const struct ftrace_event_field *nth_field(const struct list_head *head, int n)
{
	const struct ftrace_event_field *f;

	list_for_each_entry_reverse(f, head, link)
		if (n-- == 0)
			return f;
	return nullptr;
}

void *format_step(struct seq_file *m, loff_t pos)
{
	auto *call = static_cast<struct trace_event_call *>(m->private_);
	loff_t last = 2 + nr_fields_of(&ftrace_common_fields) + nr_fields_of(trace_get_fields(call));

	return pos <= last ? reinterpret_cast<void *>(pos + 1) : nullptr;
}

void *f_start(struct seq_file *m, loff_t *pos)
{
	mutex_lock(&event_mutex);
	auto *call = static_cast<struct trace_event_call *>(event_file_data(m->file));
	if (!call)
		return ERR_PTR(-ENODEV);
	m->private_ = call;
	return format_step(m, *pos);
}

void *f_next(struct seq_file *m, void *, loff_t *pos)
{
	++*pos;
	return format_step(m, *pos);
}

int f_show(struct seq_file *m, void *v)
{
	auto *call = static_cast<struct trace_event_call *>(m->private_);
	int step = (int)(reinterpret_cast<long>(v) - 1);
	int nc = nr_fields_of(&ftrace_common_fields);
	int ne = nr_fields_of(trace_get_fields(call));

	if (step == 0) {
		seq_printf(m, "name: %s\n", trace_event_name(call));
		seq_printf(m, "ID: %d\n", call->event.type);
		seq_puts(m, "format:\n");
	} else if (step <= nc) {
		print_field_line(m, nth_field(&ftrace_common_fields, step - 1));
	} else if (step == nc + 1) {
		seq_putc(m, '\n');
	} else if (step <= nc + 1 + ne) {
		print_field_line(m, nth_field(trace_get_fields(call), step - nc - 2));
	} else {
		seq_printf(m, "\nprint fmt: %s\n", call->print_fmt);
	}
	return 0;
}

void f_stop(struct seq_file *, void *) { mutex_unlock(&event_mutex); }

constinit const struct seq_operations trace_format_seq_ops = {
	.start = f_start,
	.stop = f_stop,
	.next = f_next,
	.show = f_show,
};

} // namespace

/* For kernel code: the top level's events by system and name (null: any). */
extern "C" int trace_set_clr_event(const char *system, const char *event, int set)
{
	struct trace_array *tr = top_trace_array();

	if (!tr)
		return -ENODEV;
	MutexGuard guard(event_mutex);
	return __ftrace_set_clr_event_nolock(tr, nullptr, system, event, set);
}
EXPORT_SYMBOL_GPL(trace_set_clr_event);

void *event_file_data(const struct file *filp)
{
	return READ_ONCE(file_inode(filp)->i_private);
}

/* A one-shot listing of the inode's object; none while tracing is disabled. */
int tracing_single_open(struct inode *inode, struct file *file, int (*show)(struct seq_file *, void *))
{
	if (tracing_is_disabled())
		return -ENODEV;
	return single_open(file, show, inode->i_private);
}

namespace {

int trace_format_open(struct inode *, struct file *file)
{
	if (tracing_is_disabled())
		return -ENODEV;
	return seq_open(file, &trace_format_seq_ops);
}

constinit const struct file_operations ftrace_event_format_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = trace_format_open,
	.release = seq_release,
};

/*
 * The files of a system's directory ("enable", "filter") and the "enable"
 * of "events": an open holds the system directory (for "events", a
 * directory of no system made for the open) and the array, so that both
 * outlive the events while the file is open; a system whose events all
 * went reads "?".
 */
void __get_system(struct event_subsystem *system);

void __get_system_dir(struct trace_subsystem_dir *dir)
{
	WARN_ON_ONCE(dir->ref_count == 0);
	dir->ref_count++;
	__get_system(dir->subsystem);
}

void put_system(struct trace_subsystem_dir *dir)
{
	MutexGuard guard(event_mutex);

	__put_system_dir(dir);
}

int subsystem_open(struct inode *inode, struct file *filp)
{
	struct trace_subsystem_dir *dir;

	if (tracing_is_disabled())
		return -ENODEV;
	{
		MutexGuard types_guard(trace_types_lock);
		MutexGuard guard(event_mutex);

		/* Null once the directory went. */
		dir = static_cast<struct trace_subsystem_dir *>(READ_ONCE(inode->i_private));
		if (!dir || !dir->nr_events)
			return -ENODEV;
		__get_system_dir(dir);
	}
	if (trace_array_get(dir->tr) < 0) {
		put_system(dir);
		return -ENODEV;
	}
	filp->private_data = dir;
	return 0;
}

int system_tr_open(struct inode *inode, struct file *filp)
{
	struct trace_array *tr;

	if (tracing_is_disabled())
		return -ENODEV;
	{
		MutexGuard guard(event_mutex);

		tr = static_cast<struct trace_array *>(READ_ONCE(inode->i_private));
		if (!tr)
			return -ENODEV;
	}
	if (trace_array_get(tr) < 0)
		return -ENODEV;
	auto *dir = static_cast<struct trace_subsystem_dir *>(kzalloc(sizeof(struct trace_subsystem_dir), GFP_KERNEL));
	if (!dir) {
		trace_array_put(tr);
		return -ENOMEM;
	}
	dir->tr = tr;
	filp->private_data = dir;
	return 0;
}

int subsystem_release(struct inode *, struct file *filp)
{
	auto *dir = static_cast<struct trace_subsystem_dir *>(filp->private_data);
	struct trace_array *tr = dir->tr;

	/* The directory of "events" was the open's own. */
	if (dir->subsystem)
		put_system(dir);
	else
		kfree(dir);
	trace_array_put(tr);
	return 0;
}

inline const char *dir_system(const struct trace_subsystem_dir *dir)
{
	return dir->subsystem ? dir->subsystem->name : nullptr;
}

ssize_t system_enable_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	static const char set_to_char[4] = { '?', '0', '1', 'X' };
	auto *dir = static_cast<struct trace_subsystem_dir *>(filp->private_data);
	const char *system = dir_system(dir);
	struct trace_event_file *file;
	int set = 0;
	char buf[2];

	{
		MutexGuard guard(event_mutex);

		list_for_each_entry(file, &dir->tr->events, list) {
			if (system && strcmp(file->event_call->class_->system, system))
				continue;
			/*
			 * The core's own record events never record through a file: only
			 * the function event counts, as off, in the "ftrace" system's file.
			 */
			if (file->event_call->flags & TRACE_EVENT_FL_IGNORE_ENABLE) {
				if (system && ftrace_event_is_function(file->event_call))
					set |= 1;
				continue;
			}
			set |= 1 << !!event_file_recording(file->flags);
			if (set == 3)
				break;
		}
	}
	buf[0] = set_to_char[set];
	buf[1] = '\n';
	return simple_read_from_buffer(ubuf, cnt, ppos, buf, 2);
}

ssize_t system_enable_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	return enable_write(ubuf, cnt, ppos, [&](int val) {
		auto *dir = static_cast<struct trace_subsystem_dir *>(filp->private_data);

		return __ftrace_set_clr_event_nolock(dir->tr, nullptr, dir_system(dir), nullptr, val);
	});
}

constinit const struct file_operations ftrace_system_enable_fops = {
	.llseek = default_llseek,
	.read = system_enable_read,
	.write = system_enable_write,
	.open = subsystem_open,
	.release = subsystem_release,
};

constinit const struct file_operations ftrace_tr_enable_fops = {
	.llseek = default_llseek,
	.read = system_enable_read,
	.write = system_enable_write,
	.open = system_tr_open,
	.release = subsystem_release,
};

ssize_t subsystem_filter_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	auto *dir = static_cast<struct trace_subsystem_dir *>(filp->private_data);

	if (*ppos)
		return 0;
	auto *s = static_cast<struct trace_seq *>(kmalloc(sizeof(struct trace_seq), GFP_KERNEL));
	if (!s)
		return -ENOMEM;
	trace_seq_init(s);
	print_subsystem_event_filter(dir, s);
	ssize_t r = simple_read_from_buffer(ubuf, cnt, ppos, s->buffer, trace_seq_used(s));
	kfree(s);
	return r;
}

ssize_t subsystem_filter_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	auto *dir = static_cast<struct trace_subsystem_dir *>(filp->private_data);

	if (cnt >= PAGE_SIZE)
		return -EINVAL;
	auto *buf = static_cast<char *>(memdup_user_nul(ubuf, cnt));
	if (IS_ERR(buf))
		return PTR_ERR(buf);
	int err = apply_subsystem_event_filter(dir, buf);
	kfree(buf);
	if (err < 0)
		return err;
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

constinit const struct file_operations ftrace_subsystem_filter_fops = {
	.llseek = default_llseek,
	.read = subsystem_filter_read,
	.write = subsystem_filter_write,
	.open = subsystem_open,
	.release = subsystem_release,
};

ssize_t show_header(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	int (*func)(struct trace_seq *s) = reinterpret_cast<int (*)(struct trace_seq *)>(filp->private_data);
	struct trace_seq *s;
	ssize_t r;

	if (*ppos)
		return 0;
	s = static_cast<struct trace_seq *>(kmalloc(sizeof(*s), GFP_KERNEL));
	if (!s)
		return -ENOMEM;
	trace_seq_init(s);
	func(s);
	r = simple_read_from_buffer(ubuf, cnt, ppos, s->buffer, trace_seq_used(s));
	kfree(s);
	return r;
}

constinit const struct file_operations ftrace_show_header_fops = {
	.llseek = default_llseek,
	.read = show_header,
	.open = tracing_open_generic_file,
};

/*
 * "available_events" and "set_event": one "system:name" line per event
 * file of the array (an event of no system shows its name only), every
 * switchable one or only the enabled ones; event_mutex is held from start
 * to stop.
 */
inline bool event_listable(const struct trace_event_file *file)
{
	return !(file->event_call->flags & TRACE_EVENT_FL_IGNORE_ENABLE);
}

void *t_next(struct seq_file *m, void *v, loff_t *pos)
{
	auto *file = static_cast<struct trace_event_file *>(v);
	auto *tr = static_cast<struct trace_array *>(m->private_);

	(*pos)++;
	list_for_each_entry_continue(file, &tr->events, list)
		if (event_listable(file))
			return file;
	return nullptr;
}

void *s_next(struct seq_file *m, void *v, loff_t *pos)
{
	auto *file = static_cast<struct trace_event_file *>(v);
	auto *tr = static_cast<struct trace_array *>(m->private_);

	(*pos)++;
	list_for_each_entry_continue(file, &tr->events, list)
		if (event_listable(file) && (file->flags & EVENT_FILE_FL_ENABLED))
			return file;
	return nullptr;
}

template <void *(*next)(struct seq_file *, void *, loff_t *)>
void *list_start(struct seq_file *m, loff_t *pos)
{
	auto *tr = static_cast<struct trace_array *>(m->private_);
	void *file = list_entry(&tr->events, struct trace_event_file, list);

	mutex_lock(&event_mutex);
	for (loff_t l = 0; file && l <= *pos;)
		file = next(m, file, &l);
	return file;
}

void *t_start(struct seq_file *m, loff_t *pos) { return list_start<t_next>(m, pos); }
void *s_start(struct seq_file *m, loff_t *pos) { return list_start<s_next>(m, pos); }

int t_show(struct seq_file *m, void *v)
{
	struct trace_event_call *call = static_cast<struct trace_event_file *>(v)->event_call;

	if (strcmp(call->class_->system, "TRACE_SYSTEM"))
		seq_printf(m, "%s:", call->class_->system);
	seq_printf(m, "%s\n", trace_event_name(call));
	return 0;
}

void t_stop(struct seq_file *, void *) { mutex_unlock(&event_mutex); }

constinit const struct seq_operations show_event_seq_ops = {
	.start = t_start,
	.stop = t_stop,
	.next = t_next,
	.show = t_show,
};

constinit const struct seq_operations show_set_event_seq_ops = {
	.start = s_start,
	.stop = t_stop,
	.next = s_next,
	.show = t_show,
};

int ftrace_event_avail_open(struct inode *inode, struct file *file)
{
	if (tracing_is_disabled())
		return -ENODEV;
	int ret = seq_open(file, &show_event_seq_ops);
	if (!ret)
		static_cast<struct seq_file *>(file->private_data)->private_ = inode->i_private;
	return ret;
}

int ftrace_event_set_open(struct inode *inode, struct file *file)
{
	struct trace_array *tr = static_cast<struct trace_array *>(inode->i_private);

	if (tracing_is_disabled())
		return -ENODEV;
	/* Held while open: the instance cannot go under the listing. */
	if (trace_array_get(tr) < 0)
		return -ENODEV;
	if ((file->f_mode & FMODE_WRITE) && (file->f_flags & O_TRUNC)) {
		MutexGuard guard(event_mutex);
		__ftrace_set_clr_event_nolock(tr, nullptr, nullptr, nullptr, 0);
	}
	int ret = seq_open(file, &show_set_event_seq_ops);
	if (ret) {
		trace_array_put(tr);
		return ret;
	}
	static_cast<struct seq_file *>(file->private_data)->private_ = tr;
	return 0;
}

int ftrace_event_release(struct inode *inode, struct file *file)
{
	auto *m = static_cast<struct seq_file *>(file->private_data);

	trace_array_put(static_cast<struct trace_array *>(m->private_));
	return seq_release(inode, file);
}

/*
 * One selection per write: the first word ("!" in front disables); a
 * writer that passed more gets a short count and writes the rest again.
 */
ssize_t ftrace_event_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	constexpr int EVENT_BUF_SIZE = 127;
	struct seq_file *m = static_cast<struct seq_file *>(filp->private_data);
	auto *tr = static_cast<struct trace_array *>(m->private_);
	struct trace_parser parser;

	if (!cnt)
		return 0;
	int ret = tracing_update_buffers();
	if (ret < 0)
		return ret;
	if (trace_parser_get_init(&parser, EVENT_BUF_SIZE + 1))
		return -ENOMEM;
	int read = trace_get_user(&parser, ubuf, cnt, ppos);
	if (read >= 0 && parser.idx) {
		char *word = parser.buffer;
		int set = 1;

		parser.buffer[parser.idx] = 0;
		if (*word == '!') {
			set = 0;
			word++;
		}
		ret = ftrace_set_clr_event(tr, word, set);
		if (ret)
			goto out_put;
	}
	ret = read;
out_put:
	trace_parser_put(&parser);
	return ret;
}

constinit const struct file_operations ftrace_avail_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ftrace_event_avail_open,
	.release = seq_release,
};

constinit const struct file_operations ftrace_set_event_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = ftrace_event_write,
	.open = ftrace_event_set_open,
	.release = ftrace_event_release,
};


/* --- the event PID filter --- */

constexpr int PID_PROBE_PRE = 2147483647;
constexpr int PID_PROBE_POST = 0;

inline bool ignored(struct trace_array *tr, struct task_struct *task)
{
	return trace_ignore_this_task(READ_ONCE(tr->filtered_pids), task);
}

void event_filter_pid_sched_switch_probe_pre(void *data, bool, struct task_struct *prev, struct task_struct *next)
{
	struct trace_array *tr = static_cast<struct trace_array *>(data);

	/* The switch itself is kept when either side is traced. */
	tr->trace_buffer.data[raw_smp_processor_id()].ignore_pid = ignored(tr, prev) && ignored(tr, next);
}

void event_filter_pid_sched_switch_probe_post(void *data, bool, struct task_struct *, struct task_struct *next)
{
	struct trace_array *tr = static_cast<struct trace_array *>(data);

	tr->trace_buffer.data[raw_smp_processor_id()].ignore_pid = ignored(tr, next);
}

void event_filter_pid_sched_wakeup_probe_pre(void *data, struct task_struct *task)
{
	struct trace_array *tr = static_cast<struct trace_array *>(data);
	struct trace_array_cpu *d = &tr->trace_buffer.data[raw_smp_processor_id()];

	/* A traced task's wake-up is kept even from an untraced context. */
	if (d->ignore_pid)
		d->ignore_pid = ignored(tr, task);
}

void event_filter_pid_sched_wakeup_probe_post(void *data, struct task_struct *)
{
	struct trace_array *tr = static_cast<struct trace_array *>(data);
	struct trace_array_cpu *d = &tr->trace_buffer.data[raw_smp_processor_id()];

	if (!d->ignore_pid)
		d->ignore_pid = ignored(tr, current);
}

void register_pid_probes(struct trace_array *tr)
{
	register_trace_prio_sched_switch(event_filter_pid_sched_switch_probe_pre, tr, PID_PROBE_PRE);
	register_trace_prio_sched_switch(event_filter_pid_sched_switch_probe_post, tr, PID_PROBE_POST);
	register_trace_prio_sched_wakeup(event_filter_pid_sched_wakeup_probe_pre, tr, PID_PROBE_PRE);
	register_trace_prio_sched_wakeup(event_filter_pid_sched_wakeup_probe_post, tr, PID_PROBE_POST);
	register_trace_prio_sched_wakeup_new(event_filter_pid_sched_wakeup_probe_pre, tr, PID_PROBE_PRE);
	register_trace_prio_sched_wakeup_new(event_filter_pid_sched_wakeup_probe_post, tr, PID_PROBE_POST);
	register_trace_prio_sched_waking(event_filter_pid_sched_wakeup_probe_pre, tr, PID_PROBE_PRE);
	register_trace_prio_sched_waking(event_filter_pid_sched_wakeup_probe_post, tr, PID_PROBE_POST);
}

void unregister_pid_probes(struct trace_array *tr)
{
	unregister_trace_sched_switch(event_filter_pid_sched_switch_probe_pre, tr);
	unregister_trace_sched_switch(event_filter_pid_sched_switch_probe_post, tr);
	unregister_trace_sched_wakeup(event_filter_pid_sched_wakeup_probe_pre, tr);
	unregister_trace_sched_wakeup(event_filter_pid_sched_wakeup_probe_post, tr);
	unregister_trace_sched_wakeup_new(event_filter_pid_sched_wakeup_probe_pre, tr);
	unregister_trace_sched_wakeup_new(event_filter_pid_sched_wakeup_probe_post, tr);
	unregister_trace_sched_waking(event_filter_pid_sched_wakeup_probe_pre, tr);
	unregister_trace_sched_waking(event_filter_pid_sched_wakeup_probe_post, tr);
}

void ignore_task_cpu(void *data)
{
	struct trace_array *tr = static_cast<struct trace_array *>(data);

	tr->trace_buffer.data[raw_smp_processor_id()].ignore_pid = ignored(tr, current);
}

void set_pid_filter_flags_locked(struct trace_array *tr, bool on)
{
	struct trace_event_file *file;

	lockdep_assert_held(&event_mutex);
	list_for_each_entry(file, &tr->events, list) {
		if (on)
			event_file_set(file, EVENT_FILE_FL_PID_FILTER);
		else
			event_file_clear(file, EVENT_FILE_FL_PID_FILTER);
	}
}

/* "event-fork": a listed task's children join the event PID list, and exiting tasks leave it. */
void event_filter_pid_sched_process_fork(void *data, struct task_struct *self, struct task_struct *task)
{
	auto *tr = static_cast<struct trace_array *>(data);

	trace_filter_add_remove_task(READ_ONCE(tr->filtered_pids), self, task);
}

void event_filter_pid_sched_process_exit(void *data, struct task_struct *task)
{
	auto *tr = static_cast<struct trace_array *>(data);

	trace_filter_add_remove_task(READ_ONCE(tr->filtered_pids), nullptr, task);
}

void __ftrace_clear_event_pids(struct trace_array *tr)
{
	struct trace_pid_list *pid_list = tr->filtered_pids;
	int cpu;

	lockdep_assert_held(&event_mutex);
	if (!pid_list)
		return;
	unregister_pid_probes(tr);
	set_pid_filter_flags_locked(tr, false);
	for_each_possible_cpu(cpu)
		tr->trace_buffer.data[cpu].ignore_pid = false;
	WRITE_ONCE(tr->filtered_pids, nullptr);
	synchronize_sched();
	trace_free_pid_list(pid_list);
}

void *p_start(struct seq_file *m, loff_t *pos)
{
	struct trace_array *tr = static_cast<struct trace_array *>(m->private_);

	mutex_lock(&event_mutex);
	preempt_disable();
	struct trace_pid_list *pid_list = tr->filtered_pids;
	return pid_list ? trace_pid_start(pid_list, pos) : nullptr;
}

void *p_next(struct seq_file *m, void *v, loff_t *pos)
{
	struct trace_array *tr = static_cast<struct trace_array *>(m->private_);

	return trace_pid_next(tr->filtered_pids, v, pos);
}

/* Drops what p_start took: the reader holds the mutex across the whole read. */
void p_stop(struct seq_file *m, void *p)
{
	preempt_enable();
	mutex_unlock(&event_mutex);
}

constinit const struct seq_operations show_set_pid_seq_ops = {
	.start = p_start,
	.stop = p_stop,
	.next = p_next,
	.show = trace_pid_show,
};

int ftrace_event_set_pid_open(struct inode *inode, struct file *file)
{
	struct trace_array *tr = static_cast<struct trace_array *>(inode->i_private);
	int ret;

	if (tracing_is_disabled())
		return -ENODEV;
	if (trace_array_get(tr) < 0)
		return -ENODEV;
	if ((file->f_mode & FMODE_WRITE) && (file->f_flags & O_TRUNC)) {
		MutexGuard guard(event_mutex);
		__ftrace_clear_event_pids(tr);
	}
	ret = seq_open(file, &show_set_pid_seq_ops);
	if (!ret)
		static_cast<struct seq_file *>(file->private_data)->private_ = tr;
	else
		trace_array_put(tr);
	return ret;
}

int ftrace_event_set_pid_release(struct inode *inode, struct file *file)
{
	trace_array_put(static_cast<struct trace_array *>(static_cast<struct seq_file *>(file->private_data)->private_));
	return seq_release(inode, file);
}

ssize_t ftrace_event_pid_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	struct seq_file *m = static_cast<struct seq_file *>(filp->private_data);
	struct trace_array *tr = static_cast<struct trace_array *>(m->private_);
	struct trace_pid_list *filtered_pids, *pid_list;
	ssize_t ret;

	if (!cnt)
		return 0;
	ret = tracing_update_buffers();
	if (ret < 0)
		return ret;
	{
		MutexGuard guard(event_mutex);

		filtered_pids = tr->filtered_pids;
		ret = trace_pid_write(filtered_pids, &pid_list, ubuf, cnt);
		if (ret < 0)
			return ret;
		if (!pid_list) {
			/*
			 * Nothing listed (the listed tasks all exited and only
			 * blanks were written): the filter goes as a truncating
			 * open takes it, its probes and flags with it, so that no
			 * probe is left holding the array.
			 */
			__ftrace_clear_event_pids(tr);
		} else {
			WRITE_ONCE(tr->filtered_pids, pid_list);
			set_pid_filter_flags_locked(tr, true);
			if (filtered_pids) {
				synchronize_sched();
				trace_free_pid_list(filtered_pids);
			} else {
				register_pid_probes(tr);
			}
		}
	}
	/* Every CPU decides about the task it runs now. */
	on_each_cpu(ignore_task_cpu, tr, 1);
	if (ret > 0)
		*ppos += ret;
	return ret;
}

constinit const struct file_operations ftrace_set_event_pid_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = ftrace_event_pid_write,
	.open = ftrace_event_set_pid_open,
	.release = ftrace_event_set_pid_release,
};

/* --- directories of an array --- */

void __get_system(struct event_subsystem *system)
{
	WARN_ON_ONCE(system->ref_count == 0);
	system->ref_count++;
}

void __put_system(struct event_subsystem *system)
{
	if (WARN_ON_ONCE(system->ref_count == 0))
		return;
	if (--system->ref_count)
		return;
	list_del(&system->list);
	free_event_filter(system->filter);
	kfree(system->name);
	kfree(system);
}

struct event_subsystem *find_subsystem(const char *name)
{
	struct event_subsystem *system;

	list_for_each_entry(system, &event_subsystems, list)
		if (!strcmp(system->name, name))
			return system;
	return nullptr;
}

struct trace_subsystem_dir *event_subsystem_dir(struct trace_array *tr, struct dentry *events, const char *system)
{
	struct trace_subsystem_dir *dir;
	struct event_subsystem *sys;

	lockdep_assert_held(&event_mutex);
	list_for_each_entry(dir, &subsystem_dirs, list)
		if (dir->tr == tr && !strcmp(dir->subsystem->name, system))
			return dir;
	dir = static_cast<struct trace_subsystem_dir *>(kzalloc(sizeof(*dir), GFP_KERNEL));
	if (!dir)
		goto nomem;
	sys = find_subsystem(system);
	if (sys) {
		__get_system(sys);
	} else {
		sys = create_new_subsystem(system);
		if (!sys) {
			kfree(dir);
			goto nomem;
		}
	}
	dir->entry = tracefs_create_dir(system, events);
	if (!dir->entry) {
		pr_warn("Failed to create system directory %s\n", system);
		__put_system(sys);
		kfree(dir);
		return nullptr;
	}
	dir->tr = tr;
	dir->ref_count = 1;
	dir->subsystem = sys;
	list_add(&dir->list, &subsystem_dirs);
	{
		const struct tracefs_file_desc files[] = {
			{ "filter", 0644, dir, &ftrace_subsystem_filter_fops },
			{ "enable", 0644, dir, &ftrace_system_enable_fops },
		};
		struct dentry *made[ARRAY_SIZE(files)];

		tracefs_create_files(dir->entry, files, ARRAY_SIZE(files), made);
		if (!made[0])
			pr_warn("Could not create tracefs '%s/filter' entry\n", system);
	}
	return dir;
nomem:
	pr_warn("No memory to create event subsystem %s\n", system);
	return nullptr;
}

void clear_dir_private_locked(struct dentry *dir);

/*
 * The array lets go of a system directory whose last event went: its
 * tracefs directory (open files answer -ENODEV from then on) and its
 * reference.
 */
void remove_subsystem(struct trace_subsystem_dir *dir)
{
	lockdep_assert_held(&event_mutex);
	clear_dir_private_locked(dir->entry);
	tracefs_remove_recursive(dir->entry);
	list_del(&dir->list);
	__put_system_dir(dir);
}

} // namespace

/* A system of this name, with the first reference; under event_mutex. */
struct event_subsystem *create_new_subsystem(const char *name)
{
	auto *system = static_cast<struct event_subsystem *>(kzalloc(sizeof(struct event_subsystem), GFP_KERNEL));

	if (!system)
		return nullptr;
	system->name = kstrdup(name, GFP_KERNEL);
	if (!system->name) {
		kfree(system);
		return nullptr;
	}
	system->ref_count = 1;
	list_add(&system->list, &event_subsystems);
	return system;
}

void __put_system_dir(struct trace_subsystem_dir *dir)
{
	lockdep_assert_held(&event_mutex);
	WARN_ON_ONCE(dir->ref_count == 0);
	/* The system may only go with its last directory's last reference. */
	WARN_ON_ONCE(dir->subsystem->ref_count == 1 && dir->ref_count != 1);
	__put_system(dir->subsystem);
	if (!--dir->ref_count)
		kfree(dir);
}

namespace {

/* The event's state in one array, all off; the caller adds it at the head of the array's list. */
struct trace_event_file *trace_create_new_event(struct trace_event_call *call, struct trace_array *tr)
{
	auto *file = static_cast<struct trace_event_file *>(kmem_cache_zalloc(file_cachep, GFP_KERNEL));

	if (!file)
		return nullptr;
	file->event_call = call;
	file->tr = tr;
	INIT_LIST_HEAD(&file->triggers);
	return file;
}

/* A file no probe can reach any more: its filter (and the staging it held) goes with it. */
void free_event_file(struct trace_event_file *file)
{
	if (file->flags & EVENT_FILE_FL_FILTERED) {
		event_file_clear(file, EVENT_FILE_FL_FILTERED);
		trace_buffered_event_disable();
	}
	free_event_filter(file->filter);
	kmem_cache_free(file_cachep, file);
}

/* The directory of one event of file's array, under parent ("events"), with its files. */
int event_create_dir(struct dentry *parent, struct trace_event_file *file)
{
	struct trace_event_call *call = file->event_call;
	struct trace_array *tr = file->tr;

	lockdep_assert_held(&event_mutex);
	struct trace_subsystem_dir *sdir = event_subsystem_dir(tr, parent, call->class_->system);
	if (!sdir)
		return -ENOMEM;
	file->dir = tracefs_create_dir(trace_event_name(call), sdir->entry);
	if (!file->dir) {
		pr_warn("Could not create tracefs '%s' directory\n", trace_event_name(call));
		/* A system directory made for this event alone goes with it. */
		if (!sdir->nr_events)
			remove_subsystem(sdir);
		return -1;
	}
	sdir->nr_events++;
	/* The core's own record events can be filtered and read about, not switched. */
	bool switchable = !(call->flags & TRACE_EVENT_FL_IGNORE_ENABLE);
	struct tracefs_file_desc files[5];
	int n = 0;

	if (switchable)
		files[n++] = { "enable", 0644, file, &ftrace_enable_fops };
	if (switchable || ftrace_event_is_function(call))
		files[n++] = { "id", 0444, call, &ftrace_event_id_fops };
	files[n++] = { "filter", 0644, file, &ftrace_event_filter_fops };
	if (switchable)
		files[n++] = { "trigger", 0644, file, &event_trigger_fops };
	files[n++] = { "format", 0444, call, &ftrace_event_format_fops };
	tracefs_create_files(file->dir, files, n, nullptr);
	return 0;
}

/* The event joins the array: its state there, and its directory under the array's "events". */
int __trace_add_new_event(struct trace_event_call *call, struct trace_array *tr)
{
	lockdep_assert_held(&event_mutex);
	struct trace_event_file *file = trace_create_new_event(call, tr);
	if (!file)
		return -ENOMEM;
	int ret = event_create_dir(tr->event_dir, file);
	if (ret) {
		free_event_file(file);
		return ret;
	}
	if (tr->filtered_pids)
		event_file_set(file, EVENT_FILE_FL_PID_FILTER);
	list_add(&file->list, &tr->events);
	return 0;
}

/* Every registered event in one array; an event that fails does not stop the others. */
void __trace_add_event_dirs(struct trace_array *tr)
{
	struct trace_event_call *call;

	lockdep_assert_held(&event_mutex);
	list_for_each_entry(call, &ftrace_events, list) {
		if (__trace_add_new_event(call, tr))
			pr_warn("Could not create directory for event %s\n", trace_event_name(call));
	}
}

/*
 * The line of an event's record: its own printer, or its name and fields.
 * An event's output ends its line itself (its format with a newline), so
 * nothing is added after it.
 */
enum print_line_t trace_event_call_print(struct trace_iterator *iter, int, struct trace_event *event)
{
	struct trace_event_call *call = container_of(event, struct trace_event_call, event);
	enum print_line_t ret;

	if (call->print)
		return call->print(iter, call);
	ret = trace_raw_output_prep(iter, event);
	if (ret != TRACE_TYPE_HANDLED)
		return ret;
	call->output(&iter->seq, iter->ent);
	return trace_seq_has_overflowed(&iter->seq) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}

constinit struct trace_event_functions event_call_funcs = {
	.trace = trace_event_call_print,
};

int event_init(struct trace_event_call *call)
{
	int ret = 0;

	if (WARN_ON(!trace_event_name(call)))
		return -EINVAL;
	if (!call->event.funcs && !(call->flags & TRACE_EVENT_FL_IGNORE_ENABLE))
		call->event.funcs = &event_call_funcs;
	/* The fields of a class are defined once, by its first event. */
	struct list_head *fields = trace_get_fields(call);
	bool defined = false;
	if (list_empty(fields) && call->class_->define_fields) {
		ret = call->class_->define_fields(call);
		defined = true;
	}
	/* The core's own records keep their fixed types, printed by the core's own output operations. */
	if (!ret && call->class_->raw_init) {
		ret = call->class_->raw_init(call);
		if (ret > 0)
			ret = 0;
	}
	if (ret && defined)
		trace_destroy_fields(call);
	if (ret < 0 && ret != -ENOSYS)
		pr_warn("Could not initialize trace events/%s\n", trace_event_name(call));
	return ret;
}

/*
 * A registered event goes to the head of the list: the image's events end
 * up in reverse table order, and each array's files, added at the head of
 * its own list as this one is walked, in table order; later events (a
 * module's, dynamic ones) come first in both.
 */
int __register_event(struct trace_event_call *call, struct module *)
{
	int ret = event_init(call);

	if (ret < 0)
		return ret;
	list_add(&call->list, &ftrace_events);
	return 0;
}

/*
 * --- function commands: "FUNCS:enable_event:SYSTEM:EVENT[:COUNT]" (and
 * disable_event) in set_ftrace_filter switch an event of the top-level
 * array whenever one of the functions is entered ---
 */

constexpr unsigned long EVENT_PROBE_UNLIMITED = ~0UL;

/* One command line, shared by every function it matched. */
struct event_probe_data {
	struct trace_event_file *file;
	unsigned long count;
	int ref;
	bool enable;
};

void event_enable_probe(unsigned long, unsigned long, void **data)
{
	auto *edata = static_cast<struct event_probe_data *>(*data);

	if (!edata)
		return;
	if (edata->enable)
		event_file_clear(edata->file, EVENT_FILE_FL_SOFT_DISABLED);
	else
		event_file_set(edata->file, EVENT_FILE_FL_SOFT_DISABLED);
}

/* A hit that finds the event as it wants it uses up nothing. */
void event_enable_count_probe(unsigned long ip, unsigned long parent_ip, void **data)
{
	auto *edata = static_cast<struct event_probe_data *>(*data);

	if (!edata || !edata->count)
		return;
	bool soft_disabled = READ_ONCE(edata->file->flags) & EVENT_FILE_FL_SOFT_DISABLED;
	if (edata->enable == !soft_disabled)
		return;
	if (edata->count != EVENT_PROBE_UNLIMITED)
		edata->count--;
	event_enable_probe(ip, parent_ip, data);
}

int event_enable_print(struct seq_file *m, unsigned long ip, struct ftrace_probe_ops *, void *data)
{
	auto *edata = static_cast<struct event_probe_data *>(data);

	seq_printf(m, "%ps:", (void *)ip);
	seq_printf(m, "%s:%s:%s", edata->enable ? "enable_event" : "disable_event", edata->file->event_call->class_->system,
		   trace_event_name(edata->file->event_call));
	if (edata->count == EVENT_PROBE_UNLIMITED)
		seq_puts(m, ":unlimited\n");
	else
		seq_printf(m, ":count=%ld\n", (long)edata->count);
	return 0;
}

int event_enable_init(struct ftrace_probe_ops *, unsigned long, void **data)
{
	static_cast<struct event_probe_data *>(*data)->ref++;
	return 0;
}

/* The command's hold on the event let go: soft mode, the module, the data. */
void event_probe_data_release(struct event_probe_data *edata)
{
	{
		MutexGuard guard(event_mutex);
		__ftrace_event_enable_disable(edata->file, 0, 1);
	}
	module_put(edata->file->event_call->mod);
	kfree(edata);
}

/* The last function let go: the event leaves soft mode and its module may go. */
void event_enable_free(struct ftrace_probe_ops *, unsigned long, void **data)
{
	auto *edata = static_cast<struct event_probe_data *>(*data);

	if (WARN_ON_ONCE(edata->ref <= 0))
		return;
	if (--edata->ref == 0)
		event_probe_data_release(edata);
	*data = nullptr;
}

constinit struct ftrace_probe_ops event_enable_probe_ops = { event_enable_probe, event_enable_init,
							      event_enable_free, event_enable_print };
constinit struct ftrace_probe_ops event_enable_count_probe_ops = { event_enable_count_probe, event_enable_init,
								    event_enable_free, event_enable_print };
constinit struct ftrace_probe_ops event_disable_probe_ops = { event_enable_probe, event_enable_init,
							       event_enable_free, event_enable_print };
constinit struct ftrace_probe_ops event_disable_count_probe_ops = { event_enable_count_probe, event_enable_init,
								     event_enable_free, event_enable_print };

int event_enable_func(struct ftrace_hash *, char *glob, char *cmd, char *param, int enabled)
{
	struct trace_array *tr = top_trace_array();
	char *system, *event, *number;
	int ret;

	if (!tr)
		return -ENODEV;
	if (!enabled || !param)
		return -EINVAL;
	system = strsep(&param, ":");
	if (!param)
		return -EINVAL;
	event = strsep(&param, ":");
	number = param;

	bool enable = strcmp(cmd, "enable_event") == 0;
	struct ftrace_probe_ops *ops = number ? (enable ? &event_enable_count_probe_ops : &event_disable_count_probe_ops)
					      : (enable ? &event_enable_probe_ops : &event_disable_probe_ops);
	/*
	 * The probe framework waits for work on every CPU while it changes
	 * the probes: event_mutex is not held meanwhile (the detach callback
	 * takes it itself). The soft-mode reference keeps the event's file.
	 */
	if (glob[0] == '!') {
		{
			MutexGuard guard(event_mutex);
			if (!find_event_file(tr, system, event))
				return -EINVAL;
		}
		unregister_ftrace_function_probe_func(glob + 1, ops);
		return 0;
	}
	auto *edata = static_cast<struct event_probe_data *>(kzalloc(sizeof(struct event_probe_data), GFP_KERNEL));
	if (!edata)
		return -ENOMEM;
	edata->enable = enable;
	edata->count = EVENT_PROBE_UNLIMITED;
	if (number) {
		ret = *number ? kstrtoul(number, 0, &edata->count) : -EINVAL;
		if (ret) {
			kfree(edata);
			return ret;
		}
	}
	{
		MutexGuard guard(event_mutex);
		struct trace_event_file *file = find_event_file(tr, system, event);
		/* The module of the event stays while the probe can switch it. */
		ret = !file ? -EINVAL : !try_module_get(file->event_call->mod) ? -EBUSY : 0;
		if (!ret) {
			ret = __ftrace_event_enable_disable(file, 1, 1);
			if (ret < 0)
				module_put(file->event_call->mod);
		}
		if (ret < 0) {
			kfree(edata);
			return ret;
		}
		edata->file = file;
	}
	/* The framework's parser cuts the glob it is given: kept for an undo. */
	char saved[KSYM_SYMBOL_LEN];
	strscpy(saved, glob, sizeof(saved));
	ret = register_ftrace_function_probe(glob, ops, edata);
	if (ret > 0)
		return 0;
	if (edata->ref > 0) {
		/* Attached to some functions before it failed: detaching them releases it all. */
		unregister_ftrace_function_probe(saved, ops, edata);
		return ret;
	}
	event_probe_data_release(edata);
	return ret ? ret : -ENOENT;
}

constinit struct ftrace_func_command event_enable_cmd = { LIST_HEAD_INIT(event_enable_cmd.list), "enable_event",
							  event_enable_func };
constinit struct ftrace_func_command event_disable_cmd = { LIST_HEAD_INIT(event_disable_cmd.list), "disable_event",
							   event_enable_func };

/* "enable_event" and "disable_event" of set_ftrace_filter: both or neither. */
void __init register_event_cmds(void)
{
	int ret = register_ftrace_command(&event_enable_cmd);

	if (WARN_ON(ret < 0))
		return;
	ret = register_ftrace_command(&event_disable_cmd);
	if (WARN_ON(ret < 0))
		unregister_ftrace_command(&event_enable_cmd);
}

/* The top-level array's state of every event of the image; their directories come with tracefs. */
void __init __trace_early_add_events(struct trace_array *tr)
{
	struct trace_event_call *call;

	lockdep_assert_held(&event_mutex);
	list_for_each_entry(call, &ftrace_events, list) {
		/* Only the image's events exist this early. */
		if (WARN_ON_ONCE(call->mod))
			continue;
		struct trace_event_file *file = trace_create_new_event(call, tr);
		if (!file) {
			pr_warn("Could not create early event %s\n", trace_event_name(call));
			continue;
		}
		list_add(&file->list, &tr->events);
	}
}

/*
 * Registers the image's events (their type numbers, fields and printers),
 * gives each its file in the top-level array, switches on the events the
 * command line asked for and registers the commands that act on events.
 */
int __init event_trace_enable(void)
{
	struct trace_array *tr = top_trace_array();
	LIST_HEAD(events);

	if (!tr)
		return -ENODEV;
	for (auto &call : sched_events)
		list_add_tail(&call.list, &events);
	/* The events of the other subsystems' tracepoints, in table order. */
	for (struct trace_event_call **call = __start_ftrace_events; call < __stop_ftrace_events; call++)
		if (*call)
			list_add_tail(&(*call)->list, &events);
	init_ftrace_syscalls(&events);
	init_ftrace_export_events(&events);
	struct trace_event_call *call, *n;
	list_for_each_entry_safe(call, n, &events, list) {
		list_del(&call->list);
		__register_event(call, nullptr);
	}
	/*
	 * The image's enumerators in its events' formats, before any format
	 * file is read. The compiler may pad between the tables of its files:
	 * the table is packed first.
	 */
	struct trace_enum_map **maps_end = __start_ftrace_enum_maps;
	for (struct trace_enum_map **map = __start_ftrace_enum_maps; map < __stop_ftrace_enum_maps; map++)
		if (*map)
			*maps_end++ = *map;
	trace_event_enum_update(__start_ftrace_enum_maps, (int)(maps_end - __start_ftrace_enum_maps));
	{
		MutexGuard guard(event_mutex);

		__trace_early_add_events(tr);
	}
	early_enable_events(tr, false);
	trace_printk_start_comm();
	register_event_cmds();
	register_trigger_cmds();
	return 0;
}

/*
 * The command line's events once more, now that every facility they need
 * is up: some could only be marked enabled the first time.
 */
int __init event_trace_enable_again(void)
{
	struct trace_array *tr = top_trace_array();

	if (!tr)
		return -ENODEV;
	early_enable_events(tr, true);
	return 0;
}
early_initcall(event_trace_enable_again);

} // namespace

void trace_event_enable_cmd_record(bool enable)
{
	struct trace_event_file *file;
	struct trace_array *tr;

	MutexGuard guard(event_mutex);
	list_for_each_entry(tr, &ftrace_trace_arrays, list) {
		list_for_each_entry(file, &tr->events, list) {
			if (!(file->flags & EVENT_FILE_FL_ENABLED))
				continue;
			if (enable && !(file->flags & EVENT_FILE_FL_RECORDED_CMD)) {
				tracing_start_cmdline_record();
				event_file_set(file, EVENT_FILE_FL_RECORDED_CMD);
			} else if (!enable && (file->flags & EVENT_FILE_FL_RECORDED_CMD)) {
				tracing_stop_cmdline_record();
				event_file_clear(file, EVENT_FILE_FL_RECORDED_CMD);
			}
		}
	}
}

/* The fork probe runs last and the exit probe first, so the other probes see the list as it was. */
void trace_event_follow_fork(struct trace_array *tr, bool enable)
{
	if (enable) {
		register_trace_prio_sched_process_fork(event_filter_pid_sched_process_fork, tr, INT_MIN);
		register_trace_prio_sched_process_exit(event_filter_pid_sched_process_exit, tr, INT_MAX);
	} else {
		unregister_trace_sched_process_fork(event_filter_pid_sched_process_fork, tr);
		unregister_trace_sched_process_exit(event_filter_pid_sched_process_exit, tr);
	}
}

bool trace_trigger_soft_disabled(struct trace_event_file *file)
{
	unsigned long flags = READ_ONCE(file->flags);

	/* Conditional triggers test the record itself: it is built. */
	if (flags & EVENT_FILE_FL_TRIGGER_COND)
		return false;
	if (flags & EVENT_FILE_FL_TRIGGER_MODE)
		event_triggers_call(file, nullptr);
	if (flags & EVENT_FILE_FL_SOFT_DISABLED)
		return true;
	return (flags & EVENT_FILE_FL_PID_FILTER) && trace_event_ignore_this_pid(file);
}

void *trace_event_buffer_reserve(struct trace_event_buffer *fbuffer, struct trace_event_file *trace_file,
				 unsigned long len)
{
	if (trace_event_ignore_this_pid(trace_file))
		return nullptr;
	local_save_flags(fbuffer->flags);
	/*
	 * The probe runs with preemption disabled once by its caller (the
	 * tracepoint, or the probe's own handler): the record shows the count
	 * of the traced code.
	 */
	int pc = preempt_count();
	fbuffer->pc = pc ? pc - 1 : 0;
	fbuffer->trace_file = trace_file;
	fbuffer->event = trace_event_buffer_lock_reserve(&fbuffer->buffer, trace_file,
							 trace_file->event_call->event.type, len, fbuffer->flags,
							 fbuffer->pc);
	if (!fbuffer->event)
		return nullptr;
	fbuffer->entry = ring_buffer_event_data(fbuffer->event);
	return fbuffer->entry;
}

/* The record on the console too, as the "trace" file would show it after the context columns. */
void output_printk(struct trace_event_buffer *fbuffer)
{
	struct trace_event_call *call = fbuffer->trace_file->event_call;
	struct trace_event *event = &call->event;
	unsigned long flags;

	if (!event->funcs || !event->funcs->trace)
		return;
	raw_spin_lock_irqsave(&tracepoint_iter_lock, flags);
	struct trace_iterator *iter = tracepoint_print_iter;
	if (!iter) {
		raw_spin_unlock_irqrestore(&tracepoint_iter_lock, flags);
		return;
	}
	trace_seq_init(&iter->seq);
	iter->ent = static_cast<struct trace_entry *>(fbuffer->entry);
	event->funcs->trace(iter, 0, event);
	trace_seq_putc(&iter->seq, 0);
	printk("%s", iter->seq.buffer);
	raw_spin_unlock_irqrestore(&tracepoint_iter_lock, flags);
}

void trace_event_buffer_commit(struct trace_event_buffer *fbuffer)
{
	struct trace_event_file *file = fbuffer->trace_file;

	if (READ_ONCE(tracepoint_printk))
		output_printk(fbuffer);

	if (fbuffer->buffer != file->tr->trace_buffer.buffer) {
		/* Built in the spare buffer only for the triggers to see. */
		enum event_trigger_type tt = event_triggers_call(file, fbuffer->entry);

		__trace_event_discard_commit(fbuffer->buffer, fbuffer->event);
		if (tt)
			event_triggers_post_call(file, tt, fbuffer->entry);
		return;
	}
	event_trigger_unlock_commit(file, fbuffer->buffer, fbuffer->event, fbuffer->entry, fbuffer->flags, fbuffer->pc);
}

/*
 * The record's fate: the triggers that test it run first (those that act
 * after the commit are returned in tt); then it goes when its event is
 * soft-disabled or its filter rejects it. True when it is to be discarded.
 */
bool __event_trigger_test_discard(struct trace_event_file *file, void *entry, enum event_trigger_type *tt)
{
	*tt = ETT_NONE;
	if (READ_ONCE(file->flags) & EVENT_FILE_FL_TRIGGER_COND)
		*tt = event_triggers_call(file, entry);
	/* Flags read again: an enable trigger that just fired decides for this record too. */
	unsigned long flags = READ_ONCE(file->flags);
	return (flags & EVENT_FILE_FL_SOFT_DISABLED) ||
	       ((flags & EVENT_FILE_FL_FILTERED) && !filter_match_preds(READ_ONCE(file->filter), entry));
}

void event_trigger_unlock_commit(struct trace_event_file *file, struct ring_buffer *buffer,
				 struct ring_buffer_event *event, void *entry, unsigned long irq_flags, int pc)
{
	enum event_trigger_type tt;

	if (__event_trigger_test_discard(file, entry, &tt))
		__trace_event_discard_commit(buffer, event);
	else
		trace_buffer_unlock_commit_regs(file->tr, buffer, event, irq_flags, pc, nullptr);
	if (tt)
		event_triggers_post_call(file, tt, entry);
}

int trace_event_enable_disable(struct trace_event_file *file, int enable, int soft_disable)
{
	return __ftrace_event_enable_disable(file, enable, soft_disable);
}

namespace {

/* A file that nothing holds: not enabled, not soft-enabled, no triggers. */
bool event_file_idle(struct trace_event_file *file)
{
	return !(file->flags & (EVENT_FILE_FL_ENABLED | EVENT_FILE_FL_SOFT_MODE | EVENT_FILE_FL_TRIGGER_MODE)) &&
	       !file->tm_ref && !file->sm_ref && list_empty(&file->triggers);
}

/*
 * The files of a directory about to go let go of their records: a file
 * still open answers -ENODEV from then on instead of reaching freed memory.
 */
void clear_dir_private_locked(struct dentry *dir)
{
	struct dentry *child;

	lockdep_assert_held(&event_mutex);
	if (!dir)
		return;
	spin_lock(&dir->d_lock);
	list_for_each_entry(child, &dir->d_subdirs, d_child)
		if (d_really_is_positive(child))
			WRITE_ONCE(d_inode(child)->i_private, nullptr);
	spin_unlock(&dir->d_lock);
}

void remove_event_file_dir(struct trace_event_file *file)
{
	struct trace_subsystem_dir *dir, *n;

	lockdep_assert_held(&event_mutex);
	list_del(&file->list);
	clear_dir_private_locked(file->dir);
	tracefs_remove_recursive(file->dir);
	list_for_each_entry_safe(dir, n, &subsystem_dirs, list) {
		if (dir->tr != file->tr || strcmp(dir->subsystem->name, file->event_call->class_->system))
			continue;
		/* The last event of a system takes its directory along. */
		if (--dir->nr_events == 0)
			remove_subsystem(dir);
		break;
	}
	free_event_file(file);
}

} // namespace

/*
 * The registration of events on their tracepoints: the class's probe with
 * the event file it writes through (data), or its perf probe with the
 * event itself.
 */
int trace_event_reg(struct trace_event_call *call, enum trace_reg type, void *data)
{
	WARN_ON_ONCE(!(call->flags & TRACE_EVENT_FL_TRACEPOINT));
	struct trace_event_class *cls = call->class_;

	switch (type) {
	case TRACE_REG_REGISTER:
		return tracepoint_probe_register(call->tp, cls->probe, data);
	case TRACE_REG_UNREGISTER:
		tracepoint_probe_unregister(call->tp, cls->probe, data);
		return 0;
	case TRACE_REG_PERF_REGISTER:
		return tracepoint_probe_register(call->tp, cls->perf_probe, call);
	case TRACE_REG_PERF_UNREGISTER:
		tracepoint_probe_unregister(call->tp, cls->perf_probe, call);
		return 0;
	default:
		return 0;
	}
}
EXPORT_SYMBOL_GPL(trace_event_reg);

struct list_head *trace_get_fields(struct trace_event_call *call)
{
	if (!call->class_->get_fields)
		return &call->class_->fields;
	return call->class_->get_fields(call);
}

const struct ftrace_event_field *__find_event_field(const struct list_head *head, const char *name)
{
	const struct ftrace_event_field *field;

	list_for_each_entry(field, head, link)
		if (!strcmp(field->name, name))
			return field;
	return nullptr;
}

const struct ftrace_event_field *trace_find_event_field(struct trace_event_call *call, const char *name)
{
	return find_event_field(trace_get_fields(call), name);
}

namespace {

/* The header's fields, in record order. */
struct common_field {
	const char *type;
	const char *name;
	int offset;
	int size;
	int is_signed;
};
constexpr struct common_field common_field_table[] = {
	{ "unsigned short", "common_type", 0, 2, 0 },
	{ "unsigned char", "common_flags", 2, 1, 0 },
	{ "unsigned char", "common_preempt_count", 3, 1, 0 },
	{ "int", "common_pid", 4, 4, 1 },
	{ "unsigned short", "common_migrate_disable", 8, 2, 0 },
	{ "unsigned short", "common_padding", 10, 2, 0 },
};

int trace_define_common_fields(void)
{
	for (const auto &f : common_field_table) {
		int ret = __trace_define_field(&ftrace_common_fields, f.type, f.name, f.offset, f.size, f.is_signed,
					       FILTER_OTHER);
		if (ret)
			return ret;
	}
	return 0;
}

int trace_define_generic_fields(void)
{
	static constexpr struct {
		const char *type;
		const char *name;
		int is_signed;
		int filter_type;
	} generic[] = {
		{ "int", "CPU", 1, FILTER_CPU },
		{ "int", "cpu", 1, FILTER_CPU },
		{ "char *", "COMM", 0, FILTER_COMM },
		{ "char *", "comm", 0, FILTER_COMM },
	};

	for (const auto &f : generic) {
		int ret = __trace_define_field(&ftrace_generic_fields, f.type, f.name, 0, 0, f.is_signed,
					       f.filter_type);
		if (ret)
			return ret;
	}
	return 0;
}

} // namespace

/* The object caches of fields and of event files; the events need them from the start. */
void __init event_trace_memsetup(void)
{
	field_cachep = kmem_cache_create("ftrace_event_field", sizeof(struct ftrace_event_field), 8, SLAB_PANIC,
					 nullptr);
	file_cachep = kmem_cache_create("trace_event_file", sizeof(struct trace_event_file), 8, SLAB_PANIC, nullptr);
}

int __trace_define_field(struct list_head *head, const char *type, const char *name, int offset, int size,
			 int is_signed, int filter_type)
{
	auto *field = static_cast<struct ftrace_event_field *>(kmem_cache_zalloc(field_cachep, GFP_KERNEL));

	if (!field)
		return -ENOMEM;
	field->name = name;
	field->type = type;
	field->filter_type = filter_type == FILTER_OTHER ? filter_assign_type(type) : filter_type;
	field->offset = offset;
	field->size = size;
	field->is_signed = is_signed;
	list_add(&field->link, head);
	return 0;
}

int trace_define_field(struct trace_event_call *call, const char *type, const char *name, int offset, int size,
		       int is_signed, int filter_type)
{
	if (WARN_ON(!call->class_))
		return 0;
	return __trace_define_field(trace_get_fields(call), type, name, offset, size, is_signed, filter_type);
}
EXPORT_SYMBOL_GPL(trace_define_field);

void trace_destroy_fields(struct trace_event_call *call)
{
	struct ftrace_event_field *field, *next;

	list_for_each_entry_safe(field, next, trace_get_fields(call), link) {
		list_del(&field->link);
		kmem_cache_free(field_cachep, field);
	}
}

int trace_event_define_field_table(struct trace_event_call *call, const struct ftrace_event_field *table, int n)
{
	for (int i = 0; i < n; i++) {
		const struct ftrace_event_field *f = &table[i];
		int ret = trace_define_field(call, f->type, f->name, f->offset, f->size, f->is_signed, f->filter_type);

		if (ret)
			return ret;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(trace_event_define_field_table);

int trace_event_raw_init(struct trace_event_call *call)
{
	if (!register_trace_event(&call->event))
		return -ENODEV;
	return 0;
}
EXPORT_SYMBOL_GPL(trace_event_raw_init);

int trace_event_get_offsets(struct trace_event_call *call)
{
	struct list_head *head = trace_get_fields(call);

	if (list_empty(head))
		return 0;
	/* The head of the list is the field defined last. */
	const struct ftrace_event_field *tail = list_first_entry(head, struct ftrace_event_field, link);
	return tail->offset + tail->size;
}

namespace {

/* The perf side's pseudo file goes with its event. */
void free_perf_file(struct trace_event_call *call)
{
	kfree(call->perf_file);
	call->perf_file = nullptr;
	free_percpu(call->perf_events);
	call->perf_events = nullptr;
}

} // namespace

namespace {

/*
 * A registered event joins every trace array: its file and directory; the
 * top level gets only the file while tracefs is not up yet.
 */
void __add_event_to_tracers(struct trace_event_call *call)
{
	struct trace_array *tr;

	lockdep_assert_held(&event_mutex);
	list_for_each_entry(tr, &ftrace_trace_arrays, list) {
		if (!tr->event_dir) {
			struct trace_event_file *file = trace_create_new_event(call, tr);

			if (file)
				list_add(&file->list, &tr->events);
			else
				pr_warn("Could not create early event %s\n", trace_event_name(call));
			continue;
		}
		if (__trace_add_new_event(call, tr))
			pr_warn("Could not create directory for event %s\n", trace_event_name(call));
	}
}

/*
 * The event leaves every array: switched off, its output type given up,
 * its files and directories removed, off the list of events. Under
 * event_mutex and trace_event_sem (write); probes may still be running.
 */
void event_remove(struct trace_event_call *call)
{
	struct trace_event_file *file, *n;
	struct trace_array *tr;

	lockdep_assert_held(&event_mutex);
	list_for_each_entry(tr, &ftrace_trace_arrays, list)
		list_for_each_entry(file, &tr->events, list)
			if (file->event_call == call)
				ftrace_event_enable_disable(file, 0);
	if (call->event.funcs)
		__unregister_trace_event(&call->event);
	call->event.type = 0;
	list_for_each_entry(tr, &ftrace_trace_arrays, list)
		list_for_each_entry_safe(file, n, &tr->events, list)
			if (file->event_call == call)
				remove_event_file_dir(file);
	list_del_init(&call->list);
}

/* What outlives the removal until no probe can be running: the fields and the event-wide filter. */
void event_free_remains(struct trace_event_call *call)
{
	free_perf_file(call);
	trace_destroy_fields(call);
	free_event_filter(call->filter);
	call->filter = nullptr;
}

/* Under event_mutex: removes the event, waits for its probes, frees what they could read. */
void __trace_remove_event_call(struct trace_event_call *call)
{
	/* No reader is formatting one of its records meanwhile. */
	down_write(&trace_event_sem);
	event_remove(call);
	up_write(&trace_event_sem);
	synchronize_sched();
	event_free_remains(call);
}

/* A dynamic event goes only when nothing uses it: no perf user, in no array switched on or held. */
int probe_remove_event_call(struct trace_event_call *call)
{
	struct trace_event_file *file;
	struct trace_array *tr;

	lockdep_assert_held(&event_mutex);
	if (call->perf_refcount)
		return -EBUSY;
	list_for_each_entry(tr, &ftrace_trace_arrays, list)
		list_for_each_entry(file, &tr->events, list)
			if (file->event_call == call && !event_file_idle(file))
				return -EBUSY;
	__trace_remove_event_call(call);
	return 0;
}

} // namespace

int trace_add_event_call(struct trace_event_call *call)
{
	int ret;

	MutexGuard types_guard(trace_types_lock);
	MutexGuard guard(event_mutex);
	/*
	 * A fresh type while there is one: records of a removed event may
	 * still be in a buffer. Types of removed events are given out again
	 * only when no fresh one is left.
	 */
	if (call->flags & TRACE_EVENT_FL_LOCAL)
		return event_init(call);
	ret = __register_event(call, nullptr);
	if (ret)
		return ret;
	__add_event_to_tracers(call);
	return 0;
}

int trace_remove_event_call(struct trace_event_call *call)
{
	MutexGuard types_guard(trace_types_lock);
	MutexGuard guard(event_mutex);
	if (call->flags & TRACE_EVENT_FL_LOCAL) {
		if (call->perf_refcount)
			return -EBUSY;
		unregister_trace_event(&call->event);
		call->event.type = 0;
		synchronize_sched();
		event_free_remains(call);
		return 0;
	}
	return probe_remove_event_call(call);
}

/* --- enumeration names in print formats --- */

namespace {

inline bool is_word_start(char c)
{
	return isalpha(c) || c == '_';
}

inline bool is_word_char(char c)
{
	return isalnum(c) || c == '_';
}

/* The name at ptr (len characters) becomes the value's digits; the length of the digits, or -1 (too long). */
int enum_replace(char *ptr, struct trace_enum_map *map, size_t len)
{
	char digits[24];
	int elen = snprintf(digits, sizeof(digits), "%ld", (long)map->enum_value);

	if (elen < 0 || (size_t)elen > len) {
		/* Formats are edited in place: they never grow. */
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("trace events: %s (%ld) is shorter than its value, left in the formats\n",
				map->enum_string, (long)map->enum_value);
		}
		return -1;
	}
	memcpy(ptr, digits, (size_t)elen);
	memmove(ptr + elen, ptr + len, strlen(ptr + len) + 1);
	return elen;
}

} // namespace

void update_event_printk(struct trace_event_call *call, struct trace_enum_map *map)
{
	char *ptr = const_cast<char *>(call->print_fmt);
	size_t len = strlen(map->enum_string);
	bool quote = false;

	if (!ptr)
		return;
	while (*ptr) {
		if (*ptr == '\\') {
			ptr++;
			if (*ptr)
				ptr++;
			continue;
		}
		if (*ptr == '"') {
			quote = !quote;
			ptr++;
			continue;
		}
		if (quote) {
			ptr++;
			continue;
		}
		if (isdigit(*ptr)) {
			/* A number with its suffix (10ULL) is never a name. */
			do
				ptr++;
			while (isalnum(*ptr));
			if (!*ptr)
				break;
			ptr++;
			continue;
		}
		if (is_word_start(*ptr)) {
			if (!strncmp(ptr, map->enum_string, len) && !is_word_char(ptr[len])) {
				int elen = enum_replace(ptr, map, len);
				if (elen < 0)
					return;
				ptr += elen;
				if (!*ptr)
					break;
				ptr++;
				continue;
			}
			/* A word, and a member it reaches (REC->x, s.x), are not replaced. */
			for (;;) {
				while (is_word_char(*ptr))
					ptr++;
				if (*ptr == '.')
					ptr++;
				else if (ptr[0] == '-' && ptr[1] == '>')
					ptr += 2;
				else
					break;
				if (!is_word_start(*ptr))
					break;
			}
			if (!*ptr)
				break;
			ptr++;
			continue;
		}
		ptr++;
	}
}

namespace {

/*
 * The first two characters of every place in a format where the walk may
 * try a name, as bits of a hash: a name of two or more characters whose
 * start has no bit cannot be replaced, and applying its map would change
 * nothing. One walk of the format serves all maps of its system. The walk
 * tries a name only at the start of the format or after a character that
 * is not a letter, but for the character after a backslash.
 */
constexpr unsigned int FMT_START_BITS = 1024;

struct fmt_starts {
	u64 bits[FMT_START_BITS / 64];
};

inline unsigned int fmt_start_hash(char c0, char c1)
{
	return ((unsigned int)(unsigned char)c0 * 31u + (unsigned char)c1) % FMT_START_BITS;
}

void note_fmt_starts(struct fmt_starts *starts, const char *fmt)
{
	memset(starts, 0, sizeof(*starts));
	for (const char *p = fmt; *p; p++) {
		if (!is_word_start(*p))
			continue;
		if (p == fmt || !isalpha(p[-1]) || (p - fmt >= 2 && p[-2] == '\\')) {
			unsigned int h = fmt_start_hash(p[0], p[1]);
			starts->bits[h / 64] |= 1ULL << (h % 64);
		}
	}
}

/*
 * A replacement turns a name into digits: the only start it makes is a
 * word character before the digits, so a set taken before any replacement
 * holds for the format after them, but for names whose second character is
 * a digit, which are always tried.
 */
bool fmt_may_hold(const struct fmt_starts *starts, const char *name)
{
	if (!name[0] || !name[1] || isdigit(name[1]))
		return true;
	unsigned int h = fmt_start_hash(name[0], name[1]);
	return starts->bits[h / 64] & (1ULL << (h % 64));
}

} // namespace

void trace_event_enum_update(struct trace_enum_map **map, int len)
{
	struct trace_event_call *call;
	const char *last_system = nullptr;
	int last_i = 0;
	struct fmt_starts starts;

	down_write(&trace_event_sem);
	list_for_each_entry(call, &ftrace_events, list) {
		/* Events of one system are mostly together: the search starts where the system's maps begin. */
		if (call->class_->system != last_system) {
			last_i = 0;
			last_system = call->class_->system;
		}
		bool first = true;
		for (int i = last_i; i < len; i++) {
			if (call->class_->system != map[i]->system)
				continue;
			if (first) {
				last_i = i;
				first = false;
				if (!call->print_fmt)
					break;
				note_fmt_starts(&starts, call->print_fmt);
			}
			if (fmt_may_hold(&starts, map[i]->enum_string))
				update_event_printk(call, map[i]);
		}
	}
	up_write(&trace_event_sem);
}

/* Records of every class's probe; see trace.h. */
extern "C" void trace_event_record_count(struct trace_event_file *file, unsigned int len,
					 void (*fill)(void *rec, void *arg), void *arg, u64 count,
					 struct task_struct *task)
{
	if (READ_ONCE(file->flags) & EVENT_FILE_FL_PERF) {
		/* With the size word perf puts in front, the record fills a multiple of 8 bytes. */
		const unsigned int size = ALIGN(len + (unsigned int)sizeof(u32), sizeof(u64)) - (unsigned int)sizeof(u32);
		struct trace_event_call *call = file->event_call;
		struct bpf_prog *prog = READ_ONCE(call->prog);
		struct pt_regs *regs;
		int rctx;

		if (WARN_ON_ONCE(len < sizeof(struct trace_entry)))
			return;
		if (!perf_trace_may_take(call, prog, task))
			return;
		/* The scratch buffer of this recursion level: records of up to PERF_MAX_TRACE_SIZE bytes. */
		void *rec = perf_trace_buf_alloc((int)size, &regs, &rctx);
		if (!rec)
			return;
		perf_trace_site_regs(regs, _RET_IP_, (unsigned long)__builtin_frame_address(0));
		perf_prepare_record(file, rec, size);
		fill(rec, arg);
		if (prog && (!perf_trace_bpf_keeps(prog, rec, regs) || perf_trace_no_listener(call, task))) {
			perf_swevent_put_recursion_context(rctx);
			return;
		}
		perf_tp_event_rctx(call->event.type, count, rec, (int)size, regs, rctx, call->perf_events, task);
		return;
	}
	if (trace_trigger_soft_disabled(file))
		return;
	struct trace_event_buffer fbuffer;
	void *rec = trace_event_buffer_reserve(&fbuffer, file, len);
	if (!rec)
		return;
	fill(rec, arg);
	trace_event_buffer_commit(&fbuffer);
}
EXPORT_SYMBOL_GPL(trace_event_record_count);

extern "C" void trace_event_record(struct trace_event_file *file, unsigned int len,
				   void (*fill)(void *rec, void *arg), void *arg)
{
	trace_event_record_count(file, len, fill, arg, 1, nullptr);
}
EXPORT_SYMBOL_GPL(trace_event_record);

namespace {

/* A module's events come: registered in table order, each with its files and directories in every array. */
void trace_module_add_events(struct module *mod)
{
	if (!mod->num_trace_events)
		return;
	for (unsigned int i = 0; i < mod->num_trace_events; i++) {
		auto *call = static_cast<struct trace_event_call *>(mod->trace_events[i]);

		call->mod = mod;
		INIT_LIST_HEAD(&call->list);
		if (__register_event(call, mod))
			continue;
		__add_event_to_tracers(call);
	}
}

/*
 * A module's events go: switched off everywhere (their triggers with
 * them; nothing else can hold them, as every other user holds the
 * module), their files and directories removed. Records of an event that
 * was ever recorded are cleared from every buffer: a later event could be
 * given the same type and would be made to print them.
 */
void trace_module_remove_events(struct module *mod)
{
	struct trace_event_call *call, *n;
	struct trace_event_file *file;
	struct trace_array *tr;
	LIST_HEAD(gone);
	bool clear = false;

	list_for_each_entry(call, &ftrace_events, list) {
		if (call->mod != mod)
			continue;
		list_for_each_entry(tr, &ftrace_trace_arrays, list) {
			list_for_each_entry(file, &tr->events, list) {
				if (file->event_call != call)
					continue;
				clear_event_file_triggers(file);
				WARN_ON_ONCE(file->sm_ref);
				__ftrace_event_enable_disable(file, 0, 0);
			}
		}
	}
	down_write(&trace_event_sem);
	list_for_each_entry_safe(call, n, &ftrace_events, list) {
		if (call->mod != mod)
			continue;
		event_remove(call);
		if (call->flags & TRACE_EVENT_FL_WAS_ENABLED)
			clear = true;
		list_add_tail(&call->list, &gone);
	}
	up_write(&trace_event_sem);
	if (list_empty(&gone))
		return;
	/* No probe may still be writing through one of the files. */
	synchronize_sched();
	list_for_each_entry_safe(call, n, &gone, list) {
		list_del_init(&call->list);
		event_free_remains(call);
		call->flags &= ~TRACE_EVENT_FL_WAS_ENABLED;
	}
	if (clear)
		tracing_reset_all_online_cpus();
}

int trace_module_notify(struct notifier_block *, unsigned long val, void *data)
{
	struct module *mod = static_cast<struct module *>(data);

	MutexGuard types_guard(trace_types_lock);
	MutexGuard guard(event_mutex);
	if (val == MODULE_STATE_COMING)
		trace_module_add_events(mod);
	else if (val == MODULE_STATE_GOING)
		trace_module_remove_events(mod);
	return 0;
}

/* Before the tracepoints' own notifier, so the events let go of a module's tracepoints first. */
constinit struct notifier_block trace_module_nb = {
	.notifier_call = trace_module_notify,
	.priority = 1,
};

} // namespace

struct trace_event_file *find_event_file(struct trace_array *tr, const char *system, const char *event)
{
	struct trace_event_file *file;

	lockdep_assert_held(&event_mutex);
	list_for_each_entry(file, &tr->events, list) {
		struct trace_event_call *call = file->event_call;

		if (call->flags & TRACE_EVENT_FL_IGNORE_ENABLE)
			continue;
		if (!strcmp(call->class_->system, system) && !strcmp(trace_event_name(call), event))
			return file;
	}
	return nullptr;
}


namespace {

/* "set_event", "set_event_pid" and the "events" directory with its own files. */
int create_event_toplevel_files(struct dentry *parent, struct trace_array *tr)
{
	struct dentry *d_events;

	lockdep_assert_held(&event_mutex);
	if (!tracefs_create_file("set_event", 0644, parent, tr, &ftrace_set_event_fops)) {
		pr_warn("Could not create tracefs 'set_event' entry\n");
		return -ENOMEM;
	}
	d_events = tracefs_create_dir("events", parent);
	if (!d_events) {
		pr_warn("Could not create tracefs 'events' directory\n");
		return -ENOMEM;
	}
	const struct tracefs_file_desc files[] = {
		{ "header_page", 0444, reinterpret_cast<void *>(ring_buffer_print_page_header),
		  &ftrace_show_header_fops },
		{ "header_event", 0444, reinterpret_cast<void *>(ring_buffer_print_entry_header),
		  &ftrace_show_header_fops },
		{ "enable", 0644, tr, &ftrace_tr_enable_fops },
	};
	tracefs_create_files(d_events, files, ARRAY_SIZE(files), nullptr);
	tracefs_create_file("set_event_pid", 0644, parent, tr, &ftrace_set_event_pid_fops);
	tr->event_dir = d_events;
	return 0;
}

/* The directories of the files the array already has (the top level's, made at start-up). */
void __trace_early_add_event_dirs(struct trace_array *tr)
{
	struct trace_event_file *file;

	lockdep_assert_held(&event_mutex);
	list_for_each_entry(file, &tr->events, list)
		if (event_create_dir(tr->event_dir, file))
			pr_warn("Could not create directory for event %s\n", trace_event_name(file->event_call));
}

/* The top level's event files in tracefs, for the events that got their state at start-up. */
int early_event_add_tracer(struct dentry *parent, struct trace_array *tr)
{
	MutexGuard guard(event_mutex);
	int ret = create_event_toplevel_files(parent, tr);

	if (ret)
		return ret;
	down_write(&trace_event_sem);
	__trace_early_add_event_dirs(tr);
	up_write(&trace_event_sem);
	return 0;
}

} // namespace

int event_trace_add_tracer(struct dentry *parent, struct trace_array *tr)
{
	int ret;

	MutexGuard guard(event_mutex);
	ret = create_event_toplevel_files(parent, tr);
	if (ret)
		return ret;
	down_write(&trace_event_sem);
	__trace_add_event_dirs(tr);
	up_write(&trace_event_sem);
	return 0;
}

/*
 * Tracefs is up: "available_events", the common and generic fields, the
 * top level's event directories, and the module notifier that brings and
 * takes modules' events.
 */
int __init event_trace_init(void)
{
	struct trace_array *tr = top_trace_array();

	if (!tr)
		return -ENODEV;
	if (!tracefs_initialized())
		return 0;
	if (!tracefs_create_file("available_events", 0444, nullptr, tr, &ftrace_avail_fops))
		pr_warn("Could not create tracefs 'available_events' entry\n");
	if (trace_define_generic_fields())
		pr_warn("tracing: Failed to allocated generic fields");
	if (trace_define_common_fields())
		pr_warn("tracing: Failed to allocate common fields");
	int ret = early_event_add_tracer(nullptr, tr);
	if (ret)
		return ret;
	if (register_module_notifier(&trace_module_nb))
		pr_warn("Failed to register trace events module notifier\n");
	return 0;
}

/* Early start-up, from the tracing core's own: the caches and the image's events. */
void __init trace_event_init(void)
{
	event_trace_memsetup();
	event_trace_enable();
}

void event_trace_del_tracer(struct trace_array *tr)
{
	struct trace_event_file *file, *next;
	struct trace_subsystem_dir *dir, *dn;

	{
		MutexGuard guard(event_mutex);

		__ftrace_set_clr_event_nolock(tr, nullptr, nullptr, nullptr, 0);
		__ftrace_clear_event_pids(tr);
		clear_event_triggers(tr);
	}
	/* No probe may still be running with one of our files as its data. */
	synchronize_sched();
	MutexGuard guard(event_mutex);
	list_for_each_entry_safe(file, next, &tr->events, list) {
		list_del(&file->list);
		/*
		 * A file of the instance still open (a "format" holds nothing)
		 * answers -ENODEV from now on: a dynamic event it names may be
		 * freed later, with no array left to clear it then.
		 */
		clear_dir_private_locked(file->dir);
		free_event_file(file);
	}
	list_for_each_entry_safe(dir, dn, &subsystem_dirs, list) {
		if (dir->tr != tr)
			continue;
		/* An open racing the removal finds no directory, not a freed one. */
		clear_dir_private_locked(dir->entry);
		list_del(&dir->list);
		__put_system_dir(dir);
	}
	tracefs_remove_recursive(tr->event_dir);
	tr->event_dir = nullptr;
}

/*
 * Performance events on a trace event: one pseudo file per event, marked
 * for perf, whose probe stays registered while any perf event uses it.
 * Only events with a tracepoint and a probe of their own can be used; the
 * pseudo files are never freed, so a probe that is still running after its
 * unregistration finds its file.
 */

namespace {

/* The event whose records have this type; under event_mutex, which keeps it. */
struct trace_event_call *event_call_by_type(int type)
{
	struct trace_event *event;

	lockdep_assert_held(&event_mutex);
	/* The function tracer's records reach perf through its own registration. */
	if (type == (int)event_function.event.type)
		return &event_function;
	trace_event_read_lock();
	event = ftrace_find_event(type);
	trace_event_read_unlock();
	/*
	 * Types past the built-in ones are handed out only to events
	 * (trace_event_raw_init); the built-in record kinds have output types
	 * of their own and no event behind them.
	 */
	if (!event || event->type <= __TRACE_LAST_TYPE)
		return nullptr;
	return container_of(event, struct trace_event_call, event);
}

/* A perf user more of the event: its pseudo file, the probe on the first one. */
int perf_trace_event_get_locked(struct trace_event_call *call, bool own_switch);

/* A perf user fewer: the perf probe and the scratch buffers go with the last one. */
void perf_trace_event_unreg(struct trace_event_call *call)
{
	if (WARN_ON_ONCE(!call->perf_refcount) || --call->perf_refcount)
		return;
	call->class_->reg(call, TRACE_REG_PERF_UNREGISTER, call->perf_file);
	perf_trace_bufs_put();
}

} // namespace

/*
 * A filter on the fields of the perf event's trace event (its config),
 * set once: a second one is refused. Inherited copies of the event are
 * filtered by it too. The event id argument is not used.
 */
extern "C" int ftrace_profile_set_filter(struct perf_event *event, int, const char *filter_str)
{
	MutexGuard guard(event_mutex);
	/* The trace event the perf event was opened on (none: not a tracepoint event). */
	struct trace_event_call *call = event->tp_event;
	struct event_filter *filter = nullptr;

	if (!call)
		return -EINVAL;
	if (ftrace_event_is_function(call))
		return perf_ftrace_set_filter(event, filter_str);
	if (event->filter)
		return -EEXIST;
	int err = create_event_filter(call, filter_str, true, &filter);
	if (err) {
		if (filter)
			free_event_filter(filter);
		return err;
	}
	/* Readers take it without the mutex: published whole. */
	__atomic_store_n(&event->filter, filter, __ATOMIC_RELEASE);
	return 0;
}

extern "C" void ftrace_profile_free_filter(struct perf_event *event)
{
	struct event_filter *filter = event->filter;

	event->filter = nullptr;
	if (filter)
		free_event_filter(filter);
}

extern "C" int perf_trace_event_filter_match(struct event_filter *filter, void *rec)
{
	return filter_match_preds(filter, rec);
}

extern "C" struct trace_event_call *perf_trace_event_call(int type) { return event_call_by_type(type); }

/*
 * The probe of a trace event for perf: on for its first perf user, off
 * after its last one; the scratch buffers live while any event has one.
 */
extern "C" int perf_trace_event_reg(int type, bool on)
{
	MutexGuard guard(event_mutex);
	struct trace_event_call *call = event_call_by_type(type);

	if (!call)
		return -EINVAL;
	return perf_trace_event_reg_locked(call, on);
}

/* The same for an event already looked up, under event_mutex. */
extern "C" int perf_trace_event_reg_locked(struct trace_event_call *call, bool on)
{
	lockdep_assert_held(&event_mutex);
	if (ftrace_event_is_function(call)) {
		if (!on) {
			perf_trace_event_unreg(call);
			return 0;
		}
		if (call->perf_refcount++ == 0) {
			int ret = perf_trace_bufs_get();
			if (ret) {
				call->perf_refcount--;
				return ret;
			}
			ret = perf_ftrace_event_register(call, TRACE_REG_PERF_REGISTER, nullptr);
			if (ret) {
				perf_trace_bufs_put();
				call->perf_refcount--;
				return ret;
			}
		}
		return 0;
	}
	/*
	 * A kprobe, uprobe or system-call event takes the pseudo file through
	 * its own switch; other switches know no perf side.
	 */
	bool own_switch = call->flags & (TRACE_EVENT_FL_UKPROBE | TRACE_EVENT_FL_SYSCALL);
	if (!own_switch && (!call->tp || !call->class_->perf_probe || call->class_->reg != trace_event_reg))
		return -EOPNOTSUPP;
	if (!on) {
		perf_trace_event_unreg(call);
		module_put(call->mod);
		return 0;
	}
	/* Each perf user of a module's event holds the module. */
	if (!try_module_get(call->mod))
		return -ENOENT;
	int ret = perf_trace_event_get_locked(call, own_switch);
	if (ret)
		module_put(call->mod);
	return ret;
}

namespace {

int perf_trace_event_get_locked(struct trace_event_call *call, bool own_switch)
{
	if (!call->perf_events) {
		/* Zeroed: every processor's list starts empty. */
		auto *lists = alloc_percpu(struct hlist_head);
		if (!lists)
			return -ENOMEM;
		__atomic_store_n(&call->perf_events, lists, __ATOMIC_RELEASE);
	}
	if (!call->perf_file) {
		auto *file = static_cast<struct trace_event_file *>(kzalloc(sizeof(struct trace_event_file), GFP_KERNEL));
		if (!file)
			return -ENOMEM;
		INIT_LIST_HEAD(&file->list);
		file->event_call = call;
		file->flags = EVENT_FILE_FL_PERF;
		call->perf_file = file;
	}
	if (call->perf_refcount++ == 0) {
		int ret = perf_trace_bufs_get();
		if (ret) {
			call->perf_refcount--;
			return ret;
		}
		ret = call->class_->reg(call, TRACE_REG_PERF_REGISTER, call->perf_file);
		if (ret) {
			perf_trace_bufs_put();
			call->perf_refcount--;
			return ret;
		}
	}
	return 0;
}

} // namespace

/*
 * A program on the perf side of an event: kprobe programs on kprobe
 * events, tracepoint programs on the others, one program per event. A
 * tracepoint program may read only inside the event's record.
 */
extern "C" int perf_trace_attach_bpf(int type, struct bpf_prog *prog, struct perf_event *owner)
{
	MutexGuard guard(event_mutex);
	struct trace_event_call *call = event_call_by_type(type);

	if (!call)
		return -EINVAL;
	bool is_kprobe = call->flags & TRACE_EVENT_FL_UKPROBE;
	if (prog->type != (is_kprobe ? BPF_PROG_TYPE_KPROBE : BPF_PROG_TYPE_TRACEPOINT))
		return -EINVAL;
	if (!is_kprobe) {
		u32 size = max((u32)sizeof(struct trace_entry), (u32)trace_event_get_offsets(call));

		if (prog->aux->max_ctx_offset > size)
			return -EACCES;
	}
	if (call->prog)
		return -EEXIST;
	call->bpf_prog_owner = owner;
	WRITE_ONCE(call->prog, prog);
	return 0;
}

/* Takes prog off the event; the caller drops its reference once no probe can still be running it. */
extern "C" void perf_trace_detach_bpf(int type, struct bpf_prog *prog, struct perf_event *owner)
{
	MutexGuard guard(event_mutex);
	struct trace_event_call *call = event_call_by_type(type);

	if (call && call->prog == prog && call->bpf_prog_owner == owner) {
		WRITE_ONCE(call->prog, nullptr);
		call->bpf_prog_owner = nullptr;
	}
}

