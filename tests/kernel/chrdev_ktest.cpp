/*
 * Character devices: number ranges (dynamic majors, overlaps, ranges that
 * span majors, ranges past a major's last minor or the last number), the
 * character map (the most specific mapping wins) and opens of real nodes
 * reaching the driver's operations, and failing the way the registry says
 * (also for a cdev whose last reference is going).
 */
#include <varno/ktest.h>
#include <varno/cdev.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/string.h>
#include "ktest_user_page.h"

namespace {

using ktest_user::KernelAccess;

/* Majors no driver of the image uses. */
constexpr unsigned int TEST_MAJOR_A = 120;
constexpr unsigned int TEST_MAJOR_B = 121;
constexpr unsigned int TEST_MAJOR_C = 122;

void dynamic_majors_descend(struct ktest *t)
{
	dev_t a = 0, b = 0, c = 0;
	KTEST_ASSERT(t, alloc_chrdev_region(&a, 3, 2, "ktest-dyn-a") == 0);
	KTEST_ASSERT(t, alloc_chrdev_region(&b, 0, 1, "ktest-dyn-b") == 0);
	KTEST_EXPECT(t, MAJOR(a) >= CHRDEV_MAJOR_DYN_END && MAJOR(a) < CHRDEV_MAJOR_MAX);
	KTEST_EXPECT_EQ(t, MINOR(a), 3u);
	KTEST_EXPECT_EQ(t, MAJOR(b), MAJOR(a) - 1);

	/* The freed major is the highest free one again. */
	unregister_chrdev_region(a, 2);
	KTEST_ASSERT(t, alloc_chrdev_region(&c, 0, 1, "ktest-dyn-c") == 0);
	KTEST_EXPECT_EQ(t, MAJOR(c), MAJOR(a));
	unregister_chrdev_region(b, 1);
	unregister_chrdev_region(c, 1);
}

void overlapping_ranges_are_busy(struct ktest *t)
{
	/* Minors 10..19 of the major are taken. */
	KTEST_ASSERT(t, register_chrdev_region(MKDEV(TEST_MAJOR_A, 10), 10, "ktest-held") == 0);
	static const struct {
		unsigned int first, count;
		int result;
	} cases[] = {
		{ 5, 6, -EBUSY },   /* ends inside */
		{ 19, 5, -EBUSY },  /* starts on the last minor */
		{ 12, 2, -EBUSY },  /* inside */
		{ 10, 10, -EBUSY }, /* the same range */
		{ 5, 20, -EBUSY },  /* around it */
		{ 0, 256, -EBUSY }, /* around it, from the first minor */
		{ 0, 10, 0 },       /* just below */
		{ 20, 1, 0 },       /* just above */
	};
	for (const auto &c : cases) {
		int r = register_chrdev_region(MKDEV(TEST_MAJOR_A, c.first), c.count, "ktest-try");
		KTEST_EXPECT_EQ(t, r, c.result);
		if (r == 0)
			unregister_chrdev_region(MKDEV(TEST_MAJOR_A, c.first), c.count);
	}
	unregister_chrdev_region(MKDEV(TEST_MAJOR_A, 10), 10);
	/* Gone: the whole major is free again. */
	KTEST_EXPECT_EQ(t, register_chrdev_region(MKDEV(TEST_MAJOR_A, 0), 256, "ktest-all"), 0);
	unregister_chrdev_region(MKDEV(TEST_MAJOR_A, 0), 256);
}

void range_spanning_majors(struct ktest *t)
{
	const dev_t start = MKDEV(TEST_MAJOR_A, MINORMASK - 1);

	/* Two pieces: the last two minors of one major and the first two of the next. */
	KTEST_ASSERT(t, register_chrdev_region(start, 4, "ktest-span") == 0);
	KTEST_EXPECT_EQ(t, register_chrdev_region(MKDEV(TEST_MAJOR_B, 1), 1, "ktest-x"), -EBUSY);
	KTEST_EXPECT_EQ(t, register_chrdev_region(MKDEV(TEST_MAJOR_A, MINORMASK), 1, "ktest-x"), -EBUSY);
	unregister_chrdev_region(start, 4);

	/* When the second piece collides, the first one is taken back. */
	KTEST_ASSERT(t, register_chrdev_region(MKDEV(TEST_MAJOR_B, 0), 1, "ktest-block") == 0);
	KTEST_EXPECT_EQ(t, register_chrdev_region(start, 4, "ktest-span"), -EBUSY);
	KTEST_EXPECT_EQ(t, register_chrdev_region(start, 2, "ktest-first"), 0);
	unregister_chrdev_region(start, 2);
	unregister_chrdev_region(MKDEV(TEST_MAJOR_B, 0), 1);
}

/* Two drivers on one major: a wide one and one for a single minor; one whose open fails. */
int opened_by;

int open_wide(struct inode *inode, struct file *file)
{
	opened_by = 1;
	return 0;
}

int open_single(struct inode *inode, struct file *file)
{
	opened_by = 2;
	return 0;
}

int open_failing(struct inode *inode, struct file *file)
{
	opened_by = 3;
	return -EIO;
}

constinit const struct file_operations wide_fops = { .open = open_wide };
constinit const struct file_operations single_fops = { .open = open_single };
constinit const struct file_operations failing_fops = { .open = open_failing };

u32 user_dev(dev_t dev)
{
	return (MINOR(dev) & 0xff) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xffu) << 12);
}

long make_node(const char *path, dev_t dev)
{
	KernelAccess ka;
	return do_mknodat(AT_FDCWD, path, S_IFCHR | 0600, user_dev(dev));
}

void remove_node(const char *path)
{
	KernelAccess ka;
	(void)do_unlinkat(AT_FDCWD, path);
}

/* The result of opening path: the driver that saw the open (0 none), or the error. */
int open_node(const char *path)
{
	opened_by = 0;
	struct file *f = filp_open(path, O_RDONLY, 0);
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	filp_close(f, nullptr);
	flush_delayed_fput();
	return opened_by;
}

void open_reaches_the_most_specific_driver(struct ktest *t)
{
	static struct cdev wide, single, failing;
	cdev_init(&wide, &wide_fops);
	cdev_init(&single, &single_fops);
	cdev_init(&failing, &failing_fops);
	KTEST_ASSERT(t, cdev_add(&wide, MKDEV(TEST_MAJOR_C, 0), 10) == 0);
	KTEST_ASSERT(t, cdev_add(&single, MKDEV(TEST_MAJOR_C, 5), 1) == 0);
	KTEST_ASSERT(t, cdev_add(&failing, MKDEV(TEST_MAJOR_C, 20), 1) == 0);

	static const struct {
		const char *path;
		unsigned int minor;
		int result;
	} nodes[] = {
		{ "/ktest_chr3", 3, 1 },
		{ "/ktest_chr5", 5, 2 },
		{ "/ktest_chr9", 9, 1 },
		{ "/ktest_chr10", 10, -ENXIO }, /* no driver, no module to load */
		{ "/ktest_chr20", 20, -EIO },
	};
	for (const auto &n : nodes)
		KTEST_ASSERT(t, make_node(n.path, MKDEV(TEST_MAJOR_C, n.minor)) == 0);

	unsigned int refs = kref_read(&failing.kobj.kref);
	for (const auto &n : nodes)
		KTEST_EXPECT_EQ(t, open_node(n.path), n.result);
	/* The failed driver open keeps no reference on its cdev. */
	KTEST_EXPECT_EQ(t, kref_read(&failing.kobj.kref), refs);
	/* A second open of a bound inode reaches the same driver. */
	KTEST_EXPECT_EQ(t, open_node("/ktest_chr5"), 2);

	/* The single-minor driver goes: its bound inode falls back to the wide one. */
	cdev_del(&single);
	KTEST_EXPECT_EQ(t, open_node("/ktest_chr5"), 1);

	cdev_del(&wide);
	cdev_del(&failing);
	KTEST_EXPECT_EQ(t, open_node("/ktest_chr3"), -ENXIO);
	for (const auto &n : nodes)
		remove_node(n.path);
}

/* Ranges whose minors leave the major, or whose numbers run past the last one, are refused. */
void ranges_past_the_end(struct ktest *t)
{
	static const struct {
		unsigned int baseminor, count;
	} dynamic[] = {
		{ MINORMASK - 1, 4 },   /* runs into the next major */
		{ 0, MINORMASK + 2 },   /* one more than a major has */
		{ MINORMASK + 1, 1 },   /* not a minor at all */
		{ 0, 0x80000000u },     /* a count that is negative as a range */
	};
	for (const auto &c : dynamic) {
		dev_t d = 0;
		int r = alloc_chrdev_region(&d, c.baseminor, c.count, "ktest-wide");
		KTEST_EXPECT_EQ(t, r, -EINVAL);
		if (r == 0)
			unregister_chrdev_region(d, c.count);
	}
	KTEST_EXPECT_EQ(t, __register_chrdev(0, 2, MINORMASK, "ktest-wide", &wide_fops), -EINVAL);

	/* The whole of the last major: it ends exactly at the last device number. */
	const dev_t top = MKDEV(4095u, 0);
	KTEST_ASSERT(t, register_chrdev_region(top, MINORMASK + 1, "ktest-top") == 0);
	KTEST_EXPECT_EQ(t, register_chrdev_region(MKDEV(4095u, 5), 1, "ktest-x"), -EBUSY);
	unregister_chrdev_region(top, MINORMASK + 1);
	KTEST_EXPECT_EQ(t, register_chrdev_region(MKDEV(4095u, 5), 1, "ktest-x"), 0);
	unregister_chrdev_region(MKDEV(4095u, 5), 1);

	/* Two minors of the last major and two numbers that do not exist. */
	KTEST_EXPECT_EQ(t, register_chrdev_region(MKDEV(4095u, MINORMASK - 1), 4, "ktest-past"), -EINVAL);
	KTEST_EXPECT_EQ(t, register_chrdev_region(MKDEV(4095u, MINORMASK - 1), 2, "ktest-last"), 0);
	unregister_chrdev_region(MKDEV(4095u, MINORMASK - 1), 2);
}

/*
 * An inode stays bound to its cdev after its files close. When the cdev's
 * last reference is being dropped on another processor, its release has
 * yet to take cdev_lock and unbind the inode: an open in that window must
 * fail rather than take the cdev back from the dead.
 */
void open_of_a_dying_cdev_fails(struct ktest *t)
{
	static struct cdev dying;
	cdev_init(&dying, &single_fops);
	KTEST_ASSERT(t, cdev_add(&dying, MKDEV(TEST_MAJOR_C, 30), 1) == 0);
	KTEST_ASSERT(t, make_node("/ktest_chr30", MKDEV(TEST_MAJOR_C, 30)) == 0);
	KTEST_EXPECT_EQ(t, open_node("/ktest_chr30"), 2); /* binds the inode */

	/* The window: no reference left, the inode not yet unbound. */
	const unsigned int refs = kref_read(&dying.kobj.kref);
	atomic_set(&dying.kobj.kref.refcount, 0);
	KTEST_EXPECT_EQ(t, open_node("/ktest_chr30"), -ENXIO);
	KTEST_EXPECT_EQ(t, kref_read(&dying.kobj.kref), 0u);
	atomic_set(&dying.kobj.kref.refcount, (int)refs);

	cdev_del(&dying);
	remove_node("/ktest_chr30");
}

/* __register_chrdev: a range and its cdev in one step; the dynamic major is returned. */
void register_with_operations(struct ktest *t)
{
	int major = __register_chrdev(0, 0, 4, "ktest-ops", &single_fops);
	KTEST_ASSERT(t, major >= (int)CHRDEV_MAJOR_DYN_END);
	KTEST_ASSERT(t, make_node("/ktest_chr_ops", MKDEV(major, 2)) == 0);
	KTEST_EXPECT_EQ(t, open_node("/ktest_chr_ops"), 2);
	KTEST_EXPECT_EQ(t, __register_chrdev(major, 2, 1, "ktest-again", &wide_fops), -EBUSY);
	__unregister_chrdev(major, 0, 4, "ktest-ops");
	KTEST_EXPECT_EQ(t, open_node("/ktest_chr_ops"), -ENXIO);
	remove_node("/ktest_chr_ops");
}

} // namespace

KTEST_SUITE(chrdev, KTEST_CASE(dynamic_majors_descend), KTEST_CASE(overlapping_ranges_are_busy),
	    KTEST_CASE(range_spanning_majors), KTEST_CASE(open_reaches_the_most_specific_driver),
	    KTEST_CASE(register_with_operations), KTEST_CASE(ranges_past_the_end),
	    KTEST_CASE(open_of_a_dying_cdev_fails));
