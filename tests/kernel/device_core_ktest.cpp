/*
 * Device objects: registration under /sys/devices with parents and class
 * glue directories, the one release at the last put, naming, renaming and
 * moving, the "uevent", "dev" and "online" files, online/offline through
 * the bus, class devices made and destroyed by number, the generic
 * attribute helpers, device messages with their log dictionary, and the
 * event layer's environment, action names and sequence numbers.
 *
 * Each case registers its own bus or class ("ktdc...") and removes it.
 */
#include <varno/ktest.h>
#include "ktest_log.h"
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/irqdomain.h>
#include <varno/kernfs.h>
#include <varno/kobject.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

/* ---- fixtures ---- */

/* A device whose release counts and frees it. */
struct Probe {
	struct device dev;
	int *released;
};

void probe_release(struct device *dev)
{
	Probe *p = container_of(dev, Probe, dev);
	++*p->released;
	kfree(p);
}

Probe *new_probe(int *released, const char *name, struct device *parent = nullptr)
{
	auto *p = static_cast<Probe *>(kzalloc(sizeof(Probe), GFP_KERNEL));
	if (!p)
		return nullptr;
	p->released = released;
	device_initialize(&p->dev);
	p->dev.release = probe_release;
	p->dev.parent = parent;
	if (name)
		dev_set_name(&p->dev, "%s", name);
	return p;
}

/* True when the path (relative to /sys/devices, or to dir) exists. */
bool sys_has(struct kernfs_node *dir, const char *path)
{
	struct kernfs_node *kn = kernfs_walk_and_get(dir, path);
	kernfs_put(kn);
	return kn != nullptr;
}

bool devices_has(const char *path)
{
	return sys_has(devices_kset->kobj.sd, path);
}

/* The text of the device's attribute file, through the device's sysfs operations. */
ssize_t read_attr(struct device *dev, const char *name, char *buf)
{
	struct kernfs_node *kn = kernfs_find_and_get(dev->kobj.sd, name);
	if (!kn)
		return -ENOENT;
	ssize_t n = dev->kobj.ktype->sysfs_ops->show(&dev->kobj,
						     static_cast<struct attribute *>(kn->priv), buf);
	kernfs_put(kn);
	if (n >= 0)
		buf[n] = '\0';
	return n;
}

ssize_t write_attr(struct device *dev, const char *name, const char *text)
{
	struct kernfs_node *kn = kernfs_find_and_get(dev->kobj.sd, name);
	if (!kn)
		return -ENOENT;
	ssize_t n = dev->kobj.ktype->sysfs_ops->store(
		&dev->kobj, static_cast<struct attribute *>(kn->priv), text, strlen(text));
	kernfs_put(kn);
	return n;
}

/* The target of a symbolic link in the device's directory, or null. */
struct kernfs_node *link_target(struct kernfs_node *dir, const char *name)
{
	struct kernfs_node *kn = kernfs_find_and_get(dir, name);
	if (!kn)
		return nullptr;
	struct kernfs_node *target = kernfs_type(kn) == KERNFS_LINK ? kn->symlink.target_kn : nullptr;
	kernfs_put(kn);
	return target;
}

u64 seqnum_now()
{
	return READ_ONCE(uevent_seqnum);
}

char g_text[2048], g_dict[1024], g_buf[PAGE_SIZE];

/* ---- lifecycle ---- */

/* A child holds its parent; each is released exactly once, the child first. */
void add_del_with_parent_releases_once(struct ktest *t)
{
	int parent_released = 0, child_released = 0;
	Probe *parent = new_probe(&parent_released, "ktdc_parent");
	KTEST_ASSERT(t, parent);
	KTEST_ASSERT(t, device_add(&parent->dev) == 0);
	Probe *child = new_probe(&child_released, "ktdc_child", &parent->dev);
	KTEST_ASSERT(t, child);
	const unsigned int before = kref_read(&parent->dev.kobj.kref);
	KTEST_ASSERT(t, device_add(&child->dev) == 0);

	KTEST_EXPECT(t, devices_has("ktdc_parent/ktdc_child"));
	KTEST_EXPECT(t, devices_has("ktdc_parent/ktdc_child/uevent"));
	/* No number: no "dev" file; a bus without offlining: no "online" file. */
	KTEST_EXPECT(t, !devices_has("ktdc_parent/ktdc_child/dev"));
	KTEST_EXPECT(t, !devices_has("ktdc_parent/ktdc_child/online"));
	KTEST_EXPECT(t, kref_read(&parent->dev.kobj.kref) > before);
	KTEST_EXPECT_EQ(t, device_for_each_child(&parent->dev, nullptr,
						 [](struct device *d, void *) {
							 return strcmp(dev_name(d), "ktdc_child") == 0 ? 7 : 0;
						 }), 7);

	device_unregister(&child->dev);
	KTEST_EXPECT_EQ(t, child_released, 1);
	KTEST_EXPECT_EQ(t, kref_read(&parent->dev.kobj.kref), before);
	KTEST_EXPECT(t, !devices_has("ktdc_parent/ktdc_child"));
	device_unregister(&parent->dev);
	KTEST_EXPECT_EQ(t, parent_released, 1);
	KTEST_EXPECT(t, !devices_has("ktdc_parent"));
}

struct bus_type ktdc_name_bus = { .name = "ktdc_bus", .dev_name = "ktdcdev" };

/* Names: an initial name, the bus prefix with the id, or none at all (-22, no trace). */
void names_from_init_name_or_bus_prefix(struct ktest *t)
{
	KTEST_ASSERT(t, bus_register(&ktdc_name_bus) == 0);
	static const struct {
		const char *init_name;
		struct bus_type *bus;
		u32 id;
		int result;
		const char *name;
	} cases[] = {
		{ "ktdc_named", nullptr, 0, 0, "ktdc_named" },
		{ nullptr, &ktdc_name_bus, 3, 0, "ktdcdev3" },
		{ "ktdc_over", &ktdc_name_bus, 4, 0, "ktdc_over" },
		{ nullptr, nullptr, 5, -EINVAL, nullptr },
	};
	for (const auto &c : cases) {
		int released = 0;
		Probe *p = new_probe(&released, nullptr);
		KTEST_ASSERT(t, p);
		p->dev.init_name = c.init_name;
		p->dev.bus = c.bus;
		p->dev.id = c.id;
		KTEST_EXPECT_EQ(t, device_add(&p->dev), c.result);
		if (c.result == 0) {
			KTEST_EXPECT_STREQ(t, dev_name(&p->dev), c.name);
			KTEST_EXPECT(t, devices_has(c.name));
			device_del(&p->dev);
			KTEST_EXPECT(t, !devices_has(c.name));
		} else {
			KTEST_EXPECT(t, p->dev.p == nullptr);
			KTEST_EXPECT(t, !p->dev.kobj.state_in_sysfs);
		}
		put_device(&p->dev);
		KTEST_EXPECT_EQ(t, released, 1);
	}
	bus_unregister(&ktdc_name_bus);
}

/* ---- classes: glue directories, "virtual", links ---- */

struct class_ ktdc_class = { .name = "ktdc_class" };

/* Class devices under one parent share one glue directory, dropped with the last of them. */
void class_devices_share_glue_directory(struct ktest *t)
{
	KTEST_ASSERT(t, class_register(&ktdc_class) == 0);
	int released[4] = {};
	Probe *parent = new_probe(&released[0], "ktdc_gp");
	KTEST_ASSERT(t, parent && device_add(&parent->dev) == 0);

	Probe *a = new_probe(&released[1], "ktdc_a", &parent->dev);
	Probe *b = new_probe(&released[2], "ktdc_b", &parent->dev);
	KTEST_ASSERT(t, a && b);
	a->dev.class_ = b->dev.class_ = &ktdc_class;
	KTEST_ASSERT(t, device_add(&a->dev) == 0);
	KTEST_ASSERT(t, device_add(&b->dev) == 0);
	KTEST_EXPECT(t, a->dev.kobj.parent == b->dev.kobj.parent);
	KTEST_EXPECT(t, devices_has("ktdc_gp/ktdc_class/ktdc_a"));
	KTEST_EXPECT(t, devices_has("ktdc_gp/ktdc_class/ktdc_b"));

	/* Links: subsystem -> the class, device -> the parent, and the class's link. */
	struct kernfs_node *class_sd = ktdc_class.p->subsys.kobj.sd;
	KTEST_EXPECT(t, link_target(a->dev.kobj.sd, "subsystem") == class_sd);
	KTEST_EXPECT(t, link_target(a->dev.kobj.sd, "device") == parent->dev.kobj.sd);
	KTEST_EXPECT(t, link_target(class_sd, "ktdc_a") == a->dev.kobj.sd);

	/* A class device whose parent is a class device goes directly below it. */
	Probe *c = new_probe(&released[3], "ktdc_c", &a->dev);
	KTEST_ASSERT(t, c);
	c->dev.class_ = &ktdc_class;
	KTEST_ASSERT(t, device_add(&c->dev) == 0);
	KTEST_EXPECT(t, devices_has("ktdc_gp/ktdc_class/ktdc_a/ktdc_c"));
	device_unregister(&c->dev);

	device_unregister(&a->dev);
	KTEST_EXPECT(t, devices_has("ktdc_gp/ktdc_class"));
	device_unregister(&b->dev);
	KTEST_EXPECT(t, !devices_has("ktdc_gp/ktdc_class"));
	KTEST_EXPECT(t, !sys_has(class_sd, "ktdc_b"));
	device_unregister(&parent->dev);
	for (int r : released)
		KTEST_EXPECT_EQ(t, r, 1);
	class_unregister(&ktdc_class);
}

/* device_create places a class device without parent under "virtual"; destroy finds it by number. */
void device_create_and_destroy_by_number(struct ktest *t)
{
	KTEST_ASSERT(t, class_register(&ktdc_class) == 0);
	const dev_t devt = MKDEV(240, 17);
	struct device *dev = device_create(&ktdc_class, nullptr, devt, &ktdc_class, "ktdc_v%d", 1);
	KTEST_ASSERT(t, !IS_ERR(dev));
	KTEST_EXPECT(t, dev_get_drvdata(dev) == &ktdc_class);
	KTEST_EXPECT(t, devices_has("virtual/ktdc_class/ktdc_v1"));
	KTEST_EXPECT(t, devices_has("virtual/ktdc_class/ktdc_v1/dev"));
	KTEST_EXPECT(t, link_target(ktdc_class.dev_kobj->sd, "240:17") == dev->kobj.sd);

	KTEST_EXPECT_EQ(t, read_attr(dev, "dev", g_buf), 7);
	KTEST_EXPECT_STREQ(t, g_buf, "240:17\n");

	/* A number nobody has changes nothing. */
	device_destroy(&ktdc_class, MKDEV(240, 18));
	KTEST_EXPECT(t, devices_has("virtual/ktdc_class/ktdc_v1"));
	device_destroy(&ktdc_class, devt);
	KTEST_EXPECT(t, !devices_has("virtual/ktdc_class/ktdc_v1"));
	KTEST_EXPECT(t, !sys_has(ktdc_class.dev_kobj->sd, "240:17"));

	/* No class: no device. */
	KTEST_EXPECT_EQ(t, PTR_ERR(device_create(nullptr, nullptr, devt, nullptr, "x")), -ENODEV);
	class_unregister(&ktdc_class);
}

/* ---- rename and move ---- */

void rename_and_move_carry_links_along(struct ktest *t)
{
	KTEST_ASSERT(t, class_register(&ktdc_class) == 0);
	int released[3] = {};
	Probe *p1 = new_probe(&released[0], "ktdc_p1");
	Probe *p2 = new_probe(&released[1], "ktdc_p2");
	KTEST_ASSERT(t, p1 && p2);
	KTEST_ASSERT(t, device_add(&p1->dev) == 0 && device_add(&p2->dev) == 0);
	Probe *d = new_probe(&released[2], "ktdc_old", &p1->dev);
	KTEST_ASSERT(t, d);
	d->dev.class_ = &ktdc_class;
	KTEST_ASSERT(t, device_add(&d->dev) == 0);
	struct kernfs_node *class_sd = ktdc_class.p->subsys.kobj.sd;

	const u64 seq = seqnum_now();
	KTEST_EXPECT_EQ(t, device_rename(&d->dev, "ktdc_new"), 0);
	KTEST_EXPECT(t, seqnum_now() > seq); /* the "move" event */
	KTEST_EXPECT_STREQ(t, dev_name(&d->dev), "ktdc_new");
	KTEST_EXPECT(t, devices_has("ktdc_p1/ktdc_class/ktdc_new"));
	KTEST_EXPECT(t, !sys_has(class_sd, "ktdc_old"));
	KTEST_EXPECT(t, link_target(class_sd, "ktdc_new") == d->dev.kobj.sd);

	KTEST_EXPECT_EQ(t, device_move(&d->dev, &p2->dev, DPM_ORDER_NONE), 0);
	KTEST_EXPECT(t, d->dev.parent == &p2->dev);
	KTEST_EXPECT(t, devices_has("ktdc_p2/ktdc_class/ktdc_new"));
	KTEST_EXPECT(t, !devices_has("ktdc_p1/ktdc_class"));
	KTEST_EXPECT(t, link_target(d->dev.kobj.sd, "device") == p2->dev.kobj.sd);
	KTEST_EXPECT(t, device_find_child(&p1->dev, nullptr, [](struct device *, void *) { return 1; }) == nullptr);
	struct device *found = device_find_child(&p2->dev, nullptr, [](struct device *, void *) { return 1; });
	KTEST_EXPECT(t, found == &d->dev);
	put_device(found);

	/* The old parent is left with its creator's reference only, as is the new one later. */
	KTEST_EXPECT_EQ(t, kref_read(&p1->dev.kobj.kref), 1);
	device_unregister(&d->dev);
	KTEST_EXPECT_EQ(t, released[2], 1);
	KTEST_EXPECT_EQ(t, kref_read(&p2->dev.kobj.kref), 1);
	device_unregister(&p1->dev);
	device_unregister(&p2->dev);
	KTEST_EXPECT_EQ(t, released[0], 1);
	KTEST_EXPECT_EQ(t, released[1], 1);
	class_unregister(&ktdc_class);
}

/*
 * A rename the directory refuses (a class device directly under a class
 * device, renamed after a file of the parent) keeps the old name, and the
 * class directory's link keeps it too.
 */
void failed_rename_keeps_class_link(struct ktest *t)
{
	KTEST_ASSERT(t, class_register(&ktdc_class) == 0);
	int released[2] = {};
	Probe *parent = new_probe(&released[0], "ktdc_rnp");
	KTEST_ASSERT(t, parent);
	parent->dev.class_ = &ktdc_class;
	KTEST_ASSERT(t, device_add(&parent->dev) == 0);
	Probe *d = new_probe(&released[1], "ktdc_rnc", &parent->dev);
	KTEST_ASSERT(t, d);
	d->dev.class_ = &ktdc_class;
	KTEST_ASSERT(t, device_add(&d->dev) == 0);
	KTEST_ASSERT(t, devices_has("virtual/ktdc_class/ktdc_rnp/ktdc_rnc"));
	struct kernfs_node *class_sd = ktdc_class.p->subsys.kobj.sd;

	KTEST_EXPECT_EQ(t, device_rename(&d->dev, "uevent"), -EEXIST);
	KTEST_EXPECT_STREQ(t, dev_name(&d->dev), "ktdc_rnc");
	KTEST_EXPECT(t, devices_has("virtual/ktdc_class/ktdc_rnp/ktdc_rnc"));
	KTEST_EXPECT(t, link_target(class_sd, "ktdc_rnc") == d->dev.kobj.sd);
	KTEST_EXPECT(t, !sys_has(class_sd, "uevent"));

	device_unregister(&d->dev);
	device_unregister(&parent->dev);
	KTEST_EXPECT_EQ(t, released[0] + released[1], 2);
	KTEST_EXPECT(t, !sys_has(class_sd, "uevent"));
	class_unregister(&ktdc_class);
}

/* ---- the uevent file ---- */

char *bang_devnode(struct device *, umode_t *mode, kuid_t *, kgid_t *)
{
	*mode = 0600;
	return kstrdup("ktdc_sub/node", GFP_KERNEL);
}

const struct device_type ktdc_type = { .name = "ktdc_kind", .devnode = bang_devnode };

void uevent_file_shows_variables(struct ktest *t)
{
	KTEST_ASSERT(t, class_register(&ktdc_class) == 0);
	static const struct {
		const char *name;
		const struct device_type *type;
		const char *expect;
	} cases[] = {
		{ "ktdc_ue", nullptr, "MAJOR=240\nMINOR=3\nDEVNAME=ktdc_ue\n" },
		/* '!' in a name stands for a directory level of the node. */
		{ "ktdc_dir!ktdc_ue", nullptr, "MAJOR=240\nMINOR=3\nDEVNAME=ktdc_dir/ktdc_ue\n" },
		{ "ktdc_typed", &ktdc_type,
		  "MAJOR=240\nMINOR=3\nDEVNAME=ktdc_sub/node\nDEVMODE=0600\nDEVTYPE=ktdc_kind\n" },
	};
	for (const auto &c : cases) {
		int released = 0;
		Probe *p = new_probe(&released, c.name);
		KTEST_ASSERT(t, p);
		p->dev.class_ = &ktdc_class;
		p->dev.devt = MKDEV(240, 3);
		p->dev.type = c.type;
		KTEST_ASSERT(t, device_add(&p->dev) == 0);
		KTEST_EXPECT(t, read_attr(&p->dev, "uevent", g_buf) > 0);
		KTEST_EXPECT_STREQ(t, g_buf, c.expect);
		device_unregister(&p->dev);
		KTEST_EXPECT_EQ(t, released, 1);
	}

	/* A device with neither bus nor class shows nothing and sends nothing. */
	int released = 0;
	Probe *p = new_probe(&released, "ktdc_plain");
	KTEST_ASSERT(t, p && device_add(&p->dev) == 0);
	KTEST_EXPECT_EQ(t, read_attr(&p->dev, "uevent", g_buf), 0);
	u64 seq = seqnum_now();
	KTEST_EXPECT_EQ(t, write_attr(&p->dev, "uevent", "change\n"), 7);
	KTEST_EXPECT_EQ(t, seqnum_now(), seq);
	device_unregister(&p->dev);
	class_unregister(&ktdc_class);
}

void uevent_file_write_sends_or_complains(struct ktest *t)
{
	KTEST_ASSERT(t, class_register(&ktdc_class) == 0);
	int released = 0;
	Probe *p = new_probe(&released, "ktdc_w");
	KTEST_ASSERT(t, p);
	p->dev.class_ = &ktdc_class;
	KTEST_ASSERT(t, device_add(&p->dev) == 0);

	u64 seq = seqnum_now();
	KTEST_EXPECT_EQ(t, write_attr(&p->dev, "uevent", "change\n"), 7);
	KTEST_EXPECT_EQ(t, seqnum_now(), seq + 1);

	seq = seqnum_now();
	u64 log_seq = ktest_log::seq_now();
	KTEST_EXPECT_EQ(t, write_attr(&p->dev, "uevent", "bogus\n"), 6);
	KTEST_EXPECT_EQ(t, seqnum_now(), seq);
	ktest_log::since(log_seq, g_text, sizeof(g_text), g_dict, sizeof(g_dict));
	KTEST_EXPECT(t, strstr(g_text, "ktdc_class ktdc_w: uevent: unknown action-string") != nullptr);

	device_unregister(&p->dev);
	class_unregister(&ktdc_class);
}

/* ---- online / offline ---- */

int ktdc_offline_calls;

int ktdc_online(struct device *) { return 0; }
int ktdc_offline(struct device *) { ktdc_offline_calls++; return 0; }

struct bus_type ktdc_hp_bus = {
	.name = "ktdc_hp",
	.online = ktdc_online,
	.offline = ktdc_offline,
};

void online_offline_through_the_bus(struct ktest *t)
{
	KTEST_ASSERT(t, bus_register(&ktdc_hp_bus) == 0);
	int released[3] = {};
	Probe *parent = new_probe(&released[0], "ktdc_hp0");
	Probe *child = new_probe(&released[1], "ktdc_hp1");
	Probe *fixed = new_probe(&released[2], "ktdc_hp2");
	KTEST_ASSERT(t, parent && child && fixed);
	parent->dev.bus = child->dev.bus = fixed->dev.bus = &ktdc_hp_bus;
	child->dev.parent = &parent->dev;
	fixed->dev.offline_disabled = true;
	KTEST_ASSERT(t, device_add(&parent->dev) == 0);
	KTEST_ASSERT(t, device_add(&child->dev) == 0);
	KTEST_ASSERT(t, device_add(&fixed->dev) == 0);

	KTEST_EXPECT(t, devices_has("ktdc_hp0/online"));
	KTEST_EXPECT(t, !devices_has("ktdc_hp2/online"));
	KTEST_EXPECT_EQ(t, device_offline(&fixed->dev), -EPERM);

	/* An online child keeps the parent busy. */
	KTEST_EXPECT_EQ(t, device_offline(&parent->dev), -EBUSY);
	ktdc_offline_calls = 0;
	const u64 seq = seqnum_now();
	KTEST_EXPECT_EQ(t, write_attr(&child->dev, "online", "0"), 1);
	KTEST_EXPECT(t, child->dev.offline);
	KTEST_EXPECT_EQ(t, seqnum_now(), seq + 1);
	KTEST_EXPECT_EQ(t, read_attr(&child->dev, "online", g_buf), 2);
	KTEST_EXPECT_STREQ(t, g_buf, "0\n");
	KTEST_EXPECT_EQ(t, device_offline(&child->dev), 1);
	KTEST_EXPECT_EQ(t, device_offline(&parent->dev), 0);
	KTEST_EXPECT_EQ(t, ktdc_offline_calls, 2);
	KTEST_EXPECT_EQ(t, write_attr(&child->dev, "online", "maybe"), -EINVAL);

	/* A writer that finds the hotplug lock taken restarts its call. */
	lock_device_hotplug();
	KTEST_EXPECT_EQ(t, write_attr(&parent->dev, "online", "1"), -ERESTARTNOINTR);
	KTEST_EXPECT(t, test_and_clear_tsk_thread_flag(current, TIF_SIGPENDING));
	KTEST_EXPECT(t, parent->dev.offline);
	unlock_device_hotplug();

	KTEST_EXPECT_EQ(t, device_online(&parent->dev), 0);
	KTEST_EXPECT_EQ(t, device_online(&parent->dev), 1);
	KTEST_EXPECT_EQ(t, write_attr(&child->dev, "online", "1\n"), 2);
	KTEST_EXPECT(t, !child->dev.offline);

	device_unregister(&child->dev);
	device_unregister(&parent->dev);
	device_unregister(&fixed->dev);
	for (int r : released)
		KTEST_EXPECT_EQ(t, r, 1);
	bus_unregister(&ktdc_hp_bus);
}

/* ---- root devices and firmware handles ---- */

void root_device_directly_under_devices(struct ktest *t)
{
	struct device *root = root_device_register("ktdc_root");
	KTEST_ASSERT(t, !IS_ERR(root));
	KTEST_EXPECT(t, devices_has("ktdc_root/uevent"));
	KTEST_EXPECT(t, !devices_has("ktdc_root/module"));
	root_device_unregister(root);
	KTEST_EXPECT(t, !devices_has("ktdc_root"));
}

/* A secondary handle hangs off the primary; removing the primary leaves the secondary. */
void firmware_handles_primary_and_secondary(struct ktest *t)
{
	struct fwnode_handle a = {}, b = {}, c = {};
	struct device dev = {};

	set_secondary_fwnode(&dev, &b);
	KTEST_EXPECT(t, dev.fwnode == &b);
	KTEST_EXPECT(t, IS_ERR(b.secondary));
	set_primary_fwnode(&dev, &a);
	KTEST_EXPECT(t, dev.fwnode == &a && a.secondary == &b);
	/* A new primary takes over the secondary of the old one. */
	set_primary_fwnode(&dev, &c);
	KTEST_EXPECT(t, dev.fwnode == &c && c.secondary == &b);
	set_primary_fwnode(&dev, nullptr);
	KTEST_EXPECT(t, dev.fwnode == &b);
	set_primary_fwnode(&dev, nullptr);
	KTEST_EXPECT(t, dev.fwnode == nullptr);
}

/* ---- generic attribute helpers ---- */

void generic_attribute_stores(struct ktest *t)
{
	static int ival;
	static unsigned long ulval;
	static bool bval;
	static DEVICE_INT_ATTR(ktdc_int, 0644, ival);
	static DEVICE_ULONG_ATTR(ktdc_ulong, 0644, ulval);
	static DEVICE_BOOL_ATTR(ktdc_bool, 0644, bval);
	static const struct {
		struct dev_ext_attribute *attr;
		const char *text;
		ssize_t result;
		const char *shown;
	} cases[] = {
		{ &dev_attr_ktdc_int, "0x10", 4, "16\n" },
		{ &dev_attr_ktdc_int, "-7\n", 3, "-7\n" },
		{ &dev_attr_ktdc_int, "4294967296", -EINVAL, "-7\n" },
		{ &dev_attr_ktdc_int, "x", -EINVAL, "-7\n" },
		{ &dev_attr_ktdc_int, "18446744073709551615", -EINVAL, "-7\n" }, /* 2^64 - 1, not -1 */
		{ &dev_attr_ktdc_int, "-", -EINVAL, "-7\n" },                    /* a sign, no digit */
		{ &dev_attr_ktdc_int, "-2147483648", 11, "-2147483648\n" },
		{ &dev_attr_ktdc_int, "2147483648", -EINVAL, "-2147483648\n" },
		{ &dev_attr_ktdc_ulong, "010", 3, "8\n" },
		{ &dev_attr_ktdc_ulong, "255", 3, "ff\n" },
		{ &dev_attr_ktdc_ulong, "0x10000000000000000", -EINVAL, "ff\n" }, /* 2^64, not 0 */
		{ &dev_attr_ktdc_ulong, "", -EINVAL, "ff\n" },
		{ &dev_attr_ktdc_ulong, "0xffffffffffffffff", 18, "ffffffffffffffff\n" },
		{ &dev_attr_ktdc_bool, "y", 1, "1\n" },
		{ &dev_attr_ktdc_bool, "0", 1, "0\n" },
		{ &dev_attr_ktdc_bool, "maybe", -EINVAL, "0\n" },
	};
	struct device dev = {};
	char buf[32];

	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, c.attr->attr.store(&dev, &c.attr->attr, c.text, strlen(c.text)),
				c.result);
		ssize_t n = c.attr->attr.show(&dev, &c.attr->attr, buf);
		KTEST_ASSERT(t, n > 0);
		buf[n] = '\0';
		KTEST_EXPECT_STREQ(t, buf, c.shown);
	}
}

/* ---- messages ---- */

struct bus_type ktdc_msg_bus = { .name = "ktdc_mbus" };
struct class_ ktdc_msg_block = { .name = "block" };
struct class_ ktdc_msg_tty = { .name = "ktdc_tty" };

void messages_carry_their_dictionary(struct ktest *t)
{
	static const struct {
		struct class_ *cls;
		struct bus_type *bus;
		dev_t devt;
		const char *text;
		const char *dict;
	} cases[] = {
		{ &ktdc_msg_block, nullptr, MKDEV(8, 1), "block ktdc_m: hello 1\n",
		  "SUBSYSTEM=block\nDEVICE=b8:1\n" },
		{ &ktdc_msg_tty, nullptr, MKDEV(4, 2), "ktdc_tty ktdc_m: hello 1\n",
		  "SUBSYSTEM=ktdc_tty\nDEVICE=c4:2\n" },
		{ nullptr, &ktdc_msg_bus, 0, "ktdc_mbus ktdc_m: hello 1\n",
		  "SUBSYSTEM=ktdc_mbus\nDEVICE=+ktdc_mbus:ktdc_m\n" },
		{ nullptr, nullptr, 0, " ktdc_m: hello 1\n", "\n" },
	};
	for (const auto &c : cases) {
		struct device dev = {};
		dev.init_name = "ktdc_m";
		dev.class_ = c.cls;
		dev.bus = c.bus;
		dev.devt = c.devt;
		const u64 seq = ktest_log::seq_now();
		dev_err(&dev, "hello %d\n", 1);
		ktest_log::since(seq, g_text, sizeof(g_text), g_dict, sizeof(g_dict));
		KTEST_EXPECT_STREQ(t, g_text, c.text);
		KTEST_EXPECT_STREQ(t, g_dict, c.dict);
	}

	/* Without a device: the level prefix leads the text, also when it names no level. */
	static const char *const levels[] = { KERN_WARNING, KERN_DEFAULT, "" };
	for (const char *level : levels) {
		const u64 seq = ktest_log::seq_now();
		dev_printk(level, nullptr, "nobody %s\n", "here");
		ktest_log::since(seq, g_text, sizeof(g_text), g_dict, sizeof(g_dict));
		KTEST_EXPECT_STREQ(t, g_text, "(NULL device *): nobody here\n");
	}
}

/* ---- the event layer ---- */

void action_names_parse_exactly(struct ktest *t)
{
	static const struct {
		const char *text;
		size_t len;
		int result;
		enum kobject_action action;
	} cases[] = {
		{ "change\n", 7, 0, KOBJ_CHANGE },
		{ "change", 6, 0, KOBJ_CHANGE },
		{ "offline", 8, 0, KOBJ_OFFLINE }, /* with its NUL */
		{ "change \n", 8, -EINVAL, KOBJ_ADD },
		{ "chang", 5, -EINVAL, KOBJ_ADD },
		{ "add\0\0", 5, -EINVAL, KOBJ_ADD }, /* a NUL inside is not the end of the name */
		{ "\n", 1, -EINVAL, KOBJ_ADD },
		{ "", 0, -EINVAL, KOBJ_ADD },
	};
	for (const auto &c : cases) {
		enum kobject_action a = KOBJ_ADD;
		KTEST_EXPECT_EQ(t, kobject_action_type(c.text, c.len, &a), c.result);
		KTEST_EXPECT_EQ(t, a, c.action);
	}
}

void environment_limits(struct ktest *t)
{
	if (!ktest_named("device_core_warn")) {
		t->skipped = "warns by design: run with ktest=device_core_warn";
		return;
	}
	auto *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL));
	KTEST_ASSERT(t, env);
	for (int i = 0; i < UEVENT_NUM_ENVP; i++)
		KTEST_EXPECT_EQ(t, add_uevent_var(env, "K%d=v", i), 0);
	KTEST_EXPECT_EQ(t, add_uevent_var(env, "ONE=more"), -ENOMEM); /* warns: too many keys */
	KTEST_EXPECT_EQ(t, env->envp_idx, UEVENT_NUM_ENVP);

	/* Space for a variable must include its terminator. */
	memset(env, 0, sizeof(*env));
	static char big[UEVENT_BUFFER_SIZE + 1];
	memset(big, 'x', sizeof(big));
	big[UEVENT_BUFFER_SIZE] = '\0'; /* as long as the buffer: no room for the NUL */
	KTEST_EXPECT_EQ(t, add_uevent_var(env, "%s", big), -ENOMEM); /* warns: too small */
	KTEST_EXPECT_EQ(t, env->buflen, 0);
	big[UEVENT_BUFFER_SIZE - 1] = '\0';
	KTEST_EXPECT_EQ(t, add_uevent_var(env, "%s", big), 0);
	KTEST_EXPECT_EQ(t, env->buflen, UEVENT_BUFFER_SIZE);
	kfree(env);
}

void events_without_set_or_suppressed(struct ktest *t)
{
	struct kobject *lone = kobject_create_and_add("ktdc_lone", nullptr);
	KTEST_ASSERT(t, lone);
	u64 seq = seqnum_now();
	KTEST_EXPECT_EQ(t, kobject_uevent(lone, KOBJ_CHANGE), -EINVAL);
	KTEST_EXPECT_EQ(t, seqnum_now(), seq);
	kobject_put(lone);

	KTEST_ASSERT(t, class_register(&ktdc_class) == 0);
	int released = 0;
	Probe *p = new_probe(&released, "ktdc_quiet");
	KTEST_ASSERT(t, p);
	p->dev.class_ = &ktdc_class;
	dev_set_uevent_suppress(&p->dev, 1);
	seq = seqnum_now();
	KTEST_ASSERT(t, device_add(&p->dev) == 0);
	KTEST_EXPECT_EQ(t, seqnum_now(), seq);
	KTEST_EXPECT(t, !p->dev.kobj.state_add_uevent_sent);
	dev_set_uevent_suppress(&p->dev, 0);
	KTEST_EXPECT_EQ(t, kobject_uevent(&p->dev.kobj, KOBJ_ADD), 0);
	KTEST_EXPECT_EQ(t, seqnum_now(), seq + 1);
	KTEST_EXPECT(t, p->dev.kobj.state_add_uevent_sent);
	device_unregister(&p->dev);
	KTEST_EXPECT_EQ(t, seqnum_now(), seq + 2);
	KTEST_EXPECT_EQ(t, released, 1);
	class_unregister(&ktdc_class);
}

/* A device with no release callback anywhere is reported and left allocated. */
void release_without_callback_warns(struct ktest *t)
{
	if (!ktest_named("device_core_warn")) {
		t->skipped = "warns by design: run with ktest=device_core_warn";
		return;
	}
	static struct device dev;
	dev = {};
	dev.init_name = "ktdc_norelease";
	KTEST_ASSERT(t, device_register(&dev) == 0);
	device_unregister(&dev);
	KTEST_EXPECT(t, !devices_has("ktdc_norelease"));
}

/* An attribute group that cannot be made undoes the whole registration. */
ssize_t clash_show(struct device *, struct device_attribute *, char *buf)
{
	return sprintf(buf, "clash\n");
}

void failed_add_leaves_no_trace(struct ktest *t)
{
	if (!ktest_named("device_core_warn")) {
		t->skipped = "warns by design: run with ktest=device_core_warn";
		return;
	}
	/* A second "uevent" file: the group fails after the links were made. */
	static struct device_attribute clash = __ATTR(uevent, 0444, clash_show, nullptr);
	static struct attribute *clash_attrs[] = { &clash.attr, nullptr };
	static const struct attribute_group clash_group = { .attrs = clash_attrs };
	static const struct attribute_group *clash_groups[] = { &clash_group, nullptr };

	KTEST_ASSERT(t, class_register(&ktdc_class) == 0);
	int released[2] = {};
	Probe *parent = new_probe(&released[0], "ktdc_fp");
	KTEST_ASSERT(t, parent && device_add(&parent->dev) == 0);
	const unsigned int parent_refs = kref_read(&parent->dev.kobj.kref);
	Probe *p = new_probe(&released[1], "ktdc_fail", &parent->dev);
	KTEST_ASSERT(t, p);
	p->dev.class_ = &ktdc_class;
	p->dev.devt = MKDEV(240, 9);
	p->dev.groups = clash_groups;

	KTEST_EXPECT_EQ(t, device_add(&p->dev), -EEXIST);
	KTEST_EXPECT(t, !devices_has("ktdc_fp/ktdc_class"));
	KTEST_EXPECT(t, !sys_has(ktdc_class.p->subsys.kobj.sd, "ktdc_fail"));
	KTEST_EXPECT(t, !sys_has(ktdc_class.dev_kobj->sd, "240:9"));
	KTEST_EXPECT_EQ(t, kref_read(&parent->dev.kobj.kref), parent_refs);
	KTEST_EXPECT(t, p->dev.p == nullptr);
	put_device(&p->dev);
	KTEST_EXPECT_EQ(t, released[1], 1);
	device_unregister(&parent->dev);
	KTEST_EXPECT_EQ(t, released[0], 1);
	class_unregister(&ktdc_class);
}

/*
 * A move whose "device" link cannot be made (the new parent was deleted and
 * has no directory; its glue directory cannot be made either, which warns)
 * puts a class device back where it was: into its glue directory under the
 * old parent, or the "virtual" one when it had none.
 */
void failed_move_returns_to_glue_directory(struct ktest *t)
{
	if (!ktest_named("device_core_warn")) {
		t->skipped = "warns by design: run with ktest=device_core_warn";
		return;
	}
	KTEST_ASSERT(t, class_register(&ktdc_class) == 0);
	int released[4] = {};
	Probe *old_parent = new_probe(&released[0], "ktdc_mvp");
	Probe *gone = new_probe(&released[1], "ktdc_mvgone");
	KTEST_ASSERT(t, old_parent && gone);
	KTEST_ASSERT(t, device_add(&old_parent->dev) == 0 && device_add(&gone->dev) == 0);
	device_del(&gone->dev);

	static const struct {
		const char *name;
		bool with_parent;
		const char *home;
	} cases[] = {
		{ "ktdc_mv1", true, "ktdc_mvp/ktdc_class/ktdc_mv1" },
		{ "ktdc_mv2", false, "virtual/ktdc_class/ktdc_mv2" },
	};
	for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
		const auto &c = cases[i];
		Probe *d = new_probe(&released[2 + i], c.name, c.with_parent ? &old_parent->dev : nullptr);
		KTEST_ASSERT(t, d);
		d->dev.class_ = &ktdc_class;
		KTEST_ASSERT(t, device_add(&d->dev) == 0);
		KTEST_CASE_EQ(t, c.name, devices_has(c.home), true);

		KTEST_CASE_EQ(t, c.name, device_move(&d->dev, &gone->dev, DPM_ORDER_NONE) != 0, true);
		KTEST_CASE_EQ(t, c.name, devices_has(c.home), true);
		KTEST_CASE_EQ(t, c.name, devices_has(c.name), false);
		KTEST_CASE_EQ(t, c.name, d->dev.parent == (c.with_parent ? &old_parent->dev : nullptr), true);
		if (c.with_parent)
			KTEST_CASE_EQ(t, c.name,
				      link_target(d->dev.kobj.sd, "device") == old_parent->dev.kobj.sd, true);
		device_unregister(&d->dev);
		KTEST_CASE_EQ(t, c.name, released[2 + i], 1);
	}
	/* Nothing of the class is left under the old parent once its device is gone. */
	KTEST_EXPECT(t, !devices_has("ktdc_mvp/ktdc_class"));
	put_device(&gone->dev);
	device_unregister(&old_parent->dev);
	KTEST_EXPECT_EQ(t, released[0], 1);
	KTEST_EXPECT_EQ(t, released[1], 1);
	class_unregister(&ktdc_class);
}

} // namespace

KTEST_SUITE(device_core, KTEST_CASE(add_del_with_parent_releases_once),
	    KTEST_CASE(names_from_init_name_or_bus_prefix),
	    KTEST_CASE(class_devices_share_glue_directory),
	    KTEST_CASE(device_create_and_destroy_by_number),
	    KTEST_CASE(rename_and_move_carry_links_along), KTEST_CASE(failed_rename_keeps_class_link),
	    KTEST_CASE(uevent_file_shows_variables),
	    KTEST_CASE(uevent_file_write_sends_or_complains),
	    KTEST_CASE(online_offline_through_the_bus),
	    KTEST_CASE(root_device_directly_under_devices),
	    KTEST_CASE(firmware_handles_primary_and_secondary), KTEST_CASE(generic_attribute_stores),
	    KTEST_CASE(messages_carry_their_dictionary), KTEST_CASE(action_names_parse_exactly),
	    KTEST_CASE(events_without_set_or_suppressed));
KTEST_SUITE(device_core_warn, KTEST_CASE(environment_limits),
	    KTEST_CASE(release_without_callback_warns), KTEST_CASE(failed_add_leaves_no_trace),
	    KTEST_CASE(failed_move_returns_to_glue_directory));
