/*
 * The ready-made operations of file systems whose whole state is the
 * dentry and inode caches: negative-only lookups, link counting, directory
 * reading straight from the dentry tree with a cursor, roots filled from a
 * table, internal pseudo super blocks and pinned internal mounts.
 *
 * Directory readers walk the children list under RCU and validate against
 * the directory inode's i_dir_seq, which is odd while a cursor is being
 * moved; cursor moves are serialised by the parent's d_lock.
 */
#include <varno/fs.h>
#include <varno/dcache.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/stat.h>
#include <varno/statfs.h>
#include <varno/delayed_call.h>
#include <varno/slab.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/rcupdate.h>
#include <varno/cred.h>
#include <varno/sched.h>
#include <varno/user_namespace.h>
#include <varno/export.h>
#include "internal.h"
#include <varno/pagemap.h>

// Names in these file systems live as long as their dentries: creating a name takes one extra
// dentry reference, and removing it drops that reference along with a link count. Reading a
// directory starts with an open that allocates a cursor dentry. Seeks and reads then place the
// cursor among the children, and closing releases it. File system setup builds a root inode and
// dentry by hand and stores the root in the super block once it is complete. Code that creates
// entries on an internal mount pins the mount, locks the parent and looks the name up, then
// finishes through either the success or the failure helper. Directories meant to stay empty get
// their own pair of operation tables, which also serve to recognise them.
static bool simple_positive(const struct dentry *dentry)
{
	return d_really_is_positive(dentry) && !d_unhashed(dentry);
}

int simple_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	buf->f_type = (long)dentry->d_sb->s_magic;
	buf->f_bsize = PAGE_SIZE;
	buf->f_namelen = NAME_MAX;
	return 0;
}

// Answering 1 tells the dentry cache not to keep an unused dentry after its last reference goes,
// so failed lookups leave no lasting negative entries behind.
int always_delete_dentry(const struct dentry *dentry)
{
	return 1;
}

constexpr struct dentry_operations simple_dentry_operations = {
	.d_delete = always_delete_dentry,
};

// A lookup that gets this far has already missed the cache, and the cache is the whole directory,
// so the name does not exist. The dentry is hashed as negative and NULL tells the caller to go on
// using the one it passed in.
struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	if (dentry->d_name.len > NAME_MAX)
		return (struct dentry *)ERR_PTR(-ENAMETOOLONG);
	// Without operations from the super block, the dentry would stay cached as a negative entry
	// after its last use, so it receives the table whose d_delete refuses that.
	if (!dentry->d_sb->s_d_op) {
		/*
		 * d_set_d_op on a new dentry of a super block without
		 * operations, which has none: its flags are known at build time.
		 */
		constexpr unsigned int flags = d_op_flags(&simple_dentry_operations);

		dentry->d_op = &simple_dentry_operations;
		dentry->d_flags |= flags;
	}
	d_add(dentry, nullptr);
	return nullptr;
}

// The cursor is a dentry placed among the directory's children that marks where this open file
// stands. Each open file owns one in private_data until dcache_dir_close drops it.
int dcache_dir_open(struct inode *inode, struct file *file)
{
	file->private_data = d_alloc_cursor(file->f_path.dentry);
	return file->private_data ? 0 : -ENOMEM;
}

int dcache_dir_close(struct inode *inode, struct file *file)
{
	dput((struct dentry *)file->private_data);
	return 0;
}

/*
 * The count-th positive child after from (count 0 never matches), or NULL.
 * Passing over a negative child means a concurrent cursor move could have
 * changed what follows; the walk restarts when i_dir_seq moved meanwhile.
 */
static struct dentry *next_positive(struct dentry *parent, struct list_head *from, long count)
{
	unsigned int *seq = &parent->d_inode->i_dir_seq;
	unsigned int n;
	struct dentry *res;
	struct list_head *p;
	bool skipped;
	long i;

retry:
	i = count;
	skipped = false;
	// Clearing the low bit makes a walk that began during a cursor move fail its check. If the
	// counter reads 5, n becomes 4, and neither 5 nor the later 6 equals it.
	n = __atomic_load_n(seq, __ATOMIC_ACQUIRE) & ~1U;
	res = nullptr;
	rcu_read_lock();
	// The walk begins after from, so passing the list head starts at the first child and passing
	// an entry's d_child starts at its successor. Reaching the head again means there are too few
	// positive children.
	for (p = READ_ONCE(from->next); p != &parent->d_subdirs; p = READ_ONCE(p->next)) {
		struct dentry *d = list_entry(p, struct dentry, d_child);
		if (!simple_positive(d)) {
			skipped = true;
		} else if (!--i) {
			// No reference is taken on the result. The caller must keep the entry from being
			// removed while using it, as dcache_dir_lseek does with the shared inode lock.
			res = d;
			break;
		}
	}
	rcu_read_unlock();
	if (skipped) {
		// The barrier keeps the list reads above from being ordered after the second read of the
		// counter. Otherwise a move could alter the list unnoticed.
		smp_rmb();
		if (unlikely(READ_ONCE(*seq) != n))
			goto retry;
	}
	return res;
}

// Puts the cursor right behind after, or at the end of the children when after is NULL, where no
// entry follows it.
static void move_cursor(struct dentry *cursor, struct list_head *after)
{
	struct dentry *parent = cursor->d_parent;
	unsigned int n, *seq = &parent->d_inode->i_dir_seq;

	SpinLock guard(parent->d_lock);
	// Taking the counter from even to odd announces the move to readers. The loop waits while the
	// value is odd or another writer changes it first.
	for (;;) {
		n = READ_ONCE(*seq);
		if (!(n & 1) && __atomic_compare_exchange_n(seq, &n, n + 1, false, __ATOMIC_SEQ_CST,
							     __ATOMIC_RELAXED))
			break;
		cpu_relax();
	}
	/* Stale links, not self links: a reader standing on the cursor walks on. */
	__list_del_entry(&cursor->d_child);
	if (after)
		list_add(&cursor->d_child, after);
	else
		list_add_tail(&cursor->d_child, &parent->d_subdirs);
	// The counter goes from 4 to 5 during the move and to 6 here. Release ordering makes the new
	// links visible to a reader that sees the even value.
	__atomic_store_n(seq, n + 2, __ATOMIC_RELEASE);
}

// Accepts absolute (0) and relative (1) seeks, while seeking from the end or to a negative
// position gives -EINVAL. Positions 0 and 1 are the dot entries, so the cursor matters only from 2
// on.
loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence)
{
	struct dentry *dentry = file->f_path.dentry;

	switch (whence) {
	case 1:
		offset += file->f_pos;
		[[fallthrough]];
	case 0:
		if (offset >= 0)
			break;
		[[fallthrough]];
	default:
		return -EINVAL;
	}
	if (offset != file->f_pos) {
		file->f_pos = offset;
		if (file->f_pos >= 2) {
			struct dentry *cursor = (struct dentry *)file->private_data;
			struct dentry *to;
			loff_t n = file->f_pos - 2;

			inode_lock_shared(dentry->d_inode);
			// Seeking to 5 gives n = 3: the cursor lands behind the third positive child and
			// reading resumes with the fourth. With fewer than three, it goes to the end and
			// nothing more is read. Position 2 gives n = 0 and also parks the cursor at the end,
			// which does no harm because dcache_readdir starts from the list head there.
			to = next_positive(dentry, &dentry->d_subdirs, (long)n);
			move_cursor(cursor, to ? &to->d_child : nullptr);
			inode_unlock_shared(dentry->d_inode);
		}
	}
	return offset;
}

static unsigned char dt_type(const struct inode *inode)
{
	// The file type sits in the top four bits of the mode, and shifted down they equal the DT_
	// values. A directory, 040755, gives 4 and a regular file, 0100644, gives 8.
	return (unsigned char)((inode->i_mode >> 12) & 15);
}

static unsigned long parent_ino_of(struct dentry *dentry)
{
	unsigned long res;

	// The lock keeps d_parent from changing under a concurrent rename while the parent's inode is
	// read.
	SpinLock guard(dentry->d_lock);
	res = dentry->d_parent->d_inode->i_ino;
	return res;
}

/* "." at position 0 and ".." at 1, as far as the caller's buffer takes them. */
static bool emit_dots(struct file *file, struct dir_context *ctx)
{
	struct dentry *dentry = file->f_path.dentry;

	if (ctx->pos == 0) {
		if (!dir_emit(ctx, ".", 1, dentry->d_inode->i_ino, DT_DIR))
			return false;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		if (!dir_emit(ctx, "..", 2, parent_ino_of(dentry), DT_DIR))
			return false;
		ctx->pos = 2;
	}
	return true;
}

int dcache_readdir(struct file *file, struct dir_context *ctx)
{
	struct dentry *dentry = file->f_path.dentry;
	struct dentry *cursor = (struct dentry *)file->private_data;
	struct list_head *p = &cursor->d_child;
	struct dentry *next;
	bool moved = false;

	// A full buffer is not an error: ctx->pos records which dot entry is still due, and the next
	// call resumes there.
	if (!emit_dots(file, ctx))
		return 0;

	// At position 2 no child has been returned yet, so the walk ignores the cursor and starts at
	// the head of the list.
	if (ctx->pos == 2)
		p = &dentry->d_subdirs;
	while ((next = next_positive(dentry, p, 1)) != nullptr) {
		if (!dir_emit(ctx, (const char *)next->d_name.name, (int)next->d_name.len,
			      d_inode(next)->i_ino, dt_type(d_inode(next))))
			break;
		// The position and p advance only after an entry was accepted, so a refused entry is
		// offered again by the next call.
		moved = true;
		p = &next->d_child;
		ctx->pos++;
	}
	// One move at the end puts the cursor behind the last entry delivered. If none was delivered,
	// it stays where it was.
	if (moved)
		move_cursor(cursor, p);
	return 0;
}

ssize_t generic_read_dir(struct file *filp, char __user *buf, size_t siz, loff_t *ppos)
{
	return -EISDIR;
}

int noop_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	return 0;
}

constinit const struct file_operations simple_dir_operations = {
	.llseek = dcache_dir_lseek,
	.read = generic_read_dir,
	.iterate_shared = dcache_readdir,
	.open = dcache_dir_open,
	.release = dcache_dir_close,
	.fsync = noop_fsync,
};

constinit const struct inode_operations simple_dir_inode_operations = {
	.lookup = simple_lookup,
};

constinit const struct super_operations simple_super_operations = {
	.statfs = simple_statfs,
};

int simple_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
	struct inode *inode = d_inode(dentry);

	generic_fillattr(inode, stat);
	// Converts cached pages to 512-byte units: with 4096-byte pages the shift is 3, so 3 pages are
	// reported as 24 blocks.
	stat->blocks = inode->i_mapping->nrpages << (PAGE_SHIFT - 9);
	return 0;
}

int simple_setattr(struct dentry *dentry, struct iattr *iattr)
{
	struct inode *inode = d_inode(dentry);
	int error;

	// The checks come before any change, so a refused request leaves both size and attributes
	// untouched.
	error = setattr_prepare(dentry, iattr);
	if (error)
		return error;

	if (iattr->ia_valid & IATTR_SIZE)
		truncate_setsize(inode, iattr->ia_size);
	setattr_copy(inode, iattr);
	mark_inode_dirty(inode);
	return 0;
}

// The new name needs its own inode reference, which d_instantiate hands to the dentry. The extra
// dget pins the dentry in the cache, the only place the name exists, until simple_unlink drops it.
int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = d_inode(old_dentry);

	inode->i_ctime = dir->i_ctime = dir->i_mtime = current_time(inode);
	inc_nlink(inode);
	ihold(inode);
	dget(dentry);
	d_instantiate(dentry, inode);
	return 0;
}

// Returns 1 when no child is positive and hashed. Cursors and negative dentries may sit on the
// list without making the directory count as occupied.
int simple_empty(struct dentry *dentry)
{
	struct dentry *child;
	int ret = 0;

	spin_lock(&dentry->d_lock);
	list_for_each_entry(child, &dentry->d_subdirs, d_child) {
		// Parent and child locks belong to the same lock class, so the nested variant tells lock
		// checking that taking the second one here is intended.
		spin_lock_nested(&child->d_lock, 1);
		if (simple_positive(child)) {
			spin_unlock(&child->d_lock);
			goto out;
		}
		spin_unlock(&child->d_lock);
	}
	ret = 1;
out:
	spin_unlock(&dentry->d_lock);
	return ret;
}

int simple_unlink(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);

	inode->i_ctime = dir->i_ctime = dir->i_mtime = current_time(inode);
	drop_nlink(inode);
	dput(dentry);
	return 0;
}

int simple_rmdir(struct inode *dir, struct dentry *dentry)
{
	if (!simple_empty(dentry))
		return -ENOTEMPTY;

	// An empty directory holds two links, its name and its own dot entry. This drops one and
	// simple_unlink the other, then the parent loses the link that ".." stood for.
	drop_nlink(d_inode(dentry));
	simple_unlink(dir, dentry);
	drop_nlink(dir);
	return 0;
}

// Adjusts link counts and times only; neither dentry is moved here. RENAME_NOREPLACE is the one
// flag accepted.
int simple_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		  struct dentry *new_dentry, unsigned int flags)
{
	struct inode *inode = d_inode(old_dentry);
	int they_are_dirs = d_is_dir(old_dentry);

	if (flags & ~RENAME_NOREPLACE)
		return -EINVAL;

	// A negative target or a regular file has no children and passes, so this refuses only
	// directories that still have entries.
	if (!simple_empty(new_dentry))
		return -ENOTEMPTY;

	if (d_really_is_positive(new_dentry)) {
		simple_unlink(new_dir, new_dentry);
		// A replaced directory goes from 2 links to 0 through simple_unlink and this drop. The old
		// parent loses a subdirectory, while the new parent loses one and gains one, so its count
		// stays as it is.
		if (they_are_dirs) {
			drop_nlink(d_inode(new_dentry));
			drop_nlink(old_dir);
		}
	} else if (they_are_dirs) {
		// With no target, the ".." link passes from the old parent to the new one. Within a single
		// directory the two steps cancel out.
		drop_nlink(old_dir);
		inc_nlink(new_dir);
	}

	old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime =
		inode->i_ctime = current_time(old_dir);
	return 0;
}

const char *simple_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	return inode->i_link;
}

constinit const struct inode_operations simple_symlink_inode_operations = {
	.get_link = simple_get_link,
	.readlink = generic_readlink,
};

/*
 * A root directory (inode 1) with one regular file per named table entry,
 * the entry's index being the file's inode number.
 */
int simple_fill_super(struct super_block *s, unsigned long magic, const struct tree_descr *files)
{
	struct inode *inode;
	struct dentry *root;
	struct dentry *dentry;
	int i;

	s->s_blocksize = PAGE_SIZE;
	s->s_blocksize_bits = PAGE_SHIFT;
	s->s_magic = magic;
	s->s_op = &simple_super_operations;
	s->s_time_gran = 1;

	inode = new_inode(s);
	if (!inode)
		return -ENOMEM;
	/* Entry 1 of the table would collide with this; its warning is below. */
	inode->i_ino = 1;
	inode->i_mode = S_IFDIR | 0755;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	inode->i_op = &simple_dir_inode_operations;
	inode->i_fop = &simple_dir_operations;
	set_nlink(inode, 2);
	root = d_make_root(inode);
	if (!root)
		return -ENOMEM;
	// An entry with a NULL name is a gap that still uses up an index, and an empty name ends the
	// table. With two gaps first, the next file gets inode number 2.
	for (i = 0; !files->name || files->name[0]; i++, files++) {
		if (!files->name)
			continue;

		if (unlikely(i == 1))
			printk(KERN_WARNING "%s: %s passed in a files array"
			       "with an index of 1!\n", __func__, s->s_type->name);

		dentry = d_alloc_name(root, files->name);
		if (!dentry)
			goto out;
		// Until d_add joins them, dentry and inode are separate, so a failed inode allocation has
		// to drop the dentry itself before the common cleanup.
		inode = new_inode(s);
		if (!inode) {
			dput(dentry);
			goto out;
		}
		inode->i_mode = (umode_t)(S_IFREG | files->mode);
		inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
		inode->i_fop = files->ops;
		inode->i_ino = (unsigned long)i;
		d_add(dentry, inode);
	}
	// The root is stored only once every file exists, so the error path below can dismantle the
	// tree without leaving s_root pointing at it.
	s->s_root = root;
	return 0;
out:
	d_genocide(root);
	shrink_dcache_parent(root);
	dput(root);
	return -ENOMEM;
}

// Returns the root dentry with a reference of its own, besides the one kept in s_root. A NULL ops
// selects simple_super_operations.
struct dentry *mount_pseudo_xattr(struct file_system_type *fs_type, const char *name,
				  const struct super_operations *ops,
				  const struct xattr_handler **xattr,
				  const struct dentry_operations *dops, unsigned long magic)
{
	struct super_block *s;
	struct dentry *dentry;
	struct inode *root;
	struct qstr d_name = {};

	d_name.name = (const unsigned char *)name;
	d_name.len = (u32)strlen(name);
	s = sget_userns(fs_type, nullptr, set_anon_super, (int)(MS_KERNMOUNT | SB_NOUSER),
			&init_user_ns, nullptr);
	if (IS_ERR(s))
		return (struct dentry *)ERR_PTR(PTR_ERR(s));

	s->s_maxbytes = MAX_LFS_FILESIZE;
	s->s_blocksize = PAGE_SIZE;
	s->s_blocksize_bits = PAGE_SHIFT;
	s->s_magic = magic;
	s->s_op = ops ? ops : &simple_super_operations;
	s->s_xattr = xattr;
	s->s_time_gran = 1;
	root = new_inode(s);
	if (!root)
		goto Enomem;
	/*
	 * Inode 1 is never handed out by get_next_ino at this point of a
	 * pseudo file system's life, and nothing looks it up by number.
	 */
	root->i_ino = 1;
	root->i_mode = S_IFDIR | S_IRUSR | S_IWUSR;
	root->i_atime = root->i_mtime = root->i_ctime = current_time(root);
	dentry = d_alloc_pseudo(s, &d_name);
	if (!dentry) {
		// No dentry owns the inode yet, so it must be released by hand. After d_instantiate it
		// goes away with the root dentry.
		iput(root);
		goto Enomem;
	}
	d_instantiate(dentry, root);
	s->s_root = dentry;
	s->s_d_op = dops;
	s->s_flags |= SB_ACTIVE;
	return dget(s->s_root);

Enomem:
	deactivate_locked_super(s);
	return (struct dentry *)ERR_PTR(-ENOMEM);
}

static DEFINE_SPINLOCK(pin_fs_lock);

// Takes uses references on a shared mount, creating it on first need, and adds them to the count.
// On failure neither the mount pointer nor the count changes.
int simple_pin_fs_uses(struct file_system_type *type, struct vfsmount **mount, int *count, int uses)
{
	struct vfsmount *mnt = nullptr;

	spin_lock(&pin_fs_lock);
	if (unlikely(!*mount)) {
		// Mounting can sleep, so the spinlock is dropped around it. Another caller may install a
		// mount meanwhile, hence the second test of *mount.
		spin_unlock(&pin_fs_lock);
		mnt = vfs_kern_mount(type, MS_KERNMOUNT, type->name, nullptr);
		if (IS_ERR(mnt))
			return (int)PTR_ERR(mnt);
		spin_lock(&pin_fs_lock);
		if (!*mount)
			*mount = mnt;
	}
	for (int i = 0; i < uses; i++)
		mntget(*mount);
	*count += uses;
	spin_unlock(&pin_fs_lock);
	// Drops the reference that came with creating the mount. With uses = 2, a winner of the race
	// has 1 + 2 - 1 = 2 references left, matching the count, and a loser's surplus mount is
	// released altogether.
	mntput(mnt);
	return 0;
}

int simple_pin_fs(struct file_system_type *type, struct vfsmount **mount, int *count)
{
	return simple_pin_fs_uses(type, mount, count, 1);
}

void simple_release_fs(struct vfsmount **mount, int *count)
{
	struct vfsmount *mnt;

	spin_lock(&pin_fs_lock);
	mnt = *mount;
	// The last user clears the shared pointer under the lock, so a later pin mounts afresh instead
	// of taking a reference on a dying mount. The put itself waits until the lock is released.
	if (!--*count)
		*mount = nullptr;
	spin_unlock(&pin_fs_lock);
	mntput(mnt);
}

/* A lookup's result that is already positive names an entry that exists. */
static struct dentry *only_negative(struct dentry *dentry)
{
	if (!IS_ERR(dentry) && d_really_is_positive(dentry)) {
		dput(dentry);
		dentry = (struct dentry *)ERR_PTR(-EEXIST);
	}
	return dentry;
}

struct dentry *simple_lookup_new(const char *name, struct dentry *parent)
{
	return only_negative(lookup_one_string(name, parent, false));
}

struct dentry *simple_lookup_new_searchable(const char *name, struct dentry *parent)
{
	return only_negative(lookup_one_string(name, parent, true));
}

// On success the mount stays pinned and the parent's inode locked, and the caller ends with
// simple_end_creating or simple_failed_creating. On error both are already undone.
struct dentry *simple_start_creating(struct file_system_type *type, struct vfsmount **mount,
				     int *count, const char *name, struct dentry *parent)
{
	struct dentry *dentry;
	int error = simple_pin_fs(type, mount, count);

	if (error)
		return (struct dentry *)ERR_PTR(error);
	// The default parent can be resolved only after pinning, since *mount may be NULL before that.
	if (!parent)
		parent = (*mount)->mnt_root;
	inode_lock(d_inode(parent));
	dentry = simple_lookup_new(name, parent);
	if (IS_ERR(dentry)) {
		inode_unlock(d_inode(parent));
		simple_release_fs(mount, count);
	}
	return dentry;
}

struct dentry *simple_failed_creating(struct dentry *dentry, struct vfsmount **mount, int *count)
{
	// The parent is reached through the dentry, so the unlock has to come before the dentry's
	// reference is dropped.
	inode_unlock(d_inode(dentry->d_parent));
	dput(dentry);
	simple_release_fs(mount, count);
	return nullptr;
}

// Only the lock is released. The mount stays pinned for the new entry, to be given back through
// simple_release_fs when that entry goes.
struct dentry *simple_end_creating(struct dentry *dentry)
{
	inode_unlock(d_inode(dentry->d_parent));
	return dentry;
}

// Returning 0 reports that the page was not newly dirtied, so no writeback accounting follows.
int anon_set_page_dirty(struct page *page)
{
	return 0;
}

static constinit const struct address_space_operations anon_aops = {
	.set_page_dirty = anon_set_page_dirty,
};

struct inode *alloc_anon_inode(struct super_block *s)
{
	struct inode *inode = new_inode_pseudo(s);

	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);

	inode->i_ino = get_next_ino();
	inode->i_mapping->a_ops = &anon_aops;

	/* Nothing writes an anonymous inode back: mark it dirty for good. */
	inode->i_state = I_DIRTY;
	inode->i_mode = S_IRUSR | S_IWUSR;
	inode->i_uid = current_fsuid();
	inode->i_gid = current_fsgid();
	inode->i_flags |= IFL_PRIVATE;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	return inode;
}

/* Permanently empty directories. */
static struct dentry *empty_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	// Unlike simple_lookup, this fails outright and adds no negative dentry to the cache.
	return (struct dentry *)ERR_PTR(-ENOENT);
}

static int empty_dir_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
	generic_fillattr(d_inode(dentry), stat);
	return 0;
}

static int empty_dir_setattr(struct dentry *dentry, struct iattr *attr)
{
	return -EPERM;
}

static ssize_t empty_dir_listxattr(struct dentry *dentry, char *list, size_t size)
{
	return -EOPNOTSUPP;
}

constinit const struct inode_operations empty_dir_inode_operations = {
	.lookup = empty_dir_lookup,
	.permission = generic_permission,
	.setattr = empty_dir_setattr,
	.getattr = empty_dir_getattr,
	.listxattr = empty_dir_listxattr,
};

static loff_t empty_dir_llseek(struct file *file, loff_t offset, int whence)
{
	loff_t pos;

	/* Only the two dot entries: positions 0 to 2. */
	switch (whence) {
	case 0:
		pos = offset;
		break;
	case 1:
		pos = file->f_pos + offset;
		break;
	case 2:
		// The end is position 2, after both dot entries. Seeking by -1 from there gives 1, so the
		// next read returns only "..".
		pos = 2 + offset;
		break;
	default:
		return -EINVAL;
	}
	if (pos < 0 || pos > 2)
		return -EINVAL;
	file->f_pos = pos;
	return pos;
}

static int empty_dir_readdir(struct file *file, struct dir_context *ctx)
{
	// The result can be ignored: whether the buffer filled up or both entries went out, nothing
	// else follows, and ctx->pos keeps the progress.
	emit_dots(file, ctx);
	return 0;
}

constinit const struct file_operations empty_dir_operations = {
	.llseek = empty_dir_llseek,
	.read = generic_read_dir,
	.iterate_shared = empty_dir_readdir,
	.fsync = noop_fsync,
};

// Turns an existing inode into a read-only empty directory owned by global root. The two links are
// its name and its dot entry, and the inode number and times are left as they were.
void make_empty_dir_inode(struct inode *inode)
{
	set_nlink(inode, 2);
	inode->i_mode = S_IFDIR | S_IRUGO | S_IXUGO;
	inode->i_uid = GLOBAL_ROOT_UID;
	inode->i_gid = GLOBAL_ROOT_GID;
	inode->i_rdev = 0;
	inode->i_size = 0;
	inode->i_blkbits = PAGE_SHIFT;
	inode->i_blocks = 0;

	inode->i_op = &empty_dir_inode_operations;
	inode->i_opflags &= (unsigned short)~I_OPFLAG_HAS_XATTR;
	inode->i_fop = &empty_dir_operations;
}

bool is_empty_dir_inode(struct inode *inode)
{
	// Both tables must match, so an inode that borrows just one of them is not taken for an empty
	// directory.
	return (inode->i_fop == &empty_dir_operations) &&
	       (inode->i_op == &empty_dir_inode_operations);
}

EXPORT_SYMBOL(simple_statfs);
EXPORT_SYMBOL(always_delete_dentry);
EXPORT_SYMBOL(simple_dentry_operations);
EXPORT_SYMBOL(simple_lookup);
EXPORT_SYMBOL(dcache_dir_open);
EXPORT_SYMBOL(dcache_dir_close);
EXPORT_SYMBOL(dcache_dir_lseek);
EXPORT_SYMBOL(dcache_readdir);
EXPORT_SYMBOL(generic_read_dir);
EXPORT_SYMBOL(simple_dir_operations);
EXPORT_SYMBOL(simple_dir_inode_operations);
EXPORT_SYMBOL(simple_getattr);
EXPORT_SYMBOL(simple_setattr);
EXPORT_SYMBOL(simple_link);
EXPORT_SYMBOL(simple_empty);
EXPORT_SYMBOL(simple_unlink);
EXPORT_SYMBOL(simple_rmdir);
EXPORT_SYMBOL(simple_rename);
EXPORT_SYMBOL(simple_fill_super);
EXPORT_SYMBOL(mount_pseudo_xattr);
EXPORT_SYMBOL(simple_pin_fs);
EXPORT_SYMBOL(simple_release_fs);
EXPORT_SYMBOL(alloc_anon_inode);
EXPORT_SYMBOL(noop_fsync);
