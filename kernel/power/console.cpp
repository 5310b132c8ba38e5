/*
 * Display devices tell power management whether they need the console
 * switched to a text console around suspend and resume; unless every one
 * of them can restore its own display, suspend moves the foreground and
 * kernel messages to the last virtual console and back. Also the SysRq
 * key that powers the machine off.
 */
#include <varno/bug.h>
#include <varno/pm.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/slab.h>
#include <varno/export.h>
#include <varno/console.h>
#include <varno/cpumask.h>
#include <varno/init.h>
#include <varno/reboot.h>
#include <varno/suspend.h>
#include <varno/sysrq.h>
#include <varno/vt_kern.h>
#include <varno/console_struct.h>
#include <varno/workqueue.h>

namespace {

struct pm_vt_switch {
	struct list_head head;
	struct device *dev;
	bool required;
};

constinit LIST_HEAD(pm_vt_switch_list);
constinit DEFINE_MUTEX(vt_switch_mutex);

} // namespace

void pm_vt_switch_required(struct device *dev, bool required)
{
	MutexGuard guard(vt_switch_mutex);
	struct pm_vt_switch *entry;
	list_for_each_entry(entry, &pm_vt_switch_list, head) {
		if (entry->dev == dev) {
			entry->required = required;
			return;
		}
	}
	entry = static_cast<struct pm_vt_switch *>(kmalloc(sizeof(*entry), GFP_KERNEL));
	if (!entry)
		return;
	entry->required = required;
	entry->dev = dev;
	list_add(&entry->head, &pm_vt_switch_list);
}
EXPORT_SYMBOL(pm_vt_switch_required);

void pm_vt_switch_unregister(struct device *dev)
{
	MutexGuard guard(vt_switch_mutex);
	struct pm_vt_switch *entry;
	list_for_each_entry(entry, &pm_vt_switch_list, head) {
		if (entry->dev == dev) {
			list_del(&entry->head);
			kfree(entry);
			return;
		}
	}
}
EXPORT_SYMBOL(pm_vt_switch_unregister);

/* ---- moving the display to the sleep console ---- */

namespace {

constexpr unsigned int SUSPEND_CONSOLE = MAX_NR_CONSOLES - 1;

constinit int orig_fgconsole;
constinit int orig_kmsg;
/*
 * Restoring an image prepares the console again inside the hibernation or
 * the resume that prepared it first: only the outermost pair switches, so
 * that the inner one neither takes the sleep console as the one to go back
 * to nor leaves it early. The sleep lock serialises every pair.
 */
constinit int console_depth;
/* Whether the outermost prepare switched: a display that registers meanwhile does not keep it there. */
constinit bool console_switched;

/* Switch unless every registered display can restore itself and consoles are suspended. */
bool pm_vt_switch()
{
	MutexGuard guard(vt_switch_mutex);
	struct pm_vt_switch *entry;

	if (list_empty(&pm_vt_switch_list) || !console_suspend_enabled)
		return true;
	list_for_each_entry(entry, &pm_vt_switch_list, head)
		if (entry->required)
			return true;
	return false;
}

void do_poweroff(struct work_struct *)
{
	kernel_power_off();
}

DECLARE_WORK(poweroff_work, do_poweroff);

void handle_poweroff(int key)
{
	(void)key;
	schedule_work_on((int)cpumask_first(cpu_online_mask), &poweroff_work);
}

constinit const struct sysrq_key_op sysrq_poweroff_op = {
	.handler = handle_poweroff,
	.help_msg = "poweroff(o)",
	.action_msg = "Power Off",
	.enable_mask = SYSRQ_ENABLE_BOOT,
};

int __init pm_sysrq_init(void)
{
	register_sysrq_key('o', &sysrq_poweroff_op);
	return 0;
}
subsys_initcall(pm_sysrq_init);

} // namespace

extern "C" void pm_prepare_console(void)
{
	if (console_depth++)
		return;
	console_switched = pm_vt_switch();
	if (!console_switched)
		return;
	orig_fgconsole = vt_move_to_console(SUSPEND_CONSOLE, 1);
	if (orig_fgconsole < 0)
		return;
	orig_kmsg = vt_kmsg_redirect((int)SUSPEND_CONSOLE);
}

extern "C" void pm_restore_console(void)
{
	if (WARN_ON_ONCE(console_depth == 0) || --console_depth)
		return;
	if (!console_switched)
		return;
	if (orig_fgconsole >= 0) {
		vt_move_to_console((unsigned int)orig_fgconsole, 0);
		vt_kmsg_redirect(orig_kmsg);
	}
}
