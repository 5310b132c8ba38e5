/*
 * securityfs entries: the modes files and directories get, a second
 * creation of a name, and removal of files and then their directory.
 */
#include <varno/ktest.h>
#include <varno/security.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/libfs.h>

namespace {

// Only its address matters: it goes in as the data of new files and is looked for again in
// i_private.
int marker;

// Holds no operations, since the cases only compare its address with i_fop and never open a file.
constinit const struct file_operations probe_fops = {};

void modes_of_new_entries(struct ktest *t)
{
	struct dentry *dir = securityfs_create_dir("ktest_modes", nullptr);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(dir));
	struct inode *dir_inode = d_inode(dir);
	KTEST_EXPECT_EQ(t, dir_inode->i_mode, (umode_t)(S_IFDIR | 0755));
	// An empty directory has two links, its name in the parent and its own ".".
	KTEST_EXPECT_EQ(t, dir_inode->i_nlink, 2u);

	// Only the low 07777 bits of mode reach the inode, and the type is always regular: S_IFLNK |
	// 0600 is 0120600 and becomes 0100600, while 04755 keeps its 04000.
	static const struct {
		const char *name;
		umode_t mode;
		umode_t want;
	} cases[] = {
		{ "plain", 0644, S_IFREG | 0644 },
		{ "regular bit given", S_IFREG | 0644, S_IFREG | 0644 },
		{ "set-id bits kept", 04755, S_IFREG | 04755 },
		{ "other type bits dropped", S_IFLNK | 0600, S_IFREG | 0600 },
	};
	struct dentry *made[ARRAY_SIZE(cases)] = {};
	for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
		made[i] = securityfs_create_file(cases[i].name, cases[i].mode, dir, &marker, &probe_fops);
		KTEST_ASSERT(t, !IS_ERR_OR_NULL(made[i]));
		struct inode *inode = d_inode(made[i]);
		KTEST_EXPECT_EQ(t, inode->i_mode, cases[i].want);
		KTEST_EXPECT(t, inode->i_private == &marker);
		KTEST_EXPECT(t, inode->i_fop == &probe_fops);
	}
	// The files go before dir, which is still their parent.
	for (struct dentry *d : made)
		securityfs_remove(d);
	securityfs_remove(dir);
}

void a_name_exists_once(struct ktest *t)
{
	struct dentry *dir = securityfs_create_dir("ktest_twice", nullptr);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(dir));
	struct inode *parent = d_inode(dir);

	struct dentry *first = securityfs_create_file("f", 0600, dir, &marker, &probe_fops);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(first));
	struct inode *first_inode = d_inode(first);
	// Asks for 0644 where the first has 0600, so a call that altered the existing inode would show
	// in the mode check below.
	struct dentry *second = securityfs_create_file("f", 0644, dir, nullptr, &probe_fops);
	// The failure comes back as an error pointer, so second needs no removal.
	KTEST_EXPECT_EQ(t, PTR_ERR(second), (long)-EEXIST);
	/* The first entry is untouched. */
	KTEST_EXPECT(t, d_inode(first) == first_inode);
	KTEST_EXPECT_EQ(t, first_inode->i_mode, (umode_t)(S_IFREG | 0600));

	/* A subdirectory counts in its parent's links until it goes. */
	struct dentry *sub = securityfs_create_dir("sub", dir);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(sub));
	// Two links of its own plus the ".." of sub.
	KTEST_EXPECT_EQ(t, parent->i_nlink, 3u);
	securityfs_remove(sub);
	KTEST_EXPECT_EQ(t, parent->i_nlink, 2u);

	securityfs_remove(first);
	/* Gone: the name can be made again. */
	struct dentry *again = securityfs_create_file("f", 0600, dir, nullptr, &probe_fops);
	KTEST_EXPECT(t, !IS_ERR_OR_NULL(again));
	securityfs_remove(again);
	securityfs_remove(dir);
	/* Nothing to remove is no error. */
	securityfs_remove(nullptr);
	// An error pointer is ignored like null, so a failed creation's result can be passed here
	// unchecked.
	securityfs_remove(static_cast<struct dentry *>(ERR_PTR(-ENOMEM)));
}

} // namespace

KTEST_SUITE(securityfs, KTEST_CASE(modes_of_new_entries), KTEST_CASE(a_name_exists_once));
