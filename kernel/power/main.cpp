/*
 * The common ground of system sleep: /sys/power, the mutex that serialises
 * every transition, the notifier chain on which other subsystems hear of
 * them, the test levels and the suspend statistics in debugfs.
 */
#include "power.h"
#include <varno/debugfs.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/freezer.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/pm.h>
#include <varno/pm_wakeup.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <varno/workqueue.h>
#include <varno/trace_events_power.h>

// Publishes /sys/power at core_initcall and routes what is written there: a write to state is
// decoded and goes to pm_suspend() or hibernate(), while other files hold tunables and wake-up
// counters. lock_system_sleep() takes pm_mutex and also hides the waiting caller from the freezer.
// Subsystems join pm_chain_head, which the two call-chain helpers fire. Store handlers return the
// byte count on success or a negative errno. A later initcall adds the read-only suspend_stats
// file to debugfs.
DEFINE_TRACE(suspend_resume);
EXPORT_SYMBOL_GPL(__tracepoint_suspend_resume);
DEFINE_TRACE(clock_enable);
DEFINE_TRACE(clock_disable);
DEFINE_TRACE(clock_set_rate);
DEFINE_TRACE(power_domain_target);
DEFINE_TRACE(powernv_throttle);
EXPORT_SYMBOL_GPL(__tracepoint_powernv_throttle);

DEFINE_MUTEX(pm_mutex);

constinit int pm_test_level = TEST_NONE;
constinit const char *const pm_tests[__TEST_AFTER_LAST] = {
	[TEST_NONE] = "none",	       [TEST_CORE] = "core",	       [TEST_CPUS] = "processors",
	[TEST_PLATFORM] = "platform", [TEST_DEVICES] = "devices", [TEST_FREEZER] = "freezer",
};
constinit struct kobject *power_kobj;

namespace {

BLOCKING_NOTIFIER_HEAD(pm_chain_head);

} // namespace

/* The freezer does not count a task that waits here. */
extern "C" void lock_system_sleep(void)
{
	// Set before the mutex is requested: its holder may be freezing tasks, and
	// try_to_freeze_tasks() leaves a task with this flag out of its count. A waiter without it
	// would be counted while asleep on the mutex, and the freeze would run into its time-out.
	current->flags |= PF_FREEZER_SKIP;
	mutex_lock(&pm_mutex);
}
EXPORT_SYMBOL_GPL(lock_system_sleep);

extern "C" void unlock_system_sleep(void)
{
	// Cleared while the mutex is still owned, so no transition that needs pm_mutex can start
	// before this task counts as normal again.
	current->flags &= ~PF_FREEZER_SKIP;
	mutex_unlock(&pm_mutex);
}
EXPORT_SYMBOL_GPL(unlock_system_sleep);

extern "C" int register_pm_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&pm_chain_head, nb);
}
EXPORT_SYMBOL_GPL(register_pm_notifier);

extern "C" int unregister_pm_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&pm_chain_head, nb);
}
EXPORT_SYMBOL_GPL(unregister_pm_notifier);

// nr_to_call limits how many callbacks run and nr_calls, if not null, receives how many did, so a
// caller can send an undo event to just those. The chain's result becomes 0 or a negative errno.
int __pm_notifier_call_chain(unsigned long val, int nr_to_call, int *nr_calls)
{
	const int ret = __blocking_notifier_call_chain(&pm_chain_head, val, nullptr, nr_to_call, nr_calls);

	return notifier_to_errno(ret);
}

int pm_notifier_call_chain(unsigned long val)
{
	return __pm_notifier_call_chain(val, -1, nullptr);
}

namespace {

/* An unsigned decimal 0 or 1 with an optional newline. */
int parse_flag(const char *buf, unsigned long *val)
{
	// Base 10 refuses a 0x prefix. "2" parses but then fails the range check with *val already
	// written, so callers must not use *val after an error.
	if (kstrtoul(buf, 10, val))
		return -EINVAL;
	return *val > 1 ? -EINVAL : 0;
}

ssize_t pm_async_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", pm_async_enabled);
}

ssize_t pm_async_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
	unsigned long val;

	if (parse_flag(buf, &val))
		return -EINVAL;
	pm_async_enabled = (int)val;
	return (ssize_t)n;
}

ssize_t pm_print_times_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", pm_print_times_enabled);
}

ssize_t pm_print_times_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
	unsigned long val;

	if (parse_flag(buf, &val))
		return -EINVAL;
	pm_print_times_enabled = !!val;
	return (ssize_t)n;
}

ssize_t pm_wakeup_irq_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	// Zero means no wake-up interrupt is recorded; the read then fails instead of printing 0.
	return pm_wakeup_irq ? sprintf(buf, "%u\n", pm_wakeup_irq) : -ENODATA;
}

/* Each label and a blank, the last blank a newline. */
ssize_t end_line(char *buf, char *s)
{
	// With nothing printed, s equals buf and s - 1 would lie before the buffer. Otherwise the
	// length is unchanged: "mem disk " stays 9 bytes and ends in a newline.
	if (s != buf)
		*(s - 1) = '\n';
	return s - buf;
}

ssize_t pm_test_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	char *s = buf;

	for (int level = TEST_FIRST; level <= TEST_MAX; level++)
		s += sprintf(s, level == pm_test_level ? "[%s] " : "%s ", pm_tests[level]);
	return end_line(buf, s);
}

ssize_t pm_test_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
	// The newline is optional: "core\n" has n = 5 and the newline at 4, so len is 4, the same as
	// for a bare "core".
	const char *p = (const char *)memchr(buf, '\n', n);
	const size_t len = p ? (size_t)(p - buf) : n;
	int error = -EINVAL;

	// Keeps the level from changing in the middle of a transition that holds pm_mutex.
	lock_system_sleep();
	for (int level = TEST_FIRST; level <= TEST_MAX; level++) {
		// Comparing lengths first keeps a prefix such as "dev" from selecting "devices".
		if (strlen(pm_tests[level]) == len && !strncmp(buf, pm_tests[level], len)) {
			pm_test_level = level;
			error = 0;
			break;
		}
	}
	unlock_system_sleep();
	return error ? error : (ssize_t)n;
}

ssize_t state_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	char *s = buf;

	for (suspend_state_t i = PM_SUSPEND_MIN; i < PM_SUSPEND_MAX; i++)
		if (pm_states[i])
			s += sprintf(s, "%s ", pm_states[i]);
	if (hibernation_available())
		s += sprintf(s, "disk ");
	return end_line(buf, s);
}

ssize_t state_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
	const suspend_state_t state = decode_state(buf, n);
	int error;

	// Tested first because PM_SUSPEND_MAX also exceeds PM_SUSPEND_ON and would otherwise reach
	// pm_suspend(), which has no such state.
	if (state == PM_SUSPEND_MAX)
		error = hibernate();
	else if (state > PM_SUSPEND_ON)
		error = pm_suspend(state);
	else
		error = -EINVAL;
	return error ? error : (ssize_t)n;
}

ssize_t wakeup_count_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	unsigned int val;

	// The true argument asks to wait until no wake-up event is in progress; a false result means
	// the wait was cut short.
	return pm_get_wakeup_count(&val, true) ? sprintf(buf, "%u\n", val) : -EINTR;
}

ssize_t wakeup_count_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
	unsigned int val;

	if (sscanf(buf, "%u", &val) != 1)
		return -EINVAL;
	// User space writes back the number it read here. If events have arrived since, the save is
	// refused and the active sources are logged, so the writer can deal with them before it
	// suspends.
	if (pm_save_wakeup_count(val))
		return (ssize_t)n;
	pm_print_active_wakeup_sources();
	return -EINVAL;
}

ssize_t pm_freeze_timeout_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", freeze_timeout_msecs);
}

ssize_t pm_freeze_timeout_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n)
{
	unsigned long val;

	if (kstrtoul(buf, 10, &val))
		return -EINVAL;
	freeze_timeout_msecs = (unsigned int)val;
	return (ssize_t)n;
}

// Builds names by pasting: POWER_ATTR(state) needs state_show and state_store and defines
// state_attr, so handler and file names must change together.
#define POWER_ATTR(_name) \
	constinit struct kobj_attribute _name##_attr = __ATTR(_name, 0644, _name##_show, _name##_store)

POWER_ATTR(state);
POWER_ATTR(pm_async);
POWER_ATTR(wakeup_count);
POWER_ATTR(pm_test);
POWER_ATTR(pm_print_times);
constinit struct kobj_attribute pm_wakeup_irq_attr = __ATTR(pm_wakeup_irq, 0444, pm_wakeup_irq_show, nullptr);
POWER_ATTR(pm_freeze_timeout);

constinit struct attribute *g[] = {
	&state_attr.attr,	    &pm_async_attr.attr,      &wakeup_count_attr.attr, &pm_test_attr.attr,
	&pm_print_times_attr.attr, &pm_wakeup_irq_attr.attr, &pm_freeze_timeout_attr.attr, nullptr,
};

constinit const struct attribute_group attr_group = {
	.attrs = g,
};

const char *suspend_step_name(enum suspend_stat_step step)
{
	switch (step) {
	case SUSPEND_FREEZE:
		return "freeze";
	case SUSPEND_PREPARE:
		return "prepare";
	case SUSPEND_SUSPEND:
		return "suspend";
	case SUSPEND_SUSPEND_NOIRQ:
		return "suspend_noirq";
	case SUSPEND_RESUME_NOIRQ:
		return "resume_noirq";
	case SUSPEND_RESUME:
		return "resume";
	default:
		return "";
	}
}

int suspend_stats_show(struct seq_file *s, void *)
{
	const struct suspend_stats &st = suspend_stats;
	// Each index names the slot the next failure will fill, so the newest entry is one behind it.
	// REC_FAILED_NUM is added to keep the remainder from going negative: with two slots and index
	// 0 the newest is (0 + 2 - 1) % 2 = 1.
	const int last_dev = (st.last_failed_dev + REC_FAILED_NUM - 1) % REC_FAILED_NUM;
	const int last_errno = (st.last_failed_errno + REC_FAILED_NUM - 1) % REC_FAILED_NUM;
	const int last_step = (st.last_failed_step + REC_FAILED_NUM - 1) % REC_FAILED_NUM;

	seq_printf(s, "%s: %d\n%s: %d\n%s: %d\n%s: %d\n%s: %d\n%s: %d\n%s: %d\n%s: %d\n%s: %d\n%s: %d\n", "success",
		   st.success, "fail", st.fail, "failed_freeze", st.failed_freeze, "failed_prepare", st.failed_prepare,
		   "failed_suspend", st.failed_suspend, "failed_suspend_late", st.failed_suspend_late,
		   "failed_suspend_noirq", st.failed_suspend_noirq, "failed_resume", st.failed_resume,
		   "failed_resume_early", st.failed_resume_early, "failed_resume_noirq", st.failed_resume_noirq);
	seq_printf(s, "failures:\n  last_failed_dev:\t%-s\n", st.failed_devs[last_dev]);
	for (int i = 1; i < REC_FAILED_NUM; i++)
		seq_printf(s, "\t\t\t%-s\n", st.failed_devs[(last_dev + REC_FAILED_NUM - i) % REC_FAILED_NUM]);
	seq_printf(s, "  last_failed_errno:\t%-d\n", st.errno[last_errno]);
	for (int i = 1; i < REC_FAILED_NUM; i++)
		seq_printf(s, "\t\t\t%-d\n", st.errno[(last_errno + REC_FAILED_NUM - i) % REC_FAILED_NUM]);
	seq_printf(s, "  last_failed_step:\t%-s\n", suspend_step_name(st.failed_steps[last_step]));
	for (int i = 1; i < REC_FAILED_NUM; i++)
		seq_printf(s, "\t\t\t%-s\n",
			   suspend_step_name(st.failed_steps[(last_step + REC_FAILED_NUM - i) % REC_FAILED_NUM]));
	return 0;
}

int suspend_stats_open(struct inode *inode, struct file *file)
{
	(void)inode;
	return single_open(file, suspend_stats_show, nullptr);
}

constinit const struct file_operations suspend_stats_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = suspend_stats_open,
	.release = single_release,
};

int __init pm_debugfs_init(void)
{
	(void)debugfs_create_file("suspend_stats", S_IFREG | 0444, nullptr, nullptr, &suspend_stats_operations);
	return 0;
}
late_initcall(pm_debugfs_init);

int __init pm_init(void)
{
	// Runs before the sysfs group exists, so state cannot be read or written ahead of this setup.
	pm_states_init();
	power_kobj = kobject_create_and_add("power", nullptr);
	if (!power_kobj)
		return -ENOMEM;
	const int error = sysfs_create_group(power_kobj, &attr_group);
	if (error)
		return error;
	pm_print_times_enabled = initcall_debug;
	return 0;
}
core_initcall(pm_init);

} // namespace
