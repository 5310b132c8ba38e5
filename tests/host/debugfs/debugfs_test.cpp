/* The in-memory debugfs: creation, lookup, opening and removal of entries. */
#include <gtest/gtest.h>
#include <string>

#include "host_prefix.h"
#include <varno/types.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/dcache.h>
#include <varno/path.h>
#include "host_unprefix.h"
#include "common/slab_host.h"
#include "seq_file/kfile.h"
#include "debugfs_host.h"
#include "common/mounted_root_host.h"

namespace {

std::string path_of(struct dentry *d)
{
	char buf[128];
	/* The tree's root is mounted as the task's root, where the path ends. */
	struct dentry *top = d;
	// The root is its own parent, which ends the climb.
	while (top->d_parent != top)
		top = top->d_parent;
	MountedRoot mounted(top);
	struct path p = { mounted.mnt(), d };
	// The returned string lies inside buf, so it is copied into a std::string before buf goes out
	// of scope.
	char *s = d_path(&p, buf, sizeof(buf));
	return IS_ERR(s) ? std::string("error") : std::string(s);
}

TEST(DebugfsStandin, TreeOfEntries)
{
	int data = 5;
	struct dentry *dir = debugfs_create_dir("dynamic_debug", nullptr);
	ASSERT_NE(dir, nullptr);
	struct dentry *ctl = debugfs_create_file("control", 0644, dir, &data, &debugfs_test_fops);
	ASSERT_NE(ctl, nullptr);

	// A null parent stands for the root of the tree, in lookups as in creation.
	const struct {
		struct dentry *parent;
		const char *name;
		struct dentry *want;
	} lookups[] = {
		{ nullptr, "dynamic_debug", dir },
		{ dir, "control", ctl },
		{ nullptr, "control", nullptr }, /* only under its own parent */
		{ dir, "nosuch", nullptr },
	};
	for (const auto &l : lookups)
		EXPECT_EQ(debugfs_standin_lookup(l.parent, l.name), l.want) << l.name;

	EXPECT_EQ(path_of(ctl), "/dynamic_debug/control");
	// Creation took no mode for the directory: the result is the directory type 040000 plus 0755.
	EXPECT_EQ(debugfs_test_mode(dir), 040755u);
	// The caller gave only 0644; the regular-file type 0100000 is added to it.
	EXPECT_EQ(debugfs_test_mode(ctl), 0100644u);

	/* A name is taken once per parent; an error-pointer parent comes back as it is. */
	EXPECT_EQ(debugfs_create_file("control", 0444, dir, nullptr, &debugfs_test_fops), nullptr);
	// This second "control" sits at the root, so it does not clash with the one in dir. It lives
	// until it is looked up and removed near the end.
	EXPECT_NE(debugfs_create_file("control", 0444, nullptr, nullptr, &debugfs_test_fops), nullptr);
	struct dentry *err = (struct dentry *)ERR_PTR(-ENOMEM);
	EXPECT_EQ(debugfs_create_dir("x", err), err);

	/* The entry's operations see the data given at creation. */
	KFile f;
	// The counters are globals shared by the whole program, so they start from zero here.
	debugfs_test_opens = debugfs_test_releases = 0;
	EXPECT_EQ(debugfs_standin_open(ctl, f.f()), 0);
	EXPECT_EQ(f.priv(), &data);
	EXPECT_EQ(debugfs_test_opens, 1);
	EXPECT_EQ(debugfs_standin_release(f.f()), 0);
	EXPECT_EQ(debugfs_test_releases, 1);
	EXPECT_EQ(debugfs_standin_open(dir, f.f()), -ENOENT);

	/* A directory with entries stays; removing its contents first lets it go. */
	debugfs_remove(dir);
	// ctl is still inside, so the plain removal left dir in place and the lookup finds the same
	// pointer.
	EXPECT_EQ(debugfs_standin_lookup(nullptr, "dynamic_debug"), dir);
	debugfs_remove(ctl);
	debugfs_remove(dir);
	EXPECT_EQ(debugfs_standin_lookup(nullptr, "dynamic_debug"), nullptr);
	// No variable holds the root-level "control", so it is found by name; left behind, it would
	// spoil the live-object count below.
	debugfs_remove(debugfs_standin_lookup(nullptr, "control"));
	debugfs_remove(nullptr);
	debugfs_remove(err);
	// Zero also shows that the refused creations, the duplicate name and the error parent, kept no
	// memory.
	EXPECT_EQ(slab_host_live_objects(), 0);
}

TEST(DebugfsStandin, RecursiveRemovalTakesOnlyTheSubtree)
{
	struct dentry *a = debugfs_create_dir("a", nullptr);
	struct dentry *b = debugfs_create_dir("b", a);
	struct dentry *c = debugfs_create_dir("c", b);
	ASSERT_TRUE(a && b && c);
	ASSERT_TRUE(debugfs_create_file("f1", 0444, c, nullptr, &debugfs_test_fops));
	ASSERT_TRUE(debugfs_create_file("f2", 0444, b, nullptr, &debugfs_test_fops));
	struct dentry *sib = debugfs_create_file("sib", 0444, a, nullptr, &debugfs_test_fops);
	struct dentry *other = debugfs_create_dir("b", nullptr); /* same name, elsewhere */
	ASSERT_TRUE(sib && other);

	// Takes b with c, f1 and f2, two levels deep, while a, sib and the root-level b must stay.
	debugfs_remove_recursive(b);
	EXPECT_EQ(debugfs_standin_lookup(a, "b"), nullptr);
	EXPECT_EQ(debugfs_standin_lookup(a, "sib"), sib);
	EXPECT_EQ(debugfs_standin_lookup(nullptr, "b"), other);
	EXPECT_EQ(path_of(sib), "/a/sib");

	// a still holds sib, so a plain debugfs_remove would leave it there.
	debugfs_remove_recursive(a);
	debugfs_remove_recursive(other);
	EXPECT_EQ(debugfs_standin_lookup(nullptr, "a"), nullptr);
	EXPECT_EQ(slab_host_live_objects(), 0);
}

TEST(DebugfsStandin, CreationFailsCleanlyWithoutMemory)
{
	// With n = 0 the first allocation fails; with n = 1 the first succeeds and the second fails,
	// so what was already allocated has to be given back.
	for (long n : { 0L, 1L }) {
		SlabHostFailAfter fail(n);
		EXPECT_EQ(debugfs_create_dir("nomem", nullptr), nullptr) << n;
	}
	EXPECT_EQ(debugfs_standin_lookup(nullptr, "nomem"), nullptr);
	EXPECT_EQ(slab_host_live_objects(), 0);
}

} // namespace
