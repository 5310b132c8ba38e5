/*
 * The collector: records leave their lists only here. A pass, run in a
 * short-lived thread after a control file opened for writing is closed,
 * unlinks deleted and unreferenced records, waits until no check or reader
 * can still see them, drops the references they hold and frees them.
 */
#include "common.h"

#include <varno/err.h>
#include <varno/kthread.h>
#include <varno/lock_guard.h>
#include <varno/rculist.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

namespace {

constinit DEFINE_MUTEX(kagami_gc_mutex);
constinit LIST_HEAD(kagami_io_buffer_list);
constinit DEFINE_SPINLOCK(kagami_io_buffer_list_lock);

inline void *condition_array_end(struct kagami_condition *cond)
{
	return (char *)cond + cond->size;
}

void del_acl(struct list_head *element)
{
	struct kagami_acl_info *acl = container_of(element, struct kagami_acl_info, list);

	kagami_put_condition(acl->cond);
	switch (acl->type) {
	case KAGAMI_TYPE_PATH_ACL:
		kagami_put_name_union(&container_of(acl, struct kagami_path_acl, head)->name);
		break;
	case KAGAMI_TYPE_PATH2_ACL: {
		auto *e = container_of(acl, struct kagami_path2_acl, head);
		kagami_put_name_union(&e->name1);
		kagami_put_name_union(&e->name2);
		break;
	}
	case KAGAMI_TYPE_PATH_NUMBER_ACL: {
		auto *e = container_of(acl, struct kagami_path_number_acl, head);
		kagami_put_name_union(&e->name);
		kagami_put_number_union(&e->number);
		break;
	}
	case KAGAMI_TYPE_MKDEV_ACL: {
		auto *e = container_of(acl, struct kagami_mkdev_acl, head);
		kagami_put_name_union(&e->name);
		kagami_put_number_union(&e->mode);
		kagami_put_number_union(&e->major);
		kagami_put_number_union(&e->minor);
		break;
	}
	case KAGAMI_TYPE_MOUNT_ACL: {
		auto *e = container_of(acl, struct kagami_mount_acl, head);
		kagami_put_name_union(&e->dev_name);
		kagami_put_name_union(&e->dir_name);
		kagami_put_name_union(&e->fs_type);
		kagami_put_number_union(&e->flags);
		break;
	}
	case KAGAMI_TYPE_INET_ACL: {
		auto *e = container_of(acl, struct kagami_inet_acl, head);
		kagami_put_group(e->address.group);
		kagami_put_number_union(&e->port);
		break;
	}
	case KAGAMI_TYPE_UNIX_ACL:
		kagami_put_name_union(&container_of(acl, struct kagami_unix_acl, head)->name);
		break;
	case KAGAMI_TYPE_ENV_ACL:
		kagami_put_name(container_of(acl, struct kagami_env_acl, head)->env);
		break;
	case KAGAMI_TYPE_MANUAL_TASK_ACL:
		kagami_put_name(container_of(acl, struct kagami_task_acl, head)->domainname);
		break;
	}
}

/* Drops what an element of the given kind holds; a domain's entries are freed here too. */
void del_element(const enum kagami_policy_id type, struct list_head *element)
{
	switch (type) {
	case KAGAMI_ID_GROUP:
		kagami_put_name(container_of(element, struct kagami_group, head.list)->group_name);
		break;
	case KAGAMI_ID_PATH_GROUP:
		kagami_put_name(container_of(element, struct kagami_path_group, head.list)->member_name);
		break;
	case KAGAMI_ID_TRANSITION_CONTROL: {
		auto *e = container_of(element, struct kagami_transition_control, head.list);
		kagami_put_name(e->domainname);
		kagami_put_name(e->program);
		break;
	}
	case KAGAMI_ID_AGGREGATOR: {
		auto *e = container_of(element, struct kagami_aggregator, head.list);
		kagami_put_name(e->original_name);
		kagami_put_name(e->aggregated_name);
		break;
	}
	case KAGAMI_ID_MANAGER:
		kagami_put_name(container_of(element, struct kagami_manager, head.list)->manager);
		break;
	case KAGAMI_ID_CONDITION:
		kagami_del_condition(element);
		break;
	case KAGAMI_ID_ACL:
		del_acl(element);
		break;
	case KAGAMI_ID_DOMAIN: {
		auto *domain = container_of(element, struct kagami_domain_info, list);
		struct kagami_acl_info *acl, *tmp;

		mutex_lock(&kagami_policy_lock);
		list_for_each_entry_safe(acl, tmp, &domain->acl_info_list, list) {
			del_acl(&acl->list);
			list_del(&acl->list);
			kagami_memory_free(acl);
		}
		mutex_unlock(&kagami_policy_lock);
		kagami_put_name(domain->domainname);
		break;
	}
	default:
		break;
	}
}

bool struct_used_by_io_buffer(const struct list_head *element)
{
	struct kagami_io_buffer *head;
	bool in_use = false;

	spin_lock(&kagami_io_buffer_list_lock);
	list_for_each_entry(head, &kagami_io_buffer_list, list) {
		head->users++;
		spin_unlock(&kagami_io_buffer_list_lock);
		mutex_lock(&head->io_sem);
		if (head->r.domain == element || head->r.group == element || head->r.acl == element ||
		    (head->w.domain && &head->w.domain->list == element))
			in_use = true;
		mutex_unlock(&head->io_sem);
		spin_lock(&kagami_io_buffer_list_lock);
		head->users--;
		if (in_use)
			break;
	}
	spin_unlock(&kagami_io_buffer_list_lock);
	return in_use;
}

bool name_used_by_io_buffer(const char *string)
{
	struct kagami_io_buffer *head;
	const size_t size = strlen(string) + 1;
	bool in_use = false;

	spin_lock(&kagami_io_buffer_list_lock);
	list_for_each_entry(head, &kagami_io_buffer_list, list) {
		head->users++;
		spin_unlock(&kagami_io_buffer_list_lock);
		mutex_lock(&head->io_sem);
		for (int i = 0; i < KAGAMI_MAX_IO_READ_QUEUE; i++) {
			const char *w = head->r.w[i];

			if (w < string || w > string + size)
				continue;
			in_use = true;
			break;
		}
		mutex_unlock(&head->io_sem);
		spin_lock(&kagami_io_buffer_list_lock);
		head->users--;
		if (in_use)
			break;
	}
	spin_unlock(&kagami_io_buffer_list_lock);
	return in_use;
}

/* The block an element starts, for freeing and uncharging. */
void *element_block(const enum kagami_policy_id type, struct list_head *element)
{
	switch (type) {
	case KAGAMI_ID_DOMAIN:
		return container_of(element, struct kagami_domain_info, list);
	case KAGAMI_ID_NAME:
	case KAGAMI_ID_CONDITION:
	case KAGAMI_ID_GROUP:
		return container_of(element, struct kagami_shared_acl_head, list);
	case KAGAMI_ID_ACL:
		return container_of(element, struct kagami_acl_info, list);
	default:
		return container_of(element, struct kagami_acl_head, list);
	}
}

/* Entered and left with kagami_policy_lock held. */
void try_to_gc(const enum kagami_policy_id type, struct list_head *element)
{
	struct list_head *prev = element->prev;
	bool in_use;

	list_del_rcu(element);
	mutex_unlock(&kagami_policy_lock);
	synchronize_srcu(&kagami_ss);
	in_use = struct_used_by_io_buffer(element);
	if (!in_use && type == KAGAMI_ID_NAME)
		in_use = name_used_by_io_buffer(container_of(element, struct kagami_name, head.list)->entry.name);
	if (!in_use && type == KAGAMI_ID_DOMAIN)
		in_use = atomic_read(&container_of(element, struct kagami_domain_info, list)->users) != 0;
	if (in_use) {
		mutex_lock(&kagami_policy_lock);
		list_add_rcu(element, prev);
		return;
	}
	del_element(type, element);
	mutex_lock(&kagami_policy_lock);
	kagami_memory_free(element_block(type, element));
}

void collect_member(const enum kagami_policy_id id, struct list_head *member_list)
{
	struct kagami_acl_head *member, *tmp;

	list_for_each_entry_safe(member, tmp, member_list, list) {
		if (!member->is_deleted)
			continue;
		member->is_deleted = -1;
		try_to_gc(id, &member->list);
	}
}

void collect_acl(struct list_head *list)
{
	struct kagami_acl_info *acl, *tmp;

	list_for_each_entry_safe(acl, tmp, list, list) {
		if (!acl->is_deleted)
			continue;
		acl->is_deleted = -1;
		try_to_gc(KAGAMI_ID_ACL, &acl->list);
	}
}

void collect_entry(void)
{
	struct kagami_policy_namespace *ns;

	mutex_lock(&kagami_policy_lock);
	{
		struct kagami_domain_info *domain, *tmp;

		list_for_each_entry_safe(domain, tmp, &kagami_domain_list, list) {
			collect_acl(&domain->acl_info_list);
			if (!domain->is_deleted || atomic_read(&domain->users))
				continue;
			try_to_gc(KAGAMI_ID_DOMAIN, &domain->list);
		}
	}
	list_for_each_entry(ns, &kagami_namespace_list, namespace_list) {
		for (int id = 0; id < KAGAMI_MAX_POLICY; id++)
			collect_member((enum kagami_policy_id)id, &ns->policy_list[id]);
		for (auto &l : ns->acl_group)
			collect_acl(&l);
	}
	{
		struct kagami_shared_acl_head *ptr, *tmp;

		list_for_each_entry_safe(ptr, tmp, &kagami_condition_list, list) {
			if (atomic_read(&ptr->users) > 0)
				continue;
			atomic_set(&ptr->users, -1);
			try_to_gc(KAGAMI_ID_CONDITION, &ptr->list);
		}
	}
	list_for_each_entry(ns, &kagami_namespace_list, namespace_list) {
		static const enum kagami_policy_id member_kind[KAGAMI_MAX_GROUP] = {
			KAGAMI_ID_PATH_GROUP, KAGAMI_ID_NUMBER_GROUP, KAGAMI_ID_ADDRESS_GROUP,
		};

		for (int i = 0; i < KAGAMI_MAX_GROUP; i++) {
			struct kagami_group *group, *tmp;

			list_for_each_entry_safe(group, tmp, &ns->group_list[i], head.list) {
				collect_member(member_kind[i], &group->member_list);
				if (!list_empty(&group->member_list) || atomic_read(&group->head.users) > 0)
					continue;
				atomic_set(&group->head.users, -1);
				try_to_gc(KAGAMI_ID_GROUP, &group->head.list);
			}
		}
	}
	for (auto &bucket : kagami_name_list) {
		struct kagami_shared_acl_head *ptr, *tmp;

		list_for_each_entry_safe(ptr, tmp, &bucket, list) {
			if (atomic_read(&ptr->users) > 0)
				continue;
			atomic_set(&ptr->users, -1);
			try_to_gc(KAGAMI_ID_NAME, &ptr->list);
		}
	}
	mutex_unlock(&kagami_policy_lock);
}

void free_io_buffer(struct kagami_io_buffer *head)
{
	kfree(head->read_buf);
	kfree(head->write_buf);
	kfree(head);
}

} // namespace

extern "C" {

void kagami_del_condition(struct list_head *element)
{
	struct kagami_condition *cond = container_of(element, struct kagami_condition, head.list);
	const auto *e = (const struct kagami_condition_element *)(cond + 1);
	auto *numbers = (struct kagami_number_union *)(e + cond->condc);
	auto *names = (struct kagami_name_union *)(numbers + cond->numbers_count);
	auto *argv = (struct kagami_argv *)(names + cond->names_count);
	auto *envp = (struct kagami_envp *)(argv + cond->argc);

	kagami_put_name(cond->transit);
	for (int i = 0; i < cond->numbers_count; i++)
		kagami_put_number_union(&numbers[i]);
	for (int i = 0; i < cond->names_count; i++)
		kagami_put_name_union(&names[i]);
	for (int i = 0; i < cond->argc; i++)
		kagami_put_name(argv[i].value);
	for (int i = 0; i < cond->envc; i++) {
		kagami_put_name(envp[i].name);
		kagami_put_name(envp[i].value);
	}
}

int kagami_gc_thread(void *unused)
{
	if (!mutex_trylock(&kagami_gc_mutex))
		return 0;
	collect_entry();
	{
		struct kagami_io_buffer *head, *tmp;
		SpinLock guard(kagami_io_buffer_list_lock);

		list_for_each_entry_safe(head, tmp, &kagami_io_buffer_list, list) {
			if (head->users)
				continue;
			list_del(&head->list);
			free_io_buffer(head);
		}
	}
	mutex_unlock(&kagami_gc_mutex);
	return 0;
}

void kagami_notify_gc(struct kagami_io_buffer *head, const bool is_register)
{
	bool is_write = false;

	spin_lock(&kagami_io_buffer_list_lock);
	if (is_register) {
		head->users = 1;
		list_add(&head->list, &kagami_io_buffer_list);
	} else {
		is_write = head->write_buf != nullptr;
		if (!--head->users) {
			list_del(&head->list);
			free_io_buffer(head);
		}
	}
	spin_unlock(&kagami_io_buffer_list_lock);
	if (is_write) {
		struct task_struct *task = kthread_create(kagami_gc_thread, nullptr, "GC for KAGAMI");

		if (!IS_ERR(task))
			wake_up_process(task);
	}
}

} // extern "C"
