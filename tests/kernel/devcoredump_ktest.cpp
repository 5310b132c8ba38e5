/*
 * Device core dumps: the dump appears as a class device whose "data" file
 * reads it; a write discards it (the dump is freed once); a second dump of
 * the same device is refused while the first exists; reads past the end.
 * Discards that come while the dump is still being added.
 * Switching dumps off is for good, so that case runs by name only.
 */
#include <varno/ktest.h>
#include <varno/delay.h>
#include <varno/devcoredump.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/kernfs.h>
#include <varno/platform_device.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/workqueue.h>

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

constinit int freed;

void count_free(void *data)
{
	freed++;
	kfree(data);
}

ssize_t read_text(char *buffer, loff_t offset, size_t count, void *data, size_t datalen)
{
	if (offset < 0 || (size_t)offset > datalen)
		return -EINVAL;
	if (count > datalen - (size_t)offset)
		count = datalen - (size_t)offset;
	memcpy(buffer, static_cast<char *>(data) + offset, count);
	return (ssize_t)count;
}

/* Hands over a dump of the text; its free routine counts. */
void dump(struct device *dev, const char *text)
{
	char *copy = kstrdup(text, GFP_KERNEL);

	dev_coredumpm(dev, nullptr, copy, strlen(text), GFP_KERNEL, read_text, count_free);
}

/* The name of the dump of dev ("devcdN"), read from its link, or false. */
bool find_dump(const char *devname, char *name, size_t len)
{
	char rel[128];

	/* Each dump links back to its failing device. */
	for (int i = 1; i < 64; i++) {
		snprintf(rel, sizeof(rel), "class/devcoredump/devcd%d/failing_device/uevent", i);
		char buf[256];

		if (ktest_sysfs::read_at(rel, buf, sizeof(buf)) < 0)
			continue;
		char want[64];

		snprintf(want, sizeof(want), "platform:%s\n", devname);
		if (strstr(buf, want)) {
			snprintf(name, len, "devcd%d", i);
			return true;
		}
	}
	return false;
}

/* Waits for the deletion work to have run and the dump to be gone. */
void settle()
{
	flush_scheduled_work();
	ktest_vfs::settle();
}

void read_discard_and_duplicates(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	struct platform_device *pdev = platform_device_register_simple("pl-devcd", -1, nullptr, 0);

	KTEST_ASSERT(t, !IS_ERR(pdev));
	freed = 0;
	dump(&pdev->dev, "engine hung at 0x1234");
	/* A second dump of the same device while the first exists: freed at once. */
	dump(&pdev->dev, "second");
	KTEST_EXPECT_EQ(t, freed, 1);

	char name[32], rel[96], buf[64];

	KTEST_ASSERT(t, find_dump("pl-devcd", name, sizeof(name)));
	snprintf(rel, sizeof(rel), "class/devcoredump/%s/data", name);
	KTEST_EXPECT_EQ(t, read_from(rel, buf, sizeof(buf)), 21);
	KTEST_EXPECT_STREQ(t, buf, "engine hung at 0x1234");
	/* From the middle, at the end (nothing), past the end (an error). */
	KTEST_EXPECT_EQ(t, read_from(rel, buf, sizeof(buf), 15), 6);
	KTEST_EXPECT_STREQ(t, buf, "0x1234");
	KTEST_EXPECT_EQ(t, read_from(rel, buf, sizeof(buf), 21), 0);
	KTEST_EXPECT_EQ(t, read_from(rel, buf, sizeof(buf), 22), -EINVAL);
	/* The failing device links to its dump. */
	KTEST_EXPECT(t, ktest_sysfs::exists("devices/platform/pl-devcd/devcoredump"));

	/* Any write discards it. */
	KTEST_EXPECT_EQ(t, ktest_sysfs::write_at(rel, "x", 1), 1);
	settle();
	KTEST_EXPECT_EQ(t, freed, 2);
	KTEST_EXPECT(t, !ktest_sysfs::exists(rel));
	KTEST_EXPECT(t, !ktest_sysfs::exists("devices/platform/pl-devcd/devcoredump"));

	/* Gone: a new dump is taken. */
	dump(&pdev->dev, "again");
	KTEST_EXPECT_EQ(t, freed, 2);
	KTEST_ASSERT(t, find_dump("pl-devcd", name, sizeof(name)));
	snprintf(rel, sizeof(rel), "class/devcoredump/%s/data", name);
	KTEST_EXPECT_EQ(t, read_from(rel, buf, sizeof(buf)), 5);
	KTEST_EXPECT_EQ(t, ktest_sysfs::write_at(rel, "", 1), 1);
	settle();
	KTEST_EXPECT_EQ(t, freed, 3);
	platform_device_unregister(pdev);
}

void vmalloc_dumps_read_by_copy(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	struct platform_device *pdev = platform_device_register_simple("pl-devcdv", -1, nullptr, 0);

	KTEST_ASSERT(t, !IS_ERR(pdev));
	auto *data = static_cast<char *>(vmalloc(3 * PAGE_SIZE));

	KTEST_ASSERT(t, data);
	for (size_t i = 0; i < 3 * PAGE_SIZE; i++)
		data[i] = (char)('a' + i % 26);
	dev_coredumpv(&pdev->dev, data, 3 * PAGE_SIZE, GFP_KERNEL);

	char name[32], rel[96], buf[16];

	KTEST_ASSERT(t, find_dump("pl-devcdv", name, sizeof(name)));
	snprintf(rel, sizeof(rel), "class/devcoredump/%s/data", name);
	/* Across the page boundary. */
	KTEST_EXPECT_EQ(t, read_from(rel, buf, 5, PAGE_SIZE - 2), 4);
	KTEST_EXPECT_EQ(t, buf[0], (char)('a' + (PAGE_SIZE - 2) % 26));
	KTEST_EXPECT_EQ(t, ktest_sysfs::write_at(rel, "1", 1), 1);
	settle();
	KTEST_EXPECT(t, !ktest_sysfs::exists(rel));
	platform_device_unregister(pdev);
}

/*
 * Runs inside device_add of a dump (a class interface's add hook, under the
 * class's lock): writes "data" twice with a pause between, so that a
 * deletion the first write set off is running (waiting for the class) when
 * the second one comes.
 */
constinit bool hook_armed;
constinit ssize_t hook_writes[2];

int hook_add(struct device *dev, struct class_interface *)
{
	if (!hook_armed)
		return 0;
	hook_armed = false;
	char rel[96];

	snprintf(rel, sizeof(rel), "devices/virtual/devcoredump/%s/data", dev_name(dev));
	hook_writes[0] = ktest_sysfs::write_at(rel, "x", 1);
	msleep(20);
	hook_writes[1] = ktest_sysfs::write_at(rel, "x", 1);
	return 0;
}

/* The dump class, from the link of a dump of dev. */
struct class_ *dump_class_of(struct device *dev)
{
	struct kernfs_node *kn = kernfs_find_and_get(dev->kobj.sd, "devcoredump");

	if (!kn)
		return nullptr;
	auto *kobj = static_cast<struct kobject *>(kn->symlink.target_kn->priv);
	struct class_ *cls = kobj_to_dev(kobj)->class_;

	kernfs_put(kn);
	return cls;
}

/* Discards before the time-out is armed: the dump goes once, soon after it is added. */
void discard_while_being_added(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	struct platform_device *pdev = platform_device_register_simple("pl-devcdr", -1, nullptr, 0);

	KTEST_ASSERT(t, !IS_ERR(pdev));
	dump(&pdev->dev, "for the class");
	struct class_interface hook = {};

	hook.class_ = dump_class_of(&pdev->dev);
	hook.add_dev = hook_add;
	char name[32], rel[96];

	KTEST_ASSERT(t, find_dump("pl-devcdr", name, sizeof(name)));
	snprintf(rel, sizeof(rel), "class/devcoredump/%s/data", name);
	KTEST_EXPECT_EQ(t, ktest_sysfs::write_at(rel, "x", 1), 1);
	settle();
	if (!hook.class_) {
		platform_device_unregister(pdev);
		KTEST_ASSERT(t, hook.class_);
	}
	KTEST_ASSERT(t, class_interface_register(&hook) == 0);

	freed = 0;
	hook_armed = true;
	dump(&pdev->dev, "discarded early");
	settle();
	class_interface_unregister(&hook);
	KTEST_EXPECT(t, !hook_armed);
	KTEST_EXPECT_EQ(t, hook_writes[0], 1);
	KTEST_EXPECT_EQ(t, hook_writes[1], 1);
	KTEST_EXPECT_EQ(t, freed, 1);
	KTEST_EXPECT(t, !find_dump("pl-devcdr", name, sizeof(name)));
	KTEST_EXPECT(t, !ktest_sysfs::exists("devices/platform/pl-devcdr/devcoredump"));

	/* Gone for good: the next dump is taken and read as usual. */
	dump(&pdev->dev, "later");
	KTEST_ASSERT(t, find_dump("pl-devcdr", name, sizeof(name)));
	snprintf(rel, sizeof(rel), "class/devcoredump/%s/data", name);
	char buf[16];

	KTEST_EXPECT_EQ(t, read_from(rel, buf, sizeof(buf)), 5);
	KTEST_EXPECT_EQ(t, ktest_sysfs::write_at(rel, "x", 1), 1);
	settle();
	KTEST_EXPECT_EQ(t, freed, 2);
	platform_device_unregister(pdev);
}

void disabling_is_for_good(struct ktest *t)
{
	if (!ktest_named("devcoredump_disable"))
		KTEST_SKIP(t, "switches dumps off for the rest of the boot: run it by name");
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	struct platform_device *pdev = platform_device_register_simple("pl-devcdd", -1, nullptr, 0);

	KTEST_ASSERT(t, !IS_ERR(pdev));
	freed = 0;
	dump(&pdev->dev, "pending");
	char name[32], buf[8];

	KTEST_ASSERT(t, find_dump("pl-devcdd", name, sizeof(name)));
	KTEST_EXPECT_EQ(t, ktest_sysfs::write_at("class/devcoredump/disabled", "0", 1), -EINVAL);
	KTEST_EXPECT_EQ(t, read_from("class/devcoredump/disabled", buf, sizeof(buf)), 2);
	KTEST_EXPECT_STREQ(t, buf, "0\n");
	/* On: the pending dump goes at once, later ones are freed at once. */
	KTEST_EXPECT_EQ(t, ktest_sysfs::write_at("class/devcoredump/disabled", "1\n", 2), 2);
	settle();
	KTEST_EXPECT_EQ(t, freed, 1);
	dump(&pdev->dev, "refused");
	KTEST_EXPECT_EQ(t, freed, 2);
	KTEST_EXPECT(t, !find_dump("pl-devcdd", name, sizeof(name)));
	KTEST_EXPECT_EQ(t, read_from("class/devcoredump/disabled", buf, sizeof(buf)), 2);
	KTEST_EXPECT_STREQ(t, buf, "1\n");
	platform_device_unregister(pdev);
}

} // namespace

KTEST_SUITE(devcoredump, KTEST_CASE(read_discard_and_duplicates),
	    KTEST_CASE(vmalloc_dumps_read_by_copy), KTEST_CASE(discard_while_being_added));
KTEST_SUITE(devcoredump_disable, KTEST_CASE(disabling_is_for_good));
