/*
 * The orderly power-off and restart paths on the real machine. Each case
 * ends the machine, so it runs only when named; the boot tests
 * (tests/qemu/reboot.cmake) check that QEMU ended the way the path asks.
 * A reboot notifier prints the event it saw, so the log shows the chain ran
 * before the machine method.
 */
#include <varno/ktest.h>
#include <varno/delay.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/reboot.h>

static int print_event(struct notifier_block *nb, unsigned long event, void *data)
{
	printk(KERN_INFO "reboot test: notifier event %lu\n", event);
	return NOTIFIER_RESULT_OK;
}

static struct notifier_block test_nb = { print_event, nullptr, 0 };

static void powers_off(struct ktest *t)
{
	if (!ktest_named("reboot_power_off"))
		KTEST_SKIP(t, "ends the machine: run it by name");
	KTEST_ASSERT(t, register_reboot_notifier(&test_nb) == 0);
	kernel_power_off();
	/*
	 * The power-off register was written; QEMU acts on the request from
	 * its main loop, which a busy host may run only a little later.
	 */
	mdelay(5000);
	/* Only a machine without a power-off operation gets here. */
	unregister_reboot_notifier(&test_nb);
	ktest_fail(t, __FILE__, __LINE__, "kernel_power_off returned");
}

static void restarts(struct ktest *t)
{
	if (!ktest_named("reboot_restart"))
		KTEST_SKIP(t, "ends the machine: run it by name");
	KTEST_ASSERT(t, register_reboot_notifier(&test_nb) == 0);
	kernel_restart(nullptr);
	mdelay(5000); /* as above: the reset request may be acted on a little later */
	unregister_reboot_notifier(&test_nb);
	ktest_fail(t, __FILE__, __LINE__, "kernel_restart returned");
}

KTEST_SUITE(reboot_power_off, KTEST_CASE(powers_off));
KTEST_SUITE(reboot_restart, KTEST_CASE(restarts));
