/*
 * Adding, merging and deleting entries of ACL and exception-policy lists,
 * the request record every check fills, and the ACL search.
 */
#define pr_fmt(fmt) "KAGAMI: " fmt

#include "common.h"

#include <varno/bitops.h>
#include <varno/cred.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/string.h>

struct kagami_domain_info *kagami_domain(void)
{
	auto *domain = (struct kagami_domain_info *)current_cred()->security;

	/* Credentials made before the module started carry none: they run in "<kernel>". */
	return domain ? domain : &kagami_kernel_domain;
}

extern "C" {

int kagami_init_request_info(struct kagami_request_info *r, struct kagami_domain_info *domain, const u8 index)
{
	u8 profile;

	memset(r, 0, sizeof(*r));
	if (!domain)
		domain = kagami_domain();
	r->domain = domain;
	profile = domain->profile;
	r->profile = profile;
	r->type = index;
	r->mode = kagami_get_mode(domain->ns, profile, index);
	return r->mode;
}

void kagami_check_acl(struct kagami_request_info *r,
		      bool (*check_entry)(struct kagami_request_info *, const struct kagami_acl_info *))
{
	const struct kagami_domain_info *domain = r->domain;
	struct kagami_acl_info *ptr;
	const struct list_head *list = &domain->acl_info_list;
	bool retried = false;

retry:
	list_for_each_entry_rcu(ptr, list, list) {
		if (ptr->is_deleted || ptr->type != r->param_type)
			continue;
		if (!check_entry(r, ptr))
			continue;
		if (!kagami_condition(r, ptr->cond))
			continue;
		r->matched_acl = ptr;
		r->granted = true;
		return;
	}
	if (!retried) {
		retried = true;
		list = &domain->ns->acl_group[domain->group];
		goto retry;
	}
	r->granted = false;
}

int kagami_update_domain(struct kagami_acl_info *new_entry, const int size, struct kagami_acl_param *param,
			 bool (*check_duplicate)(const struct kagami_acl_info *, const struct kagami_acl_info *),
			 bool (*merge_duplicate)(struct kagami_acl_info *, struct kagami_acl_info *, const bool))
{
	const bool is_delete = param->is_delete;
	int error = is_delete ? -ENOENT : -ENOMEM;
	struct kagami_acl_info *entry;
	struct list_head *const list = param->list;

	if (param->data[0]) {
		new_entry->cond = kagami_get_condition(param);
		if (!new_entry->cond)
			return -EINVAL;
		/* A transition preference only makes sense for an entry that grants execute alone. */
		if (new_entry->cond->transit &&
		    !(new_entry->type == KAGAMI_TYPE_PATH_ACL &&
		      container_of(new_entry, struct kagami_path_acl, head)->perm == 1 << KAGAMI_TYPE_EXECUTE))
			goto out;
	}
	if (mutex_lock_interruptible(&kagami_policy_lock))
		goto out;
	list_for_each_entry_rcu(entry, list, list) {
		if (entry->is_deleted == -1)
			continue;
		if (entry->type != new_entry->type || entry->cond != new_entry->cond ||
		    !check_duplicate(entry, new_entry))
			continue;
		if (merge_duplicate)
			entry->is_deleted = merge_duplicate(entry, new_entry, is_delete);
		else
			entry->is_deleted = is_delete;
		error = 0;
		break;
	}
	if (error && !is_delete) {
		entry = (struct kagami_acl_info *)kagami_commit_ok(new_entry, size);
		if (entry) {
			list_add_tail_rcu(&entry->list, list);
			error = 0;
		}
	}
	mutex_unlock(&kagami_policy_lock);
out:
	kagami_put_condition(new_entry->cond);
	new_entry->cond = nullptr;
	return error;
}

int kagami_update_policy(struct kagami_acl_head *new_entry, const int size, struct kagami_acl_param *param,
			 bool (*check_duplicate)(const struct kagami_acl_head *, const struct kagami_acl_head *))
{
	int error = param->is_delete ? -ENOENT : -ENOMEM;
	struct kagami_acl_head *entry;
	struct list_head *list = param->list;

	if (mutex_lock_interruptible(&kagami_policy_lock))
		return -ENOMEM;
	list_for_each_entry_rcu(entry, list, list) {
		if (entry->is_deleted == -1)
			continue;
		if (!check_duplicate(entry, new_entry))
			continue;
		entry->is_deleted = param->is_delete;
		error = 0;
		break;
	}
	if (error && !param->is_delete) {
		entry = (struct kagami_acl_head *)kagami_commit_ok(new_entry, size);
		if (entry) {
			list_add_tail_rcu(&entry->list, list);
			error = 0;
		}
	}
	mutex_unlock(&kagami_policy_lock);
	return error;
}

bool kagami_domain_quota_is_ok(struct kagami_request_info *r)
{
	unsigned int count = 0;
	struct kagami_domain_info *domain = r->domain;
	struct kagami_acl_info *ptr;

	if (r->mode != KAGAMI_CONFIG_LEARNING)
		return false;
	if (!domain)
		return true;
	list_for_each_entry_rcu(ptr, &domain->acl_info_list, list) {
		u16 perm;

		if (ptr->is_deleted)
			continue;
		switch (ptr->type) {
		case KAGAMI_TYPE_PATH_ACL:
			perm = container_of(ptr, struct kagami_path_acl, head)->perm;
			break;
		case KAGAMI_TYPE_PATH2_ACL:
			perm = container_of(ptr, struct kagami_path2_acl, head)->perm;
			break;
		case KAGAMI_TYPE_PATH_NUMBER_ACL:
			perm = container_of(ptr, struct kagami_path_number_acl, head)->perm;
			break;
		case KAGAMI_TYPE_MKDEV_ACL:
			perm = container_of(ptr, struct kagami_mkdev_acl, head)->perm;
			break;
		case KAGAMI_TYPE_INET_ACL:
			perm = container_of(ptr, struct kagami_inet_acl, head)->perm;
			break;
		case KAGAMI_TYPE_UNIX_ACL:
			perm = container_of(ptr, struct kagami_unix_acl, head)->perm;
			break;
		case KAGAMI_TYPE_MANUAL_TASK_ACL:
			perm = 0;
			break;
		default:
			perm = 1;
		}
		count += hweight16(perm);
	}
	if (count < kagami_profile(domain->ns, domain->profile)->pref[KAGAMI_PREF_MAX_LEARNING_ENTRY])
		return true;
	if (!domain->flags[KAGAMI_DIF_QUOTA_WARNED]) {
		domain->flags[KAGAMI_DIF_QUOTA_WARNED] = true;
		kagami_write_log(r, "%s", kagami_dif[KAGAMI_DIF_QUOTA_WARNED]);
		pr_warn("WARNING: Domain '%s' has too many ACLs to hold. Stopped learning mode.\n",
			domain->domainname->name);
	}
	return false;
}

} // extern "C"
