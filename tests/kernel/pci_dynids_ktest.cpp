/*
 * IDs written to a PCI driver's "new_id" and "remove_id" files: which
 * lines are refused, that a new ID binds the devices it matches at once
 * and wins over the static table, and that removing it works once; the
 * event variables drivers are matched by; and a device's driver_override
 * written while the bus matches it.
 */
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/kernfs.h>
#include <varno/sysfs.h>
#include <varno/device.h>
#include <varno/device/bus.h>
#include <varno/kobject.h>
#include <varno/kthread.h>
#include <varno/completion.h>
#include <varno/jiffies.h>
#include <varno/err.h>
#include "fake_pci_tree_ktest.h"

namespace {

constexpr u16 VENDOR = 0x7e7e;

/* driver_data each bound device was probed with, by device ID; -1 while unbound. */
long probed[2];

int dyn_probe(struct pci_dev *dev, const struct pci_device_id *id)
{
	probed[dev->device == 0x6000 ? 0 : 1] = static_cast<long>(id->driver_data);
	return 0;
}

void dyn_remove(struct pci_dev *dev)
{
	probed[dev->device == 0x6000 ? 0 : 1] = -1;
}

const struct pci_device_id dyn_ids[] = {
	{PCI_DEVICE(VENDOR, 0x6000), .driver_data = 0},
	{PCI_DEVICE(VENDOR, 0x6002), .driver_data = 2},
	{},
};

ssize_t drv_file(struct pci_driver *drv, const char *name, const char *write)
{
	struct kobject *kobj = &drv->driver.p->kobj;
	struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, name);
	if (!kn)
		return -ENOENT;
	auto *attr = static_cast<struct attribute *>(kn->priv);
	ssize_t ret = kobj->ktype->sysfs_ops->store(kobj, attr, write, strlen(write));
	kernfs_put(kn);
	return ret;
}

void new_and_remove_id(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	s.t->add(-1, PCI_DEVFN(2, 0), VENDOR, 0x6000, 0xff0000 << 8, PCI_HEADER_TYPE_NORMAL);
	s.t->add(-1, PCI_DEVFN(3, 0), VENDOR, 0x7001, 0xff0000 << 8, PCI_HEADER_TYPE_NORMAL);
	KTEST_ASSERT(t, s.scan());
	pci_bus_add_devices(s.root);
	struct pci_dev *known = s.dev(0, PCI_DEVFN(2, 0)), *other = s.dev(0, PCI_DEVFN(3, 0));
	KTEST_ASSERT(t, known && other);

	probed[0] = probed[1] = -1;
	static struct pci_driver drv = {};
	drv.name = "fake-dynids";
	drv.id_table = dyn_ids;
	drv.probe = dyn_probe;
	drv.remove = dyn_remove;
	KTEST_ASSERT(t, pci_register_driver(&drv) == 0);
	KTEST_EXPECT_EQ(t, probed[0], 0L);
	KTEST_EXPECT_EQ(t, probed[1], -1L);

	struct Step {
		const char *file, *line;
		ssize_t want; /* 0: the whole line was taken */
		long want_known, want_other;
	};
	static const Step steps[] = {
		{"new_id", "7e7e", -EINVAL, 0, -1},
		{"new_id", "zz", -EINVAL, 0, -1},
		{"new_id", "7e7e 6000", -EEXIST, 0, -1},
		{"new_id", "7e7e 7001 ffffffff ffffffff 0 0 5", -EINVAL, 0, -1}, /* driver_data the table never uses */
		{"new_id", "7e7e 7001 1234", 0, 0, -1},                          /* another subsystem vendor */
		{"new_id", "7e7e 7001", 0, 0, 0},
		{"remove_id", "7e7e", -EINVAL, 0, 0},
		{"remove_id", "7e7e 7001 ffffffff", 0, 0, 0}, /* the first of the two: any subsystem */
		{"remove_id", "7e7e 7001", 0, 0, 0},
		{"remove_id", "7e7e 7001", -ENODEV, 0, 0},
		/* Given whole, an ID the table has is taken, and matched first from now on. */
		{"new_id", "7e7e 6000 ffffffff ffffffff 0 0 2", 0, 0, 0},
	};
	for (const Step &st : steps) {
		ssize_t want = st.want ? st.want : static_cast<ssize_t>(strlen(st.line));
		KTEST_CASE_EQ(t, st.line, drv_file(&drv, st.file, st.line), want);
		KTEST_CASE_EQ(t, st.line, probed[0], st.want_known);
		KTEST_CASE_EQ(t, st.line, probed[1], st.want_other);
	}
	device_release_driver(&known->dev);
	KTEST_EXPECT_EQ(t, probed[0], -1L);
	KTEST_EXPECT_EQ(t, device_attach(&known->dev), 1);
	KTEST_EXPECT_EQ(t, probed[0], 2L);

	pci_unregister_driver(&drv);
	KTEST_EXPECT_EQ(t, probed[0], -1L);
	KTEST_EXPECT_EQ(t, probed[1], -1L);
	KTEST_EXPECT_EQ(t, list_empty(&drv.dynids.list), true);
}

/* The variables a function's events carry, which user space matches driver modules by. */
void uevent_variables(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	int f = s.t->add(-1, PCI_DEVFN(3, 0), VENDOR, 0x7002, 0x0c0330 << 8 | 0x02, PCI_HEADER_TYPE_NORMAL);
	s.t->put(f, PCI_SUBSYSTEM_VENDOR_ID, 0x1af4 | 0x1100u << 16, 4);
	KTEST_ASSERT(t, s.scan());
	struct pci_dev *dev = s.dev(0, PCI_DEVFN(3, 0));
	KTEST_ASSERT(t, dev);
	auto *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL));
	KTEST_ASSERT(t, env);
	KTEST_EXPECT_EQ(t, pci_bus_type.uevent(&dev->dev, env), 0);
	static const char *const want[] = {
		"PCI_CLASS=C0330",
		"PCI_ID=7E7E:7002",
		"PCI_SUBSYS_ID=1AF4:1100",
		"PCI_SLOT_NAME=007e:00:03.0",
		"MODALIAS=pci:v00007E7Ed00007002sv00001AF4sd00001100bc0Csc03i30",
	};
	KTEST_EXPECT_EQ(t, env->envp_idx, 5);
	for (int i = 0; i < 5 && i < env->envp_idx; i++)
		KTEST_CASE_EQ(t, want[i], strcmp(env->envp[i], want[i]), 0);
	kfree(env);
}

struct override_writer {
	struct device *dev;
	struct attribute *attr;
	bool stop;
	long writes;
	struct completion done;
};

int override_write_fn(void *data)
{
	auto *w = static_cast<struct override_writer *>(data);
	const struct sysfs_ops *ops = w->dev->kobj.ktype->sysfs_ops;

	while (!READ_ONCE(w->stop)) {
		/* The same name each time, in a new string: the old one is freed. */
		if (ops->store(&w->dev->kobj, w->attr, "kt-ovr\n", 7) == 7)
			WRITE_ONCE(w->writes, w->writes + 1);
	}
	complete(&w->done);
	return 0;
}

/*
 * The bus's match reads a device's driver_override while the file is written
 * (a driver's attach and "bind" match without the device lock): it never
 * compares with a string the write has freed, so a driver of the name the
 * override gives always matches. One processor rarely meets the race; the
 * suite's two-processor entry does.
 */
void override_written_while_matching(struct ktest *t)
{
	Scan s;
	KTEST_ASSERT(t, s.t);
	s.t->add(-1, PCI_DEVFN(4, 0), VENDOR, 0x7003, 0xff0000 << 8, PCI_HEADER_TYPE_NORMAL);
	KTEST_ASSERT(t, s.scan());
	pci_bus_add_devices(s.root);
	struct pci_dev *dev = s.dev(0, PCI_DEVFN(4, 0));
	KTEST_ASSERT(t, dev);
	struct kernfs_node *kn = kernfs_find_and_get(dev->dev.kobj.sd, "driver_override");
	KTEST_ASSERT(t, kn);

	/* Never registered: only matched, by the name the override gives. */
	static struct pci_driver named = {};
	named.name = "kt-ovr";
	spin_lock_init(&named.dynids.lock);
	INIT_LIST_HEAD(&named.dynids.list);

	struct override_writer w = { &dev->dev, static_cast<struct attribute *>(kn->priv), false, 0, {} };
	init_completion(&w.done);
	const struct sysfs_ops *ops = dev->dev.kobj.ktype->sysfs_ops;
	KTEST_ASSERT(t, ops->store(&dev->dev.kobj, w.attr, "kt-ovr", 6) == 6);
	KTEST_EXPECT_EQ(t, pci_bus_type.match(&dev->dev, &named.driver), 1);

	if (IS_ERR(kthread_run(override_write_fn, &w, "kt_pci_override"))) {
		ktest_fail(t, __FILE__, __LINE__, "no writing thread");
	} else {
		long mismatches = 0;
		const unsigned long end = jiffies + HZ;
		while (time_before(jiffies, end) || READ_ONCE(w.writes) < 1000) {
			for (int i = 0; i < 256; i++)
				if (pci_bus_type.match(&dev->dev, &named.driver) != 1)
					mismatches++;
		}
		WRITE_ONCE(w.stop, true);
		wait_for_completion(&w.done);
		KTEST_EXPECT_EQ(t, mismatches, 0L);
	}
	/* An empty write takes the override away: the made-up IDs match no table of the driver's. */
	KTEST_EXPECT_EQ(t, ops->store(&dev->dev.kobj, w.attr, "\n", 1), 1L);
	KTEST_EXPECT_EQ(t, pci_bus_type.match(&dev->dev, &named.driver), 0);
	kernfs_put(kn);
}

} // namespace

KTEST_SUITE(pci_dynids,
	KTEST_CASE(new_and_remove_id),
	KTEST_CASE(uevent_variables),
	KTEST_CASE(override_written_while_matching));
