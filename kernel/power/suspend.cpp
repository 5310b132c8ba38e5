/*
 * System suspend: suspend-to-idle, standby and suspend-to-RAM. The order in
 * which the notifier chain, the freezer, the device phases, the platform,
 * the secondary processors, interrupts and the system-core hooks are driven
 * is fixed here, and every failure leaves by the matching undo steps.
 */
#include "power.h"
#include <varno/console.h>
#include <varno/cpu.h>
#include <varno/cpuidle.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/moduleparam.h>
#include <varno/mutex.h>
#include <varno/page_services.h>
#include <varno/pm.h>
#include <varno/pm_wakeup.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/wait.h>
#include <varno/trace_events_power.h>

// Carries one sleep request from pm_suspend() through enter_state(), suspend_prepare() and
// suspend_devices_and_enter() down to suspend_enter(), with the undo steps run on the way back up.
// Suspend-to-idle parts from the other states in suspend_enter(): it waits in freeze_enter() for
// freeze_wake(), while the others stop the secondary processors and call the platform's enter
// hook. The ops tables set through suspend_set_ops() and freeze_set_ops() supply the hooks, and
// the first also shapes the labels that decode_state() accepts. pm_mutex admits one transition at
// a time.
constinit unsigned int pm_suspend_global_flags;
EXPORT_SYMBOL_GPL(pm_suspend_global_flags);
constinit bool pm_in_action;
constinit enum freeze_state suspend_freeze_state = FREEZE_STATE_NONE;

// suspend_set_ops() walks this list from the deepest state down, so the order of the labels
// matters.
constinit const char *pm_labels[] = { "mem", "standby", "freeze", nullptr };
// Indexed by state; a null entry is a state that decode_state() cannot select.
constinit const char *pm_states[PM_SUSPEND_MAX];
constinit unsigned int pm_test_delay = 5;

namespace {

constinit const struct platform_suspend_ops *suspend_ops;
constinit const struct platform_freeze_ops *freeze_ops;
DECLARE_WAIT_QUEUE_HEAD(suspend_freeze_wait_head);
DEFINE_SPINLOCK(suspend_freeze_lock);
// When set, labels are handed out without gaps, so the deepest valid state is called "mem"
// whichever it is.
constinit bool relative_states;

int __init sleep_states_setup(char *str)
{
	relative_states = str && str[0] == '1';
	return 1;
}
__setup("relative_sleep_states=", sleep_states_setup);

/* The suspend-to-idle wait: idle processors take their deepest freeze state until a wake-up. */
void freeze_enter(void)
{
	spin_lock_irq(&suspend_freeze_lock);
	// freeze_wake() does nothing while the state is NONE, so an event that came before this point
	// must be noticed here or the wait below would sleep through it.
	if (pm_wakeup_pending())
		goto out;
	suspend_freeze_state = FREEZE_STATE_ENTER;
	spin_unlock_irq(&suspend_freeze_lock);

	get_online_cpus();
	cpuidle_resume();
	/* Push every idle processor through the freeze entry of its idle loop. */
	wake_up_all_idle_cpus();
	pr_debug("PM: suspend-to-idle\n");
	// freeze_wake() stores WAKE before waking the queue, so a wake-up between the unlock above and
	// this wait is caught by the condition.
	wait_event(suspend_freeze_wait_head, READ_ONCE(suspend_freeze_state) == FREEZE_STATE_WAKE);
	pr_debug("PM: resume from suspend-to-idle\n");
	cpuidle_pause();
	put_online_cpus();

	spin_lock_irq(&suspend_freeze_lock);
// The lock is held on both ways here: the early exit never dropped it and the normal path took it
// again.
out:
	suspend_freeze_state = FREEZE_STATE_NONE;
	spin_unlock_irq(&suspend_freeze_lock);
}

bool valid_state(suspend_state_t state)
{
	return suspend_ops && suspend_ops->valid && suspend_ops->valid(state);
}

// Suspend-to-idle needs no platform table. For other states this check is what lets several
// platform_*() helpers dereference suspend_ops without a null test.
bool sleep_state_supported(suspend_state_t state)
{
	return state == PM_SUSPEND_FREEZE || (suspend_ops && suspend_ops->enter);
}

int platform_suspend_prepare(suspend_state_t state)
{
	return state != PM_SUSPEND_FREEZE && suspend_ops->prepare ? suspend_ops->prepare() : 0;
}

int platform_suspend_prepare_late(suspend_state_t state)
{
	return state == PM_SUSPEND_FREEZE && freeze_ops && freeze_ops->prepare ? freeze_ops->prepare() : 0;
}

int platform_suspend_prepare_noirq(suspend_state_t state)
{
	return state != PM_SUSPEND_FREEZE && suspend_ops->prepare_late ? suspend_ops->prepare_late() : 0;
}

void platform_resume_noirq(suspend_state_t state)
{
	if (state != PM_SUSPEND_FREEZE && suspend_ops->wake)
		suspend_ops->wake();
}

void platform_resume_early(suspend_state_t state)
{
	if (state == PM_SUSPEND_FREEZE && freeze_ops && freeze_ops->restore)
		freeze_ops->restore();
}

void platform_resume_finish(suspend_state_t state)
{
	if (state != PM_SUSPEND_FREEZE && suspend_ops->finish)
		suspend_ops->finish();
}

// Suspend-to-idle without a begin hook in freeze_ops falls back to the one in suspend_ops, which
// may be null in that state. platform_resume_end() falls back the same way.
int platform_suspend_begin(suspend_state_t state)
{
	if (state == PM_SUSPEND_FREEZE && freeze_ops && freeze_ops->begin)
		return freeze_ops->begin();
	if (suspend_ops && suspend_ops->begin)
		return suspend_ops->begin(state);
	return 0;
}

void platform_resume_end(suspend_state_t state)
{
	if (state == PM_SUSPEND_FREEZE && freeze_ops && freeze_ops->end)
		freeze_ops->end();
	else if (suspend_ops && suspend_ops->end)
		suspend_ops->end();
}

void platform_recover(suspend_state_t state)
{
	if (state != PM_SUSPEND_FREEZE && suspend_ops->recover)
		suspend_ops->recover();
}

bool platform_suspend_again(suspend_state_t state)
{
	return state != PM_SUSPEND_FREEZE && suspend_ops->suspend_again ? suspend_ops->suspend_again() : false;
}

/* Freezes tasks after the prepare notices; undoes what it did on failure. */
int suspend_prepare(suspend_state_t state)
{
	int error, nr_calls = 0;

	if (!sleep_state_supported(state))
		return -EPERM;
	pm_prepare_console();
	error = __pm_notifier_call_chain(PM_EV_SUSPEND_PREPARE, -1, &nr_calls);
	if (error) {
		// The count includes the notifier that refused. With it taken off, only those that
		// accepted the prepare event get the post event: a refusal by the third gives 3, then 2.
		nr_calls--;
		goto finish;
	}
	error = freeze_processes();
	if (!error) {
		error = freeze_kernel_threads();
		// User tasks are already frozen at this point and have to be released again.
		if (error)
			thaw_processes();
	}
	if (!error)
		return 0;
	suspend_stats.failed_freeze++;
	dpm_save_failed_step(SUSPEND_FREEZE);
finish:
	__pm_notifier_call_chain(PM_EV_SUSPEND_POST, nr_calls, nullptr);
	pm_restore_console();
	return error;
}

/* One pass from the late phase to the platform's sleep and back. */
int suspend_enter(suspend_state_t state, bool *wakeup)
{
	// The labels at the end unwind in reverse, each falling through to the next. A failure in
	// dpm_suspend_noirq() enters at Platform_early_resume, for example, and so skips the two noirq
	// resume steps. The finish hook runs even if the prepare hook itself failed.
	int error = platform_suspend_prepare(state);

	if (error)
		goto Platform_finish;
	error = dpm_suspend_late(PMSG_SUSPEND);
	if (error) {
		pr_err("PM: late suspend of devices failed\n");
		goto Platform_finish;
	}
	error = platform_suspend_prepare_late(state);
	if (error)
		goto Devices_early_resume;
	error = dpm_suspend_noirq(PMSG_SUSPEND);
	if (error) {
		pr_err("PM: noirq suspend of devices failed\n");
		goto Platform_early_resume;
	}
	error = platform_suspend_prepare_noirq(state);
	if (error)
		goto Platform_wake;
	if (suspend_test(TEST_PLATFORM))
		goto Platform_wake;

	if (state == PM_SUSPEND_FREEZE) {
		trace_suspend_resume("machine_suspend", (int)state, true);
		freeze_enter();
		trace_suspend_resume("machine_suspend", (int)state, false);
		goto Platform_wake;
	}

	error = disable_nonboot_cpus();
	// A failure also goes through enable_nonboot_cpus(), since some processors may be offline by
	// then.
	if (error || suspend_test(TEST_CPUS))
		goto Enable_cpus;

	// The system-core hooks run on one processor with interrupts off, so this follows
	// disable_nonboot_cpus() and is undone only after syscore_resume().
	arch_suspend_disable_irqs();
	BUG_ON(!irqs_disabled());
	system_state = SYSTEM_SUSPEND;
	error = syscore_suspend();
	if (!error) {
		*wakeup = pm_wakeup_pending();
		// Last look for a wake-up event before the platform sleeps. In a core test with no event
		// pending neither branch runs and error stays 0.
		if (!(suspend_test(TEST_CORE) || *wakeup)) {
			trace_suspend_resume("machine_suspend", (int)state, true);
			error = suspend_ops->enter(state);
			trace_suspend_resume("machine_suspend", (int)state, false);
			events_check_enabled = false;
		} else if (*wakeup) {
			// An error here ends the caller's loop and makes pm_suspend() count the attempt as
			// failed.
			error = -EBUSY;
		}
		syscore_resume();
	}
	system_state = SYSTEM_RUNNING;
	arch_suspend_enable_irqs();
	BUG_ON(irqs_disabled());

Enable_cpus:
	enable_nonboot_cpus();
Platform_wake:
	platform_resume_noirq(state);
	dpm_resume_noirq(PMSG_RESUME);
Platform_early_resume:
	platform_resume_early(state);
Devices_early_resume:
	dpm_resume_early(PMSG_RESUME);
Platform_finish:
	platform_resume_finish(state);
	return error;
}

int enter_state(suspend_state_t state)
{
	int error;

	if (state == PM_SUSPEND_FREEZE) {
		// Suspend-to-idle leaves suspend_enter() before the processor and core test points, so
		// those levels would never stop it and the system would really sleep.
		if (pm_test_level != TEST_NONE && pm_test_level <= TEST_CPUS) {
			pr_warn("PM: Unsupported test mode for suspend to idle, please choose "
				"none/freezer/devices/platform.\n");
			return -EAGAIN;
		}
	} else if (!valid_state(state)) {
		return -EINVAL;
	}
	// A second request fails at once instead of queueing up to sleep again after the first
	// wake-up.
	if (!mutex_trylock(&pm_mutex))
		return -EBUSY;
	if (state == PM_SUSPEND_FREEZE)
		suspend_freeze_state = FREEZE_STATE_NONE;

	trace_suspend_resume("sync_filesystems", 0, true);
	pr_info("PM: Syncing filesystems ... ");
	ksys_sync();
	pr_cont("done.\n");
	trace_suspend_resume("sync_filesystems", 0, false);

	pr_debug("PM: Preparing system for sleep (%s)\n", pm_states[state]);
	pm_suspend_global_flags = 0;
	trace_suspend_resume("freeze_processes", 0, true);
	error = suspend_prepare(state);
	trace_suspend_resume("freeze_processes", 0, false);
	if (error)
		goto Unlock;
	if (suspend_test(TEST_FREEZER))
		goto Finish;

	pr_debug("PM: Suspending system (%s)\n", pm_states[state]);
	// Allocations must not start I/O while the devices it needs are suspended, so the mask stays
	// narrowed for exactly that span.
	pm_restrict_gfp_mask();
	error = suspend_devices_and_enter(state);
	pm_restore_gfp_mask();

// Undoes a successful suspend_prepare(); a failed one has cleaned up after itself and goes
// straight to Unlock.
Finish:
	pr_debug("PM: Finishing wakeup.\n");
	thaw_processes();
	pm_notifier_call_chain(PM_EV_SUSPEND_POST);
	pm_restore_console();
Unlock:
	mutex_unlock(&pm_mutex);
	return error;
}

} // namespace

// Has no effect unless a suspend-to-idle is under way, so wake-up code need not know the current
// state. Saving the interrupt flags lets it be called with interrupts on or off.
extern "C" void freeze_wake(void)
{
	unsigned long flags;

	spin_lock_irqsave(&suspend_freeze_lock, flags);
	if (suspend_freeze_state > FREEZE_STATE_NONE) {
		suspend_freeze_state = FREEZE_STATE_WAKE;
		wake_up(&suspend_freeze_wait_head);
	}
	spin_unlock_irqrestore(&suspend_freeze_lock, flags);
}
EXPORT_SYMBOL_GPL(freeze_wake);

extern "C" void freeze_set_ops(const struct platform_freeze_ops *ops)
{
	lock_system_sleep();
	freeze_ops = ops;
	unlock_system_sleep();
}

extern "C" void suspend_set_ops(const struct platform_suspend_ops *ops)
{
	lock_system_sleep();
	suspend_ops = ops;
	// With only MEM valid, fixed labels give "mem" to MEM, none to STANDBY and "freeze" to
	// suspend-to-idle. Relative labels leave j at 1, so suspend-to-idle becomes "standby".
	unsigned int j = 0;
	for (suspend_state_t i = PM_SUSPEND_MEM; i >= PM_SUSPEND_STANDBY; i--) {
		if (valid_state(i)) {
			pm_states[i] = pm_labels[j++];
		} else if (!relative_states) {
			pm_states[i] = nullptr;
			j++;
		}
	}
	pm_states[PM_SUSPEND_FREEZE] = pm_labels[j];
	unlock_system_sleep();
}
EXPORT_SYMBOL_GPL(suspend_set_ops);

extern "C" int suspend_valid_only_mem(suspend_state_t state)
{
	return state == PM_SUSPEND_MEM;
}
EXPORT_SYMBOL_GPL(suspend_valid_only_mem);

void pm_states_init(void)
{
	/* Only suspend-to-idle until a platform says otherwise. */
	pm_states[PM_SUSPEND_FREEZE] = pm_labels[relative_states ? 0 : 2];
}

// Takes the text up to a newline, if there is one, and needs the whole label to match: "me" does
// not select "mem". PM_SUSPEND_ON means no match.
suspend_state_t decode_state(const char *buf, size_t n)
{
	const char *p = (const char *)memchr(buf, '\n', n);
	const size_t len = p ? (size_t)(p - buf) : n;

	/* "disk" is hibernation before it is any suspend label. */
	if (len == 4 && !strncmp(buf, "disk", len))
		return PM_SUSPEND_MAX;
	for (suspend_state_t state = PM_SUSPEND_MIN; state < PM_SUSPEND_MAX; state++) {
		const char *label = pm_states[state];

		if (label && strlen(label) == len && !strncmp(buf, label, len))
			return state;
	}
	return PM_SUSPEND_ON;
}

bool suspend_test(int level)
{
	if (pm_test_level != level)
		return false;
	pr_info("suspend debug: Waiting for %d second(s).\n", pm_test_delay);
	// Busy-waits because the core test gets here with interrupts off; a delay of 5 makes 5000
	// rounds of 1 ms.
	for (unsigned int i = 0; i < pm_test_delay * 1000; i++)
		mdelay(1);
	return true;
}

extern "C" void arch_suspend_disable_irqs(void)
{
	local_irq_disable();
}

extern "C" void arch_suspend_enable_irqs(void)
{
	local_irq_enable();
}

extern "C" int suspend_devices_and_enter(suspend_state_t state)
{
	int error;
	bool wakeup = false;

	if (!sleep_state_supported(state))
		return -ENOSYS;
	error = platform_suspend_begin(state);
	// The end hook runs even when the begin hook failed.
	if (error)
		goto Close;

	suspend_console();
	error = dpm_suspend_start(PMSG_SUSPEND);
	if (error) {
		pr_err("PM: Some devices failed to suspend, or early wake event detected\n");
		goto Recover_platform;
	}
	if (suspend_test(TEST_DEVICES))
		goto Recover_platform;

	// The platform may ask for another pass, which skips the full device resume; an error or a
	// pending wake-up ends the loop first.
	do {
		error = suspend_enter(state, &wakeup);
	} while (!error && !wakeup && platform_suspend_again(state));

Resume_devices:
	dpm_resume_end(PMSG_RESUME);
	trace_suspend_resume("resume_console", (int)state, true);
	resume_console();
	trace_suspend_resume("resume_console", (int)state, false);
Close:
	platform_resume_end(state);
	return error;

Recover_platform:
	platform_recover(state);
	goto Resume_devices;
}

extern "C" int pm_suspend(suspend_state_t state)
{
	// Also refuses the two special results of decode_state(), before any statistics are touched.
	if (state <= PM_SUSPEND_ON || state >= PM_SUSPEND_MAX)
		return -EINVAL;
	pm_in_action = true;
	trace_suspend_resume("suspend_enter", (int)state, true);
	const int error = enter_state(state);
	trace_suspend_resume("suspend_enter", (int)state, false);
	if (error) {
		suspend_stats.fail++;
		dpm_save_failed_errno(error);
	} else {
		suspend_stats.success++;
	}
	pm_in_action = false;
	return error;
}
EXPORT_SYMBOL(pm_suspend);

module_param(pm_test_delay, uint, 0644);
