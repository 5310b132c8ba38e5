/*
 * System-core operations: core hardware that is not a device (interrupt
 * controllers, timekeeping) suspended last and resumed first, with one
 * processor running and interrupts off; and shut down at reboot.
 */
#include <varno/pm.h>
#include <varno/pm_wakeup.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/trace_events_power.h>

static LIST_HEAD(syscore_ops_list);
static DEFINE_MUTEX(syscore_ops_lock);

extern "C" void register_syscore_ops(struct syscore_ops *ops)
{
	MutexGuard guard(syscore_ops_lock);
	list_add_tail(&ops->node, &syscore_ops_list);
}

extern "C" void unregister_syscore_ops(struct syscore_ops *ops)
{
	MutexGuard guard(syscore_ops_lock);
	list_del(&ops->node);
}

static void syscore_debug_call(void *fn)
{
	if (initcall_debug)
		pr_info("PM: Calling %pF\n", fn);
}

/* Suspends from the last registered to the first; on failure resumes those already done. */
extern "C" int syscore_suspend(void)
{
	struct syscore_ops *ops;
	int ret = 0;

	trace_suspend_resume("syscore_suspend", 0, true);
	pr_debug("Checking wakeup interrupts\n");
	if (pm_wakeup_pending()) {
		ret = -EBUSY;
		goto out;
	}

	WARN_ONCE(!irqs_disabled(), "Interrupts enabled before system core suspend.\n");

	list_for_each_entry_reverse(ops, &syscore_ops_list, node) {
		if (!ops->suspend)
			continue;
		syscore_debug_call((void *)ops->suspend);
		ret = ops->suspend();
		if (ret)
			goto err_out;
		WARN_ONCE(!irqs_disabled(), "Interrupts enabled after %pF\n", (void *)ops->suspend);
	}
	goto out;

err_out:
	pr_err("PM: System core suspend callback %pF failed.\n", (void *)ops->suspend);
	list_for_each_entry_continue(ops, &syscore_ops_list, node)
		if (ops->resume)
			ops->resume();
out:
	trace_suspend_resume("syscore_suspend", 0, false);
	return ret;
}

extern "C" void syscore_resume(void)
{
	struct syscore_ops *ops;

	trace_suspend_resume("syscore_resume", 0, true);
	WARN_ONCE(!irqs_disabled(), "Interrupts enabled before system core resume.\n");
	list_for_each_entry(ops, &syscore_ops_list, node) {
		if (!ops->resume)
			continue;
		syscore_debug_call((void *)ops->resume);
		ops->resume();
		WARN_ONCE(!irqs_disabled(), "Interrupts enabled after %pF\n", (void *)ops->resume);
	}
	trace_suspend_resume("syscore_resume", 0, false);
}

extern "C" void syscore_shutdown(void)
{
	struct syscore_ops *ops;

	MutexGuard guard(syscore_ops_lock);
	list_for_each_entry_reverse(ops, &syscore_ops_list, node) {
		if (!ops->shutdown)
			continue;
		syscore_debug_call((void *)ops->shutdown);
		ops->shutdown();
	}
}
