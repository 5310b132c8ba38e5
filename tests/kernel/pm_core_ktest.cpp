/*
 * Device power management beyond runtime PM: QoS requests, their
 * aggregation and notifiers, ancestor requests, and flags read on one
 * processor while updated on another; wakeup sources, the wakeup-count
 * protocol that aborts a suspend, wake interrupts armed and disarmed for a
 * sleep, and system-core operations; the "power" directory read and written
 * through a mounted sysfs; and the system-sleep phases over a small tree of
 * registered devices, direct-complete devices included.
 */
#include <varno/ktest.h>
#include <varno/pm.h>
#include <varno/pm_qos.h>
#include <varno/pm_runtime.h>
#include <varno/pm_wakeup.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/irqflags.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/sched.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/workqueue.h>
#include "ktest_sysfs_files.h"
#include "ktest_threads.h"
#include <varno/delay.h>
#include <varno/jiffies.h>
#include <varno/completion.h>
#include <varno/err.h>
#include <varno/kthread.h>
#include <varno/cpumask.h>
#include <varno/irq.h>
#include <varno/interrupt.h>
#include <varno/numa.h>
#include <asm/apic.h>
#include <asm/io_apic.h>

namespace {

DEFINE_MUTEX(log_mutex);
char event_log[512];

void log_event(const char *what, const char *name)
{
	MutexGuard guard(log_mutex);
	size_t len = strlen(event_log);

	snprintf(event_log + len, sizeof(event_log) - len, "%s%s:%s", len ? " " : "", what, name);
}

void log_reset(void)
{
	MutexGuard guard(log_mutex);
	event_log[0] = '\0';
}

bool usable(void)
{
	return scheduler_running && current != &init_task;
}

void plain_release(struct device *dev) {}

/* ---- QoS ---- */

struct qos_watch {
	struct notifier_block nb;
	int calls;
	long last;
};

int qos_notify(struct notifier_block *nb, unsigned long value, void *data)
{
	auto *w = container_of(nb, struct qos_watch, nb);

	w->calls++;
	w->last = (long)value;
	return NOTIFIER_RESULT_OK;
}

void qos_requests(struct ktest *t)
{
	static struct device dev;
	static struct dev_pm_qos_request a, b, f1, f2;
	static struct qos_watch w;

	if (!ktest_named("pm_qos"))
		KTEST_SKIP(t, "warns by design: run it by name");
	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	memset(&dev, 0, sizeof(dev));
	device_initialize(&dev);
	dev.release = plain_release;
	dev_set_name(&dev, "qos_dev");
	KTEST_ASSERT(t, device_add(&dev) == 0);

	/* No record: latency 0, flags undefined, removing a notifier is fine. */
	w = {};
	w.nb.notifier_call = qos_notify;
	KTEST_EXPECT_EQ(t, dev_pm_qos_read_value(&dev), 0);
	KTEST_EXPECT_EQ(t, dev_pm_qos_flags(&dev, PM_QOS_FLAG_NO_POWER_OFF), PM_QOS_FLAGS_UNDEFINED);
	KTEST_EXPECT_EQ(t, dev_pm_qos_remove_notifier(&dev, &w.nb), 0);
	KTEST_EXPECT_EQ(t, dev_pm_qos_add_notifier(&dev, &w.nb), 0);

	/* The smallest request wins; an update to the same value changes nothing. */
	KTEST_EXPECT_EQ(t, dev_pm_qos_add_request(&dev, &a, DEV_PM_QOS_RESUME_LATENCY, 100), 1);
	KTEST_EXPECT_EQ(t, dev_pm_qos_add_request(&dev, &b, DEV_PM_QOS_RESUME_LATENCY, 50), 1);
	KTEST_EXPECT_EQ(t, dev_pm_qos_read_value(&dev), 50);
	KTEST_EXPECT_EQ(t, w.calls, 2);
	KTEST_EXPECT_EQ(t, w.last, 50);
	KTEST_EXPECT_EQ(t, dev_pm_qos_update_request(&b, 50), 0);
	KTEST_EXPECT_EQ(t, dev_pm_qos_update_request(&a, 70), 0); /* not the smallest */
	KTEST_EXPECT_EQ(t, w.calls, 2);
	KTEST_EXPECT_EQ(t, dev_pm_qos_remove_request(&b), 1);
	KTEST_EXPECT_EQ(t, dev_pm_qos_read_value(&dev), 70);
	KTEST_EXPECT_EQ(t, w.last, 70);
	KTEST_EXPECT(t, !dev_pm_qos_request_active(&b));

	/* Misuse: a request twice, or an inactive one updated or removed. */
	KTEST_EXPECT_EQ(t, dev_pm_qos_add_request(&dev, &a, DEV_PM_QOS_RESUME_LATENCY, 1), -EINVAL);
	KTEST_EXPECT_EQ(t, dev_pm_qos_update_request(&b, 1), -EINVAL);
	KTEST_EXPECT_EQ(t, dev_pm_qos_remove_request(&b), -EINVAL);
	KTEST_EXPECT_EQ(t, dev_pm_qos_add_request(&dev, &b, DEV_PM_QOS_LATENCY_TOLERANCE, 1), -EINVAL);
	KTEST_EXPECT_EQ(t, dev_pm_qos_add_request(&dev, &b, (enum dev_pm_qos_req_type)7, 1), -EINVAL);
	KTEST_EXPECT(t, !dev_pm_qos_request_active(&b)); /* unknown kind: not added anywhere */

	/* Flags: none, some, all of the mask. */
	KTEST_EXPECT_EQ(t, dev_pm_qos_add_request(&dev, &f1, DEV_PM_QOS_FLAGS, PM_QOS_FLAG_NO_POWER_OFF), 1);
	KTEST_EXPECT_EQ(t, dev_pm_qos_flags(&dev, PM_QOS_FLAG_REMOTE_WAKEUP), PM_QOS_FLAGS_NONE);
	KTEST_EXPECT_EQ(t, dev_pm_qos_flags(&dev, PM_QOS_FLAG_NO_POWER_OFF | PM_QOS_FLAG_REMOTE_WAKEUP),
			PM_QOS_FLAGS_SOME);
	KTEST_EXPECT_EQ(t, dev_pm_qos_add_request(&dev, &f2, DEV_PM_QOS_FLAGS, PM_QOS_FLAG_REMOTE_WAKEUP), 1);
	KTEST_EXPECT_EQ(t, dev_pm_qos_flags(&dev, PM_QOS_FLAG_NO_POWER_OFF | PM_QOS_FLAG_REMOTE_WAKEUP),
			PM_QOS_FLAGS_ALL);
	KTEST_EXPECT_EQ(t, dev_pm_qos_remove_request(&f1), 1);
	KTEST_EXPECT_EQ(t, dev_pm_qos_flags(&dev, PM_QOS_FLAG_NO_POWER_OFF), PM_QOS_FLAGS_NONE);

	/*
	 * Ancestor requests land on the nearest parent that ignores its
	 * children; adding one already in use is refused and leaves it in use.
	 */
	static struct device par, kid;
	static struct dev_pm_qos_request anc;
	memset(&par, 0, sizeof(par));
	memset(&kid, 0, sizeof(kid));
	device_initialize(&par);
	device_initialize(&kid);
	par.release = kid.release = plain_release;
	dev_set_name(&par, "qos_par");
	dev_set_name(&kid, "qos_kid");
	kid.parent = &par;
	pm_suspend_ignore_children(&par, true);
	KTEST_ASSERT(t, device_add(&par) == 0);
	KTEST_ASSERT(t, device_add(&kid) == 0);
	KTEST_EXPECT_EQ(t, dev_pm_qos_add_ancestor_request(&kid, &anc, DEV_PM_QOS_FLAGS, 1), -ENODEV);
	KTEST_EXPECT(t, !dev_pm_qos_request_active(&anc));
	KTEST_EXPECT_EQ(t, dev_pm_qos_add_ancestor_request(&kid, &anc, DEV_PM_QOS_RESUME_LATENCY, 30), 1);
	KTEST_EXPECT(t, anc.dev == &par);
	KTEST_EXPECT_EQ(t, dev_pm_qos_read_value(&par), 30);
	KTEST_EXPECT_EQ(t, dev_pm_qos_add_ancestor_request(&kid, &anc, DEV_PM_QOS_RESUME_LATENCY, 5), -EINVAL);
	KTEST_EXPECT(t, anc.dev == &par);
	KTEST_EXPECT_EQ(t, dev_pm_qos_remove_request(&anc), 1);
	KTEST_EXPECT_EQ(t, dev_pm_qos_read_value(&par), 0);
	device_del(&kid);
	device_del(&par);
	put_device(&kid);
	put_device(&par);

	/* Deleted: the remaining requests are flushed and nothing is added any more. */
	device_del(&dev);
	KTEST_EXPECT(t, !dev_pm_qos_request_active(&a));
	KTEST_EXPECT(t, !dev_pm_qos_request_active(&f2));
	KTEST_EXPECT_EQ(t, w.last, 0);
	KTEST_EXPECT_EQ(t, dev_pm_qos_read_value(&dev), 0);
	KTEST_EXPECT_EQ(t, dev_pm_qos_add_request(&dev, &a, DEV_PM_QOS_RESUME_LATENCY, 1), -ENODEV);
	KTEST_EXPECT_EQ(t, dev_pm_qos_add_notifier(&dev, &w.nb), -ENODEV);
	KTEST_EXPECT(t, !dev_pm_qos_request_active(&a));
	put_device(&dev);
}

/*
 * Readers of the flags hold only the device's lock, not the aggregation's:
 * while a request that always keeps "no power-off" is updated, a reader on
 * another processor must never find the flag missing (nor the list empty).
 */
struct flags_reader {
	struct device *dev;
	struct completion done;
	bool stop;
	unsigned long reads, bad;
};

int flags_reader_fn(void *data)
{
	auto *r = (struct flags_reader *)data;

	while (!READ_ONCE(r->stop)) {
		if (dev_pm_qos_flags(r->dev, PM_QOS_FLAG_NO_POWER_OFF) != PM_QOS_FLAGS_ALL)
			r->bad++;
		r->reads++;
	}
	complete(&r->done);
	return 0;
}

void qos_flags_readers(struct ktest *t)
{
	static struct device dev;
	static struct dev_pm_qos_request f;
	static struct flags_reader r;

	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs a second processor");
	memset(&dev, 0, sizeof(dev));
	memset(&f, 0, sizeof(f));
	device_initialize(&dev);
	dev.release = plain_release;
	dev_set_name(&dev, "qos_flags_dev");
	KTEST_ASSERT(t, device_add(&dev) == 0);
	KTEST_ASSERT(t, dev_pm_qos_add_request(&dev, &f, DEV_PM_QOS_FLAGS, PM_QOS_FLAG_NO_POWER_OFF) == 1);

	r = {};
	r.dev = &dev;
	init_completion(&r.done);
	struct task_struct *task = kthread_run(flags_reader_fn, &r, "ktest-qosflags");
	KTEST_ASSERT(t, !IS_ERR(task));
	/* The updates race the reader only once it reads: a loaded host may start it late. */
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return READ_ONCE(r.reads) > 0; }));
	for (int i = 0; i < 20000; i++)
		dev_pm_qos_update_request(&f, PM_QOS_FLAG_NO_POWER_OFF | ((i & 1) ? PM_QOS_FLAG_REMOTE_WAKEUP : 0));
	WRITE_ONCE(r.stop, true);
	wait_for_completion(&r.done);
	KTEST_EXPECT_EQ(t, r.bad, 0UL);
	KTEST_EXPECT_EQ(t, dev_pm_qos_remove_request(&f), 1);
	device_del(&dev);
	put_device(&dev);
}

/* ---- wakeup sources ---- */

void wakeup_counts(struct ktest *t)
{
	unsigned int count, count2;

	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	struct wakeup_source *ws = wakeup_source_register("ktest_ws");
	KTEST_ASSERT(t, ws);
	pm_wakeup_clear();

	/* A 0 ms event: activated and deactivated at once, one registered event. */
	KTEST_EXPECT(t, pm_get_wakeup_count(&count, false));
	__pm_wakeup_event(ws, 0);
	KTEST_EXPECT_EQ(t, ws->event_count, 1UL);
	KTEST_EXPECT_EQ(t, ws->active_count, 1UL);
	KTEST_EXPECT_EQ(t, ws->relax_count, 1UL);
	KTEST_EXPECT(t, !ws->active);
	KTEST_EXPECT(t, pm_get_wakeup_count(&count2, false));
	KTEST_EXPECT_EQ(t, count2, count + 1);

	/* A stale count is refused; so is any while an event is in progress. */
	KTEST_EXPECT(t, !pm_save_wakeup_count(count));
	KTEST_EXPECT(t, !events_check_enabled);
	__pm_stay_awake(ws);
	KTEST_EXPECT(t, !pm_get_wakeup_count(&count, false));
	KTEST_EXPECT(t, !pm_save_wakeup_count(count));
	KTEST_EXPECT(t, pm_wakeup_pending() == false); /* no saved count: nothing to compare */
	__pm_relax(ws);

	/* Saved: quiet until an event arrives, then pending once, and checking stops. */
	KTEST_EXPECT(t, pm_get_wakeup_count(&count, false));
	KTEST_EXPECT(t, pm_save_wakeup_count(count));
	KTEST_EXPECT(t, !pm_wakeup_pending());
	__pm_wakeup_event(ws, 0);
	KTEST_EXPECT_EQ(t, ws->wakeup_count, 1UL); /* counted while checking was on */
	KTEST_EXPECT(t, pm_wakeup_pending());
	KTEST_EXPECT(t, !events_check_enabled);
	KTEST_EXPECT(t, !pm_wakeup_pending());

	/* A timed event keeps the later of two expiries. */
	__pm_wakeup_event(ws, 5000);
	unsigned long later = ws->timer_expires;
	__pm_wakeup_event(ws, 10);
	KTEST_EXPECT_EQ(t, ws->timer_expires, later);
	KTEST_EXPECT(t, ws->active);
	__pm_relax(ws);
	KTEST_EXPECT_EQ(t, ws->timer_expires, 0UL);

	/* A wakeup signalled directly aborts whatever the counts say. */
	pm_system_irq_wakeup(42);
	KTEST_EXPECT_EQ(t, pm_wakeup_irq, 42U);
	pm_system_irq_wakeup(43);
	KTEST_EXPECT_EQ(t, pm_wakeup_irq, 42U);
	KTEST_EXPECT(t, pm_wakeup_pending());
	pm_wakeup_clear();
	KTEST_EXPECT(t, !pm_wakeup_pending());
	wakeup_source_unregister(ws);
}

void wake_line_quiet(struct irq_data *) {}
int wake_line_set_wake(struct irq_data *, unsigned int) { return 0; }

}  // namespace

/* The sleep phases' arming of wake interrupts, driven here directly. */
extern "C" void device_wakeup_arm_wake_irqs(void);
extern "C" void device_wakeup_disarm_wake_irqs(void);

namespace {

void device_wakeup(struct ktest *t)
{
	static struct device dev;

	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	memset(&dev, 0, sizeof(dev));
	device_initialize(&dev);
	dev.release = plain_release;
	dev_set_name(&dev, "wake_dev");

	KTEST_EXPECT_EQ(t, device_wakeup_enable(&dev), -EINVAL); /* not capable */
	KTEST_EXPECT_EQ(t, device_init_wakeup(&dev, true), 0);
	KTEST_EXPECT(t, device_may_wakeup(&dev));
	struct wakeup_source *ws = dev.power.wakeup;
	KTEST_EXPECT_STREQ(t, ws->name, "wake_dev");
	KTEST_EXPECT_EQ(t, device_wakeup_enable(&dev), -EEXIST);
	KTEST_EXPECT(t, dev.power.wakeup == ws);

	pm_stay_awake(&dev);
	KTEST_EXPECT(t, ws->active);
	pm_relax(&dev);
	KTEST_EXPECT(t, !ws->active);

	/*
	 * A wake line armed for a sleep is disarmed even when the device's
	 * wakeup goes off before the disarm (say from a driver's noirq resume
	 * callback), and when its wake interrupt is cleared while armed.
	 */
	static struct irq_chip wake_chip;
	wake_chip.name = "ktest-wake";
	wake_chip.irq_mask = wake_line_quiet;
	wake_chip.irq_unmask = wake_line_quiet;
	wake_chip.irq_set_wake = wake_line_set_wake;
	int irq = irq_alloc_desc(NUMA_NO_NODE);
	KTEST_ASSERT(t, irq > 0);
	irq_set_chip_and_handler((unsigned int)irq, &wake_chip, handle_simple_irq);
	auto armed = [irq] { return irqd_is_wakeup_set(irq_get_irq_data((unsigned int)irq)); };
	KTEST_EXPECT_EQ(t, dev_pm_set_wake_irq(&dev, irq), 0);
	device_wakeup_arm_wake_irqs();
	KTEST_EXPECT(t, armed());
	KTEST_EXPECT_EQ(t, device_wakeup_disable(&dev), 0);
	device_wakeup_disarm_wake_irqs();
	KTEST_EXPECT(t, !armed());
	KTEST_EXPECT_EQ(t, device_wakeup_enable(&dev), 0);
	device_wakeup_arm_wake_irqs();
	KTEST_EXPECT(t, armed());
	dev_pm_clear_wake_irq(&dev);
	KTEST_EXPECT(t, !armed());
	device_wakeup_disarm_wake_irqs();
	irq_free_desc((unsigned int)irq);

	KTEST_EXPECT_EQ(t, device_init_wakeup(&dev, false), 0);
	KTEST_EXPECT(t, !device_may_wakeup(&dev));
	KTEST_EXPECT(t, !device_can_wakeup(&dev));
	put_device(&dev);

	/* A source still attached when the capability was cleared goes with the device. */
	static struct device gone;
	memset(&gone, 0, sizeof(gone));
	device_initialize(&gone);
	gone.release = plain_release;
	dev_set_name(&gone, "wake_gone");
	KTEST_ASSERT(t, device_add(&gone) == 0);
	device_set_wakeup_capable(&gone, true);
	KTEST_EXPECT_EQ(t, device_wakeup_enable(&gone), 0);
	device_set_wakeup_capable(&gone, false);
	KTEST_EXPECT(t, gone.power.wakeup != nullptr);
	device_del(&gone);
	KTEST_EXPECT(t, gone.power.wakeup == nullptr);
	put_device(&gone);
}

/* ---- system-core operations ---- */

int sc_fail_at; /* which record's suspend fails: 'A', 'B', 'C' or 0 */

#define SC_OPS(X)                                                     \
	int sc_suspend_##X(void)                                      \
	{                                                             \
		log_event("s", #X);                                   \
		return sc_fail_at == #X[0] ? -EIO : 0;                \
	}                                                             \
	void sc_resume_##X(void) { log_event("r", #X); }              \
	struct syscore_ops sc_##X = { {}, sc_suspend_##X, sc_resume_##X, nullptr };

SC_OPS(A)
SC_OPS(B)
SC_OPS(C)

/*
 * What the interrupt controllers' own system-core operations must bring back:
 * the local APIC's registers (its suspend turns it off) and every IO-APIC
 * entry (the local APIC's resume masks them all for the IO-APIC's resume to
 * restore).
 */
struct IrqControllerState {
	static constexpr unsigned int MAX_ENTRIES = 128;
	u32 apic[7];
	u64 entries[MAX_ENTRIES];
	unsigned int nr_entries;

	void read()
	{
		static const u32 regs[] = { APIC_TASKPRI, APIC_LDR, APIC_DFR, APIC_SPIV,
					    APIC_LVT0, APIC_LVT1, APIC_LVTERR };
		for (unsigned int i = 0; i < ARRAY_SIZE(regs); i++)
			apic[i] = apic_read(regs[i]);
		nr_entries = 0;
		for (int ioapic = 0; ioapic < nr_ioapics; ioapic++)
			for (int pin = 0; pin < mp_ioapic_pin_count(ioapic) && nr_entries < MAX_ENTRIES; pin++) {
				struct IO_APIC_route_entry e = ioapic_read_entry(ioapic, pin);
				u64 raw = 0;
				memcpy(&raw, &e, sizeof(e) < sizeof(raw) ? sizeof(e) : sizeof(raw));
				entries[nr_entries++] = raw;
			}
	}
};

void expect_same_controllers(struct ktest *t, const IrqControllerState &before, const IrqControllerState &after)
{
	for (unsigned int i = 0; i < ARRAY_SIZE(before.apic); i++)
		KTEST_CASE_EQ(t, "local APIC register", after.apic[i], before.apic[i]);
	KTEST_EXPECT_EQ(t, after.nr_entries, before.nr_entries);
	for (unsigned int i = 0; i < before.nr_entries && i < after.nr_entries; i++)
		KTEST_CASE_EQ(t, "IO-APIC entry", after.entries[i], before.entries[i]);
}

/* Whether the tick still comes: jiffies move within a second of busy waiting. */
bool tick_runs(void)
{
	unsigned long start = jiffies;

	for (int ms = 0; ms < 1000; ms++) {
		if (time_after(READ_ONCE(jiffies), start))
			return true;
		mdelay(1);
	}
	return false;
}

void syscore_order(struct ktest *t)
{
	static IrqControllerState before, after;

	static const struct {
		int fail_at;
		int result;
		const char *log;
	} cases[] = {
		{ 0, 0, "s:C s:B s:A r:A r:B r:C" },
		{ 'B', -EIO, "s:C s:B r:C" },
	};

	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	register_syscore_ops(&sc_A);
	register_syscore_ops(&sc_B);
	register_syscore_ops(&sc_C);
	pm_wakeup_clear();
	for (const auto &c : cases) {
		int ret;

		/*
		 * A suspend that gets through reaches every registered operation,
		 * the time-keeper's too: only where nothing else runs, as in a real
		 * suspend (this suite's own boot on one processor).
		 */
		if (!c.fail_at && !(ktest_named("pm_wakeup") && num_online_cpus() == 1))
			continue;
		log_reset();
		sc_fail_at = c.fail_at;
		local_irq_disable();
		before.read();
		ret = syscore_suspend();
		if (!ret)
			syscore_resume();
		after.read();
		local_irq_enable();
		KTEST_CASE_EQ(t, c.log, ret, c.result);
		if (strcmp(event_log, c.log))
			ktest_fail(t, __FILE__, __LINE__, "syscore log \"%s\", expected \"%s\"", event_log, c.log);
		expect_same_controllers(t, before, after);
		if (!tick_runs())
			ktest_fail(t, __FILE__, __LINE__, "%s: no tick after the resume", c.log);
	}

	/* A pending wakeup stops the suspend before any callback. */
	log_reset();
	pm_system_wakeup();
	local_irq_disable();
	KTEST_EXPECT_EQ(t, syscore_suspend(), -EBUSY);
	local_irq_enable();
	KTEST_EXPECT_STREQ(t, event_log, "");
	pm_wakeup_clear();

	unregister_syscore_ops(&sc_C);
	unregister_syscore_ops(&sc_B);
	unregister_syscore_ops(&sc_A);
}

/* ---- the "power" directory ---- */

struct sysfs_dev {
	struct device dev;
	int rt_suspends;
};

int sd_runtime_suspend(struct device *dev)
{
	container_of(dev, struct sysfs_dev, dev)->rt_suspends++;
	return 0;
}

int sd_runtime_resume(struct device *dev) { return 0; }

const struct dev_pm_ops sd_pm_ops = {
	.runtime_suspend = sd_runtime_suspend,
	.runtime_resume = sd_runtime_resume,
};

const struct device_type sd_type = {
	.name = "pm_sysfs",
	.pm = &sd_pm_ops,
};

void power_files(struct ktest *t)
{
	using namespace ktest_sysfs;
	static struct sysfs_dev sd;
	char buf[64];

	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	if (!mounted())
		KTEST_SKIP(t, "sysfs not mounted");
	memset(&sd, 0, sizeof(sd));
	device_initialize(&sd.dev);
	sd.dev.release = plain_release;
	sd.dev.type = &sd_type;
	dev_set_name(&sd.dev, "ktest_pm_sysfs");
	KTEST_ASSERT(t, device_add(&sd.dev) == 0);
	pm_runtime_set_active(&sd.dev);
	pm_runtime_enable(&sd.dev);
	pm_runtime_get_sync(&sd.dev);

	const char *dir = "devices/ktest_pm_sysfs/power";
	auto rd = [&](const char *file) -> const char * {
		char path[128];
		snprintf(path, sizeof(path), "%s/%s", dir, file);
		ssize_t n = read_at(path, buf, sizeof(buf));
		if (n < 0)
			snprintf(buf, sizeof(buf), "error %zd", n);
		return buf;
	};
	auto wr = [&](const char *file, const char *text) -> ssize_t {
		char path[128];
		snprintf(path, sizeof(path), "%s/%s", dir, file);
		return write_at(path, text, strlen(text));
	};

	KTEST_EXPECT_STREQ(t, rd("runtime_status"), "active\n");
	KTEST_EXPECT_STREQ(t, rd("runtime_usage"), "1\n");
	KTEST_EXPECT_STREQ(t, rd("runtime_enabled"), "enabled\n");
	KTEST_EXPECT_STREQ(t, rd("control"), "auto\n");
	KTEST_EXPECT_STREQ(t, rd("async"), "disabled\n");
	/* Not wakeup-capable: no wakeup group yet. */
	KTEST_EXPECT(t, !exists("devices/ktest_pm_sysfs/power/wakeup"));

	/* "control": keywords cut at the newline, nothing else. */
	static const struct {
		const char *text;
		ssize_t result;
		const char *after;
	} control[] = {
		{ "on\n", 3, "on\n" },   { "auto\n", 5, "auto\n" }, { "on ", -EINVAL, "auto\n" },
		{ "ON", -EINVAL, "auto\n" }, { "on", 2, "on\n" },   { "auto", 4, "auto\n" },
	};
	for (const auto &c : control) {
		KTEST_CASE_EQ(t, c.text, wr("control", c.text), c.result);
		if (strcmp(rd("control"), c.after))
			ktest_fail(t, __FILE__, __LINE__, "control after \"%s\": %s", c.text, buf);
	}

	/* "on" holds a reference: the device stays active after the driver lets go. */
	KTEST_EXPECT_EQ(t, wr("control", "on"), 2);
	pm_runtime_put_sync(&sd.dev);
	KTEST_EXPECT_STREQ(t, rd("runtime_status"), "active\n");
	KTEST_EXPECT_STREQ(t, rd("runtime_enabled"), "forbidden\n");
	KTEST_EXPECT_EQ(t, wr("control", "auto"), 4);
	flush_workqueue(pm_wq);
	KTEST_EXPECT_STREQ(t, rd("runtime_status"), "suspended\n");
	KTEST_EXPECT_EQ(t, sd.rt_suspends, 1);

	/* "autosuspend_delay_ms": only with autosuspend in use, and within an int. */
	KTEST_EXPECT_STREQ(t, rd("autosuspend_delay_ms"), "error -5");
	KTEST_EXPECT_EQ(t, wr("autosuspend_delay_ms", "10"), -EIO);
	pm_runtime_use_autosuspend(&sd.dev);
	KTEST_EXPECT_EQ(t, wr("autosuspend_delay_ms", "2147483648"), -EINVAL);
	KTEST_EXPECT_EQ(t, wr("autosuspend_delay_ms", "250\n"), 4);
	KTEST_EXPECT_STREQ(t, rd("autosuspend_delay_ms"), "250\n");

	/* "async" and "wakeup". */
	KTEST_EXPECT_EQ(t, wr("async", "enabled"), 7);
	KTEST_EXPECT_STREQ(t, rd("async"), "enabled\n");
	KTEST_EXPECT_EQ(t, wr("async", "yes"), -EINVAL);
	device_set_wakeup_capable(&sd.dev, true);
	KTEST_EXPECT_STREQ(t, rd("wakeup"), "disabled\n");
	KTEST_EXPECT_STREQ(t, rd("wakeup_count"), "\n");
	KTEST_EXPECT_EQ(t, wr("wakeup", "enabled\n"), 8);
	KTEST_EXPECT_STREQ(t, rd("wakeup"), "enabled\n");
	pm_wakeup_event(&sd.dev, 0);
	KTEST_EXPECT_STREQ(t, rd("wakeup_count"), "1\n");
	KTEST_EXPECT_STREQ(t, rd("wakeup_active"), "0\n");
	KTEST_EXPECT_EQ(t, wr("wakeup", "disabled"), 8);
	device_set_wakeup_capable(&sd.dev, false);
	KTEST_EXPECT(t, !exists("devices/ktest_pm_sysfs/power/wakeup"));

	/* The user's resume-latency limit appears while exposed. */
	KTEST_EXPECT_EQ(t, dev_pm_qos_expose_latency_limit(&sd.dev, 100), 0);
	KTEST_EXPECT_EQ(t, dev_pm_qos_expose_latency_limit(&sd.dev, 5), -EEXIST);
	KTEST_EXPECT_STREQ(t, rd("pm_qos_resume_latency_us"), "100\n");
	KTEST_EXPECT_EQ(t, wr("pm_qos_resume_latency_us", "-3"), -EINVAL);
	KTEST_EXPECT_EQ(t, wr("pm_qos_resume_latency_us", "0x20"), 4);
	KTEST_EXPECT_EQ(t, dev_pm_qos_read_value(&sd.dev), 32);
	dev_pm_qos_hide_latency_limit(&sd.dev);
	KTEST_EXPECT(t, !exists("devices/ktest_pm_sysfs/power/pm_qos_resume_latency_us"));
	KTEST_EXPECT_EQ(t, dev_pm_qos_read_value(&sd.dev), 0);

	/* Without callbacks there are no runtime files. */
	pm_runtime_no_callbacks(&sd.dev);
	KTEST_EXPECT(t, !exists("devices/ktest_pm_sysfs/power/control"));
	KTEST_EXPECT(t, exists("devices/ktest_pm_sysfs/power/runtime_status"));

	pm_runtime_disable(&sd.dev);
	KTEST_EXPECT_STREQ(t, rd("runtime_status"), "unsupported\n");
	device_del(&sd.dev);
	KTEST_EXPECT(t, !exists("devices/ktest_pm_sysfs"));
	put_device(&sd.dev);
}

/* ---- system-sleep phases ---- */

struct sleep_dev {
	struct device dev;
	int suspend_ret;
	int prepare_ret;
	int prepare_again; /* prepare answers -EAGAIN this many times first */
};

sleep_dev *to_sleep(struct device *dev) { return container_of(dev, struct sleep_dev, dev); }

int sl_prepare(struct device *dev)
{
	struct sleep_dev *s = to_sleep(dev);

	log_event("p", dev_name(dev));
	if (s->prepare_again) {
		s->prepare_again--;
		return -EAGAIN;
	}
	return s->prepare_ret;
}

#define SL_CB(fn, tag, ret)                                  \
	int sl_##fn(struct device *dev)                      \
	{                                                    \
		log_event(tag, dev_name(dev));               \
		return ret;                                  \
	}

SL_CB(suspend, "s", to_sleep(dev)->suspend_ret)
SL_CB(suspend_late, "l", 0)
SL_CB(suspend_noirq, "n", 0)
SL_CB(resume_noirq, "N", 0)
SL_CB(resume_early, "L", 0)
SL_CB(resume, "S", 0)

void sl_complete(struct device *dev) { log_event("c", dev_name(dev)); }

const struct dev_pm_ops sleep_pm_ops = {
	.prepare = sl_prepare,
	.complete = sl_complete,
	.suspend = sl_suspend,
	.resume = sl_resume,
	.suspend_late = sl_suspend_late,
	.resume_early = sl_resume_early,
	.suspend_noirq = sl_suspend_noirq,
	.resume_noirq = sl_resume_noirq,
};

const struct device_type sleep_type = {
	.name = "pm_sleep",
	.pm = &sleep_pm_ops,
};

struct sleep_tree {
	struct sleep_dev root, a, b, a1;

	bool add(struct ktest *t)
	{
		struct {
			struct sleep_dev *s;
			const char *name;
			struct sleep_dev *parent;
		} devs[] = { { &root, "slp_root", nullptr }, { &a, "slp_a", &root }, { &b, "slp_b", &root },
			     { &a1, "slp_a1", &a } };
		for (auto &d : devs) {
			memset(d.s, 0, sizeof(*d.s));
			device_initialize(&d.s->dev);
			d.s->dev.release = plain_release;
			d.s->dev.type = &sleep_type;
			d.s->dev.parent = d.parent ? &d.parent->dev : nullptr;
			dev_set_name(&d.s->dev, "%s", d.name);
			if (device_add(&d.s->dev)) {
				ktest_fail(t, __FILE__, __LINE__, "device_add %s", d.name);
				return false;
			}
		}
		return true;
	}

	void del(void)
	{
		struct sleep_dev *order[] = { &a1, &b, &a, &root };

		for (struct sleep_dev *s : order) {
			device_del(&s->dev);
			put_device(&s->dev);
		}
	}
};

/* The events of the devices named, in order (other devices' callbacks never log). */
void expect_log(struct ktest *t, int line, const char *want)
{
	if (strcmp(event_log, want))
		ktest_fail(t, __FILE__, line, "log \"%s\", expected \"%s\"", event_log, want);
}

void sleep_phases(struct ktest *t)
{
	static struct sleep_tree tree;

	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	if (!tree.add(t))
		return;
	pm_wakeup_clear();

	/* A full cycle: prepare parents first, suspend children first, resume parents first. */
	log_reset();
	tree.b.prepare_again = 2;
	KTEST_EXPECT_EQ(t, dpm_suspend_start(PMSG_SUSPEND), 0);
	expect_log(t, __LINE__, "p:slp_root p:slp_a p:slp_b p:slp_b p:slp_b p:slp_a1 "
				"s:slp_a1 s:slp_b s:slp_a s:slp_root");
	KTEST_EXPECT(t, tree.a1.dev.power.is_suspended);
	log_reset();
	KTEST_EXPECT_EQ(t, dpm_suspend_end(PMSG_SUSPEND), 0);
	expect_log(t, __LINE__, "l:slp_a1 l:slp_b l:slp_a l:slp_root n:slp_a1 n:slp_b n:slp_a n:slp_root");
	KTEST_EXPECT_EQ(t, tree.a.dev.power.disable_depth, 2); /* one extra level until early resume */
	log_reset();
	dpm_resume_start(PMSG_RESUME);
	dpm_resume_end(PMSG_RESUME);
	expect_log(t, __LINE__, "N:slp_root N:slp_a N:slp_b N:slp_a1 L:slp_root L:slp_a L:slp_b L:slp_a1 "
				"S:slp_root S:slp_a S:slp_b S:slp_a1 c:slp_a1 c:slp_b c:slp_a c:slp_root");
	KTEST_EXPECT_EQ(t, tree.a.dev.power.disable_depth, 1);
	KTEST_EXPECT(t, !tree.a.dev.power.is_prepared);

	/* A failing suspend stops the phase; only the devices suspended are resumed. */
	log_reset();
	tree.a.suspend_ret = -EIO;
	int failed = suspend_stats.failed_suspend;
	KTEST_EXPECT_EQ(t, dpm_suspend_start(PMSG_SUSPEND), -EIO);
	KTEST_EXPECT_EQ(t, suspend_stats.failed_suspend, failed + 1);
	KTEST_EXPECT_STREQ(t, suspend_stats.failed_devs[(suspend_stats.last_failed_dev + REC_FAILED_NUM - 1) %
							REC_FAILED_NUM],
			   "slp_a");
	dpm_resume_end(PMSG_RESUME);
	expect_log(t, __LINE__, "p:slp_root p:slp_a p:slp_b p:slp_a1 s:slp_a1 s:slp_b s:slp_a "
				"S:slp_b S:slp_a1 c:slp_a1 c:slp_b c:slp_a c:slp_root");
	tree.a.suspend_ret = 0;

	/* A pending wakeup makes the phase fail with -EBUSY before any device is touched. */
	log_reset();
	pm_system_wakeup();
	KTEST_EXPECT_EQ(t, dpm_suspend_start(PMSG_SUSPEND), -EBUSY);
	dpm_resume_end(PMSG_RESUME);
	pm_wakeup_clear();
	expect_log(t, __LINE__, "p:slp_root p:slp_a p:slp_b p:slp_a1 c:slp_a1 c:slp_b c:slp_a c:slp_root");

	/*
	 * A direct-complete device given up on because of the pending wakeup
	 * still reaches the suspended list; its resume must leave runtime PM as
	 * it was (disabled once), not enable it.
	 */
	log_reset();
	tree.a1.prepare_ret = 1;
	int depth = tree.a1.dev.power.disable_depth;
	pm_system_wakeup();
	KTEST_EXPECT_EQ(t, dpm_suspend_start(PMSG_SUSPEND), -EBUSY);
	dpm_resume_end(PMSG_RESUME);
	pm_wakeup_clear();
	KTEST_EXPECT_EQ(t, tree.a1.dev.power.disable_depth, depth);
	KTEST_EXPECT(t, !tree.a1.dev.power.direct_complete);
	tree.a1.prepare_ret = 0;

	tree.del();
}

}  // namespace

KTEST_SUITE(pm_qos, KTEST_CASE(qos_requests), KTEST_CASE(qos_flags_readers));
KTEST_SUITE(pm_wakeup, KTEST_CASE(wakeup_counts), KTEST_CASE(device_wakeup), KTEST_CASE(syscore_order));
KTEST_SUITE(pm_sysfs, KTEST_CASE(power_files));
KTEST_SUITE(pm_sleep, KTEST_CASE(sleep_phases));
