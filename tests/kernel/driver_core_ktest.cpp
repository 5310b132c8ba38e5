/*
 * The driver core on a bus of the test's own: matching and probe order,
 * failed probes and what they leave behind, deferred probing resolving in
 * dependency order, binding and unbinding through the bus's sysfs files,
 * asynchronous probing and the probe barrier, bus notifier events, bus
 * iterators and interfaces, classes with their interfaces, and binders that
 * race with a device's deletion, with unbinding, with a driver's
 * unregistration and with a platform device's override being rewritten.
 */
#include <varno/ktest.h>
#include <varno/device.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kdev_t.h>
#include <varno/kernel.h>
#include <varno/kthread.h>
#include <varno/jiffies.h>
#include <varno/kernfs.h>
#include <varno/platform_device.h>
#include <varno/completion.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/numa.h>
#include <varno/pm.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include "ktest_sysfs_files.h"

namespace {

/* ---- what happened, in order ---- */

DEFINE_MUTEX(log_mutex);
char event_log[512];

void log_event(const char *fmt, ...) __printf(1, 2);
void log_event(const char *fmt, ...)
{
	va_list args;
	MutexGuard guard(log_mutex);
	size_t len = strlen(event_log);
	va_start(args, fmt);
	vsnprintf(event_log + len, sizeof(event_log) - len, fmt, args);
	va_end(args);
}

void log_reset(void)
{
	MutexGuard guard(log_mutex);
	event_log[0] = '\0';
}

/* ---- the test bus ---- */

struct kdev {
	struct device dev;
	unsigned int match_mask;	/* bits of the drivers that match */
	struct kdev *needs;		/* probe defers until this one is bound */
	struct task_struct *probed_in;	/* the task that ran the successful probe */
	int match_ret;			/* when non-zero, what the bus's match answers */
	struct device_driver *bind_in_match; /* bound by the next match of another driver */
	struct completion *match_gate;	/* the bus's match waits for it */
};

struct kdrv {
	struct device_driver drv;
	unsigned int bit;
	int probe_ret;			/* what probe returns (0: bind) */
	bool leave_resource;		/* probe adds a managed resource before returning */
	unsigned int probe_delay_ms;
	struct device_driver *register_in_probe; /* registered while probing, before the answer */
};

struct kdev *to_kdev(struct device *dev) { return container_of(dev, struct kdev, dev); }
struct kdrv *to_kdrv(struct device_driver *drv) { return container_of(drv, struct kdrv, drv); }

int resources_released;

void count_release(struct device *, void *) { resources_released++; }

int kbus_match(struct device *dev, struct device_driver *drv)
{
	struct kdev *kv = to_kdev(dev);
	struct device_driver *first = kv->bind_in_match;

	/* Another binder gets there between a caller's look-up and its probe. */
	if (first && first != drv) {
		kv->bind_in_match = nullptr;
		device_lock(dev);
		driver_probe_device(first, dev);
		device_unlock(dev);
	}
	if (kv->match_gate)
		wait_for_completion(kv->match_gate);
	if (kv->match_ret)
		return kv->match_ret;
	return (kv->match_mask & to_kdrv(drv)->bit) != 0;
}

int kdrv_probe(struct device *dev)
{
	struct kdrv *kd = to_kdrv(dev->driver);
	struct kdev *kv = to_kdev(dev);

	if (kd->probe_delay_ms)
		msleep(kd->probe_delay_ms);
	bool ready = !kv->needs || device_is_bound(&kv->needs->dev);
	if (kd->register_in_probe && !kd->register_in_probe->p)
		WARN_ON(driver_register(kd->register_in_probe));
	if (!ready) {
		log_event("defer:%s ", dev_name(dev));
		return -EPROBE_DEFER;
	}
	log_event("probe:%s:%s ", kd->drv.name, dev_name(dev));
	if (kd->leave_resource) {
		void *res = devres_alloc_node(count_release, 16, GFP_KERNEL, NUMA_NO_NODE);
		if (res)
			devres_add(dev, res);
		dev_set_drvdata(dev, kv);
	}
	if (kd->probe_ret == 0)
		kv->probed_in = current;
	return kd->probe_ret;
}

int kdrv_remove(struct device *dev)
{
	log_event("remove:%s:%s ", dev->driver->name, dev_name(dev));
	return 0;
}

int kbus_probe(struct device *dev)
{
	log_event("busprobe:%s ", dev_name(dev));
	return 0;
}

int kbus_remove(struct device *dev)
{
	log_event("busremove:%s ", dev_name(dev));
	return 0;
}

struct bus_type kbus = {
	.name = "ktest_bus",
	.dev_name = nullptr,
	.dev_root = nullptr,
	.dev_attrs = nullptr,
	.bus_groups = nullptr,
	.dev_groups = nullptr,
	.drv_groups = nullptr,
	.match = kbus_match,
	.uevent = nullptr,
	.probe = nullptr,
	.remove = nullptr,
	.shutdown = nullptr,
	.online = nullptr,
	.offline = nullptr,
	.suspend = nullptr,
	.resume = nullptr,
	.pm = nullptr,
	.iommu_ops = nullptr,
	.p = nullptr,
	.lock_key = nullptr,
};

void kdev_release(struct device *dev) { kfree(to_kdev(dev)); }

/* A device of the test bus, initialised and named but not added; null on failure. */
struct kdev *kdev_new(const char *name, unsigned int match_mask, unsigned int id = 0)
{
	auto *kv = static_cast<struct kdev *>(kzalloc(sizeof(struct kdev), GFP_KERNEL));
	if (!kv)
		return nullptr;
	kv->match_mask = match_mask;
	kv->dev.bus = &kbus;
	kv->dev.id = id;
	kv->dev.release = kdev_release;
	device_initialize(&kv->dev);
	if (dev_set_name(&kv->dev, "%s", name)) {
		put_device(&kv->dev);
		return nullptr;
	}
	return kv;
}

/* Adds a device from kdev_new; on failure it is dropped and the result is null. */
struct kdev *kdev_register(struct kdev *kv)
{
	if (kv && device_add(&kv->dev)) {
		put_device(&kv->dev);
		return nullptr;
	}
	return kv;
}

struct kdev *kdev_add(const char *name, unsigned int match_mask, unsigned int id = 0)
{
	return kdev_register(kdev_new(name, match_mask, id));
}

void kdev_del(struct kdev *kv)
{
	if (kv)
		device_unregister(&kv->dev);
}

/* A driver of the test bus, unregistered when it goes out of scope. */
struct TestDriver {
	struct kdrv kd;
	int err;
	TestDriver(const char *name, unsigned int bit, int probe_ret = 0,
		   enum probe_type type = PROBE_DEFAULT_STRATEGY, bool suppress_bind = false,
		   bool register_now = true)
	{
		memset(&kd, 0, sizeof(kd));
		kd.drv.name = name;
		kd.drv.bus = &kbus;
		kd.drv.probe = kdrv_probe;
		kd.drv.remove = kdrv_remove;
		kd.drv.probe_type = type;
		kd.drv.suppress_bind_attrs = suppress_bind;
		kd.bit = bit;
		kd.probe_ret = probe_ret;
		err = register_now ? driver_register(&kd.drv) : 0;
	}
	~TestDriver()
	{
		if (kd.drv.p)
			driver_unregister(&kd.drv);
	}
	struct device_driver *drv() { return &kd.drv; }
};

/* The bus is registered by the first case that runs. */
bool kbus_ready(struct ktest *t)
{
	static int state; /* 0: not tried, 1: ready, -1: failed */
	if (!state)
		state = bus_register(&kbus) ? -1 : 1;
	if (state < 0)
		ktest_fail(t, __FILE__, __LINE__, "the test bus could not be registered");
	return state > 0;
}

bool bound_to(struct kdev *kv, struct TestDriver &d)
{
	return kv && kv->dev.driver == d.drv() && device_is_bound(&kv->dev);
}

/* One call made in a thread of its own, to race with this task's; done once it returned. */
struct OtherThread {
	void (*fn)(void *arg);
	void *arg;
	struct completion done;
	bool started;

	OtherThread(void (*f)(void *), void *a, const char *name) : fn(f), arg(a)
	{
		init_completion(&done);
		started = !IS_ERR(kthread_run(run, this, "%s", name));
	}
	static int run(void *data)
	{
		auto *o = static_cast<OtherThread *>(data);
		o->fn(o->arg);
		complete(&o->done);
		return 0;
	}
	void wait() { wait_for_completion(&done); }
	bool wait_for(unsigned long timeout) { return wait_for_completion_timeout(&done, timeout) != 0; }
};

/* ---- cases ---- */

/*
 * Drivers are tried in registration order; a rejecting (-ENODEV) or failing
 * (-ENOMEM) driver leaves the device for the next one, and only matching
 * drivers are asked at all.
 */
void probe_order(struct ktest *t)
{
	if (!kbus_ready(t))
		return;
	TestDriver no_match("kt_nomatch", 1);
	TestDriver rejects("kt_rejects", 2, -ENODEV);
	TestDriver fails("kt_fails", 4, -ENOMEM);
	TestDriver binds("kt_binds", 8);
	TestDriver late("kt_late", 16);
	KTEST_ASSERT(t, !no_match.err && !rejects.err && !fails.err && !binds.err && !late.err);

	log_reset();
	struct kdev *kv = kdev_add("kt_order0", 2 | 4 | 8 | 16);
	KTEST_ASSERT(t, kv);
	KTEST_EXPECT_STREQ(t, event_log, "probe:kt_rejects:kt_order0 probe:kt_fails:kt_order0 "
					 "probe:kt_binds:kt_order0 ");
	KTEST_EXPECT(t, bound_to(kv, binds));

	/* From the driver side: registering a driver binds the unbound devices it matches. */
	struct kdev *later = kdev_add("kt_order1", 32);
	KTEST_ASSERT(t, later);
	KTEST_EXPECT(t, !later->dev.driver);
	log_reset();
	{
		TestDriver second("kt_second", 32);
		KTEST_EXPECT(t, bound_to(later, second));
		KTEST_EXPECT_STREQ(t, event_log, "probe:kt_second:kt_order1 ");
	}
	/* Unregistering the driver unbound it. */
	KTEST_EXPECT(t, !later->dev.driver && !device_is_bound(&later->dev));
	KTEST_EXPECT_STREQ(t, event_log, "probe:kt_second:kt_order1 remove:kt_second:kt_order1 ");

	/* A device whose driver is already set is bound to it without a probe. */
	struct kdev *preset = kdev_new("kt_order2", 0);
	KTEST_ASSERT(t, preset);
	preset->dev.driver = binds.drv();
	log_reset();
	KTEST_ASSERT(t, kdev_register(preset));
	KTEST_EXPECT(t, bound_to(preset, binds));
	KTEST_EXPECT_STREQ(t, event_log, "");
	kdev_del(preset);

	/* The bus's probe and remove are called in preference to the driver's. */
	kbus.probe = kbus_probe;
	kbus.remove = kbus_remove;
	log_reset();
	struct kdev *by_bus = kdev_add("kt_order3", 8);
	KTEST_ASSERT(t, by_bus);
	KTEST_EXPECT(t, bound_to(by_bus, binds));
	device_release_driver(&by_bus->dev);
	KTEST_EXPECT_STREQ(t, event_log, "busprobe:kt_order3 busremove:kt_order3 ");
	kbus.probe = nullptr;
	kbus.remove = nullptr;
	kdev_del(by_bus);

	/* A second driver of the same name on the bus is refused and the first stays. */
	TestDriver dup("kt_binds", 64);
	KTEST_EXPECT_EQ(t, dup.err, -EBUSY);
	KTEST_EXPECT(t, driver_find("kt_binds", &kbus) == binds.drv());

	kdev_del(kv);
	kdev_del(later);
}

/* A built-in driver's module links: "module" in its directory, "<bus>:<driver>" in the module's. */
void module_links(struct ktest *t)
{
	if (!kbus_ready(t))
		return;
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	KTEST_ASSERT(t, ktest_sysfs::exists("module/printk"));
	{
		TestDriver drv("kt_modlink", 1, 0, PROBE_DEFAULT_STRATEGY, false, false);
		drv.kd.drv.mod_name = "printk";
		KTEST_ASSERT(t, driver_register(drv.drv()) == 0);
		KTEST_EXPECT(t, ktest_sysfs::exists("bus/ktest_bus/drivers/kt_modlink/module"));
		KTEST_EXPECT(t, ktest_sysfs::exists("module/printk/drivers/ktest_bus:kt_modlink"));
		/* The module link leads to the module's directory. */
		KTEST_EXPECT(t, ktest_sysfs::exists("bus/ktest_bus/drivers/kt_modlink/module/drivers"));
	}
	KTEST_EXPECT(t, !ktest_sysfs::exists("module/printk/drivers/ktest_bus:kt_modlink"));
	KTEST_EXPECT(t, !ktest_sysfs::exists("bus/ktest_bus/drivers/kt_modlink"));
}

/* A failed probe leaves no driver, no driver data, no managed resources and no links. */
void failed_probe_leaves_nothing(struct ktest *t)
{
	if (!kbus_ready(t))
		return;
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	TestDriver fails("kt_leaky", 1, -EIO);
	KTEST_ASSERT(t, !fails.err);
	fails.kd.leave_resource = true;

	resources_released = 0;
	struct kdev *kv = kdev_add("kt_leak0", 1);
	KTEST_ASSERT(t, kv);
	KTEST_EXPECT(t, !kv->dev.driver);
	KTEST_EXPECT(t, !dev_get_drvdata(&kv->dev));
	KTEST_EXPECT_EQ(t, resources_released, 1);
	KTEST_EXPECT(t, list_empty(&kv->dev.devres_head));
	KTEST_EXPECT(t, !ktest_sysfs::exists("bus/ktest_bus/devices/kt_leak0/driver"));
	KTEST_EXPECT(t, !ktest_sysfs::exists("bus/ktest_bus/drivers/kt_leaky/kt_leak0"));

	/* A successful binding keeps its resources until unbinding releases them. */
	fails.kd.probe_ret = 0;
	resources_released = 0;
	KTEST_EXPECT_EQ(t, device_attach(&kv->dev), 1);
	KTEST_EXPECT_EQ(t, resources_released, 0);
	KTEST_EXPECT(t, ktest_sysfs::exists("bus/ktest_bus/devices/kt_leak0/driver"));
	KTEST_EXPECT(t, ktest_sysfs::exists("bus/ktest_bus/drivers/kt_leaky/kt_leak0"));
	device_release_driver(&kv->dev);
	KTEST_EXPECT_EQ(t, resources_released, 1);
	KTEST_EXPECT(t, !dev_get_drvdata(&kv->dev));
	KTEST_EXPECT(t, !ktest_sysfs::exists("bus/ktest_bus/devices/kt_leak0/driver"));
	kdev_del(kv);
}

/*
 * Devices whose probe needs another device bound first wait on the
 * deferred list and are bound, in dependency order, as soon as what they
 * need binds: a chain added in the worst order still resolves.
 */
void deferred_probe_order(struct ktest *t)
{
	if (!kbus_ready(t))
		return;
	TestDriver drv("kt_defer", 1);
	KTEST_ASSERT(t, !drv.err);
	log_reset();

	/* a needs b, b needs c; added in the worst order: a, b, c. */
	struct kdev *a = kdev_new("kt_def_a", 1);
	struct kdev *b = kdev_new("kt_def_b", 1);
	struct kdev *c = kdev_new("kt_def_c", 1);
	KTEST_ASSERT(t, a && b && c);
	a->needs = b;
	b->needs = c;
	KTEST_ASSERT(t, kdev_register(a) && kdev_register(b));
	KTEST_EXPECT_STREQ(t, event_log, "defer:kt_def_a defer:kt_def_b ");
	KTEST_EXPECT(t, !a->dev.driver && !b->dev.driver);

	/* c binds, which retries the parked ones until all are bound. */
	KTEST_ASSERT(t, kdev_register(c));
	wait_for_device_probe();
	KTEST_EXPECT(t, bound_to(a, drv) && bound_to(b, drv) && bound_to(c, drv));
	const char *pc = strstr(event_log, "probe:kt_defer:kt_def_c");
	const char *pb = strstr(event_log, "probe:kt_defer:kt_def_b");
	const char *pa = strstr(event_log, "probe:kt_defer:kt_def_a");
	KTEST_EXPECT(t, pc && pb && pa && pc < pb && pb < pa);

	/* Unbinding what a device needs does not unbind it; a removed deferred device is forgotten. */
	struct kdev *d = kdev_new("kt_def_d", 1);
	KTEST_ASSERT(t, d);
	d->needs = d; /* never satisfied */
	KTEST_ASSERT(t, kdev_register(d));
	KTEST_EXPECT(t, !d->dev.driver);
	kdev_del(d);
	log_reset();
	/* A later bind retries the parked devices: d must not be among them. */
	device_release_driver(&a->dev);
	KTEST_EXPECT_EQ(t, device_attach(&a->dev), 1);
	wait_for_device_probe();
	KTEST_EXPECT(t, strstr(event_log, "kt_def_d") == nullptr);

	kdev_del(a);
	kdev_del(b);
	kdev_del(c);
}

/*
 * A probe that defers while the device it waits for binds (the trigger
 * came before this device was parked) is retried at once.
 */
void defer_during_bind(struct ktest *t)
{
	if (!kbus_ready(t))
		return;
	TestDriver needed("kt_needed", 2, 0, PROBE_DEFAULT_STRATEGY, false, false);
	TestDriver racer("kt_racer", 1);
	KTEST_ASSERT(t, !racer.err);
	racer.kd.register_in_probe = needed.drv();

	struct kdev *need = kdev_add("kt_race_need", 2);
	KTEST_ASSERT(t, need);
	KTEST_EXPECT(t, !need->dev.driver);
	struct kdev *p = kdev_new("kt_race_p", 1);
	KTEST_ASSERT(t, p);
	p->needs = need;
	log_reset();
	KTEST_ASSERT(t, kdev_register(p));
	wait_for_device_probe();
	KTEST_EXPECT(t, bound_to(need, needed));
	KTEST_EXPECT(t, bound_to(p, racer));
	KTEST_EXPECT_STREQ(t, event_log, "probe:kt_needed:kt_race_need defer:kt_race_p probe:kt_racer:kt_race_p ");
	kdev_del(p);
	kdev_del(need);
}

/* While probing is blocked every attach defers without calling a driver; unblocking binds them. */
void blocked_probing(struct ktest *t)
{
	if (!kbus_ready(t))
		return;
	TestDriver drv("kt_blocked", 1);
	KTEST_ASSERT(t, !drv.err);
	log_reset();

	device_block_probing();
	struct kdev *kv = kdev_add("kt_blk0", 1);
	KTEST_ASSERT(t, kv);
	KTEST_EXPECT(t, !kv->dev.driver);
	KTEST_EXPECT_STREQ(t, event_log, "");
	KTEST_EXPECT_EQ(t, driver_probe_done(), 0);
	device_unblock_probing();
	wait_for_device_probe();
	KTEST_EXPECT(t, bound_to(kv, drv));
	KTEST_EXPECT_STREQ(t, event_log, "probe:kt_blocked:kt_blk0 ");
	kdev_del(kv);
}

/* The bus's "bind", "unbind", "drivers_autoprobe" and "drivers_probe" files, written as user space would. */
void sysfs_bind_unbind(struct ktest *t)
{
	if (!kbus_ready(t))
		return;
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	using ktest_sysfs::write_at;
	TestDriver one("kt_one", 1);
	TestDriver two("kt_two", 2);
	TestDriver quiet("kt_quiet", 4, 0, PROBE_DEFAULT_STRATEGY, true);
	KTEST_ASSERT(t, !one.err && !two.err && !quiet.err);

	struct kdev *kv = kdev_add("kt_sysb0", 1 | 2);
	KTEST_ASSERT(t, kv);
	KTEST_EXPECT(t, bound_to(kv, one));
	KTEST_EXPECT(t, ktest_sysfs::exists("bus/ktest_bus/devices/kt_sysb0"));
	KTEST_EXPECT(t, ktest_sysfs::exists("bus/ktest_bus/drivers/kt_one/kt_sysb0"));

	static const struct {
		const char *file, *text;
		long want;
		int bound; /* afterwards: 0 none, 1 kt_one, 2 kt_two */
	} cases[] = {
		{ "bus/ktest_bus/drivers/kt_two/unbind", "kt_sysb0", -ENODEV, 1 },	/* bound to another */
		{ "bus/ktest_bus/drivers/kt_two/bind", "kt_sysb0", -ENODEV, 1 },	/* already bound */
		{ "bus/ktest_bus/drivers/kt_one/unbind", "kt_sysb0\n", 9, 0 },
		{ "bus/ktest_bus/drivers/kt_one/unbind", "kt_sysb0", -ENODEV, 0 },	/* not bound */
		{ "bus/ktest_bus/drivers/kt_two/bind", "no_such_dev", -ENODEV, 0 },
		{ "bus/ktest_bus/drivers/kt_two/bind", "kt_sysb0\n", 9, 2 },		/* one newline ignored */
		{ "bus/ktest_bus/drivers/kt_two/unbind", "kt_sysb0", 8, 0 },
		{ "bus/ktest_bus/drivers/kt_one/bind", "kt_sysb0", 8, 1 },
	};
	for (auto &c : cases) {
		KTEST_CASE_EQ(t, c.file, write_at(c.file, c.text, strlen(c.text)), c.want);
		struct device_driver *want = c.bound == 1 ? one.drv() : c.bound == 2 ? two.drv() : nullptr;
		KTEST_CASE_EQ(t, c.file, kv->dev.driver == want, true);
	}

	/* The bus's match decides: a driver it rejects cannot be bound by hand. */
	KTEST_EXPECT_EQ(t, write_at("bus/ktest_bus/drivers/kt_one/unbind", "kt_sysb0", 8), 8);
	kv->match_mask = 1;
	KTEST_EXPECT_EQ(t, write_at("bus/ktest_bus/drivers/kt_two/bind", "kt_sysb0", 8), -ENODEV);

	/* A driver asking for no bind files has none. */
	KTEST_EXPECT(t, ktest_sysfs::exists("bus/ktest_bus/drivers/kt_quiet"));
	KTEST_EXPECT(t, !ktest_sysfs::exists("bus/ktest_bus/drivers/kt_quiet/bind"));
	KTEST_EXPECT(t, !ktest_sysfs::exists("bus/ktest_bus/drivers/kt_quiet/unbind"));

	/* Without automatic probing a new device stays unbound until "drivers_probe" asks. */
	char buf[8];
	KTEST_EXPECT_EQ(t, write_at("bus/ktest_bus/drivers_autoprobe", "0", 1), 1);
	KTEST_EXPECT_EQ(t, ktest_sysfs::read_at("bus/ktest_bus/drivers_autoprobe", buf, sizeof(buf)), 2);
	KTEST_EXPECT_STREQ(t, buf, "0\n");
	struct kdev *manual = kdev_add("kt_sysb1", 2);
	KTEST_ASSERT(t, manual);
	KTEST_EXPECT(t, !manual->dev.driver);
	KTEST_EXPECT_EQ(t, write_at("bus/ktest_bus/drivers_probe", "kt_sysb1\n", 9), 9);
	KTEST_EXPECT(t, bound_to(manual, two));
	KTEST_EXPECT_EQ(t, write_at("bus/ktest_bus/drivers_probe", "nothing", 7), -ENODEV);
	KTEST_EXPECT_EQ(t, write_at("bus/ktest_bus/drivers_autoprobe", "1", 1), 1);
	KTEST_EXPECT_EQ(t, ktest_sysfs::read_at("bus/ktest_bus/drivers_autoprobe", buf, sizeof(buf)), 2);
	KTEST_EXPECT_STREQ(t, buf, "1\n");

	kdev_del(kv);
	kdev_del(manual);
	KTEST_EXPECT(t, !ktest_sysfs::exists("bus/ktest_bus/devices/kt_sysb0"));
}

/* An asynchronous driver probes in another task; the probe barrier waits for it. */
void async_probe(struct ktest *t)
{
	if (!kbus_ready(t))
		return;
	TestDriver drv("kt_async", 1, 0, PROBE_PREFER_ASYNCHRONOUS);
	KTEST_ASSERT(t, !drv.err);
	drv.kd.probe_delay_ms = 50;

	struct kdev *kv = kdev_add("kt_async0", 1);
	KTEST_ASSERT(t, kv);
	wait_for_device_probe();
	KTEST_EXPECT(t, bound_to(kv, drv));
	KTEST_EXPECT(t, kv->probed_in && kv->probed_in != current);
	KTEST_EXPECT_EQ(t, driver_probe_done(), 0);

	/* A plain attach probes every matching driver in this task. */
	device_release_driver(&kv->dev);
	kv->probed_in = nullptr;
	KTEST_EXPECT_EQ(t, device_attach(&kv->dev), 1);
	KTEST_EXPECT(t, kv->probed_in == current);
	kdev_del(kv);

	/* Registered after its device, the asynchronous driver attaches off this task too. */
	struct kdev *first = kdev_add("kt_async1", 2);
	KTEST_ASSERT(t, first);
	{
		TestDriver late("kt_async_late", 2, 0, PROBE_PREFER_ASYNCHRONOUS, false, false);
		late.kd.probe_delay_ms = 50;
		KTEST_ASSERT(t, driver_register(late.drv()) == 0);
		wait_for_device_probe();
		KTEST_EXPECT(t, bound_to(first, late));
		KTEST_EXPECT(t, first->probed_in && first->probed_in != current);
	}
	KTEST_EXPECT(t, !first->dev.driver);
	kdev_del(first);
}

/*
 * An asynchronous driver unregistered before its scheduled attach ran
 * (here: the attach waits in the bus's match) leaves no device bound to
 * it once the unregistration returns.
 */
void async_attach_outlived_by_nothing(struct ktest *t)
{
	if (!kbus_ready(t))
		return;
	struct completion gate;
	init_completion(&gate);
	struct kdev *kv = kdev_add("kt_async_gone", 0);
	KTEST_ASSERT(t, kv);
	kv->match_mask = 4;
	kv->match_gate = &gate;
	{
		TestDriver drv("kt_async_gone", 4, 0, PROBE_PREFER_ASYNCHRONOUS);
		KTEST_ASSERT(t, !drv.err);
		OtherThread u([](void *drv) { driver_unregister(static_cast<struct device_driver *>(drv)); },
			      drv.drv(), "kt_unregister");
		if (!u.started) {
			ktest_fail(t, __FILE__, __LINE__, "no unregistering thread");
			complete_all(&gate);
		} else {
			msleep(100);
			complete_all(&gate);
			u.wait();
		}
		kv->match_gate = nullptr;
		wait_for_device_probe();
		KTEST_EXPECT(t, kv->dev.driver == nullptr && !device_is_bound(&kv->dev));
	}
	kdev_del(kv);
}

/*
 * Unbinding a device from an asynchronous driver waits for the pending
 * asynchronous attaches, which lock the device: it does not hold the
 * device's lock meanwhile (here another asynchronous driver's attach
 * waits in the bus's match when the unbinding starts).
 */
void async_unbind_waits_unlocked(struct ktest *t)
{
	if (!kbus_ready(t))
		return;
	struct kdev *kv = kdev_add("kt_async_unb", 0);
	KTEST_ASSERT(t, kv);
	TestDriver a("kt_async_a", 8, 0, PROBE_PREFER_ASYNCHRONOUS);
	TestDriver b("kt_async_b", 16, 0, PROBE_PREFER_ASYNCHRONOUS, false, false);
	KTEST_ASSERT(t, !a.err);
	wait_for_device_probe();
	kv->match_mask = 8 | 16;
	KTEST_ASSERT(t, device_attach(&kv->dev) == 1);
	KTEST_ASSERT(t, bound_to(kv, a));

	struct completion gate;
	init_completion(&gate);
	kv->match_gate = &gate;
	KTEST_ASSERT(t, driver_register(b.drv()) == 0);
	OtherThread r([](void *dev) { device_release_driver(static_cast<struct device *>(dev)); }, &kv->dev,
		      "kt_release");
	if (!r.started) {
		complete_all(&gate);
		ktest_fail(t, __FILE__, __LINE__, "no unbinding thread");
		kdev_del(kv);
		return;
	}
	msleep(100);
	complete_all(&gate);
	KTEST_ASSERT(t, r.wait_for(10 * HZ));
	kv->match_gate = nullptr;
	wait_for_device_probe();
	/* The attach came first and found the device bound; the unbinding followed. */
	KTEST_EXPECT(t, !kv->dev.driver && !device_is_bound(&kv->dev));
	kdev_del(kv);
}

/* ---- bus notifier ---- */

char notify_log[32];

int notify_record(struct notifier_block *, unsigned long action, void *data)
{
	auto *dev = static_cast<struct device *>(data);
	size_t len = strlen(notify_log);
	if (strncmp(dev_name(dev), "kt_nb", 5) == 0 && len + 1 < sizeof(notify_log)) {
		notify_log[len] = (char)('0' + action);
		notify_log[len + 1] = '\0';
	}
	return NOTIFIER_RESULT_DONE;
}

/* The events of a device's life on the bus, in order. */
void notifier_events(struct ktest *t)
{
	if (!kbus_ready(t))
		return;
	struct notifier_block nb = { .notifier_call = notify_record, .next = nullptr, .priority = 0 };
	KTEST_ASSERT(t, bus_register_notifier(&kbus, &nb) == 0);
	TestDriver fails("kt_nbfail", 1, -EIO);
	TestDriver binds("kt_nbbind", 1);
	KTEST_ASSERT(t, !fails.err && !binds.err);

	notify_log[0] = '\0';
	struct kdev *kv = kdev_add("kt_nb0", 1);
	KTEST_ASSERT(t, kv);
	/* added; failed driver: about to bind, not bound; then about to bind, bound. */
	KTEST_EXPECT_STREQ(t, notify_log, "14845");
	notify_log[0] = '\0';
	device_release_driver(&kv->dev);
	KTEST_EXPECT_STREQ(t, notify_log, "67");
	notify_log[0] = '\0';
	kdev_del(kv);
	KTEST_EXPECT_STREQ(t, notify_log, "23");
	bus_unregister_notifier(&kbus, &nb);
}

/* ---- iterators and interfaces ---- */

int by_id_order(const struct device *a, const struct device *b)
{
	return (int)a->id - (int)b->id;
}

int collect_name(struct device *dev, void *)
{
	log_event("%s ", dev_name(dev));
	return 0;
}

int sif_add(struct device *dev, struct subsys_interface *)
{
	log_event("+%s ", dev_name(dev));
	return 0;
}

void sif_remove(struct device *dev, struct subsys_interface *)
{
	log_event("-%s ", dev_name(dev));
}

/* Lookups by id (with a hint), the stable breadth-first sort, and subsystem interfaces. */
void bus_lists(struct ktest *t)
{
	if (!kbus_ready(t))
		return;
	struct kdev *d[4] = {
		kdev_add("kt_it_a", 0, 2),
		kdev_add("kt_it_b", 0, 1),
		kdev_add("kt_it_c", 0, 2),
		kdev_add("kt_it_d", 0, 0),
	};
	for (auto *kv : d)
		KTEST_ASSERT(t, kv);

	/* The hint's successor is the answer when it has the id. */
	struct device *found = subsys_find_device_by_id(&kbus, 2, &d[1]->dev);
	KTEST_EXPECT(t, found == &d[2]->dev);
	put_device(found);
	found = subsys_find_device_by_id(&kbus, 2, nullptr);
	KTEST_EXPECT(t, found == &d[0]->dev);
	put_device(found);
	KTEST_EXPECT(t, subsys_find_device_by_id(&kbus, 77, &d[0]->dev) == nullptr);

	found = bus_find_device_by_name(&kbus, nullptr, "kt_it_c\n");
	KTEST_EXPECT(t, found == &d[2]->dev);
	put_device(found);
	found = bus_find_device_by_name(&kbus, &d[2]->dev, "kt_it_c");
	KTEST_EXPECT(t, found == nullptr);

	/* Equal ids keep their order: a before c. */
	bus_sort_breadthfirst(&kbus, by_id_order);
	log_reset();
	bus_for_each_dev(&kbus, nullptr, nullptr, collect_name);
	KTEST_EXPECT_STREQ(t, event_log, "kt_it_d kt_it_b kt_it_a kt_it_c ");

	/* An interface hears of present devices, later ones and removals. */
	struct subsys_interface sif = {
		.name = "kt_sif", .subsys = &kbus, .node = LIST_HEAD_INIT(sif.node),
		.add_dev = sif_add, .remove_dev = sif_remove,
	};
	log_reset();
	KTEST_EXPECT_EQ(t, subsys_interface_register(&sif), 0);
	KTEST_EXPECT_STREQ(t, event_log, "+kt_it_d +kt_it_b +kt_it_a +kt_it_c ");
	log_reset();
	struct kdev *e = kdev_add("kt_it_e", 0);
	KTEST_ASSERT(t, e);
	kdev_del(e);
	KTEST_EXPECT_STREQ(t, event_log, "+kt_it_e -kt_it_e ");
	log_reset();
	subsys_interface_unregister(&sif);
	KTEST_EXPECT_STREQ(t, event_log, "-kt_it_d -kt_it_b -kt_it_a -kt_it_c ");

	for (auto *kv : d)
		kdev_del(kv);
}

/* ---- bindings racing with other binders ---- */

struct unbind_write {
	const char *file, *name;
	ssize_t ret;
};

/*
 * "bind" and "unbind" decide on the device's driver under the device lock:
 * a binding made by someone else after their look-up is neither probed
 * over nor undone.
 */
void bind_files_recheck_under_lock(struct ktest *t)
{
	if (!kbus_ready(t))
		return;
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	TestDriver one("kt_lk1", 1);
	TestDriver two("kt_lk2", 2);
	KTEST_ASSERT(t, !one.err && !two.err);
	struct kdev *parent = kdev_add("kt_lkp", 0);
	KTEST_ASSERT(t, parent);
	struct kdev *kv = kdev_new("kt_lk0", 0);
	KTEST_ASSERT(t, kv);
	kv->dev.parent = &parent->dev;
	KTEST_ASSERT(t, kdev_register(kv));
	KTEST_EXPECT(t, !kv->dev.driver);

	/* kt_lk1 binds the device while "bind" of kt_lk2 asks the bus's match. */
	kv->match_mask = 1 | 2;
	kv->bind_in_match = one.drv();
	KTEST_EXPECT_EQ(t, ktest_sysfs::write_at("bus/ktest_bus/drivers/kt_lk2/bind", "kt_lk0", 6),
			-ENODEV);
	KTEST_EXPECT(t, bound_to(kv, one));

	/*
	 * "unbind" of kt_lk1 waits for the parent's lock, which this task
	 * holds while it rebinds the device to kt_lk2.
	 */
	struct unbind_write u = { "bus/ktest_bus/drivers/kt_lk1/unbind", "kt_lk0", 0 };
	device_lock(&parent->dev);
	OtherThread unbinder(
		[](void *data) {
			auto *w = static_cast<struct unbind_write *>(data);
			w->ret = ktest_sysfs::write_at(w->file, w->name, strlen(w->name));
		},
		&u, "kt_unbinder");
	if (!unbinder.started) {
		device_unlock(&parent->dev);
		ktest_fail(t, __FILE__, __LINE__, "no unbinding thread");
	} else {
		msleep(200);
		device_release_driver(&kv->dev);
		device_lock(&kv->dev);
		KTEST_EXPECT_EQ(t, driver_probe_device(two.drv(), &kv->dev), 1);
		device_unlock(&kv->dev);
		device_unlock(&parent->dev);
		unbinder.wait();
		KTEST_EXPECT_EQ(t, u.ret, -ENODEV);
		KTEST_EXPECT(t, bound_to(kv, two));
	}
	kdev_del(kv);
	kdev_del(parent);
}

/* ---- a device being deleted ---- */

/* What a binder that found the device before its deletion does once its driver is gone. */
void (*late_binder)(struct kdev *kv);

int late_bind_on_removed(struct notifier_block *, unsigned long action, void *data)
{
	auto *dev = static_cast<struct device *>(data);
	if (action == BUS_NOTIFY_REMOVED_DEVICE && late_binder && strncmp(dev_name(dev), "kt_dead", 7) == 0)
		late_binder(to_kdev(dev));
	return NOTIFIER_RESULT_DONE;
}

/*
 * A device whose deletion has begun is neither bound, nor parked on the
 * deferred list, nor announced to interfaces again by a binder that comes
 * late (here: between the release of its driver and its leaving sysfs).
 */
void deleted_device_stays_unbound(struct ktest *t)
{
	if (!kbus_ready(t))
		return;
	TestDriver drv("kt_dead_drv", 1);
	KTEST_ASSERT(t, !drv.err);
	struct notifier_block nb = { .notifier_call = late_bind_on_removed, .next = nullptr, .priority = 0 };
	KTEST_ASSERT(t, bus_register_notifier(&kbus, &nb) == 0);
	struct subsys_interface sif = {
		.name = "kt_dead_sif", .subsys = &kbus, .node = LIST_HEAD_INIT(sif.node),
		.add_dev = sif_add, .remove_dev = sif_remove,
	};

	static const struct {
		const char *name;
		int match_ret;
		bool interface;
		void (*binder)(struct kdev *kv);
	} cases[] = {
		{ "kt_dead_attach", 0, false, [](struct kdev *kv) { device_attach(&kv->dev); } },
		/* The match asks for deferral and the probe defers (what it needs never binds). */
		{ "kt_dead_defer", -EPROBE_DEFER, false, [](struct kdev *kv) { device_attach(&kv->dev); } },
		{ "kt_dead_retry", 0, true, [](struct kdev *kv) { bus_probe_device(&kv->dev); } },
	};
	for (auto &c : cases) {
		struct kdev *kv = kdev_add(c.name, 0);
		KTEST_ASSERT(t, kv);
		kv->match_mask = 1;
		kv->match_ret = c.match_ret;
		if (c.match_ret == -EPROBE_DEFER)
			kv->needs = kv;
		if (c.interface)
			KTEST_ASSERT(t, subsys_interface_register(&sif) == 0);
		get_device(&kv->dev);
		log_reset();
		late_binder = c.binder;
		kdev_del(kv);
		late_binder = nullptr;
		if (c.interface)
			subsys_interface_unregister(&sif);

		KTEST_CASE_EQ(t, c.name, kv->dev.driver == nullptr, true);
		KTEST_CASE_EQ(t, c.name, device_is_bound(&kv->dev), false);
		KTEST_CASE_EQ(t, c.name, list_empty(&kv->dev.p->deferred_probe), true);
		if (c.interface)
			KTEST_CASE_EQ(t, c.name, strstr(event_log, "+kt_dead") == nullptr, true);
		/* Undo what a late binder did, so the last reference can free it. */
		device_release_driver(&kv->dev);
		driver_deferred_probe_del(&kv->dev);
		put_device(&kv->dev);
	}
	bus_unregister_notifier(&kbus, &nb);

	/* Added again after its deletion, a device binds as before. */
	struct kdev *again = kdev_add("kt_again", 1);
	KTEST_ASSERT(t, again);
	KTEST_EXPECT(t, bound_to(again, drv));
	device_del(&again->dev);
	KTEST_EXPECT(t, !again->dev.driver);
	KTEST_ASSERT(t, device_add(&again->dev) == 0);
	KTEST_EXPECT(t, bound_to(again, drv));
	kdev_del(again);
}

/*
 * A deferred device deleted while the retry pass holds it (the deletion
 * takes the PM list lock first, the pass waits behind it) is not put back
 * on the PM list by the pass.
 */
void deferred_retry_of_deleted_device(struct ktest *t)
{
	if (!kbus_ready(t))
		return;
	TestDriver drv("kt_dretry", 1);
	KTEST_ASSERT(t, !drv.err);
	struct kdev *d = kdev_new("kt_dretry0", 1);
	KTEST_ASSERT(t, d);
	d->needs = d; /* defers until deleted */
	KTEST_ASSERT(t, kdev_register(d));
	KTEST_ASSERT(t, !d->dev.driver && !list_empty(&d->dev.p->deferred_probe));
	struct kdev *e = kdev_add("kt_dretry1", 0);
	KTEST_ASSERT(t, e);
	get_device(&d->dev);

	device_pm_lock();
	OtherThread del([](void *kv) { kdev_del(static_cast<struct kdev *>(kv)); }, d, "kt_deleter");
	if (!del.started) {
		device_pm_unlock();
		ktest_fail(t, __FILE__, __LINE__, "no deleting thread");
		kdev_del(d);
	} else {
		msleep(100); /* the deletion waits for the PM list lock */
		e->match_mask = 1;
		KTEST_EXPECT_EQ(t, device_attach(&e->dev), 1); /* a bind: the retry pass takes d */
		msleep(100); /* the pass waits for the PM list lock too */
		device_pm_unlock();
		del.wait();
	}
	wait_for_device_probe();
	KTEST_EXPECT(t, list_empty(&d->dev.power.entry));
	if (!list_empty(&d->dev.power.entry)) {
		device_pm_lock();
		list_del_init(&d->dev.power.entry);
		device_pm_unlock();
	}
	put_device(&d->dev);
	kdev_del(e);
}

/*
 * A driver whose registration fails on a bus's match error leaves no
 * device bound to it: the ones bound before the error are unbound again.
 */
void failed_registration_unbinds(struct ktest *t)
{
	if (!kbus_ready(t))
		return;
	struct kdev *good = kdev_add("kt_freg0", 1);
	struct kdev *bad = kdev_add("kt_freg1", 0);
	KTEST_ASSERT(t, good && bad);
	bad->match_ret = -EIO;

	log_reset();
	TestDriver drv("kt_freg", 1);
	KTEST_EXPECT_EQ(t, drv.err, -EIO);
	KTEST_EXPECT(t, drv.kd.drv.p == nullptr);
	KTEST_EXPECT(t, good->dev.driver == nullptr && !device_is_bound(&good->dev));
	KTEST_EXPECT_STREQ(t, event_log, "probe:kt_freg:kt_freg0 remove:kt_freg:kt_freg0 ");
	if (good->dev.driver) {
		/* The binding points into the freed driver: forget it without touching that. */
		good->dev.driver = nullptr;
		good->dev.p->knode_driver.n_klist = nullptr;
	}
	KTEST_EXPECT(t, !ktest_sysfs::exists("bus/ktest_bus/drivers/kt_freg"));
	kdev_del(good);
	kdev_del(bad);
}

/* ---- a platform device's driver override ---- */

struct override_writer {
	struct device *dev;
	struct attribute *attr;
	bool stop;
	long writes;
};

void override_write_fn(void *data)
{
	auto *w = static_cast<struct override_writer *>(data);
	const struct sysfs_ops *ops = w->dev->kobj.ktype->sysfs_ops;
	while (!READ_ONCE(w->stop)) {
		/* The same name each time, in a new string: the old one is freed. */
		if (ops->store(&w->dev->kobj, w->attr, "kt-ovr\n", 7) == 7)
			w->writes++;
	}
}

/*
 * The bus's match reads a device's override while "driver_override" is
 * written (a driver's attach and "bind" match without the device lock):
 * it never sees a string the write has freed. On one processor the race
 * is rarely met; the suite's two-processor boot meets it.
 */
void override_written_while_matching(struct ktest *t)
{
	static struct platform_driver named = {};
	named.driver.name = "kt-ovr";
	struct platform_device *pdev = platform_device_register_simple("kt-ovdev", PLATFORM_DEVID_NONE,
								       nullptr, 0);
	KTEST_ASSERT(t, !IS_ERR(pdev));
	struct kernfs_node *kn = kernfs_find_and_get(pdev->dev.kobj.sd, "driver_override");
	KTEST_ASSERT(t, kn);
	struct override_writer w = { &pdev->dev, static_cast<struct attribute *>(kn->priv), false, 0 };
	const struct sysfs_ops *ops = pdev->dev.kobj.ktype->sysfs_ops;
	KTEST_ASSERT(t, ops->store(&pdev->dev.kobj, w.attr, "kt-ovr", 6) == 6);

	OtherThread writer(override_write_fn, &w, "kt_override");
	if (!writer.started) {
		ktest_fail(t, __FILE__, __LINE__, "no writing thread");
	} else {
		long mismatches = 0;
		const unsigned long end = jiffies + HZ;
		while (time_before(jiffies, end) || READ_ONCE(w.writes) < 1000) {
			for (int i = 0; i < 256; i++)
				if (platform_bus_type.match(&pdev->dev, &named.driver) != 1)
					mismatches++;
		}
		WRITE_ONCE(w.stop, true);
		writer.wait();
		KTEST_EXPECT_EQ(t, mismatches, 0);
	}
	kernfs_put(kn);
	platform_device_unregister(pdev);
}

/* ---- classes ---- */

int cif_add(struct device *dev, struct class_interface *)
{
	log_event("+%s ", dev_name(dev));
	return 0;
}

void cif_remove(struct device *dev, struct class_interface *)
{
	log_event("-%s ", dev_name(dev));
}

void free_device(struct device *dev) { kfree(dev); }

int match_ptr(struct device *dev, const void *data)
{
	return dev == data || !data;
}

/* Members under /sys/class and /sys/dev/char, lookups, interfaces in both orders, compat links. */
void class_members(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	struct class_ *cls = class_create(nullptr, "ktest_class");
	KTEST_ASSERT(t, !IS_ERR(cls));

	struct device *m1 = device_create(cls, nullptr, MKDEV(240, 1), nullptr, "kt_cm1");
	struct device *m2 = device_create(cls, nullptr, MKDEV(240, 2), nullptr, "kt_cm2");
	KTEST_ASSERT(t, !IS_ERR(m1) && !IS_ERR(m2));
	KTEST_EXPECT(t, ktest_sysfs::exists("class/ktest_class/kt_cm1"));
	KTEST_EXPECT(t, ktest_sysfs::exists("dev/char/240:2"));

	struct device *found = class_find_device(cls, m1, nullptr, match_ptr);
	KTEST_EXPECT(t, found == m2);
	put_device(found);

	struct class_interface intf = {
		.node = LIST_HEAD_INIT(intf.node), .class_ = cls, .add_dev = cif_add, .remove_dev = cif_remove,
	};
	log_reset();
	KTEST_EXPECT_EQ(t, class_interface_register(&intf), 0);
	KTEST_EXPECT_STREQ(t, event_log, "+kt_cm1 +kt_cm2 ");
	log_reset();
	struct device *m3 = device_create(cls, nullptr, MKDEV(240, 3), nullptr, "kt_cm3");
	KTEST_ASSERT(t, !IS_ERR(m3));
	device_destroy(cls, MKDEV(240, 1));
	KTEST_EXPECT_STREQ(t, event_log, "+kt_cm3 -kt_cm1 ");
	KTEST_EXPECT(t, !ktest_sysfs::exists("class/ktest_class/kt_cm1"));
	log_reset();
	class_interface_unregister(&intf);
	KTEST_EXPECT_STREQ(t, event_log, "-kt_cm2 -kt_cm3 ");

	/* A compatibility directory of links; a failed "device" link leaves neither. */
	struct class_compat *compat = class_compat_register("ktest_compat");
	KTEST_ASSERT(t, compat);
	KTEST_EXPECT_EQ(t, class_compat_create_link(compat, m2, m3), 0);
	KTEST_EXPECT(t, ktest_sysfs::exists("class/ktest_compat/kt_cm2"));
	KTEST_EXPECT(t, ktest_sysfs::exists("class/ktest_class/kt_cm2/device"));
	class_compat_remove_link(compat, m2, m3);
	KTEST_EXPECT(t, !ktest_sysfs::exists("class/ktest_compat/kt_cm2"));
	KTEST_EXPECT(t, !ktest_sysfs::exists("class/ktest_class/kt_cm2/device"));

	/* A "device" target that has no directory cannot be linked to. */
	struct device *unadded = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
	KTEST_ASSERT(t, unadded);
	unadded->release = free_device;
	device_initialize(unadded);
	KTEST_EXPECT(t, class_compat_create_link(compat, m2, unadded) != 0);
	KTEST_EXPECT(t, !ktest_sysfs::exists("class/ktest_compat/kt_cm2"));
	KTEST_EXPECT(t, !ktest_sysfs::exists("class/ktest_class/kt_cm2/device"));
	put_device(unadded);
	class_compat_unregister(compat);
	KTEST_EXPECT(t, !ktest_sysfs::exists("class/ktest_compat"));

	device_destroy(cls, MKDEV(240, 2));
	device_destroy(cls, MKDEV(240, 3));
	class_destroy(cls);
	KTEST_EXPECT(t, !ktest_sysfs::exists("class/ktest_class"));
	class_destroy(static_cast<struct class_ *>(ERR_PTR(-ENOMEM)));
	class_destroy(nullptr);
}

ssize_t version_show(struct class_ *cls, struct class_attribute *, char *buf)
{
	return sprintf(buf, "%s 7\n", cls->name);
}

CLASS_ATTR_STRING(kt_label, 0444, (char *)"hello");

/* A class's own files: the class_attrs table and a string attribute, gone with the class. */
void class_files(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	static struct class_attribute attrs[] = {
		{ { "version", 0444 }, version_show, nullptr },
		{ { nullptr, 0 }, nullptr, nullptr },
	};
	static struct class_ cls;
	memset(&cls, 0, sizeof(cls));
	cls.name = "ktest_class_files";
	cls.class_attrs = attrs;
	KTEST_ASSERT(t, class_register(&cls) == 0);
	KTEST_EXPECT_EQ(t, class_create_file(&cls, &class_attr_kt_label.attr), 0);

	char buf[64];
	KTEST_EXPECT_EQ(t, ktest_sysfs::read_at("class/ktest_class_files/version", buf, sizeof(buf)), 20);
	KTEST_EXPECT_STREQ(t, buf, "ktest_class_files 7\n");
	KTEST_EXPECT_EQ(t, ktest_sysfs::read_at("class/ktest_class_files/kt_label", buf, sizeof(buf)), 6);
	KTEST_EXPECT_STREQ(t, buf, "hello\n");
	KTEST_EXPECT(t, ktest_sysfs::write_at("class/ktest_class_files/version", "x", 1) < 0);

	class_remove_file(&cls, &class_attr_kt_label.attr);
	KTEST_EXPECT(t, !ktest_sysfs::exists("class/ktest_class_files/kt_label"));
	class_unregister(&cls);
	KTEST_EXPECT(t, !ktest_sysfs::exists("class/ktest_class_files"));
}

/* The directories every system has from start-up on. */
void system_directories(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	static const char *const paths[] = {
		"bus", "class", "devices", "devices/system", "firmware", "hypervisor",
		"devices/system/container", "bus/container/devices", "bus/workqueue/devices/writeback",
		"devices/virtual/workqueue/writeback/per_cpu", "class/bdi",
	};
	for (const char *p : paths)
		KTEST_CASE_EQ(t, p, ktest_sysfs::exists(p), true);
}

} // namespace

KTEST_SUITE(driver_core, KTEST_CASE(probe_order), KTEST_CASE(module_links), KTEST_CASE(failed_probe_leaves_nothing),
		 KTEST_CASE(deferred_probe_order), KTEST_CASE(defer_during_bind),
		 KTEST_CASE(blocked_probing), KTEST_CASE(sysfs_bind_unbind),
		 KTEST_CASE(bind_files_recheck_under_lock), KTEST_CASE(deleted_device_stays_unbound),
		 KTEST_CASE(deferred_retry_of_deleted_device), KTEST_CASE(failed_registration_unbinds), KTEST_CASE(override_written_while_matching),
		 KTEST_CASE(async_probe), KTEST_CASE(async_attach_outlived_by_nothing),
		 KTEST_CASE(async_unbind_waits_unlocked),
		 KTEST_CASE(notifier_events), KTEST_CASE(bus_lists),
		 KTEST_CASE(class_members), KTEST_CASE(class_files), KTEST_CASE(system_directories));
