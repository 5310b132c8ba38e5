/*
 * Binding inodes to dentries (instantiate, add, splice, aliases for file
 * handles) and changing names and places of dentries in the cache (move,
 * exchange, temporary-file names, mount points).
 *
 * A binding changes under the inode's i_lock and the dentry's d_lock, the
 * inode pointer and type inside a d_seq write section. Moves run with
 * rename_lock held for writing.
 */
#include "dcache_priv.h"
#include "internal.h"
#include <varno/security.h>
#include <varno/export.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/rwsem.h>
#include <varno/sprintf.h>
#include <varno/string.h>

/* Notification masks: watches on children, and the child events. */
#define FS_EVENT_ON_CHILD	0x08000000u
#define FS_CHILD_EVENTS		0x000303FFu

extern "C" void __d_set_inode_and_type(struct dentry *dentry, struct inode *inode, unsigned type_flags)
{
	unsigned flags;

	WRITE_ONCE(dentry->d_inode, inode);
	flags = READ_ONCE(dentry->d_flags);
	flags &= ~(D_TYPE_MASK | D_FALLTHRU);
	flags |= type_flags;
	WRITE_ONCE(dentry->d_flags, flags);
}

/* d_flags_for_inode, inline in the binding of every new inode. */
static __always_inline unsigned int inode_type_flags(struct inode *inode)
{
	unsigned int add_flags = D_TYPE_REGULAR;

	if (!inode)
		return 0;

	if (S_ISDIR(inode->i_mode)) {
		add_flags = D_TYPE_DIRECTORY;
		if (!(inode->i_opflags & I_OPFLAG_HAS_LOOKUP)) {
			if (!inode->i_op->lookup)
				add_flags = D_TYPE_AUTODIR;
			else
				__atomic_fetch_or(&inode->i_opflags, I_OPFLAG_HAS_LOOKUP,
						  __ATOMIC_RELAXED);
		}
		goto type_determined;
	}

	if (!(inode->i_opflags & I_OPFLAG_NO_LINK)) {
		if (inode->i_op->get_link) {
			add_flags = D_TYPE_SYMLINK;
			goto type_determined;
		}
		__atomic_fetch_or(&inode->i_opflags, I_OPFLAG_NO_LINK, __ATOMIC_RELAXED);
	}

	if (!S_ISREG(inode->i_mode))
		add_flags = D_TYPE_SPECIAL;

type_determined:
	if (inode->i_flags & IFL_AUTOMOUNT)
		add_flags |= D_NEED_AUTOMOUNT;
	return add_flags;
}

unsigned int d_flags_for_inode(struct inode *inode)
{
	return inode_type_flags(inode);
}

/* d_lock held: does the parent's inode watch its children? Inline: every binding asks. */
static inline void d_update_parent_watched(struct dentry *dentry)
{
	struct inode *p_inode = dentry->d_parent->d_inode;
	bool watched = p_inode && (p_inode->i_fsnotify_mask & FS_EVENT_ON_CHILD) &&
		       (p_inode->i_fsnotify_mask & FS_CHILD_EVENTS);

	lockdep_assert_held(&dentry->d_lock);
	if (watched)
		dentry->d_flags |= D_PARENT_WATCHED;
	else
		dentry->d_flags &= ~D_PARENT_WATCHED;
}

/* The inode's i_lock and the dentry's d_lock held: inode becomes the dentry's, as one of its aliases. */
static void d_bind_inode_locked(struct dentry *dentry, struct inode *inode)
{
	unsigned add_flags = inode_type_flags(inode);

	lockdep_assert_held(&inode->i_lock);
	lockdep_assert_held(&dentry->d_lock);
	hlist_add_head(&dentry->d_u.d_alias, &inode->i_dentry);
	d_seq_write_begin(dentry);
	__d_set_inode_and_type(dentry, inode, add_flags);
	d_seq_write_end(dentry);
	d_update_parent_watched(dentry);
}

/* The inode's i_lock held. */
static inline void __d_instantiate(struct dentry *dentry, struct inode *inode)
{
	lockdep_assert_held(&inode->i_lock);
	WARN_ON(d_in_lookup(dentry));
	SpinLock guard(dentry->d_lock);
	d_bind_inode_locked(dentry, inode);
}

void d_instantiate(struct dentry *entry, struct inode *inode)
{
	BUG_ON(!hlist_unhashed(&entry->d_u.d_alias));
	if (inode) {
		SpinLock guard(inode->i_lock);
		__d_instantiate(entry, inode);
	}
	security_d_instantiate(entry, inode);
}
EXPORT_SYMBOL(d_instantiate);

int d_instantiate_no_diralias(struct dentry *entry, struct inode *inode)
{
	BUG_ON(!hlist_unhashed(&entry->d_u.d_alias));

	SpinLock guard(inode->i_lock);
	if (S_ISDIR(inode->i_mode) && !hlist_empty(&inode->i_dentry)) {
		guard.unlock();
		iput(inode);
		return -EBUSY;
	}
	__d_instantiate(entry, inode);
	return 0;
}

/* Binds (or leaves negative) and hashes; ends the in-lookup state. The inode's i_lock held; released. */
static void __d_add(struct dentry *dentry, struct inode *inode)
{
	struct inode *dir = nullptr;
	unsigned n = 0;

	if (inode)
		lockdep_assert_held(&inode->i_lock);
	SpinLock guard(dentry->d_lock);
	if (d_in_lookup(dentry)) {
		dir = dentry->d_parent->d_inode;
		n = start_dir_add(dir);
		__d_lookup_done(dentry);
	}
	if (inode)
		d_bind_inode_locked(dentry, inode);
	__d_rehash(dentry);
	if (dir)
		end_dir_add(dir, n);
	guard.unlock();
	if (inode)
		spin_unlock(&inode->i_lock);
}

void d_add(struct dentry *entry, struct inode *inode)
{
	/* Explicit call: __d_add releases i_lock. */
	if (inode)
		spin_lock(&inode->i_lock);
	__d_add(entry, inode);
}

/* The inode's i_lock held: its first alias, referenced. */
static struct dentry *__d_find_any_alias(struct inode *inode)
{
	lockdep_assert_held(&inode->i_lock);
	if (hlist_empty(&inode->i_dentry))
		return nullptr;
	struct dentry *alias = hlist_entry(inode->i_dentry.first, struct dentry, d_u.d_alias);

	return dget(alias);
}

struct dentry *d_find_any_alias(struct inode *inode)
{
	struct dentry *de;

	SpinLock guard(inode->i_lock);
	de = __d_find_any_alias(inode);
	return de;
}

/* The inode's i_lock held: a hashed alias (any for a directory), a disconnected root only as a last resort. */
static struct dentry *__d_find_alias(struct inode *inode)
{
	struct dentry *alias, *discon_alias;

	lockdep_assert_held(&inode->i_lock);
again:
	discon_alias = nullptr;
	hlist_for_each_entry(alias, &inode->i_dentry, d_u.d_alias) {
		SpinLock guard(alias->d_lock);
		if (S_ISDIR(inode->i_mode) || !d_unhashed(alias)) {
			if (IS_ROOT(alias) && (alias->d_flags & D_DISCONNECTED)) {
				discon_alias = alias;
			} else {
				__dget_dlock(alias);
				return alias;
			}
		}
	}
	if (discon_alias) {
		alias = discon_alias;
		SpinLock guard(alias->d_lock);
		if (S_ISDIR(inode->i_mode) || !d_unhashed(alias)) {
			__dget_dlock(alias);
			return alias;
		}
		guard.unlock();
		goto again;
	}
	return nullptr;
}

struct dentry *d_find_alias(struct inode *inode)
{
	struct dentry *de = nullptr;

	if (!hlist_empty(&inode->i_dentry)) {
		SpinLock guard(inode->i_lock);
		de = __d_find_alias(inode);
	}
	return de;
}

struct dentry *d_exact_alias(struct dentry *entry, struct inode *inode)
{
	struct dentry *alias;
	unsigned int hash = entry->d_name.hash;

	SpinLock guard(inode->i_lock);
	hlist_for_each_entry(alias, &inode->i_dentry, d_u.d_alias) {
		if (alias->d_name.hash != hash || alias->d_parent != entry->d_parent ||
		    !d_same_name(alias, entry->d_parent, &entry->d_name))
			continue;
		SpinLock alias_guard(alias->d_lock);
		if (!d_unhashed(alias))
			return nullptr;
		__dget_dlock(alias);
		__d_rehash(alias);
		return alias;
	}
	return nullptr;
}

/* Binds tmp to inode as a file-handle root unless an alias got there first: that one, referenced. */
static struct dentry *d_bind_anon_alias(struct inode *inode, struct dentry *tmp, bool disconnected)
{
	SpinLock guard(inode->i_lock);
	struct dentry *res = __d_find_any_alias(inode);

	if (res)
		return res;

	unsigned add_flags = d_flags_for_inode(inode);

	if (disconnected)
		add_flags |= D_DISCONNECTED;

	SpinLock tmp_guard(tmp->d_lock);
	__d_set_inode_and_type(tmp, inode, add_flags);
	hlist_add_head(&tmp->d_u.d_alias, &inode->i_dentry);
	/* Roots for file handles live on the super block's anonymous list and count as hashed. */
	hlist_bl_lock(&tmp->d_sb->s_anon);
	hlist_bl_add_head_rcu(&tmp->d_hash, &tmp->d_sb->s_anon);
	hlist_bl_unlock(&tmp->d_sb->s_anon);
	return tmp;
}

static struct dentry *__d_obtain_alias(struct inode *inode, bool disconnected)
{
	struct dentry *tmp;
	struct dentry *res;

	if (!inode)
		return static_cast<struct dentry *>(ERR_PTR(-ESTALE));
	if (IS_ERR(inode))
		return reinterpret_cast<struct dentry *>(inode);

	res = d_find_any_alias(inode);
	if (res)
		goto out_iput;

	tmp = __d_alloc(inode->i_sb, nullptr);
	if (!tmp) {
		res = static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
		goto out_iput;
	}

	res = d_bind_anon_alias(inode, tmp, disconnected);
	if (res == tmp)
		return tmp;
	dput(tmp);

out_iput:
	iput(inode);
	return res;
}

struct dentry *d_obtain_alias(struct inode *inode)
{
	return __d_obtain_alias(inode, true);
}

struct dentry *d_obtain_root(struct inode *inode)
{
	return __d_obtain_alias(inode, false);
}

/*
 * Moving.
 */

static void swap_names(struct dentry *dentry, struct dentry *target)
{
	if (dname_external(target)) {
		if (dname_external(dentry)) {
			const unsigned char *tmp = target->d_name.name;

			target->d_name.name = dentry->d_name.name;
			dentry->d_name.name = tmp;
		} else {
			memcpy(target->d_iname, dentry->d_name.name, dentry->d_name.len + 1);
			dentry->d_name.name = target->d_name.name;
			target->d_name.name = target->d_iname;
		}
	} else if (dname_external(dentry)) {
		memcpy(dentry->d_iname, target->d_name.name, target->d_name.len + 1);
		target->d_name.name = dentry->d_name.name;
		dentry->d_name.name = dentry->d_iname;
	} else {
		unsigned char tmp[DNAME_INLINE_LEN];

		memcpy(tmp, dentry->d_iname, DNAME_INLINE_LEN);
		memcpy(dentry->d_iname, target->d_iname, DNAME_INLINE_LEN);
		memcpy(target->d_iname, tmp, DNAME_INLINE_LEN);
	}
	u64 hash_len = dentry->d_name.hash_len;

	dentry->d_name.hash_len = target->d_name.hash_len;
	target->d_name.hash_len = hash_len;
}

static void copy_name(struct dentry *dentry, struct dentry *target)
{
	struct external_name *old_name = dname_external(dentry) ? external_name(dentry) : nullptr;

	if (dname_external(target)) {
		atomic_inc(&external_name(target)->u.count);
		dentry->d_name = target->d_name;
	} else {
		memcpy(dentry->d_iname, target->d_name.name, target->d_name.len + 1);
		dentry->d_name.name = dentry->d_iname;
		dentry->d_name.hash_len = target->d_name.hash_len;
	}
	if (old_name)
		release_external_name(old_name);
}

static void dentry_lock_for_move(struct dentry *dentry, struct dentry *target)
{
	if (IS_ROOT(dentry) || dentry->d_parent == target->d_parent) {
		spin_lock(&target->d_parent->d_lock);
	} else if (d_ancestor(dentry->d_parent, target->d_parent)) {
		spin_lock(&dentry->d_parent->d_lock);
		spin_lock_nested(&target->d_parent->d_lock, 1);
	} else {
		spin_lock(&target->d_parent->d_lock);
		spin_lock_nested(&dentry->d_parent->d_lock, 1);
	}
	if (target < dentry) {
		spin_lock_nested(&target->d_lock, 2);
		spin_lock_nested(&dentry->d_lock, 3);
	} else {
		spin_lock_nested(&dentry->d_lock, 2);
		spin_lock_nested(&target->d_lock, 3);
	}
}

static void dentry_unlock_for_move(struct dentry *dentry, struct dentry *target)
{
	if (target->d_parent != dentry->d_parent)
		spin_unlock(&dentry->d_parent->d_lock);
	if (target->d_parent != target)
		spin_unlock(&target->d_parent->d_lock);
	spin_unlock(&target->d_lock);
	spin_unlock(&dentry->d_lock);
}

/* rename_lock held for writing. dentry takes target's name and place. */
static void __d_move(struct dentry *dentry, struct dentry *target, bool exchange)
{
	struct inode *dir = nullptr;
	unsigned n = 0;

	lockdep_assert_held(&rename_lock.lock);
	if (!dentry->d_inode)
		pr_warn("VFS: moving negative dcache entry\n");
	BUG_ON(d_ancestor(dentry, target));
	BUG_ON(d_ancestor(target, dentry));

	dentry_lock_for_move(dentry, target);
	if (d_in_lookup(target)) {
		dir = target->d_parent->d_inode;
		n = start_dir_add(dir);
		__d_lookup_done(target);
	}

	d_seq_write_begin(dentry);
	d_seq_write_begin(target);

	__d_drop(dentry);
	__d_drop(target);

	if (exchange)
		swap_names(dentry, target);
	else
		copy_name(dentry, target);

	__d_rehash(dentry);
	if (exchange)
		__d_rehash(target);

	if (IS_ROOT(dentry)) {
		/* Splicing a disconnected tree in where target was. */
		dentry->d_flags |= D_RCU_VISIBLE;
		dentry->d_parent = target->d_parent;
		target->d_parent = target;
		list_del_init(&target->d_child);
		list_move(&dentry->d_child, &dentry->d_parent->d_subdirs);
	} else {
		struct dentry *tmp = dentry->d_parent;

		dentry->d_parent = target->d_parent;
		target->d_parent = tmp;
		list_move(&target->d_child, &target->d_parent->d_subdirs);
		list_move(&dentry->d_child, &dentry->d_parent->d_subdirs);
		if (exchange)
			d_update_parent_watched(target);
		d_update_parent_watched(dentry);
	}

	d_seq_write_end(target);
	d_seq_write_end(dentry);
	if (dir)
		end_dir_add(dir, n);
	dentry_unlock_for_move(dentry, target);
}

void d_move(struct dentry *dentry, struct dentry *target)
{
	write_seqlock(&rename_lock);
	__d_move(dentry, target, false);
	write_sequnlock(&rename_lock);
}

void d_exchange(struct dentry *dentry1, struct dentry *dentry2)
{
	write_seqlock(&rename_lock);
	WARN_ON(!dentry1->d_inode);
	WARN_ON(!dentry2->d_inode);
	WARN_ON(IS_ROOT(dentry1));
	WARN_ON(IS_ROOT(dentry2));
	__d_move(dentry1, dentry2, true);
	write_sequnlock(&rename_lock);
}

/*
 * rename_lock held for writing: moves a connected directory alias to dentry's
 * place, trying (never waiting for) the rename mutex and the alias parent's
 * inode lock when the parents differ.
 */
static int __d_unalias(struct dentry *dentry, struct dentry *alias)
{
	struct mutex *m1 = nullptr;
	struct rw_semaphore *m2 = nullptr;
	int ret = -ESTALE;

	lockdep_assert_held(&rename_lock.lock);
	/* Explicit calls: only tried, and only taken when the parents differ. */
	if (alias->d_parent != dentry->d_parent) {
		if (!mutex_trylock(&dentry->d_sb->s_vfs_rename_mutex))
			goto out_err;
		m1 = &dentry->d_sb->s_vfs_rename_mutex;
		if (!down_read_trylock(&alias->d_parent->d_inode->i_rwsem))
			goto out_err;
		m2 = &alias->d_parent->d_inode->i_rwsem;
	}
	__d_move(alias, dentry, false);
	ret = 0;
out_err:
	if (m2)
		up_read(m2);
	if (m1)
		mutex_unlock(m1);
	return ret;
}

struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry)
{
	if (IS_ERR(inode))
		return reinterpret_cast<struct dentry *>(inode);

	BUG_ON(!d_unhashed(dentry));

	if (inode) {
		/* Explicit calls: __d_add releases i_lock. */
		spin_lock(&inode->i_lock);
		if (S_ISDIR(inode->i_mode)) {
			struct dentry *new_dentry = __d_find_any_alias(inode);

			if (new_dentry) {
				/* Our reference keeps it an alias. */
				spin_unlock(&inode->i_lock);
				write_seqlock(&rename_lock);
				if (d_ancestor(new_dentry, dentry)) {
					write_sequnlock(&rename_lock);
					dput(new_dentry);
					new_dentry = static_cast<struct dentry *>(ERR_PTR(-ELOOP));
					pr_warn_ratelimited(
						"VFS: Lookup of '%s' in %s %s would have caused loop\n",
						dentry->d_name.name, inode->i_sb->s_type->name,
						inode->i_sb->s_id);
				} else if (!IS_ROOT(new_dentry)) {
					int err = __d_unalias(dentry, new_dentry);

					write_sequnlock(&rename_lock);
					if (err) {
						dput(new_dentry);
						new_dentry = static_cast<struct dentry *>(ERR_PTR(err));
					}
				} else {
					__d_move(new_dentry, dentry, false);
					write_sequnlock(&rename_lock);
				}
				iput(inode);
				return new_dentry;
			}
		}
	}
	__d_add(dentry, inode);
	return nullptr;
}

struct dentry *d_add_ci(struct dentry *dentry, struct inode *inode, struct qstr *name)
{
	struct dentry *found, *res;

	found = d_hash_and_lookup(dentry->d_parent, name);
	if (found) {
		iput(inode);
		return found;
	}
	if (d_in_lookup(dentry)) {
		found = d_alloc_parallel(dentry->d_parent, name, dentry->d_wait);
		if (IS_ERR(found) || !d_in_lookup(found)) {
			iput(inode);
			return found;
		}
	} else {
		found = d_alloc(dentry->d_parent, name);
		if (!found) {
			iput(inode);
			return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
		}
	}
	res = d_splice_alias(inode, found);
	if (res) {
		/*
		 * A moved alias ended found's lookup; a refusal did not, and
		 * found may be neither freed nor waited on while in lookup.
		 */
		d_lookup_done(found);
		dput(found);
		return res;
	}
	return found;
}

int d_set_mounted(struct dentry *dentry)
{
	struct dentry *p;
	int ret = -ENOENT;

	write_seqlock(&rename_lock);
	for (p = dentry->d_parent; !IS_ROOT(p); p = p->d_parent) {
		SpinLock guard(p->d_lock);
		if (d_unhashed(p))
			goto out;
	}
	{
		SpinLock guard(dentry->d_lock);
		if (!d_unlinked(dentry)) {
			ret = -EBUSY;
			if (!d_mountpoint(dentry)) {
				dentry->d_flags |= D_MOUNTED;
				ret = 0;
			}
		}
	}
out:
	write_sequnlock(&rename_lock);
	return ret;
}

void d_tmpfile(struct dentry *dentry, struct inode *inode)
{
	drop_nlink(inode);
	mark_inode_dirty(inode);
	BUG_ON(dentry->d_name.name != dentry->d_iname || !hlist_unhashed(&dentry->d_u.d_alias) ||
	       !d_unlinked(dentry));
	spin_lock(&dentry->d_parent->d_lock);
	spin_lock_nested(&dentry->d_lock, 1);
	dentry->d_name.len = (u32)snprintf((char *)dentry->d_iname, DNAME_INLINE_LEN, "#%llu",
					   (unsigned long long)inode->i_ino);
	spin_unlock(&dentry->d_lock);
	spin_unlock(&dentry->d_parent->d_lock);
	d_instantiate(dentry, inode);
}
