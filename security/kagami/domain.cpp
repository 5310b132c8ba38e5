/*
 * Domain transitions at exec: the execute check, aggregators and
 * transition-control rules, a transition target from the matched entry's
 * condition, and the creation of namespaces and domains on demand.
 */
#define pr_fmt(fmt) "KAGAMI: " fmt

#include "common.h"

#include <varno/binfmts.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/gup.h>
#include <varno/highmem.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

// Picks the domain a newly executed program runs in and stores the rules that steer the choice.
// kagami_find_next_domain resolves the program's path, substitutes an aggregated name, checks
// execute permission and derives a target name from the matched entry's condition or from the
// transition-control rules. kagami_assign_domain then finds or creates that domain, and the
// environment is checked against it. The two policy writers fill the per-namespace lists that this
// path scans. Readers walk the lists as RCU lists, while namespaces and domains are created under
// kagami_policy_lock after a second lookup.
bool same_transition_control(const struct kagami_acl_head *a, const struct kagami_acl_head *b)
{
	const struct kagami_transition_control *p1 = container_of(a, struct kagami_transition_control, head);
	const struct kagami_transition_control *p2 = container_of(b, struct kagami_transition_control, head);

	// Names are compared as pointers, which relies on kagami_get_name returning the same object
	// for equal strings.
	return p1->type == p2->type && p1->is_last_name == p2->is_last_name && p1->domainname == p2->domainname &&
	       p1->program == p2->program;
}

bool same_aggregator(const struct kagami_acl_head *a, const struct kagami_acl_head *b)
{
	const struct kagami_aggregator *p1 = container_of(a, struct kagami_aggregator, head);
	const struct kagami_aggregator *p2 = container_of(b, struct kagami_aggregator, head);

	return p1->original_name == p2->original_name && p1->aggregated_name == p2->aggregated_name;
}

bool scan_transition(const struct list_head *list, const struct kagami_path_info *domainname,
		     const struct kagami_path_info *program, const char *last_name, const u8 type)
{
	const struct kagami_transition_control *ptr;

	list_for_each_entry_rcu(ptr, list, head.list) {
		if (ptr->head.is_deleted || ptr->type != type)
			continue;
		if (ptr->domainname) {
			// A full domain name needs just a pointer test. A rule given as a bare path is
			// compared as text with the last word of the current name, which for "<kernel>
			// /usr/sbin/sshd /bin/bash" is "/bin/bash".
			if (!ptr->is_last_name) {
				if (ptr->domainname != domainname)
					continue;
			} else if (strcmp(ptr->domainname->name, last_name)) {
				continue;
			}
		}
		// The program may be the path kagami_find_next_domain keeps on its stack rather than a
		// name from kagami_get_name, so the contents are compared, not the pointers.
		if (ptr->program && kagami_pathcmp(ptr->program, program))
			continue;
		return true;
	}
	return false;
}

u8 transition_type(const struct kagami_policy_namespace *ns, const struct kagami_path_info *domainname,
		   const struct kagami_path_info *program)
{
	const char *last_name = kagami_last_word(domainname->name);
	u8 type;

	for (type = 0; type < KAGAMI_MAX_TRANSITION_TYPE; type++) {
		if (!scan_transition(&ns->policy_list[KAGAMI_ID_TRANSITION_CONTROL], domainname, program, last_name, type))
			continue;
		// Lower types take precedence. If type 0, no_reset_domain, matches, the increment below
		// gives 1 and the loop's own gives 2, so reset_domain is passed over. A match on
		// no_keep_domain needs no skip: the break returns it before keep_domain is tried, and the
		// caller's default case handles it like no match at all.
		if (type != KAGAMI_TRANSITION_CONTROL_NO_RESET && type != KAGAMI_TRANSITION_CONTROL_NO_INITIALIZE)
			break;
		type++; /* the "no_" rule masks the rule that follows it */
	}
	return type;
}

/* Checks each environment variable name the new program receives. */
int environ_check(struct kagami_execve *ee)
{
	struct kagami_request_info *r = &ee->r;
	struct varno_binprm *bprm = ee->bprm;
	char *arg_ptr;
	// The strings lie one after another from bprm->p, the arguments first and the environment
	// behind them, so the arguments have to be walked through just to find where the variables
	// begin.
	unsigned long pos = bprm->p;
	int argv_count = bprm->argc;
	int envp_count = bprm->envc;
	int error = -ENOMEM;

	r->type = KAGAMI_MAC_ENVIRON;
	r->profile = r->domain->profile;
	r->mode = kagami_get_mode(r->domain->ns, r->profile, KAGAMI_MAC_ENVIRON);
	if (!r->mode || !envp_count)
		return 0;
	arg_ptr = (char *)kzalloc(KAGAMI_EXEC_TMPSIZE, GFP_NOFS);
	if (!arg_ptr)
		goto out;
	while (argv_count || envp_count) {
		int arg_len = 0;
		bool in_name = true;

		if (!kagami_dump_page(bprm, pos, &ee->dump))
			goto out;
		while (true) {
			const unsigned char c = ee->dump.data[pos % PAGE_SIZE];

			pos++;
			if (!c)
				break;
			if (c == '=')
				in_name = false;
			// One character adds at most four bytes, so starting below KAGAMI_EXEC_TMPSIZE - 10
			// leaves room for it and the terminator. Further characters of a longer name are
			// dropped.
			if (in_name && arg_len < KAGAMI_EXEC_TMPSIZE - 10) {
				if (c == '\\') {
					arg_ptr[arg_len++] = '\\';
					arg_ptr[arg_len++] = '\\';
				} else if (c > ' ' && c < 127) {
					arg_ptr[arg_len++] = c;
				} else {
					// Any other byte becomes a backslash and three octal digits: a space, 32,
					// gives 0, 4 and 0, hence \040.
					arg_ptr[arg_len++] = '\\';
					arg_ptr[arg_len++] = (c >> 6) + '0';
					arg_ptr[arg_len++] = ((c >> 3) & 7) + '0';
					arg_ptr[arg_len++] = (c & 7) + '0';
				}
			}
			// The next page is loaded only while the string is still open. After a terminator on
			// the last byte of a page the outer loop loads it, and only if strings remain.
			if (pos % PAGE_SIZE == 0 && !kagami_dump_page(bprm, pos, &ee->dump))
				goto out;
		}
		arg_ptr[arg_len] = '\0';
		if (argv_count) {
			argv_count--;
			continue;
		}
		if (kagami_env_perm(r, arg_ptr)) {
			error = -EPERM;
			goto out;
		}
		envp_count--;
	}
	error = 0;
out:
	kfree(arg_ptr);
	// Outside enforcing mode neither a refused name nor a failed allocation or page read stops the
	// exec.
	if (r->mode != KAGAMI_CONFIG_ENFORCING)
		error = 0;
	return error;
}

// True if domainname lies outside the current namespace. A common prefix is not enough: in
// namespace "<kernel>", "<kernel> /sbin/init" stays inside, but "<kernel>x" does not, because the
// prefix must end at a space or at the end of the string.
bool namespace_jump(const char *domainname)
{
	const char *ns = kagami_domain()->ns->name;
	const int len = strlen(ns);

	return strncmp(domainname, ns, len) || (domainname[len] && domainname[len] != ' ');
}

} // namespace

extern "C" {

int kagami_write_transition_control(struct kagami_acl_param *param, const u8 type)
{
	struct kagami_transition_control e = {};
	int error = param->is_delete ? -ENOENT : -ENOMEM;
	char *program = param->data;
	char *domainname = strstr(program, " from ");

	e.type = type;
	if (domainname) {
		*domainname = '\0';
		domainname += 6;
	} else if (type == KAGAMI_TRANSITION_CONTROL_NO_KEEP || type == KAGAMI_TRANSITION_CONTROL_KEEP) {
		// Without " from " the keep rules take their single name as the domain, while the other
		// types take it as the program.
		domainname = program;
		program = nullptr;
	}
	if (program && strcmp(program, "any")) {
		if (!kagami_correct_path(program))
			return -EINVAL;
		e.program = kagami_get_name(program);
		if (!e.program)
			goto out;
	}
	if (domainname && strcmp(domainname, "any")) {
		if (!kagami_correct_domain((const unsigned char *)domainname)) {
			if (!kagami_correct_path(domainname))
				goto out;
			e.is_last_name = true;
		}
		e.domainname = kagami_get_name(domainname);
		if (!e.domainname)
			goto out;
	}
	param->list = &param->ns->policy_list[KAGAMI_ID_TRANSITION_CONTROL];
	error = kagami_update_policy(&e.head, sizeof(e), param, same_transition_control);
out:
	kagami_put_name(e.domainname);
	kagami_put_name(e.program);
	return error;
}

int kagami_write_aggregator(struct kagami_acl_param *param)
{
	struct kagami_aggregator e = {};
	int error = param->is_delete ? -ENOENT : -ENOMEM;
	const char *original_name = kagami_read_token(param);
	const char *aggregated_name = kagami_read_token(param);

	if (!kagami_correct_word(original_name) || !kagami_correct_path(aggregated_name))
		return -EINVAL;
	e.original_name = kagami_get_name(original_name);
	e.aggregated_name = kagami_get_name(aggregated_name);
	if (!e.original_name || !e.aggregated_name || e.aggregated_name->is_patterned)
		goto out;
	param->list = &param->ns->policy_list[KAGAMI_ID_AGGREGATOR];
	error = kagami_update_policy(&e.head, sizeof(e), param, same_aggregator);
out:
	kagami_put_name(e.original_name);
	kagami_put_name(e.aggregated_name);
	return error;
}

struct kagami_policy_namespace *kagami_find_namespace(const char *name, const unsigned int len)
{
	struct kagami_policy_namespace *ns;

	list_for_each_entry_rcu(ns, &kagami_namespace_list, namespace_list) {
		if (strncmp(name, ns->name, len) || (name[len] && name[len] != ' '))
			continue;
		if (ns->name[len])
			continue;
		return ns;
	}
	return nullptr;
}

struct kagami_policy_namespace *kagami_assign_namespace(const char *domainname)
{
	struct kagami_policy_namespace *ptr;
	struct kagami_policy_namespace *entry;
	const char *cp = domainname;
	unsigned int len = 0;

	while (*cp && *cp++ != ' ')
		len++;
	ptr = kagami_find_namespace(domainname, len);
	if (ptr)
		return ptr;
	if (len >= KAGAMI_EXEC_TMPSIZE - 10 || !kagami_domain_def((const unsigned char *)domainname))
		return nullptr;
	// One allocation holds the structure and, right behind it, the name. It is made before the
	// lock is taken; if another writer adds the namespace first, the spare is freed at out.
	entry = (struct kagami_policy_namespace *)kzalloc(sizeof(*entry) + len + 1, GFP_NOFS);
	if (!entry)
		return nullptr;
	if (mutex_lock_interruptible(&kagami_policy_lock))
		goto out;
	ptr = kagami_find_namespace(domainname, len);
	if (!ptr && kagami_memory_ok(entry)) {
		char *name = (char *)(entry + 1);

		ptr = entry;
		memmove(name, domainname, len);
		name[len] = '\0';
		entry->name = name;
		kagami_init_policy_namespace(entry);
		entry = nullptr;
	}
	mutex_unlock(&kagami_policy_lock);
out:
	kfree(entry);
	return ptr;
}

struct kagami_domain_info *kagami_assign_domain(const char *domainname, const bool transit)
{
	struct kagami_domain_info e = {};
	struct kagami_domain_info *entry = kagami_find_domain(domainname);
	bool created = false;

	if (entry) {
		if (transit && kagami_policy_loaded && !entry->ns->profile_ptr[entry->profile])
			return nullptr;
		return entry;
	}
	if (strlen(domainname) >= KAGAMI_EXEC_TMPSIZE - 10 || !kagami_correct_domain((const unsigned char *)domainname))
		return nullptr;
	// The profile and group numbers copied below have a meaning only within one namespace, as the
	// per-namespace profile_ptr shows. An exec therefore can't create a domain in another
	// namespace; that domain has to exist already.
	if (transit && namespace_jump(domainname))
		return nullptr;
	e.ns = kagami_assign_namespace(domainname);
	if (!e.ns)
		return nullptr;
	if (transit) {
		const struct kagami_domain_info *domain = kagami_domain();

		e.profile = domain->profile;
		e.group = domain->group;
	}
	e.domainname = kagami_get_name(domainname);
	if (!e.domainname)
		return nullptr;
	if (mutex_lock_interruptible(&kagami_policy_lock))
		goto out;
	entry = kagami_find_domain(domainname);
	if (!entry) {
		entry = (struct kagami_domain_info *)kagami_commit_ok(&e, sizeof(e));
		if (entry) {
			// The entry list must be initialised before list_add_tail_rcu makes the domain visible
			// to readers that take no lock.
			INIT_LIST_HEAD(&entry->acl_info_list);
			list_add_tail_rcu(&entry->list, &kagami_domain_list);
			created = true;
		}
	}
	mutex_unlock(&kagami_policy_lock);
out:
	kagami_put_name(e.domainname);
	if (entry && transit && created) {
		struct kagami_request_info r;

		kagami_init_request_info(&r, entry, KAGAMI_MAC_FILE_EXECUTE);
		r.granted = false;
		kagami_write_log(&r, "use_profile %u\n", entry->profile);
		kagami_write_log(&r, "use_group %u\n", entry->group);
		kagami_update_stat(KAGAMI_STAT_POLICY_UPDATES);
	}
	return entry;
}

bool kagami_dump_page(struct varno_binprm *bprm, unsigned long pos, struct kagami_page_dump *dump)
{
	struct page *page;
	long ret;

	if (!dump->data) {
		dump->data = (char *)kzalloc(PAGE_SIZE, GFP_NOFS);
		if (!dump->data)
			return false;
	}
	down_read(&bprm->mm->mmap_sem);
	ret = get_user_pages_remote(current, bprm->mm, pos, 1, FOLL_FORCE, &page, nullptr);
	up_read(&bprm->mm->mmap_sem);
	if (ret <= 0)
		return false;
	// Another call for the same page copies nothing. Bytes in front of pos are not filled in, so a
	// reader must move forward from its first pos: with 4096-byte pages, 0x1ff0 copies just the
	// last 16 bytes.
	if (page != dump->page) {
		const unsigned int offset = pos % PAGE_SIZE;
		char *kaddr = (char *)kmap(page);

		dump->page = page;
		memcpy(dump->data + offset, kaddr + offset, PAGE_SIZE - offset);
		kunmap(page);
	}
	put_page(page);
	return true;
}

// Returns 0 or a negative error. Once the path setup is reached, bprm->cred->security is set on
// failure too, to the old domain if no other was found. The RCU lists are walked without taking
// the read lock here, so the caller has to hold it.
int kagami_find_next_domain(struct varno_binprm *bprm)
{
	struct kagami_domain_info *old_domain = kagami_domain();
	struct kagami_domain_info *domain = nullptr;
	const char *original_name = bprm->filename;
	int retval = -ENOMEM;
	bool reject_on_transition_failure = false;
	const struct kagami_path_info *candidate;
	struct kagami_path_info exename;
	struct kagami_execve *ee = (struct kagami_execve *)kzalloc(sizeof(*ee), GFP_NOFS);

	if (!ee)
		return -ENOMEM;
	ee->tmp = (char *)kzalloc(KAGAMI_EXEC_TMPSIZE, GFP_NOFS);
	if (!ee->tmp) {
		kfree(ee);
		return -ENOMEM;
	}
	kagami_init_request_info(&ee->r, nullptr, KAGAMI_MAC_FILE_EXECUTE);
	ee->r.ee = ee;
	ee->bprm = bprm;
	ee->r.obj = &ee->obj;
	ee->obj.path1 = bprm->file->f_path;
	exename.name = kagami_realpath_nofollow(original_name);
	if (!exename.name) {
		retval = -ENOENT;
		goto out;
	}
	kagami_fill_path_info(&exename);
retry:
	{
		struct kagami_aggregator *ptr;
		struct list_head *list = &old_domain->ns->policy_list[KAGAMI_ID_AGGREGATOR];

		candidate = &exename;
		list_for_each_entry_rcu(ptr, list, head.list) {
			if (ptr->head.is_deleted || !kagami_path_matches_pattern(&exename, ptr->original_name))
				continue;
			candidate = ptr->aggregated_name;
			break;
		}
	}
	retval = kagami_execute_permission(&ee->r, candidate);
	if (retval == 1)
		goto retry;
	if (retval < 0)
		goto out;
	// The name from the policy, which may be a pattern, replaces the real path, so programs
	// matched by one pattern end up in one domain instead of one each.
	if (ee->r.param.path.matched_path)
		candidate = ee->r.param.path.matched_path;
	if (ee->transition) {
		const char *domainname = ee->transition->name;

		// A target named by the entry's condition is binding: if that domain can't be entered, the
		// exec fails in every mode.
		reject_on_transition_failure = true;
		if (!strcmp(domainname, "keep"))
			goto force_keep_domain;
		if (!strcmp(domainname, "child"))
			goto force_child_domain;
		if (!strcmp(domainname, "reset"))
			goto force_reset_domain;
		if (!strcmp(domainname, "initialize"))
			goto force_initialize_domain;
		if (!strcmp(domainname, "parent")) {
			char *cp;

			strncpy(ee->tmp, old_domain->domainname->name, KAGAMI_EXEC_TMPSIZE - 1);
			// "<kernel> /usr/sbin/sshd /bin/bash" becomes "<kernel> /usr/sbin/sshd". A namespace
			// root has no space to cut at and stays as it is.
			cp = strrchr(ee->tmp, ' ');
			if (cp)
				*cp = '\0';
		} else if (*domainname == '<') {
			strncpy(ee->tmp, domainname, KAGAMI_EXEC_TMPSIZE - 1);
		} else {
			snprintf(ee->tmp, KAGAMI_EXEC_TMPSIZE - 1, "%s %s", old_domain->domainname->name, domainname);
		}
		goto force_jump_domain;
	}
	switch (transition_type(old_domain->ns, old_domain->domainname, candidate)) {
	case KAGAMI_TRANSITION_CONTROL_RESET:
force_reset_domain:
		// The program's path becomes a namespace root, so /bin/sh gives "</bin/sh>". As
		// kagami_assign_domain creates no domain across namespaces on an exec, a missing target
		// fails the exec here, whatever the mode.
		reject_on_transition_failure = true;
		snprintf(ee->tmp, KAGAMI_EXEC_TMPSIZE - 1, "<%s>", candidate->name);
		break;
	case KAGAMI_TRANSITION_CONTROL_INITIALIZE:
force_initialize_domain:
		snprintf(ee->tmp, KAGAMI_EXEC_TMPSIZE - 1, "%s %s", old_domain->ns->name, candidate->name);
		break;
	case KAGAMI_TRANSITION_CONTROL_KEEP:
force_keep_domain:
		domain = old_domain;
		break;
	default:
		if (old_domain == &kagami_kernel_domain && !kagami_policy_loaded) {
			domain = old_domain;
			break;
		}
force_child_domain:
		snprintf(ee->tmp, KAGAMI_EXEC_TMPSIZE - 1, "%s %s", old_domain->domainname->name, candidate->name);
		break;
	}
force_jump_domain:
	if (!domain)
		domain = kagami_assign_domain(ee->tmp, true);
	if (domain) {
		retval = 0;
	} else if (reject_on_transition_failure) {
		pr_warn("ERROR: Domain '%s' not ready.\n", ee->tmp);
		retval = -ENOMEM;
	} else if (ee->r.mode == KAGAMI_CONFIG_ENFORCING) {
		retval = -ENOMEM;
	} else {
		retval = 0;
		// The exec goes on in the old domain. The flag limits the log entry and warning to one per
		// domain until a policy write deletes "transition_failed".
		if (!old_domain->flags[KAGAMI_DIF_TRANSITION_FAILED]) {
			old_domain->flags[KAGAMI_DIF_TRANSITION_FAILED] = true;
			ee->r.granted = false;
			kagami_write_log(&ee->r, "%s", kagami_dif[KAGAMI_DIF_TRANSITION_FAILED]);
			pr_warn("ERROR: Domain '%s' not defined.\n", ee->tmp);
		}
	}
out:
	if (!domain)
		domain = old_domain;
	atomic_inc(&domain->users);
	bprm->cred->security = domain;
	kfree(exename.name);
	if (!retval) {
		// The variables are judged by the rules of the domain being entered, not the one being
		// left.
		ee->r.domain = domain;
		retval = environ_check(ee);
	}
	kfree(ee->tmp);
	kfree(ee->dump.data);
	kfree(ee);
	return retval;
}

} // extern "C"
