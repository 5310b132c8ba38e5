/*
 * Aegis task contexts. Credentials are immutable once published, so every
 * change prepares new credentials, edits their context and commits them.
 */
#include "include/context.h"
#include <varno/errno.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>

namespace {

/* Puts *slot and stores a reference to p there. */
void replace_ref(struct aa_profile **slot, struct aa_profile *p)
{
	// The slot holds its new value before the old reference is put, so it does not point at a
	// profile that this put may free. The reference to p passes to the slot, so callers hand in a
	// counted pointer or null.
	struct aa_profile *old = *slot;
	*slot = p;
	aa_put_profile(old);
}

} // namespace

extern "C" {

struct aa_task_cxt *aa_alloc_task_context(gfp_t flags)
{
	return static_cast<struct aa_task_cxt *>(kzalloc(sizeof(struct aa_task_cxt), flags));
}

void aa_free_task_context(struct aa_task_cxt *cxt)
{
	if (!cxt)
		return;
	aa_put_profile(cxt->profile);
	aa_put_profile(cxt->previous);
	aa_put_profile(cxt->onexec);
	kzfree(cxt);
}

void aa_dup_task_context(struct aa_task_cxt *new_cxt, const struct aa_task_cxt *old)
{
	*new_cxt = *old;
	// The structure copy duplicates the pointers without counting them. These gets give new_cxt
	// references of its own, to match the puts in aa_free_task_context.
	aa_get_profile(new_cxt->profile);
	aa_get_profile(new_cxt->previous);
	aa_get_profile(new_cxt->onexec);
}

struct aa_profile *aa_cred_profile(const struct cred *cred)
{
	// The profile comes back uncounted and is held by the credentials, so a caller that outlives
	// them needs its own reference.
	struct aa_task_cxt *cxt = cred_cxt(cred);

	BUG_ON(!cxt || !cxt->profile);
	return cxt->profile;
}

struct aa_profile *__aa_current_profile(void)
{
	return aa_cred_profile(current_cred());
}

/*
 * The current profile, moved first to its newest version when it has been
 * replaced or removed (a failed move keeps the old one for this check).
 */
struct aa_profile *aa_current_profile(void)
{
	struct aa_profile *p = __aa_current_profile();

	if (p->flags & PFLAG_INVALID) {
		struct aa_profile *newest = aa_get_newest_profile(p);
		if (newest) {
			aa_replace_current_profile(newest);
			aa_put_profile(newest);
		}
		// Read again because the commit may have dropped the last reference to the old profile.
		p = __aa_current_profile();
	}
	return p;
}

struct aa_profile *aa_get_task_profile(struct task_struct *task)
{
	struct aa_profile *p;

	rcu_read_lock();
	// Counted inside the read section, since the task may commit other credentials and the old
	// ones may go once it ends.
	p = aa_get_profile(aa_cred_profile(__task_cred(task)));
	rcu_read_unlock();
	return p;
}

int aa_replace_current_profile(struct aa_profile *profile)
{
	BUG_ON(!profile);
	struct aa_task_cxt *cxt = cred_cxt(current_cred());
	if (cxt->profile == profile)
		return 0;

	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	cxt = cred_cxt(new_cred);
	if (unconfined(profile) || cxt->profile->ns != profile->ns) {
		replace_ref(&cxt->previous, nullptr);
		replace_ref(&cxt->onexec, nullptr);
		cxt->token = 0;
	}
	// The new reference is taken before replace_ref puts the old profile, which may be what keeps
	// the new one alive.
	replace_ref(&cxt->profile, aa_get_newest_profile(profile));
	commit_creds(new_cred);
	return 0;
}

int aa_set_current_onexec(struct aa_profile *profile)
{
	struct cred *new_cred = prepare_creds();

	if (!new_cred)
		return -ENOMEM;
	replace_ref(&cred_cxt(new_cred)->onexec, aa_get_profile(profile));
	commit_creds(new_cred);
	return 0;
}

int aa_set_current_hat(struct aa_profile *profile, u64 token)
{
	struct cred *new_cred = prepare_creds();

	if (!new_cred)
		return -ENOMEM;
	struct aa_task_cxt *cxt = cred_cxt(new_cred);
	if (!cxt->previous) {
		/* the profile the task returns to */
		cxt->previous = cxt->profile;
		cxt->token = token;
		// previous took over this reference, so the slot is emptied without a put. Entering a hat
		// from profile A with token 7 saves A; a move to a sibling hat must pass 7 again and
		// leaves A saved.
		cxt->profile = nullptr;
	} else if (cxt->token == token) {
		replace_ref(&cxt->profile, nullptr);
	} else {
		abort_creds(new_cred);
		return -EACCES;
	}
	cxt->profile = aa_get_newest_profile(profile);
	replace_ref(&cxt->onexec, nullptr);
	commit_creds(new_cred);
	return 0;
}

int aa_restore_previous_profile(u64 token)
{
	struct aa_task_cxt *cur = cred_cxt(current_cred());

	if (cur->token != token)
		return -EACCES;
	if (!cur->previous)
		return 0;

	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	struct aa_task_cxt *cxt = cred_cxt(new_cred);
	// Resolved before previous is cleared below, or there would be nothing to return to.
	replace_ref(&cxt->profile, aa_get_newest_profile(cxt->previous));
	BUG_ON(!cxt->profile);
	replace_ref(&cxt->previous, nullptr);
	replace_ref(&cxt->onexec, nullptr);
	cxt->token = 0;
	commit_creds(new_cred);
	return 0;
}

} // extern "C"
