/*
 * System-call events: "sys_enter_NAME" with the call's arguments and
 * "sys_exit_NAME" with its result, in the system "syscalls", for every
 * 64-bit handler that the system-call table references. Both come from
 * the raw tracepoints sys_enter and sys_exit, which the entry path fires
 * for tasks marked TIF_SYSCALL_TRACEPOINT; the mark is on every task while
 * a probe is attached to either, so a system without these events enabled
 * keeps the fast system-call path.
 *
 * Performance events on these events share one probe per direction,
 * attached while any of them is used, which delivers the calls whose
 * numbers are marked in a bitmap to the perf side of their event.
 *
 * Calls through the 32-bit entry and x32 calls are not reported.
 */
#include "trace.h"
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/kallsyms.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/slab.h>
#include <varno/sort.h>
#include <varno/string.h>
#include <varno/string_helpers.h>
#include <varno/syscalls.h>
#include <varno/trace_syscalls.h>
#include <asm/syscall.h>

static_assert(NR_SYSCALL_EVENT_SLOTS == NR_syscalls_64);

extern "C" struct syscall_metadata *const __start_syscalls_metadata[];
extern "C" struct syscall_metadata *const __stop_syscalls_metadata[];

namespace {

/* The 64-bit number's metadata, or null (built once at start-up). */
constinit struct syscall_metadata **syscalls_metadata;
constinit DEFINE_MUTEX(syscall_trace_lock);

/* --- marking the tasks whose calls are reported --- */

constinit int sys_tracepoint_refcount;

void syscall_regfunc(void)
{
	struct task_struct *p, *t;

	/* Both tracepoints' hooks run under the tracepoint mutex. */
	if (!sys_tracepoint_refcount++) {
		read_lock(&tasklist_lock);
		for_each_process_thread(p, t)
			set_tsk_thread_flag(t, TIF_SYSCALL_TRACEPOINT);
		read_unlock(&tasklist_lock);
	}
}

void syscall_unregfunc(void)
{
	struct task_struct *p, *t;

	if (!--sys_tracepoint_refcount) {
		read_lock(&tasklist_lock);
		for_each_process_thread(p, t)
			clear_tsk_thread_flag(t, TIF_SYSCALL_TRACEPOINT);
		read_unlock(&tasklist_lock);
	}
}

} // namespace

DEFINE_TRACE_FN(sys_enter, syscall_regfunc, syscall_unregfunc);
DEFINE_TRACE_FN(sys_exit, syscall_regfunc, syscall_unregfunc);

/* The classes of the enter and of the exit events. */
extern struct trace_event_class event_class_syscall_enter;
extern struct trace_event_class event_class_syscall_exit;
int syscall_enter_define_fields(struct trace_event_call *call);
int syscall_exit_define_fields(struct trace_event_call *call);
struct list_head *syscall_get_enter_fields(struct trace_event_call *call);

namespace {

/* --- records --- */

struct syscall_trace_enter {
	struct trace_entry ent;
	int nr;
	unsigned long args[];
};
static_assert(__builtin_offsetof(struct syscall_trace_enter, args) == 24);

struct syscall_trace_exit {
	struct trace_entry ent;
	int nr;
	long ret;
};
static_assert(sizeof(struct syscall_trace_exit) == 32);

const struct ftrace_event_field syscall_exit_fields[] = {
	{ "int", "__syscall_nr", 16, 4, 1, FILTER_OTHER },
	{ "long", "ret", 24, 8, 1, FILTER_OTHER },
};

inline struct syscall_metadata *syscall_nr_to_meta(int nr)
{
	if (!syscalls_metadata || nr < 0 || nr >= NR_syscalls_64)
		return nullptr;
	return syscalls_metadata[nr];
}

/*
 * The number of the current 64-bit call; -1 for 32-bit and x32 calls. The
 * 64-bit dispatch reads the whole register, so a number with bits above
 * the low 32 set ran no handler (-ENOSYS): it is -1 too, not the call its
 * low half names.
 */
int trace_get_syscall_nr(struct task_struct *task, struct pt_regs *regs)
{
	if (task_thread_info(task)->status & TS_COMPAT)
		return -1;
	if (regs->orig_ax & __X32_SYSCALL_BIT)
		return -1;
	if (regs->orig_ax > 0xffffffffUL)
		return -1;
	return (int)syscall_get_nr(task, regs);
}

void ftrace_syscall_enter(void *data, struct pt_regs *regs, long id)
{
	struct trace_array *tr = static_cast<struct trace_array *>(data);
	int nr = trace_get_syscall_nr(current, regs);
	struct trace_event_buffer fbuffer;

	if (nr < 0 || nr >= NR_syscalls_64)
		return;
	struct trace_event_file *file = READ_ONCE(tr->enter_syscall_files[nr]);
	if (!file || trace_trigger_soft_disabled(file))
		return;
	struct syscall_metadata *meta = syscall_nr_to_meta(nr);
	if (!meta)
		return;
	unsigned long size = sizeof(struct syscall_trace_enter) + sizeof(unsigned long) * (unsigned)meta->nb_args;
	auto *entry = static_cast<struct syscall_trace_enter *>(trace_event_buffer_reserve(&fbuffer, file, size));
	if (!entry)
		return;
	entry->nr = nr;
	syscall_get_arguments(current, regs, (unsigned)meta->nb_args, entry->args);
	trace_event_buffer_commit(&fbuffer);
}

void ftrace_syscall_exit(void *data, struct pt_regs *regs, long ret)
{
	struct trace_array *tr = static_cast<struct trace_array *>(data);
	int nr = trace_get_syscall_nr(current, regs);
	struct trace_event_buffer fbuffer;

	if (nr < 0 || nr >= NR_syscalls_64)
		return;
	struct trace_event_file *file = READ_ONCE(tr->exit_syscall_files[nr]);
	if (!file || trace_trigger_soft_disabled(file))
		return;
	struct syscall_metadata *meta = syscall_nr_to_meta(nr);
	if (!meta)
		return;
	auto *entry = static_cast<struct syscall_trace_exit *>(
		trace_event_buffer_reserve(&fbuffer, file, sizeof(struct syscall_trace_exit)));
	if (!entry)
		return;
	entry->nr = nr;
	entry->ret = (long)regs->ax;
	trace_event_buffer_commit(&fbuffer);
}

/* --- the perf side: one probe per direction for every perf user, the calls chosen by number --- */

constinit int sys_perf_refcount_enter;
constinit int sys_perf_refcount_exit;
constinit unsigned long enabled_perf_enter_syscalls[BITS_TO_LONGS(NR_syscalls_64)];
constinit unsigned long enabled_perf_exit_syscalls[BITS_TO_LONGS(NR_syscalls_64)];

struct perf_enter_args {
	int nr;
	struct pt_regs *regs;
	unsigned nb_args;
};

void fill_perf_enter(void *rec, void *arg)
{
	auto *entry = static_cast<struct syscall_trace_enter *>(rec);
	auto *a = static_cast<struct perf_enter_args *>(arg);

	entry->nr = a->nr;
	syscall_get_arguments(current, a->regs, a->nb_args, entry->args);
}

void perf_syscall_enter(void *, struct pt_regs *regs, long)
{
	int nr = trace_get_syscall_nr(current, regs);

	if (nr < 0 || nr >= NR_syscalls_64 || !test_bit(nr, enabled_perf_enter_syscalls))
		return;
	struct syscall_metadata *meta = syscall_nr_to_meta(nr);
	if (!meta || !meta->enter_event)
		return;
	struct trace_event_file *file = READ_ONCE(meta->enter_event->perf_file);
	if (!file)
		return;
	struct perf_enter_args a = { nr, regs, (unsigned)meta->nb_args };
	trace_event_record(file, (unsigned)(sizeof(struct syscall_trace_enter) + sizeof(unsigned long) * a.nb_args),
			   fill_perf_enter, &a);
}

struct perf_exit_args {
	int nr;
	long ret;
};

void fill_perf_exit(void *rec, void *arg)
{
	auto *entry = static_cast<struct syscall_trace_exit *>(rec);
	auto *a = static_cast<struct perf_exit_args *>(arg);

	entry->nr = a->nr;
	entry->ret = a->ret;
}

void perf_syscall_exit(void *, struct pt_regs *regs, long)
{
	int nr = trace_get_syscall_nr(current, regs);

	if (nr < 0 || nr >= NR_syscalls_64 || !test_bit(nr, enabled_perf_exit_syscalls))
		return;
	struct syscall_metadata *meta = syscall_nr_to_meta(nr);
	if (!meta || !meta->exit_event)
		return;
	struct trace_event_file *file = READ_ONCE(meta->exit_event->perf_file);
	if (!file)
		return;
	struct perf_exit_args a = { nr, (long)regs->ax };
	trace_event_record(file, sizeof(struct syscall_trace_exit), fill_perf_exit, &a);
}

int perf_syscall_register(int nr, bool on, bool enter)
{
	struct tracepoint *tp = enter ? &__tracepoint_sys_enter : &__tracepoint_sys_exit;
	void *probe = enter ? reinterpret_cast<void *>(perf_syscall_enter) : reinterpret_cast<void *>(perf_syscall_exit);
	int *refcount = enter ? &sys_perf_refcount_enter : &sys_perf_refcount_exit;
	unsigned long *enabled = enter ? enabled_perf_enter_syscalls : enabled_perf_exit_syscalls;

	lockdep_assert_held(&syscall_trace_lock);
	if (on) {
		if (!*refcount) {
			int ret = tracepoint_probe_register(tp, probe, nullptr);
			if (ret) {
				if (enter)
					pr_info("event trace: Could not activate syscall entry trace point\n");
				else
					pr_info("event trace: Could not activate syscall exit trace point\n");
				return ret;
			}
		}
		set_bit(nr, enabled);
		++*refcount;
		return 0;
	}
	--*refcount;
	clear_bit(nr, enabled);
	if (!*refcount)
		tracepoint_probe_unregister(tp, probe, nullptr);
	return 0;
}

/* --- attaching: one probe per direction and trace array while any of its events is on --- */

int syscall_register(struct trace_event_call *call, bool on, struct trace_event_file *file, bool enter)
{
	struct syscall_metadata *meta = static_cast<struct syscall_metadata *>(call->data);
	if (file->flags & EVENT_FILE_FL_PERF) {
		int nr = meta->syscall_nr;

		if (WARN_ON_ONCE(nr < 0 || nr >= NR_syscalls_64))
			return on ? -ENOSYS : 0;
		MutexGuard guard(syscall_trace_lock);
		return perf_syscall_register(nr, on, enter);
	}
	struct trace_array *tr = file->tr;
	struct tracepoint *tp = enter ? &__tracepoint_sys_enter : &__tracepoint_sys_exit;
	void *probe = enter ? reinterpret_cast<void *>(ftrace_syscall_enter) : reinterpret_cast<void *>(ftrace_syscall_exit);
	int *refcount = enter ? &tr->sys_refcount_enter : &tr->sys_refcount_exit;
	struct trace_event_file **files = enter ? tr->enter_syscall_files : tr->exit_syscall_files;
	int nr = meta->syscall_nr;

	if (WARN_ON_ONCE(nr < 0 || nr >= NR_syscalls_64))
		return on ? -ENOSYS : 0;
	MutexGuard guard(syscall_trace_lock);
	if (on) {
		if (!*refcount) {
			int ret = tracepoint_probe_register(tp, probe, tr);
			if (ret)
				return ret;
		}
		WRITE_ONCE(files[nr], file);
		++*refcount;
		return 0;
	}
	--*refcount;
	WRITE_ONCE(files[nr], nullptr);
	if (!*refcount)
		tracepoint_probe_unregister(tp, probe, tr);
	return 0;
}

int syscall_enter_register(struct trace_event_call *call, enum trace_reg type, void *data)
{
	if (type > TRACE_REG_PERF_UNREGISTER)
		return 0;
	const bool on = type == TRACE_REG_REGISTER || type == TRACE_REG_PERF_REGISTER;
	auto *file = static_cast<struct trace_event_file *>(data);
	return syscall_register(call, on, file, true);
}

int syscall_exit_register(struct trace_event_call *call, enum trace_reg type, void *data)
{
	if (type > TRACE_REG_PERF_UNREGISTER)
		return 0;
	const bool on = type == TRACE_REG_REGISTER || type == TRACE_REG_PERF_REGISTER;
	auto *file = static_cast<struct trace_event_file *>(data);
	return syscall_register(call, on, file, false);
}

/* --- text --- */

enum print_line_t print_syscall_enter(struct trace_iterator *iter, int, struct trace_event *)
{
	struct trace_seq *s = &iter->seq;
	auto *trace = reinterpret_cast<struct syscall_trace_enter *>(iter->ent);
	struct syscall_metadata *entry = syscall_nr_to_meta(trace->nr);

	if (!entry)
		goto end;
	if (WARN_ON_ONCE(entry->enter_event->event.type != iter->ent->type))
		goto end;
	trace_seq_printf(s, "%s(", entry->name);
	for (int i = 0; i < entry->nb_args; i++) {
		if (trace_seq_has_overflowed(s))
			goto end;
		if (iter->tr->trace_flags & TRACE_ITER_VERBOSE)
			trace_seq_printf(s, "%s ", entry->types[i]);
		trace_seq_printf(s, "%s: %lx%s", entry->args[i], trace->args[i], i == entry->nb_args - 1 ? "" : ", ");
	}
	trace_seq_putc(s, ')');
end:
	trace_seq_putc(s, '\n');
	return trace_seq_has_overflowed(s) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}

enum print_line_t print_syscall_exit(struct trace_iterator *iter, int, struct trace_event *)
{
	struct trace_seq *s = &iter->seq;
	auto *trace = reinterpret_cast<struct syscall_trace_exit *>(iter->ent);
	struct syscall_metadata *entry = syscall_nr_to_meta(trace->nr);

	if (!entry) {
		trace_seq_putc(s, '\n');
	} else {
		if (WARN_ON_ONCE(entry->exit_event->event.type != iter->ent->type))
			return TRACE_TYPE_UNHANDLED;
		trace_seq_printf(s, "%s -> 0x%lx\n", entry->name, trace->ret);
	}
	return trace_seq_has_overflowed(s) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}

/* Only the text form is the syscall events' own; raw, hex and bin are the defaults. */
constinit struct trace_event_functions enter_syscall_print_funcs = {
	.trace = print_syscall_enter, .raw = nullptr, .hex = nullptr, .binary = nullptr,
};
constinit struct trace_event_functions exit_syscall_print_funcs = {
	.trace = print_syscall_exit, .raw = nullptr, .hex = nullptr, .binary = nullptr,
};

/* "\"fd: 0x%08lx, buf: 0x%08lx\", ((unsigned long)(REC->fd)), ((unsigned long)(REC->buf))" */
int __set_enter_print_fmt(struct syscall_metadata *entry, char *buf, int len)
{
	int pos = 0;

#define LEN_OR_ZERO (len ? len - pos : 0)
	pos += snprintf(buf + pos, LEN_OR_ZERO, "\"");
	for (int i = 0; i < entry->nb_args; i++)
		pos += snprintf(buf + pos, LEN_OR_ZERO, "%s: 0x%%0%zulx%s", entry->args[i], sizeof(unsigned long),
				i == entry->nb_args - 1 ? "" : ", ");
	pos += snprintf(buf + pos, LEN_OR_ZERO, "\"");
	for (int i = 0; i < entry->nb_args; i++)
		pos += snprintf(buf + pos, LEN_OR_ZERO, ", ((unsigned long)(REC->%s))", entry->args[i]);
#undef LEN_OR_ZERO
	return pos;
}

char *set_enter_print_fmt(struct syscall_metadata *entry)
{
	int len = __set_enter_print_fmt(entry, nullptr, 0);
	char *buf = static_cast<char *>(kmalloc((size_t)len + 1, GFP_KERNEL));

	if (buf)
		__set_enter_print_fmt(entry, buf, len + 1);
	return buf;
}

/* --- the number table and the events --- */

/*
 * While the number table is built: the named metadata's slots of the
 * section, ordered by name from the fourth character and, among equal
 * names, by slot (section order), so that each of the table's look-ups is
 * a binary search instead of a walk of the whole section. Null otherwise.
 */
constinit struct syscall_metadata *const **meta_by_name;
constinit size_t meta_by_name_count;

bool meta_named(const struct syscall_metadata *meta)
{
	return meta->name && strlen(meta->name) >= 3;
}

int cmp_meta_slots(const void *a, const void *b)
{
	struct syscall_metadata *const *sa = *static_cast<struct syscall_metadata *const *const *>(a);
	struct syscall_metadata *const *sb = *static_cast<struct syscall_metadata *const *const *>(b);
	int r = strcmp((*sa)->name + 3, (*sb)->name + 3);

	if (r)
		return r;
	return sa < sb ? -1 : sa > sb;
}

/* Fills meta_by_name; without memory the look-ups walk the section. */
void sort_meta_by_name(void)
{
	size_t n = 0;

	for (struct syscall_metadata *const *p = __start_syscalls_metadata; p < __stop_syscalls_metadata; p++)
		n += meta_named(*p);
	meta_by_name = static_cast<struct syscall_metadata *const **>(kmalloc_array(n, sizeof(*meta_by_name),
										   GFP_KERNEL));
	if (!meta_by_name)
		return;
	meta_by_name_count = 0;
	for (struct syscall_metadata *const *p = __start_syscalls_metadata; p < __stop_syscalls_metadata; p++)
		if (meta_named(*p))
			meta_by_name[meta_by_name_count++] = p;
	sort(meta_by_name, meta_by_name_count, sizeof(*meta_by_name), cmp_meta_slots, nullptr);
}

void free_meta_by_name(void)
{
	kfree(meta_by_name);
	meta_by_name = nullptr;
	meta_by_name_count = 0;
}

/* The first metadata in section order whose name from the fourth character is key. */
struct syscall_metadata *meta_by_name_lookup(const char *key)
{
	size_t lo = 0, hi = meta_by_name_count;

	while (lo < hi) {
		size_t mid = lo + (hi - lo) / 2;
		if (strcmp((*meta_by_name[mid])->name + 3, key) < 0)
			lo = mid + 1;
		else
			hi = mid;
	}
	if (lo < meta_by_name_count && !strcmp((*meta_by_name[lo])->name + 3, key))
		return *meta_by_name[lo];
	return nullptr;
}

/* The metadata of a handler, by its symbol name ("sys_" and "SyS_" alike). */
struct syscall_metadata *find_syscall_meta(unsigned long syscall)
{
	char str[KSYM_SYMBOL_LEN];
	unsigned long size, offset;
	char *modname;
	const char *name = kallsyms_lookup(syscall, &size, &offset, &modname, str);

	if (!name || strlen(name) < 3 || !strcmp(name + 3, "_ni_syscall"))
		return nullptr;
	if (meta_by_name)
		return meta_by_name_lookup(name + 3);
	for (struct syscall_metadata *const *p = __start_syscalls_metadata; p < __stop_syscalls_metadata; p++) {
		if (meta_named(*p) && !strcmp((*p)->name + 3, name + 3))
			return *p;
	}
	return nullptr;
}

bool syscall_meta_mapped(const struct syscall_metadata *meta)
{
	if (meta->syscall_nr >= 0 && meta->syscall_nr < NR_syscalls_64)
		return true;
	pr_debug("syscall %s metadata not mapped, disabling ftrace event\n", meta->name);
	return false;
}

/* The events' start-up: the print format, then the output type; its number or an error. */
int init_syscall_trace(struct trace_event_call *call)
{
	auto *meta = static_cast<struct syscall_metadata *>(call->data);
	bool enter = call == meta->enter_event;

	if (!syscall_meta_mapped(meta))
		return -ENOSYS;
	if (enter) {
		call->print_fmt = set_enter_print_fmt(meta);
		if (!call->print_fmt)
			return -ENOMEM;
	} else {
		call->print_fmt = "\"0x%lx\", REC->ret";
	}
	int ret = trace_event_raw_init(call);
	if (ret) {
		if (enter)
			kfree(const_cast<char *>(call->print_fmt));
		call->print_fmt = nullptr;
		return ret;
	}
	return call->event.type;
}

struct trace_event_call *new_syscall_event(struct syscall_metadata *meta, bool enter)
{
	auto *call = static_cast<struct trace_event_call *>(kzalloc(sizeof(struct trace_event_call), GFP_KERNEL));

	if (!call)
		return nullptr;
	call->data = meta;
	call->flags = TRACE_EVENT_FL_SYSCALL | TRACE_EVENT_FL_CAP_ANY;
	call->name = kasprintf(GFP_KERNEL, "%s%s", enter ? "sys_enter_" : "sys_exit_", meta->name + 4);
	if (enter) {
		call->class_ = &event_class_syscall_enter;
		call->event.funcs = &enter_syscall_print_funcs;
	} else {
		call->class_ = &event_class_syscall_exit;
		call->event.funcs = &exit_syscall_print_funcs;
	}
	if (!call->name) {
		kfree(call);
		return nullptr;
	}
	return call;
}

} // namespace

/* The enter event's fields: the number, then one unsigned 8-byte field per argument. */
int syscall_enter_define_fields(struct trace_event_call *call)
{
	auto *meta = static_cast<struct syscall_metadata *>(call->data);
	int ret = trace_define_field(call, "int", "__syscall_nr", 16, 4, 1, FILTER_OTHER);

	for (int i = 0; !ret && i < meta->nb_args; i++)
		ret = trace_define_field(call, meta->types[i], meta->args[i], 24 + 8 * i, 8, 0, FILTER_OTHER);
	return ret;
}

/* Every exit event has the same fields, its class's. */
int syscall_exit_define_fields(struct trace_event_call *call)
{
	return trace_event_define_field_table(call, syscall_exit_fields, (int)ARRAY_SIZE(syscall_exit_fields));
}

/* Each enter event has fields of its own, kept with its handler's description. */
struct list_head *syscall_get_enter_fields(struct trace_event_call *call)
{
	return &static_cast<struct syscall_metadata *>(call->data)->enter_fields;
}

struct trace_event_class event_class_syscall_enter = {
	.system = "syscalls",
	.probe = nullptr,
	.perf_probe = nullptr,
	.reg = syscall_enter_register,
	.define_fields = syscall_enter_define_fields,
	.get_fields = syscall_get_enter_fields,
	.fields = LIST_HEAD_INIT(event_class_syscall_enter.fields),
	.raw_init = init_syscall_trace,
};

struct trace_event_class event_class_syscall_exit = {
	.system = "syscalls",
	.probe = nullptr,
	.perf_probe = nullptr,
	.reg = syscall_exit_register,
	.define_fields = syscall_exit_define_fields,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(event_class_syscall_exit.fields),
	.raw_init = init_syscall_trace,
};


/* The handler in the 64-bit table's entry nr. */
unsigned long arch_syscall_addr(int nr)
{
	return (unsigned long)sys_call_table[nr];
}

extern "C" const char *get_syscall_name(int syscall)
{
	struct syscall_metadata *entry = syscall_nr_to_meta(syscall);

	return entry ? entry->name : nullptr;
}

void init_ftrace_syscalls(struct list_head *events)
{
	syscalls_metadata = static_cast<struct syscall_metadata **>(
		kcalloc(NR_syscalls_64, sizeof(*syscalls_metadata), GFP_KERNEL));
	if (WARN_ON(!syscalls_metadata))
		return;
	sort_meta_by_name();
	for (int i = 0; i < NR_syscalls_64; i++) {
		struct syscall_metadata *meta = find_syscall_meta(arch_syscall_addr(i));

		if (!meta)
			continue;
		meta->syscall_nr = i;
		syscalls_metadata[i] = meta;
	}
	free_meta_by_name();
	for (struct syscall_metadata *const *p = __start_syscalls_metadata; p < __stop_syscalls_metadata; p++) {
		struct syscall_metadata *meta = *p;

		/* A handler defined twice (two files) is described once; an unmapped one not at all. */
		if (!syscall_meta_mapped(meta) || syscalls_metadata[meta->syscall_nr] != meta)
			continue;
		meta->enter_event = new_syscall_event(meta, true);
		meta->exit_event = new_syscall_event(meta, false);
		if (!meta->enter_event || !meta->exit_event) {
			/* Both or neither: a record's printer looks up both. */
			pr_warn("event trace: no memory for the events of %s\n", meta->name);
			syscalls_metadata[meta->syscall_nr] = nullptr;
			continue;
		}
		list_add_tail(&meta->enter_event->list, events);
		list_add_tail(&meta->exit_event->list, events);
	}
}
