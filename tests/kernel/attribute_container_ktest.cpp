/*
 * Attribute containers and transport classes: class devices for matching
 * devices in each container's class, unregistering a busy container, the
 * transport hooks, and anonymous transport classes without class devices.
 */
#include <varno/ktest.h>
#include <varno/attribute_container.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/platform_device.h>
#include <varno/string.h>
#include <varno/transport_class.h>

#include "ktest_sysfs_files.h"

namespace {

/* The file's bytes from pos (at most len - 1, NUL-terminated), or the error. */
ssize_t read_from(const char *rel, char *buf, size_t len, loff_t pos = 0)
{
	struct file *f = ktest_sysfs::open_at(rel, O_RDONLY);

	if (IS_ERR(f))
		return PTR_ERR(f);
	ktest_user::KernelAccess ka;
	ssize_t n = vfs_read(f, buf, len - 1, &pos);

	buf[n > 0 ? n : 0] = '\0';
	filp_close(f, nullptr);
	return n;
}

int match_ac(struct attribute_container *, struct device *dev)
{
	return !strncmp(dev_name(dev), "pl-ac", 5);
}

constinit char hooks[32];

void note(char c)
{
	size_t n = strlen(hooks);

	if (n < sizeof(hooks) - 1)
		hooks[n] = c;
}

int t_setup(struct transport_container *, struct device *, struct device *cdev)
{
	note(cdev ? 's' : 'S');
	return 0;
}

int t_configure(struct transport_container *, struct device *, struct device *cdev)
{
	note(cdev ? 'c' : 'C');
	return 0;
}

int t_remove(struct transport_container *, struct device *, struct device *cdev)
{
	note(cdev ? 'r' : 'R');
	return 0;
}

ssize_t speed_show(struct device *, struct device_attribute *, char *buf)
{
	return sprintf(buf, "fast\n");
}

constinit struct device_attribute dev_attr_speed = __ATTR(speed, 0444, speed_show, nullptr);
constinit struct device_attribute *speed_attrs[] = { &dev_attr_speed, nullptr };

void two_containers_two_class_devices(struct ktest *t)
{
	static struct transport_class ta = {}, tb = {};
	static struct transport_container ca = {}, cb = {};

	KTEST_ASSERT(t, ktest_sysfs::mounted());
	ta.class_.name = "pl_transport_a";
	ta.setup = t_setup;
	ta.configure = t_configure;
	ta.remove = t_remove;
	tb.class_.name = "pl_transport_b";
	KTEST_ASSERT(t, transport_class_register(&ta) == 0);
	KTEST_ASSERT(t, transport_class_register(&tb) == 0);
	ca.ac.class_ = &ta.class_;
	ca.ac.match = match_ac;
	ca.ac.attrs = speed_attrs;
	cb.ac.class_ = &tb.class_;
	cb.ac.match = match_ac;
	KTEST_ASSERT(t, transport_container_register(&ca) == 0);
	KTEST_ASSERT(t, transport_container_register(&cb) == 0);

	struct platform_device *pdev = platform_device_register_simple("pl-ac", -1, nullptr, 0);
	struct platform_device *other = platform_device_register_simple("pl-other", -1, nullptr, 0);

	KTEST_ASSERT(t, !IS_ERR(pdev) && !IS_ERR(other));
	memset(hooks, 0, sizeof(hooks));
	transport_register_device(&pdev->dev);
	transport_register_device(&other->dev);
	transport_configure_device(&pdev->dev);
	KTEST_EXPECT_STREQ(t, hooks, "sc");

	struct device *a = attribute_container_find_class_device(&ca.ac, &pdev->dev);
	struct device *b = attribute_container_find_class_device(&cb.ac, &pdev->dev);

	KTEST_ASSERT(t, a && b && a != b);
	KTEST_EXPECT_STREQ(t, dev_name(a), "pl-ac");
	KTEST_EXPECT_STREQ(t, dev_name(b), "pl-ac");
	KTEST_EXPECT(t, a->parent == &pdev->dev);
	KTEST_EXPECT(t, attribute_container_classdev_to_container(b) == &cb.ac);
	KTEST_EXPECT(t, attribute_container_find_class_device(&ca.ac, &other->dev) == nullptr);
	char buf[16];

	KTEST_EXPECT_EQ(t, read_from("class/pl_transport_a/pl-ac/speed", buf, sizeof(buf)), 5);
	KTEST_EXPECT(t, ktest_sysfs::exists("class/pl_transport_b/pl-ac"));

	/* Busy while a class device exists. */
	KTEST_EXPECT_EQ(t, attribute_container_unregister(&ca.ac), -EBUSY);

	transport_unregister_device(&pdev->dev);
	KTEST_EXPECT_STREQ(t, hooks, "scr");
	KTEST_EXPECT(t, attribute_container_find_class_device(&ca.ac, &pdev->dev) == nullptr);
	KTEST_EXPECT(t, !ktest_sysfs::exists("class/pl_transport_a/pl-ac"));
	KTEST_EXPECT_EQ(t, attribute_container_unregister(&ca.ac), 0);
	KTEST_EXPECT_EQ(t, attribute_container_unregister(&cb.ac), 0);
	/* The class devices held the device: unregistering it is the last reference now. */
	platform_device_unregister(pdev);
	platform_device_unregister(other);
	transport_class_unregister(&ta);
	transport_class_unregister(&tb);
}

void anonymous_classes_only_get_hooks(struct ktest *t)
{
	static struct anon_transport_class atc = {};

	atc.tclass.class_.name = "pl_anon";
	atc.tclass.configure = t_configure;
	atc.container.match = match_ac;
	KTEST_ASSERT(t, anon_transport_class_register(&atc) == 0);
	struct platform_device *pdev = platform_device_register_simple("pl-ac2", -1, nullptr, 0);

	KTEST_ASSERT(t, !IS_ERR(pdev));
	memset(hooks, 0, sizeof(hooks));
	transport_register_device(&pdev->dev);
	KTEST_EXPECT(t, attribute_container_find_class_device(&atc.container, &pdev->dev) == nullptr);
	transport_configure_device(&pdev->dev);
	transport_unregister_device(&pdev->dev);
	/* Configure sees no class device; setup and remove are the dummies. */
	KTEST_EXPECT_STREQ(t, hooks, "C");
	anon_transport_class_unregister(&atc);
	platform_device_unregister(pdev);
}

/* A set-up step that leaves the class device unadded. */
int leave_unadded(struct attribute_container *, struct device *, struct device *)
{
	return 0;
}

/*
 * A class device that was set up but never added (its add failed, or the
 * transport's add step never came): removing the device runs the hook and
 * deletes nothing, and destroying it frees the class device all the same.
 */
void class_device_never_added_is_not_deleted(struct ktest *t)
{
	static struct transport_class tc = {};
	static struct transport_container cont = {};

	tc.class_.name = "pl_transport_unadded";
	tc.setup = t_setup;
	tc.remove = t_remove;
	KTEST_ASSERT(t, transport_class_register(&tc) == 0);
	cont.ac.class_ = &tc.class_;
	cont.ac.match = match_ac;
	KTEST_ASSERT(t, transport_container_register(&cont) == 0);

	struct platform_device *pdev = platform_device_register_simple("pl-ac3", -1, nullptr, 0);

	KTEST_ASSERT(t, !IS_ERR(pdev));
	memset(hooks, 0, sizeof(hooks));
	transport_setup_device(&pdev->dev);
	struct device *cdev = attribute_container_find_class_device(&cont.ac, &pdev->dev);

	KTEST_ASSERT(t, cdev);
	KTEST_EXPECT(t, !device_is_registered(cdev));
	transport_unregister_device(&pdev->dev);
	KTEST_EXPECT_STREQ(t, hooks, "sr");
	KTEST_EXPECT(t, attribute_container_find_class_device(&cont.ac, &pdev->dev) == nullptr);

	/* The plain removal (no function given) of a class device left unadded. */
	attribute_container_add_device(&pdev->dev, leave_unadded);
	cdev = attribute_container_find_class_device(&cont.ac, &pdev->dev);
	KTEST_ASSERT(t, cdev);
	KTEST_EXPECT(t, !device_is_registered(cdev));
	attribute_container_remove_device(&pdev->dev, nullptr);
	KTEST_EXPECT(t, attribute_container_find_class_device(&cont.ac, &pdev->dev) == nullptr);
	KTEST_EXPECT_EQ(t, attribute_container_unregister(&cont.ac), 0);
	platform_device_unregister(pdev);
	transport_class_unregister(&tc);
}

} // namespace

KTEST_SUITE(attribute_container, KTEST_CASE(two_containers_two_class_devices),
	    KTEST_CASE(class_device_never_added_is_not_deleted),
	    KTEST_CASE(anonymous_classes_only_get_hooks));
