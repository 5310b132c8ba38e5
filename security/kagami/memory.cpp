/*
 * The policy's shared records: the table of shared names, groups and their
 * members, the namespace and domain lists, and the accounting of the
 * memory the policy holds against its quota.
 */
#define pr_fmt(fmt) "KAGAMI: " fmt

#include "common.h"

#include <varno/dcache.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>

#define KAGAMI_HASH_BITS 8
// 1 << 8 gives 256 buckets; name_bucket depends on this being a power of two.
#define KAGAMI_MAX_HASH (1u << KAGAMI_HASH_BITS)

extern "C" {

// Serializes changes to the shared lists and to the memory counters in kagami_get_name and
// kagami_get_group. It is not recursive, so a holder must not call kagami_get_name.
constinit DEFINE_MUTEX(kagami_policy_lock);
DEFINE_SRCU(kagami_ss);
constinit LIST_HEAD(kagami_namespace_list);
constinit LIST_HEAD(kagami_domain_list);
constinit struct kagami_policy_namespace kagami_kernel_namespace;
constinit struct kagami_domain_info kagami_kernel_domain;
// Stays false while the kernel namespace is the sole one; see kagami_init_policy_namespace.
constinit bool kagami_namespace_enabled;
// While this is false, a failed policy allocation panics in kagami_warn_oom.
constinit bool kagami_policy_loaded;
constinit unsigned int kagami_memory_used[KAGAMI_MAX_MEMORY_STAT];
// In bytes, like the usage counters; zero means no limit.
constinit unsigned int kagami_memory_quota[KAGAMI_MAX_MEMORY_STAT];

} // extern "C"

extern "C" {
// The heads are plain zeroes until kagami_mm_init links them, so no name may be looked up before
// that.
constinit struct list_head kagami_name_list[KAGAMI_MAX_HASH];
}

namespace {

// Takes the top 8 bits of the 64-bit product, which gives an index from 0 to 255, the size of
// kagami_name_list.
inline unsigned int name_bucket(u32 hash)
{
	return (unsigned int)(((u64)hash * 0x61C8864680B583EBull) >> (64 - KAGAMI_HASH_BITS));
}

// Comparing pointers is enough, because kagami_get_name hands out the same record for equal live
// strings.
bool same_path_group(const struct kagami_acl_head *a, const struct kagami_acl_head *b)
{
	return container_of(a, struct kagami_path_group, head)->member_name ==
	       container_of(b, struct kagami_path_group, head)->member_name;
}

// Compares raw bytes, so both sides must start zeroed, as the entry in kagami_write_group does;
// stray bytes would make equal ranges look different.
bool same_number_group(const struct kagami_acl_head *a, const struct kagami_acl_head *b)
{
	return !memcmp(&container_of(a, struct kagami_number_group, head)->number,
		       &container_of(b, struct kagami_number_group, head)->number, sizeof(struct kagami_number_union));
}

// Compares all the bytes of both bounds even for IPv4, which relies on the unused tail being zero
// in each entry.
bool same_address_group(const struct kagami_acl_head *a, const struct kagami_acl_head *b)
{
	const struct kagami_address_group *p1 = container_of(a, struct kagami_address_group, head);
	const struct kagami_address_group *p2 = container_of(b, struct kagami_address_group, head);

	return !memcmp(p1->address.ip, p2->address.ip, sizeof(p1->address.ip)) &&
	       p1->address.group == p2->address.group && p1->address.is_ipv6 == p2->address.is_ipv6;
}

// Process that caused the last message; keeps one process from repeating it on each failure in a
// row.
constinit pid_t last_oom_pid;

} // namespace

extern "C" {

// Reports the failure, then panics if the policy has not been loaded yet, since the system would
// otherwise start with incomplete rules.
void kagami_warn_oom(const char *function)
{
	const pid_t pid = current->pid;

	if (last_oom_pid != pid) {
		pr_warn("ERROR: Out of memory at %s.\n", function);
		last_oom_pid = pid;
	}
	if (!kagami_policy_loaded)
		panic("MAC Initialization failed.\n");
}

// Charges an allocation to the policy and tells whether it may stay. With quota 1000, usage 960
// and a 64-byte block, the sum 1024 is too high, so usage returns to 960 and the result is false.
// The block is not freed here: that is left to the caller. A null ptr counts as a failed
// allocation.
bool kagami_memory_ok(void *ptr)
{
	if (ptr) {
		// The allocator's real block size, which may exceed the size asked for; kagami_memory_free
		// subtracts the same measure, so the two balance.
		const size_t s = ksize(ptr);

		kagami_memory_used[KAGAMI_MEMORY_POLICY] += s;
		if (!kagami_memory_quota[KAGAMI_MEMORY_POLICY] ||
		    kagami_memory_used[KAGAMI_MEMORY_POLICY] <= kagami_memory_quota[KAGAMI_MEMORY_POLICY])
			return true;
		kagami_memory_used[KAGAMI_MEMORY_POLICY] -= s;
	}
	kagami_warn_oom(__func__);
	return false;
}

// For blocks that kagami_memory_ok accepted; any other block would make the usage too low. ptr
// must not be null here in normal use, as its size is taken first.
void kagami_memory_free(void *ptr)
{
	kagami_memory_used[KAGAMI_MEMORY_POLICY] -= ksize(ptr);
	kfree(ptr);
}

// Moves a record from the caller's buffer to the heap. On success the source is wiped, so
// references it held now belong to the copy and the caller's later put finds null. On failure the
// source is untouched and the caller still owns them.
void *kagami_commit_ok(void *data, unsigned int size)
{
	void *ptr = kzalloc(size, GFP_NOFS);

	if (kagami_memory_ok(ptr)) {
		memcpy(ptr, data, size);
		memset(data, 0, size);
		return ptr;
	}
	kfree(ptr);
	return nullptr;
}

// Returns the shared record for a string with one more reference, creating it if needed; the
// caller gives it back with kagami_put_name. Null comes back for a null name, an interrupted wait
// for the lock, or lack of memory or quota.
const struct kagami_path_info *kagami_get_name(const char *name)
{
	struct kagami_name *ptr;
	unsigned int hash;
	int len;
	struct list_head *head;

	if (!name)
		return nullptr;
	// Counts the terminator: "abc" gives 4, of which the hash covers 3.
	len = strlen(name) + 1;
	hash = full_name_hash(nullptr, name, len - 1);
	head = &kagami_name_list[name_bucket(hash)];
	if (mutex_lock_interruptible(&kagami_policy_lock))
		return nullptr;
	list_for_each_entry(ptr, head, head.list) {
		// The hash is compared first to spare most string comparisons. A count of -1 marks a
		// record that may not be revived, so the search goes on and may end in a new one.
		if (hash != ptr->entry.hash || strcmp(name, ptr->entry.name) ||
		    atomic_read(&ptr->head.users) == -1)
			continue;
		atomic_inc(&ptr->head.users);
		goto out;
	}
	ptr = (struct kagami_name *)kzalloc(sizeof(*ptr) + len, GFP_NOFS);
	if (kagami_memory_ok(ptr)) {
		// The text sits right behind the record in the same block, so both live and die together.
		char *text = (char *)(ptr + 1);

		memcpy(text, name, len);
		ptr->entry.name = text;
		atomic_set(&ptr->head.users, 1);
		// Needs entry.name in place, and must run before the record joins the list, where others
		// compare its hash.
		kagami_fill_path_info(&ptr->entry);
		list_add_tail(&ptr->head.list, head);
	} else {
		kfree(ptr);
		ptr = nullptr;
	}
out:
	mutex_unlock(&kagami_policy_lock);
	return ptr ? &ptr->entry : nullptr;
}

// Drops a reference without freeing anything. Null is accepted, which lets error paths put fields
// that were never filled.
void kagami_put_name(const struct kagami_path_info *name)
{
	if (name)
		atomic_dec(&container_of(name, struct kagami_name, entry)->head.users);
}

void kagami_put_group(struct kagami_group *group)
{
	if (group)
		atomic_dec(&group->head.users);
}

void kagami_put_condition(struct kagami_condition *cond)
{
	if (cond)
		atomic_dec(&cond->head.users);
}

void kagami_put_name_union(struct kagami_name_union *ptr)
{
	kagami_put_group(ptr->group);
	kagami_put_name(ptr->filename);
}

void kagami_put_number_union(struct kagami_number_union *ptr)
{
	kagami_put_group(ptr->group);
}

// Finds or creates the group named by the next word, in the namespace of param, and returns it
// with a reference for the caller to drop.
struct kagami_group *kagami_get_group(struct kagami_acl_param *param, u8 idx)
{
	struct kagami_group e = {};
	struct kagami_group *group = nullptr;
	struct list_head *list;
	const char *group_name = kagami_read_token(param);
	bool found = false;

	if (!kagami_correct_word(group_name) || idx >= KAGAMI_MAX_GROUP)
		return nullptr;
	// Done before the lock is taken, because kagami_get_name takes the same lock itself.
	e.group_name = kagami_get_name(group_name);
	if (!e.group_name)
		return nullptr;
	if (mutex_lock_interruptible(&kagami_policy_lock))
		goto out;
	list = &param->ns->group_list[idx];
	list_for_each_entry(group, list, head.list) {
		if (e.group_name != group->group_name || atomic_read(&group->head.users) == -1)
			continue;
		atomic_inc(&group->head.users);
		found = true;
		break;
	}
	if (!found) {
		struct kagami_group *entry = (struct kagami_group *)kagami_commit_ok(&e, sizeof(e));

		if (entry) {
			// List head and count must be ready before list_add_tail_rcu, as readers may walk the
			// group the moment it is linked.
			INIT_LIST_HEAD(&entry->member_list);
			atomic_set(&entry->head.users, 1);
			list_add_tail_rcu(&entry->head.list, list);
			group = entry;
			found = true;
		}
	}
	mutex_unlock(&kagami_policy_lock);
out:
	// If an existing group was found, this drops the extra name reference. If a new one was made,
	// kagami_commit_ok has wiped e and this does nothing.
	kagami_put_name(e.group_name);
	return found ? group : nullptr;
}

// Adds or removes one member line. The group's own reference is held until out, so the member list
// stays in place during the update.
int kagami_write_group(struct kagami_acl_param *param, u8 type)
{
	struct kagami_group *group = kagami_get_group(param, type);
	int error = -EINVAL;

	if (!group)
		return -ENOMEM;
	param->list = &group->member_list;
	if (type == KAGAMI_PATH_GROUP) {
		struct kagami_path_group e = {};

		e.member_name = kagami_get_name(kagami_read_token(param));
		if (!e.member_name) {
			error = -ENOMEM;
			goto out;
		}
		error = kagami_update_policy(&e.head, sizeof(e), param, same_path_group);
		kagami_put_name(e.member_name);
	} else if (type == KAGAMI_NUMBER_GROUP) {
		struct kagami_number_group e = {};

		// A leading '@' would name another group, and groups of numbers or addresses may not nest.
		if (param->data[0] == '@' || !kagami_parse_number_union(param, &e.number))
			goto out;
		error = kagami_update_policy(&e.head, sizeof(e), param, same_number_group);
	} else {
		struct kagami_address_group e = {};

		if (param->data[0] == '@' || !kagami_parse_ipaddr_union(param, &e.address))
			goto out;
		error = kagami_update_policy(&e.head, sizeof(e), param, same_address_group);
	}
out:
	kagami_put_group(group);
	return error;
}

// Returns the pattern that matched, not the path, or null if no live member fits. Deleted members
// can still be linked, hence the test.
const struct kagami_path_info *kagami_path_matches_group(const struct kagami_path_info *pathname,
							 const struct kagami_group *group)
{
	struct kagami_path_group *member;

	list_for_each_entry_rcu(member, &group->member_list, head.list) {
		if (member->head.is_deleted)
			continue;
		if (!kagami_path_matches_pattern(pathname, member->member_name))
			continue;
		return member->member_name;
	}
	return nullptr;
}

// True if the two ranges overlap at all: a request of 5-10 matches a member of 10-20 through the
// shared 10.
bool kagami_number_matches_group(unsigned long min, unsigned long max, const struct kagami_group *group)
{
	struct kagami_number_group *member;

	list_for_each_entry_rcu(member, &group->member_list, head.list) {
		if (member->head.is_deleted)
			continue;
		if (min > member->number.values[1] || max < member->number.values[0])
			continue;
		return true;
	}
	return false;
}

bool kagami_address_matches_group(const bool is_ipv6, const u8 *address, const struct kagami_group *group)
{
	struct kagami_address_group *member;
	const unsigned int size = is_ipv6 ? 16 : 4;

	list_for_each_entry_rcu(member, &group->member_list, head.list) {
		if (member->head.is_deleted || member->address.is_ipv6 != is_ipv6)
			continue;
		if (memcmp(member->address.ip[0], address, size) > 0 || memcmp(address, member->address.ip[1], size) > 0)
			continue;
		return true;
	}
	return false;
}

void kagami_init_policy_namespace(struct kagami_policy_namespace *ns)
{
	for (auto &l : ns->acl_group)
		INIT_LIST_HEAD(&l);
	for (auto &l : ns->group_list)
		INIT_LIST_HEAD(&l);
	for (auto &l : ns->policy_list)
		INIT_LIST_HEAD(&l);
	ns->profile_version = KAGAMI_PROFILE_VERSION;
	// Tested before this namespace is added: the first one finds the list empty and leaves the
	// flag false, the second turns it on.
	kagami_namespace_enabled = !list_empty(&kagami_namespace_list);
	list_add_tail_rcu(&ns->namespace_list, &kagami_namespace_list);
}

// Returns a live domain by exact name, or null. The walk takes no lock or reference, so callers
// must keep the list protected while they use the result.
struct kagami_domain_info *kagami_find_domain(const char *domainname)
{
	struct kagami_domain_info *domain;
	struct kagami_path_info name;

	name.name = domainname;
	// Computes the derived fields that kagami_pathcmp needs besides the text.
	kagami_fill_path_info(&name);
	list_for_each_entry_rcu(domain, &kagami_domain_list, list) {
		if (!domain->is_deleted && !kagami_pathcmp(&name, domain->domainname))
			return domain;
	}
	return nullptr;
}

// Builds the kernel namespace and domain by hand. The name buckets come first, since
// kagami_get_name walks one of them.
void kagami_mm_init(void)
{
	for (auto &l : kagami_name_list)
		INIT_LIST_HEAD(&l);
	kagami_kernel_namespace.name = "<kernel>";
	kagami_init_policy_namespace(&kagami_kernel_namespace);
	kagami_kernel_domain.ns = &kagami_kernel_namespace;
	INIT_LIST_HEAD(&kagami_kernel_domain.acl_info_list);
	kagami_kernel_domain.domainname = kagami_get_name("<kernel>");
	// Linked last, when its namespace, entry list and name are set.
	list_add_tail_rcu(&kagami_kernel_domain.list, &kagami_domain_list);
}

} // extern "C"
