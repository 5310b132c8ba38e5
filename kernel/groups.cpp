/*
 * Supplementary groups: a sorted, reference-counted array of kernel gids
 * that credentials share, the membership tests, and getgroups/setgroups.
 */
#include <varno/cred.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>
#include <varno/uaccess.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/capability.h>
#include <varno/user_namespace.h>
#include <varno/syscalls.h>
#include <varno/process_calls.h>

extern "C" {

// Returns a list holding one reference, owned by the caller. Only the count and usage are set; the
// gid slots stay uninitialised until the caller fills them.
struct group_info *groups_alloc(int gidsetsize)
{
	size_t size = sizeof(struct group_info) + sizeof(kgid_t) * (size_t)gidsetsize;
	// A large list may find no contiguous pages, so this attempt gives up early and quietly, and
	// vmalloc takes over. Since either allocator may have supplied the memory, groups_free
	// releases it with kvfree.
	auto *gi = static_cast<struct group_info *>(
		kmalloc(size, GFP_KERNEL_ACCOUNT | __GFP_NOWARN | __GFP_NORETRY));
	if (!gi)
		gi = static_cast<struct group_info *>(vmalloc(size));
	if (!gi)
		return nullptr;
	atomic_set(&gi->usage, 1);
	gi->ngroups = gidsetsize;
	return gi;
}
EXPORT_SYMBOL(groups_alloc);

void groups_free(struct group_info *group_info)
{
	WARN_ON_ONCE(group_info == &init_groups);
	// init_groups is a named object, not an allocation, so it must never reach kvfree; the call
	// then only warns.
	if (group_info != &init_groups)
		kvfree(group_info);
}
EXPORT_SYMBOL(groups_free);

/* Shell sort, increments 1, 4, 13, 40, ... */
void groups_sort(struct group_info *group_info)
{
	int count = group_info->ngroups;
	int stride = 1;

	// The loop overshoots and the division steps back: for 10 entries stride goes 1, 4, 13, then
	// 4, giving passes of 4 and 1. With 0 or 1 entries it ends at 0 and nothing is sorted.
	while (stride < count)
		stride = 3 * stride + 1;
	stride /= 3;

	for (; stride; stride /= 3) {
		for (int base = 0; base < count - stride; base++) {
			int left = base;
			int right = left + stride;
			kgid_t tmp = group_info->gid[right];

			while (left >= 0 && gid_gt(group_info->gid[left], tmp)) {
				group_info->gid[right] = group_info->gid[left];
				right = left;
				left -= stride;
			}
			group_info->gid[right] = tmp;
		}
	}
}
EXPORT_SYMBOL(groups_sort);

// Binary search over the half-open range [left, right), so the list must already be sorted by
// groups_sort. A null or empty list yields 0.
int groups_search(const struct group_info *group_info, kgid_t grp)
{
	if (!group_info)
		return 0;
	unsigned int left = 0;
	unsigned int right = (unsigned int)group_info->ngroups;
	while (left < right) {
		unsigned int mid = (left + right) / 2;
		if (gid_gt(grp, group_info->gid[mid]))
			left = mid + 1;
		else if (gid_lt(grp, group_info->gid[mid]))
			right = mid;
		else
			return 1;
	}
	return 0;
}

void set_groups(struct cred *new_cred, struct group_info *group_info)
{
	put_group_info(new_cred->group_info);
	// The credential gets its own reference; the caller keeps the one it had and must still drop
	// it.
	get_group_info(group_info);
	new_cred->group_info = group_info;
}
EXPORT_SYMBOL(set_groups);

int set_current_groups(struct group_info *group_info)
{
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	set_groups(new_cred, group_info);
	return commit_creds(new_cred);
}
EXPORT_SYMBOL(set_current_groups);

int in_group_p(kgid_t grp)
{
	const struct cred *cred = current_cred();
	// The fsgid need not appear in the supplementary list, so it is compared separately.
	if (gid_eq(grp, cred->fsgid))
		return 1;
	return groups_search(cred->group_info, grp);
}
EXPORT_SYMBOL(in_group_p);

int in_egroup_p(kgid_t grp)
{
	const struct cred *cred = current_cred();
	if (gid_eq(grp, cred->egid))
		return 1;
	return groups_search(cred->group_info, grp);
}
EXPORT_SYMBOL(in_egroup_p);

bool may_setgroups(void)
{
	struct user_namespace *user_ns = current_user_ns();
	return ns_capable(user_ns, CAP_SETGID) && userns_may_setgroups(user_ns);
}

/*
 * Fills a new list from count user ids read by get_id (which returns false
 * on a fault), mapped into the caller's namespace; an unmappable id is
 * -EINVAL. The list is sorted and installed.
 */
long set_groups_from_user(int gidsetsize, bool (*get_id)(const void __user *list, int i, gid_t *id),
			  const void __user *grouplist)
{
	if (!may_setgroups())
		return -EPERM;
	// The unsigned cast also rejects negative counts: -1 becomes 4294967295. Zero passes, and
	// installs an empty list without reading grouplist.
	if ((unsigned int)gidsetsize > NGROUPS_MAX)
		return -EINVAL;

	struct group_info *gi = groups_alloc(gidsetsize);
	if (!gi)
		return -ENOMEM;
	struct user_namespace *user_ns = current_user_ns();
	for (int i = 0; i < gidsetsize; i++) {
		gid_t gid;
		if (!get_id(grouplist, i, &gid)) {
			put_group_info(gi);
			return -EFAULT;
		}
		kgid_t kgid = make_kgid(user_ns, gid);
		if (!gid_valid(kgid)) {
			put_group_info(gi);
			return -EINVAL;
		}
		gi->gid[i] = kgid;
	}
	// groups_search relies on this order, so sorting must precede installation.
	groups_sort(gi);
	long retval = set_current_groups(gi);
	// Drops the allocation's reference. After success the new credentials hold their own; if no
	// credentials could be prepared, this frees the list.
	put_group_info(gi);
	return retval;
}

} // extern "C"

namespace {

bool get_gid32(const void __user *list, int i, gid_t *id)
{
	return get_user(*id, static_cast<const gid_t __user *>(list) + i) == 0;
}

} // namespace

SYSCALL_DEFINE2(getgroups, int, gidsetsize, gid_t __user *, grouplist)
{
	const struct cred *cred = current_cred();
	int i = cred->group_info->ngroups;

	if (gidsetsize < 0)
		return -EINVAL;
	// A size of zero only asks for the count, and grouplist is not touched.
	if (gidsetsize) {
		if (i > gidsetsize)
			return -EINVAL;
		struct user_namespace *user_ns = cred->user_ns;
		for (int n = 0; n < i; n++) {
			// The munged conversion replaces a gid with no mapping in this namespace by the
			// overflow gid, so reading cannot fail on it.
			gid_t gid = from_kgid_munged(user_ns, cred->group_info->gid[n]);
			if (put_user(gid, grouplist + n))
				return -EFAULT;
		}
	}
	return i;
}

SYSCALL_DEFINE2(setgroups, int, gidsetsize, gid_t __user *, grouplist)
{
	return set_groups_from_user(gidsetsize, get_gid32, grouplist);
}
