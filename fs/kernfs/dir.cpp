/*
 * kernfs directories: the node tree itself (creation, activation, the two
 * reference counts, removal with draining of active users, self-removal,
 * renaming, lookup by name and path, path strings) and the face of a
 * directory to the file-system core (lookup, listing, revalidation and the
 * mkdir, rmdir and rename calls the hierarchy answers).
 */
#include "kernfs-internal.h"
#include <varno/dcache.h>
#include <varno/namei.h>
#include <varno/rw.h>
#include <varno/libfs.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/timekeeping.h>
#include <varno/security.h>
#include <varno/lockdep.h>
#include <varno/export.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/bug.h>

// Guards the shape of the trees, activation and removal. Where both locks are needed, this one is
// taken first and kernfs_rename_lock inside it. Renaming a linked node holds both, so holding
// either is enough to read a node's parent and name.
DEFINE_MUTEX(kernfs_mutex);
/* Guards parent and name for readers without kernfs_mutex, and kernfs_pr_cont_buf. */
DEFINE_SPINLOCK(kernfs_rename_lock);

namespace {

// The terminator counts: a path of 4095 characters fits, while one of 4096 is refused by the walk
// and not printed.
constexpr size_t KERNFS_PATH_MAX = 4096;
// The listing position that means finished. kernfs_name_hash yields 2 to 0x7ffffffe, so no child
// can sit here, and 0 and 1 stay free for the two dot entries.
constexpr unsigned int HASH_END = 0x7fffffff;

/* Builds paths for messages and splits paths in kernfs_walk_ns; under kernfs_rename_lock. */
char kernfs_pr_cont_buf[KERNFS_PATH_MAX];

// Null passes through, so loops over rb_next end by themselves after the last sibling.
struct kernfs_node *rb_to_kn(struct rb_node *rb)
{
	return rb ? container_of(rb, struct kernfs_node, rb) : nullptr;
}

/* Whether a child's tag breaks the rule of parent (tagged children only below KERNFS_NS); warns. */
bool kernfs_ns_mismatch(const struct kernfs_node *parent, const char *name, const void *ns)
{
	bool has_ns = kernfs_ns_enabled(parent);

	if (has_ns == (ns != nullptr))
		return false;
	pr_warn("kernfs: ns %s in '%s' for '%s'\n", has_ns ? "required" : "invalid", parent->name, name);
	return true;
}

/* Wall-clock now, for the change and modification times of a parent. */
void kernfs_touch_parent_locked(struct kernfs_node *parent)
{
	lockdep_assert_held(&kernfs_mutex);
	// Without an iattr there is nowhere to keep the times. A null parent comes from the removal of
	// a root node.
	if (!parent || !parent->iattr)
		return;
	struct iattr *ia = &parent->iattr->ia_iattr;
	ktime_get_real_ts64(&ia->ia_ctime);
	ia->ia_mtime = ia->ia_ctime;
}

/* Sibling order: hash, then namespace tag, then name. */
int kernfs_name_compare(unsigned int hash, const char *name, const void *ns,
			const struct kernfs_node *kn)
{
	if (hash < kn->hash)
		return -1;
	if (hash > kn->hash)
		return 1;
	// Tags are compared as plain numbers, which is enough for a stable order. Equal names under
	// different tags can thus be siblings.
	if ((unsigned long)ns < (unsigned long)kn->ns)
		return -1;
	if ((unsigned long)ns > (unsigned long)kn->ns)
		return 1;
	return strcmp(name, kn->name);
}

// The hash, tag and name of kn must be final before the call, as they decide its place. A full
// match gives -EEXIST and leaves the tree unchanged. No reference is taken: the one from creation
// stands for the link, and removal drops it.
int kernfs_link_sibling_locked(struct kernfs_node *kn)
{
	lockdep_assert_held(&kernfs_mutex);
	struct rb_node **node = &kn->parent->dir.children.rb_node;
	struct rb_node *parent = nullptr;

	while (*node) {
		struct kernfs_node *pos = rb_to_kn(*node);
		int result = kernfs_name_compare(kn->hash, kn->name, kn->ns, pos);

		parent = *node;
		if (result < 0)
			node = &pos->rb.rb_left;
		else if (result > 0)
			node = &pos->rb.rb_right;
		else
			return -EEXIST;
	}
	rb_link_node(&kn->rb, parent, node);
	rb_insert_color(&kn->rb, &kn->parent->dir.children);
	if (kernfs_type(kn) == KERNFS_DIR)
		kn->parent->dir.subdirs++;
	return 0;
}

/* Whether kn was still linked (and this call unlinked it). */
bool kernfs_unlink_sibling_locked(struct kernfs_node *kn)
{
	lockdep_assert_held(&kernfs_mutex);
	// An empty rb node is the mark of an unlinked one, so of two overlapping removals only one
	// gets true and drops the link's reference.
	if (RB_EMPTY_NODE(&kn->rb))
		return false;
	// Uses the parent kn is filed under now, so a rename must unlink before it switches the
	// parent.
	if (kernfs_type(kn) == KERNFS_DIR)
		kn->parent->dir.subdirs--;
	rb_erase(&kn->rb, &kn->parent->dir.children);
	// rb_erase leaves the node's own pointers as they were; without this the node would still look
	// linked.
	RB_CLEAR_NODE(&kn->rb);
	return true;
}

// Follows first children down to a node that is no directory or has no children, which may be pos
// itself. This is where a children-first walk begins.
struct kernfs_node *kernfs_leftmost_descendant(struct kernfs_node *pos)
{
	for (;;) {
		if (kernfs_type(pos) != KERNFS_DIR)
			return pos;
		struct rb_node *rbn = rb_first(&pos->dir.children);
		if (!rbn)
			return pos;
		pos = rb_to_kn(rbn);
	}
}

/* Waits until every active user of kn has left; kernfs_mutex is dropped meanwhile. */
void kernfs_drain_locked(struct kernfs_node *kn)
{
	lockdep_assert_held(&kernfs_mutex);
	struct kernfs_root *root = kernfs_root_of(kn);

	// An active user may need the mutex before it can leave, so waiting with it held could
	// deadlock. The tree can change meanwhile, and callers must look at it afresh.
	mutex_unlock(&kernfs_mutex);
	// With two users left the count is the bias plus 2; it equals the bare bias once both have
	// gone.
	wait_event(root->deactivate_waitq, atomic_read(&kn->active) == KN_DEACTIVATED_BIAS);
	kernfs_unmap_bin_file(kn);
	mutex_lock(&kernfs_mutex);
}

// Removes kn with everything below it in two passes: deactivate all, then drain and unlink one by
// one. The mutex may be dropped on the way, so a caller that touches kn afterwards needs its own
// reference. A root node is never linked, hence the parent test before the check for an earlier
// removal.
void __kernfs_remove_locked(struct kernfs_node *kn)
{
	lockdep_assert_held(&kernfs_mutex);
	struct kernfs_node *pos;

	if (!kn || (kn->parent && RB_EMPTY_NODE(&kn->rb)))
		return;
	pr_debug("kernfs %s: removing\n", kn->name);

	/* No new active reference anywhere below from here on. */
	pos = nullptr;
	// The bias makes the count negative, which kernfs_get_active refuses. Nodes already inactive
	// are passed over, so it is not added twice.
	while ((pos = kernfs_next_descendant_post(pos, kn)))
		if (kernfs_active(pos))
			atomic_add(KN_DEACTIVATED_BIAS, &pos->active);

	/* Children before their parents; each drained of its users first. */
	do {
		// Searched from kn again each round because the drain may have let the tree change. With
		// children a (holding x) and b, the order is x, a, b, kn.
		pos = kernfs_leftmost_descendant(kn);
		// Another removal may unlink pos during the drain and drop the link's reference; this one
		// keeps it valid until the end of the round.
		kernfs_get(pos);
		// If kn was never activated, nobody could take an active reference on it, so there is
		// nothing to wait for.
		if (kn->flags & KERNFS_ACTIVATED)
			kernfs_drain_locked(pos);
		else
			WARN_ON_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS);

		// Whoever unlinks the node drops the link's reference. A root node has no link, so its
		// creation reference is dropped here directly.
		if (!pos->parent || kernfs_unlink_sibling_locked(pos)) {
			kernfs_touch_parent_locked(pos->parent);
			kernfs_put(pos);
		}
		kernfs_put(pos);
	} while (pos != kn);
}

// Empty components are skipped, so "/a//b/" reaches the same node as "a/b", and an empty path
// yields parent itself. Null means a component was not found or the path is too long. The result
// carries no reference and holds only under the mutex.
struct kernfs_node *kernfs_walk_ns_locked(struct kernfs_node *parent, const char *path,
					  const void *ns)
{
	lockdep_assert_held(&kernfs_mutex);
	char *p, *name;

	// strsep cuts up the shared buffer in place, so the lock must cover the whole loop, not just
	// the copy.
	SpinLockIrqSave guard(kernfs_rename_lock);
	if (strlcpy(kernfs_pr_cont_buf, path, sizeof(kernfs_pr_cont_buf)) >= sizeof(kernfs_pr_cont_buf))
		return nullptr;
	p = kernfs_pr_cont_buf;
	while ((name = strsep(&p, "/")) && parent) {
		if (*name == '\0')
			continue;
		parent = kernfs_find_ns(parent, name, ns);
	}
	return parent;
}

// Counts the steps up from to until from; if from is not above it, the count runs to the root.
int kernfs_depth(struct kernfs_node *from, struct kernfs_node *to)
{
	int depth = 0;

	while (to->parent && to != from) {
		depth++;
		to = to->parent;
	}
	return depth;
}

// Brings the deeper node up to the other's level, then climbs in step. For /a/b/c and /a/x the
// depths are 3 and 2: the first rises to /a/b, then both reach /a. Null means two separate
// hierarchies.
struct kernfs_node *kernfs_common_ancestor(struct kernfs_node *a, struct kernfs_node *b)
{
	if (a == b)
		return a;
	struct kernfs_root *ra = kernfs_root_of(a), *rb = kernfs_root_of(b);
	if (ra != rb)
		return nullptr;
	int da = kernfs_depth(ra->kn, a);
	int db = kernfs_depth(rb->kn, b);

	while (da > db) {
		a = a->parent;
		da--;
	}
	while (db > da) {
		b = b->parent;
		db--;
	}
	while (a != b) {
		a = a->parent;
		b = b->parent;
	}
	return a;
}

// A len at or past the end leaves no room, so append writes nothing yet still reports the length
// it wanted.
size_t room(size_t len, size_t buflen)
{
	return len < buflen ? buflen - len : 0;
}

/* Appends src at buf + len when there is room; returns strlen(src). */
size_t append(char *buf, size_t len, size_t buflen, const char *src)
{
	size_t n = strlen(src);
	size_t r = room(len, buflen);

	if (r) {
		// One byte is kept for the terminator: with room for 4, "abcdef" puts "abc" in the buffer
		// and still returns 6.
		size_t c = n < r - 1 ? n : r - 1;
		memcpy(buf + len, src, c);
		buf[len + c] = '\0';
	}
	return n;
}

// Returns the length the whole path needs, so a result of buflen or more means it was cut short. A
// null from stands for the root.
int kernfs_path_from_node_locked(struct kernfs_node *to, struct kernfs_node *from, char *buf,
				 size_t buflen)
{
	struct kernfs_node *common, *kn;
	size_t len = 0;
	int i, j, depth_from, depth_to;

	lockdep_assert_held(&kernfs_rename_lock);
	if (!from)
		from = kernfs_root_of(to)->kn;
	if (buf && buflen)
		buf[0] = '\0';
	if (from == to)
		return (int)append(buf, 0, buflen, "/");

	common = kernfs_common_ancestor(from, to);
	if (WARN_ON_ONCE(!common))
		return -EINVAL;
	depth_to = kernfs_depth(common, to);
	depth_from = kernfs_depth(common, from);

	// From /a/b to /a/c/d the common node is /a, depth_from is 1 and depth_to is 2, which gives
	// "/../c/d".
	for (i = 0; i < depth_from; i++)
		len += append(buf, len, buflen, "/..");
	for (i = depth_to - 1; i >= 0; i--) {
		// Nodes know only their parents, so each component is found by climbing from to: i steps
		// up for the one that is i levels above it.
		for (kn = to, j = 0; j < i; j++)
			kn = kn->parent;
		len += append(buf, len, buflen, "/");
		len += append(buf, len, buflen, kn->name);
	}
	return (int)len;
}

/* ---- The directory face ---- */

int kernfs_dop_revalidate(struct dentry *dentry, unsigned int flags)
{
	struct kernfs_node *kn;

	// Taking the mutex may sleep, which an RCU walk must not do; -ECHILD makes the caller retry in
	// the ordinary mode.
	if (flags & LK_RCU)
		return -ECHILD;
	// A node of this name may have been added since, so a negative entry is never reused; 0 forces
	// a new lookup.
	if (d_really_is_negative(dentry))
		return 0;

	kn = kernfs_dentry_node(dentry);
	MutexGuard guard(kernfs_mutex);
	// Nodes are removed, moved and renamed without telling the dcache, so each thing the dentry
	// assumes is compared with the node as it is now.
	if (!kernfs_active(kn))
		return 0;
	if (kernfs_dentry_node(dentry->d_parent) != kn->parent)
		return 0;
	if (strcmp((const char *)dentry->d_name.name, kn->name) != 0)
		return 0;
	if (kn->parent && kernfs_ns_enabled(kn->parent) && kernfs_info(dentry->d_sb)->ns != kn->ns)
		return 0;
	return 1;
}

// Gives back the reference that kernfs_iop_lookup took for the dentry.
void kernfs_dop_release(struct dentry *dentry)
{
	kernfs_put(kernfs_dentry_node(dentry));
}

struct dentry *kernfs_iop_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct kernfs_node *parent = (struct kernfs_node *)dir->i_private;
	const void *ns = nullptr;
	struct kernfs_node *kn;
	struct inode *inode;

	MutexGuard guard(kernfs_mutex);
	if (kernfs_ns_enabled(parent))
		ns = kernfs_info(dir->i_sb)->ns;
	kn = kernfs_find_ns(parent, (const char *)dentry->d_name.name, ns);
	// A node that is linked but not yet activated, or is being removed, looks the same as a
	// missing one.
	if (!kn || !kernfs_active(kn))
		return nullptr;

	// Taken while the mutex still keeps kn linked; from here the dentry owns it.
	kernfs_get(kn);
	dentry->d_fsdata = kn;
	inode = kernfs_get_inode(dir->i_sb, kn);
	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOMEM);
	return d_splice_alias(inode, dentry);
}

struct kernfs_syscall_ops *kernfs_scops(struct kernfs_node *kn)
{
	return kernfs_root_of(kn)->syscall_ops;
}

// The active reference holds off removal of the parent while the callback runs. kernfs_mutex is
// not held, so the callback can create nodes itself.
int kernfs_iop_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	struct kernfs_node *parent = (struct kernfs_node *)dir->i_private;
	struct kernfs_syscall_ops *scops = kernfs_scops(parent);
	int ret;

	if (!scops || !scops->mkdir)
		return -EPERM;
	if (!kernfs_get_active(parent))
		return -ENODEV;
	ret = scops->mkdir(parent, (const char *)dentry->d_name.name, mode);
	kernfs_put_active(parent);
	return ret;
}

// The callback runs with an active reference on the very node it is asked to remove. A plain
// kernfs_remove of kn would wait for that reference forever, so it must be given up first, as
// kernfs_remove_self does.
int kernfs_iop_rmdir(struct inode *dir, struct dentry *dentry)
{
	struct kernfs_node *kn = kernfs_dentry_node(dentry);
	struct kernfs_syscall_ops *scops = kernfs_scops(kn);
	int ret;

	if (!scops || !scops->rmdir)
		return -EPERM;
	if (!kernfs_get_active(kn))
		return -ENODEV;
	ret = scops->rmdir(kn);
	kernfs_put_active(kn);
	return ret;
}

int kernfs_iop_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		      struct dentry *new_dentry, unsigned int flags)
{
	struct kernfs_node *kn = kernfs_dentry_node(old_dentry);
	struct kernfs_node *new_parent = (struct kernfs_node *)new_dir->i_private;
	struct kernfs_syscall_ops *scops = kernfs_scops(kn);
	int ret;

	// No rename flag is supported, so requests such as an exchange are turned down.
	if (flags)
		return -EINVAL;
	if (!scops || !scops->rename)
		return -EPERM;
	if (!kernfs_get_active(kn))
		return -ENODEV;
	// Both nodes must stay alive for the callback; if the second fails, the first reference has to
	// be returned.
	if (!kernfs_get_active(new_parent)) {
		kernfs_put_active(kn);
		return -ENODEV;
	}
	ret = scops->rename(kn, new_parent, (const char *)new_dentry->d_name.name);
	kernfs_put_active(new_parent);
	kernfs_put_active(kn);
	return ret;
}

// The tag must match exactly; in an untagged directory both sides are null.
bool kernfs_dir_usable(const struct kernfs_node *pos, const void *ns)
{
	return kernfs_active(pos) && pos->ns == ns;
}

/* Whether the node a listing remembered is still where it left it, at position hash. */
bool kernfs_dir_pos_kept(const struct kernfs_node *pos, const struct kernfs_node *parent, loff_t hash)
{
	// The hash differs when the reader has seeked or the node was renamed; either way the
	// remembered node no longer marks the position.
	return pos && kernfs_active(pos) && pos->parent == parent && hash == pos->hash;
}

/*
 * Where a listing resumes: the remembered node when it is still a live child
 * at this position, else the first child whose hash is not below the
 * position. Its reference on the remembered node is dropped.
 */
struct kernfs_node *kernfs_dir_pos(const void *ns, struct kernfs_node *parent, loff_t hash,
				   struct kernfs_node *pos)
{
	lockdep_assert_held(&kernfs_mutex);
	if (pos) {
		// Judged before the put, which may free pos. A valid node outlives the put because it is
		// still linked and the mutex is held.
		bool valid = kernfs_dir_pos_kept(pos, parent, hash);
		kernfs_put(pos);
		if (!valid)
			pos = nullptr;
	}
	// At HASH_END the search is skipped and null is returned, so a finished listing stays
	// finished.
	if (!pos && hash > 1 && hash < HASH_END) {
		struct rb_node *node = parent->dir.children.rb_node;

		while (node) {
			pos = rb_to_kn(node);
			if (hash < pos->hash)
				node = node->rb_left;
			else if (hash > pos->hash)
				node = node->rb_right;
			else
				break;
		}
		/*
		 * The descent can stop on a node below the position, one this
		 * listing has already returned: start after it instead.
		 */
		if (pos && pos->hash < hash)
			pos = rb_to_kn(rb_next(&pos->rb));
	}
	while (pos && !kernfs_dir_usable(pos, ns))
		pos = rb_to_kn(rb_next(&pos->rb));
	return pos;
}

/*
 * The usable node after the one the listing returned last, at position
 * hash. That node may have been removed while the mutex was dropped for its
 * emission: the lookup by position then yields the first node after it,
 * which this listing has not returned yet and must not step over.
 */
struct kernfs_node *kernfs_dir_next_pos(const void *ns, struct kernfs_node *parent, loff_t hash,
					struct kernfs_node *pos)
{
	// Must be read before kernfs_dir_pos drops the reference on pos.
	bool still_there = kernfs_dir_pos_kept(pos, parent, hash);

	// Say the node at 500 was returned last and 300 and 700 are its neighbours. If 500 has been
	// removed, this yields 700, which is returned as it is; if 500 is still there, the loop below
	// steps from it to 700.
	pos = kernfs_dir_pos(ns, parent, hash, pos);
	if (pos && !still_there && pos->hash > hash)
		return pos;
	/* Past the node returned last, or past what shares its hash when it has gone. */
	while (pos) {
		do
			pos = rb_to_kn(rb_next(&pos->rb));
		while (pos && !kernfs_dir_usable(pos, ns));
		// Once the remembered node is gone, nothing tells which nodes of the same hash were
		// already returned, so all of them are passed over.
		if (still_there || !pos || pos->hash > hash)
			break;
	}
	return pos;
}

// The top four mode bits hold the file type in the numbering of the DT_ values: a directory's
// 0040555 gives 4, which is DT_DIR.
unsigned int kernfs_dt_type(const struct kernfs_node *kn)
{
	return (kn->mode >> 12) & 15;
}

// The position is 0 and 1 for the dot entries, then the hash of the current child. Between calls
// private_data holds a referenced node, which saves a search and tells apart children with equal
// hashes.
int kernfs_fop_readdir(struct file *file, struct dir_context *ctx)
{
	struct dentry *dentry = file->f_path.dentry;
	struct kernfs_node *parent = kernfs_dentry_node(dentry);
	struct kernfs_node *pos = (struct kernfs_node *)file->private_data;
	const void *ns = nullptr;
	char small[128];

	// The position moves on only after the entry was accepted, so a full buffer makes the next
	// call offer it again.
	if (ctx->pos == 0) {
		if (!dir_emit(ctx, ".", 1, d_inode(dentry)->i_ino, DT_DIR))
			return 0;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		if (!dir_emit(ctx, "..", 2, d_inode(dentry->d_parent)->i_ino, DT_DIR))
			return 0;
		ctx->pos = 2;
	}

	mutex_lock(&kernfs_mutex);
	if (kernfs_ns_enabled(parent))
		ns = kernfs_info(dentry->d_sb)->ns;
	for (pos = kernfs_dir_pos(ns, parent, ctx->pos, pos); pos;
	     pos = kernfs_dir_next_pos(ns, parent, ctx->pos, pos)) {
		/* A rename may free the name once the mutex is dropped: emit a copy. */
		size_t len = strlen(pos->name);
		// Names of up to 127 characters fit on the stack with their terminator; longer ones are
		// allocated.
		char *name = len < sizeof(small) ? small : (char *)kmalloc(len + 1, GFP_KERNEL);
		unsigned int type = kernfs_dt_type(pos);
		u64 ino = pos->ino;

		// Recorded before the emission: if the buffer turns out full, the next call resumes at
		// this child, which has not been delivered.
		ctx->pos = pos->hash;
		file->private_data = pos;
		kernfs_get(pos);
		// Checked only now, so that the position and the reference are already stored and a later
		// call can retry this child.
		if (!name) {
			mutex_unlock(&kernfs_mutex);
			return -ENOMEM;
		}
		memcpy(name, pos->name, len + 1);
		// dir_emit copies to user memory and may fault, so the tree is not kept locked across it.
		mutex_unlock(&kernfs_mutex);
		bool more = dir_emit(ctx, name, (int)len, ino, type);
		if (name != small)
			kfree(name);
		if (!more)
			return 0;
		mutex_lock(&kernfs_mutex);
	}
	mutex_unlock(&kernfs_mutex);
	// The last reference was already dropped while looking for a next node; a pointer left here
	// would be put again on release.
	file->private_data = nullptr;
	ctx->pos = HASH_END;
	return 0;
}

// A listing given up midway still holds its node, while a finished one leaves null, which
// kernfs_put accepts.
int kernfs_dir_fop_release(struct inode *inode, struct file *filp)
{
	kernfs_put((struct kernfs_node *)filp->private_data);
	return 0;
}

} // namespace

// The two work as a pair: release frees what lookup attached, and revalidate decides whether it
// may still be used.
constinit const struct dentry_operations kernfs_dops = {
	.d_revalidate = kernfs_dop_revalidate,
	.d_release = kernfs_dop_release,
};

constinit const struct inode_operations kernfs_dir_iops = {
	.lookup = kernfs_iop_lookup,
	.permission = kernfs_iop_permission,
	.mkdir = kernfs_iop_mkdir,
	.rmdir = kernfs_iop_rmdir,
	.rename = kernfs_iop_rename,
	.setattr = kernfs_iop_setattr,
	.getattr = kernfs_iop_getattr,
	.listxattr = kernfs_iop_listxattr,
};

// iterate_shared lets listings of one directory run side by side, so kernfs_fop_readdir relies on
// kernfs_mutex rather than the inode lock for the children.
constinit const struct file_operations kernfs_dir_fops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = kernfs_fop_readdir,
	.release = kernfs_dir_fop_release,
};

/* ---- Names, hashes and lookup ---- */

extern "C" unsigned int kernfs_name_hash(const char *name, const void *ns)
{
	// Starting from the tag spreads equal names of different namespaces over the tree.
	u64 hash = (u64)(unsigned long)ns;

	for (; *name; name++) {
		u64 c = (u64)(s64)(signed char)*name;
		// For "a" (97) with no tag this is (0 + 1552 + 6) * 11 = 17138, which the steps below turn
		// into 573390110.
		hash = (hash + (c << 4) + (c >> 4)) * 11;
	}
	u32 h = (u32)hash * 0x61C88647u;
	h &= 0x7fffffffu;
	// 0 and 1 become 2 and 3, and HASH_END becomes 0x7ffffffe. The collisions this adds do no
	// harm, since siblings are compared by tag and name as well.
	if (h < 2)
		h += 2;
	if (h >= HASH_END)
		h = HASH_END - 1;
	return h;
}

// The result carries no reference and is valid only while the mutex is held. Inactive nodes are
// found too, so callers that care must test kernfs_active.
extern "C" struct kernfs_node *kernfs_find_ns(struct kernfs_node *parent, const char *name,
					      const void *ns)
{
	lockdep_assert_held(&kernfs_mutex);
	/* Only a directory has children: a file's or link's union holds other things. */
	if (kernfs_type(parent) != KERNFS_DIR)
		return nullptr;
	if (kernfs_ns_mismatch(parent, name, ns))
		return nullptr;
	struct rb_node *node = parent->dir.children.rb_node;
	unsigned int hash = kernfs_name_hash(name, ns);
	while (node) {
		struct kernfs_node *kn = rb_to_kn(node);
		int result = kernfs_name_compare(hash, name, ns, kn);

		if (result < 0)
			node = node->rb_left;
		else if (result > 0)
			node = node->rb_right;
		else
			return kn;
	}
	return nullptr;
}

extern "C" struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent, const char *name,
						      const void *ns)
{
	MutexGuard guard(kernfs_mutex);
	struct kernfs_node *kn = kernfs_find_ns(parent, name, ns);

	// Taken before the mutex is released, or a removal could free the node in between. Null passes
	// through.
	kernfs_get(kn);
	return kn;
}
EXPORT_SYMBOL_GPL(kernfs_find_and_get_ns);

extern "C" struct kernfs_node *kernfs_walk_and_get_ns(struct kernfs_node *parent, const char *path,
						      const void *ns)
{
	MutexGuard guard(kernfs_mutex);
	struct kernfs_node *kn = kernfs_walk_ns_locked(parent, path, ns);

	kernfs_get(kn);
	return kn;
}

// The lock keeps a rename from switching the parent, and then dropping its reference, between the
// read and the get. A root node gives null.
extern "C" struct kernfs_node *kernfs_get_parent(struct kernfs_node *kn)
{
	SpinLockIrqSave guard(kernfs_rename_lock);
	struct kernfs_node *parent = kn->parent;

	kernfs_get(parent);
	return parent;
}

// Returns the full name length even when the buffer is too small. A root node's own name is empty,
// so "/" is shown instead.
extern "C" int kernfs_name(struct kernfs_node *kn, char *buf, size_t buflen)
{
	SpinLockIrqSave guard(kernfs_rename_lock);

	if (buf && buflen)
		buf[0] = '\0';
	return (int)append(buf, 0, buflen, kn->parent ? kn->name : "/");
}

extern "C" int kernfs_path_from_node(struct kernfs_node *to, struct kernfs_node *from, char *buf,
				     size_t buflen)
{
	SpinLockIrqSave guard(kernfs_rename_lock);

	return kernfs_path_from_node_locked(to, from, buf, buflen);
}
EXPORT_SYMBOL_GPL(kernfs_path_from_node);

extern "C" void pr_cont_kernfs_name(struct kernfs_node *kn)
{
	SpinLockIrqSave guard(kernfs_rename_lock);

	pr_cont("%s", kn->parent ? kn->name : "/");
}

extern "C" void pr_cont_kernfs_path(struct kernfs_node *kn)
{
	SpinLockIrqSave guard(kernfs_rename_lock);
	int sz = kernfs_path_from_node_locked(kn, nullptr, kernfs_pr_cont_buf,
					      sizeof(kernfs_pr_cont_buf));

	// A negative result must be sorted out before the cast to size_t, where it would pass for a
	// huge length.
	if (sz < 0)
		pr_cont("(error)");
	else if ((size_t)sz >= sizeof(kernfs_pr_cont_buf))
		pr_cont("(name too long)");
	else
		pr_cont("%s", kernfs_pr_cont_buf);
}

/* ---- References ---- */

extern "C" void kernfs_get(struct kernfs_node *kn)
{
	if (kn) {
		// A count of zero means the node is already being freed, and raising it would not bring it
		// back.
		WARN_ON_ONCE(atomic_read(&kn->count) <= 0);
		atomic_inc(&kn->count);
	}
}
EXPORT_SYMBOL_GPL(kernfs_get);

extern "C" void kernfs_put(struct kernfs_node *kn)
{
	struct kernfs_node *parent;
	struct kernfs_root *root;

	if (!kn || !atomic_dec_and_test(&kn->count))
		return;
	// Fetched while kn is still valid; the root record itself lives until its root node is freed.
	root = kernfs_root_of(kn);
	// Each node holds a reference on its parent, so freeing one may free the next above it.
	// Climbing in a loop keeps stack use flat for deep trees.
	for (;;) {
		parent = kn->parent;
		WARN_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS,
			  "kernfs_put: %s/%s: released with incorrect active_ref %d\n",
			  parent ? parent->name : "", kn->name, atomic_read(&kn->active));
		// A link keeps its target alive until the link itself is freed.
		if (kernfs_type(kn) == KERNFS_LINK)
			kernfs_put(kn->symlink.target_kn);
		kfree_const(kn->name);
		if (kn->iattr) {
			if (kn->iattr->ia_secdata)
				security_release_secctx((char *)kn->iattr->ia_secdata,
							kn->iattr->ia_secdata_len);
			simple_xattrs_free(&kn->iattr->xattrs);
			kfree(kn->iattr);
		}
		ida_simple_remove(&root->ino_ida, kn->ino);
		kmem_cache_free(kernfs_node_cache, kn);

		kn = parent;
		if (!kn) {
			/* The root node went: the hierarchy with it. */
			ida_destroy(&root->ino_ida);
			kfree(root);
			return;
		}
		if (!atomic_dec_and_test(&kn->count))
			return;
	}
}
EXPORT_SYMBOL_GPL(kernfs_put);

extern "C" bool kernfs_get_active(struct kernfs_node *kn)
{
	if (!kn)
		return false;
	int v = atomic_read(&kn->active);
	for (;;) {
		// Negative means never activated or being removed. This is what stops new users during a
		// drain.
		if (v < 0)
			return false;
		int old = atomic_cmpxchg(&kn->active, v, v + 1);
		if (old == v)
			return true;
		// The exchange returned the count as it is now, so the next round tests it for
		// deactivation again before trying to raise it.
		v = old;
	}
}

extern "C" void kernfs_put_active(struct kernfs_node *kn)
{
	if (!kn)
		return;
	// Looked up before the count drops, because a waiting removal may then go on and release kn.
	struct kernfs_root *root = kernfs_root_of(kn);
	if (atomic_dec_return(&kn->active) == KN_DEACTIVATED_BIAS)
		wake_up_all(&root->deactivate_waitq);
}

extern "C" void kernfs_break_active_protection(struct kernfs_node *kn)
{
	/* The caller's reference may be the last one a removal waits for. */
	kernfs_put_active(kn);
}

extern "C" void kernfs_unbreak_active_protection(struct kernfs_node *kn)
{
	/* Taken without checking the state: the caller held one before breaking. */
	atomic_inc(&kn->active);
}

/* ---- Creation ---- */

namespace {

// The new node has one reference for its creator and the bare bias as its active count, so it is
// unusable until kernfs_activate. Any failure undoes the earlier steps and returns null.
struct kernfs_node *__kernfs_new_node(struct kernfs_root *root, const char *name, umode_t mode,
				      unsigned int flags)
{
	struct kernfs_node *kn;
	int ret;

	name = kstrdup_const(name, GFP_KERNEL);
	if (!name)
		return nullptr;
	kn = (struct kernfs_node *)kmem_cache_zalloc(kernfs_node_cache, GFP_KERNEL);
	if (!kn)
		goto err_name;
	// Numbers start at 1, so no node gets inode number 0.
	ret = ida_simple_get(&root->ino_ida, 1, 0, GFP_KERNEL);
	if (ret < 0)
		goto err_node;
	kn->ino = (unsigned int)ret;
	atomic_set(&kn->count, 1);
	atomic_set(&kn->active, KN_DEACTIVATED_BIAS);
	RB_CLEAR_NODE(&kn->rb);
	kn->name = name;
	kn->mode = mode;
	kn->flags = (unsigned short)flags;
	return kn;

err_node:
	kmem_cache_free(kernfs_node_cache, kn);
err_name:
	kfree_const(name);
	return nullptr;
}

} // namespace

extern "C" struct kernfs_node *kernfs_new_node(struct kernfs_node *parent, const char *name,
					       umode_t mode, unsigned int flags)
{
	struct kernfs_node *kn = __kernfs_new_node(kernfs_root_of(parent), name, mode, flags);

	if (kn) {
		// Keeps the parent in memory as long as the child exists, even after removal; kernfs_put
		// drops it when the child is freed.
		kernfs_get(parent);
		kn->parent = parent;
	}
	return kn;
}

// Links a prepared node and, unless the root asks for a delay, activates it. Tag and name must be
// set beforehand. On failure kn still belongs to the caller, who must put it.
extern "C" int kernfs_add_one(struct kernfs_node *kn)
{
	struct kernfs_node *parent = kn->parent;
	int ret;

	mutex_lock(&kernfs_mutex);
	ret = -EINVAL;
	if (kernfs_ns_mismatch(parent, kn->name, kn->ns))
		goto out_unlock;
	if (kernfs_type(parent) != KERNFS_DIR)
		goto out_unlock;
	ret = -ENOENT;
	if (parent->flags & KERNFS_EMPTY_DIR)
		goto out_unlock;
	// The parent is being removed: a child added now could be missed by the deactivation pass. A
	// parent never activated is fine, so trees can be built before they go live.
	if ((parent->flags & KERNFS_ACTIVATED) && !kernfs_active(parent))
		goto out_unlock;

	kn->hash = kernfs_name_hash(kn->name, kn->ns);
	ret = kernfs_link_sibling_locked(kn);
	if (ret)
		goto out_unlock;
	kernfs_touch_parent_locked(parent);
	mutex_unlock(&kernfs_mutex);

	// kernfs_activate takes the mutex itself, so it can run only after the unlock.
	if (!(kernfs_root_of(kn)->flags & KERNFS_ROOT_CREATE_DEACTIVATED))
		kernfs_activate(kn);
	return 0;

out_unlock:
	mutex_unlock(&kernfs_mutex);
	return ret;
}

extern "C" struct kernfs_root *kernfs_create_root(struct kernfs_syscall_ops *scops,
						  unsigned int flags, void *priv)
{
	struct kernfs_root *root;
	struct kernfs_node *kn;

	root = (struct kernfs_root *)kzalloc(sizeof(*root), GFP_KERNEL);
	if (!root)
		return (struct kernfs_root *)ERR_PTR(-ENOMEM);
	ida_init(&root->ino_ida);
	INIT_LIST_HEAD(&root->supers);
	init_waitqueue_head(&root->deactivate_waitq);

	kn = __kernfs_new_node(root, "", S_IFDIR | 0555, KERNFS_DIR);
	if (!kn) {
		ida_destroy(&root->ino_ida);
		kfree(root);
		return (struct kernfs_root *)ERR_PTR(-ENOMEM);
	}
	kn->priv = priv;
	// Must be set before the node is activated or put, as finding the root from a node without a
	// parent depends on it.
	kn->dir.root = root;
	root->syscall_ops = scops;
	root->flags = flags;
	root->kn = kn;

	if (!(root->flags & KERNFS_ROOT_CREATE_DEACTIVATED))
		kernfs_activate(kn);
	return root;
}

extern "C" void kernfs_destroy_root(struct kernfs_root *root)
{
	/* The record goes with the root node's last reference. */
	kernfs_remove(root->kn);
}

extern "C" struct kernfs_node *kernfs_create_dir_ns(struct kernfs_node *parent, const char *name,
						    umode_t mode, void *priv, const void *ns)
{
	struct kernfs_node *kn;
	int rc;

	kn = kernfs_new_node(parent, name, (umode_t)(mode | S_IFDIR), KERNFS_DIR);
	if (!kn)
		return (struct kernfs_node *)ERR_PTR(-ENOMEM);
	// A directory carries its own pointer to the root, set before the node becomes reachable.
	kn->dir.root = kernfs_root_of(parent);
	kn->ns = ns;
	kn->priv = priv;

	rc = kernfs_add_one(kn);
	if (!rc)
		return kn;
	// The creation reference is the only one, so this frees the node, its name and number, and its
	// hold on the parent.
	kernfs_put(kn);
	return (struct kernfs_node *)ERR_PTR(rc);
}

extern "C" struct kernfs_node *kernfs_create_empty_dir(struct kernfs_node *parent, const char *name)
{
	struct kernfs_node *kn;
	int rc;

	kn = kernfs_new_node(parent, name, S_IFDIR | 0555, KERNFS_DIR);
	if (!kn)
		return (struct kernfs_node *)ERR_PTR(-ENOMEM);
	// Set before linking, so there is no moment at which kernfs_add_one would accept a child here.
	kn->flags |= KERNFS_EMPTY_DIR;
	kn->dir.root = kernfs_root_of(parent);

	rc = kernfs_add_one(kn);
	if (!rc)
		return kn;
	kernfs_put(kn);
	return (struct kernfs_node *)ERR_PTR(rc);
}

// Start with a null pos; null comes back after root. If root has children a (holding x) and b, the
// order is x, a, b, root. Children first means that a node's parent is still untouched when the
// walk climbs to it.
extern "C" struct kernfs_node *kernfs_next_descendant_post(struct kernfs_node *pos,
							   struct kernfs_node *root)
{
	lockdep_assert_held(&kernfs_mutex);
	if (!pos)
		return kernfs_leftmost_descendant(root);
	if (pos == root)
		return nullptr;
	struct rb_node *rbn = rb_next(&pos->rb);
	if (rbn)
		return kernfs_leftmost_descendant(rb_to_kn(rbn));
	return pos->parent;
}

namespace {

/* Whether kn or an ancestor has been deactivated by a removal (that may still be draining). */
bool kernfs_below_removal(const struct kernfs_node *kn)
{
	// A node that was never activated is inactive as well, so the flag is needed to tell a removal
	// from a node still waiting for activation.
	for (; kn; kn = kn->parent)
		if ((kn->flags & KERNFS_ACTIVATED) && !kernfs_active(kn))
			return true;
	return false;
}

} // namespace

extern "C" void kernfs_activate(struct kernfs_node *kn)
{
	struct kernfs_node *pos = nullptr;

	MutexGuard guard(kernfs_mutex);
	while ((pos = kernfs_next_descendant_post(pos, kn))) {
		if (pos->flags & KERNFS_ACTIVATED)
			continue;
		/*
		 * A removal draining with the mutex dropped has passed over this
		 * never-activated node; activated now, it would be usable again
		 * and the drain would wait for it forever.
		 */
		if (kernfs_below_removal(pos->parent))
			continue;
		WARN_ON_ONCE(pos->parent && RB_EMPTY_NODE(&pos->rb));
		WARN_ON_ONCE(atomic_read(&pos->active) != KN_DEACTIVATED_BIAS);
		// Takes the count from the bare bias to 0, which opens the node to kernfs_get_active.
		atomic_sub(KN_DEACTIVATED_BIAS, &pos->active);
		pos->flags |= KERNFS_ACTIVATED;
	}
}

/* ---- Removal and renaming ---- */

extern "C" void kernfs_remove(struct kernfs_node *kn)
{
	MutexGuard guard(kernfs_mutex);
	__kernfs_remove_locked(kn);
}

extern "C" int kernfs_remove_by_name_ns(struct kernfs_node *parent, const char *name, const void *ns)
{
	struct kernfs_node *kn;

	if (!parent) {
		WARN(1, "kernfs: can not remove '%s', no directory\n", name);
		return -ENOENT;
	}
	MutexGuard guard(kernfs_mutex);
	kn = kernfs_find_ns(parent, name, ns);
	if (!kn)
		return -ENOENT;
	/*
	 * The removal drops the mutex while it drains; a concurrent removal of
	 * an ancestor may unlink kn meanwhile, and only this reference keeps it
	 * alive for the rest of the walk.
	 */
	kernfs_get(kn);
	__kernfs_remove_locked(kn);
	kernfs_put(kn);
	return 0;
}

// Lets a node be removed from within its own active use. Of several callers at once, one does the
// removal and gets true; the others wait and get false. Each must hold an active reference and an
// ordinary one, as kn is used after the removal.
extern "C" bool kernfs_remove_self(struct kernfs_node *kn)
{
	bool ret;

	mutex_lock(&kernfs_mutex);
	// The drain waits for every active reference, so keeping the caller's own would make it wait
	// for itself.
	kernfs_break_active_protection(kn);
	if (!(kn->flags & KERNFS_SUICIDAL)) {
		// Set before the removal, which drops the mutex: a second caller arriving then must take
		// the waiting branch.
		kn->flags |= KERNFS_SUICIDAL;
		__kernfs_remove_locked(kn);
		kn->flags |= KERNFS_SUICIDED;
		ret = true;
	} else {
		wait_queue_head_t *waitq = &kernfs_root_of(kn)->deactivate_waitq;
		DEFINE_WAIT(wait);

		for (;;) {
			// Queued before the condition is tested, so a wake-up between the test and schedule is
			// not lost.
			prepare_to_wait(waitq, &wait, TASK_UNINTERRUPTIBLE);
			// The flag says the removal is done; the count says the remover has left too. Its
			// reference makes the count the bias plus 1, and its final kernfs_put_active brings
			// back the bare bias and wakes the waiters.
			if ((kn->flags & KERNFS_SUICIDED) &&
			    atomic_read(&kn->active) == KN_DEACTIVATED_BIAS)
				break;
			mutex_unlock(&kernfs_mutex);
			schedule();
			mutex_lock(&kernfs_mutex);
		}
		finish_wait(waitq, &wait);
		WARN_ON_ONCE(!RB_EMPTY_NODE(&kn->rb));
		ret = false;
	}
	// Done before the mutex is released; otherwise a waiter could see the flag with the bare bias
	// and return while the remover is still active.
	kernfs_unbreak_active_protection(kn);
	mutex_unlock(&kernfs_mutex);
	return ret;
}

extern "C" int kernfs_rename_ns(struct kernfs_node *kn, struct kernfs_node *new_parent,
				const char *new_name, const void *new_ns)
{
	struct kernfs_node *old_parent;
	const char *old_name = nullptr;
	unsigned long flags;

	if (!kn->parent)
		return -EINVAL;

	MutexGuard guard(kernfs_mutex);
	if (!kernfs_active(kn) || !kernfs_active(new_parent) ||
	    (new_parent->flags & KERNFS_EMPTY_DIR))
		return -ENOENT;
	/*
	 * The new parent must be a directory that takes the new tag, and not kn
	 * itself or below it: linking there would make a loop of parents.
	 */
	if (kernfs_type(new_parent) != KERNFS_DIR || kernfs_ns_mismatch(new_parent, new_name, new_ns))
		return -EINVAL;
	for (struct kernfs_node *pos = new_parent; pos; pos = pos->parent)
		if (pos == kn)
			return -EINVAL;
	// Has to come before the search below, which would find kn itself and report -EEXIST for a
	// rename that changes nothing.
	if (kn->parent == new_parent && kn->ns == new_ns && strcmp(kn->name, new_name) == 0)
		return 0;
	if (kernfs_find_ns(new_parent, new_name, new_ns))
		return -EEXIST;

	// The copy is made before the tree is touched, so running out of memory leaves kn where it
	// was. Null afterwards means the name stays.
	if (strcmp(kn->name, new_name) != 0) {
		new_name = kstrdup_const(new_name, GFP_KERNEL);
		if (!new_name)
			return -ENOMEM;
	} else {
		new_name = nullptr;
	}

	// The old hash, parent and tag still match the tree here; changing them first would break the
	// sibling order and the subdirs count.
	kernfs_unlink_sibling_locked(kn);
	kernfs_get(new_parent);

	spin_lock_irqsave(&kernfs_rename_lock, flags);
	old_parent = kn->parent;
	kn->parent = new_parent;
	kn->ns = new_ns;
	if (new_name) {
		old_name = kn->name;
		kn->name = new_name;
	}
	spin_unlock_irqrestore(&kernfs_rename_lock, flags);

	// Needs the new name and tag. The insertion cannot meet a duplicate, as the mutex has been
	// held since the search.
	kn->hash = kernfs_name_hash(kn->name, kn->ns);
	kernfs_link_sibling_locked(kn);

	// Released only after the switch under kernfs_rename_lock, so no reader holding that lock can
	// still be using the old parent or name.
	kernfs_put(old_parent);
	kfree_const(old_name);
	return 0;
}
