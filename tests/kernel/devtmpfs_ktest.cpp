/*
 * devtmpfs seen through a mount of its own: nodes of devices whose class
 * names them in subdirectories, the directories made and removed with them
 * (but not ones user space made), a node whose permissions user space
 * changed still removed, a node user space replaced left alone, and the
 * default mode and type.
 */
#include <varno/ktest.h>
#include <varno/device.h>
#include <varno/fs.h>
#include <varno/stat.h>
#include <varno/mount.h>
#include <varno/fs_attr_calls.h>
#include <varno/file.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/err.h>
#include <varno/errno.h>
#include "ktest_user_page.h"

namespace {

using ktest_user::KernelAccess;

constexpr unsigned int TEST_MAJOR = 123;
#define TOP "/ktest_devtmpfs"

char *sub_devnode(struct device *dev, umode_t *mode)
{
	/* Minor 1 lives two directories down; the others at the top. */
	if (MINOR(dev->devt) == 1)
		return kstrdup("ktest_dt/sub/node1", GFP_KERNEL);
	return nullptr;
}

/* The node's kstat through the mount, or the error. */
int stat_at(const char *name, struct kstat *st)
{
	KernelAccess ka;
	return vfs_stat(name, st);
}

void nodes_follow_their_devices(struct ktest *t)
{
	KernelAccess ka;
	(void)do_mkdirat(AT_FDCWD, TOP, 0755);
	KTEST_ASSERT(t, sys_mount((char *)"devtmpfs", (char *)TOP, (char *)"devtmpfs", 0, nullptr) == 0);

	struct class_ *cls = class_create(nullptr, "ktest_devtmpfs");
	KTEST_ASSERT(t, !IS_ERR(cls));
	cls->devnode = sub_devnode;

	struct device *d1 = device_create(cls, nullptr, MKDEV(TEST_MAJOR, 1), nullptr, "ktest_dt1");
	struct device *d2 = device_create(cls, nullptr, MKDEV(TEST_MAJOR, 2), nullptr, "ktest_dt2");
	struct device *d3 = device_create(cls, nullptr, MKDEV(TEST_MAJOR, 3), nullptr, "ktest_dt3");
	KTEST_ASSERT(t, !IS_ERR(d1) && !IS_ERR(d2) && !IS_ERR(d3));

	struct kstat st;
	KTEST_ASSERT(t, stat_at(TOP "/ktest_dt/sub/node1", &st) == 0);
	KTEST_EXPECT(t, S_ISCHR(st.mode));
	KTEST_EXPECT_EQ(t, st.rdev, MKDEV(TEST_MAJOR, 1));
	KTEST_EXPECT_EQ(t, st.mode & 07777, 0600);
	KTEST_ASSERT(t, stat_at(TOP "/ktest_dt/sub", &st) == 0);
	KTEST_EXPECT_EQ(t, st.mode & 07777, 0755);

	/* User space: a directory beside the made ones, a changed mode, a replaced node. */
	KTEST_EXPECT_EQ(t, do_mkdirat(AT_FDCWD, TOP "/ktest_dt/user", 0755), 0);
	KTEST_EXPECT_EQ(t, sys_chmod(TOP "/ktest_dt2", 0644), 0);
	KTEST_EXPECT_EQ(t, do_unlinkat(AT_FDCWD, TOP "/ktest_dt3"), 0);
	KTEST_EXPECT_EQ(t, do_mknodat(AT_FDCWD, TOP "/ktest_dt3", S_IFREG | 0600, 0), 0);

	device_destroy(cls, MKDEV(TEST_MAJOR, 1));
	device_destroy(cls, MKDEV(TEST_MAJOR, 2));
	device_destroy(cls, MKDEV(TEST_MAJOR, 3));

	/* The node and its own directory go; the directory with the user's in it stays. */
	KTEST_EXPECT_EQ(t, stat_at(TOP "/ktest_dt/sub/node1", &st), -ENOENT);
	KTEST_EXPECT_EQ(t, stat_at(TOP "/ktest_dt/sub", &st), -ENOENT);
	KTEST_EXPECT_EQ(t, stat_at(TOP "/ktest_dt", &st), 0);
	KTEST_EXPECT_EQ(t, stat_at(TOP "/ktest_dt2", &st), -ENOENT);
	KTEST_ASSERT(t, stat_at(TOP "/ktest_dt3", &st) == 0);
	KTEST_EXPECT(t, S_ISREG(st.mode));

	(void)do_unlinkat(AT_FDCWD, TOP "/ktest_dt3");
	(void)do_rmdir(AT_FDCWD, TOP "/ktest_dt/user");
	(void)do_rmdir(AT_FDCWD, TOP "/ktest_dt");
	class_destroy(cls);
	KTEST_EXPECT_EQ(t, sys_umount((char *)TOP, 0), 0);
}

} // namespace

KTEST_SUITE(devtmpfs, KTEST_CASE(nodes_follow_their_devices));
