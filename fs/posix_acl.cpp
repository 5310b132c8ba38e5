/*
 * POSIX ACLs around the pure evaluation: the objects, the per-inode cache
 * (with its not-cached value and the per-task read sentinel), the checks
 * and rewrites at create, chmod and set, the extended-attribute form and
 * its two handlers, and the helpers of in-memory file systems.
 *
 * A published ACL is never changed: every rewrite works on a clone, and
 * the old one is freed after an RCU grace period because lock-free path
 * walks may still read it.
 */
#include <varno/fs.h>
#include <varno/dcache.h>
#include <varno/posix_acl.h>
#include <varno/xattr.h>
#include <varno/fs_struct.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/sched.h>
#include <varno/process_calls.h>
#include <varno/user_namespace.h>
#include <varno/hrtimer.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <varno/export.h>
#include "internal.h"

// Each inode has two ACL slots, access and default, and the code here fills, swaps and empties
// them with atomic exchanges instead of under a lock. Reads go through get_acl, which takes a
// counted reference from the slot or asks the file system; writes go through set_posix_acl, which
// checks the caller and the ACL before the file system's set_acl operation stores it. The handlers
// at the end translate between the packed attribute form and the in-memory object around these two
// paths. A slot holds its own reference, apart from those of the callers, and the last release
// queues the object for freeing.
static_assert(sizeof(struct posix_acl_xattr_entry) == 8);
// The attribute code steps from the header straight to an array of entries, so padding in either
// would shift the fields: three entries take 4 + 3 * 8 = 28 bytes.
static_assert(sizeof(struct posix_acl_xattr_header) == 4);

namespace {

// Gives the address of the slot, not its content, so that callers can exchange it atomically. A
// type other than the two kinds is a kernel bug.
struct posix_acl **acl_by_type(struct inode *inode, int type)
{
	switch (type) {
	case ACL_KIND_ACCESS:
		return &inode->i_acl;
	case ACL_KIND_DEFAULT:
		return &inode->i_default_acl;
	default:
		BUG();
	}
}

// References move with the pointers: the slot takes over the caller's reference to acl, and the
// caller now owns the one on the value returned, unless that is an uncached marker. Release
// ordering makes the contents of the new ACL visible before its pointer.
struct posix_acl *slot_xchg(struct posix_acl **p, struct posix_acl *acl)
{
	return __atomic_exchange_n(p, acl, __ATOMIC_ACQ_REL);
}

/* Replaces old by acl when the slot still holds old; the value found is returned. */
struct posix_acl *slot_cmpxchg(struct posix_acl **p, struct posix_acl *old, struct posix_acl *acl)
{
	// On failure the builtin stores the value found in old and on success leaves old alone, so the
	// result equals the argument exactly when the exchange took place. The strong form is needed,
	// because get_acl takes a mismatch as a sign of a concurrent change.
	__atomic_compare_exchange_n(p, &old, acl, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
	return old;
}

bool acl_supported(const struct inode *inode)
{
	return inode->i_sb->s_flags & SB_POSIXACL;
}

/* Takes a reference unless the ACL is already on its way to being freed. */
bool acl_get_unless_zero(struct posix_acl *acl)
{
	int c = atomic_read(&acl->a_refcount);

	while (c) {
		// A count read as 2 becomes 3 only if it is still 2; otherwise the loop goes on with the
		// value seen. A plain increment could raise 0 to 1 and revive an object already queued for
		// freeing.
		int seen = atomic_cmpxchg(&acl->a_refcount, c, c + 1);

		if (seen == c)
			return true;
		c = seen;
	}
	return false;
}

void posix_acl_free_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct posix_acl, a_rcu));
}

// Fits in_group_p to the callback form of the evaluation; data is unused because the question is
// about the current task.
bool task_in_group(kgid_t gid, void *data)
{
	return in_group_p(gid);
}

} // namespace

// Null is accepted, but error pointers and uncached markers are not objects and must be filtered
// out by the caller.
extern "C" void posix_acl_release(struct posix_acl *acl)
{
	if (acl && atomic_dec_and_test(&acl->a_refcount))
		call_rcu(&acl->a_rcu, posix_acl_free_rcu);
}
EXPORT_SYMBOL(posix_acl_release);

extern "C" void posix_acl_init(struct posix_acl *acl, int count)
{
	atomic_set(&acl->a_refcount, 1);
	acl->a_count = count;
}
EXPORT_SYMBOL(posix_acl_init);

// The one reference belongs to the caller. The entries that follow the header in the same
// allocation are not initialised, so the caller must fill in all count of them.
extern "C" struct posix_acl *posix_acl_alloc(int count, gfp_t flags)
{
	const size_t size = sizeof(struct posix_acl) + count * sizeof(struct posix_acl_entry);
	struct posix_acl *acl = (struct posix_acl *)kmalloc(size, flags);

	if (acl)
		posix_acl_init(acl, count);
	return acl;
}
EXPORT_SYMBOL(posix_acl_alloc);

// Returns null for a null source as well as for a failed allocation.
extern "C" struct posix_acl *posix_acl_clone(const struct posix_acl *acl, gfp_t flags)
{
	struct posix_acl *clone = nullptr;

	if (acl) {
		size_t size = sizeof(struct posix_acl) + acl->a_count * sizeof(struct posix_acl_entry);

		clone = (struct posix_acl *)kmalloc(size, flags);
		if (clone) {
			memcpy(clone, acl, size);
			// The copied count belongs to the source's holders; the clone has a single owner.
			atomic_set(&clone->a_refcount, 1);
		}
	}
	return clone;
}

// Builds the three-entry ACL that says the same as the mode: 0640 gives owner 6, owning group 4,
// other 0. The entries stand in the order posix_acl_valid demands.
extern "C" struct posix_acl *posix_acl_from_mode(umode_t mode, gfp_t flags)
{
	struct posix_acl *acl = posix_acl_alloc(3, flags);

	if (!acl)
		return (struct posix_acl *)ERR_PTR(-ENOMEM);
	acl->a_entries[0].e_tag = TAG_OWNER;
	acl->a_entries[0].e_perm = (mode & S_IRWXU) >> 6;
	acl->a_entries[1].e_tag = TAG_OWNING_GROUP;
	acl->a_entries[1].e_perm = (mode & S_IRWXG) >> 3;
	acl->a_entries[2].e_tag = TAG_OTHER;
	acl->a_entries[2].e_perm = mode & S_IRWXO;
	return acl;
}
EXPORT_SYMBOL(posix_acl_from_mode);

extern "C" int posix_acl_permission(struct inode *inode, const struct posix_acl *acl, int want)
{
	return posix_acl_permission_of(acl, inode->i_uid, inode->i_gid, current_fsuid(),
				       task_in_group, nullptr, want);
}

/* The cache. */

extern "C" struct posix_acl *get_cached_acl(struct inode *inode, int type)
{
	struct posix_acl **p = acl_by_type(inode, type);
	struct posix_acl *acl;

	for (;;) {
		rcu_read_lock();
		acl = rcu_dereference(*p);
		// Null (known to have no ACL) and the uncached markers carry no count and are returned as
		// they are. For a real ACL the read section keeps the memory in place between loading the
		// pointer and raising the count.
		if (!acl || is_uncached_acl(acl) || acl_get_unless_zero(acl))
			break;
		rcu_read_unlock();
		/* Being freed: its replacement is about to appear. */
		cpu_relax();
	}
	rcu_read_unlock();
	return acl;
}
EXPORT_SYMBOL(get_cached_acl);

// Takes no reference: the caller must stay in an RCU read section while using the result, and must
// expect an uncached marker.
extern "C" struct posix_acl *get_cached_acl_rcu(struct inode *inode, int type)
{
	return rcu_dereference(*acl_by_type(inode, type));
}
EXPORT_SYMBOL(get_cached_acl_rcu);

extern "C" void set_cached_acl(struct inode *inode, int type, struct posix_acl *acl)
{
	struct posix_acl **p = acl_by_type(inode, type);
	// The slot gets a reference of its own, so the caller keeps and later drops its own. Storing
	// null records that there is no ACL, which is different from not cached.
	struct posix_acl *old = slot_xchg(p, posix_acl_dup(acl));

	if (!is_uncached_acl(old))
		posix_acl_release(old);
}
EXPORT_SYMBOL(set_cached_acl);

namespace {

void __forget_cached_acl(struct posix_acl **p)
{
	// The exchange also throws out a reader's sentinel, so a get_acl in progress fails its last
	// exchange and its result does not enter the cache.
	struct posix_acl *old = slot_xchg(p, ACL_NOT_CACHED);

	if (!is_uncached_acl(old))
		posix_acl_release(old);
}

} // namespace

extern "C" void forget_cached_acl(struct inode *inode, int type)
{
	__forget_cached_acl(acl_by_type(inode, type));
}
EXPORT_SYMBOL(forget_cached_acl);

extern "C" void forget_all_cached_acls(struct inode *inode)
{
	__forget_cached_acl(&inode->i_acl);
	__forget_cached_acl(&inode->i_default_acl);
}
EXPORT_SYMBOL(forget_all_cached_acls);

// Returns a counted ACL, null when there is none, or an error pointer. The caller releases a real
// ACL.
extern "C" struct posix_acl *get_acl(struct inode *inode, int type)
{
	struct posix_acl **p = acl_by_type(inode, type);
	struct posix_acl *sentinel;
	struct posix_acl *acl;

	acl = get_cached_acl(inode, type);
	if (!is_uncached_acl(acl))
		return acl;
	if (!acl_supported(inode))
		return nullptr;

	/*
	 * Our sentinel marks the read in progress: a set or forget while the
	 * file system reads replaces it, and the (older) result read is then
	 * not cached. Another reader's sentinel: read anyway, without caching.
	 */
	sentinel = (struct posix_acl *)((uintptr_t)current + 1);
	// The sentinel is the task's address plus 1, an odd value that no aligned ACL pointer can
	// equal and that differs between tasks reading at the same time.
	slot_cmpxchg(p, ACL_NOT_CACHED, sentinel);

	if (!inode->i_op->get_acl) {
		set_cached_acl(inode, type, nullptr);
		return nullptr;
	}
	acl = inode->i_op->get_acl(inode, type);
	if (IS_ERR(acl)) {
		// Errors are not cached: the slot goes back to not cached so that a later call asks again,
		// unless someone has replaced the sentinel meanwhile.
		slot_cmpxchg(p, sentinel, ACL_NOT_CACHED);
		return acl;
	}
	// The slot's reference must exist before the exchange publishes the pointer. Taken afterwards,
	// it could come too late: a concurrent forget might already have dropped the caller's only
	// one.
	posix_acl_dup(acl);
	if (unlikely(slot_cmpxchg(p, sentinel, acl) != sentinel))
		posix_acl_release(acl);
	return acl;
}
EXPORT_SYMBOL(get_acl);

/* Creation, chmod and set. */

extern "C" int __posix_acl_create(struct posix_acl **acl, gfp_t gfp, umode_t *mode_p)
{
	// The caller's reference to *acl is used up on success and failure alike: *acl ends as the
	// private clone, or as null on error. A result of 0 means that the mode alone expresses the
	// clone, a positive one that the ACL is still needed.
	struct posix_acl *clone = posix_acl_clone(*acl, gfp);
	int err = -ENOMEM;

	if (clone) {
		err = posix_acl_create_masq(clone, mode_p);
		if (err < 0) {
			posix_acl_release(clone);
			clone = nullptr;
		}
	}
	posix_acl_release(*acl);
	*acl = clone;
	return err;
}
EXPORT_SYMBOL(__posix_acl_create);

extern "C" int __posix_acl_chmod(struct posix_acl **acl, gfp_t gfp, umode_t mode)
{
	// Same ownership rule as __posix_acl_create, but success is plain 0.
	struct posix_acl *clone = posix_acl_clone(*acl, gfp);
	int err = -ENOMEM;

	if (clone) {
		err = posix_acl_chmod_masq(clone, mode);
		if (err) {
			posix_acl_release(clone);
			clone = nullptr;
		}
	}
	posix_acl_release(*acl);
	*acl = clone;
	return err;
}
EXPORT_SYMBOL(__posix_acl_chmod);

extern "C" int posix_acl_chmod(struct inode *inode, umode_t mode)
{
	struct posix_acl *acl;
	int ret;

	if (!acl_supported(inode))
		return 0;
	if (!inode->i_op->set_acl)
		return -EOPNOTSUPP;
	acl = get_acl(inode, ACL_KIND_ACCESS);
	// With no ACL, PTR_ERR of null is 0: the mode bits are all there is to change. A file system
	// without ACL support for this inode also counts as success.
	if (IS_ERR_OR_NULL(acl)) {
		if (acl == ERR_PTR(-EOPNOTSUPP))
			return 0;
		return PTR_ERR(acl);
	}
	ret = __posix_acl_chmod(&acl, GFP_KERNEL, mode);
	// On failure the helper has already released the ACL and set the pointer to null, so nothing
	// is left to drop.
	if (ret)
		return ret;
	ret = inode->i_op->set_acl(inode, acl, ACL_KIND_ACCESS);
	posix_acl_release(acl);
	return ret;
}
EXPORT_SYMBOL(posix_acl_chmod);

extern "C" int posix_acl_create(struct inode *dir, umode_t *mode, struct posix_acl **default_acl,
				struct posix_acl **acl)
{
	struct posix_acl *p;
	struct posix_acl *clone;
	int ret;

	*acl = nullptr;
	*default_acl = nullptr;
	if (S_ISLNK(*mode) || !acl_supported(dir))
		return 0;

	p = get_acl(dir, ACL_KIND_DEFAULT);
	// The umask applies only here, where the directory has no default ACL. When there is one, it
	// limits the mode in place of the umask.
	if (!p || p == ERR_PTR(-EOPNOTSUPP)) {
		*mode &= ~current_umask();
		return 0;
	}
	if (IS_ERR(p))
		return PTR_ERR(p);

	ret = -ENOMEM;
	clone = posix_acl_clone(p, GFP_NOFS);
	if (!clone)
		goto err_release;
	ret = posix_acl_create_masq(clone, mode);
	if (ret < 0)
		goto err_release_clone;
	// At 0 the adjusted mode says everything, so the new inode needs no access ACL.
	if (ret == 0)
		posix_acl_release(clone);
	else
		*acl = clone;

	// Only a new directory passes the default ACL on; the reference from get_acl then goes to the
	// caller.
	if (!S_ISDIR(*mode))
		posix_acl_release(p);
	else
		*default_acl = p;
	return 0;

err_release_clone:
	posix_acl_release(clone);
err_release:
	posix_acl_release(p);
	return ret;
}
EXPORT_SYMBOL(posix_acl_create);

// Computes the mode an access ACL implies, on a local copy so that an error leaves *mode_p alone.
// An ACL of rw-, r--, --- turns permission bits 0755 into 0640 and *acl into null, since no ACL
// need be stored. The caller's reference is not dropped here, so it must keep its own pointer.
extern "C" int posix_acl_update_mode(struct inode *inode, umode_t *mode_p, struct posix_acl **acl)
{
	umode_t mode = inode->i_mode;
	int error = posix_acl_equiv_mode(*acl, &mode);

	if (error < 0)
		return error;
	if (error == 0)
		*acl = nullptr;
	if (!in_group_p(inode->i_gid) && !capable_wrt_inode_uidgid(inode, CAP_FSETID))
		mode &= ~S_ISGID;
	*mode_p = mode;
	return 0;
}
EXPORT_SYMBOL(posix_acl_update_mode);

extern "C" int set_posix_acl(struct inode *inode, int type, struct posix_acl *acl)
{
	if (!acl_supported(inode) || !inode->i_op->set_acl)
		return -EOPNOTSUPP;
	// Removing a default ACL from a non-directory succeeds because there is nothing to remove;
	// setting one is refused.
	if (type == ACL_KIND_DEFAULT && !S_ISDIR(inode->i_mode))
		return acl ? -EACCES : 0;
	if (!inode_owner_or_capable(inode))
		return -EPERM;
	// Null asks for removal and needs no validation.
	if (acl) {
		int ret = posix_acl_valid(inode->i_sb->s_user_ns, acl);

		if (ret)
			return ret;
	}
	return inode->i_op->set_acl(inode, acl, type);
}
EXPORT_SYMBOL(set_posix_acl);

/* The extended-attribute form. */

extern "C" struct posix_acl *posix_acl_from_xattr(struct user_namespace *user_ns,
						  const void *value, size_t size)
{
	const struct posix_acl_xattr_header *header = (const struct posix_acl_xattr_header *)value;
	const struct posix_acl_xattr_entry *entry = (const struct posix_acl_xattr_entry *)(header + 1);
	struct posix_acl *acl;
	struct posix_acl_entry *acl_e;
	int count;

	if (!value)
		return nullptr;
	if (size < sizeof(struct posix_acl_xattr_header))
		return (struct posix_acl *)ERR_PTR(-EINVAL);
	if (header->a_version != POSIX_ACL_XATTR_VERSION)
		return (struct posix_acl *)ERR_PTR(-EOPNOTSUPP);
	count = posix_acl_xattr_count(size);
	if (count < 0)
		return (struct posix_acl *)ERR_PTR(-EINVAL);
	// A header without entries means no ACL, so setting such a value removes the one in place.
	if (count == 0)
		return nullptr;

	acl = posix_acl_alloc(count, GFP_NOFS);
	if (!acl)
		return (struct posix_acl *)ERR_PTR(-ENOMEM);
	acl_e = acl->a_entries;
	for (int i = 0; i < count; i++, entry++, acl_e++) {
		acl_e->e_tag = (s16)entry->e_tag;
		// Permission bits and the order of entries are not checked here; set_posix_acl leaves that
		// to posix_acl_valid.
		acl_e->e_perm = entry->e_perm;
		switch (acl_e->e_tag) {
		case TAG_OWNER:
		case TAG_OWNING_GROUP:
		case TAG_MASK:
		case TAG_OTHER:
			break;
		case TAG_NAMED_USER:
			acl_e->e_uid = make_kuid(user_ns, entry->e_id);
			if (!uid_valid(acl_e->e_uid))
				goto fail;
			break;
		case TAG_NAMED_GROUP:
			acl_e->e_gid = make_kgid(user_ns, entry->e_id);
			if (!gid_valid(acl_e->e_gid))
				goto fail;
			break;
		default:
			goto fail;
		}
	}
	return acl;
fail:
	posix_acl_release(acl);
	return (struct posix_acl *)ERR_PTR(-EINVAL);
}
EXPORT_SYMBOL(posix_acl_from_xattr);

extern "C" int posix_acl_to_xattr(struct user_namespace *user_ns, const struct posix_acl *acl,
				  void *buffer, size_t size)
{
	struct posix_acl_xattr_header *ext_acl = (struct posix_acl_xattr_header *)buffer;
	struct posix_acl_xattr_entry *ext_entry;
	int real_size = (int)posix_acl_xattr_size(acl->a_count);

	// A null buffer asks only for the size needed, so that a caller can allocate and call again.
	if (!buffer)
		return real_size;
	if ((size_t)real_size > size)
		return -ERANGE;
	ext_entry = (struct posix_acl_xattr_entry *)(ext_acl + 1);
	ext_acl->a_version = POSIX_ACL_XATTR_VERSION;
	for (unsigned int n = 0; n < acl->a_count; n++, ext_entry++) {
		const struct posix_acl_entry *acl_e = &acl->a_entries[n];

		ext_entry->e_tag = (u16)acl_e->e_tag;
		ext_entry->e_perm = acl_e->e_perm;
		switch (acl_e->e_tag) {
		case TAG_NAMED_USER:
			ext_entry->e_id = from_kuid(user_ns, acl_e->e_uid);
			break;
		case TAG_NAMED_GROUP:
			ext_entry->e_id = from_kgid(user_ns, acl_e->e_gid);
			break;
		default:
			// These tags name nobody by id, so the field gets the fixed undefined value instead of
			// stale memory.
			ext_entry->e_id = ACL_UNDEFINED_ID;
			break;
		}
	}
	return real_size;
}
EXPORT_SYMBOL(posix_acl_to_xattr);

namespace {

// Rewrites the ids in place, so the size stays the same. A value with a bad header or count is
// left untouched.
void posix_acl_fix_xattr_userns(struct user_namespace *to, struct user_namespace *from,
				void *value, size_t size)
{
	struct posix_acl_xattr_header *header = (struct posix_acl_xattr_header *)value;
	struct posix_acl_xattr_entry *entry = (struct posix_acl_xattr_entry *)(header + 1);
	int count;

	if (!value || size < sizeof(*header) || header->a_version != POSIX_ACL_XATTR_VERSION)
		return;
	count = posix_acl_xattr_count(size);
	if (count <= 0)
		return;
	for (int i = 0; i < count; i++, entry++) {
		switch (entry->e_tag) {
		case TAG_NAMED_USER:
			// The id passes through its kernel-wide form. If a namespace maps its 0 to 100000, an
			// entry with id 0 becomes 100000 on the way in, and 0 again on the way out.
			entry->e_id = from_kuid(to, make_kuid(from, entry->e_id));
			break;
		case TAG_NAMED_GROUP:
			entry->e_id = from_kgid(to, make_kgid(from, entry->e_id));
			break;
		default:
			break;
		}
	}
}

} // namespace

// The handlers below parse and build values with init_user_ns, so ids from another namespace must
// be translated before they get there.
extern "C" void posix_acl_fix_xattr_from_user(void *value, size_t size)
{
	struct user_namespace *user_ns = current_user_ns();

	if (user_ns == &init_user_ns)
		return;
	posix_acl_fix_xattr_userns(&init_user_ns, user_ns, value, size);
}

extern "C" void posix_acl_fix_xattr_to_user(void *value, size_t size)
{
	struct user_namespace *user_ns = current_user_ns();

	if (user_ns == &init_user_ns)
		return;
	posix_acl_fix_xattr_userns(user_ns, &init_user_ns, value, size);
}

/* The two handlers. */

namespace {

int posix_acl_xattr_get(const struct xattr_handler *handler, struct dentry *unused,
			struct inode *inode, const char *name, void *value, size_t size)
{
	struct posix_acl *acl;
	int error;

	if (!acl_supported(inode))
		return -EOPNOTSUPP;
	if (S_ISLNK(inode->i_mode))
		return -EOPNOTSUPP;
	acl = get_acl(inode, handler->flags);
	if (IS_ERR(acl))
		return PTR_ERR(acl);
	if (!acl)
		return -ENODATA;
	// With a null value this returns the size alone.
	error = posix_acl_to_xattr(&init_user_ns, acl, value, size);
	posix_acl_release(acl);
	return error;
}

int posix_acl_xattr_set(const struct xattr_handler *handler, struct dentry *unused,
			struct inode *inode, const char *name, const void *value, size_t size,
			int flags)
{
	struct posix_acl *acl = nullptr;
	int ret;

	if (value) {
		acl = posix_acl_from_xattr(&init_user_ns, value, size);
		if (IS_ERR(acl))
			return PTR_ERR(acl);
	}
	// acl is still null when no value was given, which makes this a removal. The release
	// afterwards drops only the parser's reference.
	ret = set_posix_acl(inode, handler->flags, acl);
	posix_acl_release(acl);
	return ret;
}

bool posix_acl_xattr_list(struct dentry *dentry)
{
	return dentry->d_sb->s_flags & SB_POSIXACL;
}

} // namespace

// Both handlers share their functions; flags carries the ACL kind that get and set pass on.
constinit const struct xattr_handler posix_acl_access_xattr_handler = {
	.name = XATTR_NAME_POSIX_ACL_ACCESS,
	.prefix = nullptr,
	.flags = ACL_KIND_ACCESS,
	.list = posix_acl_xattr_list,
	.get = posix_acl_xattr_get,
	.set = posix_acl_xattr_set,
};
EXPORT_SYMBOL(posix_acl_access_xattr_handler);

constinit const struct xattr_handler posix_acl_default_xattr_handler = {
	.name = XATTR_NAME_POSIX_ACL_DEFAULT,
	.prefix = nullptr,
	.flags = ACL_KIND_DEFAULT,
	.list = posix_acl_xattr_list,
	.get = posix_acl_xattr_get,
	.set = posix_acl_xattr_set,
};
EXPORT_SYMBOL(posix_acl_default_xattr_handler);

/* In-memory file systems: the cache is the only storage. */

extern "C" int simple_set_acl(struct inode *inode, struct posix_acl *acl, int type)
{
	int error;

	if (type == ACL_KIND_ACCESS) {
		// Writes the new mode straight into the inode, and may set the local acl to null; the
		// cache then records that there is no ACL.
		error = posix_acl_update_mode(inode, &inode->i_mode, &acl);
		if (error)
			return error;
	}
	inode->i_ctime = current_time(inode);
	set_cached_acl(inode, type, acl);
	return 0;
}
EXPORT_SYMBOL(simple_set_acl);

extern "C" int simple_acl_create(struct inode *dir, struct inode *inode)
{
	struct posix_acl *default_acl, *acl;
	int error = posix_acl_create(dir, &inode->i_mode, &default_acl, &acl);

	if (error)
		return error;
	// Both slots are filled even with null, so get_acl on the new inode finds an answer without
	// asking the file system. The slots took their own references, so the local ones are dropped
	// below.
	set_cached_acl(inode, ACL_KIND_DEFAULT, default_acl);
	set_cached_acl(inode, ACL_KIND_ACCESS, acl);
	if (default_acl)
		posix_acl_release(default_acl);
	if (acl)
		posix_acl_release(acl);
	return 0;
}
EXPORT_SYMBOL(simple_acl_create);
