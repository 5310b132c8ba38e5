/*
 * kernfs in the running kernel: a private hierarchy of the suite's own,
 * checked as a tree (names, tags, activation, paths) and, mounted below
 * /kernfs_kt through a file-system type of the suite, through the
 * file-system core (lookup, reads and writes, listing, links, attributes,
 * poll), including removal while files are open and while callbacks run.
 */
#include <varno/ktest.h>
#include <varno/kernfs.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/dcache.h>
#include <varno/namei.h>
#include <varno/mount.h>
#include <varno/rw.h>
#include <varno/poll.h>
#include <varno/seq_file.h>
#include <varno/xattr.h>
#include <varno/stat.h>
#include <varno/delayed_call.h>
#include <varno/kthread.h>
#include <varno/completion.h>
#include <varno/workqueue.h>
#include <varno/delay.h>
#include <varno/sched.h>
#include <varno/preempt.h>
#include <varno/cred.h>
#include <varno/mm_space.h>
#include <varno/fdtable.h>
#include <uapi/varno/inotify.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/err.h>
#include <varno/errno.h>
#include "ktest_user_page.h"
#include "ktest_child.h"
#include "ktest_vfs.h"
#include "../../fs/kernfs/kernfs-internal.h"
#include "../../fs/notify/inotify/inotify.h"

namespace {

using ktest_user::KernelAccess;
using ktest_vfs::settle;

#define KT_MAGIC 0x6b66746b
// A string literal, so paths are built by concatenation: TOP "/a/f" is "/kernfs_kt/a/f", and TOP
// "2" is the second mount point, "/kernfs_kt2".
#define TOP "/kernfs_kt"

/* ---- The suite's file-system type: mounts kt_root with tag kt_mount_ns ---- */

struct kernfs_root *kt_root;
// Read by kt_mount at mount time, so a test changes it before calling mnt() to mount the same
// hierarchy under another tag. Null mounts without a tag.
const void *kt_mount_ns;
// Set during a mount: true when it made a super block, false when it shared an existing one. The
// next mount overwrites it, so check it right after mnt().
bool kt_new_sb;

// The device name and data of the mount call are ignored; the hierarchy and tag come from kt_root
// and kt_mount_ns, which must therefore be set before mnt() runs.
struct dentry *kt_mount(struct file_system_type *type, int flags, const char *, void *)
{
	return kernfs_mount_ns(type, flags, kt_root, KT_MAGIC, &kt_new_sb, kt_mount_ns);
}

struct file_system_type kt_type = {
	.name = "kernfs_ktest",
	.mount = kt_mount,
	.kill_sb = kernfs_kill_sb,
};

// The strings are kernel addresses passed to a system call that normally takes user pointers,
// hence the KernelAccess scope, which lasts until the return.
long mnt(const char *dir)
{
	KernelAccess ka;
	return sys_mount((char *)"kt", (char *)dir, (char *)"kernfs_ktest", 0, nullptr);
}

long umnt(const char *dir)
{
	KernelAccess ka;
	return sys_umount((char *)dir, 0);
}

/* A fresh hierarchy mounted at TOP (tag ns); undone by the destructor. */
struct mounted {
	// Becomes true only when the hierarchy is mounted at TOP. The constructor can stop early with
	// kt_root null or an error pointer, so tests assert this before they call top().
	bool ok = false;

	explicit mounted(struct kernfs_syscall_ops *scops = nullptr, unsigned int flags = 0,
			 const void *ns = nullptr)
	{
		int err = register_filesystem(&kt_type);
		// The type is never unregistered here, so a later mounted object finds it already
		// registered; -EBUSY then means the type is ready for use.
		if (err && err != -EBUSY)
			return;
		if (ktest_vfs::make_dir(TOP) || ktest_vfs::make_dir(TOP "2"))
			return;
		kt_root = kernfs_create_root(scops, flags, nullptr);
		if (IS_ERR(kt_root))
			return;
		// Must be stored before mnt(), because kt_mount reads it from inside that call.
		kt_mount_ns = ns;
		// Tagging is switched on while the root is still empty. From then on its children need a
		// tag: an untagged child of a tagged directory is refused with -EINVAL, as
		// tree_create_errors shows.
		if (ns)
			kernfs_enable_ns(kt_root->kn);
		ok = mnt(TOP) == 0;
	}
	~mounted()
	{
		// Covers a constructor that stopped before it had a hierarchy. The order matters: unmount
		// first, let the super block go in settle(), and only then destroy the nodes that its
		// inodes and dentries refer to.
		if (!IS_ERR_OR_NULL(kt_root)) {
			if (ok)
				umnt(TOP);
			settle();
			kernfs_destroy_root(kt_root);
		}
		// Cleared so that a later constructor that returns early leaves null here, not a pointer
		// to the destroyed hierarchy.
		kt_root = nullptr;
	}
	struct kernfs_node *top() { return kt_root->kn; }
};

/* ---- Callbacks of the suite's files ---- */

int show_hello(struct seq_file *sf, void *v)
{
	seq_puts(sf, "hello\n");
	return 0;
}

/* A plain read of the bytes "0123456789" at the position. */
ssize_t read_digits(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off)
{
	static const char digits[] = "0123456789";
	// Stops at the end before the subtraction below, which would wrap to a huge size for a
	// position beyond 10.
	if (off >= 10)
		return 0;
	// The smaller of what is left and what was asked for: at position 7 with 32 bytes wanted, 10 -
	// 7 = 3 bytes, "789"; at position 0 with 4 wanted, 4 bytes, "0123".
	size_t n = 10 - (size_t)off < bytes ? 10 - (size_t)off : bytes;
	memcpy(buf, digits + off, n);
	return (ssize_t)n;
}

/* What the last write handed over. */
struct {
	size_t len;
	// Whether a zero byte followed the data in the buffer handed to the callback, which lets a
	// write callback treat its input as a string.
	bool terminated;
	loff_t off;
	char head[8];
} last_write;

// Records what arrived and accepts all of it, so the count the writer gets back shows how much
// kernfs passed on, not a choice made by this callback.
ssize_t write_record(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off)
{
	last_write.len = bytes;
	// Reads one byte past the data, so this callback depends on a buffer with room for bytes + 1.
	last_write.terminated = buf[bytes] == '\0';
	last_write.off = off;
	// At most 7 bytes are kept, which leaves the eighth for the terminator written next.
	memcpy(last_write.head, buf, bytes < 7 ? bytes : 7);
	last_write.head[bytes < 7 ? bytes : 7] = '\0';
	return (ssize_t)bytes;
}

const struct kernfs_ops seq_ops_rw = { .seq_show = show_hello, .write = write_record };
const struct kernfs_ops plain_ops = { .read = read_digits, .write = write_record };
// With a length limit an oversized write is refused whole: 5000 bytes give -E2BIG. With plain_ops
// the same write is cut to 4096 bytes and succeeds as a short write.
const struct kernfs_ops atomic_ops = { .read = read_digits, .atomic_write_len = 4096, .write = write_record };
// The preallocated buffer is sized by the 4-byte limit, and reads share it: of ten digits a read
// returns "0123", and a write of 5 bytes is refused.
const struct kernfs_ops prealloc_small_ops = {
	.read = read_digits, .atomic_write_len = 4, .prealloc = true, .write = write_record };
const struct kernfs_ops write_only_ops = { .write = write_record };
// A combination kernfs rejects. The file can be created; it is the open that fails with -EINVAL.
const struct kernfs_ops bad_prealloc_ops = { .seq_show = show_hello, .prealloc = true };

struct file *open_at(const char *path, int flags)
{
	return filp_open(path, flags, 0);
}

// The position is the caller's own variable, not the one in the file, so a test picks any offset
// and then checks how far it moved.
ssize_t kread(struct file *f, char *buf, size_t n, loff_t *pos)
{
	KernelAccess ka;
	return vfs_read(f, buf, n, pos);
}

ssize_t kwrite(struct file *f, const char *buf, size_t n, loff_t *pos)
{
	KernelAccess ka;
	return vfs_write(f, buf, n, pos);
}

// Any lookup error counts as absent, not just a missing name. Flags 0 leave a symbolic link at the
// end of the path unfollowed, and the reference is dropped at once, so the answer holds only for
// that moment.
bool exists(const char *path)
{
	struct path p;
	if (kern_path(path, 0, &p))
		return false;
	path_put(&p);
	return true;
}

/* ---- The tree ---- */

void tree_hash_and_order(struct ktest *t)
{
	static const char *const names[] = { "", "a", "ab", "kernel", "\xff\x80", "a/b" };
	int tag = 0;

	for (const char *n : names) {
		unsigned int h = kernfs_name_hash(n, nullptr);
		// Hashes double as listing positions. Values below 2 are kept for "." and "..", and
		// 0x7fffffff marks the end of a listing, which leaves 2 to 0x7ffffffe for names.
		KTEST_EXPECT(t, h >= 2 && h <= 0x7ffffffe);
		/* Another tag gives another hash input. */
		KTEST_EXPECT(t, kernfs_name_hash(n, &tag) >= 2);
	}
	/* The empty name hashes to 0, which becomes 2. */
	KTEST_EXPECT_EQ(t, kernfs_name_hash("", nullptr), 2);

	// Never mounted: this test works on the bare node tree, without inodes or dentries.
	struct kernfs_root *root = kernfs_create_root(nullptr, 0, nullptr);
	KTEST_ASSERT(t, !IS_ERR(root));
	KTEST_EXPECT_STREQ(t, root->kn->name, "");
	KTEST_EXPECT_EQ(t, root->kn->mode, S_IFDIR | 0555);
	KTEST_EXPECT(t, root->kn->dir.root == root);

	static const char *const files[] = { "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8" };
	for (const char *n : files)
		KTEST_EXPECT(t, !IS_ERR(kernfs_create_file(root->kn, n, 0444, 0, &plain_ops, nullptr)));
	struct kernfs_node *d = kernfs_create_dir(root->kn, "d", 0755, nullptr);
	KTEST_ASSERT(t, !IS_ERR(d));
	KTEST_EXPECT_EQ(t, d->mode, S_IFDIR | 0755);
	// Only directories count here; the eight files made above leave the figure at 1.
	KTEST_EXPECT_EQ(t, root->kn->dir.subdirs, 1);

	/* Siblings are ordered by hash; inode numbers are distinct. */
	mutex_lock(&kernfs_mutex);
	unsigned int prev = 0, count = 0;
	for (struct rb_node *rb = rb_first(&root->kn->dir.children); rb; rb = rb_next(rb)) {
		struct kernfs_node *kn = container_of(rb, struct kernfs_node, rb);
		// Not strictly greater, since two different names may share a hash. The walk needs
		// kernfs_mutex, held here, because creation and removal relink this tree.
		KTEST_EXPECT(t, kn->hash >= prev);
		KTEST_EXPECT(t, kn->ino != root->kn->ino);
		prev = kn->hash;
		count++;
	}
	mutex_unlock(&kernfs_mutex);
	// Eight files and the directory "d".
	KTEST_EXPECT_EQ(t, count, 9);
	kernfs_destroy_root(root);
}

void tree_create_errors(struct ktest *t)
{
	struct kernfs_root *root = kernfs_create_root(nullptr, 0, nullptr);
	KTEST_ASSERT(t, !IS_ERR(root));
	// Only the addresses serve as tags; the values are never looked at.
	int tag_a = 0, tag_b = 0;
	struct kernfs_node *plain = kernfs_create_dir(root->kn, "plain", 0755, nullptr);
	struct kernfs_node *tagged = kernfs_create_dir(root->kn, "tagged", 0755, nullptr);
	struct kernfs_node *empty = kernfs_create_empty_dir(root->kn, "empty");
	struct kernfs_node *file = kernfs_create_file(root->kn, "file", 0644, 0, &plain_ops, nullptr);
	KTEST_ASSERT(t, !IS_ERR(plain) && !IS_ERR(tagged) && !IS_ERR(empty) && !IS_ERR(file));
	// Done before "x" is created in it, so that no untagged child exists when the tag rule starts
	// to apply.
	kernfs_enable_ns(tagged);
	KTEST_EXPECT_EQ(t, empty->mode, S_IFDIR | 0555);
	KTEST_EXPECT(t, empty->flags & KERNFS_EMPTY_DIR);

	KTEST_EXPECT(t, !IS_ERR(kernfs_create_dir_ns(tagged, "x", 0755, nullptr, &tag_a)));
	const struct {
		const char *name;
		struct kernfs_node *parent;
		const char *child;
		const void *ns;
		long err;
	} cases[] = {
		{ "same name, other tag", tagged, "x", &tag_b, 0 },
		{ "same name and tag", tagged, "x", &tag_a, -EEXIST },
		{ "untagged in a tagged directory", tagged, "y", nullptr, -EINVAL },
		{ "tagged in a plain directory", plain, "y", &tag_a, -EINVAL },
		{ "below a permanently empty directory", empty, "y", nullptr, -ENOENT },
		{ "below a file", file, "y", nullptr, -EINVAL },
		{ "a new name", plain, "y", nullptr, 0 },
		{ "that name again", plain, "y", nullptr, -EEXIST },
	};
	// The rows run in order and build on one another: "x" with tag_a exists beforehand, the first
	// row adds a second "x" under tag_b, and "a new name" creates the "y" that the last row
	// collides with.
	for (const auto &c : cases) {
		struct kernfs_node *kn = kernfs_create_dir_ns(c.parent, c.child, 0755, nullptr, c.ns);
		KTEST_CASE_EQ(t, c.name, IS_ERR(kn) ? PTR_ERR(kn) : 0, c.err);
	}

	/* Lookups honour the tag. */
	struct kernfs_node *kn = kernfs_find_and_get_ns(tagged, "x", &tag_b);
	KTEST_EXPECT(t, kn && kn->ns == &tag_b);
	kernfs_put(kn);
	KTEST_EXPECT(t, !kernfs_find_and_get_ns(tagged, "x", nullptr));
	// Takes away just the "x" of tag_a. The second call reports -ENOENT although the "x" of tag_b
	// is still there, so a removal must match the tag as well as the name.
	KTEST_EXPECT_EQ(t, kernfs_remove_by_name_ns(tagged, "x", &tag_a), 0);
	KTEST_EXPECT_EQ(t, kernfs_remove_by_name_ns(tagged, "x", &tag_a), -ENOENT);
	KTEST_EXPECT_EQ(t, kernfs_remove_by_name(plain, "nothing"), -ENOENT);
	/* A directory's subdirectories: plain, tagged, empty. */
	KTEST_EXPECT_EQ(t, root->kn->dir.subdirs, 3);
	kernfs_destroy_root(root);
}

void tree_activation_and_paths(struct ktest *t)
{
	// With this flag new nodes are linked but stay unusable until kernfs_activate() is called on
	// them or on a node above them.
	struct kernfs_root *root = kernfs_create_root(nullptr, KERNFS_ROOT_CREATE_DEACTIVATED, nullptr);
	KTEST_ASSERT(t, !IS_ERR(root));
	struct kernfs_node *a = kernfs_create_dir(root->kn, "a", 0755, nullptr);
	KTEST_ASSERT(t, !IS_ERR(a));
	struct kernfs_node *b = kernfs_create_dir(a, "b c", 0755, nullptr);
	struct kernfs_node *f = kernfs_create_file(b, "f", 0444, 0, &plain_ops, nullptr);
	KTEST_ASSERT(t, !IS_ERR(b) && !IS_ERR(f));

	/* Linked but not active: neither usable nor activated. */
	KTEST_EXPECT(t, !kernfs_get_active(f));
	KTEST_EXPECT(t, !(a->flags & KERNFS_ACTIVATED));
	// Works on the whole subtree: called on the root, it reaches f three levels down.
	kernfs_activate(root->kn);
	KTEST_EXPECT(t, (f->flags & KERNFS_ACTIVATED) && (a->flags & KERNFS_ACTIVATED));
	KTEST_EXPECT(t, kernfs_get_active(f));
	// Pairs with the successful kernfs_get_active() above. An active reference left behind would
	// make the later kernfs_remove(a) wait without end.
	kernfs_put_active(f);

	char buf[64];
	const struct {
		const char *name;
		struct kernfs_node **to, **from;
		const char *want;
	} cases[] = {
		{ "absolute", &f, nullptr, "/a/b c/f" },
		{ "self", &b, &b, "/" },
		{ "up to an ancestor", &a, &f, "/../.." },
		{ "up and down", &f, &a, "/b c/f" },
	};
	for (const auto &c : cases) {
		// A null "from" means the path starts at the root. From f to a the result climbs one "/.."
		// per level, two in all; from a to f it goes down through "/b c/f".
		int n = kernfs_path_from_node(*c.to, c.from ? *c.from : nullptr, buf, sizeof(buf));
		KTEST_CASE_EQ(t, c.name, n, (long)strlen(c.want));
		if (strcmp(buf, c.want))
			ktest_fail(t, __FILE__, __LINE__, "%s: \"%s\" vs \"%s\"", c.name, buf, c.want);
	}
	/* Truncation: terminated, and the full length returned. */
	KTEST_EXPECT_EQ(t, kernfs_path_from_node(f, nullptr, buf, 4), 8);
	// The full path "/a/b c/f" has 8 characters; a buffer of 4 holds the first three and the
	// terminator. A caller detects truncation by a result not below the buffer size.
	KTEST_EXPECT_STREQ(t, buf, "/a/");
	KTEST_EXPECT_EQ(t, kernfs_name(root->kn, buf, sizeof(buf)), 1);
	KTEST_EXPECT_STREQ(t, buf, "/");
	// The same rule for names: "b c" has length 3, and a buffer of 2 keeps "b".
	KTEST_EXPECT_EQ(t, kernfs_name(b, buf, 2), 3);
	KTEST_EXPECT_STREQ(t, buf, "b");

	// Doubled slashes give empty components, which the walk skips. A hit comes back with a
	// reference, dropped by kernfs_put() below.
	struct kernfs_node *w = kernfs_walk_and_get(root->kn, "//a/b c//f");
	KTEST_EXPECT(t, w == f);
	kernfs_put(w);
	KTEST_EXPECT(t, !kernfs_walk_and_get(root->kn, "a/missing/f"));
	struct kernfs_node *p = kernfs_get_parent(f);
	KTEST_EXPECT(t, p == b);
	kernfs_put(p);

	/* Removing a directory removes its children; the removed nodes are unusable. */
	kernfs_get(f);
	// The reference just taken keeps f in memory after the removal, so its state can still be
	// examined. The root's subdirectory count falls from 1 to 0: "b c" was counted in a, not in
	// the root.
	kernfs_remove(a);
	KTEST_EXPECT(t, RB_EMPTY_NODE(&f->rb));
	KTEST_EXPECT(t, !kernfs_get_active(f));
	KTEST_EXPECT_EQ(t, root->kn->dir.subdirs, 0);
	kernfs_put(f);
	kernfs_destroy_root(root);
}

void tree_rename(struct ktest *t)
{
	// Mounted, unlike the tests above, so that a rename is checked through path lookup as well as
	// through its return value.
	mounted m;
	KTEST_ASSERT(t, m.ok);
	struct kernfs_node *a = kernfs_create_dir(m.top(), "a", 0755, nullptr);
	struct kernfs_node *b = kernfs_create_dir(m.top(), "b", 0755, nullptr);
	struct kernfs_node *f = kernfs_create_file(a, "f", 0444, 0, &seq_ops_rw, nullptr);
	struct kernfs_node *g = kernfs_create_file(b, "g", 0444, 0, &seq_ops_rw, nullptr);
	KTEST_ASSERT(t, !IS_ERR(a) && !IS_ERR(b) && !IS_ERR(f) && !IS_ERR(g));
	// Looks the old path up before the first rename, so the later check that it is gone also
	// covers a name the dentry cache has already seen.
	KTEST_EXPECT(t, exists(TOP "/a/f"));

	const struct {
		const char *name;
		struct kernfs_node **kn, **parent;
		const char *new_name;
		int err;
		const char *gone, *there;
	} cases[] = {
		{ "across directories, new name", &f, &b, "moved", 0, TOP "/a/f", TOP "/b/moved" },
		{ "onto an existing name", &f, &b, "g", -EEXIST, nullptr, TOP "/b/g" },
		{ "the same place", &f, &b, "moved", 0, nullptr, TOP "/b/moved" },
		{ "back, old name", &f, &a, "f", 0, TOP "/b/moved", TOP "/a/f" },
		{ "a directory into another", &b, &a, "bb", 0, TOP "/b/g", TOP "/a/bb/g" },
	};
	// Order matters: f goes from a/f to b/moved, stays there for two rows, and returns to a/f;
	// then b itself becomes a/bb and carries g along. A null "gone" or "there" skips that check.
	for (const auto &c : cases) {
		KTEST_CASE_EQ(t, c.name, kernfs_rename(*c.kn, *c.parent, c.new_name), c.err);
		if (c.gone)
			KTEST_CASE_EQ(t, c.name, exists(c.gone), false);
		if (c.there)
			KTEST_CASE_EQ(t, c.name, exists(c.there), true);
	}
	KTEST_EXPECT_EQ(t, kernfs_rename(m.top(), a, "x"), -EINVAL);
	// The one subdirectory of a is now b, under its new name "bb".
	KTEST_EXPECT_EQ(t, a->dir.subdirs, 1);

	/* Nowhere that would loop the tree, into a file, or against the new parent's tag rule. */
	int tag = 0;
	const struct {
		const char *name;
		struct kernfs_node **kn, **parent;
		const void *ns;
	} refused[] = {
		{ "a directory into itself", &a, &a, nullptr },
		{ "a directory below its own child", &a, &b, nullptr },
		{ "below a file", &g, &f, nullptr },
		{ "tagged into a plain directory", &g, &a, &tag },
	};
	// All refused before anything moves, which the two lookups after the loop confirm. At this
	// point b lies inside a, so moving a below b would cut both off from the root.
	for (const auto &c : refused)
		KTEST_CASE_EQ(t, c.name, kernfs_rename_ns(*c.kn, *c.parent, "x", c.ns), -EINVAL);
	KTEST_EXPECT(t, exists(TOP "/a/bb/g"));
	KTEST_EXPECT(t, exists(TOP "/a/f"));
	kernfs_remove(b);
	KTEST_EXPECT_EQ(t, kernfs_rename(f, b, "f"), -ENOENT);
}

/* ---- Through the file-system core ---- */

/* A path or name below a file finds nothing, even while the file is open. */
void lookup_below_file(struct ktest *t)
{
	mounted m;
	KTEST_ASSERT(t, m.ok);
	struct kernfs_node *d = kernfs_create_dir(m.top(), "d", 0755, nullptr);
	KTEST_ASSERT(t, !IS_ERR(d));
	struct kernfs_node *f = kernfs_create_file(d, "f", 0644, 0, &plain_ops, nullptr);
	KTEST_ASSERT(t, !IS_ERR(f));
	// Held open across the walks below, because the test asks about a file node that is in use.
	struct file *file = open_at(TOP "/d/f", O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(file));

	struct kernfs_node *w = kernfs_walk_and_get(m.top(), "d/f");
	KTEST_EXPECT(t, w == f);
	kernfs_put(w);
	/* A trailing slash adds an empty component only; a name after the file finds nothing. */
	const struct {
		const char *path;
		struct kernfs_node *want;
	} cases[] = { { "d/f/", f }, { "d/f/x", nullptr }, { "/d//f/x/y", nullptr } };
	for (const auto &c : cases) {
		// The last two paths expect null. In "/d//f/x/y" the walk must stop at the file f rather
		// than treat it as a directory.
		w = kernfs_walk_and_get(m.top(), c.path);
		KTEST_CASE_EQ(t, c.path, w == c.want, true);
		kernfs_put(w);
	}
	KTEST_EXPECT(t, kernfs_find_and_get(f, "x") == nullptr);
	KTEST_EXPECT_EQ(t, kernfs_remove_by_name(f, "x"), -ENOENT);
	filp_close(file, nullptr);
}

void vfs_lookup_and_remove(struct ktest *t)
{
	mounted m;
	KTEST_ASSERT(t, m.ok);
	// The hierarchy was created a moment ago, so its first mount cannot share a super block.
	KTEST_EXPECT(t, kt_new_sb);
	struct kernfs_node *d = kernfs_create_dir(m.top(), "dir", 0755, nullptr);
	KTEST_ASSERT(t, !IS_ERR(d));
	KTEST_ASSERT(t, !IS_ERR(kernfs_create_dir(d, "sub1", 0755, nullptr)));
	KTEST_ASSERT(t, !IS_ERR(kernfs_create_dir(d, "sub2", 0755, nullptr)));
	struct kernfs_node *f = kernfs_create_file(d, "file", 0640, 1234, &seq_ops_rw, nullptr);
	KTEST_ASSERT(t, !IS_ERR(f));

	struct path p;
	KTEST_ASSERT(t, kern_path(TOP "/dir/file", 0, &p) == 0);
	struct inode *inode = d_inode(p.dentry);
	// The inode is filled from the node: its number, its mode with the file type added, and the
	// size given at creation, 1234, though the callbacks produce other lengths.
	KTEST_EXPECT_EQ(t, inode->i_ino, f->ino);
	KTEST_EXPECT_EQ(t, inode->i_mode, S_IFREG | 0640);
	KTEST_EXPECT_EQ(t, inode->i_size, 1234);
	KTEST_EXPECT(t, kernfs_node_from_dentry(p.dentry) == f);
	KTEST_EXPECT(t, kernfs_root_from_sb(p.dentry->d_sb) == kt_root);
	/* Nothing on it can be executed or opened as a device. */
	KTEST_EXPECT(t, (p.dentry->d_sb->s_iflags & (SB_I_NOEXEC | SB_I_NODEV)) == (SB_I_NOEXEC | SB_I_NODEV));
	path_put(&p);

	KTEST_ASSERT(t, kern_path(TOP "/dir", 0, &p) == 0);
	struct kstat st;
	KTEST_EXPECT_EQ(t, vfs_getattr(&p, &st), 0);
	// Two links for the directory itself plus one for each of sub1 and sub2; the file adds none.
	KTEST_EXPECT_EQ(t, st.nlink, 4);
	path_put(&p);

	KTEST_EXPECT(t, !exists(TOP "/dir/nothing"));
	kernfs_remove_by_name(d, "file");
	KTEST_EXPECT(t, !exists(TOP "/dir/file"));
	// Takes sub1 and sub2 with it, so a path below the removed directory must fail too.
	kernfs_remove(d);
	KTEST_EXPECT(t, !exists(TOP "/dir"));
	KTEST_EXPECT(t, !exists(TOP "/dir/sub1"));
}

void vfs_read_write_ops(struct ktest *t)
{
	mounted m;
	KTEST_ASSERT(t, m.ok);
	struct {
		const char *name;
		const struct kernfs_ops *ops;
	} files[] = {
		{ "seq", &seq_ops_rw },   { "plain", &plain_ops }, { "atomic", &atomic_ops },
		{ "small", &prealloc_small_ops }, { "wo", &write_only_ops }, { "badpre", &bad_prealloc_ops },
	};
	for (auto &f : files)
		KTEST_ASSERT(t, !IS_ERR(kernfs_create_file(m.top(), f.name, 0644, 4096, f.ops, nullptr)));

	// Longer than the 4096 bytes a single write hands over, so that the cut and the refusal can
	// both be provoked.
	char *big = (char *)kmalloc(5000, GFP_KERNEL);
	KTEST_ASSERT(t, big);
	memset(big, 'x', 5000);
	char buf[32];
	loff_t pos;

	/* Reads. */
	static const struct {
		const char *path;
		loff_t pos;
		size_t count;
		long ret;
		const char *want;
	} reads[] = {
		{ TOP "/seq", 0, sizeof(buf), 6, "hello\n" },
		{ TOP "/seq", 2, sizeof(buf), 4, "llo\n" },
		{ TOP "/seq", 6, sizeof(buf), 0, "" },
		{ TOP "/plain", 0, 4, 4, "0123" },
		{ TOP "/plain", 7, sizeof(buf), 3, "789" },
		{ TOP "/plain", 10, sizeof(buf), 0, "" },
		/* The preallocated buffer holds 4 bytes: a read gets no more. */
		{ TOP "/small", 0, sizeof(buf), 4, "0123" },
		{ TOP "/wo", 0, sizeof(buf), -EINVAL, nullptr },
	};
	for (const auto &r : reads) {
		// Opened afresh for each row, so no buffered record or position carries over. "/wo" opens
		// for reading as well, because this hierarchy was made without the extra open check; the
		// refusal comes from the read itself.
		struct file *f = open_at(r.path, O_RDWR);
		KTEST_ASSERT(t, !IS_ERR(f));
		pos = r.pos;
		// Zeroed because reads add no terminator. At most 10 of the 32 bytes are filled, so the
		// buffer compares as a string.
		memset(buf, 0, sizeof(buf));
		ssize_t n = kread(f, buf, r.count, &pos);
		KTEST_CASE_EQ(t, r.path, n, r.ret);
		if (r.want && strcmp(buf, r.want))
			ktest_fail(t, __FILE__, __LINE__, "%s at %lld: \"%s\"", r.path, (long long)r.pos, buf);
		if (n > 0)
			KTEST_CASE_EQ(t, r.path, pos, r.pos + n);
		filp_close(f, nullptr);
	}

	/* Writes: cut to a page, or refused beyond atomic_write_len; always terminated. */
	static const struct {
		const char *path;
		size_t count;
		long ret;
	} writes[] = {
		{ TOP "/plain", 5000, 4096 },
		{ TOP "/plain", 3, 3 },
		{ TOP "/atomic", 5000, -E2BIG },
		{ TOP "/atomic", 4096, 4096 },
		{ TOP "/small", 5, -E2BIG },
		{ TOP "/small", 4, 4 },
		{ TOP "/seq", 10, 10 },
	};
	for (const auto &w : writes) {
		struct file *f = open_at(w.path, O_RDWR);
		KTEST_ASSERT(t, !IS_ERR(f));
		// Cleared so that the record of an earlier row cannot pass for this one.
		last_write = {};
		// Starting away from 0 shows that the offset reaches the callback unchanged and that the
		// position moves by the accepted count: after 4096 bytes it is 5 + 4096 = 4101.
		pos = 5;
		KTEST_CASE_EQ(t, w.path, kwrite(f, big, w.count, &pos), w.ret);
		if (w.ret > 0) {
			KTEST_CASE_EQ(t, w.path, last_write.len, w.ret);
			KTEST_CASE_EQ(t, w.path, last_write.terminated, true);
			KTEST_CASE_EQ(t, w.path, last_write.off, 5);
			KTEST_CASE_EQ(t, w.path, pos, 5 + w.ret);
		}
		filp_close(f, nullptr);
	}
	kfree(big);

	/* A preallocated buffer does not go with a record show. */
	KTEST_EXPECT_EQ(t, PTR_ERR(open_at(TOP "/badpre", O_RDONLY)), -EINVAL);
}

void vfs_removed_while_open(struct ktest *t)
{
	mounted m;
	KTEST_ASSERT(t, m.ok);
	struct kernfs_node *s = kernfs_create_file(m.top(), "seq", 0644, 0, &seq_ops_rw, nullptr);
	struct kernfs_node *p = kernfs_create_file(m.top(), "plain", 0644, 0, &plain_ops, nullptr);
	KTEST_ASSERT(t, !IS_ERR(s) && !IS_ERR(p));
	struct file *fs = open_at(TOP "/seq", O_RDWR);
	struct file *fp = open_at(TOP "/plain", O_RDWR);
	KTEST_ASSERT(t, !IS_ERR(fs) && !IS_ERR(fp));

	// No callback is running, so the removal has nothing to wait for. The open files stay valid
	// objects that must still be closed; reads and writes on them fail.
	kernfs_remove(s);
	kernfs_remove(p);
	char buf[16];
	struct file *opened[] = { fs, fp };
	for (struct file *f : opened) {
		loff_t pos = 0;
		KTEST_EXPECT_EQ(t, kread(f, buf, sizeof(buf), &pos), -ENODEV);
		pos = 0;
		KTEST_EXPECT_EQ(t, kwrite(f, "1", 1, &pos), -ENODEV);
		/* Pollers see error and priority. */
		KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x14f);
		filp_close(f, nullptr);
	}
	KTEST_EXPECT(t, !exists(TOP "/seq"));
	/* A removed node cannot be opened again through a dentry that outlived it. */
}

/* ---- Draining running callbacks ---- */

struct drain_state {
	// Two handshakes and two endings: the callback signals "entered" and sleeps until "release",
	// while each thread completes its own "done" as its last use of this record.
	struct completion entered, release, removed_done, reader_done;
	atomic_t in_callback;
	atomic_t removed;
	// Set by the callback if it finds that kernfs_remove() returned while it was still running,
	// the very thing draining must prevent.
	atomic_t removed_while_inside;
	struct file *file;
	struct kernfs_node *kn;
	// Results of the reader's two reads: the one overtaken by the removal, and the one begun after
	// it.
	ssize_t first, second;
} *drain;

// Runs in the reader thread under the node's active reference and keeps it until the test
// completes "release", which holds the removal in its drain for as long as the test wants.
ssize_t read_slow(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off)
{
	// Set before "entered" is completed, so a test that has waited for "entered" knows the flag is
	// up.
	atomic_set(&drain->in_callback, 1);
	complete(&drain->entered);
	wait_for_completion(&drain->release);
	/* The remover must still be waiting for this callback. */
	if (atomic_read(&drain->removed))
		atomic_set(&drain->removed_while_inside, 1);
	atomic_set(&drain->in_callback, 0);
	buf[0] = 'r';
	return 1;
}

const struct kernfs_ops slow_ops = { .read = read_slow };

// The first read sleeps in read_slow and must still finish normally with 1 byte, although the node
// is being removed. The second starts on a deactivated node and gets -ENODEV without reaching the
// callback.
int drain_reader(void *)
{
	char c;
	loff_t pos = 0;
	KernelAccess ka;
	drain->first = vfs_read(drain->file, &c, 1, &pos);
	pos = 0;
	drain->second = vfs_read(drain->file, &c, 1, &pos);
	complete(&drain->reader_done);
	return 0;
}

int drain_remover(void *)
{
	kernfs_remove(drain->kn);
	// Raised only after kernfs_remove() has returned, so a zero here means the removal is still
	// under way.
	atomic_set(&drain->removed, 1);
	complete(&drain->removed_done);
	return 0;
}

void drain_concurrent_reader(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs two processors");
	mounted m;
	KTEST_ASSERT(t, m.ok);
	struct drain_state st = {};
	drain = &st;
	init_completion(&st.entered);
	init_completion(&st.release);
	init_completion(&st.removed_done);
	init_completion(&st.reader_done);
	st.kn = kernfs_create_file(m.top(), "slow", 0444, 0, &slow_ops, nullptr);
	KTEST_ASSERT(t, !IS_ERR(st.kn));
	st.file = open_at(TOP "/slow", O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(st.file));

	// Created stopped, so that the binding to processor 1 takes effect before the thread first
	// runs.
	struct task_struct *r = kthread_create(drain_reader, nullptr, "kt_reader");
	KTEST_ASSERT(t, !IS_ERR(r));
	kthread_bind(r, 1);
	wake_up_process(r);
	// The callback must be running before the remover starts. Otherwise the removal could finish
	// first, the first read would fail, and "entered" would never be completed.
	wait_for_completion(&st.entered);

	struct task_struct *w = kthread_run(drain_remover, nullptr, "kt_remover");
	KTEST_ASSERT(t, !IS_ERR(w));
	/* The remover deactivates the node, then waits for the running callback. */
	while (atomic_read(&st.kn->active) >= 0)
		msleep(1);
	// A negative count shows the node is deactivated. The extra 50 ms give a removal that wrongly
	// does not wait the time to return and raise "removed", which the next check would catch.
	msleep(50);
	KTEST_EXPECT_EQ(t, atomic_read(&st.removed), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&st.in_callback), 1);
	complete(&st.release);
	wait_for_completion(&st.removed_done);
	// Both threads use st, which lives on this stack, so both must have signalled before the
	// function goes on to close the file and return.
	wait_for_completion(&st.reader_done);
	KTEST_EXPECT_EQ(t, atomic_read(&st.removed_while_inside), 0);
	KTEST_EXPECT_EQ(t, st.first, 1);
	KTEST_EXPECT_EQ(t, st.second, -ENODEV);
	filp_close(st.file, nullptr);
	drain = nullptr;
}

/* Readers on every processor while the node is removed: no callback runs once removal returns. */
struct {
	atomic_t inflight, calls, after_removal, removed, bad, done;
	struct file *file;
	struct completion finished;
} many;

// Counts itself in before looking at "removed" and out as its last shared access, so a zero in
// "inflight" right after the removal means no callback was left behind.
ssize_t read_counting(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off)
{
	atomic_inc(&many.inflight);
	if (atomic_read(&many.removed))
		atomic_inc(&many.after_removal);
	atomic_inc(&many.calls);
	// Stretches the callback so that the removal is likely to meet several of them running.
	udelay(20);
	buf[0] = 'c';
	atomic_dec(&many.inflight);
	return 1;
}

const struct kernfs_ops counting_ops = { .read = read_counting };

// Reads until the removal shows up as -ENODEV, the one way out of the loop. Any other failure or a
// wrong byte is counted as bad, and reading goes on.
int many_reader(void *)
{
	KernelAccess ka;
	for (;;) {
		char c;
		loff_t pos = 0;
		ssize_t n = vfs_read(many.file, &c, 1, &pos);
		if (n == -ENODEV)
			break;
		if (n != 1 || c != 'c')
			atomic_inc(&many.bad);
	}
	// The third reader to stop wakes the test; the number must match the count of threads started
	// in drain_many_readers.
	if (atomic_inc_return(&many.done) == 3)
		complete(&many.finished);
	return 0;
}

void drain_many_readers(struct ktest *t)
{
	mounted m;
	KTEST_ASSERT(t, m.ok);
	struct kernfs_node *kn = kernfs_create_file(m.top(), "busy", 0444, 0, &counting_ops, nullptr);
	KTEST_ASSERT(t, !IS_ERR(kn));
	many.file = open_at(TOP "/busy", O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(many.file));
	atomic_set(&many.inflight, 0);
	atomic_set(&many.calls, 0);
	atomic_set(&many.after_removal, 0);
	atomic_set(&many.removed, 0);
	atomic_set(&many.bad, 0);
	atomic_set(&many.done, 0);
	init_completion(&many.finished);

	for (int i = 0; i < 3; i++) {
		struct task_struct *r = kthread_create(many_reader, nullptr, "kt_many%d", i);
		KTEST_ASSERT(t, !IS_ERR(r));
		// Spreads the readers: on four processors they get 1, 2 and 3; on two they get 1, 0 and 1.
		kthread_bind(r, (unsigned int)(i + 1) % num_online_cpus());
		wake_up_process(r);
	}
	// Waits until the readers are well under way, so that the removal lands among running
	// callbacks and not before the first one.
	while (atomic_read(&many.calls) < 300)
		msleep(1);
	kernfs_remove(kn);
	// Must hold the moment kernfs_remove() returns. "removed" is raised only after this check, and
	// a callback that starts later would see it and count itself in after_removal.
	KTEST_EXPECT_EQ(t, atomic_read(&many.inflight), 0);
	atomic_set(&many.removed, 1);
	wait_for_completion(&many.finished);
	KTEST_EXPECT_EQ(t, atomic_read(&many.after_removal), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&many.bad), 0);
	filp_close(many.file, nullptr);
}

/* A file that removes itself when written; the first of the writers does the work. */
atomic_t self_removals;

ssize_t write_remove_self(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off)
{
	// A plain kernfs_remove() here would wait for the callback that called it. This variant copes
	// with the caller's own active reference and returns true to the caller that did the removal.
	if (kernfs_remove_self(of->kn))
		atomic_inc(&self_removals);
	return (ssize_t)bytes;
}

const struct kernfs_ops self_ops = { .write = write_remove_self };

void remove_self_from_write(struct ktest *t)
{
	mounted m;
	KTEST_ASSERT(t, m.ok);
	KTEST_ASSERT(t, !IS_ERR(kernfs_create_file(m.top(), "delete", 0200, 0, &self_ops, nullptr)));
	// Both files are opened before the removal: the first triggers it and still gets its full
	// count back; the second shows that a later write is turned away with -ENODEV.
	struct file *f1 = open_at(TOP "/delete", O_WRONLY);
	struct file *f2 = open_at(TOP "/delete", O_WRONLY);
	KTEST_ASSERT(t, !IS_ERR(f1) && !IS_ERR(f2));
	atomic_set(&self_removals, 0);
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, kwrite(f1, "1", 1, &pos), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&self_removals), 1);
	KTEST_EXPECT(t, !exists(TOP "/delete"));
	pos = 0;
	KTEST_EXPECT_EQ(t, kwrite(f2, "1", 1, &pos), -ENODEV);
	filp_close(f1, nullptr);
	filp_close(f2, nullptr);
}

/*
 * A removal by name that waits for a running callback, while the parent of
 * the removed directory goes meanwhile: the parent's removal unlinks the
 * directory and its child, so once the waiting removal lets go of the child
 * nothing but its own reference may keep the directory alive.
 */
struct {
	struct kernfs_node *parent;
	struct completion done;
	int ret;
} byname;

int remove_by_name_thread(void *)
{
	byname.ret = kernfs_remove_by_name(byname.parent, "d");
	complete(&byname.done);
	return 0;
}

void remove_by_name_while_parent_goes(struct ktest *t)
{
	/* The parent is never activated, so its removal never waits for anyone. */
	struct kernfs_root *root = kernfs_create_root(nullptr, KERNFS_ROOT_CREATE_DEACTIVATED, nullptr);
	KTEST_ASSERT(t, !IS_ERR(root));
	struct kernfs_node *p = kernfs_create_dir(root->kn, "p", 0755, nullptr);
	KTEST_ASSERT(t, !IS_ERR(p));
	struct kernfs_node *d = kernfs_create_dir(p, "d", 0755, nullptr);
	KTEST_ASSERT(t, !IS_ERR(d));
	struct kernfs_node *c = kernfs_create_file(d, "c", 0444, 0, &plain_ops, nullptr);
	KTEST_ASSERT(t, !IS_ERR(c));
	// Activates d and c but not p above them. The removal by name then has a running callback to
	// wait for at c, while the removal of p itself does not wait.
	kernfs_activate(d);

	/* A running callback of c holds the removal by name in its drain. */
	KTEST_ASSERT(t, kernfs_get_active(c));
	byname.parent = p;
	// A value that differs from the expected 0, so a pass can only come from the thread's own
	// result.
	byname.ret = 1;
	init_completion(&byname.done);
	struct task_struct *k = kthread_run(remove_by_name_thread, nullptr, "kt_byname");
	if (IS_ERR(k)) {
		kernfs_put_active(c);
		KTEST_ASSERT(t, false);
	}
	// A negative count means the removal by name has deactivated c and is on its way into the
	// drain, where it gives up the mutex.
	while (atomic_read(&c->active) >= 0)
		msleep(1);
	/* Waits for the mutex until that removal drops it to drain c. */
	kernfs_remove(p);
	KTEST_EXPECT(t, RB_EMPTY_NODE(&d->rb) && RB_EMPTY_NODE(&c->rb));
	/* Left: c's reference on its parent, and the remover's own. */
	KTEST_EXPECT(t, atomic_read(&d->count) >= 2);
	/* Keep d for the remover whatever the count says, so a failure here stays a failure. */
	kernfs_get(d);
	// Lets the drain end, so the waiting removal wakes, finds its nodes already unlinked, and
	// drops its references.
	kernfs_put_active(c);
	wait_for_completion(&byname.done);
	KTEST_EXPECT_EQ(t, byname.ret, 0);
	// Just the reference this test took. A higher count would mean that the remover or c still
	// held on to d.
	KTEST_EXPECT_EQ(t, atomic_read(&d->count), 1);
	kernfs_put(d);
	kernfs_destroy_root(root);
}

/*
 * An activation of the tree while a removal drains a node with the mutex
 * dropped leaves the removal's never-activated nodes alone: made usable,
 * one would never reach the state its drain waits for.
 */
struct {
	struct kernfs_node *top;
	struct completion done;
} activating;

int remove_top_thread(void *)
{
	kernfs_remove(activating.top);
	complete(&activating.done);
	return 0;
}

void activate_during_removal(struct ktest *t)
{
	struct kernfs_root *root = kernfs_create_root(nullptr, KERNFS_ROOT_CREATE_DEACTIVATED, nullptr);
	KTEST_ASSERT(t, !IS_ERR(root));
	struct kernfs_node *top = kernfs_create_dir(root->kn, "t", 0755, nullptr);
	KTEST_ASSERT(t, !IS_ERR(top));
	/* The busy file comes first in the removal's order, the new directory after it. */
	const char *first = "f", *second = "c";
	// Siblings are kept in hash order, so the names are swapped if needed to give the busy file
	// the lower hash and with it the place before the directory.
	if (kernfs_name_hash(first, nullptr) > kernfs_name_hash(second, nullptr)) {
		first = "c";
		second = "f";
	}
	struct kernfs_node *f = kernfs_create_file(top, first, 0444, 0, &plain_ops, nullptr);
	KTEST_ASSERT(t, !IS_ERR(f));
	// Comes before c is created: f becomes active, while c, made afterwards in this deactivated
	// hierarchy, stays never activated.
	kernfs_activate(root->kn);
	struct kernfs_node *c = kernfs_create_dir(top, second, 0755, nullptr);
	KTEST_ASSERT(t, !IS_ERR(c));

	KTEST_ASSERT(t, kernfs_get_active(f));
	activating.top = top;
	init_completion(&activating.done);
	struct task_struct *k = kthread_run(remove_top_thread, nullptr, "kt_rmtop");
	if (IS_ERR(k))
		kernfs_put_active(f);
	KTEST_ASSERT(t, !IS_ERR(k));
	// Once f is negative, the removal has marked the subtree and is heading for the drain of f.
	while (atomic_read(&f->active) >= 0)
		msleep(1);
	/* Runs once the removal has dropped the mutex to drain f. */
	kernfs_activate(root->kn);
	bool usable = kernfs_get_active(c);
	KTEST_EXPECT(t, !usable);
	if (usable)
		kernfs_put_active(c);
	// Ends the wait for f, after which the removal moves on to c.
	kernfs_put_active(f);
	// The wait is bounded, so a removal that hangs on c becomes a failed check after two seconds
	// and does not stop the whole suite.
	bool finished = wait_for_completion_timeout(&activating.done, msecs_to_jiffies(2000)) != 0;
	KTEST_EXPECT(t, finished);
	/* A removal stuck for good keeps the hierarchy. */
	if (finished)
		kernfs_destroy_root(root);
}

/* ---- Links, listing, attributes ---- */

void symlink_targets(struct ktest *t)
{
	mounted m;
	KTEST_ASSERT(t, m.ok);
	struct kernfs_node *a = kernfs_create_dir(m.top(), "A", 0755, nullptr);
	struct kernfs_node *b = kernfs_create_dir(a, "B", 0755, nullptr);
	struct kernfs_node *c = kernfs_create_dir(a, "C", 0755, nullptr);
	struct kernfs_node *d = kernfs_create_file(c, "D", 0444, 0, &plain_ops, nullptr);
	KTEST_ASSERT(t, !IS_ERR(a) && !IS_ERR(b) && !IS_ERR(c) && !IS_ERR(d));
	struct kernfs_node *root = m.top();

	const struct {
		const char *name;
		struct kernfs_node **dir, **target;
		const char *path;
		long err;
		const char *want;
	} cases[] = {
		{ "sibling directory", &b, &d, TOP "/A/B/l", 0, "../C/D" },
		{ "below", &a, &d, TOP "/A/l", 0, "C/D" },
		/* Up to the common ancestor and down again: a link that works. */
		{ "own parent", &b, &b, TOP "/A/B/p", 0, "../B" },
		{ "up two levels", &c, &a, TOP "/A/C/r", 0, "../../A" },
		{ "the root node", &c, &root, TOP "/A/C/top", -EINVAL, nullptr },
	};
	for (const auto &cs : cases) {
		// The link's name is what follows the last slash: "l" for "/kernfs_kt/A/B/l".
		const char *name = strrchr(cs.path, '/') + 1;
		// Creation succeeds even for the root as target; that row is refused only when the link is
		// read. For the first row the text climbs from B to the common ancestor A with "../" and
		// then descends to "C/D".
		struct kernfs_node *l = kernfs_create_link(*cs.dir, name, *cs.target);
		KTEST_ASSERT(t, !IS_ERR(l));
		KTEST_CASE_EQ(t, cs.name, l->mode, S_IFLNK | 0777);
		struct path p;
		// Flags 0 stop at the link itself, so its own inode can be asked for the text.
		KTEST_ASSERT(t, kern_path(cs.path, 0, &p) == 0);
		struct inode *inode = d_inode(p.dentry);
		DEFINE_DELAYED_CALL(done);
		const char *text = inode->i_op->get_link(p.dentry, inode, &done);
		KTEST_CASE_EQ(t, cs.name, IS_ERR(text) ? PTR_ERR(text) : 0, cs.err);
		if (!IS_ERR(text) && cs.want && strcmp(text, cs.want))
			ktest_fail(t, __FILE__, __LINE__, "%s: \"%s\" vs \"%s\"", cs.name, text, cs.want);
		// Releases whatever get_link set up to hold the text, so it has to follow the comparison
		// above.
		do_delayed_call(&done);
		path_put(&p);
	}
	/* Through the path walk: the link leads to the target. */
	struct path p;
	// LK_FOLLOW makes the walk step through the link, so the inode found is that of D, not of the
	// link.
	KTEST_ASSERT(t, kern_path(TOP "/A/B/l", LK_FOLLOW, &p) == 0);
	KTEST_EXPECT_EQ(t, d_inode(p.dentry)->i_ino, d->ino);
	path_put(&p);
}

struct list_ctx {
	struct dir_context ctx;
	int per_call;	/* entries to take before saying "full" */
	int taken;
	// Runs on across calls and indexes the names, whereas "taken" is reset by the test before a
	// call.
	int count;
	char names[16][16];
	loff_t last_pos;
};

int list_actor(struct dir_context *ctx, const char *name, int len, loff_t off, u64 ino,
	       unsigned int type)
{
	struct list_ctx *l = container_of(ctx, struct list_ctx, ctx);
	// A non-zero return ends this call without consuming the entry, so the listing offers the same
	// one again next time. The second test keeps the 16-slot array from overflowing.
	if (l->taken == l->per_call || l->count == 16)
		return -EINVAL;
	l->taken++;
	memcpy(l->names[l->count], name, len < 15 ? len : 15);
	// The name comes with a length and is not assumed to be terminated. Longer ones are cut to 15
	// characters.
	l->names[l->count][len < 15 ? len : 15] = '\0';
	l->count++;
	return 0;
}

void readdir_while_changing(struct ktest *t)
{
	mounted m;
	KTEST_ASSERT(t, m.ok);
	static const char *const names[] = { "n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7" };
	for (const char *n : names)
		KTEST_ASSERT(t, !IS_ERR(kernfs_create_file(m.top(), n, 0444, 0, &plain_ops, nullptr)));
	struct kernfs_node *gone = kernfs_create_dir(m.top(), "gone", 0755, nullptr);
	KTEST_ASSERT(t, !IS_ERR(gone));

	struct file *dir = open_at(TOP, O_RDONLY | O_DIRECTORY);
	KTEST_ASSERT(t, !IS_ERR(dir));
	struct list_ctx l = {};
	l.ctx.actor = list_actor;
	l.per_call = 1;
	/* One entry per call; remove and add entries between calls. */
	for (int call = 0; call < 30; call++) {
		l.taken = 0;
		// The place in the listing is kept in the open file between calls, so this call resumes
		// after the entry taken last, even if the tree has changed meanwhile.
		KTEST_ASSERT(t, iterate_dir(dir, &l.ctx) == 0);
		// By now five entries are out: ".", ".." and three in hash order. Whether "gone" or "n3"
		// was among them depends on the hashes, so the checks below demand neither, and "late" may
		// or may not appear.
		if (call == 4) {
			kernfs_remove(gone);
			kernfs_remove_by_name(m.top(), "n3");
			kernfs_create_file(m.top(), "late", 0444, 0, &plain_ops, nullptr);
		}
		// A call that takes nothing has reached the end. Two dot entries, nine original nodes and
		// "late" make at most 12, so 30 calls are plenty.
		if (l.taken == 0)
			break;
	}
	KTEST_EXPECT_STREQ(t, l.names[0], ".");
	KTEST_EXPECT_STREQ(t, l.names[1], "..");
	// One above the highest possible name hash, 0x7ffffffe, so the end position can never be
	// mistaken for an entry.
	KTEST_EXPECT_EQ(t, dir->f_pos, 0x7fffffff);
	for (int i = 0; i < l.count; i++)
		for (int j = i + 1; j < l.count; j++)
			if (!strcmp(l.names[i], l.names[j]))
				ktest_fail(t, __FILE__, __LINE__, "\"%s\" listed twice", l.names[i]);
	/* Every name that stayed from start to end is listed. */
	for (const char *n : names) {
		bool seen = false;
		for (int i = 0; i < l.count; i++)
			seen |= !strcmp(l.names[i], n);
		if (!seen && strcmp(n, "n3"))
			ktest_fail(t, __FILE__, __LINE__, "\"%s\" not listed", n);
	}
	filp_close(dir, nullptr);
}

/* A listing whose reader removes each entry as it takes it. */
struct removing_ctx {
	struct list_ctx l;
	struct kernfs_node *parent;
};

int removing_actor(struct dir_context *ctx, const char *name, int len, loff_t off, u64 ino,
		   unsigned int type)
{
	struct removing_ctx *r = container_of(ctx, struct removing_ctx, l.ctx);
	int ret = list_actor(ctx, name, len, off, ino, type);
	// Removes only an entry that list_actor accepted, and leaves "." and ".." alone. The name is
	// taken from the stored copy, which is terminated.
	if (!ret && name[0] != '.')
		kernfs_remove_by_name(r->parent, r->l.names[r->l.count - 1]);
	return ret;
}

/*
 * The entry just returned removed while the listing goes on (the mutex is
 * dropped for each entry): the one after it is still listed.
 */
void readdir_past_removed_entry(struct ktest *t)
{
	mounted m;
	KTEST_ASSERT(t, m.ok);
	static const char *const names[] = { "r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7" };
	for (const char *n : names)
		KTEST_ASSERT(t, !IS_ERR(kernfs_create_file(m.top(), n, 0444, 0, &plain_ops, nullptr)));

	struct file *dir = open_at(TOP, O_RDONLY | O_DIRECTORY);
	KTEST_ASSERT(t, !IS_ERR(dir));
	struct removing_ctx r = {};
	r.l.ctx.actor = removing_actor;
	// Room for all ten entries, so a single iterate_dir() call covers the directory and the
	// removals happen in the middle of it.
	r.l.per_call = 16;
	r.parent = m.top();
	KTEST_ASSERT(t, iterate_dir(dir, &r.l.ctx) == 0);
	filp_close(dir, nullptr);
	/* ".", "..", then every file once, each removed as it came. */
	KTEST_EXPECT_EQ(t, r.l.count, 10);
	for (const char *n : names) {
		int seen = 0;
		for (int i = 0; i < r.l.count; i++)
			seen += !strcmp(r.l.names[i], n);
		if (seen != 1)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\" listed %d times", n, seen);
		// Each file must be gone from the tree as well as listed once, which shows that the
		// removals inside the callback really took place.
		struct kernfs_node *left = kernfs_find_and_get(m.top(), n);
		KTEST_EXPECT(t, !left);
		kernfs_put(left);
	}
}

void attributes_kept(struct ktest *t)
{
	{
		mounted m;
		KTEST_ASSERT(t, m.ok);
		KTEST_ASSERT(t, !IS_ERR(kernfs_create_file(m.top(), "f", 0444, 0, &plain_ops, nullptr)));
		struct path p;
		KTEST_ASSERT(t, kern_path(TOP "/f", 0, &p) == 0);
		KTEST_EXPECT_EQ(t, chmod_common(&p, 0600), 0);
		KTEST_EXPECT_EQ(t, chown_common(&p, 1000, 1001), 0);
		KTEST_EXPECT_EQ(t, vfs_setxattr(p.dentry, "trusted.kt", "val", 3, 0), 0);
		/* The capability rules alone have no label to keep. */
		KTEST_EXPECT_EQ(t, vfs_setxattr(p.dentry, "security.kt", "x", 1, 0), -EOPNOTSUPP);
		KTEST_EXPECT_EQ(t, vfs_setxattr(p.dentry, "user.kt", "x", 1, 0), -EOPNOTSUPP);
		path_put(&p);

		/* Unmount: the inode goes, the node keeps the attributes. */
		KTEST_EXPECT_EQ(t, umnt(TOP), 0);
		settle();
		// No super block of this hierarchy is left, so the values read after the next mount can
		// only come from the node.
		KTEST_EXPECT(t, !kernfs_pin_sb(kt_root, nullptr));
		// Mounts the same kt_root again. m.ok is still true, so the destructor unmounts this
		// second mount.
		KTEST_ASSERT(t, mnt(TOP) == 0);
		KTEST_EXPECT(t, kt_new_sb);

		KTEST_ASSERT(t, kern_path(TOP "/f", 0, &p) == 0);
		struct kstat st;
		KTEST_EXPECT_EQ(t, vfs_getattr(&p, &st), 0);
		KTEST_EXPECT_EQ(t, st.mode, S_IFREG | 0600);
		KTEST_EXPECT_EQ(t, st.uid.val, 1000);
		KTEST_EXPECT_EQ(t, st.gid.val, 1001);
		char v[8] = {};
		// The result is the length, 3, without a terminator; the zeroed array supplies it for the
		// string comparison.
		KTEST_EXPECT_EQ(t, vfs_getxattr(p.dentry, "trusted.kt", v, sizeof(v)), 3);
		KTEST_EXPECT_STREQ(t, v, "val");
		char list[64] = {};
		KTEST_EXPECT(t, vfs_listxattr(p.dentry, list, sizeof(list)) > 0);
		KTEST_EXPECT_STREQ(t, list, "trusted.kt");
		path_put(&p);
	}
}

/* ---- Poll and notification ---- */

struct poll_probe {
	poll_table pt;
	wait_queue_t wait;
	wait_queue_head_t *head;
	atomic_t woken;
};

// Stands in for a sleeping task: it counts the wake-ups of the queue and wakes nobody.
int probe_wake(wait_queue_t *wait, unsigned int mode, int flags, void *key)
{
	struct poll_probe *pp = container_of(wait, struct poll_probe, wait);
	atomic_inc(&pp->woken);
	return 0;
}

// Called from within poll with the file's wait queue. The queue is remembered so that the test can
// take its entry off again before pp leaves the stack.
void probe_queue(struct file *file, wait_queue_head_t *head, poll_table *pt)
{
	struct poll_probe *pp = container_of(pt, struct poll_probe, pt);
	pp->head = head;
	init_waitqueue_func_entry(&pp->wait, probe_wake);
	add_wait_queue(head, &pp->wait);
}

void poll_and_notify(struct ktest *t)
{
	mounted m;
	KTEST_ASSERT(t, m.ok);
	struct kernfs_node *kn = kernfs_create_file(m.top(), "ev", 0444, 0, &seq_ops_rw, nullptr);
	KTEST_ASSERT(t, !IS_ERR(kn));
	struct file *f = open_at(TOP "/ev", O_RDONLY);
	KTEST_ASSERT(t, !IS_ERR(f));

	struct poll_probe pp = {};
	init_poll_funcptr(&pp.pt, probe_queue);
	/* Before the first read: error and priority. */
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, &pp.pt), 0x14f);
	KTEST_ASSERT(t, pp.head);
	char buf[16];
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, kread(f, buf, sizeof(buf), &pos), 6);
	// Polled without a table, so no second queue entry is made. The difference from the earlier
	// 0x14f is 0x0a, the error and priority bits; reading the file has cleared them.
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x145);

	/* Two notifications before the work runs: one event, one wake-up. */
	int before = atomic_read(&kn->attr.open->event);
	preempt_disable();	/* the work item queued here cannot run in between */
	kernfs_notify(kn);
	kernfs_notify(kn);
	preempt_enable();
	// Waits for the queued work, without which the event count and the wake-ups below might be
	// read too early.
	flush_workqueue(system_wq);
	KTEST_EXPECT_EQ(t, atomic_read(&kn->attr.open->event), before + 1);
	KTEST_EXPECT_EQ(t, atomic_read(&pp.woken), 1);
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x14f);
	/* Seek to the start and read again: quiet until the next notification. */
	pos = 0;
	KTEST_EXPECT_EQ(t, kread(f, buf, sizeof(buf), &pos), 6);
	KTEST_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x145);
	remove_wait_queue(pp.head, &pp.wait);
	filp_close(f, nullptr);
}

/* The modify events of a notification: one on the file, one on its directory naming it. */
void notify_modify_events(struct ktest *t)
{
	mounted m;
	KTEST_ASSERT(t, m.ok);
	struct kernfs_node *kn = kernfs_create_file(m.top(), "ev", 0444, 0, &seq_ops_rw, nullptr);
	KTEST_ASSERT(t, !IS_ERR(kn));
	struct file *f = open_at(TOP "/ev", O_RDONLY);	/* keeps the inode in the super block */
	KTEST_ASSERT(t, !IS_ERR(f));

	KernelAccess ka;
	// Non-blocking, so that a missing event makes the read return with an error and the counts
	// below fail, where a blocking read would hang.
	long fd = sys_inotify_init1(IN_NONBLOCK);
	KTEST_ASSERT(t, fd >= 0);
	long wd_file = sys_inotify_add_watch((int)fd, TOP "/ev", IN_MODIFY);
	long wd_dir = sys_inotify_add_watch((int)fd, TOP, IN_MODIFY);
	KTEST_EXPECT(t, wd_file >= 0 && wd_dir >= 0);

	// As in poll_and_notify, both notifications are made before the work item can run on this
	// processor, so they must merge into one event per watch.
	preempt_disable();
	kernfs_notify(kn);
	kernfs_notify(kn);
	preempt_enable();
	flush_workqueue(system_wq);

	char buf[256];
	long n = sys_read((unsigned int)fd, buf, sizeof(buf));
	int on_file = 0, on_dir = 0;
	// Records vary in length. A negative n, an error from the read, skips the loop and leaves both
	// counts at 0.
	for (long off = 0; off + (long)sizeof(struct inotify_event) <= n;) {
		const struct inotify_event *ev = (const struct inotify_event *)(buf + off);
		KTEST_EXPECT(t, ev->mask & IN_MODIFY);
		if (ev->wd == wd_file) {
			on_file++;
		} else if (ev->wd == wd_dir) {
			on_dir++;
			KTEST_EXPECT(t, ev->len && !strcmp(ev->name, "ev"));
		}
		// The next record starts after the fixed header and the ev->len bytes of name, which is 0
		// when an event carries no name.
		off += (long)sizeof(*ev) + ev->len;
	}
	KTEST_EXPECT_EQ(t, on_file, 1);
	KTEST_EXPECT_EQ(t, on_dir, 1);
	sys_close((unsigned int)fd);
	filp_close(f, nullptr);
}

/* ---- Open checks and mappings ---- */

void open_checks(struct ktest *t)
{
	// This flag makes open compare the requested access with the mode bits and the callbacks.
	// Without it "/wo" in vfs_read_write_ops could be opened for reading too.
	mounted m(nullptr, KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK);
	KTEST_ASSERT(t, m.ok);
	const struct kernfs_ops read_only = { .read = read_digits };
	KTEST_ASSERT(t, !IS_ERR(kernfs_create_file(m.top(), "ro_cb", 0644, 0, &read_only, nullptr)));
	KTEST_ASSERT(t, !IS_ERR(kernfs_create_file(m.top(), "ro_mode", 0444, 0, &plain_ops, nullptr)));
	KTEST_ASSERT(t, !IS_ERR(kernfs_create_file(m.top(), "wo_cb", 0644, 0, &write_only_ops, nullptr)));
	KTEST_ASSERT(t, !IS_ERR(kernfs_create_file(m.top(), "rw", 0644, 0, &plain_ops, nullptr)));

	static const struct {
		const char *path;
		int flags;
		long err;
	} cases[] = {
		{ TOP "/ro_cb", O_RDONLY, 0 },
		{ TOP "/ro_cb", O_WRONLY, -EACCES },	/* no write callback */
		{ TOP "/ro_mode", O_RDONLY, 0 },
		{ TOP "/ro_mode", O_WRONLY, -EACCES },	/* no write bit, even for root */
		{ TOP "/wo_cb", O_WRONLY, 0 },
		{ TOP "/wo_cb", O_RDWR, -EACCES },	/* nothing to read with */
		{ TOP "/rw", O_RDWR, 0 },
	};
	for (const auto &c : cases) {
		struct file *f = open_at(c.path, c.flags);
		KTEST_CASE_EQ(t, c.path, IS_ERR(f) ? PTR_ERR(f) : 0, c.err);
		if (!IS_ERR(f)) {
			/* Positioned writes work on files open for writing. */
			if (c.flags != O_RDONLY)
				KTEST_CASE_EQ(t, c.path, !!(f->f_mode & FM_PWRITE), true);
			filp_close(f, nullptr);
		}
	}

	/* An inode that outlived its node cannot be opened. */
	struct path p;
	KTEST_ASSERT(t, kern_path(TOP "/rw", 0, &p) == 0);
	kernfs_remove_by_name(m.top(), "rw");
	// Opens through the path already held, so no new lookup can reject the name first; the refusal
	// must come from the open itself.
	struct file *f = dentry_open(&p, O_RDONLY, current_cred());
	KTEST_EXPECT_EQ(t, IS_ERR(f) ? PTR_ERR(f) : 0, -ENODEV);
	if (!IS_ERR(f))
		filp_close(f, nullptr);
	path_put(&p);
}

/* The mapping callbacks the suite's mmap installs, and what reached them. */
int mapped_faults;

int kt_vma_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	mapped_faults++;
	return 0;
}

void kt_vma_close(struct vm_area_struct *vma) {}

const struct vm_operations_struct kt_vm_ops = { .fault = kt_vma_fault };
// The same fault callback as kt_vm_ops but at another address, which is enough to count as a
// different table.
const struct vm_operations_struct kt_vm_ops_other = { .fault = kt_vma_fault };
const struct vm_operations_struct kt_vm_ops_close = { .close = kt_vma_close };
// Chosen by the test before it calls mmap on a file; kt_mmap installs whatever it finds here.
const struct vm_operations_struct *kt_next_vm_ops;

int kt_mmap(struct kernfs_open_file *of, struct vm_area_struct *vma)
{
	vma->vm_ops = kt_next_vm_ops;
	return 0;
}

const struct kernfs_ops mmap_ops = { .read = read_digits, .mmap = kt_mmap };

/*
 * The mmap wrapping on a range record of the suite's own (no address space
 * is touched): forwarding while the node lives, the refusals, and the
 * answers once it is removed.
 */
void mmap_wrapping(struct ktest *t)
{
	mounted m;
	KTEST_ASSERT(t, m.ok);
	struct kernfs_node *kn = kernfs_create_file(m.top(), "bin", 0600, 4096, &mmap_ops, nullptr);
	KTEST_ASSERT(t, !IS_ERR(kn));
	KTEST_ASSERT(t, !IS_ERR(kernfs_create_file(m.top(), "nomap", 0600, 0, &plain_ops, nullptr)));

	struct file *nomap = open_at(TOP "/nomap", O_RDWR);
	KTEST_ASSERT(t, !IS_ERR(nomap));
	struct vm_area_struct vma = {};
	vma.vm_file = nomap;
	// plain_ops has no mmap callback, so the call is refused without touching the range.
	KTEST_EXPECT_EQ(t, nomap->f_op->mmap(nomap, &vma), -ENODEV);
	filp_close(nomap, nullptr);

	struct file *f = open_at(TOP "/bin", O_RDWR);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct vm_area_struct a = {}, b = {}, c = {};
	struct vm_fault vmf = {};
	a.vm_file = b.vm_file = c.vm_file = f;

	kt_next_vm_ops = &kt_vm_ops;
	KTEST_EXPECT_EQ(t, f->f_op->mmap(f, &a), 0);
	// The range must end up with a table other than the one kt_mmap installed: kernfs puts its own
	// in front, so that calls can be stopped once the node is gone.
	KTEST_ASSERT(t, a.vm_ops && a.vm_ops != &kt_vm_ops);
	mapped_faults = 0;
	KTEST_EXPECT_EQ(t, a.vm_ops->fault(&a, &vmf), 0);
	KTEST_EXPECT_EQ(t, mapped_faults, 1);
	/* No access callback to forward to. */
	KTEST_EXPECT_EQ(t, a.vm_ops->access(&a, 0, nullptr, 0, 0), -EINVAL);

	kt_next_vm_ops = &kt_vm_ops_other;
	// f is already tied to kt_vm_ops by the first mapping, and one open file cannot forward to two
	// tables.
	KTEST_EXPECT_EQ(t, f->f_op->mmap(f, &b), -EINVAL);
	kt_next_vm_ops = &kt_vm_ops_close;
	// A fresh open file has no table yet, so the refusal that follows is due to the close callback
	// alone.
	struct file *g = open_at(TOP "/bin", O_RDWR);
	KTEST_ASSERT(t, !IS_ERR(g));
	c.vm_file = g;
	KTEST_EXPECT_EQ(t, g->f_op->mmap(g, &c), -EINVAL);
	filp_close(g, nullptr);

	// The range a still has the wrapping table afterwards. Its calls now answer by themselves: the
	// fault reports a bus error, and mapped_faults stays at 1 because nothing is forwarded.
	kernfs_remove(kn);
	KTEST_EXPECT_EQ(t, a.vm_ops->fault(&a, &vmf), VM_FAULT_SIGBUS);
	KTEST_EXPECT_EQ(t, a.vm_ops->page_mkwrite(&a, &vmf), VM_FAULT_SIGBUS);
	KTEST_EXPECT_EQ(t, a.vm_ops->set_policy(&a, nullptr), -EINVAL);
	KTEST_EXPECT(t, a.vm_ops->get_policy(&a, 0) == a.vm_policy);
	KTEST_EXPECT_EQ(t, mapped_faults, 1);
	KTEST_EXPECT_EQ(t, f->f_op->mmap(f, &b), -ENODEV);
	filp_close(f, nullptr);
}

/* ---- Mounts and directory calls ---- */

int kt_mkdir(struct kernfs_node *parent, const char *name, umode_t mode)
{
	// Creates the node only; it turns an error pointer into the plain negative number that the
	// directory call returns to its caller.
	struct kernfs_node *kn = kernfs_create_dir(parent, name, mode, nullptr);
	return IS_ERR(kn) ? (int)PTR_ERR(kn) : 0;
}

/* Removing a directory from inside its own callback: the active reference is set aside. */
int kt_rmdir(struct kernfs_node *kn)
{
	kernfs_break_active_protection(kn);
	kernfs_remove(kn);
	kernfs_unbreak_active_protection(kn);
	return 0;
}

int kt_rename(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name)
{
	return kernfs_rename(kn, new_parent, new_name);
}

// Used by handing its address to the mounted constructor. A hierarchy made without such a table
// refuses the same calls with -EPERM.
struct kernfs_syscall_ops kt_scops = { .mkdir = kt_mkdir, .rmdir = kt_rmdir, .rename = kt_rename };

void mounts_and_tags(struct ktest *t)
{
	// Declared before m, so the tags outlive the hierarchy whose nodes and super blocks refer to
	// them.
	int tag_a = 0, tag_b = 0;
	mounted m(nullptr, 0, &tag_a);
	KTEST_ASSERT(t, m.ok);
	KTEST_ASSERT(t, !IS_ERR(kernfs_create_dir_ns(m.top(), "x", 0755, nullptr, &tag_a)));
	KTEST_ASSERT(t, !IS_ERR(kernfs_create_dir_ns(m.top(), "only_b", 0755, nullptr, &tag_b)));

	/* The same tag again: the same super block. */
	KTEST_ASSERT(t, mnt(TOP "2") == 0);
	KTEST_EXPECT(t, !kt_new_sb);
	struct path p1, p2;
	KTEST_ASSERT(t, kern_path(TOP, 0, &p1) == 0 && kern_path(TOP "2", 0, &p2) == 0);
	KTEST_EXPECT(t, p1.dentry->d_sb == p2.dentry->d_sb);
	KTEST_EXPECT(t, kernfs_super_ns(p1.dentry->d_sb) == &tag_a);
	// Success brings a hold on the super block, given back by deactivate_super() below; if it were
	// kept, the super block would survive its unmount.
	struct super_block *sb = kernfs_pin_sb(kt_root, &tag_a);
	KTEST_EXPECT(t, sb == p1.dentry->d_sb);
	if (!IS_ERR_OR_NULL(sb))
		deactivate_super(sb);
	path_put(&p1);
	path_put(&p2);
	KTEST_EXPECT(t, exists(TOP "2/x"));
	KTEST_EXPECT(t, !exists(TOP "2/only_b"));
	KTEST_EXPECT_EQ(t, umnt(TOP "2"), 0);

	/* Another tag: another super block that shows only its own children. */
	kt_mount_ns = &tag_b;
	KTEST_ASSERT(t, mnt(TOP "2") == 0);
	KTEST_EXPECT(t, kt_new_sb);
	KTEST_EXPECT(t, !exists(TOP "2/x"));
	KTEST_EXPECT(t, exists(TOP "2/only_b"));
	KTEST_EXPECT_EQ(t, umnt(TOP "2"), 0);
	// The super block of tag_b has to be gone before the next check; while it lived,
	// kernfs_pin_sb() would find it.
	settle();
	KTEST_EXPECT(t, !kernfs_pin_sb(kt_root, &tag_b));
	/* The node found through a super block's dentries. */
	KTEST_ASSERT(t, kern_path(TOP, 0, &p1) == 0);
	struct kernfs_node *x = kernfs_find_and_get_ns(m.top(), "x", &tag_a);
	// Finds the dentry of a node within one given super block and returns it with a reference,
	// which dput() drops.
	struct dentry *dx = kernfs_node_dentry(x, p1.dentry->d_sb);
	KTEST_EXPECT(t, !IS_ERR(dx) && dx->d_fsdata == x);
	if (!IS_ERR(dx))
		dput(dx);
	kernfs_put(x);

	/* Without a show_path of the hierarchy: the path below the root, blanks escaped. */
	struct kernfs_node *sp = kernfs_create_dir_ns(m.top(), "a b", 0755, nullptr, &tag_a);
	KTEST_ASSERT(t, !IS_ERR(sp));
	struct dentry *dsp = kernfs_node_dentry(sp, p1.dentry->d_sb);
	KTEST_ASSERT(t, !IS_ERR(dsp));
	char text[64] = {};
	struct seq_file sf = {};
	sf.buf = text;
	// One less than the array, so the last zero byte remains as the terminator whatever show_path
	// writes.
	sf.size = sizeof(text) - 1;
	KTEST_EXPECT_EQ(t, p1.dentry->d_sb->s_op->show_path(&sf, dsp), 0);
	// The blank in "a b" becomes a backslash and its octal code 040, so the path stays a single
	// field in a blank-separated listing.
	KTEST_EXPECT_STREQ(t, text, "/a\\040b");
	dput(dsp);
	path_put(&p1);
}

long rmdir_at(const char *path)
{
	KernelAccess ka;
	return do_rmdir(AT_FDCWD, path);
}

long rename_at(const char *from, const char *to, unsigned int flags)
{
	KernelAccess ka;
	return do_renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
}

void dir_calls_through_hierarchy(struct ktest *t)
{
	{
		// Kept in its own block so that this hierarchy is unmounted and destroyed before the next
		// one is made: both use kt_root and the mount point TOP.
		mounted m;
		KTEST_ASSERT(t, m.ok);
		KTEST_ASSERT(t, !IS_ERR(kernfs_create_dir(m.top(), "d", 0755, nullptr)));
		/* A hierarchy without the calls refuses them. */
		KTEST_EXPECT_EQ(t, ktest_vfs::make_dir(TOP "/new"), -EPERM);
		KTEST_EXPECT_EQ(t, rmdir_at(TOP "/d"), -EPERM);
		KTEST_EXPECT_EQ(t, rename_at(TOP "/d", TOP "/e", 0), -EPERM);
	}
	mounted m(&kt_scops);
	KTEST_ASSERT(t, m.ok);
	KTEST_EXPECT_EQ(t, ktest_vfs::make_dir(TOP "/new"), 0);
	struct kernfs_node *kn = kernfs_find_and_get(m.top(), "new");
	KTEST_EXPECT(t, kn && kernfs_type(kn) == KERNFS_DIR);
	kernfs_put(kn);
	KTEST_EXPECT(t, exists(TOP "/new"));

	// Rename flags are not supported. The refusal must leave "new" in place, since the next line
	// renames it without flags.
	KTEST_EXPECT_EQ(t, rename_at(TOP "/new", TOP "/renamed", RENAME_NOREPLACE), -EINVAL);
	KTEST_EXPECT_EQ(t, rename_at(TOP "/new", TOP "/renamed", 0), 0);
	KTEST_EXPECT(t, !exists(TOP "/new") && exists(TOP "/renamed"));
	kn = kernfs_find_and_get(m.top(), "renamed");
	KTEST_EXPECT(t, kn != nullptr);
	kernfs_put(kn);

	// Reaches kt_rmdir while the call itself holds the node active; the test would hang here if
	// that reference were not set aside.
	KTEST_EXPECT_EQ(t, rmdir_at(TOP "/renamed"), 0);
	KTEST_EXPECT(t, !exists(TOP "/renamed"));
	KTEST_EXPECT(t, !kernfs_find_and_get(m.top(), "renamed"));
}

} // namespace

// The cases that use "mounted" share kt_root and the mount point TOP, and others share the global
// records above, so they have to run one at a time.
KTEST_SUITE(kernfs,
	    KTEST_CASE(tree_hash_and_order),
	    KTEST_CASE(tree_create_errors),
	    KTEST_CASE(tree_activation_and_paths),
	    KTEST_CASE(tree_rename),
	    KTEST_CASE(vfs_lookup_and_remove),
	    KTEST_CASE(vfs_read_write_ops),
	    KTEST_CASE(vfs_removed_while_open),
	    KTEST_CASE(drain_concurrent_reader),
	    KTEST_CASE(drain_many_readers),
	    KTEST_CASE(remove_self_from_write), KTEST_CASE(remove_by_name_while_parent_goes),
	    KTEST_CASE(lookup_below_file), KTEST_CASE(activate_during_removal),
	    KTEST_CASE(symlink_targets),
	    KTEST_CASE(readdir_while_changing), KTEST_CASE(readdir_past_removed_entry),
	    KTEST_CASE(attributes_kept),
	    KTEST_CASE(poll_and_notify),
	    KTEST_CASE(notify_modify_events),
	    KTEST_CASE(open_checks),
	    KTEST_CASE(mmap_wrapping),
	    KTEST_CASE(mounts_and_tags),
	    KTEST_CASE(dir_calls_through_hierarchy));
