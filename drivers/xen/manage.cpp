/*
 * What the toolstack asks of the guest through its "control" directory in
 * the store: power off, reboot, halt ("control/shutdown") and a magic SysRq
 * key ("control/sysrq"). A request is acknowledged by clearing the node in
 * the same transaction that read it; once the guest is going down, further
 * requests stay unacknowledged.
 */
#include <varno/xen/xen.h>
#include <varno/xen/xenbus.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/reboot.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sysrq.h>
#include <varno/xen/events.h>
#include <varno/xen/grant_table.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/page.h>
#include <varno/xen/xen-ops.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/irqflags.h>
#include <varno/mm.h>
#include <varno/pm.h>
#include <varno/stop_machine.h>
#include <varno/suspend.h>

#undef pr_fmt
#define pr_fmt(fmt) "xen:manage: " fmt

enum shutdown_state {
	SHUTDOWN_INVALID = -1,
	SHUTDOWN_POWEROFF = 0,
	SHUTDOWN_SUSPEND = 2,
	/* Code 3 is SHUTDOWN_CRASH, 4 the halt the toolstack may also ask for. */
	SHUTDOWN_HALT = 4,
};

/* Ignore requests while one is being carried out. */
static int shutting_down = SHUTDOWN_INVALID;

static RAW_NOTIFIER_HEAD(xen_resume_notifier);

extern "C" void xen_resume_notifier_register(struct notifier_block *nb)
{
	raw_notifier_chain_register(&xen_resume_notifier, nb);
}
EXPORT_SYMBOL_GPL(xen_resume_notifier_register);

extern "C" void xen_resume_notifier_unregister(struct notifier_block *nb)
{
	raw_notifier_chain_unregister(&xen_resume_notifier, nb);
}
EXPORT_SYMBOL_GPL(xen_resume_notifier_unregister);

struct shutdown_handler {
	char command[11];
	bool flag;	/* advertised as control/feature-<command> */
	void (*cb)(void);
};

static void do_poweroff(void)
{
	switch (system_state) {
	case SYSTEM_BOOTING:
		orderly_poweroff(true);
		break;
	case SYSTEM_RUNNING:
		orderly_poweroff(false);
		break;
	default:
		/* Already halting or restarting. */
		pr_info("Ignoring Xen toolstack shutdown.\n");
		break;
	}
}

static void do_reboot(void)
{
	shutting_down = SHUTDOWN_POWEROFF;
	ctrl_alt_del();
}

struct suspend_info {
	int cancelled;
};

/* On CPU 0 with every other CPU held: the domain goes to Xen and comes back here. */
static int xen_suspend(void *data)
{
	auto *si = static_cast<struct suspend_info *>(data);

	BUG_ON(!irqs_disabled());

	int err = syscore_suspend();
	if (err) {
		pr_err("%s: system core suspend failed: %d\n", __func__, err);
		return err;
	}

	gnttab_suspend();
	xen_manage_runstate_time(-1);
	xen_arch_pre_suspend();

	/* 1: cancelled (or a checkpoint), same domain; 0: running in a new domain. */
	si->cancelled = (int)HYPERVISOR_suspend(xen_pv_domain() ? virt_to_gfn(xen_start_info) : 0);

	xen_arch_post_suspend(si->cancelled);
	xen_manage_runstate_time(si->cancelled ? 1 : 0);
	gnttab_resume();

	if (!si->cancelled) {
		xen_irq_resume();
		xen_timer_resume();
	}

	syscore_resume();
	return 0;
}

static void do_suspend(void)
{
	struct suspend_info si;
	int err;

	shutting_down = SHUTDOWN_SUSPEND;

	err = freeze_processes();
	if (err) {
		pr_err("%s: freeze processes failed %d\n", __func__, err);
		goto out;
	}
	err = freeze_kernel_threads();
	if (err) {
		pr_err("%s: freeze kernel threads failed %d\n", __func__, err);
		goto out_thaw;
	}
	err = dpm_suspend_start(PMSG_FREEZE);
	if (err) {
		pr_err("%s: dpm_suspend_start %d\n", __func__, err);
		/*
		 * The devices it prepared or suspended before the refusal stay so
		 * (and probing stays blocked) until they are resumed.
		 */
		dpm_resume_end(PMSG_RECOVER);
		goto out_thaw;
	}

	printk(KERN_DEBUG "suspending xenstore...\n");
	xs_suspend();

	err = dpm_suspend_end(PMSG_FREEZE);
	if (err) {
		pr_err("dpm_suspend_end failed: %d\n", err);
		si.cancelled = 0;
		goto out_resume;
	}

	xen_arch_suspend();

	si.cancelled = 1;
	err = stop_machine(xen_suspend, &si, cpumask_of(0));

	/* The new domain's console first, so that what follows can be seen. */
	if (!si.cancelled)
		xen_console_resume();

	raw_notifier_call_chain(&xen_resume_notifier, 0, nullptr);

	dpm_resume_start(si.cancelled ? PMSG_THAW : PMSG_RESTORE);

	if (err) {
		pr_err("failed to start xen_suspend: %d\n", err);
		si.cancelled = 1;
	}

	xen_arch_resume();

out_resume:
	if (!si.cancelled)
		xs_resume();
	else
		xs_suspend_cancel();

	dpm_resume_end(si.cancelled ? PMSG_THAW : PMSG_RESTORE);

out_thaw:
	thaw_processes();
out:
	shutting_down = SHUTDOWN_INVALID;
}

static const struct shutdown_handler shutdown_handlers[] = {
	{ "poweroff", true, do_poweroff },
	{ "halt", false, do_poweroff },
	{ "reboot", true, do_reboot },
	{ "suspend", true, do_suspend },
};

static void shutdown_handler(struct xenbus_watch *watch, const char **vec, unsigned int len)
{
	const struct shutdown_handler *handler = nullptr;
	struct xenbus_transaction xbt;
	char *str;
	int err;

	if (shutting_down != SHUTDOWN_INVALID)
		return;

again:
	err = xenbus_transaction_start(&xbt);
	if (err)
		return;

	str = static_cast<char *>(xenbus_read(xbt, "control", "shutdown", nullptr));
	/* An empty value is our own acknowledgement coming back. */
	if (IS_ERR(str) || !*str) {
		if (!IS_ERR(str))
			kfree(str);
		xenbus_transaction_end(xbt, 1);
		return;
	}

	for (const struct shutdown_handler &h : shutdown_handlers) {
		if (strcmp(str, h.command) == 0) {
			handler = &h;
			break;
		}
	}
	/* Only a request that is carried out is acknowledged. */
	if (handler)
		xenbus_write(xbt, "control", "shutdown", "");

	err = xenbus_transaction_end(xbt, 0);
	if (err == -EAGAIN) {
		kfree(str);
		handler = nullptr;
		goto again;
	}

	if (handler) {
		handler->cb();
	} else {
		pr_info("Ignoring shutdown request: %s\n", str);
		shutting_down = SHUTDOWN_INVALID;
	}
	kfree(str);
}

static void sysrq_handler(struct xenbus_watch *watch, const char **vec, unsigned int len)
{
	char sysrq_key = '\0';
	struct xenbus_transaction xbt;
	int err;

again:
	err = xenbus_transaction_start(&xbt);
	if (err)
		return;
	err = xenbus_scanf(xbt, "control", "sysrq", "%c", &sysrq_key);
	if (err < 0) {
		/*
		 * No node: the toolstack never asked. An empty one (-ERANGE, no
		 * character read): our own acknowledgement coming back.
		 */
		if (err != -ENOENT && err != -ERANGE)
			pr_err("Error %d reading sysrq code in control/sysrq\n", err);
		xenbus_transaction_end(xbt, 1);
		return;
	}
	if (sysrq_key != '\0')
		(void)xenbus_printf(xbt, "control", "sysrq", "%c", '\0');

	err = xenbus_transaction_end(xbt, 0);
	if (err == -EAGAIN)
		goto again;

	if (sysrq_key != '\0')
		handle_sysrq(sysrq_key);
}

static struct xenbus_watch sysrq_watch = {
	.node = "control/sysrq",
	.callback = sysrq_handler,
};

static struct xenbus_watch shutdown_watch = {
	.node = "control/shutdown",
	.callback = shutdown_handler,
};

static int poweroff_nb(struct notifier_block *cb, unsigned long code, void *unused)
{
	switch (code) {
	case REBOOT_EVENT_RESTART:
	case REBOOT_EVENT_HALT:
	case REBOOT_EVENT_POWER_OFF:
		/* The kernel is going down on its own: the toolstack is not heard any more. */
		shutting_down = SHUTDOWN_POWEROFF;
		break;
	default:
		break;
	}
	return NOTIFIER_RESULT_DONE;
}

static int setup_shutdown_watcher(void)
{
	int err = register_xenbus_watch(&shutdown_watch);
	if (err) {
		pr_err("Failed to set shutdown watcher\n");
		return err;
	}
	err = register_xenbus_watch(&sysrq_watch);
	if (err) {
		pr_err("Failed to set sysrq watcher\n");
		return err;
	}

	for (const struct shutdown_handler &h : shutdown_handlers) {
		if (!h.flag)
			continue;
		char node[20];
		snprintf(node, sizeof(node), "feature-%s", h.command);
		(void)xenbus_printf(XBT_NIL, "control", node, "%u", 1);
	}
	return 0;
}

static int shutdown_event(struct notifier_block *notifier, unsigned long event, void *data)
{
	setup_shutdown_watcher();
	return NOTIFIER_RESULT_DONE;
}

static struct notifier_block xenstore_notifier = {
	.notifier_call = shutdown_event,
};

static struct notifier_block xen_reboot_nb = {
	.notifier_call = poweroff_nb,
};

extern "C" int xen_setup_shutdown_event(void)
{
	if (!xen_domain())
		return -ENODEV;
	register_xenstore_notifier(&xenstore_notifier);
	register_reboot_notifier(&xen_reboot_nb);
	return 0;
}
EXPORT_SYMBOL_GPL(xen_setup_shutdown_event);
subsys_initcall(xen_setup_shutdown_event);
