/*
 * File handles in the running kernel, on a small file system of the suite's
 * own whose tree lives in a table (as a disk file system's would live on
 * disk): its dentries and inodes can all be dropped and come back by
 * lookup, so a handle decoded after dropping the caches gives a
 * disconnected dentry that must be reconnected through get_parent and the
 * generic name search.
 */
#include <varno/ktest.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/fdtable.h>
#include <varno/fs_name_calls.h>
#include <varno/dcache.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/libfs.h>
#include <varno/exportfs.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/sched.h>
#include <varno/fs_struct.h>
#include <varno/rcupdate.h>
#include <varno/workqueue.h>
#include <varno/slab.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <uapi/varno/stat.h>
#include "ktest_user_page.h"
#include "ktest_child.h"
#include "ktest_vfs.h"
#include "../../fs/mount.h"

namespace {

using ktest_vfs::settle;

using ktest_user::KernelAccess;

#define FH_MAGIC 0x66687431
// Every fixture inode gets this one generation, so a handle decodes only when its generation word
// is 7.
#define FH_GEN 7
#define TOP "/vfs_fh"

/* ---- The table-backed fixture: root, d/, d/e/, d/e/f, g ---- */

struct fh_node {
	unsigned long ino;
	// Inode number of the containing directory. The root names itself (1), which is why the child
	// scans leave inode 1 out.
	unsigned long parent;
	const char *name;
	umode_t mode;
	// Hides the node from lookup, listing and fh_find while its slot stays in place, so table
	// indexes keep their meaning.
	bool removed;
};

// The cases change the entry for f as fh_table[3], so the order matters. Inode numbers start at 1,
// one above the index.
struct fh_node fh_table[] = {
	{ 1, 1, "", S_IFDIR | 0755, false },
	{ 2, 1, "d", S_IFDIR | 0755, false },
	{ 3, 2, "e", S_IFDIR | 0755, false },
	{ 4, 3, "f", S_IFREG | 0644, false },
	{ 5, 1, "g", S_IFREG | 0644, false },
};

// Superblocks of this type not yet torn down: raised in fh_fill, lowered in fh_kill. The fixture
// compares it before and after a case to catch a leaked superblock.
atomic_t fh_supers;

struct fh_node *fh_find(unsigned long ino)
{
	for (auto &n : fh_table)
		if (n.ino == ino && !n.removed)
			return &n;
	return nullptr;
}

struct inode *fh_iget(struct super_block *sb, unsigned long ino);

// Finds a child by parent inode number and name in the table. With no match the inode stays null
// and the dentry becomes negative, which is not an error.
struct dentry *fh_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	struct inode *inode = nullptr;

	for (auto &n : fh_table) {
		if (n.removed || n.ino == 1 || n.parent != dir->i_ino)
			continue;
		if (strcmp(n.name, (const char *)dentry->d_name.name))
			continue;
		inode = fh_iget(dir->i_sb, n.ino);
		if (IS_ERR(inode))
			return (struct dentry *)inode;
		break;
	}
	// d_splice_alias rather than d_add: a directory decoded from a handle may already have a
	// disconnected dentry, which has to be moved into place here instead of getting a second one.
	return d_splice_alias(inode, dentry);
}

// The position is the number of live children already emitted. In the root with pos 1, d is
// skipped (0 < 1), g is emitted (1 < 1 fails) and pos becomes 2. The generic name search reads a
// parent through this to learn a child's name from its inode number.
int fh_iterate(struct file *file, struct dir_context *ctx)
{
	struct inode *dir = file_inode(file);
	loff_t i = 0;

	for (auto &n : fh_table) {
		if (n.removed || n.ino == 1 || n.parent != dir->i_ino)
			continue;
		if (i++ < ctx->pos)
			continue;
		// A false return means the caller wants no more. The position is not advanced, so the same
		// entry comes first next time.
		if (!dir_emit(ctx, n.name, strlen(n.name), n.ino, S_ISDIR(n.mode) ? DT_DIR : DT_REG))
			return 0;
		ctx->pos++;
	}
	return 0;
}

constinit const struct inode_operations fh_dir_iops = {
	.lookup = fh_lookup,
};

constinit const struct file_operations fh_dir_fops = {
	.iterate_shared = fh_iterate,
};

constinit const struct file_operations fh_file_fops = {};

// Returns a referenced inode or an error pointer, never null. The table is asked before the inode
// cache, so a removed node is stale even while its inode is still cached.
struct inode *fh_iget(struct super_block *sb, unsigned long ino)
{
	struct fh_node *n = fh_find(ino);
	struct inode *inode;

	if (!n)
		return (struct inode *)ERR_PTR(-ESTALE);
	inode = iget_locked(sb, ino);
	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	// An inode found in the cache is already filled in and unlocked; only a new one goes on to the
	// setup below.
	if (!(inode->i_state & I_NEW))
		return inode;
	inode->i_mode = n->mode;
	inode->i_generation = FH_GEN;
	if (S_ISDIR(n->mode)) {
		inode->i_op = &fh_dir_iops;
		inode->i_fop = &fh_dir_fops;
		set_nlink(inode, 2);
	} else {
		inode->i_fop = &fh_file_fops;
	}
	// Must follow the setup: others looking up the same number wait for this and then use the
	// fields as they are.
	unlock_new_inode(inode);
	return inode;
}

struct inode *fh_get_inode(struct super_block *sb, u64 ino, u32 gen)
{
	struct inode *inode = fh_iget(sb, ino);

	// The number alone is not enough, since it could have been reused. On a mismatch the reference
	// taken by fh_iget has to be given back.
	if (!IS_ERR(inode) && inode->i_generation != gen) {
		iput(inode);
		return (struct inode *)ERR_PTR(-ESTALE);
	}
	return inode;
}

struct dentry *fh_to_dentry(struct super_block *sb, struct fid *fid, int len, int type)
{
	return generic_fh_to_dentry(sb, fid, len, type, fh_get_inode);
}

struct dentry *fh_to_parent(struct super_block *sb, struct fid *fid, int len, int type)
{
	return generic_fh_to_parent(sb, fid, len, type, fh_get_inode);
}

struct dentry *fh_get_parent(struct dentry *child)
{
	struct fh_node *n = fh_find(d_inode(child)->i_ino);

	if (!n)
		return (struct dentry *)ERR_PTR(-ESTALE);
	// d_obtain_alias takes over the inode reference and passes an error pointer through, so the
	// result of fh_iget needs no check here.
	return d_obtain_alias(fh_iget(child->d_sb, n->parent));
}

constinit const struct export_operations fh_export_ops = {
	.fh_to_dentry = fh_to_dentry,
	.fh_to_parent = fh_to_parent,
	.get_parent = fh_get_parent,
};

constinit const struct super_operations fh_sops = {
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
};

int fh_fill(struct super_block *sb, void *, int)
{
	struct inode *root;

	// Counted before anything can fail, because a failed fill still ends in fh_kill, which lowers
	// the count.
	atomic_inc(&fh_supers);
	sb->s_magic = FH_MAGIC;
	sb->s_op = &fh_sops;
	sb->s_export_op = &fh_export_ops;
	sb->s_time_gran = 1;
	root = fh_iget(sb, 1);
	if (IS_ERR(root))
		return PTR_ERR(root);
	// d_make_root drops the inode itself on failure, so there is no iput here.
	sb->s_root = d_make_root(root);
	return sb->s_root ? 0 : -ENOMEM;
}

struct dentry *fh_mount(struct file_system_type *type, int flags, const char *, void *data)
{
	return mount_nodev(type, flags, data, fh_fill);
}

void fh_kill(struct super_block *sb)
{
	kill_anon_super(sb);
	// Lowered last, so the count falls only once the superblock's dentries and inodes are gone.
	atomic_dec(&fh_supers);
}

struct file_system_type fh_type = {
	.name = "fhtest",
	.mount = fh_mount,
	.kill_sb = fh_kill,
};

/* ---- Helpers ---- */

/* Handles of at most 128 bytes, as the user passes them. */
union user_handle {
	struct file_handle h;
	// Gives storage to the variable-length f_handle that follows the header in h.
	unsigned char bytes[sizeof(struct file_handle) + MAX_HANDLE_SZ];
};

long name_to_handle(const char *name, union user_handle *uh, int *mnt_id, int flags = 0)
{
	KernelAccess ka;
	return sys_name_to_handle_at(AT_FDCWD, name, &uh->h, mnt_id, flags);
}

// Acceptance callback for exportfs_decode_fh: nonzero takes the dentry, even a disconnected one.
int accept_all(void *, struct dentry *)
{
	return 1;
}

// Refuses a dentry not yet joined to the root, which forces the decoder to reconnect it or fail.
int accept_connected(void *, struct dentry *d)
{
	return !(d->d_flags & D_DISCONNECTED);
}

/* Drops every unused dentry and so every inode of the fixture but its root. */
void drop_caches(struct super_block *sb)
{
	// Only unused dentries go, so callers must release their dentries and paths first or those and
	// their ancestors stay cached.
	shrink_dcache_sb(sb);
	settle();
}

// The path is taken within the file system, without the mount point: f is "/d/e/f", not
// "/vfs_fh/d/e/f".
bool path_is(struct dentry *d, const char *want)
{
	char buf[128];
	char *p = dentry_path_raw(d, buf, sizeof(buf));

	return !IS_ERR(p) && !strcmp(p, want);
}

int fh_init(void)
{
	int err = register_filesystem(&fh_type);

	// -EBUSY means the name is already registered, as when the suite runs a second time.
	if (err && err != -EBUSY)
		return err;
	return ktest_vfs::make_dir(TOP);
}

struct fixture {
	// Stays null if mounting or the path lookup fails, so each case asserts it before using sb().
	struct vfsmount *mnt = nullptr;
	int supers;

	fixture()
	{
		// Lets earlier teardown finish first, so that it is not counted in the baseline.
		settle();
		supers = atomic_read(&fh_supers);
		KernelAccess ka;
		if (sys_mount((char *)"fh", (char *)TOP, (char *)"fhtest", 0, nullptr) == 0) {
			struct path p;

			if (!kern_path(TOP, LK_FOLLOW, &p)) {
				mnt = p.mnt;
				// The mount itself keeps mnt valid until finish; a reference held here would make
				// the unmount fail as busy.
				path_put(&p);
			}
		}
	}
	struct super_block *sb() const { return mnt->mnt_sb; }
	// Puts the shared table back as the next case expects it, then unmounts. Every file, path and
	// dentry of the fixture must be released before this.
	void finish(struct ktest *t)
	{
		for (auto &n : fh_table)
			n.removed = false;
		fh_table[3].parent = 3;
		{
			KernelAccess ka;
			KTEST_EXPECT_EQ(t, sys_umount((char *)TOP, 0), 0);
		}
		// Teardown may complete after the unmount call returns, so the count is read only after
		// this.
		settle();
		KTEST_EXPECT_EQ(t, atomic_read(&fh_supers), supers);
	}
};

/* ---- Cases ---- */

/* name_to_handle_at: sizes, flags and the mount id. */
void encoding(struct ktest *t)
{
	fixture fx;
	union user_handle uh;
	int mnt_id = -1;

	KTEST_ASSERT(t, fx.mnt);
	static const struct {
		const char *name;
		unsigned int bytes;
		int flags;
		long result;
		unsigned int out_bytes;
	} cases[] = {
		{ "no room", 0, 0, -EOVERFLOW, 8 },
		{ "one word short", 4, 0, -EOVERFLOW, 8 },
		{ "exactly", 8, 0, 0, 8 },
		{ "roomy", MAX_HANDLE_SZ, AT_SYMLINK_FOLLOW, 0, 8 },
		{ "too large", MAX_HANDLE_SZ + 4, 0, -EINVAL, MAX_HANDLE_SZ + 4 },
		{ "unknown flag", 8, 0x2, -EINVAL, 8 },
	};
	for (const auto &c : cases) {
		// The fill pattern makes sure that the values checked below were written by this call and
		// not left by the previous case.
		memset(&uh, 0xee, sizeof(uh));
		uh.h.handle_bytes = c.bytes;
		KTEST_CASE_EQ(t, c.name, name_to_handle(TOP "/d/e/f", &uh, &mnt_id, c.flags), c.result);
		// A handle of f is two 32-bit words, 8 bytes. Too little room still reports the 8 needed,
		// while a refused size of 132 is left as it was.
		KTEST_CASE_EQ(t, c.name, uh.h.handle_bytes, c.out_bytes);
		if (c.result == 0) {
			KTEST_CASE_EQ(t, c.name, uh.h.handle_type, FILEID_INO32_GEN);
			KTEST_CASE_EQ(t, c.name, ((u32 *)uh.h.f_handle)[0], 4);
			KTEST_CASE_EQ(t, c.name, ((u32 *)uh.h.f_handle)[1], FH_GEN);
			KTEST_CASE_EQ(t, c.name, mnt_id, real_mount(fx.mnt)->mnt_id);
		}
	}
	/* The root is tmpfs: its handles are three words (generation, inode number in two halves) of type 1. */
	uh.h.handle_bytes = MAX_HANDLE_SZ;
	KTEST_EXPECT_EQ(t, name_to_handle("/", &uh, &mnt_id), 0);
	KTEST_EXPECT_EQ(t, uh.h.handle_type, 1);
	KTEST_EXPECT_EQ(t, uh.h.handle_bytes, 12);
	KTEST_EXPECT_EQ(t, ((u32 *)uh.h.f_handle)[1], (u32)current->fs->root.dentry->d_inode->i_ino);

	/* A connectable handle of a file carries its parent. */
	{
		struct path p;
		struct fid fid;
		// Lengths here count 32-bit words, not bytes: inode, generation, parent inode and parent
		// generation make 4.
		int len = 4;

		KTEST_ASSERT(t, kern_path(TOP "/d/e/f", 0, &p) == 0);
		KTEST_EXPECT_EQ(t, exportfs_encode_fh(p.dentry, &fid, &len, 1), FILEID_INO32_GEN_PARENT);
		KTEST_EXPECT_EQ(t, len, 4);
		KTEST_EXPECT_EQ(t, fid.i32.parent_ino, 3);
		len = 3;
		KTEST_EXPECT_EQ(t, exportfs_encode_fh(p.dentry, &fid, &len, 1), FILEID_INVALID);
		// Three words are too few for the parent part, and the length comes back as the 4
		// required.
		KTEST_EXPECT_EQ(t, len, 4);
		path_put(&p);
	}
	fx.finish(t);
}

/* Encode, drop the caches, decode and reconnect. */
void round_trip_reconnects(struct ktest *t)
{
	fixture fx;
	struct fid dir_fid, file_fid, conn_fid;
	int dir_len = 2, file_len = 2, conn_len = 4;
	struct dentry *d;
	struct path p;

	KTEST_ASSERT(t, fx.mnt);
	KTEST_ASSERT(t, kern_path(TOP "/d/e", 0, &p) == 0);
	KTEST_EXPECT_EQ(t, exportfs_encode_fh(p.dentry, &dir_fid, &dir_len, 0), FILEID_INO32_GEN);
	path_put(&p);
	KTEST_ASSERT(t, kern_path(TOP "/d/e/f", 0, &p) == 0);
	KTEST_EXPECT_EQ(t, exportfs_encode_fh(p.dentry, &file_fid, &file_len, 0), FILEID_INO32_GEN);
	KTEST_EXPECT_EQ(t, exportfs_encode_fh(p.dentry, &conn_fid, &conn_len, 1), FILEID_INO32_GEN_PARENT);
	path_put(&p);

	/* Nothing of the tree stays cached. */
	drop_caches(fx.sb());
	KTEST_EXPECT(t, ilookup(fx.sb(), 3) == nullptr);
	KTEST_EXPECT(t, ilookup(fx.sb(), 4) == nullptr);

	/* A directory comes back connected, with its ancestors. */
	d = exportfs_decode_fh(fx.mnt, &dir_fid, dir_len, FILEID_INO32_GEN, accept_all, nullptr);
	KTEST_ASSERT(t, !IS_ERR(d));
	KTEST_EXPECT_EQ(t, d_inode(d)->i_ino, 3);
	// Reconnecting climbs by fh_get_parent from e (3) to d (2) to the root (1), and finds each
	// name by listing the parent.
	KTEST_EXPECT(t, !(d->d_flags & D_DISCONNECTED));
	KTEST_EXPECT(t, path_is(d, "/d/e"));
	KTEST_EXPECT(t, d->d_parent->d_parent == fx.sb()->s_root);
	dput(d);
	drop_caches(fx.sb());

	/* A plain file handle gives the file, connected or not. */
	d = exportfs_decode_fh(fx.mnt, &file_fid, file_len, FILEID_INO32_GEN, accept_all, nullptr);
	KTEST_ASSERT(t, !IS_ERR(d));
	KTEST_EXPECT_EQ(t, d_inode(d)->i_ino, 4);
	dput(d);
	drop_caches(fx.sb());
	/* A caller that wants it connected needs the parent in the handle. */
	d = exportfs_decode_fh(fx.mnt, &file_fid, file_len, FILEID_INO32_GEN, accept_connected, nullptr);
	// The handle holds only inode 4 and its generation. A file has no get_parent route, so the
	// disconnected dentry can't be joined to the tree.
	KTEST_EXPECT_EQ(t, PTR_ERR(d), -ESTALE);
	drop_caches(fx.sb());
	d = exportfs_decode_fh(fx.mnt, &conn_fid, conn_len, FILEID_INO32_GEN_PARENT, accept_connected, nullptr);
	KTEST_ASSERT(t, !IS_ERR(d));
	// The same callback now succeeds: parent inode 3 leads to e, is connected first, and f is then
	// found by name inside it.
	KTEST_EXPECT(t, path_is(d, "/d/e/f"));
	dput(d);
	drop_caches(fx.sb());

	/* Moved into another directory, the file is still found (and named there). */
	fh_table[3].parent = 1;
	{
		struct fid moved;
		int moved_len = 4;

		KTEST_ASSERT(t, kern_path(TOP "/f", 0, &p) == 0);
		KTEST_EXPECT_EQ(t, exportfs_encode_fh(p.dentry, &moved, &moved_len, 1), FILEID_INO32_GEN_PARENT);
		path_put(&p);
		drop_caches(fx.sb());
		d = exportfs_decode_fh(fx.mnt, &moved, moved_len, FILEID_INO32_GEN_PARENT, accept_connected, nullptr);
		KTEST_ASSERT(t, !IS_ERR(d));
		KTEST_EXPECT(t, path_is(d, "/f"));
		dput(d);
	}
	d = exportfs_decode_fh(fx.mnt, &file_fid, file_len, FILEID_INO32_GEN, accept_all, nullptr);
	KTEST_ASSERT(t, !IS_ERR(d));
	// The handle made before the move still works, because it records nothing about the parent.
	KTEST_EXPECT_EQ(t, d_inode(d)->i_ino, 4);
	dput(d);
	drop_caches(fx.sb());

	/* Removed: the file system reports it gone. */
	fh_table[3].removed = true;
	d = exportfs_decode_fh(fx.mnt, &file_fid, file_len, FILEID_INO32_GEN, accept_all, nullptr);
	KTEST_EXPECT_EQ(t, PTR_ERR(d), -ESTALE);
	/* A wrong generation is as stale; an unknown type finds nothing. */
	fh_table[3].removed = false;
	// 8 against the inode's 7, so fh_get_inode refuses it although inode 4 exists again.
	file_fid.i32.gen = FH_GEN + 1;
	d = exportfs_decode_fh(fx.mnt, &file_fid, file_len, FILEID_INO32_GEN, accept_all, nullptr);
	KTEST_EXPECT_EQ(t, PTR_ERR(d), -ESTALE);
	d = exportfs_decode_fh(fx.mnt, &dir_fid, dir_len, 0x55, accept_all, nullptr);
	KTEST_EXPECT_EQ(t, PTR_ERR(d), -ESTALE);
	fx.finish(t);
}

/* open_by_handle_at checks the capability first, then the handle's size. */
void open_by_handle_refusals(struct ktest *t)
{
	fixture fx;
	union user_handle uh;
	int mnt_id;

	KTEST_ASSERT(t, fx.mnt);
	uh.h.handle_bytes = MAX_HANDLE_SZ;
	KTEST_ASSERT(t, name_to_handle(TOP "/d/e", &uh, &mnt_id) == 0);
	{
		KernelAccess ka;
		union user_handle bad = uh;

		bad.h.handle_bytes = 0;
		KTEST_EXPECT_EQ(t, sys_open_by_handle_at(AT_FDCWD, &bad.h, 0), -EINVAL);
		KTEST_EXPECT_EQ(t, compat_sys_open_by_handle_at(AT_FDCWD, &bad.h, 0), -EINVAL);
		bad.h.handle_bytes = MAX_HANDLE_SZ + 1;
		KTEST_EXPECT_EQ(t, sys_open_by_handle_at(AT_FDCWD, &bad.h, 0), -EINVAL);
		// The handle is valid here, so the error can only come from the descriptor.
		KTEST_EXPECT_EQ(t, sys_open_by_handle_at(12345, &uh.h, 0), -EBADF);

		struct cred *n = prepare_creds();
		KTEST_ASSERT(t, n);
		cap_lower(&n->cap_effective, CAP_DAC_READ_SEARCH);
		const struct cred *old = override_creds(n);
		// bad still has its size of 129, which gave -EINVAL above. Getting -EPERM instead shows
		// that the capability is checked before the size.
		KTEST_EXPECT_EQ(t, sys_open_by_handle_at(AT_FDCWD, &bad.h, 0), -EPERM);
		// The old credentials go back before the reference to the lowered copy is dropped.
		revert_creds(old);
		put_cred(n);
	}
	fx.finish(t);
}

/*
 * open_by_handle_at opens the object itself, from cold caches, relative to
 * the mount of the descriptor given; the open flags apply to it as to a
 * path naming it (an existing file is not made again, a directory is no
 * file).
 */
void open_by_handle_opens(struct ktest *t)
{
	fixture fx;
	union user_handle file_h, dir_h;
	int mnt_id;

	KTEST_ASSERT(t, fx.mnt);
	file_h.h.handle_bytes = MAX_HANDLE_SZ;
	dir_h.h.handle_bytes = MAX_HANDLE_SZ;
	KTEST_ASSERT(t, name_to_handle(TOP "/d/e/f", &file_h, &mnt_id) == 0);
	KTEST_ASSERT(t, name_to_handle(TOP "/d/e", &dir_h, &mnt_id) == 0);
	drop_caches(fx.sb());

	static const struct {
		const char *name;
		bool dir;
		int flags;
		long result;
	} cases[] = {
		{ "read", false, O_RDONLY, 0 },
		{ "path only", false, O_PATH, 0 },
		{ "directory", true, O_RDONLY | O_DIRECTORY, 0 },
		{ "create without exclusion", false, O_RDONLY | O_CREAT, 0 },
		{ "create exclusive", false, O_RDONLY | O_CREAT | O_EXCL, -EEXIST },
		{ "create on a directory", true, O_RDONLY | O_CREAT, -EISDIR },
		{ "file as directory", false, O_RDONLY | O_DIRECTORY, -ENOTDIR },
	};
	{
		KernelAccess ka;
		// A handle names an object but no mount; this descriptor supplies the mount.
		int mfd = (int)sys_openat(AT_FDCWD, TOP, O_RDONLY | O_DIRECTORY, 0);

		KTEST_ASSERT(t, mfd >= 0);
		for (const auto &c : cases) {
			long fd = sys_open_by_handle_at(mfd, c.dir ? &dir_h.h : &file_h.h, c.flags);

			if (c.result) {
				KTEST_CASE_EQ(t, c.name, fd, c.result);
				// An unexpected success is closed too, or the open file would keep the mount busy
				// in finish.
				if (fd >= 0)
					sys_close((unsigned int)fd);
				continue;
			}
			KTEST_CASE_EQ(t, c.name, fd >= 0, true);
			if (fd < 0)
				continue;
			// The raw variant is needed for the O_PATH case, whose descriptor plain fget refuses.
			struct file *f = fget_raw((unsigned int)fd);

			KTEST_CASE_EQ(t, c.name, f != nullptr, true);
			if (f) {
				KTEST_CASE_EQ(t, c.name, file_inode(f)->i_ino, c.dir ? 3 : 4);
				KTEST_CASE_EQ(t, c.name, f->f_path.mnt == fx.mnt, true);
				fput(f);
			}
			sys_close((unsigned int)fd);
		}
		sys_close((unsigned int)mfd);
	}
	// The last release of a closed file may be deferred, and until it runs the unmount would find
	// the mount busy.
	settle();
	fx.finish(t);
}

const struct ktest_case fhandle_cases[] = {
	KTEST_CASE(encoding),
	KTEST_CASE(round_trip_reconnects),
	KTEST_CASE(open_by_handle_refusals),
	KTEST_CASE(open_by_handle_opens),
};

} // namespace

// No code here refers to the suite by name: it is placed in the ktest_suites section, and used and
// retain stop the compiler and linker from discarding it. fh_init is handed over with the cases
// because they need the type registered and the mount point made.
[[gnu::used, gnu::retain, gnu::section("ktest_suites"), gnu::aligned(8)]]
constinit static const struct ktest_suite vfs_fhandle_suite = {
	"vfs.fhandle", fhandle_cases, sizeof(fhandle_cases) / sizeof(fhandle_cases[0]), fh_init,
};
