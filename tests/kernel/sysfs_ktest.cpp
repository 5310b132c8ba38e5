/*
 * sysfs through the VFS: a sysfs instance mounted on /ktsys, a test kobject
 * in it with text, preallocated and binary attributes, groups and links,
 * read and written with open/read/write as user space would.
 */
#include <varno/ktest.h>
#include <varno/kobject.h>
#include <varno/kernfs.h>
#include <varno/sysfs.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/rw.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/workqueue.h>
#include <varno/module.h>
#include <varno/fs_name_calls.h>
#include <varno/mount.h>
#include <varno/kstrtox.h>
#include <varno/blkdev.h>
#include <varno/genhd.h>
#include <varno/device.h>
#include <varno/bio.h>
#include <varno/blktrace_api.h>
#include "ktest_user_page.h"
#include "ktest_vfs.h"

using ktest_user::KernelAccess;

namespace {

constexpr const char *MNT = "/ktsys";

/* What the test attributes show and what their stores saw. */
int value = 7;
size_t show_len = 3;	   /* bytes "big" shows */
size_t last_store_count;   /* count "value" store saw */
int visible_mask = 1;	   /* bit i: group attribute i visible */

ssize_t value_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", value);
}

ssize_t value_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	last_store_count = count;
	int v;
	if (kstrtoint(buf, 0, &v))
		return -EINVAL;
	value = v;
	return count;
}

/* Fills the page it is given and claims show_len bytes: a count past the page must be cut, never read. */
ssize_t big_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	memset(buf, 'x', min(show_len, (size_t)PAGE_SIZE));
	return (ssize_t)show_len;
}

ssize_t pre_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "prealloc\n"); /* 9 bytes */
}

struct kobj_attribute value_attr = __ATTR(value, 0644, value_show, value_store);
struct kobj_attribute big_attr = __ATTR(big, 0444, big_show, nullptr);
struct kobj_attribute pre_attr = __ATTR(pre, 0444 | SYSFS_PREALLOC, pre_show, nullptr);
struct kobj_attribute bigpre_attr = __ATTR(bigpre, 0444 | SYSFS_PREALLOC, big_show, nullptr);
struct kobj_attribute wo_attr = __ATTR(wo, 0200, nullptr, value_store);

/* Binary attribute of 100 bytes: byte i is i. */
u8 blob[100];
int bin_writes;

ssize_t blob_read(struct file *, struct kobject *, struct bin_attribute *, char *buf, loff_t pos,
		  size_t count)
{
	memcpy(buf, blob + pos, count);
	return count;
}

ssize_t blob_write(struct file *, struct kobject *, struct bin_attribute *, char *buf, loff_t pos,
		   size_t count)
{
	bin_writes++;
	memcpy(blob + pos, buf, count);
	return count;
}

struct bin_attribute blob_attr = {
	.attr = { .name = "blob", .mode = 0644 },
	.size = sizeof(blob),
	.private_ = nullptr,
	.read = blob_read,
	.write = blob_write,
	.mmap = nullptr,
};

struct kobj_attribute g0 = __ATTR(g0, 0444, value_show, nullptr);
struct kobj_attribute g1 = __ATTR(g1, 0644, value_show, value_store);
struct kobj_attribute g2 = __ATTR(g2, 0666, value_show, value_store); /* reduced to 0664 */
struct attribute *group_attrs[] = { &g0.attr, &g1.attr, &g2.attr, nullptr };

umode_t group_visible(struct kobject *, struct attribute *attr, int i)
{
	return (visible_mask & (1 << i)) ? attr->mode : 0;
}

const struct attribute_group named_group = {
	.name = "grp",
	.is_visible = group_visible,
	.is_bin_visible = nullptr,
	.attrs = group_attrs,
	.bin_attrs = nullptr,
};

struct file *open_at(const char *rel, int flags)
{
	char path[128];
	snprintf(path, sizeof(path), "%s/%s", MNT, rel);
	return filp_open(path, flags, 0);
}

/* The file's text from position pos (at most len - 1 bytes, NUL-terminated), or the error. */
ssize_t read_at(const char *rel, char *buf, size_t len, loff_t pos = 0)
{
	struct file *f = open_at(rel, O_RDONLY);
	if (IS_ERR(f))
		return PTR_ERR(f);
	KernelAccess ka;
	ssize_t n = vfs_read(f, buf, len - 1, &pos);
	buf[n > 0 ? n : 0] = '\0';
	filp_close(f, nullptr);
	return n;
}

ssize_t write_at(const char *rel, const char *buf, size_t len, loff_t pos = 0)
{
	struct file *f = open_at(rel, O_WRONLY);
	if (IS_ERR(f))
		return PTR_ERR(f);
	KernelAccess ka;
	ssize_t n = vfs_write(f, buf, len, &pos);
	filp_close(f, nullptr);
	return n;
}

struct kobject *obj;

int sysfs_mount_and_populate(void)
{
	if (ktest_vfs::make_dir(MNT))
		return -1;
	{
		KernelAccess ka;
		if (sys_mount((char *)"sysfs", (char *)MNT, (char *)"sysfs", 0, nullptr))
			return -1;
	}
	obj = kobject_create_and_add("ktest_sysfs", kernel_kobj);
	if (!obj)
		return -1;
	const struct attribute *attrs[] = { &value_attr.attr, &big_attr.attr, &pre_attr.attr,
					    &wo_attr.attr, &bigpre_attr.attr, nullptr };
	if (sysfs_create_files(obj, attrs) || sysfs_create_bin_file(obj, &blob_attr))
		return -1;
	return 0;
}

/* Mounts and populates once, for whichever case or benchmark runs first: 0 when ready. */
int sysfs_mount_and_populate_once(void)
{
	static int state; /* 0: not tried, 1: ready, -1: failed */
	if (!state)
		state = sysfs_mount_and_populate() ? -1 : 1;
	return state > 0 ? 0 : -1;
}

bool ready(struct ktest *t)
{
	int state = sysfs_mount_and_populate_once() ? -1 : 1;
	if (state < 0)
		ktest_fail(t, __FILE__, __LINE__, "sysfs could not be mounted on %s", MNT);
	return state > 0;
}

/* Text attributes: show and store through read and write; the mode decides what opens. */
void text_files(struct ktest *t)
{
	if (!ready(t))
		return;
	char buf[64];

	value = 7;
	KTEST_EXPECT_EQ(t, read_at("kernel/ktest_sysfs/value", buf, sizeof(buf)), 2);
	KTEST_EXPECT_STREQ(t, buf, "7\n");
	KTEST_EXPECT_EQ(t, write_at("kernel/ktest_sysfs/value", "42\n", 3), 3);
	KTEST_EXPECT_EQ(t, value, 42);
	KTEST_EXPECT_EQ(t, write_at("kernel/ktest_sysfs/value", "junk", 4), -EINVAL);
	KTEST_EXPECT_EQ(t, value, 42);

	/* Read-only and write-only by mode. */
	KTEST_EXPECT_EQ(t, write_at("kernel/ktest_sysfs/big", "1", 1), -EACCES);
	KTEST_EXPECT_EQ(t, read_at("kernel/ktest_sysfs/wo", buf, sizeof(buf)), -EACCES);
	KTEST_EXPECT_EQ(t, write_at("kernel/ktest_sysfs/wo", "5", 1), 1);
	KTEST_EXPECT_EQ(t, value, 5);

	/* The system's own files. */
	KTEST_EXPECT_EQ(t, read_at("kernel/realtime", buf, sizeof(buf)), 2);
	KTEST_EXPECT_STREQ(t, buf, "1\n");
}

/* One page at most: 4095 bytes are shown at most; a longer write reaches store cut to a page. */
void page_limits(struct ktest *t)
{
	if (!ready(t))
		return;
	char *buf = (char *)kmalloc(8192, GFP_KERNEL);
	KTEST_ASSERT(t, buf);

	const struct {
		size_t shows;
		ssize_t reads;
	} cases[] = { { 3, 3 }, { 4095, 4095 }, { 4096, 4095 }, { 5000, 4095 } };
	for (const auto &c : cases) {
		show_len = c.shows;
		KTEST_EXPECT_EQ(t, read_at("kernel/ktest_sysfs/big", buf, 8192), c.reads);
	}
	show_len = 3;

	memset(buf, '1', 5000);
	last_store_count = 0;
	ssize_t n = write_at("kernel/ktest_sysfs/value", buf, 5000);
	KTEST_EXPECT_EQ(t, last_store_count, (size_t)4096);
	KTEST_EXPECT(t, n == -EINVAL || n == -ERANGE);

	/* Preallocated: show on every read; a position past the text reads nothing. */
	KTEST_EXPECT_EQ(t, read_at("kernel/ktest_sysfs/pre", buf, 64), 9);
	KTEST_EXPECT_EQ(t, read_at("kernel/ktest_sysfs/pre", buf, 64, 4), 5);
	KTEST_EXPECT_STREQ(t, buf, "lloc\n");
	KTEST_EXPECT_EQ(t, read_at("kernel/ktest_sysfs/pre", buf, 64, 10), 0);

	/*
	 * Preallocated with a show that claims too much: cut to 4095 bytes as
	 * above, also for reads at a position, which would otherwise move and
	 * return bytes from past the page.
	 */
	const struct {
		size_t shows;
		loff_t pos;
		ssize_t reads;
	} pre_cases[] = { { 4095, 0, 4095 }, { 4096, 0, 4095 }, { 4096, 4095, 0 },
			  { 5000, 4000, 95 }, { 8000, 5000, 0 } };
	for (const auto &c : pre_cases) {
		show_len = c.shows;
		KTEST_EXPECT_EQ(t, read_at("kernel/ktest_sysfs/bigpre", buf, 8192, c.pos), c.reads);
	}
	show_len = 3;
	kfree(buf);
}

/* Writes need the right to write the inode: other users and missing capabilities are refused. */
void unprivileged_write(struct ktest *t)
{
	if (!ready(t))
		return;
	struct cred *cred = prepare_creds();
	KTEST_ASSERT(t, cred);
	cred->fsuid = KUIDT_INIT(1000);
	cred->fsgid = KGIDT_INIT(1000);
	cred->cap_effective = CAP_EMPTY_SET;
	const struct cred *old = override_creds(cred);

	char buf[16];
	KTEST_EXPECT_EQ(t, write_at("kernel/ktest_sysfs/value", "9", 1), -EACCES);
	KTEST_EXPECT_EQ(t, write_at("kernel/rcu_expedited", "1", 1), -EACCES);
	KTEST_EXPECT_EQ(t, read_at("kernel/ktest_sysfs/value", buf, sizeof(buf)), 2);

	revert_creds(old);
	put_cred(cred);
}

/* Binary attribute of 100 bytes: reads and writes are bounded by its size. */
void binary_files(struct ktest *t)
{
	if (!ready(t))
		return;
	for (int i = 0; i < 100; i++)
		blob[i] = (u8)i;
	char buf[128];

	KTEST_EXPECT_EQ(t, read_at("kernel/ktest_sysfs/blob", buf, 51, 80), 20);
	KTEST_EXPECT_EQ(t, (u8)buf[0], 80);
	KTEST_EXPECT_EQ(t, read_at("kernel/ktest_sysfs/blob", buf, sizeof(buf), 100), 0);

	bin_writes = 0;
	KTEST_EXPECT_EQ(t, write_at("kernel/ktest_sysfs/blob", "ab", 2, 100), -EFBIG);
	KTEST_EXPECT_EQ(t, write_at("kernel/ktest_sysfs/blob", "abcd", 4, 98), 2);
	KTEST_EXPECT_EQ(t, blob[98], 'a');
	KTEST_EXPECT_EQ(t, write_at("kernel/ktest_sysfs/blob", "", 0, 10), 0);
	KTEST_EXPECT_EQ(t, bin_writes, 1);
}

bool exists(const char *rel)
{
	struct file *f = open_at(rel, O_RDONLY);
	if (IS_ERR(f))
		return false;
	filp_close(f, nullptr);
	return true;
}

umode_t mode_of(const char *rel)
{
	struct file *f = open_at(rel, O_RDONLY);
	if (IS_ERR(f))
		f = open_at(rel, O_WRONLY); /* a write-only file */
	if (IS_ERR(f))
		return 0;
	umode_t mode = file_inode(f)->i_mode & 07777;
	filp_close(f, nullptr);
	return mode;
}

/* Visibility decides which files a group has; an update follows a changed answer. */
void groups(struct ktest *t)
{
	if (!ready(t))
		return;
	visible_mask = 0b101;
	KTEST_ASSERT(t, sysfs_create_group(obj, &named_group) == 0);
	KTEST_EXPECT(t, exists("kernel/ktest_sysfs/grp/g0"));
	KTEST_EXPECT(t, !exists("kernel/ktest_sysfs/grp/g1"));
	KTEST_EXPECT_EQ(t, mode_of("kernel/ktest_sysfs/grp/g2"), (umode_t)0664);

	visible_mask = 0b010;
	KTEST_EXPECT_EQ(t, sysfs_update_group(obj, &named_group), 0);
	KTEST_EXPECT(t, !exists("kernel/ktest_sysfs/grp/g0"));
	KTEST_EXPECT(t, exists("kernel/ktest_sysfs/grp/g1"));

	/* A group whose callback hides everything still has its directory. */
	visible_mask = 0;
	KTEST_EXPECT_EQ(t, sysfs_update_group(obj, &named_group), 0);
	KTEST_EXPECT(t, exists("kernel/ktest_sysfs/grp"));
	KTEST_EXPECT(t, !exists("kernel/ktest_sysfs/grp/g1"));

	sysfs_remove_group(obj, &named_group);
	KTEST_EXPECT(t, !exists("kernel/ktest_sysfs/grp"));

	KTEST_EXPECT_EQ(t, sysfs_chmod_file(obj, &value_attr.attr, 0600), 0);
	KTEST_EXPECT_EQ(t, mode_of("kernel/ktest_sysfs/value"), (umode_t)0600);
	KTEST_EXPECT_EQ(t, sysfs_chmod_file(obj, &value_attr.attr, 0644), 0);
	visible_mask = 1;
}

/* Links point at the target's directory; a rename checks the link's target. */
void links(struct ktest *t)
{
	if (!ready(t))
		return;
	struct kobject *target = kobject_create_and_add("ktest_sysfs_target", kernel_kobj);
	KTEST_ASSERT(t, target);
	KTEST_EXPECT_EQ(t, sysfs_create_link(obj, target, "to_target"), 0);

	char buf[128];
	{
		KernelAccess ka;
		char path[96];
		snprintf(path, sizeof(path), "%s/kernel/ktest_sysfs/to_target", MNT);
		long n = sys_readlink(path, buf, sizeof(buf) - 1);
		KTEST_EXPECT(t, n > 0);
		buf[n > 0 ? n : 0] = '\0';
	}
	KTEST_EXPECT_STREQ(t, buf, "../ktest_sysfs_target");

	/* Renaming to a new name; a regular file of that name is not a link to it. */
	KTEST_EXPECT_EQ(t, sysfs_rename_link(obj, target, "to_target", "renamed"), 0);
	KTEST_EXPECT(t, exists("kernel/ktest_sysfs/renamed"));
	KTEST_EXPECT_EQ(t, sysfs_rename_link(obj, target, "value", "x"), -EINVAL);
	KTEST_EXPECT_EQ(t, sysfs_rename_link(obj, target, "missing", "x"), -ENOENT);

	/* A null kobject puts the link into the root. */
	KTEST_EXPECT_EQ(t, sysfs_create_link(nullptr, target, "ktest_root_link"), 0);
	KTEST_EXPECT(t, exists("ktest_root_link"));
	sysfs_remove_link(nullptr, "ktest_root_link");
	KTEST_EXPECT(t, !exists("ktest_root_link"));

	sysfs_remove_link(obj, "renamed");
	KTEST_EXPECT(t, !exists("kernel/ktest_sysfs/renamed"));

	/* A link to an object without a directory fails. */
	kobject_del(target);
	KTEST_EXPECT_EQ(t, sysfs_create_link(obj, target, "gone"), -ENOENT);
	kobject_put(target);
}

/* Removing the object's directory takes every file with it; kobject renames move it. */
void dirs(struct ktest *t)
{
	if (!ready(t))
		return;
	struct kobject *k = kobject_create_and_add("ktest_sysfs_dir", kernel_kobj);
	KTEST_ASSERT(t, k);
	KTEST_ASSERT(t, sysfs_create_file(k, &value_attr.attr) == 0);
	KTEST_EXPECT_EQ(t, kobject_rename(k, "ktest_sysfs_dir2"), 0);
	KTEST_EXPECT(t, exists("kernel/ktest_sysfs_dir2/value"));
	KTEST_EXPECT(t, !exists("kernel/ktest_sysfs_dir"));
	KTEST_EXPECT_EQ(t, sysfs_create_mount_point(k, "mnt"), 0);
	KTEST_EXPECT(t, exists("kernel/ktest_sysfs_dir2/mnt"));
	sysfs_remove_mount_point(k, "mnt");
	kobject_put(k);
	KTEST_EXPECT(t, !exists("kernel/ktest_sysfs_dir2"));
}

/* Every failure of a file set undoes the files made before it. */
void create_files_unwinds(struct ktest *t)
{
	if (!ktest_named("sysfs_warn")) {
		t->skipped = "warns by design: run with ktest=sysfs_warn";
		return;
	}
	if (!ready(t))
		return;
	struct kobj_attribute a1 = __ATTR(u1, 0444, value_show, nullptr);
	struct kobj_attribute a2 = __ATTR(u2, 0444, value_show, nullptr);
	const struct attribute *attrs[] = { &a1.attr, &a2.attr, &value_attr.attr, nullptr };
	KTEST_EXPECT_EQ(t, sysfs_create_files(obj, attrs), -EEXIST);
	KTEST_EXPECT(t, !exists("kernel/ktest_sysfs/u1"));
	KTEST_EXPECT(t, !exists("kernel/ktest_sysfs/u2"));
	/* ... and the failing name is removed too: the old "value" went with it. */
	KTEST_EXPECT(t, !exists("kernel/ktest_sysfs/value"));
	KTEST_EXPECT_EQ(t, sysfs_create_file(obj, &value_attr.attr), 0);

	visible_mask = 0b111;
	KTEST_ASSERT(t, sysfs_create_group(obj, &named_group) == 0);
	KTEST_EXPECT_EQ(t, sysfs_create_group(obj, &named_group), -EEXIST);
	sysfs_remove_group(obj, &named_group);
	visible_mask = 1;
}

/* Built-in parameters: "a.b" as module a's file b, plain names under "kernel". */
void module_params(struct ktest *t)
{
	if (!ready(t))
		return;
	char buf[32];
	KTEST_EXPECT_EQ(t, read_at("module/printk/parameters/time", buf, sizeof(buf)), 2);
	KTEST_EXPECT(t, !strcmp(buf, "Y\n") || !strcmp(buf, "N\n"));
	KTEST_EXPECT(t, read_at("module/kernel/parameters/panic", buf, sizeof(buf)) > 1);
	KTEST_EXPECT_EQ(t, mode_of("module/printk/uevent"), (umode_t)0200);
	/* 0444 parameters have no store: not even root may open them for writing. */
	KTEST_EXPECT_EQ(t, write_at("module/kernel/parameters/power_efficient", "1", 1), -EACCES);
}

/* The test modules the image carries (the module build). */
struct module_image {
	const char *name;
	const u8 *start, *end;
};
extern "C" const struct module_image module_images[];

long load_module(const char *name, const char *args)
{
	for (const struct module_image *m = module_images; m->name; m++) {
		if (!strcmp(m->name, name)) {
			KernelAccess ka;
			return sys_init_module((void *)m->start, m->end - m->start, args);
		}
	}
	return -ENOENT;
}

/*
 * A loaded module's directory: its standard attributes, parameters, holders
 * (a link from its user) and sections; unloading removes it again.
 */
void loaded_module_dir(struct ktest *t)
{
	if (!ready(t))
		return;
	KTEST_ASSERT(t, load_module("ktmod_export", "init_ret=0") == 0);
	KTEST_ASSERT(t, load_module("ktmod_use", "") == 0);

	char buf[64];
	KTEST_EXPECT_EQ(t, read_at("module/ktmod_export/initstate", buf, sizeof(buf)), 5);
	KTEST_EXPECT_STREQ(t, buf, "live\n");
	KTEST_EXPECT_EQ(t, read_at("module/ktmod_export/refcnt", buf, sizeof(buf)), 2);
	KTEST_EXPECT_STREQ(t, buf, "1\n");
	KTEST_EXPECT(t, read_at("module/ktmod_export/coresize", buf, sizeof(buf)) > 1);
	KTEST_EXPECT_EQ(t, read_at("module/ktmod_export/parameters/init_ret", buf, sizeof(buf)), 2);
	KTEST_EXPECT_STREQ(t, buf, "0\n");
	KTEST_EXPECT_EQ(t, mode_of("module/ktmod_export/uevent"), (umode_t)0200);
	KTEST_EXPECT(t, exists("module/ktmod_export/holders/ktmod_use/initstate"));
	KTEST_EXPECT(t, read_at("module/ktmod_export/sections/.text", buf, sizeof(buf)) > 2);
	KTEST_EXPECT(t, !strncmp(buf, "0x", 2));
	/* Writing an event name is taken whole, whether it names an action or not. */
	KTEST_EXPECT_EQ(t, write_at("module/ktmod_export/uevent", "change", 6), 6);
	KTEST_EXPECT_EQ(t, write_at("module/ktmod_export/uevent", "nonsense", 8), 8);

	/*
	 * A note section is a binary file of "notes" with the section's bytes;
	 * its name outlives the loader's copy of the image, so unloading finds
	 * and removes it.
	 */
	{
		static const u8 note[] = { 6, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 'V', 'A', 'R', 'N',
					   'O', 0, 0, 0, 'd', 'o', 'm', 'k' };
		char got[64];
		KTEST_EXPECT_EQ(t, read_at("module/ktmod_use/notes/.note.ktmod_use", got, sizeof(got)),
				(ssize_t)sizeof(note));
		KTEST_EXPECT(t, !memcmp(got, note, sizeof(note)));
	}

	KernelAccess ka;
	KTEST_EXPECT_EQ(t, sys_delete_module("ktmod_use", 0), 0);
	KTEST_EXPECT(t, !exists("module/ktmod_use"));
	KTEST_EXPECT(t, !exists("module/ktmod_export/holders/ktmod_use"));
	KTEST_EXPECT_EQ(t, sys_delete_module("ktmod_export", 0), 0);
	KTEST_EXPECT(t, !exists("module/ktmod_export"));
}

/* Work queues made with WQ_SYSFS: their limit and unbound attributes, and the global mask. */
void workqueue_files(struct ktest *t)
{
	if (!ready(t))
		return;
	struct workqueue_struct *ub = alloc_workqueue("ktest_wq_ub", WQ_UNBOUND | WQ_SYSFS, 0);
	struct workqueue_struct *pc = alloc_workqueue("ktest_wq_pc", WQ_SYSFS, 0);
	KTEST_ASSERT(t, ub && pc);

	char buf[128];
	const char *const UB = "devices/virtual/workqueue/ktest_wq_ub/";
	auto at = [](const char *dir, const char *file) {
		static char path[128];
		snprintf(path, sizeof(path), "%s%s", dir, file);
		return (const char *)path;
	};
	KTEST_EXPECT_EQ(t, read_at(at(UB, "per_cpu"), buf, sizeof(buf)), 2);
	KTEST_EXPECT_STREQ(t, buf, "0\n");
	KTEST_EXPECT_EQ(t, read_at("devices/virtual/workqueue/ktest_wq_pc/per_cpu", buf, sizeof(buf)), 2);
	KTEST_EXPECT_STREQ(t, buf, "1\n");
	KTEST_EXPECT(t, !exists("devices/virtual/workqueue/ktest_wq_pc/nice"));

	const struct {
		const char *file, *text;
		ssize_t result;
	} writes[] = {
		{ "max_active", "0", -EINVAL }, { "max_active", "x", -EINVAL }, { "max_active", "1", 1 },
		{ "nice", "20", -EINVAL },	{ "nice", "-21", -EINVAL },	{ "nice", "-20", 3 },
		{ "numa", "x", -EINVAL },	{ "numa", "0", 1 },		{ "cpumask", "1", 1 },
	};
	for (const auto &w : writes)
		KTEST_CASE_EQ(t, w.text, write_at(at(UB, w.file), w.text, strlen(w.text)), w.result);

	KTEST_EXPECT_EQ(t, read_at(at(UB, "max_active"), buf, sizeof(buf)), 2);
	KTEST_EXPECT_STREQ(t, buf, "1\n");
	KTEST_EXPECT_EQ(t, read_at(at(UB, "nice"), buf, sizeof(buf)), 4);
	KTEST_EXPECT_STREQ(t, buf, "-20\n");
	KTEST_EXPECT_EQ(t, read_at(at(UB, "numa"), buf, sizeof(buf)), 2);
	KTEST_EXPECT_STREQ(t, buf, "0\n");
	KTEST_EXPECT(t, read_at(at(UB, "cpumask"), buf, sizeof(buf)) > 1);
	KTEST_EXPECT(t, !strncmp(buf, "0", 1) || buf[strlen(buf) - 2] == '1');
	/* pool_ids: "node:pool" for every node. */
	KTEST_EXPECT(t, read_at(at(UB, "pool_ids"), buf, sizeof(buf)) > 3);
	KTEST_EXPECT(t, !strncmp(buf, "0:", 2));

	/* The global mask refuses a mask without a possible CPU and keeps its value. */
	char before[128], after[128];
	KTEST_EXPECT(t, read_at("devices/virtual/workqueue/cpumask", before, sizeof(before)) > 1);
	KTEST_EXPECT_EQ(t, write_at("devices/virtual/workqueue/cpumask", "0", 1), -EINVAL);
	KTEST_EXPECT_EQ(t, write_at("devices/virtual/workqueue/cpumask", before, strlen(before)),
			(ssize_t)strlen(before));
	KTEST_EXPECT(t, read_at("devices/virtual/workqueue/cpumask", after, sizeof(after)) > 1);
	KTEST_EXPECT_STREQ(t, after, before);

	destroy_workqueue(ub);
	destroy_workqueue(pc);
	KTEST_EXPECT(t, !exists("devices/virtual/workqueue/ktest_wq_ub"));
}

blk_qc_t failing_make_request(struct request_queue *, struct bio *bio)
{
	bio_io_error(bio);
	return BLK_QC_T_NONE;
}

constinit const struct block_device_operations queue_dir_fops = {};

/* Whether the disk's device directory holds name. */
bool disk_has(struct gendisk *disk, const char *name)
{
	struct kernfs_node *kn = kernfs_find_and_get(disk_to_dev(disk)->kobj.sd, name);

	kernfs_put(kn);
	return kn;
}

/*
 * A disk's "queue" directory comes with the disk's trace settings: when
 * those cannot be made (here: left over from before), registering the queue
 * fails with that error and leaves no directory behind; once they are gone,
 * it succeeds and makes both.
 */
void queue_dir_needs_trace_files(struct ktest *t)
{
	if (!ktest_named("sysfs_warn")) {
		t->skipped = "warns by design: run with ktest=sysfs_warn";
		return;
	}
	int major = register_blkdev(0, "ktqdir");
	KTEST_ASSERT(t, major > 0);
	struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
	KTEST_ASSERT(t, q);
	blk_queue_make_request(q, failing_make_request);
	struct gendisk *disk = alloc_disk(1);
	KTEST_ASSERT(t, disk);
	disk->major = major;
	disk->first_minor = 0;
	disk->fops = &queue_dir_fops;
	disk->queue = q;
	disk->flags |= GENHD_FL_NO_PART_SCAN;
	strscpy(disk->disk_name, "ktqdir0", DISK_NAME_LEN);
	set_capacity(disk, 64);
	add_disk(disk);
	KTEST_EXPECT(t, disk_has(disk, "queue") && disk_has(disk, "trace"));

	blk_unregister_queue(disk);
	KTEST_EXPECT(t, !disk_has(disk, "queue") && !disk_has(disk, "trace"));
	struct device *dev = disk_to_dev(disk);
	KTEST_ASSERT(t, blk_trace_init_sysfs(dev) == 0);
	const int err = blk_register_queue(disk);
	KTEST_EXPECT_EQ(t, err, -EEXIST);
	if (err == -EEXIST) {
		KTEST_EXPECT(t, !disk_has(disk, "queue"));
		blk_trace_remove_sysfs(dev);
		KTEST_EXPECT_EQ(t, blk_register_queue(disk), 0);
	}
	KTEST_EXPECT(t, disk_has(disk, "queue") && disk_has(disk, "trace"));
	del_gendisk(disk);
	put_disk(disk);
	blk_cleanup_queue(q);
	unregister_blkdev((unsigned int)major, "ktqdir");
}

} // namespace

KTEST_SUITE(sysfs, KTEST_CASE(module_params), KTEST_CASE(loaded_module_dir), KTEST_CASE(workqueue_files), KTEST_CASE(text_files), KTEST_CASE(page_limits),
		 KTEST_CASE(unprivileged_write), KTEST_CASE(binary_files), KTEST_CASE(groups),
		 KTEST_CASE(links), KTEST_CASE(dirs));
KTEST_SUITE(sysfs_warn, KTEST_CASE(create_files_unwinds), KTEST_CASE(queue_dir_needs_trace_files));

namespace {

constexpr int BENCH_ROUNDS = 2000;

/* ns per open, read and close of path (2 bytes expected), or 0 when it cannot be read. */
u64 time_reads(const char *path)
{
	char buf[16];
	u64 start = kbench_clock_ns();
	for (int i = 0; i < BENCH_ROUNDS; i++) {
		struct file *f = filp_open(path, O_RDONLY, 0);
		if (IS_ERR(f))
			return 0;
		loff_t pos = 0;
		KernelAccess ka;
		ssize_t n = vfs_read(f, buf, sizeof(buf), &pos);
		filp_close(f, nullptr);
		if (n != 2)
			return 0;
	}
	return (kbench_clock_ns() - start) / BENCH_ROUNDS;
}

/*
 * A small sysfs attribute read (open, read, close of /sys/kernel/realtime)
 * beside its floor of the same boot, the same calls on a 2-byte tmpfs file.
 */
void bench_sysfs_attr_read(const struct kbench *b)
{
	if (sysfs_mount_and_populate_once())
		return;
	struct file *f = filp_open("/ktsys_floor", O_CREAT | O_WRONLY | O_TRUNC, 0644);
	if (IS_ERR(f))
		return;
	loff_t pos = 0;
	__kernel_write(f, "1\n", 2, &pos);
	filp_close(f, nullptr);

	kbench_report(b, "ns", time_reads("/ktsys/kernel/realtime"));
	static const struct kbench floor = { "sysfs_attr_read_floor_tmpfs", nullptr };
	kbench_report(&floor, "ns", time_reads("/ktsys_floor"));
}

void sysfs_bench_case(struct ktest *t)
{
	if (!ktest_named("sysfs_bench")) {
		t->skipped = "a benchmark: run with ktest=sysfs_bench";
		return;
	}
	static const struct kbench b = { "sysfs_attr_read", nullptr };
	bench_sysfs_attr_read(&b);
}

} // namespace

KBENCH(sysfs_attr_read, bench_sysfs_attr_read);
/* Runs the benchmark alone: ktest=sysfs_bench. */
KTEST_SUITE(sysfs_bench, KTEST_CASE(sysfs_bench_case));
