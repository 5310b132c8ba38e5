/*
 * Tracing and modules: a module's trace events appear when it loads and go
 * when it is removed (their records cleared from the buffers once they were
 * recorded), a filter applies to them as to any event, and the triggers
 * and perf users that switch one hold the module. Kprobes on a module's
 * text are gone when it goes; a kprobe event on a module's symbol may be
 * defined before the module exists, is armed when it loads and again each
 * time it is loaded anew. The function commands enable_event and
 * disable_event switch an event (here the module's) when a function runs.
 * The event PID filter lets through the wake-ups of a listed task, and an
 * emptied one goes with its probes. An instance's event file left open
 * after the instance and its event went answers -ENODEV.
 * A module's binary trace_printk formats are kept and listed in
 * "printk_formats".
 */
#include <varno/ktest.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fs_name_calls.h>
#include <varno/kallsyms.h>
#include <varno/kprobes.h>
#include <varno/module.h>
#include <varno/mount.h>
#include <varno/mutex.h>
#include <varno/namei.h>
#include <varno/perf_event.h>
#include <varno/preempt.h>
#include <varno/ring_buffer.h>
#include <varno/sched.h>
#include <varno/trace_events_sched.h>
#include <varno/cred.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include "ktest_user_page.h"
#include "ktest_vfs.h"
#include "../../fs/tracefs/internal.h"
#include "../../kernel/trace/trace.h"

namespace {

using ktest_user::KernelAccess;

struct module_image {
	const char *name;
	const u8 *start, *end;
};

extern "C" const struct module_image module_images[];

const char MOD[] = "ktmod_trace";

long load_module(void)
{
	for (const struct module_image *m = module_images; m->name; m++) {
		if (strcmp(m->name, MOD))
			continue;
		mm_segment_t old = get_fs();
		set_fs(KERNEL_DS);
		long ret = sys_init_module((void *)m->start, (unsigned long)(m->end - m->start), "");
		set_fs(old);
		return ret;
	}
	return -12345;
}

long unload_module(void)
{
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	long ret = sys_delete_module(MOD, 0);
	set_fs(old);
	return ret;
}

using poke_fn = int (*)(int, unsigned long);

poke_fn module_poke(void)
{
	mutex_lock(&module_mutex);
	const struct kernel_symbol *sym = find_symbol("ktmod_trace_poke", nullptr, nullptr);
	mutex_unlock(&module_mutex);
	return sym ? reinterpret_cast<poke_fn>(sym->value) : nullptr;
}

/* The module's function the event commands are put on. */
int module_switch(int x)
{
	mutex_lock(&module_mutex);
	const struct kernel_symbol *sym = find_symbol("ktmod_trace_switch", nullptr, nullptr);
	mutex_unlock(&module_mutex);
	return sym ? reinterpret_cast<int (*)(int)>(sym->value)(x) : -1;
}

struct trace_event_file *module_event_file(void)
{
	MutexGuard guard(event_mutex);
	return find_event_file(&global_trace, "ktmod_trace", "ktmod_trace_hit");
}

/* An output type is registered under type (the module's event gives its type back when it goes). */
bool type_registered(int type)
{
	trace_event_read_lock();
	bool found = ftrace_find_event(type) != nullptr;
	trace_event_read_unlock();
	return found;
}

int module_refs(void)
{
	MutexGuard guard(module_mutex);
	struct module *mod = find_module(MOD);
	return mod ? module_refcount(mod) : -1;
}

struct file *open_tracefs(const char *name, int flags)
{
	struct path path;

	if (!tracefs_mount || vfs_path_lookup(tracefs_mount->mnt_root, tracefs_mount, name, 0, &path))
		return nullptr;
	struct file *f = dentry_open(&path, flags, current_cred());
	path_put(&path);
	return IS_ERR(f) ? nullptr : f;
}

bool tracefs_has(const char *name)
{
	struct path path;

	if (!tracefs_mount || vfs_path_lookup(tracefs_mount->mnt_root, tracefs_mount, name, 0, &path))
		return false;
	path_put(&path);
	return true;
}

/* One line written with its newline (which ends it for the parsers); the length of the line taken, or an error. */
long tracefs_write(const char *name, const char *text)
{
	char line[160];
	struct file *f = open_tracefs(name, O_WRONLY | O_APPEND);

	if (!f)
		return -ENOENT;
	size_t len = strlen(text);
	if (len + 1 >= sizeof(line)) {
		__fput_sync(f);
		return -E2BIG;
	}
	memcpy(line, text, len);
	line[len] = '\n';
	KernelAccess ka;
	loff_t pos = 0;
	long ret = f->f_op->write(f, line, len + 1, &pos);
	/*
	 * Released now, not by a worker later: the filter files apply what
	 * was written at release, and an open one holds the lock of the next.
	 */
	__fput_sync(f);
	return ret > 0 ? ret - 1 : ret;
}

/* The next record of this CPU's part of the top-level buffer (preemption off around the hit and this). */
const u8 *consume_here(void)
{
	struct ring_buffer_event *event =
		ring_buffer_consume(global_trace.trace_buffer.buffer, raw_smp_processor_id(), nullptr, nullptr);
	return event ? static_cast<const u8 *>(ring_buffer_event_data(event)) : nullptr;
}

int enable(struct trace_event_file *file, int on)
{
	MutexGuard guard(event_mutex);
	return trace_event_enable_disable(file, on, 0);
}

/* Whatever a failed case left. */
void cleanup(void)
{
	tracefs_write("kprobe_events", "-:kpmod");
	tracefs_write("events/sched/sched_process_fork/trigger", "!enable_event:ktmod_trace:ktmod_trace_hit");
	tracefs_write("set_ftrace_filter", "!ktmod_trace_switch:enable_event:ktmod_trace:ktmod_trace_hit");
	tracefs_write("set_ftrace_filter", "!ktmod_trace_switch:enable_event:ktmod_trace:ktmod_trace_hit:0");
	tracefs_write("set_ftrace_filter", "!ktmod_trace_switch:disable_event:ktmod_trace:ktmod_trace_hit");
	if (module_poke())
		unload_module();
}

/*
 * "set_event" takes one selection per write: a buffer of two words
 * enables the first and answers with the bytes of that word and its
 * separator, so that the writer sends the rest again.
 */
void set_event_one_word_per_write(struct ktest *t)
{
	static const char *const names[] = { "sched_process_fork", "sched_process_exit" };
	struct trace_event_file *files[2];
	{
		MutexGuard guard(event_mutex);
		for (int i = 0; i < 2; i++)
			files[i] = find_event_file(&global_trace, "sched", names[i]);
	}
	KTEST_ASSERT(t, files[0] && files[1]);
	KTEST_ASSERT(t, !(READ_ONCE(files[0]->flags) & EVENT_FILE_FL_ENABLED));
	KTEST_ASSERT(t, !(READ_ONCE(files[1]->flags) & EVENT_FILE_FL_ENABLED));
	struct file *f = open_tracefs("set_event", O_WRONLY | O_APPEND);
	KTEST_ASSERT(t, f);
	static const struct {
		const char *text;
		size_t taken; /* bytes the write takes */
		bool fork_on, exit_on;
		int err;
	} writes[] = {
		{ "sched:sched_process_fork sched:sched_process_exit\n", sizeof("sched:sched_process_fork"), true, false, 0 },
		{ "sched:sched_process_exit\n", sizeof("sched:sched_process_exit"), true, true, 0 },
		{ "  !sched:sched_process_fork\n", sizeof("  !sched:sched_process_fork"), false, true, 0 },
		{ "sched:no_such_event\n", 0, false, true, -EINVAL },
		{ "!sched:sched_process_exit", sizeof("!sched:sched_process_exit") - 1, false, false, 0 },
	};
	for (const auto &w : writes) {
		KernelAccess ka;
		loff_t pos = 0;
		long ret = f->f_op->write(f, w.text, strlen(w.text), &pos);
		KTEST_CASE_EQ(t, w.text, ret, w.err ? (long)w.err : (long)w.taken);
		KTEST_CASE_EQ(t, w.text, !!(READ_ONCE(files[0]->flags) & EVENT_FILE_FL_ENABLED), w.fork_on);
		KTEST_CASE_EQ(t, w.text, !!(READ_ONCE(files[1]->flags) & EVENT_FILE_FL_ENABLED), w.exit_on);
	}
	__fput_sync(f);
	for (auto *file : files)
		if (READ_ONCE(file->flags) & EVENT_FILE_FL_ENABLED)
			enable(file, 0);
}

/*
 * With "set_event_pid" naming one task, a wake-up of that task is recorded
 * even when an untraced task wakes it: for each wake-up tracepoint, the
 * filter's probes let the record through, then close the filter again for
 * the untraced task running.
 */
void pid_filter_keeps_wakeups_of_traced(struct ktest *t)
{
	static const struct {
		const char *event;
		void (*fire)(struct task_struct *);
	} wakeups[] = {
		{ "sched_wakeup", [](struct task_struct *p) { trace_sched_wakeup(p); } },
		{ "sched_wakeup_new", [](struct task_struct *p) { trace_sched_wakeup_new(p); } },
		{ "sched_waking", [](struct task_struct *p) { trace_sched_waking(p); } },
	};
	/* The traced task: one that is not this one and stays. */
	struct task_struct *traced = current->real_parent;
	KTEST_ASSERT(t, traced && traced != current);
	char pid[16];
	snprintf(pid, sizeof(pid), "%d", traced->pid);
	KTEST_ASSERT(t, tracefs_write("set_event_pid", pid) == (long)strlen(pid));
	for (const auto &w : wakeups) {
		struct trace_event_file *file;
		{
			MutexGuard guard(event_mutex);
			file = find_event_file(&global_trace, "sched", w.event);
		}
		KTEST_CASE_EQ(t, w.event, file != nullptr, true);
		if (!file || enable(file, 1))
			continue;
		tracing_reset_online_cpus(&global_trace.trace_buffer);
		preempt_disable();
		bool closed_before = global_trace.trace_buffer.data[raw_smp_processor_id()].ignore_pid;
		w.fire(traced);
		bool closed_after = global_trace.trace_buffer.data[raw_smp_processor_id()].ignore_pid;
		const u8 *rec = consume_here();
		unsigned short rec_type = 0;
		if (rec)
			memcpy(&rec_type, rec, sizeof(rec_type));
		preempt_enable();
		enable(file, 0);
		KTEST_CASE_EQ(t, w.event, closed_before, true);
		KTEST_CASE_EQ(t, w.event, rec != nullptr, true);
		KTEST_CASE_EQ(t, w.event, (int)rec_type, file->event_call->event.type);
		KTEST_CASE_EQ(t, w.event, closed_after, true);
	}
	struct file *f = open_tracefs("set_event_pid", O_WRONLY | O_TRUNC);
	KTEST_EXPECT(t, f != nullptr);
	if (f)
		__fput_sync(f);
	KTEST_EXPECT(t, READ_ONCE(global_trace.filtered_pids) == nullptr);
	tracing_reset_online_cpus(&global_trace.trace_buffer);
}

/* The probes on sched_switch that work for the top-level array. */
int switch_probes_of_top(void)
{
	int n = 0;
	MutexGuard guard(event_mutex);
	struct tracepoint_func *it = READ_ONCE(__tracepoint_sched_switch.funcs);

	for (; it && it->func; it++)
		n += it->data == &global_trace;
	return n;
}

/*
 * A PID list whose tasks all left (as "event-fork" takes exiting tasks
 * out) and that is then written with blanks only goes entirely: no list,
 * no event file marked for it, and no scheduler probe left on the array
 * (one left behind would run on a freed array once an instance goes).
 */
void pid_filter_emptied_goes_whole(struct ktest *t)
{
	int probes = switch_probes_of_top();
	struct task_struct *listed = current->real_parent;
	KTEST_ASSERT(t, listed && listed != current);
	char pid[16];
	snprintf(pid, sizeof(pid), "%d", listed->pid);
	KTEST_ASSERT(t, tracefs_write("set_event_pid", pid) == (long)strlen(pid));
	KTEST_EXPECT_EQ(t, switch_probes_of_top(), probes + 2);
	{
		/* As the exit probe does when the listed task exits. */
		MutexGuard guard(event_mutex);
		struct trace_pid_list *list = global_trace.filtered_pids;
		KTEST_ASSERT(t, list);
		clear_bit(listed->pid, list->pids);
	}
	KTEST_EXPECT_EQ(t, tracefs_write("set_event_pid", " "), 1L);
	KTEST_EXPECT(t, READ_ONCE(global_trace.filtered_pids) == nullptr);
	KTEST_EXPECT_EQ(t, switch_probes_of_top(), probes);
	int marked = 0;
	{
		MutexGuard guard(event_mutex);
		struct trace_event_file *file;
		list_for_each_entry(file, &global_trace.events, list)
			marked += !!(file->flags & EVENT_FILE_FL_PID_FILTER);
	}
	KTEST_EXPECT_EQ(t, marked, 0);
	/* Listed anew, the filter works as from the start; truncated, it goes. */
	KTEST_EXPECT(t, tracefs_write("set_event_pid", pid) == (long)strlen(pid));
	KTEST_EXPECT_EQ(t, switch_probes_of_top(), probes + 2);
	struct file *f = open_tracefs("set_event_pid", O_WRONLY | O_TRUNC);
	KTEST_EXPECT(t, f != nullptr);
	if (f)
		__fput_sync(f);
	KTEST_EXPECT_EQ(t, switch_probes_of_top(), probes);
}

/*
 * A system's files opened before its last event goes keep working on the
 * system they were opened on: the switch reads "?" (no events) and takes
 * nothing, the filter refuses; the directory itself is gone.
 */
void system_files_outlive_events(struct ktest *t)
{
	cleanup();
	KTEST_ASSERT(t, load_module() == 0);
	struct file *en = open_tracefs("events/ktmod_trace/enable", O_RDWR);
	struct file *fl = open_tracefs("events/ktmod_trace/filter", O_RDWR);
	auto read_text = [](struct file *f, char *buf, size_t len) {
		KernelAccess ka;
		loff_t pos = 0;
		long n = f->f_op->read(f, buf, len - 1, &pos);
		buf[n > 0 ? n : 0] = 0;
		return n;
	};
	auto write_text = [](struct file *f, const char *text) {
		KernelAccess ka;
		loff_t pos = 0;
		return (long)f->f_op->write(f, text, strlen(text), &pos);
	};
	char buf[16];
	if (en && fl) {
		KTEST_EXPECT_EQ(t, read_text(en, buf, sizeof(buf)), 2L);
		KTEST_EXPECT_STREQ(t, buf, "0\n");
	}
	KTEST_EXPECT_EQ(t, unload_module(), 0);
	KTEST_EXPECT(t, !tracefs_has("events/ktmod_trace"));
	static const struct {
		const char *what;
		long ret;
	} after[] = {
		{ "enable read", 2 },
		{ "enable write", -EINVAL },
		{ "filter write", -ENODEV },
	};
	if (en && fl) {
		KTEST_CASE_EQ(t, after[0].what, read_text(en, buf, sizeof(buf)), after[0].ret);
		KTEST_CASE_EQ(t, after[0].what, strcmp(buf, "?\n"), 0);
		KTEST_CASE_EQ(t, after[1].what, write_text(en, "1"), after[1].ret);
		KTEST_CASE_EQ(t, after[2].what, write_text(fl, "value == 1"), after[2].ret);
		/* An accepted value takes the write though nothing was switched; a refused one takes nothing. */
		static const struct {
			const char *text;
			long ret;
			loff_t pos;
		} taken[] = { { "1\n", -EINVAL, 2 }, { "2\n", -EINVAL, 0 } };
		for (const auto &c : taken) {
			KernelAccess ka;
			loff_t pos = 0;
			KTEST_CASE_EQ(t, c.text, (long)en->f_op->write(en, c.text, strlen(c.text), &pos), c.ret);
			KTEST_CASE_EQ(t, c.text, pos, c.pos);
		}
	}
	if (en)
		__fput_sync(en);
	if (fl)
		__fput_sync(fl);
	KTEST_EXPECT(t, en && fl);
	/* Loaded again, the system is made anew. */
	KTEST_ASSERT(t, load_module() == 0);
	KTEST_EXPECT(t, tracefs_has("events/ktmod_trace/filter"));
	KTEST_EXPECT_EQ(t, unload_module(), 0);
}

/* The event comes with the module, records its hits, is filtered, and goes with it. */
void events_come_and_go(struct ktest *t)
{
	cleanup();
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	KTEST_EXPECT(t, module_event_file() == nullptr);
	KTEST_EXPECT(t, !tracefs_has("events/ktmod_trace"));
	KTEST_ASSERT(t, load_module() == 0);
	poke_fn poke = module_poke();
	KTEST_ASSERT(t, poke);
	struct trace_event_file *file = module_event_file();
	KTEST_ASSERT(t, file);
	KTEST_EXPECT(t, file->event_call->mod != nullptr);
	int type = file->event_call->event.type;
	KTEST_EXPECT(t, type_registered(type));
	KTEST_EXPECT(t, trace_find_event_field(file->event_call, "value") != nullptr);
	KTEST_EXPECT(t, trace_find_event_field(file->event_call, "cookie") != nullptr);
	/* The module's enumeration map has rewritten its format. */
	KTEST_EXPECT_STREQ(t, file->event_call->print_fmt, "\"value=%d cookie=%lx\", REC->value, REC->cookie & 255");
	static const char *const files[] = { "enable", "id", "filter", "trigger", "format" };
	char path[96];
	for (const char *f : files) {
		snprintf(path, sizeof(path), "events/ktmod_trace/ktmod_trace_hit/%s", f);
		KTEST_CASE_EQ(t, f, tracefs_has(path), true);
	}

	KTEST_ASSERT(t, enable(file, 1) == 0);
	{
		/* Only the records the filter keeps. */
		char filter[] = "value != 8";
		MutexGuard guard(event_mutex);
		KTEST_EXPECT_EQ(t, apply_event_filter(file, filter), 0);
	}
	static const struct {
		int value;
		unsigned long cookie;
		bool kept;
	} hits[] = { { 7, 0xabcdef, true }, { 8, 1, false }, { -3, ~0UL, true } };
	for (const auto &h : hits) {
		tracing_reset_online_cpus(&global_trace.trace_buffer);
		preempt_disable();
		int r = poke(h.value, h.cookie);
		const u8 *rec = consume_here();
		int value = 0;
		unsigned long cookie = 0;
		unsigned short rec_type = 0;
		if (rec) {
			memcpy(&rec_type, rec, 2);
			memcpy(&value, rec + 16, 4);
			memcpy(&cookie, rec + 24, 8);
		}
		preempt_enable();
		KTEST_CASE_EQ(t, "poke", r, h.value + 1);
		KTEST_CASE_EQ(t, "record", rec != nullptr, h.kept);
		if (h.kept) {
			KTEST_CASE_EQ(t, "type", (int)rec_type, type);
			KTEST_CASE_EQ(t, "value", value, h.value);
			KTEST_CASE_EQ(t, "cookie", cookie, h.cookie);
		}
	}
	/* A record left in the buffer is cleared when its event goes. */
	tracing_reset_online_cpus(&global_trace.trace_buffer);
	poke(1, 2);
	KTEST_EXPECT_EQ(t, ring_buffer_entries(global_trace.trace_buffer.buffer), 1UL);
	KTEST_EXPECT_EQ(t, unload_module(), 0);
	KTEST_EXPECT(t, !type_registered(type));
	KTEST_EXPECT(t, module_event_file() == nullptr);
	KTEST_EXPECT(t, !tracefs_has("events/ktmod_trace"));
	KTEST_EXPECT_EQ(t, ring_buffer_entries(global_trace.trace_buffer.buffer), 0UL);

	/* Loaded again, never recorded: its removal leaves the buffers alone. */
	KTEST_ASSERT(t, load_module() == 0);
	KTEST_EXPECT(t, module_event_file() != nullptr);
	KTEST_EXPECT(t, tracefs_has("events/ktmod_trace/ktmod_trace_hit/format"));
	tracing_reset_online_cpus(&global_trace.trace_buffer);
	char marker[16] = "marker";
	KTEST_EXPECT_EQ(t, ring_buffer_write(global_trace.trace_buffer.buffer, sizeof(marker), marker), 0);
	KTEST_EXPECT_EQ(t, unload_module(), 0);
	KTEST_EXPECT(t, module_event_file() == nullptr);
	KTEST_EXPECT_EQ(t, ring_buffer_entries(global_trace.trace_buffer.buffer), 1UL);
	tracing_reset_online_cpus(&global_trace.trace_buffer);
}

/* An enable_event trigger and a perf user of the module's event keep the module. */
void users_hold_the_module(struct ktest *t)
{
	cleanup();
	KTEST_ASSERT(t, load_module() == 0);
	struct trace_event_file *file = module_event_file();
	KTEST_ASSERT(t, file);
	int type = file->event_call->event.type;

	const char *trigger = "enable_event:ktmod_trace:ktmod_trace_hit";
	KTEST_ASSERT(t, tracefs_write("events/sched/sched_process_fork/trigger", trigger) == (long)strlen(trigger));
	KTEST_ASSERT(t, unload_module() == -EAGAIN);
	KTEST_EXPECT(t, module_event_file() == file);
	const char *untrigger = "!enable_event:ktmod_trace:ktmod_trace_hit";
	KTEST_EXPECT_EQ(t, tracefs_write("events/sched/sched_process_fork/trigger", untrigger), (long)strlen(untrigger));

	KTEST_ASSERT(t, perf_trace_event_reg(type, true) == 0);
	KTEST_ASSERT(t, unload_module() == -EAGAIN);
	KTEST_EXPECT_EQ(t, perf_trace_event_reg(type, false), 0);

	KTEST_EXPECT_EQ(t, unload_module(), 0);
	KTEST_EXPECT(t, module_event_file() == nullptr);
	/* Gone with the module: nobody can reach its type any more. */
	KTEST_EXPECT_EQ(t, perf_trace_event_reg(type, true), -EINVAL);
}

int kp_hits;

int count_hit(struct kprobe *, struct pt_regs *)
{
	kp_hits++;
	return 0;
}

/* A kprobe on module text; gone with the module, which may then leave. */
void kprobe_on_module_text(struct ktest *t)
{
	cleanup();
	KTEST_ASSERT(t, load_module() == 0);
	poke_fn poke = module_poke();
	KTEST_ASSERT(t, poke);

	/* Module data is no text. */
	mutex_lock(&module_mutex);
	const struct kernel_symbol *data = find_symbol("ktmod_trace_pokes", nullptr, nullptr);
	mutex_unlock(&module_mutex);
	KTEST_ASSERT(t, data);
	struct kprobe bad = {};
	bad.addr = reinterpret_cast<kprobe_opcode_t *>(data->value);
	bad.pre_handler = count_hit;
	KTEST_EXPECT_EQ(t, register_kprobe(&bad), -EINVAL);

	struct kprobe kp = {};
	kp.symbol_name = "ktmod_trace:ktmod_trace_poke";
	kp.pre_handler = count_hit;
	kp_hits = 0;
	KTEST_ASSERT(t, register_kprobe(&kp) == 0);
	KTEST_EXPECT(t, kp.addr == reinterpret_cast<kprobe_opcode_t *>(poke));
	/* It does not hold the module. */
	KTEST_EXPECT_EQ(t, module_refs(), 0);
	poke(1, 0);
	KTEST_EXPECT_EQ(t, kp_hits, 1);
	KTEST_EXPECT_EQ(t, unload_module(), 0);
	KTEST_EXPECT(t, kprobe_gone(&kp));
	KTEST_EXPECT_EQ(t, enable_kprobe(&kp), -EINVAL);
	KTEST_EXPECT_EQ(t, disable_kprobe(&kp), 0);
	unregister_kprobe(&kp);
	/* Registered again, it resolves to wherever the module's text is now. */
	KTEST_ASSERT(t, load_module() == 0);
	poke = module_poke();
	KTEST_ASSERT(t, poke);
	kp.addr = nullptr;
	kp.flags = 0;
	kp_hits = 0;
	KTEST_ASSERT(t, register_kprobe(&kp) == 0);
	poke(2, 0);
	KTEST_EXPECT_EQ(t, kp_hits, 1);
	unregister_kprobe(&kp);
	poke(3, 0);
	KTEST_EXPECT_EQ(t, kp_hits, 1);
	KTEST_EXPECT_EQ(t, unload_module(), 0);
}

/* One hit of kpmod on this CPU: the probed address and the two arguments. */
struct kpmod_hit {
	bool seen;
	unsigned long ip;
	s32 value;
	u64 cookie;
};

struct kpmod_hit hit_kpmod(poke_fn poke, int value, unsigned long cookie)
{
	struct kpmod_hit h = {};

	tracing_reset_online_cpus(&global_trace.trace_buffer);
	preempt_disable();
	poke(value, cookie);
	const u8 *rec;
	/* The module's own event is off: the kprobe's record is the only one. */
	while ((rec = consume_here())) {
		h.seen = true;
		memcpy(&h.ip, rec + 16, 8);
		memcpy(&h.value, rec + 24, 4);
		memcpy(&h.cookie, rec + 28, 8);
	}
	preempt_enable();
	return h;
}

/*
 * An instance's "format" file of a kprobe event, open while the instance
 * goes and then the event: its read answers -ENODEV instead of reading
 * the freed event. A system file of the instance opened after it went is
 * refused the same way.
 */
void instance_format_outlives_event(struct ktest *t)
{
	static const char TOP[] = "/trace_mod_kt";
	cleanup();
	KTEST_ASSERT(t, ktest_vfs::make_dir(TOP) == 0);
	KernelAccess ka;
	KTEST_ASSERT(t, sys_mount((char *)"none", (char *)TOP, (char *)"tracefs", 0, nullptr) == 0);
	KTEST_ASSERT(t, sys_mkdir("/trace_mod_kt/instances/kt_fmt", 0700) == 0);
	const char *line = "p:kpfmt ktmod_trace:ktmod_trace_poke";
	KTEST_EXPECT(t, tracefs_write("kprobe_events", line) == (long)strlen(line));
	struct file *f = open_tracefs("instances/kt_fmt/events/kprobes/kpfmt/format", O_RDONLY);
	KTEST_EXPECT(t, f != nullptr);
	char buf[256];
	auto read_format = [&] {
		loff_t pos = 0;
		return (long)f->f_op->read(f, buf, sizeof(buf), &pos);
	};
	if (f)
		KTEST_EXPECT(t, read_format() > 0);
	/* A system file looked up before the instance goes and opened after. */
	struct path sys_enable;
	bool looked_up = tracefs_mount && !vfs_path_lookup(tracefs_mount->mnt_root, tracefs_mount,
							   "instances/kt_fmt/events/kprobes/enable", 0, &sys_enable);
	KTEST_EXPECT(t, looked_up);
	KTEST_EXPECT_EQ(t, sys_rmdir("/trace_mod_kt/instances/kt_fmt"), 0L);
	if (looked_up) {
		struct file *late = dentry_open(&sys_enable, O_RDONLY, current_cred());
		KTEST_EXPECT_EQ(t, IS_ERR(late) ? PTR_ERR(late) : 0L, (long)-ENODEV);
		if (!IS_ERR(late))
			__fput_sync(late);
		path_put(&sys_enable);
	}
	KTEST_EXPECT_EQ(t, tracefs_write("kprobe_events", "-:kpfmt"), 7L);
	if (f) {
		KTEST_EXPECT_EQ(t, read_format(), (long)-ENODEV);
		__fput_sync(f);
	}
	ktest_vfs::settle();
	KTEST_EXPECT_EQ(t, sys_umount((char *)TOP, 0), 0L);
}

/* A kprobe event defined on a module not loaded yet: armed at each load, idle in between. */
void kprobe_event_waits_for_module(struct ktest *t)
{
	cleanup();
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	/* The made name of a module probe point is no good name. */
	KTEST_EXPECT_EQ(t, tracefs_write("kprobe_events", "p ktmod_trace:ktmod_trace_poke"), -EINVAL);
	const char *line = "p:kpmod ktmod_trace:ktmod_trace_poke v=%di:s32 c=%si:u64";
	KTEST_ASSERT(t, tracefs_write("kprobe_events", line) == (long)strlen(line));
	struct trace_event_file *file;
	{
		MutexGuard guard(event_mutex);
		file = find_event_file(&global_trace, "kprobes", "kpmod");
	}
	KTEST_ASSERT(t, file);
	KTEST_ASSERT(t, enable(file, 1) == 0);
	for (int round = 0; round < 2; round++) {
		KTEST_ASSERT(t, load_module() == 0);
		poke_fn poke = module_poke();
		KTEST_ASSERT(t, poke);
		struct kpmod_hit h = hit_kpmod(poke, 40 + round, 0x1234500 + (unsigned long)round);
		KTEST_CASE_EQ(t, "recorded", h.seen, true);
		KTEST_CASE_EQ(t, "ip", h.ip, (unsigned long)poke);
		KTEST_CASE_EQ(t, "value", h.value, 40 + round);
		KTEST_CASE_EQ(t, "cookie", h.cookie, 0x1234500 + (u64)round);
		KTEST_CASE_EQ(t, "unload", unload_module(), 0L);
	}
	KTEST_EXPECT_EQ(t, enable(file, 0), 0);
	/* Loaded while the event is off: the probe is there but records nothing. */
	KTEST_ASSERT(t, load_module() == 0);
	struct kpmod_hit h = hit_kpmod(module_poke(), 1, 1);
	KTEST_EXPECT(t, !h.seen);
	KTEST_EXPECT_EQ(t, tracefs_write("kprobe_events", "-:kpmod"), 7);
	KTEST_EXPECT_EQ(t, unload_module(), 0);
}

/* The whole of a tracefs file from the start, or "(none)". */
const char *tracefs_read(const char *name)
{
	static char buf[1024];
	struct file *f = open_tracefs(name, O_RDONLY);

	if (!f)
		return "(none)";
	KernelAccess ka;
	long n, got = 0;
	while (got < (long)sizeof(buf) - 1 &&
	       (n = f->f_op->read(f, buf + got, sizeof(buf) - 1 - (size_t)got, &f->f_pos)) > 0)
		got += n;
	buf[got] = 0;
	__fput_sync(f);
	return buf;
}

unsigned long flags_of(struct trace_event_file *file)
{
	return READ_ONCE(file->flags);
}

/* Whether a hit of the module's event is recorded now. */
bool poke_recorded(poke_fn poke)
{
	tracing_reset_online_cpus(&global_trace.trace_buffer);
	preempt_disable();
	poke(5, 6);
	bool seen = consume_here() != nullptr;
	preempt_enable();
	return seen;
}

const char FILTER[] = "set_ftrace_filter";

/* Lines refused: nothing is attached, the event is left alone and so is the module. */
void event_commands_refused(struct ktest *t)
{
	static const struct {
		const char *file;
		const char *line;
		long err;
	} cases[] = {
		{ FILTER, "ktmod_trace_switch:enable_event:nosuch:event", -EINVAL },
		{ FILTER, "ktmod_trace_switch:enable_event:ktmod_trace", -EINVAL },
		{ FILTER, "ktmod_trace_switch:enable_event", -EINVAL },
		{ FILTER, "ktmod_trace_switch:disable_event:ktmod_trace:ktmod_trace_hit:", -EINVAL },
		{ FILTER, "ktmod_trace_switch:enable_event:ktmod_trace:ktmod_trace_hit:x", -EINVAL },
		{ FILTER, "no_such_function_for_events:enable_event:ktmod_trace:ktmod_trace_hit", -ENOENT },
		{ "set_ftrace_notrace", "ktmod_trace_switch:enable_event:ktmod_trace:ktmod_trace_hit", -EINVAL },
	};
	cleanup();
	KTEST_ASSERT(t, load_module() == 0);
	struct trace_event_file *file = module_event_file();
	KTEST_ASSERT(t, file);
	for (const auto &c : cases) {
		KTEST_CASE_EQ(t, c.line, tracefs_write(c.file, c.line), c.err);
		KTEST_CASE_EQ(t, c.line, flags_of(file) & (EVENT_FILE_FL_SOFT_MODE | EVENT_FILE_FL_ENABLED), 0UL);
		KTEST_CASE_EQ(t, c.line, module_refs(), 0);
		KTEST_CASE_EQ(t, c.line, strstr(tracefs_read(FILTER), "_event:") == nullptr, true);
	}
	KTEST_EXPECT_EQ(t, unload_module(), 0);
}

/* A counted enable probe, an unlimited one beside it, and their removal one by one. */
void event_commands_switch(struct ktest *t)
{
	cleanup();
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	KTEST_ASSERT(t, load_module() == 0);
	poke_fn poke = module_poke();
	struct trace_event_file *file = module_event_file();
	KTEST_ASSERT(t, poke && file);

	const char *counted = "ktmod_trace_switch:enable_event:ktmod_trace:ktmod_trace_hit:2";
	KTEST_ASSERT(t, tracefs_write(FILTER, counted) == (long)strlen(counted));
	/* Listed after the filter's functions, named as the module's function: "ktmod_trace_switch [ktmod_trace]:...". */
	const char *listing = tracefs_read(FILTER);
	const char *probe = strstr(listing, ":enable_event:ktmod_trace:ktmod_trace_hit:count=2\n");
	KTEST_ASSERT(t, probe);
	while (probe > listing && probe[-1] != '\n')
		probe--;
	KTEST_EXPECT(t, !strncmp(probe, "ktmod_trace_switch", 18));
	KTEST_EXPECT_STREQ(t, tracefs_read("events/ktmod_trace/ktmod_trace_hit/enable"), "0*\n");
	/* The probe holds the module. */
	KTEST_ASSERT(t, unload_module() == -EAGAIN);
	KTEST_EXPECT(t, !poke_recorded(poke));

	/* The first hit switches it on; one that finds it on uses up nothing. */
	static const struct {
		bool disable_first; /* from outside, before the hit */
		bool recorded;      /* after the hit */
		const char *count;
	} steps[] = {
		{ false, true, ":count=1\n" },
		{ false, true, ":count=1\n" },
		{ true, true, ":count=0\n" },
		{ true, false, ":count=0\n" },
	};
	for (const auto &st : steps) {
		if (st.disable_first)
			event_file_set(file, EVENT_FILE_FL_SOFT_DISABLED);
		module_switch(1);
		KTEST_CASE_EQ(t, st.count, poke_recorded(poke), st.recorded);
		KTEST_CASE_EQ(t, st.count, strstr(tracefs_read(FILTER), st.count) != nullptr, true);
	}

	/* Beside it, an unlimited one; "!" without a count removes only that one. */
	const char *unlimited = "ktmod_trace_switch:enable_event:ktmod_trace:ktmod_trace_hit";
	KTEST_ASSERT(t, tracefs_write(FILTER, unlimited) == (long)strlen(unlimited));
	KTEST_EXPECT(t, strstr(tracefs_read(FILTER), "ktmod_trace_hit:unlimited\n"));
	module_switch(1);
	KTEST_EXPECT(t, poke_recorded(poke));
	const char *remove_unlimited = "!ktmod_trace_switch:enable_event:ktmod_trace:ktmod_trace_hit";
	KTEST_EXPECT_EQ(t, tracefs_write(FILTER, remove_unlimited), (long)strlen(remove_unlimited));
	KTEST_EXPECT(t, !strstr(tracefs_read(FILTER), ":unlimited"));
	KTEST_EXPECT(t, strstr(tracefs_read(FILTER), ":count=0\n"));
	KTEST_EXPECT(t, flags_of(file) & EVENT_FILE_FL_SOFT_MODE);
	const char *remove_counted = "!ktmod_trace_switch:enable_event:ktmod_trace:ktmod_trace_hit:0";
	KTEST_EXPECT_EQ(t, tracefs_write(FILTER, remove_counted), (long)strlen(remove_counted));
	KTEST_EXPECT(t, !strstr(tracefs_read(FILTER), "_event:"));
	/* Out of soft mode it stays as the last hit left it: on. */
	KTEST_EXPECT_EQ(t, flags_of(file) & EVENT_FILE_FL_SOFT_MODE, 0UL);
	KTEST_EXPECT_STREQ(t, tracefs_read("events/ktmod_trace/ktmod_trace_hit/enable"), "1\n");
	KTEST_EXPECT(t, poke_recorded(poke));
	KTEST_EXPECT_EQ(t, enable(file, 0), 0);
	KTEST_EXPECT_STREQ(t, tracefs_read("events/ktmod_trace/ktmod_trace_hit/enable"), "0\n");

	/* A disable probe switches a recorded event off. */
	KTEST_ASSERT(t, enable(file, 1) == 0);
	const char *disable = "ktmod_trace_switch:disable_event:ktmod_trace:ktmod_trace_hit";
	KTEST_ASSERT(t, tracefs_write(FILTER, disable) == (long)strlen(disable));
	KTEST_EXPECT(t, poke_recorded(poke));
	module_switch(1);
	KTEST_EXPECT(t, !poke_recorded(poke));
	KTEST_EXPECT_STREQ(t, tracefs_read("events/ktmod_trace/ktmod_trace_hit/enable"), "0*\n");
	/* Out of soft mode while switched off: off altogether. */
	const char *remove_disable = "!ktmod_trace_switch:disable_event:ktmod_trace:ktmod_trace_hit";
	KTEST_EXPECT_EQ(t, tracefs_write(FILTER, remove_disable), (long)strlen(remove_disable));
	KTEST_EXPECT(t, !strstr(tracefs_read(FILTER), "_event:"));
	KTEST_EXPECT_EQ(t, flags_of(file) & (EVENT_FILE_FL_SOFT_MODE | EVENT_FILE_FL_ENABLED), 0UL);
	KTEST_EXPECT(t, !poke_recorded(poke));
	KTEST_EXPECT_EQ(t, unload_module(), 0);
}

/* The binary trace_printk of a module records a kept copy of its format, listed once, which outlives the module. */
void module_printk_formats(struct ktest *t)
{
	static const char listed[] = " : \"ktmod_trace \\\"bprintk\\\"\\t%d\\n\"\n";
	cleanup();
	KTEST_ASSERT(t, load_module() == 0);
	mutex_lock(&module_mutex);
	const struct kernel_symbol *sym = find_symbol("ktmod_trace_bprintk", nullptr, nullptr);
	mutex_unlock(&module_mutex);
	KTEST_ASSERT(t, sym);
	auto bprintk = reinterpret_cast<int (*)(int)>(sym->value);

	tracing_reset_online_cpus(&global_trace.trace_buffer);
	preempt_disable();
	int ret = bprintk(31);
	const u8 *rec = consume_here();
	unsigned short type = 0;
	unsigned long fmt = 0;
	if (rec) {
		memcpy(&type, rec, 2);
		memcpy(&fmt, rec + 24, 8);
	}
	preempt_enable();
	KTEST_EXPECT(t, ret > 0);
	KTEST_ASSERT(t, rec);
	KTEST_EXPECT_EQ(t, type, TRACE_BPRINT);
	/* A copy outside the module, listed at the address the record carries. */
	KTEST_EXPECT(t, !is_module_address(fmt));
	char line[96];
	snprintf(line, sizeof(line), "0x%lx%s", fmt, listed);
	KTEST_EXPECT(t, strstr(tracefs_read("printk_formats"), line) != nullptr);
	/* The image's own formats are listed too. */
	KTEST_EXPECT(t, strstr(tracefs_read("printk_formats"), " : \"binary %d %s\\n\"\n") != nullptr);
	KTEST_EXPECT_EQ(t, unload_module(), 0);

	/* Kept after the module went; the same copy again at the next load, listed once. */
	KTEST_EXPECT(t, strstr(tracefs_read("printk_formats"), line) != nullptr);
	KTEST_ASSERT(t, load_module() == 0);
	const char *all = tracefs_read("printk_formats");
	const char *first = strstr(all, listed);
	KTEST_EXPECT(t, first && !strstr(first + 1, listed));
	KTEST_EXPECT(t, strstr(all, line) != nullptr);
	KTEST_EXPECT_EQ(t, unload_module(), 0);
	tracing_reset_online_cpus(&global_trace.trace_buffer);
}

extern "C" const char *__start___tracepoint_str[], *__stop___tracepoint_str[];

/* The strings tracepoints record by address are listed in "printk_formats", each at its address. */
void tracepoint_strings_listed(struct ktest *t)
{
	const char *all = tracefs_read("printk_formats");
	bool context_switch = false;

	KTEST_EXPECT(t, __stop___tracepoint_str - __start___tracepoint_str > 0);
	for (const char **p = __start___tracepoint_str; p < __stop___tracepoint_str; p++) {
		char line[96];

		snprintf(line, sizeof(line), "0x%lx : \"%s\"\n", (unsigned long)*p, *p);
		KTEST_CASE_EQ(t, *p, strstr(all, line) != nullptr, true);
		if (!strcmp(*p, "Start context switch"))
			context_switch = true;
	}
	KTEST_EXPECT(t, context_switch);
}

} // namespace

KTEST_SUITE(trace_module,
	    KTEST_CASE(module_printk_formats),
	    KTEST_CASE(tracepoint_strings_listed),
	    KTEST_CASE(event_commands_refused),
	    KTEST_CASE(event_commands_switch),
	    KTEST_CASE(events_come_and_go),
	    KTEST_CASE(system_files_outlive_events),
	    KTEST_CASE(set_event_one_word_per_write),
	    KTEST_CASE(pid_filter_keeps_wakeups_of_traced),
	    KTEST_CASE(pid_filter_emptied_goes_whole),
	    KTEST_CASE(users_hold_the_module),
	    KTEST_CASE(kprobe_on_module_text),
	    KTEST_CASE(kprobe_event_waits_for_module),
	    KTEST_CASE(instance_format_outlives_event));
