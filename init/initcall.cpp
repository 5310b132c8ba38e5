/*
 * Running one initcall: the blacklist, the "initcall_debug" trace, and the
 * repair of what a misbehaving initcall leaves behind.
 */
#include <varno/init.h>
#include <varno/moduleparam.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <varno/list.h>
#include <varno/bug.h>
#include <varno/irqflags.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/timekeeping.h>
#include "internal.h"
#include <varno/rcupdate.h>
#include <varno/workqueue.h>
#include <varno/cmdline.h>
#include <varno/kallsyms.h>
#include <varno/kstrtox.h>
#include <varno/slab.h>

extern "C" {
bool initcall_debug;
LIST_HEAD(blacklisted_initcalls);
}
core_param(initcall_debug, initcall_debug, bool, 0644);

extern "C" bool initcall_blacklisted(initcall_t fn)
{
	struct blacklist_entry *entry;
	char fn_name[KSYM_SYMBOL_LEN];

	if (list_empty(&blacklisted_initcalls))
		return false;

	sprint_symbol_no_offset(fn_name, (unsigned long)fn);
	/* Drops a module suffix such as " [mod]". */
	strreplace(fn_name, ' ', '\0');

	list_for_each_entry(entry, &blacklisted_initcalls, next) {
		if (!strcmp(fn_name, entry->buf)) {
			pr_debug("initcall %s blacklisted\n", fn_name);
			return true;
		}
	}
	return false;
}

static int do_one_initcall_debug(initcall_t fn)
{
	s64 calltime, rettime;
	unsigned long long duration;
	int ret;

	printk(KERN_DEBUG "calling  %pF @ %i\n", (void *)fn, task_pid_nr(current));
	calltime = (s64)ktime_get_ns();
	ret = fn();
	rettime = (s64)ktime_get_ns();
	/* Shifting by 10 is close enough to microseconds and cheap. */
	duration = (unsigned long long)(rettime - calltime) >> 10;
	printk(KERN_DEBUG "initcall %pF returned %d after %lld usecs\n", (void *)fn, ret,
	       (long long)duration);
	return ret;
}

/* Ordinary code: the module loader runs module init functions through it too. */
extern "C" int do_one_initcall(initcall_t fn)
{
	int count = preempt_count();
	char msgbuf[64];
	int ret;

	if (initcall_blacklisted(fn))
		return -EPERM;

	if (initcall_debug)
		ret = do_one_initcall_debug(fn);
	else
		ret = fn();

	/* An initcall must leave preemption and interrupts as it found them. */
	msgbuf[0] = '\0';
	if (preempt_count() != count) {
		strscpy(msgbuf, "preemption imbalance ", sizeof(msgbuf));
		preempt_count_set(count);
	}
	if (irqs_disabled()) {
		strlcat(msgbuf, "disabled interrupts ", sizeof(msgbuf));
		local_irq_enable();
	}
	WARN(msgbuf[0], "initcall %pF returned with %s\n", (void *)fn, msgbuf);

	return ret;
}
