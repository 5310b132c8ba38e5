/*
 * Event triggers from inside: lines written to the "trigger" file of the
 * scheduler's fork event and the state they leave (attached triggers,
 * trigger mode, the soft mode of an enable_event target), malformed lines
 * refused with nothing attached, counts used up only by firings that
 * change something, and the kernel stack a stacktrace trigger records
 * after the event's own record. The event is fired by calling its
 * tracepoint with this task as parent and child.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/kallsyms.h>
#include <varno/completion.h>
#include <varno/kthread.h>
#include <varno/mutex.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/ring_buffer.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/trace_events_sched.h>
#include <varno/tracing.h>
#include "ktest_tracefs.h"
#include "ktest_user_page.h"
#include "../../kernel/trace/trace.h"

namespace {

using ktest_user::KernelAccess;

/* One open of an event's "trigger" file, read and written from kernel buffers. */
class TriggerFile {
public:
	explicit TriggerFile(struct trace_event_file *file)
	{
		inode_.i_private = file;
		file_.f_inode = &inode_;
		file_.f_mode = FMODE_READ | FMODE_WRITE;
		ok_ = event_trigger_fops.open(&inode_, &file_) == 0;
	}
	~TriggerFile()
	{
		if (ok_)
			event_trigger_fops.release(&inode_, &file_);
	}
	bool ok() const { return ok_; }
	long write(const char *text, size_t len)
	{
		KernelAccess ka;
		loff_t pos = 0;
		return event_trigger_fops.write(&file_, text, len, &pos);
	}
	long write(const char *text) { return write(text, strlen(text)); }
	/* The whole listing, from the start. */
	const char *read()
	{
		KernelAccess ka;
		size_t got = 0;
		long n;

		file_.f_pos = 0;
		while (got < sizeof(buf_) - 1 &&
		       (n = event_trigger_fops.read(&file_, buf_ + got, sizeof(buf_) - 1 - got, &file_.f_pos)) > 0)
			got += (size_t)n;
		buf_[got] = 0;
		return buf_;
	}

private:
	struct inode inode_ = {};
	struct file file_ = {};
	bool ok_ = false;
	char buf_[512];
};

struct trace_event_file *sched_file(const char *event)
{
	MutexGuard guard(event_mutex);
	return find_event_file(&global_trace, "sched", event);
}

unsigned long flags_of(struct trace_event_file *file)
{
	MutexGuard guard(event_mutex);
	return file->flags;
}

void fire_fork(void)
{
	trace_sched_process_fork(current, current);
}

/* A trigger line, or its listing with end "\n", that only fire_fork fires: other tasks fork meanwhile. */
const char *mine(const char *cmd, const char *end = "")
{
	static char line[2][160];
	static int which;

	which ^= 1;
	snprintf(line[which], sizeof(line[which]), "%s if child_pid == %d%s", cmd, current->pid, end);
	return line[which];
}

constexpr unsigned long MODE_FLAGS = EVENT_FILE_FL_ENABLED | EVENT_FILE_FL_SOFT_MODE | EVENT_FILE_FL_SOFT_DISABLED |
				     EVENT_FILE_FL_TRIGGER_MODE | EVENT_FILE_FL_TRIGGER_COND;

const char AVAILABLE[] = "# Available triggers:\n# traceon traceoff snapshot stacktrace enable_event disable_event\n";

/* Malformed lines: refused, and the event and the named target are left as they were. */
void malformed_lines(struct ktest *t)
{
	struct trace_event_file *fork = sched_file("sched_process_fork");
	struct trace_event_file *wake = sched_file("sched_wakeup_new");

	KTEST_ASSERT(t, fork && wake);
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	TriggerFile tf(fork);
	KTEST_ASSERT(t, tf.ok());
	KTEST_EXPECT_STREQ(t, tf.read(), AVAILABLE);
	static const struct {
		const char *line;
		long err;
	} cases[] = {
		{ "bogus", -EINVAL },
		{ "traceon_", -EINVAL },
		{ "traceoff:", -EINVAL },
		{ "traceoff:x", -EINVAL },
		{ "traceoff:-1", -EINVAL },
		{ "traceoff:12abc", -EINVAL },
		{ "traceoff if", -EINVAL },
		{ "traceoff when child_pid == 1", -EINVAL },
		{ "traceoff if nosuch == 1", -EINVAL },
		{ "traceoff:2 if child_pid ==", -EINVAL },
		{ "stacktrace:", -EINVAL },
		{ "stacktrace  if child_pid == 1", -EINVAL },
		{ "snapshot:zz", -EINVAL },
		{ "enable_event", -EINVAL },
		{ "enable_event:", -EINVAL },
		{ "enable_event:sched", -EINVAL },
		{ "enable_event:nosuch:event", -EINVAL },
		{ "enable_event:sched:nosuch", -EINVAL },
		{ "disable_event:sched:sched_wakeup_new:x", -EINVAL },
		{ "enable_event:sched:sched_wakeup_new:", -EINVAL },
		{ "enable_event:sched:sched_wakeup_new if pid", -EINVAL },
		{ "enable_event:sched:sched_wakeup_new when pid == 1", -EINVAL },
	};
	for (const auto &c : cases) {
		KTEST_CASE_EQ(t, c.line, tf.write(c.line), c.err);
		KTEST_CASE_EQ(t, c.line, strcmp(tf.read(), AVAILABLE), 0);
		KTEST_CASE_EQ(t, c.line, flags_of(fork) & MODE_FLAGS, 0UL);
		KTEST_CASE_EQ(t, c.line, flags_of(wake) & MODE_FLAGS, 0UL);
		KTEST_CASE_EQ(t, c.line, wake->sm_ref, 0);
	}
	/* 4096 bytes or more are refused before they are looked at. */
	char *big = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
	KTEST_ASSERT(t, big);
	memset(big, ' ', 4096);
	memcpy(big, "traceoff if child_pid == 0", 26);
	KTEST_EXPECT_EQ(t, tf.write(big, 4096), -EINVAL);
	/* Below that, blanks and a newline around a line are ignored. */
	big[4094] = '\n';
	KTEST_EXPECT_EQ(t, tf.write(big, 4095), 4095);
	kfree(big);
	KTEST_EXPECT_STREQ(t, tf.read(), "traceoff:unlimited if child_pid == 0\n");
	/* One trigger of a type: traceon shares traceoff's, and its removal takes traceoff. */
	KTEST_EXPECT_EQ(t, tf.write("traceon"), -EEXIST);
	KTEST_EXPECT_EQ(t, tf.write("!traceon"), 8);
	KTEST_EXPECT_STREQ(t, tf.read(), AVAILABLE);
	/* Removing what is not attached is no error. */
	KTEST_EXPECT_EQ(t, tf.write("!stacktrace"), 11);
	KTEST_EXPECT_EQ(t, flags_of(fork) & MODE_FLAGS, 0UL);
	KTEST_EXPECT_EQ(t, fork->tm_ref, 0);
}

/* The probe stays registered for the triggers; enable_event holds its target in soft mode. */
void enable_event_soft_mode(struct ktest *t)
{
	struct trace_event_file *fork = sched_file("sched_process_fork");
	struct trace_event_file *wake = sched_file("sched_wakeup_new");

	KTEST_ASSERT(t, fork && wake);
	TriggerFile tf(fork);
	KTEST_ASSERT(t, tf.ok());
	KTEST_EXPECT_EQ(t, tf.write(mine("enable_event:sched:sched_wakeup_new:1")), (long)strlen(mine("enable_event:sched:sched_wakeup_new:1")));
	KTEST_EXPECT_STREQ(t, tf.read(), mine("enable_event:sched:sched_wakeup_new:count=1", "\n"));
	KTEST_EXPECT_EQ(t, flags_of(fork) & MODE_FLAGS,
			EVENT_FILE_FL_ENABLED | EVENT_FILE_FL_SOFT_MODE | EVENT_FILE_FL_SOFT_DISABLED |
				EVENT_FILE_FL_TRIGGER_MODE | EVENT_FILE_FL_TRIGGER_COND);
	KTEST_EXPECT_EQ(t, flags_of(wake) & MODE_FLAGS,
			EVENT_FILE_FL_ENABLED | EVENT_FILE_FL_SOFT_MODE | EVENT_FILE_FL_SOFT_DISABLED);
	/* The same target twice; a disable_event of the same target is the same type. */
	KTEST_EXPECT_EQ(t, tf.write("enable_event:sched:sched_wakeup_new"), -EEXIST);
	KTEST_EXPECT_EQ(t, tf.write("disable_event:sched:sched_wakeup_new"), -EEXIST);
	KTEST_EXPECT_EQ(t, wake->sm_ref, 1);
	fire_fork();
	KTEST_EXPECT_EQ(t, flags_of(wake) & EVENT_FILE_FL_SOFT_DISABLED, 0UL);
	KTEST_EXPECT_STREQ(t, tf.read(), mine("enable_event:sched:sched_wakeup_new:count=0", "\n"));
	/* A plain disable by the user of a soft-mode target only marks it soft-disabled. */
	{
		MutexGuard guard(event_mutex);
		KTEST_EXPECT_EQ(t, trace_event_enable_disable(wake, 0, 0), 0);
	}
	KTEST_EXPECT_EQ(t, flags_of(wake) & MODE_FLAGS,
			EVENT_FILE_FL_ENABLED | EVENT_FILE_FL_SOFT_MODE | EVENT_FILE_FL_SOFT_DISABLED);
	/* The used-up count keeps it so. */
	fire_fork();
	KTEST_EXPECT(t, flags_of(wake) & EVENT_FILE_FL_SOFT_DISABLED);
	KTEST_EXPECT_EQ(t, tf.write("!enable_event:sched:sched_wakeup_new"), 36);
	KTEST_EXPECT_STREQ(t, tf.read(), AVAILABLE);
	KTEST_EXPECT_EQ(t, flags_of(wake) & MODE_FLAGS, 0UL);
	KTEST_EXPECT_EQ(t, wake->sm_ref, 0);
	KTEST_EXPECT_EQ(t, flags_of(fork) & MODE_FLAGS, 0UL);

	/* A user-enabled target stays enabled after a soft-mode user that left it recording... */
	{
		MutexGuard guard(event_mutex);
		KTEST_EXPECT_EQ(t, trace_event_enable_disable(wake, 1, 0), 0);
	}
	KTEST_EXPECT_EQ(t, tf.write(mine("disable_event:sched:sched_wakeup_new")), (long)strlen(mine("disable_event:sched:sched_wakeup_new")));
	KTEST_EXPECT_EQ(t, flags_of(wake) & MODE_FLAGS, EVENT_FILE_FL_ENABLED | EVENT_FILE_FL_SOFT_MODE);
	KTEST_EXPECT_EQ(t, tf.write("!disable_event:sched:sched_wakeup_new"), 37);
	KTEST_EXPECT_EQ(t, flags_of(wake) & MODE_FLAGS, EVENT_FILE_FL_ENABLED);
	/* ...and goes off with one that left it soft-disabled. */
	KTEST_EXPECT_EQ(t, tf.write(mine("disable_event:sched:sched_wakeup_new")), (long)strlen(mine("disable_event:sched:sched_wakeup_new")));
	fire_fork();
	KTEST_EXPECT(t, flags_of(wake) & EVENT_FILE_FL_SOFT_DISABLED);
	KTEST_EXPECT_EQ(t, tf.write("!disable_event:sched:sched_wakeup_new"), 37);
	KTEST_EXPECT_EQ(t, flags_of(wake) & MODE_FLAGS, 0UL);
	KTEST_EXPECT_EQ(t, wake->sm_ref, 0);
}

/* Counts are used up only by firings that change the state. */
void counted_onoff(struct ktest *t)
{
	struct trace_event_file *fork = sched_file("sched_process_fork");

	KTEST_ASSERT(t, fork);
	TriggerFile tf(fork);
	KTEST_ASSERT(t, tf.ok());
	KTEST_ASSERT(t, tracing_is_on());
	KTEST_EXPECT_EQ(t, tf.write(mine("traceon:3")), (long)strlen(mine("traceon:3")));
	fire_fork();
	KTEST_EXPECT_STREQ(t, tf.read(), mine("traceon:count=3", "\n"));
	tracing_off();
	fire_fork();
	KTEST_EXPECT(t, tracing_is_on());
	KTEST_EXPECT_STREQ(t, tf.read(), mine("traceon:count=2", "\n"));
	KTEST_EXPECT_EQ(t, tf.write("!traceon"), 8);
	/* traceoff acts after the record: the record that stopped tracing is kept. */
	KTEST_EXPECT_EQ(t, tf.write(mine("traceoff:1")), (long)strlen(mine("traceoff:1")));
	KTEST_EXPECT(t, flags_of(fork) & EVENT_FILE_FL_TRIGGER_COND);
	fire_fork();
	KTEST_EXPECT(t, !tracing_is_on());
	fire_fork();
	KTEST_EXPECT_STREQ(t, tf.read(), mine("traceoff:count=0", "\n"));
	tracing_on();
	fire_fork();
	KTEST_EXPECT(t, tracing_is_on());
	KTEST_EXPECT_EQ(t, tf.write("!traceoff"), 9);
	KTEST_EXPECT_EQ(t, flags_of(fork) & MODE_FLAGS, 0UL);
}

/* The records of this CPU's top-level buffer, consumed: types in order, and the stack record's size and calls. */
int consume_types(int *types, int max, int *stack_size, unsigned long *calls, int max_calls)
{
	struct ring_buffer_event *event;
	int n = 0, cpu = raw_smp_processor_id();

	while ((event = ring_buffer_consume(global_trace.trace_buffer.buffer, cpu, nullptr, nullptr))) {
		struct trace_entry *ent = static_cast<struct trace_entry *>(ring_buffer_event_data(event));

		if (ent->type == TRACE_STACK) {
			struct stack_entry *st = reinterpret_cast<struct stack_entry *>(ent);
			*stack_size = st->size;
			for (int i = 0; i < max_calls; i++)
				calls[i] = i < st->size ? (unsigned long)st->caller[i] : 0;
		}
		if (n < max)
			types[n++] = ent->type;
	}
	return n;
}

/* A stack trace under a filter, written after the record it follows. */
void stacktrace_after_record(struct ktest *t)
{
	struct trace_event_file *fork = sched_file("sched_process_fork");
	char line[64];
	int types[8], stack_size = -1;
	constexpr int NR_CALLS = 64;
	unsigned long calls[NR_CALLS] = {};

	KTEST_ASSERT(t, fork);
	TriggerFile tf(fork);
	KTEST_ASSERT(t, tf.ok());
	snprintf(line, sizeof(line), "stacktrace:2 if child_pid == %d", current->pid);
	KTEST_EXPECT_EQ(t, tf.write(line), (long)strlen(line));
	snprintf(line, sizeof(line), "stacktrace:count=2 if child_pid == %d\n", current->pid);
	KTEST_EXPECT_STREQ(t, tf.read(), line);
	{
		MutexGuard guard(event_mutex);
		KTEST_ASSERT(t, trace_event_enable_disable(fork, 1, 0) == 0);
	}
	/* The reset sleeps; then one CPU, so that the records land in the buffer read below. */
	tracing_reset_online_cpus(&global_trace.trace_buffer);
	preempt_disable();
	fire_fork();
	int n = consume_types(types, 8, &stack_size, calls, NR_CALLS);
	preempt_enable();
	KTEST_EXPECT_EQ(t, n, 2);
	KTEST_EXPECT_EQ(t, types[0], fork->event_call->event.type);
	KTEST_EXPECT_EQ(t, types[1], (int)TRACE_STACK);
	KTEST_EXPECT(t, stack_size > 0);
	/*
	 * What the stack holds is the stack walker's: it takes every
	 * kernel-text word for a frame, so its entries are not checked here.
	 */
	for (int i = 0; i < stack_size && i < NR_CALLS; i++)
		KTEST_EXPECT(t, calls[i] != 0);
	snprintf(line, sizeof(line), "stacktrace:count=1 if child_pid == %d\n", current->pid);
	KTEST_EXPECT_STREQ(t, tf.read(), line);
	/* A record the filter rejects fires nothing. */
	{
		MutexGuard guard(event_mutex);
		trace_event_enable_disable(fork, 0, 0);
	}
	struct task_struct *parent = current->real_parent;
	/* The reset sleeps; then one CPU, so that the records land in the buffer read below. */
	tracing_reset_online_cpus(&global_trace.trace_buffer);
	preempt_disable();
	trace_sched_process_fork(current, parent);
	n = consume_types(types, 8, &stack_size, calls, NR_CALLS);
	preempt_enable();
	KTEST_EXPECT_EQ(t, n, 0);
	snprintf(line, sizeof(line), "stacktrace:count=1 if child_pid == %d\n", current->pid);
	KTEST_EXPECT_STREQ(t, tf.read(), line);
	KTEST_EXPECT_EQ(t, tf.write("!stacktrace"), 11);
	KTEST_EXPECT_EQ(t, flags_of(fork) & MODE_FLAGS, 0UL);
}

/*
 * The named-trigger registry: the triggers of two events saved under one
 * name share the first one's instance; pausing the name pauses both and
 * unpausing gives each its own state back; removal empties the name.
 */
void named_triggers_shared(struct ktest *t)
{
	struct trace_event_file *fork = sched_file("sched_process_fork");
	struct trace_event_file *wake = sched_file("sched_wakeup_new");
	KTEST_ASSERT(t, fork && wake);
	struct event_trigger_data first = {}, second = {};
	first.private_data = fork;
	second.private_data = wake;
	second.paused = true; /* paused on its own before the group is */

	MutexGuard guard(event_mutex);
	KTEST_EXPECT(t, !find_named_trigger("kt_shared"));
	KTEST_ASSERT(t, save_named_trigger("kt_shared", &first) == 0);
	struct event_trigger_data *shared = find_named_trigger("kt_shared");
	KTEST_EXPECT(t, shared == &first);
	set_named_trigger_data(&second, shared);
	KTEST_ASSERT(t, save_named_trigger("kt_shared", &second) == 0);
	/* The name still leads to the first: the second refers to it. */
	KTEST_EXPECT(t, find_named_trigger("kt_shared") == &first);
	KTEST_EXPECT(t, second.named_data == &first);
	KTEST_EXPECT(t, is_named_trigger(&first) && is_named_trigger(&second));
	KTEST_EXPECT(t, !find_named_trigger("kt_other"));

	pause_named_trigger(&second);
	KTEST_EXPECT(t, first.paused && second.paused);
	unpause_named_trigger(&first);
	KTEST_EXPECT(t, !first.paused);
	KTEST_EXPECT(t, second.paused);

	del_named_trigger(&first);
	KTEST_EXPECT(t, !is_named_trigger(&first) && !first.name);
	/* The one left refers to another: the name finds no owner. */
	KTEST_EXPECT(t, !find_named_trigger("kt_shared"));
	del_named_trigger(&second);
	KTEST_EXPECT(t, !is_named_trigger(&second));
}

struct SnapshotWriter {
	TriggerFile *tf;
	long ret;
	struct completion done;
};

int snapshot_writer(void *arg)
{
	auto *w = static_cast<struct SnapshotWriter *>(arg);

	w->ret = w->tf->write("snapshot");
	complete(&w->done);
	return 0;
}

/*
 * The snapshot buffer freed between the writer's allocation and its
 * attach: the line is refused with -ENOENT, the instance freed once, and
 * the event left without triggers.
 */
void snapshot_freed_before_attach(struct ktest *t)
{
	struct trace_event_file *fork = sched_file("sched_process_fork");

	KTEST_ASSERT(t, fork);
	TriggerFile tf(fork);
	KTEST_ASSERT(t, tf.ok());
	struct SnapshotWriter w = { &tf, 0, {} };
	init_completion(&w.done);
	struct task_struct *task;
	{
		MutexGuard guard(event_mutex);

		task = kthread_run(snapshot_writer, &w, "ktest_snapw");
		KTEST_ASSERT(t, !IS_ERR(task));
		/* It allocates the buffer, then waits here for event_mutex. */
		for (int i = 0; i < 10000 && (READ_ONCE(task->state) != TASK_UNINTERRUPTIBLE || READ_ONCE(task->on_cpu));
		     i++)
			schedule_timeout_uninterruptible(1);
		KTEST_EXPECT(t, global_trace.allocated_snapshot);
		KTEST_EXPECT_EQ(t, ktest_tracefs::write("snapshot", "0"), 1L);
		KTEST_EXPECT(t, !global_trace.allocated_snapshot);
	}
	wait_for_completion(&w.done);
	KTEST_EXPECT_EQ(t, w.ret, (long)-ENOENT);
	KTEST_EXPECT_STREQ(t, tf.read(), AVAILABLE);
	KTEST_EXPECT_EQ(t, flags_of(fork) & MODE_FLAGS, 0UL);
	KTEST_EXPECT_EQ(t, fork->tm_ref, 0);
	/* The slab still hands out sound objects of the instance's size. */
	for (int i = 0; i < 4; i++) {
		void *p = kzalloc(sizeof(struct event_trigger_data), GFP_KERNEL);
		void *q = kzalloc(sizeof(struct event_trigger_data), GFP_KERNEL);
		KTEST_EXPECT(t, p && p != q);
		kfree(q);
		kfree(p);
	}
}

} // namespace

KTEST_SUITE(trace_trigger,
	    KTEST_CASE(malformed_lines),
	    KTEST_CASE(enable_event_soft_mode),
	    KTEST_CASE(counted_onoff),
	    KTEST_CASE(stacktrace_after_record),
	    KTEST_CASE(named_triggers_shared),
	    KTEST_CASE(snapshot_freed_before_attach));
