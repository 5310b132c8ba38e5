/*
 * debugfs on the running kernel, through the VFS: the file system mounted on
 * a directory of the root file system, typed files read and written with
 * vfs_read and vfs_write, blobs and arrays, files removed while open (also
 * while reads run on other processors), recursive removal, renames, mount
 * options and the dynamic debug control file. Each case works in its own
 * top-level directory and removes it at the end.
 */
#include <varno/ktest.h>
#include <varno/atomic.h>
#include <varno/completion.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/device.h>
#include <varno/kthread.h>
#include <varno/wait.h>
#include <varno/poll.h>
#include <varno/rw.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uidgid.h>
#include "ktest_child.h"
#include "ktest_debugfs.h"
#include "ktest_mm_leaks.h"

namespace {

using ktest_user::KernelAccess;

/* Reads the whole file from position 0 into buf (NUL-terminated): the length or the error. */
ssize_t read_all(struct file *f, char *buf, size_t size)
{
	KernelAccess ka;
	loff_t pos = 0;
	size_t len = 0;

	for (;;) {
		ssize_t r = vfs_read(f, buf + len, size - 1 - len, &pos);
		if (r < 0)
			return r;
		if (r == 0)
			break;
		len += (size_t)r;
	}
	buf[len] = '\0';
	return (ssize_t)len;
}

ssize_t write_str(struct file *f, const char *text)
{
	KernelAccess ka;
	loff_t pos = 0;

	return vfs_write(f, text, strlen(text), &pos);
}

/* Opens dir/name below the debugfs top. */
struct file *open_in(const char *dir, const char *name, int flags)
{
	char rel[128];

	snprintf(rel, sizeof(rel), "%s/%s", dir, name);
	return ktest_debugfs::open(rel, flags);
}

/* Reads dir/name whole into buf: the length or the error. */
ssize_t read_file(const char *dir, const char *name, char *buf, size_t size)
{
	struct file *f = open_in(dir, name, O_RDONLY);
	ssize_t r;

	if (IS_ERR(f))
		return PTR_ERR(f);
	r = read_all(f, buf, size);
	filp_close(f, nullptr);
	return r;
}

ssize_t write_file(const char *dir, const char *name, const char *text)
{
	struct file *f = open_in(dir, name, O_WRONLY);
	ssize_t r;

	if (IS_ERR(f))
		return PTR_ERR(f);
	r = write_str(f, text);
	filp_close(f, nullptr);
	return r;
}

/* ---- Typed files ---- */

enum class Kind { U8, U16, U32, U64, ULONG, X8, X16, X32, X64, SIZE_T, ATOMIC };

struct dentry *create_typed(Kind k, const char *name, umode_t mode, struct dentry *dir, u64 *store)
{
	void *p = store;

	switch (k) {
	case Kind::U8: return debugfs_create_u8(name, mode, dir, static_cast<u8 *>(p));
	case Kind::U16: return debugfs_create_u16(name, mode, dir, static_cast<u16 *>(p));
	case Kind::U32: return debugfs_create_u32(name, mode, dir, static_cast<u32 *>(p));
	case Kind::U64: return debugfs_create_u64(name, mode, dir, store);
	case Kind::ULONG: return debugfs_create_ulong(name, mode, dir, static_cast<unsigned long *>(p));
	case Kind::X8: return debugfs_create_x8(name, mode, dir, static_cast<u8 *>(p));
	case Kind::X16: return debugfs_create_x16(name, mode, dir, static_cast<u16 *>(p));
	case Kind::X32: return debugfs_create_x32(name, mode, dir, static_cast<u32 *>(p));
	case Kind::X64: return debugfs_create_x64(name, mode, dir, store);
	case Kind::SIZE_T: return debugfs_create_size_t(name, mode, dir, static_cast<size_t *>(p));
	case Kind::ATOMIC: return debugfs_create_atomic_t(name, mode, dir, static_cast<atomic_t *>(p));
	}
	return nullptr;
}

/*
 * Each typed file shows its variable in its format and stores the low bits
 * of what is written (decimal, "0x" hexadecimal or leading-zero octal). The
 * store is a u64 with the variable in its low bytes; `after` is what the
 * whole store holds after the write.
 */
void typed_read_write(struct ktest *t)
{
	static const struct {
		const char *name;
		Kind kind;
		u64 initial;
		const char *reads;
		const char *write;
		u64 after;
		const char *reads_after;
	} cases[] = {
		{ "u8", Kind::U8, 255, "255\n", "256", 0, "0\n" },
		{ "u8_hex", Kind::U8, 1, "1\n", "0x7f", 0x7f, "127\n" },
		{ "u16", Kind::U16, 65535, "65535\n", "65537", 1, "1\n" },
		{ "u32", Kind::U32, 4294967295u, "4294967295\n", "0x10", 16, "16\n" },
		{ "u32_octal", Kind::U32, 0, "0\n", "010", 8, "8\n" },
		{ "u64", Kind::U64, ~0ull, "18446744073709551615\n", "12345678901234", 12345678901234ull,
		  "12345678901234\n" },
		{ "ulong", Kind::ULONG, 42, "42\n", "-1", ~0ull, "18446744073709551615\n" },
		{ "x8", Kind::X8, 0x7, "0x07\n", "300", 300 & 0xff, "0x2c\n" },
		{ "x16", Kind::X16, 0xab, "0x00ab\n", "0xbeef", 0xbeef, "0xbeef\n" },
		{ "x32", Kind::X32, 0xdeadbeef, "0xdeadbeef\n", "1", 1, "0x00000001\n" },
		{ "x64", Kind::X64, 1, "0x0000000000000001\n", "0x123456789abcdef0", 0x123456789abcdef0ull,
		  "0x123456789abcdef0\n" },
		{ "size_t", Kind::SIZE_T, 7, "7\n", "4096", 4096, "4096\n" },
		{ "atomic_t", Kind::ATOMIC, 0xffffffff, "-1\n", "-5", 0xfffffffb, "-5\n" },
		{ "atomic_big", Kind::ATOMIC, 0, "0\n", "0x100000002", 2, "2\n" },
	};
	struct dentry *dir = debugfs_create_dir("ktest_typed", nullptr);
	KTEST_ASSERT(t, dir);
	static u64 store[ARRAY_SIZE(cases)];
	char buf[64];

	for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
		const auto &c = cases[i];

		store[i] = c.initial;
		if (!create_typed(c.kind, c.name, 0644, dir, &store[i])) {
			ktest_fail(t, __FILE__, __LINE__, "%s: not created", c.name);
			continue;
		}
		KTEST_CASE_EQ(t, c.name, read_file("ktest_typed", c.name, buf, sizeof(buf)),
			      (long)strlen(c.reads));
		if (strcmp(buf, c.reads))
			ktest_fail(t, __FILE__, __LINE__, "%s: reads \"%s\"", c.name, buf);
		/* The whole count is taken. */
		KTEST_CASE_EQ(t, c.name, write_file("ktest_typed", c.name, c.write), (long)strlen(c.write));
		KTEST_CASE_EQ(t, c.name, store[i], c.after);
		read_file("ktest_typed", c.name, buf, sizeof(buf));
		if (strcmp(buf, c.reads_after))
			ktest_fail(t, __FILE__, __LINE__, "%s: reads \"%s\" after the write", c.name, buf);
	}
	debugfs_remove_recursive(dir);
}

/* Read-only files refuse writes and write-only files reads, with -EACCES; the variable stays. */
void typed_modes(struct ktest *t)
{
	struct dentry *dir = debugfs_create_dir("ktest_modes", nullptr);
	static u32 ro = 5, wo = 6;
	static bool bro = true;
	char buf[16];

	KTEST_ASSERT(t, dir);
	KTEST_ASSERT(t, debugfs_create_u32("ro", 0444, dir, &ro));
	KTEST_ASSERT(t, debugfs_create_u32("wo", 0200, dir, &wo));
	KTEST_ASSERT(t, debugfs_create_bool("bro", 0400, dir, &bro));

	/* Root opens both ways whatever the mode; the operations refuse. */
	struct file *f = open_in("ktest_modes", "ro", O_RDWR);
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, write_str(f, "9"), -EACCES);
	KTEST_EXPECT_EQ(t, read_all(f, buf, sizeof(buf)), 2);
	KTEST_EXPECT_STREQ(t, buf, "5\n");
	filp_close(f, nullptr);
	KTEST_EXPECT_EQ(t, ro, 5);

	f = open_in("ktest_modes", "wo", O_RDWR);
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, read_all(f, buf, sizeof(buf)), -EACCES);
	KTEST_EXPECT_EQ(t, write_str(f, "7"), 1);
	filp_close(f, nullptr);
	KTEST_EXPECT_EQ(t, wo, 7);

	/* A read-only bool has no write operation at all. */
	f = open_in("ktest_modes", "bro", O_RDWR);
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT(t, write_str(f, "N") < 0);
	filp_close(f, nullptr);
	KTEST_EXPECT(t, bro);

	debugfs_remove_recursive(dir);
}

/* Bools read "Y"/"N"; writes of a boolean word store it, anything else is taken and ignored. */
void bool_files(struct ktest *t)
{
	static const struct {
		const char *write;
		bool after;
	} writes[] = {
		{ "N", false }, { "y", true }, { "0\n", false }, { "1", true },
		{ "off", false }, { "on", true }, { "maybe", true }, { "", true },
		{ "n and a lot of text after the first thirty-one bytes", false },
	};
	static bool value = true;
	struct dentry *dir = debugfs_create_dir("ktest_bool", nullptr);
	char buf[8];

	KTEST_ASSERT(t, dir);
	KTEST_ASSERT(t, debugfs_create_bool("b", 0600, dir, &value));
	KTEST_EXPECT_EQ(t, read_file("ktest_bool", "b", buf, sizeof(buf)), 2);
	KTEST_EXPECT_STREQ(t, buf, "Y\n");

	for (const auto &w : writes) {
		KTEST_CASE_EQ(t, w.write, write_file("ktest_bool", "b", w.write), (long)strlen(w.write));
		KTEST_CASE_EQ(t, w.write, value, w.after);
		read_file("ktest_bool", "b", buf, sizeof(buf));
		KTEST_CASE_EQ(t, w.write, buf[0], w.after ? 'Y' : 'N');
	}
	debugfs_remove_recursive(dir);
}

/* Blobs show their bytes; u32 arrays one line of numbers as of open time. */
void blob_and_array(struct ktest *t)
{
	static char bytes[] = "blob\0data";
	static struct debugfs_blob_wrapper blob = { bytes, sizeof(bytes) - 1 };
	static u32 arr[] = { 1, 20, 4294967295u };
	struct dentry *dir = debugfs_create_dir("ktest_blob", nullptr);
	char buf[64];

	KTEST_ASSERT(t, dir);
	KTEST_ASSERT(t, debugfs_create_blob("blob", 0444, dir, &blob));
	KTEST_ASSERT(t, debugfs_create_u32_array("arr", 0444, dir, arr, 3));
	KTEST_ASSERT(t, debugfs_create_u32_array("empty", 0444, dir, arr, 0));

	KTEST_EXPECT_EQ(t, read_file("ktest_blob", "blob", buf, sizeof(buf)), 9);
	KTEST_EXPECT(t, !memcmp(buf, "blob\0data", 9));

	KTEST_EXPECT_EQ(t, read_file("ktest_blob", "empty", buf, sizeof(buf)), 0);

	struct file *f = open_in("ktest_blob", "arr", O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(f));
	arr[0] = 7; /* after the open: not seen by this file */
	KTEST_EXPECT_EQ(t, read_all(f, buf, sizeof(buf)), 16);
	KTEST_EXPECT_STREQ(t, buf, "1 20 4294967295\n");
	{
		/* Not seekable. */
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, vfs_llseek(f, 2, SEEK_SET), -ESPIPE);
	}
	filp_close(f, nullptr);
	KTEST_EXPECT_EQ(t, read_file("ktest_blob", "arr", buf, sizeof(buf)), 16);
	KTEST_EXPECT_STREQ(t, buf, "7 20 4294967295\n");
	arr[0] = 1;

	debugfs_remove_recursive(dir);
}


/*
 * Removal drops the entry's only pin: an entry nobody holds goes with its
 * inode, and an array file's record (pointer and count) with it, at the
 * removal or at the last close when the file was open then. Other users
 * of the cache may hold a few records' worth meanwhile; a record kept per
 * file shows as a thousand.
 */
void removal_frees_entries(struct ktest *t)
{
	constexpr int RUNS = 1000;
	static u32 arr[] = { 1, 2, 3 };
	const size_t record = sizeof(void *) + sizeof(u32);
	struct dentry *dir = debugfs_create_dir("ktest_arr_rec", nullptr);
	char buf[16];

	KTEST_ASSERT(t, dir);

	/* Held here across the removal: only this reference is left after it. */
	static u32 v;
	struct dentry *entries[] = {
		debugfs_create_file("file", 0444, dir, nullptr, nullptr),
		debugfs_create_u32("typed", 0444, dir, &v),
		debugfs_create_dir("subdir", dir),
		debugfs_create_symlink("link", dir, "file"),
	};
	for (struct dentry *e : entries) {
		KTEST_ASSERT(t, e);
		dget(e);
		debugfs_remove(e);
		KTEST_EXPECT_EQ(t, d_count(e), 1u);
		dput(e);
	}

	const unsigned long before = ktest_mm::live_kmalloc_objects(record);
	for (int i = 0; i < RUNS; i++) {
		struct dentry *d = debugfs_create_u32_array("arr", 0444, dir, arr, 3);
		KTEST_ASSERT(t, d);
		debugfs_remove(d);
	}
	KTEST_EXPECT(t, ktest_mm::live_kmalloc_objects(record) < before + RUNS / 2);

	/* Open across the removal: the open file keeps reading its text. */
	struct dentry *d = debugfs_create_u32_array("arr", 0444, dir, arr, 3);
	KTEST_ASSERT(t, d);
	struct file *f = open_in("ktest_arr_rec", "arr", O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(f));
	debugfs_remove(d);
	KTEST_EXPECT_EQ(t, read_all(f, buf, sizeof(buf)), 6);
	KTEST_EXPECT_STREQ(t, buf, "1 2 3\n");
	filp_close(f, nullptr);
	ktest_vfs::settle();
	debugfs_remove_recursive(dir);
}

/* Register sets print "name = 0x%08x" lines; devm files print what their function writes. */
u32 regs_block[4] = { 1, 0xdeadbeef, 0, 0xabc };
const struct debugfs_reg32 regs[] = {
	{ const_cast<char *>("first"), 0 },
	{ const_cast<char *>("second"), 4 },
	{ const_cast<char *>("last"), 12 },
};
struct debugfs_regset32 regset = { regs, 3, regs_block };

int devm_show(struct seq_file *s, void *data)
{
	seq_printf(s, "device %s\n", dev_name(static_cast<struct device *>(s->private_)));
	return 0;
}

void regset_and_devm(struct ktest *t)
{
	struct dentry *dir = debugfs_create_dir("ktest_regs", nullptr);
	char buf[128];

	KTEST_ASSERT(t, dir);
	KTEST_ASSERT(t, debugfs_create_regset32("regs", 0444, dir, &regset));
	KTEST_EXPECT_EQ(t, read_file("ktest_regs", "regs", buf, sizeof(buf)), 57);
	KTEST_EXPECT_STREQ(t, buf, "first = 0x00000001\nsecond = 0xdeadbeef\nlast = 0x00000abc\n");

	/* With a prefix, into a sequential buffer. */
	char sbuf[64];
	struct seq_file m = {};
	m.buf = sbuf;
	m.size = sizeof(sbuf);
	debugfs_print_regs32(&m, regs, 2, regs_block, const_cast<char *>("  "));
	KTEST_EXPECT_EQ(t, m.count, 43);
	sbuf[m.count < sizeof(sbuf) ? m.count : sizeof(sbuf) - 1] = '\0';
	KTEST_EXPECT_STREQ(t, sbuf, "  first = 0x00000001\n  second = 0xdeadbeef\n");

	struct device dev = {};
	device_initialize(&dev);
	dev.init_name = "ktestdev";
	KTEST_EXPECT_EQ(t, PTR_ERR(debugfs_create_devm_seqfile(&dev, "d", (struct dentry *)ERR_PTR(-EIO),
							      devm_show)), -ENOENT);
	struct dentry *d = debugfs_create_devm_seqfile(&dev, "dev", dir, devm_show);
	KTEST_EXPECT(t, !IS_ERR_OR_NULL(d));
	KTEST_EXPECT_EQ(t, d_inode(d)->i_mode, S_IFREG | 0444);
	KTEST_EXPECT_EQ(t, read_file("ktest_regs", "dev", buf, sizeof(buf)), 16);
	KTEST_EXPECT_STREQ(t, buf, "device ktestdev\n");

	debugfs_remove_recursive(dir);
	devres_release_all(&dev);
}

/* ---- Entries: creation, removal, rename ---- */

struct vfsmount *automount_fn(struct dentry *dentry, void *data)
{
	*static_cast<struct dentry **>(data) = dentry;
	return static_cast<struct vfsmount *>(ERR_PTR(-ENODEV));
}

/*
 * Creation puts entries where asked with their modes, refuses names
 * that exist and error-pointer parents; files without operations read empty
 * and take any write; links read their target; automount points call their
 * function when a walk reaches them.
 */
void create_entries(struct ktest *t)
{
	struct dentry *dir = debugfs_create_dir("ktest_create", nullptr);
	char buf[64];

	KTEST_ASSERT(t, dir);
	KTEST_EXPECT_EQ(t, d_inode(dir)->i_mode, S_IFDIR | 0755);
	KTEST_EXPECT(t, debugfs_initialized());

	struct dentry *f = debugfs_create_file("nofops", 0640, dir, nullptr, nullptr);
	KTEST_ASSERT(t, f);
	KTEST_EXPECT_EQ(t, d_inode(f)->i_mode, S_IFREG | 0640);
	KTEST_EXPECT(t, !debugfs_create_file("nofops", 0640, dir, nullptr, nullptr));
	KTEST_EXPECT(t, !debugfs_create_dir("nofops", dir));
	KTEST_EXPECT(t, !debugfs_create_dir("x", (struct dentry *)ERR_PTR(-ENOMEM)));
	KTEST_EXPECT(t, !debugfs_create_file("x", 0444, (struct dentry *)ERR_PTR(-ENOMEM), nullptr,
					     nullptr));
	KTEST_EXPECT_EQ(t, read_file("ktest_create", "nofops", buf, sizeof(buf)), 0);
	KTEST_EXPECT_EQ(t, write_file("ktest_create", "nofops", "anything at all"), 15);

	struct dentry *sized = debugfs_create_file_size("sized", 0444, dir, nullptr, nullptr, 4096);
	KTEST_EXPECT(t, sized && d_inode(sized)->i_size == 4096);

	/* No parent: the top directory. */
	struct dentry *top = debugfs_create_file("ktest_top_file", 0444, nullptr, nullptr, nullptr);
	KTEST_EXPECT(t, top && ktest_debugfs::exists("ktest_top_file"));

	struct dentry *link = debugfs_create_symlink("link", dir, "nofops");
	KTEST_ASSERT(t, link);
	KTEST_EXPECT_EQ(t, d_inode(link)->i_mode, S_IFLNK | 0777);
	KTEST_EXPECT(t, ktest_debugfs::exists("ktest_create/link"));
	{
		/* The link's text, and the file it leads to. */
		char path[128];
		struct path p;
		KTEST_ASSERT(t, !kern_path(ktest_debugfs::path_of(path, sizeof(path), "ktest_create/link"),
					   0, &p));
		KernelAccess ka;
		int n = vfs_readlink(p.dentry, buf, sizeof(buf));
		KTEST_EXPECT_EQ(t, n, 6);
		KTEST_EXPECT(t, n == 6 && !memcmp(buf, "nofops", 6));
		path_put(&p);
		KTEST_ASSERT(t, !kern_path(path, LK_FOLLOW, &p));
		KTEST_EXPECT(t, p.dentry == f);
		path_put(&p);
	}

	static struct dentry *reached;
	reached = nullptr;
	struct dentry *am = debugfs_create_automount("auto", dir, automount_fn, &reached);
	KTEST_ASSERT(t, am);
	KTEST_EXPECT(t, S_ISDIR(d_inode(am)->i_mode));
	KTEST_EXPECT_EQ(t, d_inode(am)->i_nlink, 2);
	KTEST_EXPECT_EQ(t, d_inode(dir)->i_nlink, 2 + 1); /* "auto" is a subdirectory */
	{
		char path[128];
		struct path p;
		KTEST_EXPECT_EQ(t, kern_path(ktest_debugfs::path_of(path, sizeof(path), "ktest_create/auto"),
					     LK_FOLLOW | LK_AUTOMOUNT, &p),
				-ENODEV);
		KTEST_EXPECT(t, reached == am);
	}

	debugfs_remove(top);
	KTEST_EXPECT(t, !ktest_debugfs::exists("ktest_top_file"));
	debugfs_remove_recursive(dir);
	KTEST_EXPECT(t, !ktest_debugfs::exists("ktest_create"));
}

int entries_seen;

int count_entry(struct dir_context *, const char *, int, loff_t, u64, unsigned int)
{
	entries_seen++;
	return 0;
}

/*
 * debugfs_remove leaves a directory that has entries; remove_recursive
 * takes a three-level tree and nothing beside it. NULL and error pointers
 * are ignored by both.
 */
void remove_recursive(struct ktest *t)
{
	struct dentry *a = debugfs_create_dir("ktest_rm_a", nullptr);
	struct dentry *b = debugfs_create_dir("b", a);
	struct dentry *c = debugfs_create_dir("c", b);
	static u32 v;

	KTEST_ASSERT(t, a && b && c);
	KTEST_ASSERT(t, debugfs_create_u32("f1", 0444, c, &v));
	KTEST_ASSERT(t, debugfs_create_file("f2", 0444, b, nullptr, nullptr));
	KTEST_ASSERT(t, debugfs_create_dir("emptydir", b));
	struct dentry *sib = debugfs_create_file("sib", 0444, a, nullptr, nullptr);
	KTEST_ASSERT(t, sib);
	struct dentry *other = debugfs_create_dir("b", nullptr); /* the same name elsewhere */
	KTEST_ASSERT(t, other);

	debugfs_remove(b);
	KTEST_EXPECT(t, ktest_debugfs::exists("ktest_rm_a/b/c/f1"));
	debugfs_remove(nullptr);
	debugfs_remove((struct dentry *)ERR_PTR(-ENOMEM));
	debugfs_remove_recursive(nullptr);
	debugfs_remove_recursive((struct dentry *)ERR_PTR(-ENOMEM));

	/*
	 * A directory open and read past its entry has its cursor on the
	 * child list, which stays there when the entry goes: it is removed
	 * all the same.
	 */
	struct file *open_dir = ktest_debugfs::open("ktest_rm_a/b/c", O_RDONLY | O_DIRECTORY);
	KTEST_EXPECT(t, !IS_ERR(open_dir));
	if (!IS_ERR(open_dir)) {
		struct dir_context ctx = { count_entry, 0 };
		entries_seen = 0;
		KTEST_EXPECT_EQ(t, iterate_dir(open_dir, &ctx), 0);
		KTEST_EXPECT_EQ(t, entries_seen, 3); /* ".", ".." and f1 */
	}
	debugfs_remove_recursive(b);
	KTEST_EXPECT(t, !ktest_debugfs::exists("ktest_rm_a/b"));
	if (!IS_ERR(open_dir))
		filp_close(open_dir, nullptr);
	KTEST_EXPECT(t, ktest_debugfs::exists("ktest_rm_a/sib"));
	KTEST_EXPECT(t, ktest_debugfs::exists("b"));
	/* The name can be made again. */
	KTEST_EXPECT(t, debugfs_create_dir("b", a));

	debugfs_remove_recursive(a);
	debugfs_remove_recursive(other);
	KTEST_EXPECT(t, !ktest_debugfs::exists("ktest_rm_a"));
	KTEST_EXPECT(t, !ktest_debugfs::exists("b"));
}

/* Renames move entries; onto an existing name or into the moved directory itself they fail. */
void rename_entries(struct ktest *t)
{
	struct dentry *top = debugfs_create_dir("ktest_ren", nullptr);
	struct dentry *d1 = debugfs_create_dir("d1", top);
	struct dentry *d2 = debugfs_create_dir("d2", top);
	struct dentry *sub = debugfs_create_dir("sub", d1);
	static u32 v = 3;
	char buf[16];

	KTEST_ASSERT(t, top && d1 && d2 && sub);
	struct dentry *f = debugfs_create_u32("f", 0444, d1, &v);
	KTEST_ASSERT(t, f);
	KTEST_ASSERT(t, debugfs_create_file("taken", 0444, d2, nullptr, nullptr));

	KTEST_EXPECT(t, !debugfs_rename(d1, f, d2, "taken"));
	KTEST_EXPECT(t, ktest_debugfs::exists("ktest_ren/d1/f"));
	KTEST_EXPECT(t, !debugfs_rename(top, d1, sub, "loop"));
	KTEST_EXPECT(t, ktest_debugfs::exists("ktest_ren/d1/sub"));

	KTEST_EXPECT(t, debugfs_rename(d1, f, d2, "g") == f);
	KTEST_EXPECT(t, !ktest_debugfs::exists("ktest_ren/d1/f"));
	KTEST_EXPECT_EQ(t, read_file("ktest_ren/d2", "g", buf, sizeof(buf)), 2);
	KTEST_EXPECT_STREQ(t, buf, "3\n");
	/* A directory moves with what is in it. */
	KTEST_EXPECT(t, debugfs_rename(d1, sub, d2, "sub2") == sub);
	KTEST_EXPECT(t, ktest_debugfs::exists("ktest_ren/d2/sub2"));

	debugfs_remove_recursive(top);
	KTEST_EXPECT(t, !ktest_debugfs::exists("ktest_ren"));
}

/* ---- Removal while open ---- */

struct slow_file {
	struct completion entered;	/* one per reader */
	wait_queue_head_t go_wq;	/* the readers wait here for go */
	int go;
	atomic_t inside;
	atomic_t removal_done;
	atomic_t saw_removal_done;	/* a reader returned after removal had returned */
};

ssize_t slow_read(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
	auto *s = static_cast<struct slow_file *>(file_inode(file)->i_private);

	atomic_inc(&s->inside);
	complete(&s->entered);
	wait_event(s->go_wq, READ_ONCE(s->go));
	if (atomic_read(&s->removal_done))
		atomic_inc(&s->saw_removal_done);
	atomic_dec(&s->inside);
	return 0;
}

unsigned int slow_poll(struct file *file, struct poll_table_struct *wait)
{
	return POLLIN;
}

constinit const struct file_operations slow_fops = {
	.read = slow_read,
	.poll = slow_poll,
};

/*
 * Files removed while open: fenced operations give -EIO (hang-up for poll),
 * the release still runs, and a new open by the old path fails.
 */
void removed_while_open(struct ktest *t)
{
	static struct slow_file s;
	static u32 v = 1;
	static char bytes[] = "xyz";
	static struct debugfs_blob_wrapper blob = { bytes, 3 };
	struct dentry *dir = debugfs_create_dir("ktest_gone", nullptr);
	char buf[16];

	KTEST_ASSERT(t, dir);
	struct dentry *full = debugfs_create_file("full", 0444, dir, &s, &slow_fops);
	struct dentry *typed = debugfs_create_u32("typed", 0644, dir, &v);
	struct dentry *bl = debugfs_create_blob("blob", 0444, dir, &blob);
	KTEST_ASSERT(t, full && typed && bl);

	struct file *ff = open_in("ktest_gone", "full", O_RDONLY);
	struct file *ft = open_in("ktest_gone", "typed", O_RDWR);
	struct file *fb = open_in("ktest_gone", "blob", O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(ff) && !IS_ERR(ft) && !IS_ERR(fb));
	KTEST_EXPECT_EQ(t, ff->f_op->poll(ff, nullptr), POLLIN);

	debugfs_remove(full);
	debugfs_remove(typed);
	debugfs_remove(bl);

	KTEST_EXPECT_EQ(t, read_all(ff, buf, sizeof(buf)), -EIO);
	KTEST_EXPECT_EQ(t, ff->f_op->poll(ff, nullptr), POLLHUP);
	KTEST_EXPECT_EQ(t, read_all(ft, buf, sizeof(buf)), -EIO);
	KTEST_EXPECT_EQ(t, write_str(ft, "5"), -EIO);
	KTEST_EXPECT_EQ(t, v, 1);
	KTEST_EXPECT_EQ(t, read_all(fb, buf, sizeof(buf)), -EIO);
	KTEST_EXPECT(t, IS_ERR(open_in("ktest_gone", "full", O_RDONLY)));

	filp_close(ff, nullptr);
	filp_close(ft, nullptr);
	filp_close(fb, nullptr);
	ktest_vfs::settle();
	debugfs_remove_recursive(dir);
}

int slow_reader(void *data)
{
	auto *f = static_cast<struct file *>(data);
	char buf[4];
	KernelAccess ka;
	loff_t pos = 0;

	vfs_read(f, buf, sizeof(buf), &pos);
	return 0;
}

struct remover_args {
	struct dentry *dentry;
	struct slow_file *s;
	struct completion done;
};

int remover(void *data)
{
	auto *a = static_cast<struct remover_args *>(data);

	debugfs_remove(a->dentry);
	atomic_set(&a->s->removal_done, 1);
	complete(&a->done);
	return 0;
}

/*
 * Removal waits for reads that are running: readers on three processors sit
 * inside the read; the removal (on the fourth) unhashes the entry and must
 * not return until every reader has left.
 */
void removal_waits_for_readers(struct ktest *t)
{
	constexpr int READERS = 3;
	static struct slow_file s;
	static struct remover_args ra;

	if (num_online_cpus() < 4)
		KTEST_SKIP(t, "needs 4 processors");

	struct dentry *dir = debugfs_create_dir("ktest_wait", nullptr);
	KTEST_ASSERT(t, dir);
	struct dentry *d = debugfs_create_file("slow", 0444, dir, &s, &slow_fops);
	KTEST_ASSERT(t, d);

	init_completion(&s.entered);
	init_waitqueue_head(&s.go_wq);
	s.go = 0;
	atomic_set(&s.inside, 0);
	atomic_set(&s.removal_done, 0);
	atomic_set(&s.saw_removal_done, 0);

	struct file *f = open_in("ktest_wait", "slow", O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(f));

	for (int i = 0; i < READERS; i++) {
		struct task_struct *k = kthread_create_on_cpu(slow_reader, f, (unsigned)(i + 1),
							      "dbgfs_rd/%u");
		KTEST_ASSERT(t, !IS_ERR(k));
		wake_up_process(k);
	}
	for (int i = 0; i < READERS; i++)
		wait_for_completion(&s.entered);
	KTEST_EXPECT_EQ(t, atomic_read(&s.inside), READERS);

	ra.dentry = d;
	ra.s = &s;
	init_completion(&ra.done);
	struct task_struct *r = kthread_create_on_cpu(remover, &ra, 0, "dbgfs_rm/%u");
	KTEST_ASSERT(t, !IS_ERR(r));
	wake_up_process(r);

	/* The entry goes first; the removal then waits for the readers. */
	for (int i = 0; i < 5000 && !d_unhashed(d); i++)
		msleep(1);
	KTEST_EXPECT(t, d_unhashed(d));
	msleep(50);
	KTEST_EXPECT_EQ(t, atomic_read(&s.removal_done), 0);

	WRITE_ONCE(s.go, 1);
	wake_up_all(&s.go_wq);
	wait_for_completion(&ra.done);
	KTEST_EXPECT_EQ(t, atomic_read(&s.inside), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&s.saw_removal_done), 0);

	/* Afterwards the open file answers -EIO. */
	char buf[4];
	KTEST_EXPECT_EQ(t, read_all(f, buf, sizeof(buf)), -EIO);
	filp_close(f, nullptr);
	ktest_vfs::settle();
	debugfs_remove_recursive(dir);
}

/* ---- Mount options ---- */

/* The options go in a page of their own, as the mount call takes them: parsing cuts the string. */
long remount(const char *dir, const char *opts)
{
	char *page = (char *)__get_free_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	strscpy(page, opts, PAGE_SIZE);
	long ret;
	{
		KernelAccess ka;
		ret = do_mount("debugfs", dir, "debugfs", MS_REMOUNT, page);
	}
	free_page((unsigned long)page);
	return ret;
}

/* The options the mount shows (show_options of the super block). */
const char *shown(struct super_block *sb, char *buf, size_t size)
{
	struct seq_file m = {};

	m.buf = buf;
	m.size = size;
	sb->s_op->show_options(&m, sb->s_root);
	buf[m.count < size ? m.count : size - 1] = '\0';
	return buf;
}

/*
 * "uid=", "gid=" and "mode=" set the top directory's owner, group and
 * mode; a remount without "mode=" puts 0700 back; unknown options are
 * ignored, bad values refused with -EINVAL. The options shown are those
 * that differ from the defaults.
 */
void mount_options(struct ktest *t)
{
	const char *mp = ktest_debugfs::MOUNT_POINT;
	char buf[64];

	KTEST_ASSERT(t, !ktest_debugfs::mount());
	struct path p;
	KTEST_ASSERT(t, !kern_path(mp, LK_FOLLOW, &p));
	struct super_block *sb = p.dentry->d_sb;
	struct inode *root = d_inode(sb->s_root);
	path_put(&p);

	KTEST_EXPECT_EQ(t, root->i_mode, S_IFDIR | 0700);
	KTEST_EXPECT_STREQ(t, shown(sb, buf, sizeof(buf)), "");

	KTEST_EXPECT_EQ(t, remount(mp, "mode=755,uid=1000,gid=100,nosuchoption"), 0);
	KTEST_EXPECT_EQ(t, root->i_mode, S_IFDIR | 0755);
	KTEST_EXPECT_EQ(t, __kuid_val(root->i_uid), 1000);
	KTEST_EXPECT_EQ(t, __kgid_val(root->i_gid), 100);
	KTEST_EXPECT_STREQ(t, shown(sb, buf, sizeof(buf)), ",uid=1000,gid=100,mode=755");

	/* A second mount shares the instance and applies its options. */
	KTEST_ASSERT(t, !ktest_vfs::make_dir("/ktest_debugfs2"));
	{
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, do_mount("debugfs", "/ktest_debugfs2", "debugfs", 0,
					    const_cast<char *>("uid=0")), 0);
	}
	KTEST_EXPECT(t, ktest_debugfs::is_mounted("/ktest_debugfs2"));
	KTEST_EXPECT_EQ(t, root->i_mode, S_IFDIR | 0700);
	KTEST_EXPECT_EQ(t, __kuid_val(root->i_uid), 0);
	KTEST_EXPECT_STREQ(t, shown(sb, buf, sizeof(buf)), ",gid=100");
	{
		KernelAccess ka;
		KTEST_EXPECT_EQ(t, sys_umount(const_cast<char *>("/ktest_debugfs2"), 0), 0);
	}

	/* Numbers out of range (what does not look like a number is another option). */
	static const char *const bad[] = { "uid=4294967295", "gid=2147483648", "mode=777777777777" };
	for (const char *o : bad)
		KTEST_CASE_EQ(t, o, remount(mp, o), -EINVAL);

	/* A refused remount keeps the options in force, also those parsed before the bad one. */
	KTEST_EXPECT_EQ(t, remount(mp, "mode=755"), 0);
	KTEST_EXPECT_EQ(t, remount(mp, "uid=1000,uid=4294967295"), -EINVAL);
	KTEST_EXPECT_EQ(t, root->i_mode, S_IFDIR | 0755);
	KTEST_EXPECT_EQ(t, __kuid_val(root->i_uid), 0);
	KTEST_EXPECT_STREQ(t, shown(sb, buf, sizeof(buf)), ",gid=100,mode=755");

	KTEST_EXPECT_EQ(t, remount(mp, "uid=0,gid=0"), 0);
	KTEST_EXPECT_EQ(t, root->i_mode, S_IFDIR | 0700);
	KTEST_EXPECT_STREQ(t, shown(sb, buf, sizeof(buf)), "");
}

/* The dynamic debug control file: its listing and a query, through debugfs. */
void dyndbg_control(struct ktest *t)
{
	struct file *f = ktest_debugfs::open("dynamic_debug/control", O_RDWR);
	char *buf = static_cast<char *>(kmalloc(4096, GFP_KERNEL));

	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_ASSERT(t, buf);
	{
		KernelAccess ka;
		loff_t pos = 0;
		ssize_t n = vfs_read(f, buf, 4095, &pos);
		KTEST_EXPECT(t, n > 0);
		buf[n > 0 ? n : 0] = '\0';
	}
	KTEST_EXPECT(t, !strncmp(buf, "# filename:lineno [module]function flags format\n", 48));
	const char *q = "func no_such_function_anywhere +p";
	KTEST_EXPECT_EQ(t, write_str(f, q), (long)strlen(q));
	filp_close(f, nullptr);
	kfree(buf);
}

} // namespace

KTEST_SUITE(debugfs,
	    KTEST_CASE(typed_read_write),
	    KTEST_CASE(typed_modes),
	    KTEST_CASE(bool_files),
	    KTEST_CASE(blob_and_array),
	    KTEST_CASE(removal_frees_entries),
	    KTEST_CASE(regset_and_devm),
	    KTEST_CASE(create_entries),
	    KTEST_CASE(remove_recursive),
	    KTEST_CASE(rename_entries),
	    KTEST_CASE(removed_while_open),
	    KTEST_CASE(removal_waits_for_readers),
	    KTEST_CASE(mount_options),
	    KTEST_CASE(dyndbg_control));
