/*
 * Aegis profile changes: the exec transition chosen by the rule that
 * matched the program's path (or by attachment for an unconfined task),
 * change_hat into a child hat and back under a secret token, and
 * change_profile, at once or at the next exec.
 */
#include "include/domain.h"
#include "include/audit.h"
#include "include/capability.h"
#include "include/context.h"
#include "include/file.h"
#include "include/match.h"
#include "include/policy.h"
#include <varno/binfmts.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/ptrace.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

/* Exec core's unsafe bits this module reads, and the one it adds. */
constexpr int AA_SECURE_X_NEEDED = 0x8000;
constexpr unsigned int PER_CLEAR_ON_SETID = 0x740000;

// Asks whether the task's tracer could still attach to it under to_profile. Without this, a traced
// task could move into a profile whose rights its tracer lacks. No tracer, or an unconfined one,
// gives 0.
int may_change_ptraced_domain(struct aa_profile *to_profile)
{
	struct task_struct *tracer;
	struct aa_profile *tracerp = nullptr;
	int error = 0;

	// The tracer's profile is counted inside the read section because aa_may_ptrace runs after it
	// ends. Past the unlock, tracer serves for a null test and is not dereferenced.
	rcu_read_lock();
	tracer = current->ptrace ? rcu_dereference(current->parent) : nullptr;
	if (tracer)
		tracerp = aa_get_profile(aa_cred_profile(__task_cred(tracer)));
	rcu_read_unlock();
	if (!tracer || !tracerp || unconfined(tracerp))
		goto out;
	error = aa_may_ptrace(tracerp, to_profile, PTRACE_MODE_ATTACH);
out:
	aa_put_profile(tracerp);
	return error;
}

// start is an automaton state and need not be the profile's first one: aegis_bprm_set_creds passes
// the state reached after the program's path, which ties the permission to that program.
struct file_perms change_profile_perms(struct aa_profile *profile, struct aa_namespace *ns, const char *name,
				       u32 request, unsigned int start)
{
	struct file_perms perms;
	struct path_cond cond = { .uid = GLOBAL_ROOT_UID, .mode = 0 };
	unsigned int state;

	if (unconfined(profile)) {
		perms.allow = AA_MAY_CHANGE_PROFILE | AA_MAY_ONEXEC;
		perms.audit = perms.quiet = perms.kill = 0;
		perms.xindex = 0;
		return perms;
	}
	if (!profile->file.dfa)
		return nullperms;
	// In the task's own namespace the bare name is tried first. An audit, quiet or kill bit for
	// the request settles the matter as well as an allow bit does. For namespace "n1" and profile
	// "web", the second try matches "n1:web".
	if (profile->ns == ns) {
		aa_str_perms(profile->file.dfa, start, name, &cond, &perms);
		if ((perms.allow | perms.audit | perms.quiet | perms.kill) & request)
			return perms;
	}
	/* the namespace-qualified form: ns, ":", name */
	state = aa_dfa_match(profile->file.dfa, start, ns->base.name);
	state = aa_dfa_match_len(profile->file.dfa, state, ":", 1);
	aa_str_perms(profile->file.dfa, state, name, &cond, &perms);
	return perms;
}

/* The profile an x-table entry or name transition names (counted), or null. */
struct aa_profile *x_table_lookup(struct aa_profile *profile, u32 xindex)
{
	struct aa_profile *new_profile = nullptr;
	struct aa_namespace *ns = profile->ns;
	u32 xtype = xindex & AA_X_TYPE_MASK;
	int index = (int)(xindex & AA_X_INDEX_MASK);
	const char *name;

	/* an index past the table names no profile */
	if (index >= profile->file.trans.size)
		return nullptr;
	// The loop step sets name to null, so the body runs at most once and each continue ends the
	// search.
	for (name = profile->file.trans.table[index]; !new_profile && name; name = nullptr) {
		struct aa_namespace *new_ns = nullptr;
		const char *xname = nullptr;

		if (xindex & AA_X_CHILD) {
			new_profile = aa_find_child(profile, name);
			continue;
		} else if (*name == ':') {
			// Such an entry holds two strings back to back, the namespace and then the profile:
			// ":n1", a null byte and "web" look up web in n1. An empty second string stands for
			// the current profile's own name.
			xname = name + strlen(name) + 1;
			if (*xname == 0)
				xname = profile->base.hname;
			new_ns = aa_find_namespace(ns, name + 1);
			if (!new_ns)
				continue;
			new_profile = aa_lookup_profile(new_ns, xname);
			aa_put_namespace(new_ns);
			continue;
		} else if (*name == '@') {
			continue;
		}
		new_profile = aa_lookup_profile(ns, name);
	}
	(void)xtype;
	return new_profile;
}

// Null is not yet a refusal, because the caller then tries the inherit and unconfined bits of
// xindex. A profile that is found comes back counted.
struct aa_profile *x_to_profile(struct aa_profile *profile, const char *name, u32 xindex)
{
	struct aa_profile *new_profile = nullptr;
	struct aa_namespace *ns = profile->ns;

	switch (xindex & AA_X_TYPE_MASK) {
	case AA_X_NONE:
		return nullptr;
	case AA_X_NAME:
		if (xindex & AA_X_CHILD)
			new_profile = find_attach(ns, &profile->base.profiles, name);
		else
			new_profile = find_attach(ns, &ns->base.profiles, name);
		break;
	case AA_X_TABLE:
		new_profile = x_table_lookup(profile, xindex);
		break;
	}
	return new_profile;
}

/*
 * Whether token is not the one that lets the task leave its hat. A test of
 * a change leaves the hat alone, but fails and kills on a wrong token as the
 * change would: a test that only failed would let a task try tokens until
 * one fits.
 */
bool wrong_hat_token(u64 token)
{
	const struct aa_task_cxt *cxt = cred_cxt(current_cred());

	return cxt->previous && cxt->token != token;
}

} // namespace

extern "C" {

struct aa_profile *find_attach(struct aa_namespace *ns, struct list_head *head, const char *name)
{
	int len = 0;
	struct aa_profile *profile, *candidate = nullptr;

	rcu_read_lock();
	list_for_each_entry_rcu(profile, head, base.list) {
		if (profile->flags & PFLAG_NULL)
			continue;
		// The longest matching xmatch_len wins, and an equal length keeps the earlier profile.
		// With matching lengths 5, 9 and 7 in list order, 9 replaces 5 and the third automaton is
		// not run. An exact name that reaches the other branch ends the search at once.
		if (profile->xmatch && profile->xmatch_len > len) {
			unsigned int state = aa_dfa_match(profile->xmatch, DFA_START, name);
			u32 perm = dfa_user_allow(profile->xmatch, state);
			if (perm & AA_MAY_EXEC) {
				candidate = profile;
				len = profile->xmatch_len;
			}
		} else if (!strcmp(profile->base.name, name)) {
			candidate = profile;
			break;
		}
	}
	// The list may still show a profile whose count has dropped to zero. The not0 form gives null
	// for it, and the reference must be taken before the read section ends.
	candidate = aa_get_profile_not0(candidate);
	rcu_read_unlock();
	return candidate;
}

// Edits the context of bprm->cred and not that of the running task, which keeps its profile if the
// exec fails later. A jump to apply clears personality bits and installs new_profile, x_clear
// installs it alone, audit reports with the context untouched, and cleanup leaves without a
// record.
int aegis_bprm_set_creds(struct varno_binprm *bprm)
{
	struct aa_task_cxt *cxt;
	struct aa_profile *profile, *new_profile = nullptr;
	struct aa_namespace *ns;
	char *buffer = nullptr;
	const char *name = nullptr, *info = nullptr;
	int error = 0;
	struct file_perms perms = {};
	struct path_cond cond = { file_inode(bprm->file)->i_uid, file_inode(bprm->file)->i_mode };
	unsigned int state;
	bool onexec = false;

	if (bprm->cred_prepared)
		return 0;
	cxt = cred_cxt(bprm->cred);
	BUG_ON(!cxt);

	profile = aa_get_newest_profile(cxt->profile);
	ns = profile->ns;
	state = profile->file.start;

	error = aa_path_name(&bprm->file->f_path, (int)profile->path_flags, &buffer, &name, &info);
	if (error) {
		if (unconfined(profile) || (profile->flags & PFLAG_IX_ON_NAME_ERROR))
			error = 0;
		// Without a resolved path no rule can be matched, so the record shows the name given to
		// exec. Where error was reset to 0, the context keeps its present profile.
		name = bprm->filename;
		goto audit;
	}

	if (unconfined(profile)) {
		/* leaving unconfined only reduces rights: no_new_privs allows it */
		if (cxt->onexec)
			new_profile = aa_get_newest_profile(cxt->onexec);
		else
			new_profile = find_attach(ns, &ns->base.profiles, name);
		if (!new_profile)
			goto cleanup;
		goto apply;
	}

	state = aa_str_perms(profile->file.dfa, state, name, &cond, &perms);
	if (cxt->onexec) {
		struct file_perms cp;
		info = "change_profile onexec";
		new_profile = aa_get_newest_profile(cxt->onexec);
		if (!(perms.allow & AA_MAY_ONEXEC))
			goto audit;
		// Rules for a pending change are pairs, the program's path and then the profile. The null
		// transition steps from the first half to the second.
		state = aa_dfa_null_transition(profile->file.dfa, state);
		cp = change_profile_perms(profile, cxt->onexec->ns, cxt->onexec->base.name, AA_MAY_ONEXEC, state);
		if (!(cp.allow & AA_MAY_ONEXEC))
			goto audit;
		// Staying in the same profile is no transition, so the no_new_privs and tracer checks are
		// skipped.
		if (new_profile == profile)
			goto apply;
		/*
		 * The pending change is a transition like any rule's: no_new_privs
		 * refuses it, and the tracer must be allowed to follow (one that
		 * attached after change_profile was never asked).
		 */
		onexec = true;
		goto unsafe_checks;
	}

	if (perms.allow & AA_MAY_EXEC) {
		new_profile = x_to_profile(profile, name, perms.xindex);
		if (!new_profile) {
			if (perms.xindex & AA_X_INHERIT) {
				info = "ix fallback";
				// An inherited profile gives the task no new rights, so this path passes over the
				// no_new_privs and tracer checks and leaves the personality bits alone.
				new_profile = aa_get_profile(profile);
				goto x_clear;
			} else if (perms.xindex & AA_X_UNCONFINED) {
				new_profile = aa_get_newest_profile(ns->unconfined);
				info = "ux fallback";
			} else {
				error = -EACCES;
				info = "profile not found";
				// aa_audit_file reports the requested bits that allow lacks. With the exec bit
				// left in, this failure would return without a record.
				perms.allow &= ~AA_MAY_EXEC;
			}
		}
	} else if (COMPLAIN_MODE(profile)) {
		new_profile = aa_new_null_profile(profile, 0);
		if (!new_profile) {
			error = -ENOMEM;
			info = "could not create null profile";
		} else {
			error = -EACCES;
		}
		// Makes the test below leave the environment unscrubbed when the task moves into a null
		// profile.
		perms.xindex |= AA_X_UNSAFE;
	} else {
		error = -EACCES;
	}

	if (!new_profile)
		goto audit;

unsafe_checks:
	if (bprm->unsafe & LSM_UNSAFE_NO_NEW_PRIVS) {
		error = -EPERM;
		goto cleanup;
	}
	if (bprm->unsafe & (LSM_UNSAFE_PTRACE | LSM_UNSAFE_PTRACE_CAP)) {
		// error may already hold the -EACCES of complain mode, which the audit record needs, so a
		// 0 from this check must not overwrite it.
		int err = may_change_ptraced_domain(new_profile);
		if (err) {
			error = err;
			goto audit;
		}
	}
	if (onexec)
		goto apply;
	if (!(perms.xindex & AA_X_UNSAFE)) {
		AA_DEBUG("scrubbing environment variables for %s profile=%s\n", name, new_profile->base.hname);
		bprm->unsafe |= AA_SECURE_X_NEEDED;
	}
apply:
	bprm->per_clear |= PER_CLEAR_ON_SETID;
x_clear:
	// The context takes over the reference in new_profile, which is then nulled so that cleanup
	// does not put it as well.
	aa_put_profile(cxt->profile);
	cxt->profile = new_profile;
	new_profile = nullptr;
	aa_put_profile(cxt->onexec);
	cxt->onexec = nullptr;
	aa_put_profile(cxt->previous);
	cxt->previous = nullptr;
	cxt->token = 0;

audit:
	error = aa_audit_file(profile, &perms, GFP_KERNEL, OP_EXEC, AA_MAY_EXEC, name,
			      new_profile ? new_profile->base.hname : nullptr, cond.uid, info, error);
cleanup:
	aa_put_profile(new_profile);
	aa_put_profile(profile);
	kfree(buffer);
	return error;
}

int aegis_bprm_secureexec(struct varno_binprm *bprm)
{
	return (bprm->unsafe & AA_SECURE_X_NEEDED) ? 1 : 0;
}

void aegis_bprm_committing_creds(struct varno_binprm *bprm)
{
	// This compares the old profile with the new one, so it has to run while the task still has
	// its old credentials.
	struct aa_profile *profile = __aa_current_profile();
	struct aa_task_cxt *new_cxt = cred_cxt(bprm->cred);

	if (new_cxt->profile == profile || unconfined(new_cxt->profile))
		return;
	current->pdeath_signal = 0;
	__aa_transition_rlimits(profile, new_cxt->profile);
}

void aegis_bprm_committed_creds(struct varno_binprm *bprm)
{
}

// A nonzero count enters the first of hats that exists. A count of zero returns to the profile
// saved on entering a hat, or gives 0 and does nothing when none is saved. permtest runs the
// lookups and checks but leaves the context as it is.
int aa_change_hat(const char *hats[], int count, u64 token, bool permtest)
{
	struct aa_profile *profile, *previous_profile, *hat = nullptr;
	char *name = nullptr;
	int i;
	struct file_perms perms = {};
	const char *target = nullptr, *info = nullptr;
	int error = 0;
	bool record = !permtest;

	if (task_no_new_privs(current))
		return -EPERM;

	profile = aa_get_newest_profile(aa_cred_profile(current_cred()));
	previous_profile = aa_get_newest_profile(cred_cxt(current_cred())->previous);

	if (unconfined(profile)) {
		info = "unconfined";
		error = -EPERM;
		goto audit;
	}

	if (count) {
		// Hats are children of the main profile, so a task already in a hat reaches its siblings
		// through the parent.
		struct aa_profile *root = PROFILE_IS_HAT(profile) ? aa_get_parent(profile) : aa_get_profile(profile);

		for (i = 0; i < count && !hat; i++)
			hat = aa_find_child(root, hats[i]);
		if (!hat) {
			if (!COMPLAIN_MODE(root) || permtest) {
				// -ECHILD means the profile has no children at all, -ENOENT that none of them has
				// a requested name.
				error = list_empty(&root->base.profiles) ? -ECHILD : -ENOENT;
				aa_put_profile(root);
				goto out;
			}
			// Room for both names, two slashes and the terminator: "app" and "web" take 3 + 3 + 3
			// = 9 bytes as "app//web".
			size_t len = strlen(root->base.hname) + strlen(hats[0]) + 3;
			name = static_cast<char *>(kmalloc(len, GFP_KERNEL));
			if (!name) {
				error = -ENOMEM;
				aa_put_profile(root);
				goto audit;
			}
			snprintf(name, len, "%s//%s", root->base.hname, hats[0]);
			target = name;
			hat = aa_new_null_profile(profile, 1);
			if (!hat) {
				info = "failed null profile create";
				error = -ENOMEM;
				aa_put_profile(root);
				goto audit;
			}
		} else {
			target = hat->base.hname;
			if (!PROFILE_IS_HAT(hat)) {
				info = "target not hat";
				error = -EPERM;
				aa_put_profile(root);
				goto audit;
			}
		}
		aa_put_profile(root);

		error = may_change_ptraced_domain(hat);
		if (error) {
			info = "ptraced";
			error = -EPERM;
			goto audit;
		}
		if (!permtest) {
			// -EACCES here means that the task is already in a hat and the token is not the one it
			// entered with. The kill bit then makes aa_audit_file choose the kill record type.
			error = aa_set_current_hat(hat, token);
			if (error == -EACCES)
				perms.kill = AA_MAY_CHANGEHAT;
			else if (name && !error)
				/* reporting a null hat as missing, though the task is in it */
				error = -ENOENT;
		} else if (wrong_hat_token(token)) {
			error = -EACCES;
			perms.kill = AA_MAY_CHANGEHAT;
			record = true;
		}
	} else if (previous_profile) {
		target = previous_profile->base.hname;
		// Can be set before the outcome is known, because aa_audit_file looks at kill in its
		// failure branch alone.
		perms.kill = AA_MAY_CHANGEHAT;
		if (!permtest) {
			error = aa_restore_previous_profile(token);
		} else if (wrong_hat_token(token)) {
			error = -EACCES;
			record = true;
		}
	} else {
		goto out;
	}

audit:
	if (record)
		error = aa_audit_file(profile, &perms, GFP_KERNEL, OP_CHANGE_HAT, AA_MAY_CHANGEHAT, nullptr, target,
				      GLOBAL_ROOT_UID, info, error);
out:
	aa_put_profile(hat);
	kfree(name);
	aa_put_profile(profile);
	aa_put_profile(previous_profile);
	return error;
}

int aa_change_profile(const char *ns_name, const char *hname, bool onexec, bool permtest)
{
	struct aa_profile *profile, *target = nullptr;
	struct aa_namespace *ns = nullptr;
	struct file_perms perms = {};
	const char *name = nullptr, *info = nullptr;
	int op, error = 0;
	u32 request;

	if (!hname && !ns_name)
		return -EINVAL;
	if (onexec) {
		request = AA_MAY_ONEXEC;
		op = OP_CHANGE_ONEXEC;
	} else {
		request = AA_MAY_CHANGE_PROFILE;
		op = OP_CHANGE_PROFILE;
	}

	profile = aa_get_newest_profile(aa_cred_profile(current_cred()));
	// Unlike aa_change_hat, which turns away any task under no_new_privs, this lets an unconfined
	// one go on.
	if (task_no_new_privs(current) && !unconfined(profile)) {
		aa_put_profile(profile);
		return -EPERM;
	}

	if (ns_name) {
		ns = aa_find_namespace(profile->ns, ns_name);
		if (!ns) {
			name = ns_name;
			info = "namespace not found";
			error = -ENOENT;
			goto audit;
		}
	} else {
		ns = aa_get_namespace(profile->ns);
	}

	// With a namespace alone, a confined task looks there for a profile of its own name, and an
	// unconfined task for that namespace's unconfined profile.
	if (!hname) {
		if (unconfined(profile))
			hname = ns->unconfined->base.hname;
		else
			hname = profile->base.hname;
	}

	// Tested before the lookup, so a task without the right gets -EACCES whether or not the
	// profile exists.
	perms = change_profile_perms(profile, ns, hname, request, profile->file.start);
	if (!(perms.allow & request)) {
		error = -EACCES;
		goto audit;
	}

	target = aa_lookup_profile(ns, hname);
	if (!target) {
		info = "profile not found";
		error = -ENOENT;
		if (permtest || !COMPLAIN_MODE(profile))
			goto audit;
		target = aa_new_null_profile(profile, 0);
		if (!target) {
			info = "failed null profile create";
			error = -ENOMEM;
			goto audit;
		}
	}

	// A 0 here replaces the -ENOENT left when complain mode made a null profile, so the change
	// goes ahead while info still says that the profile was not found.
	error = may_change_ptraced_domain(target);
	if (error) {
		info = "ptrace prevents transition";
		goto audit;
	}
	if (permtest)
		goto audit;

	if (onexec)
		error = aa_set_current_onexec(target);
	else
		error = aa_replace_current_profile(target);

audit:
	if (!permtest)
		error = aa_audit_file(profile, &perms, GFP_KERNEL, op, request, name,
				      target ? target->base.hname : hname, GLOBAL_ROOT_UID, info, error);
	aa_put_namespace(ns);
	// The setters take references of their own, so the one held here is put whether or not the
	// change succeeded.
	aa_put_profile(target);
	aa_put_profile(profile);
	return error;
}

} // extern "C"
