/*
 * Generic PM domains and PM clocks on devices and domains of the test's
 * own: a domain goes off with its last member's runtime suspend and on
 * before a member resumes, masters power on before their subdomains and are
 * released when one fails, QoS flags and the always-on governor keep a
 * domain on, the QoS governor's choice of state, member and subdomain
 * bookkeeping and its errors, the noirq system-sleep path, the summary
 * file; PM clock lists enabled and disabled across runtime suspend and
 * resume (through a domain that manages its members' clocks), entries in
 * error, the bus notifier that equips a bus's new devices, and the PM
 * subsystem data's reference count.
 */
#include <varno/ktest.h>
#include <varno/pm_domain.h>
#include <varno/pm_clock.h>
#include <varno/pm_runtime.h>
#include <varno/pm_qos.h>
#include <varno/device.h>
#include <varno/clk.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/kthread.h>
#include <varno/sched/affinity.h>
#include <varno/errno.h>
#include <varno/mutex.h>
#include <varno/sched.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/workqueue.h>
#include "ktest_debugfs.h"
#include <varno/clk-provider.h>
#include <varno/clkdev.h>
#include "../../drivers/clk/clk.h" /* the counts of the test clocks */

#define ASSERT_EQ(t, a, b) KTEST_ASSERT(t, (a) == (b))

namespace {

/* ---- the record of callbacks, in order ---- */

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

/* ---- domains whose callbacks log and answer what the test sets ---- */

struct test_pd {
	struct generic_pm_domain pd;
	int on_ret;
	int off_ret;
	int on_calls;
	int off_calls;
};

struct test_pd *to_tpd(struct generic_pm_domain *pd)
{
	return container_of(pd, struct test_pd, pd);
}

int tpd_power_on(struct generic_pm_domain *pd)
{
	struct test_pd *t = to_tpd(pd);

	t->on_calls++;
	log_event(t->on_ret ? "ONFAIL" : "ON", pd->name);
	return t->on_ret;
}

int tpd_power_off(struct generic_pm_domain *pd)
{
	struct test_pd *t = to_tpd(pd);

	t->off_calls++;
	log_event(t->off_ret ? "OFFFAIL" : "OFF", pd->name);
	return t->off_ret;
}

void tpd_init(struct test_pd *t, const char *name, struct dev_power_governor *gov, bool is_off,
	      unsigned int flags = 0)
{
	memset(t, 0, sizeof(*t));
	t->pd.name = name;
	t->pd.power_on = tpd_power_on;
	t->pd.power_off = tpd_power_off;
	t->pd.flags = flags;
	pm_genpd_init(&t->pd, gov, is_off);
}

/* ---- member devices ---- */

struct fake {
	struct device dev;
	int suspend_ret;
	int resume_ret;
};

int fake_runtime_suspend(struct device *dev)
{
	log_event("S", dev_name(dev));
	return container_of(dev, struct fake, dev)->suspend_ret;
}

int fake_runtime_resume(struct device *dev)
{
	log_event("R", dev_name(dev));
	return container_of(dev, struct fake, dev)->resume_ret;
}

int fake_runtime_idle(struct device *dev)
{
	return -EBUSY; /* the test suspends by itself */
}

const struct dev_pm_ops fake_pm_ops = {
	.runtime_suspend = fake_runtime_suspend,
	.runtime_resume = fake_runtime_resume,
	.runtime_idle = fake_runtime_idle,
};

const struct device_type fake_type = {
	.name = "pd_fake",
	.pm = &fake_pm_ops,
};

void fake_release(struct device *dev) {}

/* An initialised (not registered) device with runtime PM enabled, suspended. */
void fake_init(struct fake *f, const char *name)
{
	memset(f, 0, sizeof(*f));
	device_initialize(&f->dev);
	f->dev.type = &fake_type;
	f->dev.release = fake_release;
	dev_set_name(&f->dev, "%s", name);
	pm_runtime_enable(&f->dev);
}

void fake_done(struct fake *f)
{
	pm_runtime_disable(&f->dev);
	put_device(&f->dev);
}

void flush_pm(void)
{
	flush_workqueue(pm_wq);
}

int rpm_resume(struct fake *f)
{
	int ret = pm_runtime_get_sync(&f->dev);

	pm_runtime_put_noidle(&f->dev);
	flush_pm();
	return ret;
}

int rpm_suspend(struct fake *f)
{
	return pm_runtime_suspend(&f->dev);
}

/* Clears a latched runtime error and leaves the device suspended. */
void rpm_reset(struct fake *f)
{
	pm_runtime_disable(&f->dev);
	pm_runtime_set_suspended(&f->dev);
	pm_runtime_enable(&f->dev);
}

bool usable(void)
{
	return scheduler_running && current != &init_task && pm_wq;
}

bool is_on(struct test_pd *t)
{
	return t->pd.status == GPD_STATE_ACTIVE;
}

/* ---- cases ---- */

/* Two members: the first suspend leaves the domain on, the second switches it off; a resume switches it on first. */
void last_member_powers_off(struct ktest *t)
{
	static struct test_pd pd;
	static struct fake a, b;
	static struct dev_pm_qos_request req;

	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	tpd_init(&pd, "kt_pd", nullptr, false);
	fake_init(&a, "pd_a");
	fake_init(&b, "pd_b");
	ASSERT_EQ(t, pm_genpd_add_device(&pd.pd, &a.dev), 0);
	ASSERT_EQ(t, pm_genpd_add_device(&pd.pd, &b.dev), 0);
	KTEST_EXPECT(t, a.dev.pm_domain == &pd.pd.domain);
	KTEST_EXPECT_EQ(t, pd.pd.device_count, 2u);

	KTEST_EXPECT_EQ(t, rpm_resume(&a), 0);
	KTEST_EXPECT_EQ(t, rpm_resume(&b), 0);
	log_reset();
	KTEST_EXPECT_EQ(t, rpm_suspend(&a), 0);
	KTEST_EXPECT(t, is_on(&pd));
	KTEST_EXPECT_EQ(t, rpm_suspend(&b), 0);
	KTEST_EXPECT(t, !is_on(&pd));
	KTEST_EXPECT_STREQ(t, event_log, "S:pd_a S:pd_b OFF:kt_pd");

	log_reset();
	KTEST_EXPECT_EQ(t, rpm_resume(&a), 0);
	KTEST_EXPECT(t, is_on(&pd));
	KTEST_EXPECT_STREQ(t, event_log, "ON:kt_pd R:pd_a");

	/* The queued power-off never switches off under a member that is not suspended. */
	queue_work(pm_wq, &pd.pd.power_off_work);
	flush_pm();
	KTEST_EXPECT(t, is_on(&pd));

	/* A member with the no-power-off flag keeps its domain on. */
	KTEST_ASSERT(t, dev_pm_qos_add_request(&a.dev, &req, DEV_PM_QOS_FLAGS, PM_QOS_FLAG_NO_POWER_OFF) >= 0);
	KTEST_EXPECT_EQ(t, rpm_suspend(&a), 0);
	KTEST_EXPECT(t, is_on(&pd));
	dev_pm_qos_remove_request(&req);
	queue_work(pm_wq, &pd.pd.power_off_work);
	flush_pm();
	KTEST_EXPECT(t, !is_on(&pd));

	/* A failing power-off leaves the domain on; a failing power-on leaves it off and the member suspended. */
	KTEST_EXPECT_EQ(t, rpm_resume(&a), 0);
	pd.off_ret = -EIO;
	KTEST_EXPECT_EQ(t, rpm_suspend(&a), 0);
	KTEST_EXPECT(t, is_on(&pd));
	pd.off_ret = 0;
	queue_work(pm_wq, &pd.pd.power_off_work);
	flush_pm();
	KTEST_EXPECT(t, !is_on(&pd));
	pd.on_ret = -EIO;
	log_reset();
	KTEST_EXPECT_EQ(t, rpm_resume(&a), -EIO);
	KTEST_EXPECT(t, !is_on(&pd));
	KTEST_EXPECT_STREQ(t, event_log, "ONFAIL:kt_pd");
	pd.on_ret = 0;
	rpm_reset(&a);

	/* Members leave; the domain can go then, not before. */
	KTEST_EXPECT_EQ(t, pm_genpd_remove(&pd.pd), -EBUSY);
	KTEST_EXPECT_EQ(t, pm_genpd_remove_device(&pd.pd, &a.dev), 0);
	KTEST_EXPECT_EQ(t, pm_genpd_remove_device(&pd.pd, &a.dev), -EINVAL);
	KTEST_EXPECT(t, a.dev.pm_domain == nullptr);
	KTEST_EXPECT(t, a.dev.power.subsys_data == nullptr);
	KTEST_EXPECT_EQ(t, pm_genpd_remove_device(&pd.pd, &b.dev), 0);
	KTEST_EXPECT_EQ(t, pm_genpd_remove(&pd.pd), 0);
	fake_done(&a);
	fake_done(&b);
}

/* A subdomain with two masters: masters on first and counted; a failing master releases the others. */
void subdomain_order(struct ktest *t)
{
	static struct test_pd ma, mb, sub;
	static struct fake d;

	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	tpd_init(&ma, "kt_ma", nullptr, true);
	tpd_init(&mb, "kt_mb", nullptr, true);
	tpd_init(&sub, "kt_sub", nullptr, true);
	fake_init(&d, "pd_d");

	struct {
		const char *name;
		struct generic_pm_domain *master, *subdomain;
		int want;
	} links[] = {
		{ "a over sub", &ma.pd, &sub.pd, 0 },
		{ "b over sub", &mb.pd, &sub.pd, 0 },
		{ "again", &ma.pd, &sub.pd, -EINVAL },
		{ "itself", &ma.pd, &ma.pd, -EINVAL },
		{ "none", nullptr, &sub.pd, -EINVAL },
	};
	for (auto &c : links)
		KTEST_CASE_EQ(t, c.name, pm_genpd_add_subdomain(c.master, c.subdomain), c.want);
	ASSERT_EQ(t, pm_genpd_add_device(&sub.pd, &d.dev), 0);

	/* One master fails to come on: the one already on is released and gets a power-off attempt. */
	mb.on_ret = -EIO;
	log_reset();
	KTEST_EXPECT_EQ(t, rpm_resume(&d), -EIO);
	KTEST_EXPECT_EQ(t, atomic_read(&ma.pd.sd_count), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&mb.pd.sd_count), 0);
	KTEST_EXPECT(t, !is_on(&ma) && !is_on(&mb) && !is_on(&sub));
	KTEST_EXPECT_STREQ(t, event_log, "ON:kt_ma ONFAIL:kt_mb OFF:kt_ma");
	mb.on_ret = 0;
	rpm_reset(&d);

	log_reset();
	KTEST_EXPECT_EQ(t, rpm_resume(&d), 0);
	KTEST_EXPECT_STREQ(t, event_log, "ON:kt_ma ON:kt_mb ON:kt_sub R:pd_d");
	KTEST_EXPECT_EQ(t, atomic_read(&ma.pd.sd_count), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&mb.pd.sd_count), 1);

	/* A master with a subdomain on refuses to go off; the subdomain's going off releases it. */
	queue_work(pm_wq, &ma.pd.power_off_work);
	flush_pm();
	KTEST_EXPECT(t, is_on(&ma));
	log_reset();
	KTEST_EXPECT_EQ(t, rpm_suspend(&d), 0);
	flush_pm();
	KTEST_EXPECT(t, !is_on(&sub) && !is_on(&ma) && !is_on(&mb));
	KTEST_EXPECT_EQ(t, atomic_read(&ma.pd.sd_count), 0);
	KTEST_EXPECT(t, !strncmp(event_log, "S:pd_d OFF:kt_sub", 17));

	/* A master that is off can't take a subdomain that is on. */
	static struct test_pd on_sub;
	tpd_init(&on_sub, "kt_on", nullptr, false);
	KTEST_EXPECT_EQ(t, pm_genpd_add_subdomain(&ma.pd, &on_sub.pd), -EINVAL);

	/* Unlinking: not while the subdomain has members; not a link that isn't there. */
	KTEST_EXPECT_EQ(t, pm_genpd_remove_subdomain(&ma.pd, &sub.pd), -EBUSY);
	KTEST_EXPECT_EQ(t, pm_genpd_remove(&ma.pd), -EBUSY);
	KTEST_EXPECT_EQ(t, pm_genpd_remove_device(&sub.pd, &d.dev), 0);
	KTEST_EXPECT_EQ(t, pm_genpd_remove_subdomain(&ma.pd, &sub.pd), 0);
	KTEST_EXPECT_EQ(t, pm_genpd_remove_subdomain(&ma.pd, &sub.pd), -EINVAL);
	KTEST_EXPECT_EQ(t, pm_genpd_remove_subdomain(&mb.pd, &sub.pd), 0);
	KTEST_EXPECT_EQ(t, pm_genpd_remove(&sub.pd), 0);
	KTEST_EXPECT_EQ(t, pm_genpd_remove(&ma.pd), 0);
	KTEST_EXPECT_EQ(t, pm_genpd_remove(&mb.pd), 0);
	KTEST_EXPECT_EQ(t, pm_genpd_remove(&on_sub.pd), 0);
	fake_done(&d);
}

/* The QoS governor's choice among three states, and the always-on governor. */
void governors(struct ktest *t)
{
	static struct test_pd pd, aon;
	static struct fake a, b, c;
	static struct dev_pm_qos_request req;

	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	memset(&pd, 0, sizeof(pd));
	pd.pd.name = "kt_gov";
	pd.pd.state_count = 3;
	pd.pd.states[0] = { 1000, 1000 };
	pd.pd.states[1] = { 10000, 10000 };
	pd.pd.states[2] = { 100000, 100000 };
	pm_genpd_init(&pd.pd, &simple_qos_governor, true);
	fake_init(&a, "pd_gov");
	ASSERT_EQ(t, pm_genpd_add_device(&pd.pd, &a.dev), 0);
	KTEST_ASSERT(t, dev_pm_qos_add_request(&a.dev, &req, DEV_PM_QOS_RESUME_LATENCY, 1000) >= 0);

	struct {
		const char *name;
		s32 limit_us;
		bool ok;
		unsigned int idx;
		s64 max_off_ns;
	} cases[] = {
		{ "no limit", 0, true, 2, -1 },
		{ "middle", 50, true, 1, 50000 - 10000 },
		{ "shallowest", 5, true, 0, 5000 - 1000 },
		{ "below every state", 1, false, 0, -1 },
	};
	for (auto &c : cases) {
		pd.pd.max_off_time_changed = false;
		dev_pm_qos_update_request(&req, c.limit_us);
		/* The member's QoS notifier marks the domain's answer stale. */
		KTEST_CASE_EQ(t, c.name, pd.pd.max_off_time_changed, true);
		KTEST_CASE_EQ(t, c.name, default_power_down_ok(&pd.pd.domain), c.ok);
		KTEST_CASE_EQ(t, c.name, pd.pd.state_idx, c.idx);
		KTEST_CASE_EQ(t, c.name, pd.pd.max_off_time_ns, c.max_off_ns);
		/* Unchanged inputs: the cached answer. */
		KTEST_CASE_EQ(t, c.name, default_power_down_ok(&pd.pd.domain), c.ok);
	}

	/* The member side: a limit less the measured latencies; 0 means no constraint. */
	struct gpd_timing_data *td = &dev_gpd_data(&a.dev)->td;
	td->suspend_latency_ns = 2000;
	td->resume_latency_ns = 3000;
	struct {
		const char *name;
		s32 limit_us;
		bool ok;
		s64 effective;
	} members[] = {
		{ "no limit", 0, true, 0 },
		{ "room left", 10, true, 5000 },
		{ "exactly used up", 5, false, -1 },
		{ "overrun", 4, false, -1000 },
	};
	for (auto &c : members) {
		dev_pm_qos_update_request(&req, c.limit_us);
		KTEST_CASE_EQ(t, c.name, default_suspend_ok(&a.dev), c.ok);
		KTEST_CASE_EQ(t, c.name, td->effective_constraint_ns, c.effective);
	}
	dev_pm_qos_remove_request(&req);
	KTEST_EXPECT_EQ(t, pm_genpd_remove_device(&pd.pd, &a.dev), 0);
	KTEST_EXPECT_EQ(t, pm_genpd_remove(&pd.pd), 0);

	/* Always on: both members suspended, the domain stays on at run time. */
	tpd_init(&aon, "kt_aon", &pm_domain_always_on_gov, false);
	fake_init(&b, "pd_aon_b");
	fake_init(&c, "pd_aon_c");
	ASSERT_EQ(t, pm_genpd_add_device(&aon.pd, &b.dev), 0);
	ASSERT_EQ(t, pm_genpd_add_device(&aon.pd, &c.dev), 0);
	KTEST_EXPECT_EQ(t, rpm_resume(&b), 0);
	KTEST_EXPECT_EQ(t, rpm_resume(&c), 0);
	KTEST_EXPECT_EQ(t, rpm_suspend(&b), 0);
	KTEST_EXPECT_EQ(t, rpm_suspend(&c), 0);
	KTEST_EXPECT(t, is_on(&aon));
	KTEST_EXPECT_EQ(t, aon.off_calls, 0);
	KTEST_EXPECT_EQ(t, pm_genpd_remove_device(&aon.pd, &b.dev), 0);
	KTEST_EXPECT_EQ(t, pm_genpd_remove_device(&aon.pd, &c.dev), 0);
	KTEST_EXPECT_EQ(t, pm_genpd_remove(&aon.pd), 0);
	fake_done(&a);
	fake_done(&b);
	fake_done(&c);
}

/* State counts and indexes out of range at initialisation; argument errors. */
void init_and_errors(struct ktest *t)
{
	static struct test_pd pd;
	static struct test_pd other;
	static struct fake a;

	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	struct {
		const char *name;
		unsigned int count, idx;
		unsigned int want_count, want_idx;
	} cases[] = {
		{ "nine states", 9, 0, 8, 0 },
		{ "no states", 0, 0, 1, 0 },
		{ "index too deep", 2, 9, 2, 7 },
	};
	for (auto &c : cases) {
		memset(&pd, 0, sizeof(pd));
		pd.pd.name = "kt_init";
		pd.pd.state_count = c.count;
		pd.pd.state_idx = c.idx;
		pd.pd.states[0] = { 5, 5 };
		KTEST_CASE_EQ(t, c.name, pm_genpd_init(&pd.pd, nullptr, false), 0);
		KTEST_CASE_EQ(t, c.name, pd.pd.state_count, c.want_count);
		KTEST_CASE_EQ(t, c.name, pd.pd.state_idx, c.want_idx);
		if (c.count == 0)
			KTEST_CASE_EQ(t, c.name, pd.pd.states[0].power_off_latency_ns, 0);
		KTEST_CASE_EQ(t, c.name, pm_genpd_remove(&pd.pd), 0);
	}
	KTEST_EXPECT_EQ(t, pm_genpd_init(nullptr, nullptr, false), -EINVAL);
	KTEST_EXPECT_EQ(t, pm_genpd_remove(nullptr), -EINVAL);

	/* A device in one domain can't join another; a domain with a provider can't go. */
	tpd_init(&pd, "kt_one", nullptr, false);
	tpd_init(&other, "kt_two", nullptr, false);
	fake_init(&a, "pd_err");
	KTEST_EXPECT_EQ(t, pm_genpd_add_device(&pd.pd, nullptr), -EINVAL);
	ASSERT_EQ(t, pm_genpd_add_device(&pd.pd, &a.dev), 0);
	KTEST_EXPECT_EQ(t, pm_genpd_add_device(&other.pd, &a.dev), -EINVAL);
	KTEST_EXPECT(t, a.dev.pm_domain == &pd.pd.domain);
	KTEST_EXPECT_EQ(t, pm_genpd_remove_device(&other.pd, &a.dev), -EINVAL);
	KTEST_EXPECT_EQ(t, pd.pd.device_count, 1u);
	KTEST_EXPECT_EQ(t, pm_genpd_remove_device(&pd.pd, &a.dev), 0);
	other.pd.has_provider = true;
	KTEST_EXPECT_EQ(t, pm_genpd_remove(&other.pd), -EBUSY);
	other.pd.has_provider = false;
	KTEST_EXPECT_EQ(t, pm_genpd_remove(&other.pd), 0);
	KTEST_EXPECT_EQ(t, pm_genpd_remove(&pd.pd), 0);

	/* Operations on a device without a domain. */
	KTEST_EXPECT_EQ(t, genpd_runtime_suspend(&a.dev), -EINVAL);
	KTEST_EXPECT_EQ(t, pm_genpd_prepare(&a.dev), -EINVAL);
	fake_done(&a);
}

/* The system-sleep path: members added or removed during it are refused; the last noirq suspend switches off. */
void system_sleep(struct ktest *t)
{
	static struct test_pd master, pd;
	static struct fake a, b, late;

	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	tpd_init(&master, "kt_sm", nullptr, false);
	tpd_init(&pd, "kt_sleep", nullptr, false);
	pd.pd.state_count = 2;
	ASSERT_EQ(t, pm_genpd_add_subdomain(&master.pd, &pd.pd), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&master.pd.sd_count), 1);
	fake_init(&a, "pd_sa");
	fake_init(&b, "pd_sb");
	fake_init(&late, "pd_late");
	ASSERT_EQ(t, pm_genpd_add_device(&pd.pd, &a.dev), 0);
	ASSERT_EQ(t, pm_genpd_add_device(&pd.pd, &b.dev), 0);

	KTEST_EXPECT_EQ(t, pm_genpd_prepare(&a.dev), 0);
	KTEST_EXPECT_EQ(t, pm_genpd_prepare(&b.dev), 0);
	KTEST_EXPECT_EQ(t, pd.pd.prepared_count, 2u);
	KTEST_EXPECT_EQ(t, pm_genpd_add_device(&pd.pd, &late.dev), -EAGAIN);
	KTEST_EXPECT(t, late.dev.power.subsys_data == nullptr);
	KTEST_EXPECT_EQ(t, pm_genpd_remove_device(&pd.pd, &a.dev), -EAGAIN);

	log_reset();
	KTEST_EXPECT_EQ(t, pm_genpd_suspend_noirq(&a.dev), 0);
	KTEST_EXPECT(t, is_on(&pd));
	KTEST_EXPECT_EQ(t, pm_genpd_suspend_noirq(&b.dev), 0);
	KTEST_EXPECT(t, !is_on(&pd) && !is_on(&master));
	KTEST_EXPECT_EQ(t, pd.pd.state_idx, 1u); /* the deepest state */
	KTEST_EXPECT_STREQ(t, event_log, "OFF:kt_sleep OFF:kt_sm");

	log_reset();
	KTEST_EXPECT_EQ(t, pm_genpd_resume_noirq(&a.dev), 0);
	KTEST_EXPECT(t, is_on(&pd) && is_on(&master));
	KTEST_EXPECT_EQ(t, atomic_read(&master.pd.sd_count), 1);
	KTEST_EXPECT_EQ(t, pm_genpd_resume_noirq(&b.dev), 0);
	KTEST_EXPECT_STREQ(t, event_log, "ON:kt_sm ON:kt_sleep");
	pm_genpd_complete(&a.dev);
	pm_genpd_complete(&b.dev);
	KTEST_EXPECT_EQ(t, pd.pd.prepared_count, 0u);
	/* The last complete queues a power-off: both members are suspended at run time. */
	flush_pm();
	flush_pm(); /* and the master's attempt it queued */
	KTEST_EXPECT(t, !is_on(&pd));

	/* The system-core switch of a device that stays on until then. */
	KTEST_EXPECT_EQ(t, rpm_resume(&a), 0);
	KTEST_EXPECT(t, is_on(&pd));
	pd.pd.suspended_count = 1; /* b is already off in the system-sleep sense */
	pm_genpd_syscore_poweroff(&a.dev);
	KTEST_EXPECT(t, !is_on(&pd));
	pm_genpd_syscore_poweron(&a.dev);
	KTEST_EXPECT(t, is_on(&pd));
	KTEST_EXPECT_EQ(t, pd.pd.suspended_count, 1u);
	KTEST_EXPECT_EQ(t, rpm_suspend(&a), 0);

	KTEST_EXPECT_EQ(t, pm_genpd_remove_device(&pd.pd, &a.dev), 0);
	KTEST_EXPECT_EQ(t, pm_genpd_remove_device(&pd.pd, &b.dev), 0);
	KTEST_EXPECT_EQ(t, pm_genpd_remove_subdomain(&master.pd, &pd.pd), 0);
	KTEST_EXPECT_EQ(t, pm_genpd_remove(&pd.pd), 0);
	KTEST_EXPECT_EQ(t, pm_genpd_remove(&master.pd), 0);
	fake_done(&a);
	fake_done(&b);
	fake_done(&late);
}

/*
 * Members of one domain whose noirq callbacks run at once (asynchronous
 * devices suspend and resume in parallel): each cycle the suite's thread
 * and three bound threads release together and take two members each
 * through suspend_noirq, then through resume_noirq. Every cycle must end
 * with the domain and its master switched off exactly once and back on
 * exactly once, and the counts where they started.
 */
constexpr int ASYNC_MEMBERS = 8, ASYNC_THREADS = 4, ASYNC_CYCLES = 300;

struct async_sleep {
	struct fake members[ASYNC_MEMBERS];
	atomic_t gen; /* odd: suspend, even: resume; ASYNC_CYCLES * 2 + 1 stops the workers */
	atomic_t done;
	atomic_t failed;
};

void async_share(struct async_sleep *as, int who, bool suspend)
{
	for (int i = who; i < ASYNC_MEMBERS; i += ASYNC_THREADS) {
		struct device *dev = &as->members[i].dev;
		if ((suspend ? pm_genpd_suspend_noirq(dev) : pm_genpd_resume_noirq(dev)) != 0)
			atomic_inc(&as->failed);
	}
}

struct async_worker {
	struct async_sleep *as;
	int who;

	static int run(void *data)
	{
		struct async_worker *w = static_cast<struct async_worker *>(data);
		int seen = 0;

		for (;;) {
			int gen;
			while ((gen = atomic_read(&w->as->gen)) == seen)
				cpu_relax();
			smp_rmb();
			seen = gen;
			if (gen > ASYNC_CYCLES * 2)
				break;
			async_share(w->as, w->who, gen & 1);
			atomic_inc(&w->as->done);
		}
		while (!kthread_should_stop())
			schedule_timeout_interruptible(1);
		return 0;
	}
};

void async_members(struct ktest *t)
{
	static struct test_pd master, pd;
	static struct async_sleep as;
	static struct async_worker workers[ASYNC_THREADS];
	struct task_struct *tasks[ASYNC_THREADS] = {};

	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	if (num_online_cpus() < ASYNC_THREADS)
		KTEST_SKIP(t, "needs four processors");
	tpd_init(&master, "kt_am", nullptr, false);
	tpd_init(&pd, "kt_async", nullptr, false);
	ASSERT_EQ(t, pm_genpd_add_subdomain(&master.pd, &pd.pd), 0);
	memset(&as, 0, sizeof(as));
	for (int i = 0; i < ASYNC_MEMBERS; i++) {
		char name[16];
		snprintf(name, sizeof(name), "pd_async%d", i);
		fake_init(&as.members[i], name);
		ASSERT_EQ(t, pm_genpd_add_device(&pd.pd, &as.members[i].dev), 0);
	}
	for (int i = 0; i < ASYNC_MEMBERS; i++)
		KTEST_EXPECT_EQ(t, pm_genpd_prepare(&as.members[i].dev), 0);

	/* This thread on one processor, each worker on another. */
	static struct cpumask allowed;
	cpumask_copy(&allowed, &current->cpus_allowed);
	const unsigned int here = raw_smp_processor_id();
	KTEST_ASSERT(t, set_cpus_allowed_ptr(current, cpumask_of(here)) == 0);
	unsigned int cpu = here;
	for (int w = 1; w < ASYNC_THREADS; w++) {
		workers[w] = { &as, w };
		tasks[w] = kthread_create(async_worker::run, &workers[w], "pd-async/%d", w);
		KTEST_ASSERT(t, !IS_ERR(tasks[w]));
		cpu = cpumask_next(cpu, cpu_online_mask);
		if (cpu >= nr_cpu_ids)
			cpu = cpumask_first(cpu_online_mask);
		kthread_bind(tasks[w], cpu);
		wake_up_process(tasks[w]);
	}

	int bad_cycles = 0;
	for (int cycle = 0; cycle < ASYNC_CYCLES; cycle++) {
		const int off_calls = pd.off_calls, on_calls = pd.on_calls;
		const int master_off = master.off_calls, master_on = master.on_calls;
		bool bad = false;

		for (int phase = 1; phase <= 2; phase++) {
			atomic_set(&as.done, 0);
			smp_mb();
			atomic_set(&as.gen, cycle * 2 + phase);
			async_share(&as, 0, phase == 1);
			while (atomic_read(&as.done) != ASYNC_THREADS - 1)
				cpu_relax();
			if (phase == 1)
				bad |= is_on(&pd) || is_on(&master) || pd.pd.suspended_count != ASYNC_MEMBERS;
		}
		bad |= !is_on(&pd) || !is_on(&master) || pd.pd.suspended_count != 0 ||
		       atomic_read(&master.pd.sd_count) != 1;
		bad |= pd.off_calls != off_calls + 1 || pd.on_calls != on_calls + 1 ||
		       master.off_calls != master_off + 1 || master.on_calls != master_on + 1;
		if (bad) {
			if (bad_cycles < 3)
				printk("pm_domain: cycle %d: on %d/%d count %u sd %d calls off %d/%d on %d/%d master %d/%d %d/%d\n",
				       cycle, is_on(&pd), is_on(&master), pd.pd.suspended_count,
				       atomic_read(&master.pd.sd_count), pd.off_calls - off_calls, 1, pd.on_calls - on_calls, 1,
				       master.off_calls - master_off, 1, master.on_calls - master_on, 1);
			bad_cycles++;
			/* Back to the starting state for the next cycle. */
			pd.pd.suspended_count = 0;
			atomic_set(&master.pd.sd_count, 1);
			pd.pd.status = master.pd.status = GPD_STATE_ACTIVE;
		}
	}
	atomic_set(&as.gen, ASYNC_CYCLES * 2 + 1);
	for (int w = 1; w < ASYNC_THREADS; w++)
		kthread_stop(tasks[w]);
	set_cpus_allowed_ptr(current, &allowed);
	KTEST_EXPECT_EQ(t, bad_cycles, 0);
	KTEST_EXPECT_EQ(t, atomic_read(&as.failed), 0);

	for (int i = 0; i < ASYNC_MEMBERS; i++)
		pm_genpd_complete(&as.members[i].dev);
	flush_pm();
	flush_pm();
	for (int i = 0; i < ASYNC_MEMBERS; i++) {
		KTEST_EXPECT_EQ(t, pm_genpd_remove_device(&pd.pd, &as.members[i].dev), 0);
		fake_done(&as.members[i]);
	}
	KTEST_EXPECT_EQ(t, pm_genpd_remove_subdomain(&master.pd, &pd.pd), 0);
	KTEST_EXPECT_EQ(t, pm_genpd_remove(&pd.pd), 0);
	KTEST_EXPECT_EQ(t, pm_genpd_remove(&master.pd), 0);
}

/* The debugfs summary lists a domain that is off in its second state as off-1, with its subdomains and members. */
void summary_file(struct ktest *t)
{
	static struct test_pd master, pd;
	static struct fake a;
	static char buf[4096];

	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	tpd_init(&master, "kt_sum_master", nullptr, false);
	memset(&pd, 0, sizeof(pd));
	pd.pd.name = "kt_sum";
	pd.pd.state_count = 2;
	pd.pd.state_idx = 1;
	pm_genpd_init(&pd.pd, nullptr, true);
	ASSERT_EQ(t, pm_genpd_add_subdomain(&master.pd, &pd.pd), 0);
	fake_init(&a, "pd_sum");
	ASSERT_EQ(t, pm_genpd_add_device(&pd.pd, &a.dev), 0);

	KTEST_ASSERT(t, ktest_debugfs::read_all("pm_genpd/pm_genpd_summary", buf, sizeof(buf)) > 0);
	static const char header[] = "domain                          status          slaves\n"
				     "    /device                                             runtime status\n"
				     "----------------------------------------------------------------------\n";
	KTEST_EXPECT(t, !strncmp(buf, header, sizeof(header) - 1));
	/* Name in 30 columns, status in 15, then the subdomains; members on lines of their own. */
	KTEST_EXPECT(t, strstr(buf, "kt_sum                          off-1           \n"
				    "    /pd_sum                                             suspended\n") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "kt_sum_master                   on              kt_sum\n") != nullptr);

	KTEST_EXPECT_EQ(t, pm_genpd_remove_device(&pd.pd, &a.dev), 0);
	KTEST_EXPECT_EQ(t, pm_genpd_remove_subdomain(&master.pd, &pd.pd), 0);
	KTEST_EXPECT_EQ(t, pm_genpd_remove(&pd.pd), 0);
	KTEST_EXPECT_EQ(t, pm_genpd_remove(&master.pd), 0);
	fake_done(&a);
}

/* ---- PM clocks ---- */

struct test_clk {
	struct clk_hw hw;
	struct clk_lookup *lookup;
	int enable_ret;
};

int tclk_enable(struct clk_hw *hw)
{
	struct test_clk *c = container_of(hw, struct test_clk, hw);

	if (!c->enable_ret)
		log_event("E", clk_hw_get_name(hw));
	return c->enable_ret;
}

void tclk_disable(struct clk_hw *hw)
{
	log_event("D", clk_hw_get_name(hw));
}

const struct clk_ops tclk_ops = {
	.enable = tclk_enable,
	.disable = tclk_disable,
};

void tclk_register(struct test_clk *c, const char *name, const char *dev_id, const char *con_id)
{
	memset(c, 0, sizeof(*c));
	struct clk_init_data init = {};
	init.name = name;
	init.ops = &tclk_ops;
	c->hw.init = &init;
	if (clk_hw_register(nullptr, &c->hw) == 0)
		c->lookup = clkdev_hw_create(&c->hw, con_id, "%s", dev_id);
}

void tclk_unregister(struct test_clk *c)
{
	if (c->lookup)
		clkdev_drop(c->lookup);
	if (c->hw.core)
		clk_hw_unregister(&c->hw);
}

struct pm_clock_entry *nth_entry(struct device *dev, int n)
{
	struct pm_clock_entry *ce;

	list_for_each_entry(ce, &dev->power.subsys_data->clock_list, node)
		if (n-- == 0)
			return ce;
	return nullptr;
}

/* Clocks enabled in order of addition on resume and disabled in reverse on suspend, through a clock-managing domain. */
void pm_clocks(struct ktest *t)
{
	static struct test_clk c1, c2, c3;
	static struct test_pd pd;
	static struct fake a;

	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	tclk_register(&c1, "kt_c1", "pd_clk", "bus");
	tclk_register(&c2, "kt_c2", "pd_clk", "core");
	fake_init(&a, "pd_clk");

	KTEST_EXPECT_EQ(t, pm_clk_add(&a.dev, "bus"), -EINVAL); /* no subsystem data yet */
	ASSERT_EQ(t, pm_clk_create(&a.dev), 0);
	KTEST_EXPECT_EQ(t, pm_clk_add(&a.dev, "bus"), 0);
	KTEST_EXPECT_EQ(t, pm_clk_add(&a.dev, "missing"), 0);
	KTEST_EXPECT_EQ(t, pm_clk_add(&a.dev, "core"), 0);
	/* The default clock (a look-up without connection name) would match any name: added last. */
	tclk_register(&c3, "kt_c3", "pd_clk", nullptr);
	KTEST_EXPECT_EQ(t, pm_clk_add(&a.dev, nullptr), 0);
	KTEST_EXPECT_EQ(t, pm_clk_add_clk(&a.dev, static_cast<struct clk *>(ERR_PTR(-EIO))), -ENOENT);
	KTEST_EXPECT_EQ(t, nth_entry(&a.dev, 0)->status, PCE_STATUS_ACQUIRED);
	KTEST_EXPECT_EQ(t, nth_entry(&a.dev, 1)->status, PCE_STATUS_ERROR);
	KTEST_EXPECT_EQ(t, c1.hw.core->prepare_count, 1u);
	KTEST_EXPECT(t, nth_entry(&a.dev, 3)->clk && nth_entry(&a.dev, 3)->clk->core == c3.hw.core);
	KTEST_EXPECT_EQ(t, of_pm_clk_add_clk(&a.dev, "x"), -EINVAL);

	/* The domain manages its members' clocks: stop and start are the clock suspend and resume. */
	tpd_init(&pd, "kt_clkpd", nullptr, true, GENPD_FLAG_PM_CLK);
	KTEST_EXPECT(t, pd.pd.dev_ops.stop == pm_clk_suspend && pd.pd.dev_ops.start == pm_clk_resume);
	ASSERT_EQ(t, pm_genpd_add_device(&pd.pd, &a.dev), 0);
	KTEST_EXPECT_EQ(t, a.dev.power.subsys_data->refcount, 2u);

	log_reset();
	KTEST_EXPECT_EQ(t, rpm_resume(&a), 0);
	KTEST_EXPECT_STREQ(t, event_log, "ON:kt_clkpd E:kt_c1 E:kt_c2 E:kt_c3 R:pd_clk");
	KTEST_EXPECT_EQ(t, nth_entry(&a.dev, 0)->status, PCE_STATUS_ENABLED);
	KTEST_EXPECT_EQ(t, nth_entry(&a.dev, 1)->status, PCE_STATUS_ERROR);
	KTEST_EXPECT_EQ(t, c2.hw.core->enable_count, 1u);

	log_reset();
	KTEST_EXPECT_EQ(t, rpm_suspend(&a), 0);
	KTEST_EXPECT_STREQ(t, event_log, "S:pd_clk D:kt_c3 D:kt_c2 D:kt_c1 OFF:kt_clkpd");
	KTEST_EXPECT_EQ(t, c2.hw.core->enable_count, 0u);
	KTEST_EXPECT_EQ(t, nth_entry(&a.dev, 0)->status, PCE_STATUS_ACQUIRED);

	/* A clock that fails to enable is logged; the resume still succeeds and the others run. */
	c2.enable_ret = -EIO;
	log_reset();
	KTEST_EXPECT_EQ(t, rpm_resume(&a), 0);
	KTEST_EXPECT_STREQ(t, event_log, "ON:kt_clkpd E:kt_c1 E:kt_c3 R:pd_clk");
	KTEST_EXPECT_EQ(t, nth_entry(&a.dev, 2)->status, PCE_STATUS_ACQUIRED);
	c2.enable_ret = 0;
	KTEST_EXPECT_EQ(t, rpm_suspend(&a), 0);
	KTEST_EXPECT_EQ(t, c1.hw.core->enable_count, 0u);
	KTEST_EXPECT_EQ(t, pm_genpd_remove_device(&pd.pd, &a.dev), 0);
	KTEST_EXPECT_EQ(t, pm_genpd_remove(&pd.pd), 0);

	/* The bus-type callbacks: the clocks around the driver's (here: no driver) callback. */
	log_reset();
	KTEST_EXPECT_EQ(t, pm_clk_runtime_resume(&a.dev), 0);
	KTEST_EXPECT_EQ(t, pm_clk_runtime_suspend(&a.dev), 0);
	KTEST_EXPECT_STREQ(t, event_log, "E:kt_c1 E:kt_c2 E:kt_c3 D:kt_c3 D:kt_c2 D:kt_c1");

	/* Removing by name (the entry in error too), by clock; destroy releases the rest. */
	pm_clk_remove(&a.dev, "missing");
	KTEST_EXPECT_EQ(t, nth_entry(&a.dev, 1)->status, PCE_STATUS_ACQUIRED);
	pm_clk_remove_clk(&a.dev, nth_entry(&a.dev, 0)->clk);
	KTEST_EXPECT_EQ(t, c1.hw.core->prepare_count, 0u);
	KTEST_EXPECT(t, nth_entry(&a.dev, 2) == nullptr);
	pm_clk_resume(&a.dev);
	pm_clk_destroy(&a.dev);
	KTEST_EXPECT(t, a.dev.power.subsys_data == nullptr);
	KTEST_EXPECT_EQ(t, c2.hw.core->enable_count, 0u);
	KTEST_EXPECT_EQ(t, c2.hw.core->prepare_count, 0u);
	KTEST_EXPECT_EQ(t, c3.hw.core->prepare_count, 0u);

	/* The subsystem data: two gets and one put keep it, the second put frees it. */
	ASSERT_EQ(t, dev_pm_get_subsys_data(&a.dev), 0);
	ASSERT_EQ(t, dev_pm_get_subsys_data(&a.dev), 0);
	dev_pm_put_subsys_data(&a.dev);
	KTEST_EXPECT(t, a.dev.power.subsys_data != nullptr);
	dev_pm_put_subsys_data(&a.dev);
	KTEST_EXPECT(t, a.dev.power.subsys_data == nullptr);

	tclk_unregister(&c1);
	tclk_unregister(&c2);
	tclk_unregister(&c3);
	fake_done(&a);
}

/* The bus notifier: every device added to the bus gets the PM domain and its named clocks; removal takes them. */
struct bus_type pmclk_bus = {
	.name = "kt_pmclk",
};

struct dev_pm_domain pmclk_domain;

const char *const pmclk_con_ids[] = { "bus", "core", nullptr };

struct pm_clk_notifier_block pmclk_nb = {
	.pm_domain = &pmclk_domain,
	.con_ids = pmclk_con_ids,
};

void pm_clock_notifier(struct ktest *t)
{
	static struct test_clk c1, c2;
	static struct fake a;

	if (!usable())
		KTEST_SKIP(t, "needs a task that may sleep");
	KTEST_ASSERT(t, bus_register(&pmclk_bus) == 0);
	pm_clk_add_notifier(&pmclk_bus, &pmclk_nb);
	pm_clk_add_notifier(nullptr, &pmclk_nb); /* nothing */
	tclk_register(&c1, "kt_n1", "pd_ncl", "bus");
	tclk_register(&c2, "kt_n2", "pd_ncl", "core");

	fake_init(&a, "pd_ncl");
	a.dev.bus = &pmclk_bus;
	KTEST_ASSERT(t, device_add(&a.dev) == 0);
	KTEST_EXPECT(t, a.dev.pm_domain == &pmclk_domain);
	KTEST_ASSERT(t, a.dev.power.subsys_data != nullptr);
	KTEST_EXPECT(t, nth_entry(&a.dev, 0) && nth_entry(&a.dev, 0)->clk->core == c1.hw.core);
	KTEST_EXPECT(t, nth_entry(&a.dev, 1) && nth_entry(&a.dev, 1)->clk->core == c2.hw.core);
	KTEST_EXPECT(t, nth_entry(&a.dev, 2) == nullptr);
	KTEST_EXPECT_EQ(t, c2.hw.core->prepare_count, 1u);

	device_del(&a.dev);
	KTEST_EXPECT(t, a.dev.pm_domain == nullptr);
	KTEST_EXPECT(t, a.dev.power.subsys_data == nullptr);
	KTEST_EXPECT_EQ(t, c1.hw.core->prepare_count, 0u);

	bus_unregister_notifier(&pmclk_bus, &pmclk_nb.nb);
	bus_unregister(&pmclk_bus);
	tclk_unregister(&c1);
	tclk_unregister(&c2);
	put_device(&a.dev);
}

} // namespace

KTEST_SUITE(pm_domain, KTEST_CASE(last_member_powers_off), KTEST_CASE(subdomain_order), KTEST_CASE(governors),
	    KTEST_CASE(init_and_errors), KTEST_CASE(system_sleep), KTEST_CASE(async_members), KTEST_CASE(summary_file),
	    KTEST_CASE(pm_clocks), KTEST_CASE(pm_clock_notifier));
