/*
 * Event triggers: actions attached to one event of one trace array,
 * written to and listed by the event's "trigger" file. The commands are
 * traceon, traceoff, snapshot, stacktrace, enable_event and disable_event;
 * each may fire a limited number of times ("command:count") and may carry
 * a filter ("command if expression") tested on the triggering record.
 *
 * Triggers that need no record run before the event's record is reserved;
 * filtered ones run on the record before its commit; "post" triggers
 * (traceoff, stacktrace) run after it, so the record that stops tracing
 * is kept and a stack trace follows the record that asked for it.
 */
#include "trace.h"
#include <varno/module.h>
#include <varno/ctype.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/tracing.h>
#include <varno/uaccess.h>
#include <varno/bitops.h>
#include <varno/bug.h>

// Turns a line written to an event's trigger file into an instance on that event's list, and runs
// the instance when the event fires. The command named by the line parses it, picks an ops table
// and attaches the instance; event_triggers_call later walks the list, and
// event_triggers_post_call runs the types which that walk put off. Trigger lists, named triggers
// and reference counts change under event_mutex, and where the command registry is needed as well,
// trigger_cmd_mutex is taken inside it. Firing takes neither lock, so an instance that was on a
// list is freed only after synchronize_sched. The built-in commands are known only once
// register_trigger_cmds has run.
struct event_trigger_data;

// One variant of an action, limited or unlimited, chosen while the line is parsed, so an unlimited
// trigger never looks at its count when it fires.
struct event_trigger_ops {
	// Runs in the firing path without event_mutex; rec is null when event_triggers_call was given
	// no record.
	void (*func)(struct event_trigger_data *data, void *rec);
	// A negative result refuses the attach before the instance reaches the list.
	int (*init)(struct event_trigger_ops *ops, struct event_trigger_data *data);
	// Drops one reference, and is called once the instance is off the event's list.
	void (*free)(struct event_trigger_ops *ops, struct event_trigger_data *data);
	int (*print)(struct seq_file *m, struct event_trigger_ops *ops, struct event_trigger_data *data);
};

enum event_command_flags {
	// event_triggers_call reports the trigger's type to its caller instead of running the action.
	EVENT_CMD_FL_POST_TRIGGER = 1,
	// Sets the event's condition flag even for a trigger without a filter.
	EVENT_CMD_FL_NEEDS_REC = 2,
};

// A command word and the steps behind it: func parses the line and calls the other hooks to choose
// ops, set a filter and attach or detach.
struct event_command {
	struct list_head list;
	const char *name;
	// Used in two ways: as a bit in the mask of postponed types, and as the identity that makes
	// two triggers on one event duplicates. Commands that share a type therefore exclude each
	// other.
	enum event_trigger_type trigger_type;
	int flags;
	// Called with event_mutex and trigger_cmd_mutex held; param is the text after the command
	// word's delimiter, or null if the word ended the line.
	int (*func)(struct event_command *cmd_ops, struct trace_event_file *file, char *glob, char *cmd,
		    char *param);
	// Positive means attached; for 0 or a negative error the caller still owns data and must free
	// it.
	int (*reg)(char *glob, struct event_trigger_ops *ops, struct event_trigger_data *data,
		   struct trace_event_file *file);
	// Here data is only a pattern to compare with; the attached instance it matches is the one
	// released.
	void (*unreg)(char *glob, struct event_trigger_ops *ops, struct event_trigger_data *data,
		      struct trace_event_file *file);
	// Optional, run when the file is opened for writing with O_TRUNC. The commands defined below
	// leave it null, so truncation passes over them.
	void (*unreg_all)(struct trace_event_file *file);
	// A null filter_str removes the filter, and file is not used then.
	int (*set_filter)(char *filter_str, struct event_trigger_data *data, struct trace_event_file *file);
	// param is the count text alone, not the rest of the line; null selects the unlimited variant.
	struct event_trigger_ops *(*get_trigger_ops)(char *cmd, char *param);
};


/*
 * Named triggers: a command whose triggers share one instance among
 * several events saves each under a name; the first one saved under a
 * name (the one without named_data) holds the shared state. Under
 * event_mutex, like the triggers themselves.
 */
namespace {

constinit LIST_HEAD(named_triggers); /* newest first */

} // namespace

// Returns the holder of the shared state, not just any trigger of that name: entries with
// named_data set are users of another instance and are skipped. A null name finds nothing.
struct event_trigger_data *find_named_trigger(const char *name)
{
	struct event_trigger_data *data;

	lockdep_assert_held(&event_mutex);
	if (!name)
		return nullptr;
	list_for_each_entry(data, &named_triggers, named_list) {
		if (data->named_data)
			continue;
		if (!strcmp(data->name, name))
			return data;
	}
	return nullptr;
}

// Compares addresses only, so it may be asked about an instance that was never saved and whose
// name is not set.
bool is_named_trigger(struct event_trigger_data *test)
{
	struct event_trigger_data *data;

	lockdep_assert_held(&event_mutex);
	list_for_each_entry(data, &named_triggers, named_list)
		if (data == test)
			return true;
	return false;
}

// Does not look for an earlier trigger of the same name. A later one must be given its holder
// through set_named_trigger_data, or find_named_trigger would take it, being nearer the head, for
// the holder.
int save_named_trigger(const char *name, struct event_trigger_data *data)
{
	lockdep_assert_held(&event_mutex);
	// Copied before linking, so that every entry on the list has a name to compare and a failure
	// leaves the list untouched.
	data->name = kstrdup(name, GFP_KERNEL);
	if (!data->name)
		return -ENOMEM;
	list_add(&data->named_list, &named_triggers);
	return 0;
}

// data must be on the named list: its name is freed and its links are undone, so a second call
// would work on stale links.
void del_named_trigger(struct event_trigger_data *data)
{
	lockdep_assert_held(&event_mutex);
	kfree(data->name);
	data->name = nullptr;
	list_del(&data->named_list);
}

namespace {

/* Every trigger saved under data's name: pausing remembers each one's own state. */
void __pause_named_trigger(struct event_trigger_data *data, bool pause)
{
	struct event_trigger_data *test;

	list_for_each_entry(test, &named_triggers, named_list) {
		if (strcmp(test->name, data->name))
			continue;
		if (pause) {
			// Kept so that a trigger already paused on its own stays paused after the group
			// resumes. Pausing twice without resuming would store true here and lose the earlier
			// state, so the calls must alternate.
			test->paused_tmp = test->paused;
			WRITE_ONCE(test->paused, true);
		} else {
			WRITE_ONCE(test->paused, test->paused_tmp);
		}
	}
}

} // namespace

// data must still have its name, since the members of the group are found by comparing with it.
void pause_named_trigger(struct event_trigger_data *data)
{
	lockdep_assert_held(&event_mutex);
	__pause_named_trigger(data, true);
}

void unpause_named_trigger(struct event_trigger_data *data)
{
	lockdep_assert_held(&event_mutex);
	__pause_named_trigger(data, false);
}

// Only links the two; no reference is taken, so named_data has to outlive its users.
void set_named_trigger_data(struct event_trigger_data *data, struct event_trigger_data *named_data)
{
	data->named_data = named_data;
}

/* The target of an enable_event or disable_event trigger. */
struct enable_trigger_data {
	// The event being switched, which need not be the event that carries the trigger.
	struct trace_event_file *file;
	// True for enable_event, false for disable_event; both commands run the same functions and
	// differ by this value.
	bool enable;
	bool hist;
};

namespace {

// All ones serves as the mark for no limit, so a written count of that same value is unlimited
// too.
constexpr unsigned long TRIGGER_UNLIMITED = ~0UL;
/* The action, the post-commit caller and the event's probe: the stack starts where the event fired. */
constexpr int STACK_SKIP = 3;

constinit LIST_HEAD(trigger_commands); /* newest first */
constinit DEFINE_MUTEX(trigger_cmd_mutex);

/* --- running --- */

inline bool count_used_up(struct event_trigger_data *data)
{
	return !READ_ONCE(data->count);
}

/*
 * Not atomic: CPUs firing together may both act on the last count. The
 * count read is the one written back less one, so a count another CPU
 * took to 0 meanwhile is never taken below it to all ones, "unlimited".
 */
inline void count_consume(struct event_trigger_data *data)
{
	unsigned long count = READ_ONCE(data->count);

	// A limit of 3 goes to 2, 1 and 0 and then stays at 0; the unlimited mark is never counted
	// down.
	if (count && count != TRIGGER_UNLIMITED)
		WRITE_ONCE(data->count, count - 1);
}

void traceon_trigger(struct event_trigger_data *, void *)
{
	if (tracing_is_on())
		return;
	tracing_on();
}

// The tracing state is tested first, so firings while tracing is already on use up nothing: with a
// count of 2 the trigger can turn tracing on twice, however often the event fires between.
void traceon_count_trigger(struct event_trigger_data *data, void *)
{
	if (tracing_is_on() || count_used_up(data))
		return;
	count_consume(data);
	tracing_on();
}

void traceoff_trigger(struct event_trigger_data *, void *)
{
	if (!tracing_is_on())
		return;
	tracing_off();
}

// Counts only firings that find tracing on, the mirror of traceon_count_trigger.
void traceoff_count_trigger(struct event_trigger_data *data, void *)
{
	if (!tracing_is_on() || count_used_up(data))
		return;
	count_consume(data);
	tracing_off();
}

void snapshot_trigger(struct event_trigger_data *, void *)
{
	tracing_snapshot();
}

void snapshot_count_trigger(struct event_trigger_data *data, void *rec)
{
	if (count_used_up(data))
		return;
	count_consume(data);
	snapshot_trigger(data, rec);
}

noinline void stacktrace_trigger(struct event_trigger_data *, void *)
{
	trace_dump_stack(STACK_SKIP);
}

void stacktrace_count_trigger(struct event_trigger_data *data, void *rec)
{
	if (count_used_up(data))
		return;
	count_consume(data);
	// Calls trace_dump_stack directly: going through stacktrace_trigger could add a frame, and
	// STACK_SKIP would then be one short.
	trace_dump_stack(STACK_SKIP);
}

// Flips one bit of the target, whose probe the parser has already registered, so no lock is needed
// here. The atomic bit operations keep changes made to other flags in the same word at the same
// time.
void event_enable_trigger(struct event_trigger_data *data, void *)
{
	struct enable_trigger_data *enable_data = static_cast<struct enable_trigger_data *>(data->private_data);

	if (enable_data->enable)
		clear_bit(EVENT_FILE_FL_SOFT_DISABLED_BIT, &enable_data->file->flags);
	else
		set_bit(EVENT_FILE_FL_SOFT_DISABLED_BIT, &enable_data->file->flags);
}

void event_enable_count_trigger(struct event_trigger_data *data, void *rec)
{
	struct enable_trigger_data *enable_data = static_cast<struct enable_trigger_data *>(data->private_data);

	if (count_used_up(data))
		return;
	/* Firings that change nothing keep the count. */
	bool disabled = READ_ONCE(enable_data->file->flags) & EVENT_FILE_FL_SOFT_DISABLED;
	// An enable trigger returns when the target is not soft-disabled (true == true), a disable
	// trigger when it already is (false == false).
	if (enable_data->enable == !disabled)
		return;
	count_consume(data);
	event_enable_trigger(data, rec);
}

/* --- filters --- */

/* Installs "if expression" on the trigger; no text clears its filter and gives -EINVAL. */
int set_trigger_filter(char *filter_str, struct event_trigger_data *data, struct trace_event_file *file)
{
	struct event_filter *filter = nullptr, *old;
	char *s = filter_str;
	int ret = -EINVAL;

	if (s) {
		char *word = strsep(&s, " \t");

		// For "if pid > 0" the first word is "if" and s is left at "pid > 0"; a lone "if", or
		// another first word, is refused before the old filter is touched.
		if (strcmp(word, "if") || !s || !*s)
			return -EINVAL;
		ret = create_event_filter(file->event_call, s, false, &filter);
		if (ret)
			return -EINVAL;
	}
	// The new filter, or null, is published first, and the old one is freed after the grace period
	// because a CPU may still be matching a record against it.
	old = data->filter;
	WRITE_ONCE(data->filter, filter);
	if (old) {
		synchronize_sched();
		free_event_filter(old);
	}
	kfree(data->filter_str);
	data->filter_str = nullptr;
	// s now points past the "if", so only the expression is stored; the print functions put the
	// word back.
	if (s) {
		data->filter_str = kstrdup(s, GFP_KERNEL);
		if (!data->filter_str) {
			// A filter without its text could not be listed, so it is withdrawn and freed as if it
			// had never been set.
			WRITE_ONCE(data->filter, nullptr);
			synchronize_sched();
			free_event_filter(filter);
			return -ENOMEM;
		}
	}
	return ret;
}

/* --- the instance's lifetime --- */

int event_trigger_init(struct event_trigger_ops *, struct event_trigger_data *data)
{
	// The parser allocates the instance with ref 0; this is the reference held by the event's
	// list.
	data->ref++;
	return 0;
}

void trigger_data_free(struct event_trigger_data *data)
{
	// Called for its clearing effect; the -EINVAL it returns for null text is ignored.
	if (data->cmd_ops->set_filter)
		data->cmd_ops->set_filter(nullptr, data, nullptr);
	/* A CPU may still run the trigger from its copy of the list. */
	synchronize_sched();
	kfree(data);
}

void event_trigger_free(struct event_trigger_ops *, struct event_trigger_data *data)
{
	if (WARN_ON_ONCE(data->ref <= 0))
		return;
	// The instance is freed with its last reference; until then, other holders keep it.
	if (!--data->ref)
		trigger_data_free(data);
}

void event_enable_trigger_free(struct event_trigger_ops *, struct event_trigger_data *data)
{
	struct enable_trigger_data *enable_data = static_cast<struct enable_trigger_data *>(data->private_data);

	if (WARN_ON_ONCE(data->ref <= 0))
		return;
	if (--data->ref)
		return;
	// Gives back the soft enable and the module reference that event_enable_trigger_func took for
	// this trigger, while enable_data still names the target.
	trace_event_enable_disable(enable_data->file, 0, 1);
	module_put(enable_data->file->event_call->mod);
	trigger_data_free(data);
	// Comes after trigger_data_free because its grace period also covers enable_data, which a
	// firing reads through private_data.
	kfree(enable_data);
}

/* --- the "trigger" file's lines --- */

int event_trigger_print(const char *name, struct seq_file *m, unsigned long count, const char *filter_str)
{
	seq_puts(m, name);
	if (count == TRIGGER_UNLIMITED)
		seq_puts(m, ":unlimited");
	else
		seq_printf(m, ":count=%ld", (long)count);
	if (filter_str)
		seq_printf(m, " if %s\n", filter_str);
	else
		seq_putc(m, '\n');
	return 0;
}

int traceon_trigger_print(struct seq_file *m, struct event_trigger_ops *, struct event_trigger_data *data)
{
	return event_trigger_print("traceon", m, data->count, data->filter_str);
}

int traceoff_trigger_print(struct seq_file *m, struct event_trigger_ops *, struct event_trigger_data *data)
{
	return event_trigger_print("traceoff", m, data->count, data->filter_str);
}

int snapshot_trigger_print(struct seq_file *m, struct event_trigger_ops *, struct event_trigger_data *data)
{
	return event_trigger_print("snapshot", m, data->count, data->filter_str);
}

int stacktrace_trigger_print(struct seq_file *m, struct event_trigger_ops *, struct event_trigger_data *data)
{
	return event_trigger_print("stacktrace", m, data->count, data->filter_str);
}

// Prints the target's system and event between the command and the count; otherwise the line has
// the form event_trigger_print gives.
int event_enable_trigger_print(struct seq_file *m, struct event_trigger_ops *, struct event_trigger_data *data)
{
	struct enable_trigger_data *enable_data = static_cast<struct enable_trigger_data *>(data->private_data);
	struct trace_event_call *call = enable_data->file->event_call;

	seq_printf(m, "%s:%s:%s", enable_data->enable ? "enable_event" : "disable_event", call->class_->system,
		   trace_event_name(call));
	if (data->count == TRIGGER_UNLIMITED)
		seq_puts(m, ":unlimited");
	else
		seq_printf(m, ":count=%ld", (long)data->count);
	if (data->filter_str)
		seq_printf(m, " if %s\n", data->filter_str);
	else
		seq_putc(m, '\n');
	return 0;
}

// Builds one table with positional initialisers, so the arguments must follow the member order
// func, init, free, print; init is event_trigger_init in each.
#define TRIGGER_OPS(name, fn, fr, pr) \
	constinit struct event_trigger_ops name = { fn, event_trigger_init, fr, pr }

TRIGGER_OPS(traceon_trigger_ops, traceon_trigger, event_trigger_free, traceon_trigger_print);
TRIGGER_OPS(traceon_count_trigger_ops, traceon_count_trigger, event_trigger_free, traceon_trigger_print);
TRIGGER_OPS(traceoff_trigger_ops, traceoff_trigger, event_trigger_free, traceoff_trigger_print);
TRIGGER_OPS(traceoff_count_trigger_ops, traceoff_count_trigger, event_trigger_free, traceoff_trigger_print);
TRIGGER_OPS(snapshot_trigger_ops, snapshot_trigger, event_trigger_free, snapshot_trigger_print);
TRIGGER_OPS(snapshot_count_trigger_ops, snapshot_count_trigger, event_trigger_free, snapshot_trigger_print);
TRIGGER_OPS(stacktrace_trigger_ops, stacktrace_trigger, event_trigger_free, stacktrace_trigger_print);
TRIGGER_OPS(stacktrace_count_trigger_ops, stacktrace_count_trigger, event_trigger_free, stacktrace_trigger_print);
TRIGGER_OPS(event_enable_trigger_ops, event_enable_trigger, event_enable_trigger_free, event_enable_trigger_print);
TRIGGER_OPS(event_enable_count_trigger_ops, event_enable_count_trigger, event_enable_trigger_free,
	    event_enable_trigger_print);
// Same functions as the enable tables, because the direction is read from enable_data at run time.
TRIGGER_OPS(event_disable_trigger_ops, event_enable_trigger, event_enable_trigger_free, event_enable_trigger_print);
TRIGGER_OPS(event_disable_count_trigger_ops, event_enable_count_trigger, event_enable_trigger_free,
	    event_enable_trigger_print);

// Serves both commands, so any word other than "traceon" gets the traceoff table.
struct event_trigger_ops *onoff_get_trigger_ops(char *cmd, char *param)
{
	if (!strcmp(cmd, "traceon"))
		return param ? &traceon_count_trigger_ops : &traceon_trigger_ops;
	return param ? &traceoff_count_trigger_ops : &traceoff_trigger_ops;
}

struct event_trigger_ops *snapshot_get_trigger_ops(char *, char *param)
{
	return param ? &snapshot_count_trigger_ops : &snapshot_trigger_ops;
}

struct event_trigger_ops *stacktrace_get_trigger_ops(char *, char *param)
{
	return param ? &stacktrace_count_trigger_ops : &stacktrace_trigger_ops;
}

struct event_trigger_ops *event_enable_get_trigger_ops(char *cmd, char *param)
{
	if (!strcmp(cmd, "enable_event"))
		return param ? &event_enable_count_trigger_ops : &event_enable_trigger_ops;
	return param ? &event_disable_count_trigger_ops : &event_disable_trigger_ops;
}

/* --- attaching and detaching --- */

void update_cond_flag(struct trace_event_file *file)
{
	struct event_trigger_data *data;
	bool set_cond = false;

	lockdep_assert_held(&event_mutex);
	list_for_each_entry(data, &file->triggers, list) {
		if (data->filter || (data->cmd_ops->flags & (EVENT_CMD_FL_POST_TRIGGER | EVENT_CMD_FL_NEEDS_REC))) {
			set_cond = true;
			break;
		}
	}
	if (set_cond)
		event_file_set(file, EVENT_FILE_FL_TRIGGER_COND);
	else
		event_file_clear(file, EVENT_FILE_FL_TRIGGER_COND);
}

struct trace_event_file *enable_target(struct event_trigger_data *data)
{
	return static_cast<struct enable_trigger_data *>(data->private_data)->file;
}

/*
 * The attached trigger the pattern would duplicate or names for removal:
 * one of the same command type; for the event-enable commands, with the
 * same target event too.
 */
struct event_trigger_data *find_same_trigger(struct trace_event_file *file, struct event_trigger_data *pattern,
					     bool same_target)
{
	struct event_trigger_data *data;

	list_for_each_entry(data, &file->triggers, list) {
		// traceon and traceoff share a type, and so do enable_event and disable_event, so one of a
		// pair blocks the other and is also removed by the other's "!" line.
		if (data->cmd_ops->trigger_type != pattern->cmd_ops->trigger_type)
			continue;
		// Reached only when the types match, so private_data of both sides points to an
		// enable_trigger_data.
		if (same_target && enable_target(data) != enable_target(pattern))
			continue;
		return data;
	}
	return nullptr;
}

/*
 * Undoes an attach that cannot stand: the instance leaves the list and
 * gives back the reference init took, but stays allocated for the
 * caller's error path to free. A CPU may have found it on the list, so
 * the caller's free waits for the grace period here.
 */
void unlink_failed_trigger(struct event_trigger_data *data, struct trace_event_file *file)
{
	list_del_rcu(&data->list);
	update_cond_flag(file);
	// Set back by hand instead of through ops->free, which would free the instance at 0 and leave
	// the caller's error path to free it again.
	data->ref--;
	synchronize_sched();
}

/* 1 when attached, 0 when the event could not take triggers, or a negative error. */
int __register_trigger(struct event_trigger_ops *ops, struct event_trigger_data *data,
		       struct trace_event_file *file, bool same_target)
{
	int ret;

	lockdep_assert_held(&event_mutex);
	// Checked before init, so a refused duplicate has taken no reference and was never visible to
	// a CPU.
	if (find_same_trigger(file, data, same_target))
		return -EEXIST;
	if (data->ops->init) {
		ret = data->ops->init(ops, data);
		if (ret < 0)
			return ret;
	}
	// On the list and with the condition flag up to date before the event is switched on, so the
	// first firing already treats the trigger correctly.
	list_add_rcu(&data->list, &file->triggers);
	update_cond_flag(file);
	if (trace_event_trigger_enable_disable(file, 1) < 0) {
		unlink_failed_trigger(data, file);
		// The error itself is dropped; the parsers turn 0 into -ENOENT.
		return 0;
	}
	return 1;
}

// Removes at most one trigger and says nothing if none matches. test is never on a list and
// remains the caller's.
void __unregister_trigger(struct event_trigger_data *test, struct trace_event_file *file, bool same_target)
{
	struct event_trigger_data *data;

	lockdep_assert_held(&event_mutex);
	data = find_same_trigger(file, test, same_target);
	if (!data)
		return;
	// Unlinked first, so no new walk can find it; the release at the end then waits for walks
	// already under way.
	list_del_rcu(&data->list);
	trace_event_trigger_enable_disable(file, 0);
	update_cond_flag(file);
	if (data->ops->free)
		data->ops->free(data->ops, data);
}

int register_trigger(char *, struct event_trigger_ops *ops, struct event_trigger_data *data,
		     struct trace_event_file *file)
{
	return __register_trigger(ops, data, file, false);
}

void unregister_trigger(char *, struct event_trigger_ops *, struct event_trigger_data *test,
			struct trace_event_file *file)
{
	__unregister_trigger(test, file, false);
}

/* An event file may carry one enable and one disable trigger per target event. */
int event_enable_register_trigger(char *, struct event_trigger_ops *ops, struct event_trigger_data *data,
				  struct trace_event_file *file)
{
	return __register_trigger(ops, data, file, true);
}

void event_enable_unregister_trigger(char *, struct event_trigger_ops *, struct event_trigger_data *test,
				     struct trace_event_file *file)
{
	__unregister_trigger(test, file, true);
}

/* The snapshot buffer was allocated by the writer, before event_mutex (its lock ranks above). */
int register_snapshot_trigger(char *glob, struct event_trigger_ops *ops, struct event_trigger_data *data,
			      struct trace_event_file *file)
{
	// Attached first, then checked: on failure both the list entry and the trigger-mode reference
	// that the attach gained are given back.
	int ret = register_trigger(glob, ops, data, file);

	/* Detached without its release: the parser's error path frees the instance. */
	if (ret > 0 && !global_trace.allocated_snapshot) {
		unlink_failed_trigger(data, file);
		trace_event_trigger_enable_disable(file, 0);
		ret = 0;
	}
	return ret;
}

/* --- parsing --- */

/* The count text up to its first ":" as a number. */
int parse_count(struct event_trigger_data *data, char *count_text)
{
	// Text after a second ":" is ignored, so "5:x" counts as 5.
	char *number = strsep(&count_text, ":");
	unsigned long count;

	// Base 0 takes the base from the prefix: "10" is 10, "0x10" is 16 and "010" is 8. Empty text,
	// trailing letters and overflow are refused.
	if (!*number || kstrtoul(number, 0, &count))
		return -EINVAL;
	data->count = count;
	return 0;
}

/* [!]command[:count][ if filter] for traceon, traceoff, snapshot and stacktrace. */
int event_trigger_callback(struct event_command *cmd_ops, struct trace_event_file *file, char *glob, char *cmd,
			   char *param)
{
	char *count_text = nullptr, *filter_text = param;
	int ret;

	// In "traceoff:3 if pid > 0" param is "3 if pid > 0", which splits into the count "3" and the
	// filter "if pid > 0". Without a leading digit all of param is taken as the filter; after a
	// count alone param becomes null, meaning no filter.
	if (param && isdigit(*param)) {
		count_text = strsep(&param, " \t");
		filter_text = param;
	}
	struct event_trigger_ops *ops = cmd_ops->get_trigger_ops(cmd, count_text);
	auto *data = static_cast<struct event_trigger_data *>(kzalloc(sizeof(struct event_trigger_data), GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	data->count = TRIGGER_UNLIMITED;
	data->ops = ops;
	data->cmd_ops = cmd_ops;
	INIT_LIST_HEAD(&data->list);
	// Removal uses data only as a pattern, so count and filter are not parsed and need not match
	// the attached trigger. The result is 0 even if nothing was removed.
	if (glob[0] == '!') {
		cmd_ops->unreg(glob + 1, ops, data, file);
		kfree(data);
		return 0;
	}
	if (count_text) {
		ret = parse_count(data, count_text);
		if (ret)
			goto out_free;
	}
	// Set before the attach, because update_cond_flag looks at data->filter when the trigger joins
	// the list.
	if (filter_text) {
		ret = cmd_ops->set_filter(filter_text, data, file);
		if (ret < 0)
			goto out_free;
	}
	ret = cmd_ops->reg(glob, ops, data, file);
	if (!ret)
		ret = -ENOENT;
	if (ret < 0)
		goto out_free;
	return 0;
out_free:
	// No firing can still see data here: either it was never listed, or unlink_failed_trigger has
	// waited for the grace period.
	if (cmd_ops->set_filter)
		cmd_ops->set_filter(nullptr, data, nullptr);
	kfree(data);
	return ret;
}

/* [!]command:system:event[:count][ if filter] for enable_event and disable_event. */
int event_enable_trigger_func(struct event_command *cmd_ops, struct trace_event_file *file, char *glob, char *cmd,
			      char *param)
{
	struct trace_event_file *event_enable_file;
	struct enable_trigger_data *enable_data;
	struct event_trigger_data *data;
	struct event_trigger_ops *ops;
	char *target, *system, *event, *count_text;
	int ret;

	if (!param)
		return -EINVAL;
	// For "sched:sched_switch:2 if prio > 5" target is "sched:sched_switch:2" and param keeps "if
	// prio > 5"; the next steps give system "sched", event "sched_switch" and count "2". Without a
	// count, target ends up null and the trigger is unlimited.
	target = strsep(&param, " \t");
	system = strsep(&target, ":");
	if (!target)
		return -EINVAL;
	event = strsep(&target, ":");
	count_text = target;
	// The target is looked up in the same trace array as the triggering event, so a trigger cannot
	// switch an event of another instance.
	event_enable_file = find_event_file(file->tr, system, event);
	if (!event_enable_file)
		return -EINVAL;
	ops = cmd_ops->get_trigger_ops(cmd, count_text);
	data = static_cast<struct event_trigger_data *>(kzalloc(sizeof(*data), GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	enable_data = static_cast<struct enable_trigger_data *>(kzalloc(sizeof(*enable_data), GFP_KERNEL));
	if (!enable_data) {
		kfree(data);
		return -ENOMEM;
	}
	data->count = TRIGGER_UNLIMITED;
	data->ops = ops;
	data->cmd_ops = cmd_ops;
	INIT_LIST_HEAD(&data->list);
	enable_data->enable = !strcmp(cmd, "enable_event");
	enable_data->file = event_enable_file;
	// Must be set before unreg or reg, since both find duplicates by comparing the targets stored
	// here.
	data->private_data = enable_data;
	// Leaves before the module reference and the soft enable are taken, so the pattern has only
	// its two allocations to free. The attached trigger gives back its own references when it is
	// released.
	if (glob[0] == '!') {
		cmd_ops->unreg(glob + 1, ops, data, file);
		kfree(data);
		kfree(enable_data);
		return 0;
	}
	if (count_text) {
		ret = parse_count(data, count_text);
		if (ret)
			goto out_free;
	}
	if (param) {
		ret = cmd_ops->set_filter(param, data, file);
		if (ret < 0)
			goto out_free;
	}
	/* A module's event stays while a trigger switches it: the module may not go meanwhile. */
	if (!try_module_get(event_enable_file->event_call->mod)) {
		ret = -EBUSY;
		goto out_free;
	}
	/* The target's probe stays registered, its records discarded until a firing lets them through. */
	ret = trace_event_enable_disable(event_enable_file, 1, 1);
	if (ret < 0)
		goto out_put;
	ret = cmd_ops->reg(glob, ops, data, file);
	if (!ret)
		ret = -ENOENT;
	if (ret < 0) {
		// Undone in reverse order: soft enable, module reference, filter, memory. On success all
		// of these pass to the instance, and event_enable_trigger_free gives them back.
		trace_event_enable_disable(event_enable_file, 0, 1);
		goto out_put;
	}
	return 0;
out_put:
	module_put(event_enable_file->event_call->mod);
out_free:
	if (cmd_ops->set_filter)
		cmd_ops->set_filter(nullptr, data, nullptr);
	kfree(data);
	kfree(enable_data);
	return ret;
}

/* --- the command registry --- */

#define TRIGGER_CMD(var, nm, type, fl, fn, rg, urg, gops)                                                 \
	constinit struct event_command var = { { nullptr, nullptr }, nm, type, fl, fn, rg, urg, nullptr, \
					       set_trigger_filter, gops }

// traceon is not a post trigger: its purpose is to have tracing on by the time the record is
// written.
TRIGGER_CMD(trigger_traceon_cmd, "traceon", ETT_TRACE_ONOFF, 0, event_trigger_callback, register_trigger,
	    unregister_trigger, onoff_get_trigger_ops);
TRIGGER_CMD(trigger_traceoff_cmd, "traceoff", ETT_TRACE_ONOFF, EVENT_CMD_FL_POST_TRIGGER, event_trigger_callback,
	    register_trigger, unregister_trigger, onoff_get_trigger_ops);
TRIGGER_CMD(trigger_snapshot_cmd, "snapshot", ETT_SNAPSHOT, 0, event_trigger_callback, register_snapshot_trigger,
	    unregister_trigger, snapshot_get_trigger_ops);
TRIGGER_CMD(trigger_stacktrace_cmd, "stacktrace", ETT_STACKTRACE, EVENT_CMD_FL_POST_TRIGGER,
	    event_trigger_callback, register_trigger, unregister_trigger, stacktrace_get_trigger_ops);
TRIGGER_CMD(trigger_enable_cmd, "enable_event", ETT_EVENT_ENABLE, 0, event_enable_trigger_func,
	    event_enable_register_trigger, event_enable_unregister_trigger, event_enable_get_trigger_ops);
TRIGGER_CMD(trigger_disable_cmd, "disable_event", ETT_EVENT_ENABLE, 0, event_enable_trigger_func,
	    event_enable_register_trigger, event_enable_unregister_trigger, event_enable_get_trigger_ops);

/* One written line: the command word, up to ":", blank or tab, picks the parser. */
int trigger_process_regex(struct trace_event_file *file, char *buff)
{
	char *command, *next;
	struct event_command *p;

	// buff keeps the leading "!" for the parser to see, while command skips it for the lookup:
	// "!traceon:5" gives buff "!traceon", command "traceon" and next "5".
	next = buff = skip_spaces(buff);
	command = strsep(&next, ": \t");
	command = (command[0] != '!') ? command : command + 1;
	// Held through p->func, so the command cannot be unregistered while it parses. For the same
	// reason a parser must not register or unregister commands.
	MutexGuard guard(trigger_cmd_mutex);
	list_for_each_entry(p, &trigger_commands, list) {
		if (!strcmp(p->name, command))
			return p->func(p, file, buff, command, next);
	}
	return -EINVAL;
}

/* --- the "trigger" file --- */

/* The item shown for an event without triggers. */
char show_available[1];

void *trigger_start(struct seq_file *m, loff_t *pos)
{
	// Held until trigger_stop, so the list cannot change between start, next and show. seq_file
	// calls stop after a failed start too, so the error return below keeps the lock.
	mutex_lock(&event_mutex);
	auto *file = static_cast<struct trace_event_file *>(event_file_data(m->file));

	if (!file)
		return ERR_PTR(-ENODEV);
	// The placeholder exists only at position 0; trigger_next moves past it to 1, where a
	// restarted read ends.
	if (list_empty(&file->triggers))
		return *pos == 0 ? show_available : nullptr;
	return seq_list_start(&file->triggers, *pos);
}

void *trigger_next(struct seq_file *m, void *t, loff_t *pos)
{
	auto *file = static_cast<struct trace_event_file *>(event_file_data(m->file));

	if (t == show_available) {
		(*pos)++;
		return nullptr;
	}
	return seq_list_next(t, &file->triggers, pos);
}

void trigger_stop(struct seq_file *, void *)
{
	mutex_unlock(&event_mutex);
}

int trigger_show(struct seq_file *m, void *v)
{
	struct event_command *p;

	if (v == show_available) {
		seq_puts(m, "# Available triggers:\n#");
		MutexGuard guard(trigger_cmd_mutex);
		// New commands go to the head of the list, so walking it backwards names them in the order
		// they were registered.
		list_for_each_entry_reverse(p, &trigger_commands, list)
			seq_printf(m, " %s", p->name);
		seq_putc(m, '\n');
		return 0;
	}
	struct event_trigger_data *data = list_entry(static_cast<struct list_head *>(v), struct event_trigger_data, list);
	data->ops->print(m, data->ops, data);
	return 0;
}

constinit const struct seq_operations event_triggers_seq_ops = {
	.start = trigger_start,
	.stop = trigger_stop,
	.next = trigger_next,
	.show = trigger_show,
};

int event_trigger_open(struct inode *inode, struct file *file)
{
	struct event_command *p;
	int ret;

	if (tracing_is_disabled())
		return -ENODEV;
	struct trace_array *tr;
	{
		// This first, short hold only fetches the trace array; the lock is dropped before
		// trace_array_get is called.
		MutexGuard guard(event_mutex);
		auto *efile = static_cast<struct trace_event_file *>(inode->i_private);

		if (!efile)
			return -ENODEV;
		tr = efile->tr;
	}
	/* Held while open, so that the event's instance stays. */
	if (trace_array_get(tr) < 0)
		return -ENODEV;
	MutexGuard guard(event_mutex);
	// Read again because the event may have gone while the lock was not held; the reference just
	// taken is then given back.
	auto *efile = static_cast<struct trace_event_file *>(inode->i_private);
	if (!efile) {
		trace_array_put(tr);
		return -ENODEV;
	}
	if ((file->f_mode & FMODE_WRITE) && (file->f_flags & O_TRUNC)) {
		MutexGuard cmd_guard(trigger_cmd_mutex);
		list_for_each_entry(p, &trigger_commands, list)
			if (p->unreg_all)
				p->unreg_all(efile);
	}
	// Opened for writers as well, since the seq_file is where event_trigger_release finds the
	// trace array to put.
	ret = seq_open(file, &event_triggers_seq_ops);
	if (!ret)
		static_cast<struct seq_file *>(file->private_data)->private_ = tr;
	else
		trace_array_put(tr);
	return ret;
}

ssize_t event_trigger_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	char *buf;
	int ret;

	if (!cnt)
		return 0;
	// The command has to fit in less than one page; an empty write succeeds without doing
	// anything.
	if (cnt >= PAGE_SIZE)
		return -EINVAL;
	buf = static_cast<char *>(memdup_user_nul(ubuf, cnt));
	if (IS_ERR(buf))
		return PTR_ERR(buf);
	// Drops the newline an echo leaves at the end, which would otherwise become part of the last
	// word.
	char *line = strim(buf);
	// Length of the command word, so "snapshot:1" passes the test below, while "!snapshot" has
	// length 9 and removal allocates no buffer.
	size_t word = strcspn(line, ": \t");
	/* The snapshot buffer is made first: its lock ranks above event_mutex. */
	if (word == 8 && !strncmp(line, "snapshot", 8) && tracing_alloc_snapshot() < 0) {
		kfree(buf);
		return -ENOENT;
	}
	{
		MutexGuard guard(event_mutex);
		auto *file = static_cast<struct trace_event_file *>(event_file_data(filp));

		ret = file ? trigger_process_regex(file, line) : -ENODEV;
	}
	kfree(buf);
	if (ret < 0)
		return ret;
	*ppos += (loff_t)cnt;
	// The write counts as consumed in full, because one write carries one command.
	return (ssize_t)cnt;
}

int event_trigger_release(struct inode *inode, struct file *file)
{
	// Fetched before seq_release frees the seq_file that holds it.
	auto *tr = static_cast<struct trace_array *>(static_cast<struct seq_file *>(file->private_data)->private_);
	int ret;

	{
		MutexGuard guard(event_mutex);
		ret = seq_release(inode, file);
	}
	trace_array_put(tr);
	return ret;
}

} // namespace

constinit const struct file_operations event_trigger_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = event_trigger_write,
	.open = event_trigger_open,
	.release = event_trigger_release,
};

/* --- the interfaces of the event producers and the event framework --- */

enum event_trigger_type event_triggers_call(struct trace_event_file *file, void *rec)
{
	struct event_trigger_data *data;
	unsigned tt = ETT_NONE;

	list_for_each_entry_rcu(data, &file->triggers, list) {
		if (data->paused)
			continue;
		// Without a record neither filters nor the post flag are considered and each trigger that
		// is not paused acts at once, which is why the condition flag must be right.
		if (!rec) {
			data->ops->func(data, rec);
			continue;
		}
		// Read once, so that the pointer tested and the one used are the same while
		// set_trigger_filter may be replacing it.
		struct event_filter *filter = READ_ONCE(data->filter);
		if (filter && !filter_match_preds(filter, rec))
			continue;
		if (data->cmd_ops->flags & EVENT_CMD_FL_POST_TRIGGER) {
			tt |= data->cmd_ops->trigger_type;
			continue;
		}
		data->ops->func(data, rec);
	}
	return static_cast<enum event_trigger_type>(tt);
}

// Second pass, which relies on the mask and does not test filters again. Matching by type is
// enough because an event does not carry both traceon and traceoff.
void event_triggers_post_call(struct trace_event_file *file, enum event_trigger_type tt, void *rec)
{
	struct event_trigger_data *data;

	list_for_each_entry_rcu(data, &file->triggers, list) {
		if (data->paused)
			continue;
		if (data->cmd_ops->trigger_type & tt)
			data->ops->func(data, rec);
	}
}

int trace_event_trigger_enable_disable(struct trace_event_file *file, int trigger_enable)
{
	int ret = 0;

	lockdep_assert_held(&event_mutex);
	if (trigger_enable) {
		// Only the first trigger switches the event: with two attached tm_ref is 2, the first
		// detach leaves 1 and changes nothing, and the second reaches 0 and switches trigger mode
		// off.
		if (file->tm_ref++)
			return ret;
		event_file_set(file, EVENT_FILE_FL_TRIGGER_MODE);
		ret = trace_event_enable_disable(file, 1, 1);
		/* Undone, so that the next trigger tries again. */
		if (ret < 0) {
			file->tm_ref--;
			event_file_clear(file, EVENT_FILE_FL_TRIGGER_MODE);
		}
	} else {
		// Each call must pair with an enable that succeeded, or the count would drop below 0 and
		// the event would stay in trigger mode.
		if (--file->tm_ref)
			return ret;
		event_file_clear(file, EVENT_FILE_FL_TRIGGER_MODE);
		ret = trace_event_enable_disable(file, 0, 1);
	}
	return ret;
}

void clear_event_file_triggers(struct trace_event_file *file)
{
	struct event_trigger_data *data, *n;

	lockdep_assert_held(&event_mutex);
	// The safe form has fetched the next entry already, since free may release the current one.
	list_for_each_entry_safe(data, n, &file->triggers, list) {
		list_del_rcu(&data->list);
		// Once per trigger, as each attach added its own reference to tm_ref.
		trace_event_trigger_enable_disable(file, 0);
		update_cond_flag(file);
		if (data->ops->free)
			data->ops->free(data->ops, data);
	}
}

// Empties the events of this trace array only; instances are released one by one, each last
// release waiting for a grace period.
void clear_event_triggers(struct trace_array *tr)
{
	struct trace_event_file *file;

	lockdep_assert_held(&event_mutex);
	list_for_each_entry(file, &tr->events, list)
		clear_event_file_triggers(file);
}

// Links the caller's structure itself, so cmd must stay valid until it is unregistered. A name
// already in use gives -EBUSY.
int register_event_command(struct event_command *cmd)
{
	struct event_command *p;

	MutexGuard guard(trigger_cmd_mutex);
	list_for_each_entry(p, &trigger_commands, list)
		if (!strcmp(cmd->name, p->name))
			return -EBUSY;
	list_add(&cmd->list, &trigger_commands);
	return 0;
}

// Matches by name, not by address, and removes only the registry entry; triggers already attached
// keep pointing to their command through cmd_ops.
int unregister_event_command(struct event_command *cmd)
{
	struct event_command *p, *n;

	MutexGuard guard(trigger_cmd_mutex);
	list_for_each_entry_safe(p, n, &trigger_commands, list) {
		if (!strcmp(cmd->name, p->name)) {
			// Reinitialised, so the same command can be registered again later.
			list_del_init(&p->list);
			return 0;
		}
	}
	return -ENODEV;
}

void register_trigger_cmds(void)
{
	/* Pairs share one trigger type: a failed second one takes the first with it. */
	static struct {
		struct event_command *first, *second;
	} const pairs[] = {
		{ &trigger_traceon_cmd, &trigger_traceoff_cmd },
		{ &trigger_snapshot_cmd, nullptr },
		{ &trigger_stacktrace_cmd, nullptr },
		{ &trigger_enable_cmd, &trigger_disable_cmd },
	};

	for (const auto &p : pairs) {
		// A first command that fails skips its partner too, and the loop goes on with the
		// remaining pairs.
		if (WARN_ON(register_event_command(p.first)))
			continue;
		if (p.second && WARN_ON(register_event_command(p.second)))
			unregister_event_command(p.first);
	}
}
