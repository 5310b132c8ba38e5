/*
 * Aegis profiles and namespaces: naming, lookup, creation, reference
 * counting and freeing, and the live-policy changes (load, replacement,
 * removal) that work on them.
 *
 * Writers hold the mutex of the namespace they change; hooks read the lists
 * under RCU and take references that fail on a zero count, and the last put
 * of a profile frees it after a grace period.
 */
#include "include/policy.h"
#include "include/aegisfs.h"
#include "include/audit.h"
#include "include/context.h"
#include "include/policy_unpack.h"
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/lock_guard.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

extern "C" {
constinit struct aa_namespace *root_ns;
const char *const aa_profile_mode_names[] = { "enforce", "complain", "kill", "unconfined" };
}

namespace {

/* The part of hname after the last "//". */
const char *hname_tail(const char *hname)
{
	const char *split;

	for (split = strstr(hname, "//"); split; split = strstr(hname, "//"))
		hname = split + 2;
	return hname;
}

bool policy_init(struct aa_policy *policy, const char *prefix, const char *name)
{
	if (prefix) {
		size_t len = strlen(prefix) + strlen(name) + 3;
		policy->hname = static_cast<char *>(kmalloc(len, GFP_KERNEL));
		if (policy->hname)
			snprintf(policy->hname, len, "%s//%s", prefix, name);
	} else {
		policy->hname = kstrdup(name, GFP_KERNEL);
	}
	if (!policy->hname)
		return false;
	policy->name = const_cast<char *>(hname_tail(policy->hname));
	INIT_LIST_HEAD(&policy->list);
	INIT_LIST_HEAD(&policy->profiles);
	return true;
}

void policy_destroy(struct aa_policy *policy)
{
	if (!list_empty(&policy->profiles)) {
		pr_err("Aegis: %s: internal error, policy '%s' still contains profiles\n", __func__, policy->name);
		BUG();
	}
	if (!list_empty(&policy->list)) {
		pr_err("Aegis: %s: internal error, policy '%s' still on list\n", __func__, policy->name);
		BUG();
	}
	kzfree(policy->hname);
}

void free_profile_rcu(struct rcu_head *head)
{
	struct aa_profile *p = container_of(head, struct aa_profile, rcu);

	if (p->flags & PFLAG_NS_COUNT)
		free_namespace(p->ns);
	else
		aa_free_profile(p);
}

void audit_policy_cb(struct audit_buffer *ab, void *va)
{
}

/* A STATUS record of a policy change. */
int audit_policy(int op, gfp_t gfp, const char *name, const char *info, int error)
{
	struct aegis_audit_data d = {};
	struct common_audit_data sa = {};

	sa.type = LSM_AUDIT_DATA_NONE;
	sa.aegis_audit_data = &d;
	d.op = op;
	d.name = name;
	d.info = info;
	d.error = error;
	return aa_audit(AUDIT_AEGIS_STATUS, __aa_current_profile(), gfp, &sa, audit_policy_cb);
}

/* The namespace of the current task's newest profile, with a reference. */
struct aa_namespace *aa_get_current_ns(void)
{
	struct aa_profile *p = aa_current_profile();
	return aa_get_namespace(p->ns);
}

void __list_add_profile(struct list_head *list, struct aa_profile *profile)
{
	list_add_rcu(&profile->base.list, list);
	aa_get_profile(profile);
}

void __list_remove_profile(struct aa_profile *profile)
{
	list_del_rcu(&profile->base.list);
	INIT_LIST_HEAD(&profile->base.list);
	aa_put_profile(profile);
}

void __remove_profile(struct aa_profile *profile);

void __profile_list_release(struct list_head *head)
{
	struct aa_profile *profile, *tmp;

	list_for_each_entry_safe(profile, tmp, head, base.list)
		__remove_profile(profile);
}

void __remove_profile(struct aa_profile *profile)
{
	__profile_list_release(&profile->base.profiles);
	__aa_update_replacedby(profile, profile->ns->unconfined);
	__aa_fs_profile_rmdir(profile);
	__list_remove_profile(profile);
}

void __remove_namespace(struct aa_namespace *ns);

void __ns_list_release(struct list_head *head)
{
	struct aa_namespace *ns, *tmp;

	list_for_each_entry_safe(ns, tmp, head, base.list)
		__remove_namespace(ns);
}

void destroy_namespace(struct aa_namespace *ns)
{
	if (!ns)
		return;
	MutexGuard guard(ns->lock);
	__profile_list_release(&ns->base.profiles);
	__ns_list_release(&ns->sub_ns);
	if (ns->parent)
		__aa_update_replacedby(ns->unconfined, ns->parent->unconfined);
	__aa_fs_namespace_rmdir(ns);
}

void __remove_namespace(struct aa_namespace *ns)
{
	list_del_rcu(&ns->base.list);
	INIT_LIST_HEAD(&ns->base.list);
	destroy_namespace(ns);
	aa_put_namespace(ns);
}

/* The child namespace name of parent, made (with its directory) when missing. */
struct aa_namespace *aa_prepare_namespace(struct aa_namespace *parent, const char *name)
{
	struct aa_namespace *ns;

	if (!name)
		return aa_get_namespace(parent);
	MutexGuard guard(parent->lock);
	ns = aa_get_namespace(
		reinterpret_cast<struct aa_namespace *>(__policy_find(&parent->sub_ns, name)));
	if (ns)
		return ns;
	ns = alloc_namespace(parent->base.hname, name);
	if (!ns)
		return nullptr;
	if (__aa_fs_namespace_mkdir(ns, ns_subns_dir(parent), name)) {
		AA_ERROR("Failed to create interface for ns %s\n", ns->base.name);
		free_namespace(ns);
		return nullptr;
	}
	ns->parent = aa_get_namespace(parent);
	list_add_rcu(&ns->base.list, &parent->sub_ns);
	aa_get_namespace(ns); /* the list's reference */
	return ns;
}

/* An installed profile of this hname, counted. */
struct aa_profile *__find_child(struct list_head *head, const char *name)
{
	return reinterpret_cast<struct aa_profile *>(__policy_find(head, name));
}

int __lookup_replace(struct aa_namespace *ns, const char *hname, bool noreplace, struct aa_profile **p,
		     const char **info)
{
	*p = aa_get_profile(__lookup_profile(&ns->base, hname));
	if (*p) {
		int error = 0;
		if ((*p)->flags & PFLAG_IMMUTABLE)
			error = -EPERM;
		else if (noreplace)
			error = -EEXIST;
		if (error) {
			*info = "profile can not be replaced";
			return error;
		}
	}
	return 0;
}

struct aa_profile *__list_lookup_parent(struct list_head *lh, struct aa_profile *profile)
{
	const char *name = hname_tail(profile->base.hname);
	long len = name - profile->base.hname;
	struct aa_load_ent *ent;

	len -= 2;
	if (len <= 0)
		return nullptr;
	list_for_each_entry(ent, lh, list) {
		if (ent->new_profile == profile)
			continue;
		if (strncmp(ent->new_profile->base.hname, profile->base.hname, (size_t)len) == 0 &&
		    ent->new_profile->base.hname[len] == 0)
			return ent->new_profile;
	}
	return nullptr;
}

void __replace_profile(struct aa_profile *old, struct aa_profile *new_profile, bool inherit)
{
	struct aa_profile *child, *tmp;

	if (!list_empty(&old->base.profiles)) {
		LIST_HEAD(lh);
		struct list_head *first = old->base.profiles.next, *last = old->base.profiles.prev;

		/* cut the children off, then wait until no reader walks them from old's head */
		WRITE_ONCE(old->base.profiles.next, &old->base.profiles);
		old->base.profiles.prev = &old->base.profiles;
		synchronize_rcu();
		lh.next = first;
		first->prev = &lh;
		last->next = &lh;
		lh.prev = last;

		list_for_each_entry_safe(child, tmp, &lh, base.list) {
			struct aa_profile *p;

			list_del_init(&child->base.list);
			p = __find_child(&new_profile->base.profiles, child->base.name);
			if (p) {
				/* the new child replaces the old one, taking its list reference */
				__replace_profile(child, p, inherit);
				continue;
			}
			/* inherit the child: re-parent it to the new profile */
			p = aa_deref_parent(child);
			rcu_assign_pointer(child->parent, aa_get_profile(new_profile));
			list_add_rcu(&child->base.list, &new_profile->base.profiles);
			aa_put_profile(p);
		}
	}

	if (!rcu_access_pointer(new_profile->parent)) {
		struct aa_profile *parent = aa_deref_parent(old);
		rcu_assign_pointer(new_profile->parent, aa_get_profile(parent));
	}
	__aa_update_replacedby(old, new_profile);
	if (inherit) {
		aa_put_replacedby(new_profile->replacedby);
		new_profile->replacedby = aa_get_replacedby(old->replacedby);
	} else if (!rcu_access_pointer(new_profile->replacedby->profile)) {
		rcu_assign_pointer(new_profile->replacedby->profile, aa_get_profile(new_profile));
	}
	__aa_fs_profile_migrate_dents(old, new_profile);

	if (list_empty(&new_profile->base.list)) {
		/* the list reference moves from old to new */
		list_replace_rcu(&old->base.list, &new_profile->base.list);
		aa_get_profile(new_profile);
		aa_put_profile(old);
		INIT_LIST_HEAD(&old->base.list);
	} else {
		__list_remove_profile(old);
	}
}

/*
 * Whether an entry before ent already installs a profile of ent's name or
 * takes the place of a profile ent would replace: a profile replaced twice
 * would lose its list reference twice, and two new profiles of one name
 * would both be listed.
 */
bool __load_conflicts(struct list_head *lh, struct aa_load_ent *ent)
{
	struct aa_load_ent *e;

	list_for_each_entry(e, lh, list) {
		if (e == ent)
			break;
		if (strcmp(e->new_profile->base.hname, ent->new_profile->base.hname) == 0)
			return true;
		struct aa_profile *const targets[] = { ent->old, ent->rename };
		for (struct aa_profile *p : targets) {
			if (p && (p == e->old || p == e->rename))
				return true;
		}
	}
	return false;
}

/*
 * Whether ns has been taken off its parent's list (removal unlinks it under
 * the parent's lock before destroying it under its own). The root
 * namespace is on no list and never removed.
 */
bool __ns_removed(struct aa_namespace *ns)
{
	return ns->parent && list_empty(&ns->base.list);
}

/* Number of "//" separators in hname. */
int hname_depth(const char *hname)
{
	int depth = 0;

	for (const char *p = strstr(hname, "//"); p; p = strstr(p + 2, "//"))
		depth++;
	return depth;
}

int hname_depth_max(struct list_head *lh)
{
	struct aa_load_ent *e;
	int max = 0;

	list_for_each_entry(e, lh, list) {
		int d = hname_depth(e->new_profile->base.hname);
		if (d > max)
			max = d;
	}
	return max;
}

/* The new profile is its own newest version. */
void replacedby_self(struct aa_profile *p)
{
	struct aa_profile *prev = rcu_dereference_protected(p->replacedby->profile, true);
	rcu_assign_pointer(p->replacedby->profile, aa_get_profile(p));
	aa_put_profile(prev);
}

} // namespace

extern "C" {

bool aa_ns_visible(struct aa_namespace *curr, struct aa_namespace *view)
{
	if (curr == view)
		return true;
	for (; view; view = view->parent) {
		if (view->parent == curr)
			return true;
	}
	return false;
}

const char *aa_ns_name(struct aa_namespace *curr, struct aa_namespace *view)
{
	if (curr == view)
		return "";
	if (aa_ns_visible(curr, view))
		return view->base.hname + strlen(curr->base.hname) + 2;
	return "---";
}

struct aa_namespace *alloc_namespace(const char *prefix, const char *name)
{
	auto *ns = static_cast<struct aa_namespace *>(kzalloc(sizeof(struct aa_namespace), GFP_KERNEL));

	AA_DEBUG("%s(%p)\n", __func__, ns);
	if (!ns)
		return nullptr;
	if (!policy_init(&ns->base, prefix, name))
		goto fail_ns;
	INIT_LIST_HEAD(&ns->sub_ns);
	mutex_init(&ns->lock);
	ns->unconfined = aa_alloc_profile("unconfined");
	if (!ns->unconfined)
		goto fail_unconfined;
	ns->unconfined->flags = PFLAG_IX_ON_NAME_ERROR | PFLAG_IMMUTABLE | PFLAG_NS_COUNT;
	ns->unconfined->mode = AEGIS_UNCONFINED;
	/* the unconfined profile's count is the namespace's; ns is not counted */
	ns->unconfined->ns = ns;
	atomic_set(&ns->uniq_null, 0);
	return ns;

fail_unconfined:
	kzfree(ns->base.hname);
fail_ns:
	kzfree(ns);
	return nullptr;
}

void free_namespace(struct aa_namespace *ns)
{
	if (!ns)
		return;
	policy_destroy(&ns->base);
	aa_put_namespace(ns->parent);
	ns->unconfined->ns = nullptr;
	aa_free_profile(ns->unconfined);
	kzfree(ns);
}

struct aa_namespace *aa_find_namespace(struct aa_namespace *root, const char *name)
{
	struct aa_namespace *ns;

	rcu_read_lock();
	ns = reinterpret_cast<struct aa_namespace *>(__policy_find(&root->sub_ns, name));
	/*
	 * Removal unlinks a namespace before dropping its list reference, so
	 * one found here may have lost its last reference since: it is gone,
	 * and a reference taken now would outlive its freeing.
	 */
	if (ns && !aa_get_profile_not0(ns->unconfined))
		ns = nullptr;
	rcu_read_unlock();
	return ns;
}

int aa_alloc_root_ns(void)
{
	root_ns = alloc_namespace(nullptr, "root");
	return root_ns ? 0 : -ENOMEM;
}

void aa_free_root_ns(void)
{
	struct aa_namespace *ns = root_ns;

	root_ns = nullptr;
	destroy_namespace(ns);
	aa_put_namespace(ns);
}

void aa_free_replacedby_kref(struct kref *kref)
{
	struct aa_replacedby *r = container_of(kref, struct aa_replacedby, count);
	struct aa_profile *p = rcu_dereference_protected(r->profile, true);

	r->profile = nullptr;
	aa_put_profile(p);
	kzfree(r);
}

void __aa_update_replacedby(struct aa_profile *orig, struct aa_profile *new_profile)
{
	struct aa_profile *tmp = rcu_dereference_protected(orig->replacedby->profile, true);

	rcu_assign_pointer(orig->replacedby->profile, aa_get_profile(new_profile));
	orig->flags |= PFLAG_INVALID;
	aa_put_profile(tmp);
}

struct aa_profile *aa_alloc_profile(const char *hname)
{
	auto *profile = static_cast<struct aa_profile *>(kzalloc(sizeof(struct aa_profile), GFP_KERNEL));

	if (!profile)
		return nullptr;
	profile->replacedby = static_cast<struct aa_replacedby *>(kzalloc(sizeof(struct aa_replacedby), GFP_KERNEL));
	if (!profile->replacedby)
		goto fail;
	kref_init(&profile->replacedby->count);
	{
		char *copy = kstrdup(hname, GFP_KERNEL);
		if (!copy)
			goto fail;
		char *trimmed = strim(copy);
		if (trimmed != copy)
			memmove(copy, trimmed, strlen(trimmed) + 1);
		profile->base.hname = copy;
		profile->base.name = const_cast<char *>(hname_tail(copy));
	}
	INIT_LIST_HEAD(&profile->base.list);
	INIT_LIST_HEAD(&profile->base.profiles);
	kref_init(&profile->count);
	return profile;

fail:
	kzfree(profile->replacedby);
	kzfree(profile);
	return nullptr;
}

struct aa_profile *aa_new_null_profile(struct aa_profile *parent, int hat)
{
	struct aa_profile *profile;
	char *name;
	int uniq = atomic_inc_return(&parent->ns->uniq_null);
	size_t len = strlen(parent->base.hname) + 2 + 7 + 8 + 1;

	name = static_cast<char *>(kmalloc(len, GFP_KERNEL));
	if (!name)
		return nullptr;
	snprintf(name, len, "%s//null-%x", parent->base.hname, uniq);
	profile = aa_alloc_profile(name);
	kfree(name);
	if (!profile)
		return nullptr;

	profile->mode = AEGIS_COMPLAIN;
	profile->flags = PFLAG_NULL;
	if (hat)
		profile->flags |= PFLAG_HAT;
	rcu_assign_pointer(profile->parent, aa_get_profile(parent));
	profile->ns = aa_get_namespace(parent->ns);

	MutexGuard guard(profile->ns->lock);
	/*
	 * A parent replaced or removed since the caller read it is on no list:
	 * a child added to it would hold it and be held by it, never freed.
	 * The learning profile then stays private to the task that asked.
	 */
	if (!(parent->flags & PFLAG_INVALID))
		__list_add_profile(&parent->base.profiles, profile);
	return profile;
}

void aa_free_profile(struct aa_profile *profile)
{
	AA_DEBUG("%s(%p)\n", __func__, profile);
	if (!profile)
		return;
	policy_destroy(&profile->base);
	aa_put_profile(rcu_access_pointer(profile->parent));
	aa_put_namespace(profile->ns);
	kzfree(profile->rename);
	kzfree(profile->attach);
	aa_put_dfa(profile->file.dfa);
	aa_free_domain_entries(&profile->file.trans);
	kzfree(profile->dirname);
	aa_put_dfa(profile->xmatch);
	aa_put_dfa(profile->policy.dfa);
	aa_put_replacedby(profile->replacedby);
	kzfree(profile->hash);
	kzfree(profile);
}

void aa_free_profile_kref(struct kref *kref)
{
	struct aa_profile *p = container_of(kref, struct aa_profile, count);
	call_rcu(&p->rcu, free_profile_rcu);
}

struct aa_policy *__policy_find(struct list_head *head, const char *name)
{
	struct aa_policy *policy;

	list_for_each_entry_rcu(policy, head, list) {
		if (!strcmp(policy->name, name))
			return policy;
	}
	return nullptr;
}

struct aa_policy *__policy_strn_find(struct list_head *head, const char *str, int len)
{
	struct aa_policy *policy;

	list_for_each_entry_rcu(policy, head, list) {
		if (aa_strneq(policy->name, str, len))
			return policy;
	}
	return nullptr;
}

struct aa_profile *aa_find_child(struct aa_profile *parent, const char *name)
{
	struct aa_profile *profile;

	rcu_read_lock();
	do {
		profile = __find_child(&parent->base.profiles, name);
	} while (profile && !aa_get_profile_not0(profile));
	rcu_read_unlock();
	return profile;
}

struct aa_profile *__lookup_profile(struct aa_policy *base, const char *hname)
{
	struct aa_profile *profile = nullptr;
	const char *split;

	for (split = strstr(hname, "//"); split;) {
		profile = reinterpret_cast<struct aa_profile *>(
			__policy_strn_find(&base->profiles, hname, (int)(split - hname)));
		if (!profile)
			return nullptr;
		base = &profile->base;
		hname = split + 2;
		split = strstr(hname, "//");
	}
	if (!profile)
		return __find_child(&base->profiles, hname);
	return __find_child(&profile->base.profiles, hname);
}

struct aa_profile *aa_lookup_profile(struct aa_namespace *ns, const char *hname)
{
	struct aa_profile *profile;

	rcu_read_lock();
	do {
		profile = __lookup_profile(&ns->base, hname);
	} while (profile && !aa_get_profile_not0(profile));
	rcu_read_unlock();

	if (!profile && strcmp(hname, "unconfined") == 0)
		profile = aa_get_newest_profile(ns->unconfined);
	return profile;
}

bool policy_view_capable(void)
{
	return ns_capable(current_user_ns(), CAP_MAC_ADMIN);
}

bool policy_admin_capable(void)
{
	return policy_view_capable() && !aa_g_lock_policy;
}

bool aa_may_manage_policy(int op)
{
	if (aa_g_lock_policy) {
		audit_policy(op, GFP_KERNEL, nullptr, "policy_locked", -EACCES);
		return false;
	}
	if (!policy_admin_capable()) {
		audit_policy(op, GFP_KERNEL, nullptr, "not policy admin", -EACCES);
		return false;
	}
	return true;
}

ssize_t aa_replace_profiles(void *udata, size_t size, bool noreplace)
{
	const char *ns_name, *info = nullptr;
	struct aa_namespace *ns = nullptr, *caller_ns;
	struct aa_load_ent *ent, *tmp;
	int op = OP_PROF_REPL;
	ssize_t error;
	LIST_HEAD(lh);

	error = aa_unpack(udata, size, &lh, &ns_name);
	if (error)
		return error;

	for (;;) {
		caller_ns = aa_get_current_ns();
		ns = aa_prepare_namespace(caller_ns, ns_name);
		aa_put_namespace(caller_ns);
		if (!ns) {
			audit_policy(op, GFP_KERNEL, ns_name, "failed to prepare namespace", -ENOMEM);
			error = -ENOMEM;
			goto free;
		}
		mutex_lock(&ns->lock);
		if (!__ns_removed(ns))
			break;
		/*
		 * Removed between its lookup and this lock: its directories are
		 * gone and nothing would release profiles added to it. A named
		 * namespace is made afresh; the caller's own one is not replaced
		 * by another behind its back.
		 */
		mutex_unlock(&ns->lock);
		aa_put_namespace(ns);
		if (!ns_name) {
			audit_policy(op, GFP_KERNEL, nullptr, "failed to prepare namespace", -ENOENT);
			error = -ENOENT;
			ns = nullptr;
			goto free;
		}
	}
	list_for_each_entry(ent, &lh, list) {
		struct aa_policy *policy;

		error = __lookup_replace(ns, ent->new_profile->base.hname, noreplace, &ent->old, &info);
		if (error)
			goto fail_lock;
		if (ent->new_profile->rename) {
			error = __lookup_replace(ns, ent->new_profile->rename, noreplace, &ent->rename, &info);
			if (error)
				goto fail_lock;
			if (ent->rename == ent->old) {
				/* renaming a profile to its own name replaces it once */
				aa_put_profile(ent->rename);
				ent->rename = nullptr;
			}
		}
		if (__load_conflicts(&lh, ent)) {
			error = -EEXIST;
			info = "profile can not be replaced";
			goto fail_lock;
		}
		ent->new_profile->ns = aa_get_namespace(ns);
		if (ent->old || ent->rename)
			continue;

		policy = &ns->base;
		{
			const char *last = hname_tail(ent->new_profile->base.hname);
			if (last != ent->new_profile->base.hname) {
				/* walk every component but the last */
				size_t len = (size_t)(last - ent->new_profile->base.hname) - 2;
				char *parent_name = kstrndup(ent->new_profile->base.hname, len, GFP_KERNEL);
				struct aa_profile *p;
				if (!parent_name) {
					error = -ENOMEM;
					goto fail_lock;
				}
				p = __lookup_profile(&ns->base, parent_name);
				kfree(parent_name);
				if (!p) {
					p = __list_lookup_parent(&lh, ent->new_profile);
					if (!p) {
						error = -ENOENT;
						info = "parent does not exist";
						goto fail_lock;
					}
				}
				rcu_assign_pointer(ent->new_profile->parent, aa_get_profile(p));
				policy = &p->base;
			}
		}
		(void)policy;
	}

	/*
	 * Interface directories of the profiles that replace nothing, a parent
	 * before its hats (a hat may come first in the stream): each pass makes
	 * those whose parent has its directory by now.
	 */
	{
		bool progress = true;
		while (progress) {
			bool pending = false;
			progress = false;
			list_for_each_entry(ent, &lh, list) {
				if (ent->old || prof_dir(ent->new_profile))
					continue;
				struct aa_profile *parent = rcu_dereference_protected(ent->new_profile->parent, true);
				if (parent && !prof_dir(parent)) {
					pending = true;
					continue;
				}
				struct dentry *dir = parent ? prof_child_dir(parent) : ns_subprofs_dir(ns);
				error = __aa_fs_profile_mkdir(ent->new_profile, dir);
				if (error) {
					info = "failed to create ";
					goto fail_lock;
				}
				progress = true;
			}
			if (pending && !progress) {
				/* a parent that has no directory and gets none */
				list_for_each_entry(ent, &lh, list) {
					if (!ent->old && !prof_dir(ent->new_profile))
						break;
				}
				error = -ENOENT;
				info = "failed to create ";
				goto fail_lock;
			}
		}
	}

	/* commit: nothing can fail from here */
	list_for_each_entry_safe(ent, tmp, &lh, list) {
		list_del_init(&ent->list);
		op = (!ent->old && !ent->rename) ? OP_PROF_LOAD : OP_PROF_REPL;
		audit_policy(op, GFP_ATOMIC, ent->new_profile->base.hname, nullptr, 0);

		if (ent->old) {
			__replace_profile(ent->old, ent->new_profile, true);
			if (ent->rename) {
				replacedby_self(ent->new_profile);
				__replace_profile(ent->rename, ent->new_profile, false);
			}
		} else if (ent->rename) {
			replacedby_self(ent->new_profile);
			__replace_profile(ent->rename, ent->new_profile, false);
		} else if (ent->new_profile->parent) {
			struct aa_profile *parent = aa_deref_parent(ent->new_profile);
			struct aa_profile *newest = aa_get_newest_profile(parent);
			if (newest != parent) {
				rcu_assign_pointer(ent->new_profile->parent, newest);
				aa_put_profile(parent);
			} else {
				aa_put_profile(newest);
			}
			replacedby_self(ent->new_profile);
			__list_add_profile(&newest->base.profiles, ent->new_profile);
		} else {
			replacedby_self(ent->new_profile);
			__list_add_profile(&ns->base.profiles, ent->new_profile);
		}
		aa_load_ent_free(ent);
	}
	mutex_unlock(&ns->lock);
	aa_put_namespace(ns);
	return (ssize_t)size;

fail_lock:
	/* directories made for this load go again: nothing of it may stay visible */
	{
		/* deepest first: a hat's directory lies inside its parent's */
		struct aa_load_ent *e;
		for (int depth = hname_depth_max(&lh); depth >= 0; depth--) {
			list_for_each_entry(e, &lh, list) {
				if (!e->old && hname_depth(e->new_profile->base.hname) == depth)
					__aa_fs_profile_rmdir(e->new_profile);
			}
		}
	}
	mutex_unlock(&ns->lock);
	op = (ent->old) ? OP_PROF_REPL : OP_PROF_LOAD;
	audit_policy(op, GFP_KERNEL, ent->new_profile->base.hname, info, (int)error);
	{
		bool before = true;
		struct aa_load_ent *e;
		list_for_each_entry(e, &lh, list) {
			if (e == ent) {
				before = false;
				continue;
			}
			audit_policy(op, GFP_KERNEL, e->new_profile->base.hname,
				     before ? "valid profile in failed atomic policy load"
					    : "unchecked profile in failed atomic policy load",
				     (int)error);
		}
	}
free:
	list_for_each_entry_safe(ent, tmp, &lh, list) {
		list_del_init(&ent->list);
		aa_load_ent_free(ent);
	}
	aa_put_namespace(ns);
	return error;
}

ssize_t aa_remove_profiles(char *fqname, size_t size)
{
	struct aa_namespace *root, *ns = nullptr;
	struct aa_profile *profile = nullptr;
	const char *name = fqname, *info = nullptr;
	ssize_t error = 0;

	if (*fqname == 0) {
		info = "no profile specified";
		error = -ENOENT;
		goto fail;
	}
	root = aa_get_current_ns();
	if (fqname[0] == ':') {
		char *ns_name;
		name = aa_split_fqname(fqname, &ns_name);
		ns = aa_find_namespace(root, ns_name);
		aa_put_namespace(root);
		if (!ns) {
			info = "namespace does not exist";
			error = -ENOENT;
			goto fail;
		}
	} else {
		ns = root;
	}

	if (!name) {
		/* a namespace and everything in it */
		MutexGuard guard(ns->parent->lock);
		if (__ns_removed(ns)) {
			/* a concurrent removal got there first: its list reference is gone */
			error = -ENOENT;
			info = "namespace does not exist";
			guard.unlock();
			goto fail_ns_lock;
		}
		__remove_namespace(ns);
	} else {
		MutexGuard guard(ns->lock);
		profile = aa_get_profile(__lookup_profile(&ns->base, name));
		if (!profile) {
			error = -ENOENT;
			info = "profile does not exist";
			guard.unlock();
			goto fail_ns_lock;
		}
		name = profile->base.hname;
		__remove_profile(profile);
	}
	audit_policy(OP_PROF_RM, GFP_KERNEL, profile ? name : nullptr, info, (int)error);
	aa_put_namespace(ns);
	aa_put_profile(profile);
	return (ssize_t)size;

fail_ns_lock:
	aa_put_namespace(ns);
fail:
	audit_policy(OP_PROF_RM, GFP_KERNEL, name, info, (int)error);
	return error;
}

} // extern "C"
