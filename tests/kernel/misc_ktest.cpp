/*
 * The misc registry: dynamic minors handed out from 63 downwards and reused,
 * exhaustion, a fixed minor taken twice (and off the list once
 * deregistered), opens of real nodes reaching the driver (and -19 for a
 * minor nobody registered), /proc/misc newest first.
 */
#include <varno/ktest.h>
#include <varno/miscdevice.h>
#include <varno/cdev.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/rw.h>
#include <varno/mount.h>
#include <varno/slab.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/string.h>
#include "ktest_user_page.h"

namespace {

using ktest_user::KernelAccess;

/* A fixed minor no driver of the image uses. */
constexpr int TEST_FIXED_MINOR = 200;

struct miscdevice *opened_misc;

int misc_test_open(struct inode *inode, struct file *file)
{
	opened_misc = static_cast<struct miscdevice *>(file->private_data);
	return 0;
}

constinit const struct file_operations misc_test_fops = { .open = misc_test_open };

struct miscdevice *new_misc(int minor, const char *name)
{
	auto *m = static_cast<struct miscdevice *>(kzalloc(sizeof(struct miscdevice), GFP_KERNEL));
	if (m) {
		m->minor = minor;
		m->name = name;
		m->fops = &misc_test_fops;
	}
	return m;
}

void dynamic_minors_count_down_and_come_back(struct ktest *t)
{
	struct miscdevice *a = new_misc(MISC_DYNAMIC_MINOR, "ktest_misc_a");
	struct miscdevice *b = new_misc(MISC_DYNAMIC_MINOR, "ktest_misc_b");
	struct miscdevice *c = new_misc(MISC_DYNAMIC_MINOR, "ktest_misc_c");
	KTEST_ASSERT(t, a && b && c);
	KTEST_ASSERT(t, misc_register(a) == 0);
	KTEST_ASSERT(t, misc_register(b) == 0);
	KTEST_EXPECT(t, a->minor <= 63 && a->minor > 0);
	KTEST_EXPECT_EQ(t, b->minor, a->minor - 1);

	int freed = a->minor;
	misc_deregister(a);
	KTEST_ASSERT(t, misc_register(c) == 0);
	KTEST_EXPECT_EQ(t, c->minor, freed);
	misc_deregister(b);
	misc_deregister(c);
	kfree(a);
	kfree(b);
	kfree(c);
}

void dynamic_minors_run_out(struct ktest *t)
{
	constexpr int TRIES = 65;
	struct miscdevice *all[TRIES] = {};
	char names[TRIES][20];
	int taken = 0;
	int err = 0;

	for (int i = 0; i < TRIES; i++) {
		snprintf(names[i], sizeof(names[i]), "ktest_misc_%d", i);
		all[i] = new_misc(MISC_DYNAMIC_MINOR, names[i]);
		KTEST_ASSERT(t, all[i]);
		err = misc_register(all[i]);
		if (err)
			break;
		taken++;
	}
	/* At most 64 fit: the failed one keeps asking for a dynamic minor. */
	KTEST_EXPECT_EQ(t, err, -EBUSY);
	KTEST_EXPECT(t, taken > 0 && taken <= 64);
	if (taken < TRIES)
		KTEST_EXPECT_EQ(t, all[taken]->minor, MISC_DYNAMIC_MINOR);
	for (int i = 0; i < taken; i++)
		misc_deregister(all[i]);
	for (int i = 0; i < TRIES; i++)
		kfree(all[i]);
}

void fixed_minor_taken_twice(struct ktest *t)
{
	struct miscdevice *first = new_misc(TEST_FIXED_MINOR, "ktest_misc_fixed");
	struct miscdevice *second = new_misc(TEST_FIXED_MINOR, "ktest_misc_fixed2");
	KTEST_ASSERT(t, first && second);
	KTEST_ASSERT(t, misc_register(first) == 0);
	KTEST_EXPECT_EQ(t, misc_register(second), -EBUSY);
	KTEST_EXPECT_EQ(t, first->minor, TEST_FIXED_MINOR);
	misc_deregister(first);
	/*
	 * Off every list: a second deregistration is refused as of a device
	 * never registered, instead of destroying the node of whoever holds
	 * the minor by then.
	 */
	KTEST_EXPECT(t, list_empty(&first->list));
	/* Free again once deregistered. */
	KTEST_EXPECT_EQ(t, misc_register(second), 0);
	misc_deregister(second);
	kfree(first);
	kfree(second);
}

u32 user_dev(dev_t dev)
{
	return (MINOR(dev) & 0xff) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xffu) << 12);
}

int open_minor(int minor)
{
	KernelAccess ka;
	const char *path = "/ktest_misc_node";
	(void)do_unlinkat(AT_FDCWD, path);
	long r = do_mknodat(AT_FDCWD, path, S_IFCHR | 0600, user_dev(MKDEV(MISC_MAJOR, minor)));
	if (r)
		return (int)r;
	struct file *f = filp_open(path, O_RDONLY, 0);
	int ret = 0;
	if (IS_ERR(f))
		ret = (int)PTR_ERR(f);
	else
		filp_close(f, nullptr);
	flush_delayed_fput();
	(void)do_unlinkat(AT_FDCWD, path);
	return ret;
}

/* The first line of /proc/misc (proc mounted for the look). */
void first_proc_line(char *buf, size_t size)
{
	buf[0] = '\0';
	KernelAccess ka;
	(void)do_mkdirat(AT_FDCWD, "/ktest_misc_proc", 0755);
	if (sys_mount((char *)"proc", (char *)"/ktest_misc_proc", (char *)"proc", 0, nullptr))
		return;
	struct file *f = filp_open("/ktest_misc_proc/misc", O_RDONLY, 0);
	if (IS_ERR(f)) {
		sys_umount((char *)"/ktest_misc_proc", 0);
		return;
	}
	loff_t pos = 0;
	ssize_t n = vfs_read(f, (char __user *)buf, size - 1, &pos);
	buf[n > 0 ? n : 0] = '\0';
	char *nl = strchr(buf, '\n');
	if (nl)
		*nl = '\0';
	filp_close(f, nullptr);
	flush_delayed_fput();
	sys_umount((char *)"/ktest_misc_proc", 0);
}

void open_reaches_the_driver_and_proc_lists_newest_first(struct ktest *t)
{
	struct miscdevice *older = new_misc(TEST_FIXED_MINOR, "ktest_misc_older");
	struct miscdevice *newer = new_misc(MISC_DYNAMIC_MINOR, "ktest_misc_newer");
	KTEST_ASSERT(t, older && newer);
	KTEST_ASSERT(t, misc_register(older) == 0);
	KTEST_ASSERT(t, misc_register(newer) == 0);

	opened_misc = nullptr;
	KTEST_EXPECT_EQ(t, open_minor(TEST_FIXED_MINOR), 0);
	KTEST_EXPECT(t, opened_misc == older);
	opened_misc = nullptr;
	KTEST_EXPECT_EQ(t, open_minor(newer->minor), 0);
	KTEST_EXPECT(t, opened_misc == newer);

	char line[64], want[64];
	first_proc_line(line, sizeof(line));
	snprintf(want, sizeof(want), "%3i ktest_misc_newer", newer->minor);
	KTEST_EXPECT_STREQ(t, line, want);

	misc_deregister(newer);
	misc_deregister(older);
	/* Nobody serves the minor now (and no module is found for it). */
	KTEST_EXPECT_EQ(t, open_minor(TEST_FIXED_MINOR), -ENODEV);
	kfree(older);
	kfree(newer);
}

} // namespace

KTEST_SUITE(misc, KTEST_CASE(dynamic_minors_count_down_and_come_back), KTEST_CASE(dynamic_minors_run_out),
	    KTEST_CASE(fixed_minor_taken_twice), KTEST_CASE(open_reaches_the_driver_and_proc_lists_newest_first));
