/*
 * The watchdog device side on a fake watchdog of the test's own: one
 * unregistered while its /dev/watchdogN is open keeps the framework's record
 * (which holds the node's cdev) until the last reference on that cdev is
 * gone, and an open of the node after the unregistration is refused with
 * ENODEV. The suite's boot poisons freed objects, so a record freed under a
 * live cdev shows as a wrong count (or a fault in the file's last put).
 */
#include <varno/ktest.h>
#include <varno/watchdog.h>
#include <varno/cdev.h>
#include <varno/device.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/kref.h>
#include <varno/err.h>
#include <varno/errno.h>
#include "ktest_user_page.h"

namespace {

using ktest_user::KernelAccess;

#define NODE "/ktest_wdt_dev"

int fake_starts;

int fake_start(struct watchdog_device *)
{
	fake_starts++;
	return 0;
}

int fake_stop(struct watchdog_device *)
{
	return 0;
}

constinit const struct watchdog_info fake_info = {
	.options = WDIOF_SETTIMEOUT | WDIOF_KEEPALIVEPING,
	.firmware_version = 0,
	.identity = "ktest fake watchdog",
};

constinit const struct watchdog_ops fake_ops = {
	.owner = nullptr,
	.start = fake_start,
	.stop = fake_stop,
	.ping = nullptr,
	.status = nullptr,
	.set_timeout = nullptr,
	.set_pretimeout = nullptr,
	.get_timeleft = nullptr,
	.restart = nullptr,
	.ioctl = nullptr,
};

int is_fake(struct device *dev, void *data)
{
	return dev_get_drvdata(dev) == data;
}

u32 user_dev(dev_t dev)
{
	return (MINOR(dev) & 0xff) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xffu) << 12);
}

/* A fake watchdog registered under a root device of its own, with a node for it. */
struct FakeDog {
	struct device *parent = nullptr;
	struct watchdog_device wdd = {};
	bool registered = false;

	static bool fail(struct ktest *t, const char *what)
	{
		ktest_fail(t, __FILE__, __LINE__, "fake watchdog: %s", what);
		return false;
	}

	bool setup(struct ktest *t)
	{
		parent = root_device_register("ktest_wdt");
		if (IS_ERR(parent))
			return fail(t, "root device");
		wdd.parent = parent;
		wdd.info = &fake_info;
		wdd.ops = &fake_ops;
		wdd.timeout = 30;
		if (watchdog_register_device(&wdd))
			return fail(t, "registration");
		registered = true;

		struct device *dev = device_find_child(parent, &wdd, is_fake);
		if (!dev)
			return fail(t, "no class device");
		dev_t devt = dev->devt;
		put_device(dev);
		KernelAccess ka;
		return do_mknodat(AT_FDCWD, NODE, S_IFCHR | 0600, user_dev(devt)) == 0 || fail(t, "node");
	}

	void unregister()
	{
		if (registered)
			watchdog_unregister_device(&wdd);
		registered = false;
	}

	~FakeDog()
	{
		unregister();
		{
			KernelAccess ka;
			(void)do_unlinkat(AT_FDCWD, NODE);
		}
		if (parent && !IS_ERR(parent))
			root_device_unregister(parent);
	}
};

/*
 * The node's cdev, with a reference of the test's own: it keeps the inode
 * bound to the cdev (and, through it, the framework's record) after the
 * file is gone.
 */
struct cdev *hold_cdev(struct file *f)
{
	struct cdev *c = file_inode(f)->i_cdev;
	if (c)
		kobject_get(&c->kobj);
	return c;
}

void close_file(struct file *f)
{
	filp_close(f, nullptr);
	flush_delayed_fput();
}

/* Open, unregister, close: the file's last put of the cdev finds it alive. */
void unregistered_while_open(struct ktest *t)
{
	FakeDog dog;
	KTEST_ASSERT(t, dog.setup(t));

	fake_starts = 0;
	struct file *f = filp_open(NODE, O_RDONLY, 0);
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, fake_starts, 1);
	struct cdev *c = hold_cdev(f);
	KTEST_ASSERT(t, c);

	dog.unregister();
	close_file(f);

	/* Only the test's reference is left, on memory that is still the cdev. */
	KTEST_EXPECT_EQ(t, kref_read(&c->kobj.kref), 1u);
	struct kobject *record = c->kobj.parent;
	KTEST_EXPECT(t, record != nullptr);
	if (record)
		KTEST_EXPECT_EQ(t, kref_read(&record->kref), 1u);
	kobject_put(&c->kobj);
}

/* An open of a node whose watchdog is gone is refused; it starts nothing. */
void open_after_unregistration(struct ktest *t)
{
	FakeDog dog;
	KTEST_ASSERT(t, dog.setup(t));

	struct file *f = filp_open(NODE, O_RDONLY, 0);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct cdev *c = hold_cdev(f);
	KTEST_ASSERT(t, c);
	close_file(f);
	dog.unregister();

	fake_starts = 0;
	f = filp_open(NODE, O_RDONLY, 0);
	KTEST_EXPECT_EQ(t, IS_ERR(f) ? PTR_ERR(f) : 0L, (long)-ENODEV);
	if (!IS_ERR(f))
		close_file(f);
	KTEST_EXPECT_EQ(t, fake_starts, 0);
	kobject_put(&c->kobj);
}

} // namespace

KTEST_SUITE(watchdog_dev, KTEST_CASE(unregistered_while_open), KTEST_CASE(open_after_unregistration));
