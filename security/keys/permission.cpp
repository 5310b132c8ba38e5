/*
 * Key permissions: the rights a set of credentials holds on a key are the
 * owner byte of its mask for the owner, else the group byte for a member
 * of its group, else the other byte; the possessor byte comes on top for a
 * key reached through the caller's own keyrings.
 */
#include <varno/key.h>
#include <varno/sched.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/process_calls.h>

#define KEY_NEED_ALL 0x3f

extern "C" int key_task_permission(const key_ref_t key_ref, const struct cred *cred, unsigned perm)
{
	struct key *key = key_ref_to_ptr(key_ref);
	key_perm_t kperm;

	if (uid_eq(key->uid, cred->fsuid)) {
		kperm = key->perm >> 16;
	} else if (gid_valid(key->gid) && (key->perm & KEY_GRP_ALL) &&
		   (gid_eq(key->gid, cred->fsgid) || groups_search(cred->group_info, key->gid))) {
		kperm = key->perm >> 8;
	} else {
		kperm = key->perm;
	}
	if (is_key_possessed(key_ref))
		kperm |= key->perm >> 24;

	kperm &= perm & KEY_NEED_ALL;
	if (kperm != (perm & KEY_NEED_ALL))
		return -EACCES;
	return security_key_permission(key_ref, cred, perm);
}
EXPORT_SYMBOL(key_task_permission);
