/*
 * The pure half of POSIX ACLs: validation, the access decision, the
 * equivalence with mode bits, and the rewrites of an ACL at creation and
 * at chmod. Nothing here looks at the current task; callers pass who asks.
 */
#include <varno/posix_acl.h>
#include <varno/user_namespace.h>
#include <varno/errno.h>
#include "internal.h"

namespace {

/* Decide with one entry alone. */
int grant_by(const struct posix_acl_entry *pa, int want)
{
	// All wanted bits must be present: permission 6 (rw) against want 5 (rx) leaves 4, which is
	// not 5, so access is denied.
	return (pa->e_perm & want) == want ? 0 : -EACCES;
}

/* Decide with an entry limited by the first mask entry after it, if there is one. */
int grant_by_masked(const struct posix_acl_entry *pa, const struct posix_acl_entry *pe, int want)
{
	// Searching only forward is enough because posix_acl_valid requires the mask to follow the
	// named entries and the owning group.
	for (const struct posix_acl_entry *mask_obj = pa + 1; mask_obj < pe; mask_obj++) {
		if (mask_obj->e_tag == TAG_MASK) {
			if ((pa->e_perm & mask_obj->e_perm & want) == want)
				return 0;
			return -EACCES;
		}
	}
	return grant_by(pa, want);
}

} // namespace

// Relies on the entry order set by posix_acl_valid. A matching owner or named user decides at
// once; groups are tried until one holds all wanted bits, and the mask may still deny that one.
// With want w, a matching group of rw and a mask of r, the result is -EACCES.
extern "C" int posix_acl_permission_of(const struct posix_acl *acl, kuid_t owner, kgid_t group,
				       kuid_t fsuid, bool (*in_group)(kgid_t gid, void *data),
				       void *data, int want)
{
	const struct posix_acl_entry *pa, *pe;
	bool found = false;

	want &= MAY_READ | MAY_WRITE | MAY_EXEC | MAY_NOT_BLOCK;
	FOREACH_ACL_ENTRY(pa, acl, pe) {
		switch (pa->e_tag) {
		case TAG_OWNER:
			/* The owner's entry is not limited by the mask. */
			if (uid_eq(owner, fsuid))
				return grant_by(pa, want);
			break;
		case TAG_NAMED_USER:
			if (uid_eq(pa->e_uid, fsuid))
				return grant_by_masked(pa, pe, want);
			break;
		case TAG_OWNING_GROUP:
			if (in_group(group, data)) {
				// Remembers the match and goes on, since a later group entry may still grant.
				found = true;
				if ((pa->e_perm & want) == want)
					return grant_by_masked(pa, pe, want);
			}
			break;
		case TAG_NAMED_GROUP:
			if (in_group(pa->e_gid, data)) {
				found = true;
				if ((pa->e_perm & want) == want)
					return grant_by_masked(pa, pe, want);
			}
			break;
		case TAG_MASK:
			break;
		case TAG_OTHER:
			/* A matching group that does not grant denies, whatever others may do. */
			if (found)
				return -EACCES;
			return grant_by(pa, want);
		default:
			return -EIO;
		}
	}
	// No entry for others was reached, so the ACL is malformed.
	return -EIO;
}

// Walks the entries as a state machine: owner, named users, owning group, named groups, mask,
// other. Named entries do not advance the state and so may repeat, while a second owner, mask or
// other fails. An empty ACL fails too, as it never reaches DONE.
extern "C" int posix_acl_valid(struct user_namespace *user_ns, const struct posix_acl *acl)
{
	const struct posix_acl_entry *pa, *pe;
	enum { OWNER_EXPECTED, NAMED_USERS, NAMED_GROUPS, OTHER_EXPECTED, DONE } state = OWNER_EXPECTED;
	bool needs_mask = false;

	FOREACH_ACL_ENTRY(pa, acl, pe) {
		if (pa->e_perm & ~(ACL_READ | ACL_WRITE | ACL_EXECUTE))
			return -EINVAL;
		switch (pa->e_tag) {
		case TAG_OWNER:
			if (state != OWNER_EXPECTED)
				return -EINVAL;
			state = NAMED_USERS;
			break;
		case TAG_NAMED_USER:
			if (state != NAMED_USERS || !kuid_has_mapping(user_ns, pa->e_uid))
				return -EINVAL;
			needs_mask = true;
			break;
		case TAG_OWNING_GROUP:
			if (state != NAMED_USERS)
				return -EINVAL;
			state = NAMED_GROUPS;
			break;
		case TAG_NAMED_GROUP:
			if (state != NAMED_GROUPS || !kgid_has_mapping(user_ns, pa->e_gid))
				return -EINVAL;
			needs_mask = true;
			break;
		case TAG_MASK:
			if (state != NAMED_GROUPS)
				return -EINVAL;
			state = OTHER_EXPECTED;
			break;
		case TAG_OTHER:
			// The mask may be left out only when there are no named entries for it to limit.
			if (state == OTHER_EXPECTED || (state == NAMED_GROUPS && !needs_mask)) {
				state = DONE;
				break;
			}
			return -EINVAL;
		default:
			return -EINVAL;
		}
	}
	return state == DONE ? 0 : -EINVAL;
}

// Returns 0 when the mode bits express the whole ACL, 1 when they lose something, or -EINVAL for
// an unknown tag. A null ACL returns 0 and leaves the mode alone.
extern "C" int posix_acl_equiv_mode(const struct posix_acl *acl, umode_t *mode_p)
{
	const struct posix_acl_entry *pa, *pe;
	umode_t mode = 0;
	int not_equiv = 0;

	if (!acl)
		return 0;
	FOREACH_ACL_ENTRY(pa, acl, pe) {
		switch (pa->e_tag) {
		case TAG_OWNER:
			mode |= (pa->e_perm & S_IRWXO) << 6;
			break;
		case TAG_OWNING_GROUP:
			mode |= (pa->e_perm & S_IRWXO) << 3;
			break;
		case TAG_OTHER:
			mode |= pa->e_perm & S_IRWXO;
			break;
		case TAG_MASK:
			// The mask takes the place of the owning group's bits: group rw- gives 060, then a
			// mask of r-- makes it 040.
			mode = (mode & ~S_IRWXG) | ((pa->e_perm & S_IRWXO) << 3);
			not_equiv = 1;
			break;
		case TAG_NAMED_USER:
		case TAG_NAMED_GROUP:
			not_equiv = 1;
			break;
		default:
			return -EINVAL;
		}
	}
	// File type, set-id and sticky bits are kept.
	if (mode_p)
		*mode_p = (*mode_p & ~S_IRWXUGO) | mode;
	return not_equiv;
}

// Narrows the ACL and the requested mode to what both allow. Entries rwx, r-x, r-- with mode 0664
// become rw-, r--, r--, and the mode becomes 0644. The ACL is changed in place, even before an
// error is found, so callers pass a private clone.
extern "C" int posix_acl_create_masq(struct posix_acl *acl, umode_t *mode_p)
{
	struct posix_acl_entry *pa, *pe;
	struct posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;
	umode_t mode = *mode_p;
	int not_equiv = 0;

	FOREACH_ACL_ENTRY(pa, acl, pe) {
		switch (pa->e_tag) {
		case TAG_OWNER:
			// The complement of S_IRWXO keeps the and from touching bits outside the three
			// permission bits.
			pa->e_perm &= (mode >> 6) | ~S_IRWXO;
			mode &= (pa->e_perm << 6) | ~S_IRWXU;
			break;
		case TAG_NAMED_USER:
		case TAG_NAMED_GROUP:
			not_equiv = 1;
			break;
		case TAG_OWNING_GROUP:
			group_obj = pa;
			break;
		case TAG_OTHER:
			pa->e_perm &= mode | ~S_IRWXO;
			mode &= pa->e_perm | ~S_IRWXO;
			break;
		case TAG_MASK:
			mask_obj = pa;
			not_equiv = 1;
			break;
		default:
			return -EIO;
		}
	}
	// With a mask, the mode's group bits limit the mask, and through it the named entries; the
	// owning group's own entry stays as it was.
	if (mask_obj) {
		mask_obj->e_perm &= (mode >> 3) | ~S_IRWXO;
		mode &= (mask_obj->e_perm << 3) | ~S_IRWXG;
	} else {
		if (!group_obj)
			return -EIO;
		group_obj->e_perm &= (mode >> 3) | ~S_IRWXO;
		mode &= (group_obj->e_perm << 3) | ~S_IRWXG;
	}
	*mode_p = (*mode_p & ~S_IRWXUGO) | mode;
	return not_equiv;
}

// Sets the entries from the mode instead of intersecting them: 0640 gives owner 6, other 0 and
// mask 4. Named entries keep their bits, but the mask limits what they grant.
extern "C" int posix_acl_chmod_masq(struct posix_acl *acl, umode_t mode)
{
	struct posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;
	struct posix_acl_entry *pa, *pe;

	FOREACH_ACL_ENTRY(pa, acl, pe) {
		switch (pa->e_tag) {
		case TAG_OWNER:
			pa->e_perm = (mode & S_IRWXU) >> 6;
			break;
		case TAG_NAMED_USER:
		case TAG_NAMED_GROUP:
			break;
		case TAG_OWNING_GROUP:
			group_obj = pa;
			break;
		case TAG_MASK:
			mask_obj = pa;
			break;
		case TAG_OTHER:
			pa->e_perm = mode & S_IRWXO;
			break;
		default:
			return -EIO;
		}
	}
	/* With a mask, the group bits are the mask's: the owning group's entry stays. */
	if (mask_obj) {
		mask_obj->e_perm = (mode & S_IRWXG) >> 3;
	} else {
		if (!group_obj)
			return -EIO;
		group_obj->e_perm = (mode & S_IRWXG) >> 3;
	}
	return 0;
}
