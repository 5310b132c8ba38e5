/*
 * Aegis file mediation: decoding the file automaton's accept words into
 * permissions, checking a path against a profile, link pairs, and the file
 * audit record.
 */
#include "include/file.h"
#include "include/audit.h"
#include "include/context.h"
#include "include/match.h"
#include "include/policy.h"
#include <varno/audit.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/path.h>
#include <varno/slab.h>
#include <varno/user_namespace.h>

extern "C" {
// Zeroed as a static object, it grants nothing, not even the AA_MAY_META_READ that compute_perms
// adds to each state. It is the answer for a profile without an automaton.
constinit struct file_perms nullperms;
}

namespace {

/* Masks as letters in the order m, r, w or a, c, d, l, k, x. */
void audit_file_mask(struct audit_buffer *ab, u32 mask)
{
	// Large enough for the longest mask: eight letters, since w and a exclude each other, and the
	// terminator.
	char str[10];
	char *m = str;

	if (mask & AA_EXEC_MMAP)
		*m++ = 'm';
	if (mask & (AA_MAY_READ | AA_MAY_META_READ))
		*m++ = 'r';
	if (mask & (AA_MAY_WRITE | AA_MAY_META_WRITE | AA_MAY_CHMOD | AA_MAY_CHOWN))
		*m++ = 'w';
	else if (mask & AA_MAY_APPEND)
		*m++ = 'a';
	if (mask & AA_MAY_CREATE)
		*m++ = 'c';
	if (mask & AA_MAY_DELETE)
		*m++ = 'd';
	if (mask & AA_MAY_LINK)
		*m++ = 'l';
	if (mask & AA_MAY_LOCK)
		*m++ = 'k';
	if (mask & AA_MAY_EXEC)
		*m++ = 'x';
	*m = '\0';
	audit_log_format(ab, "\"%s\"", str);
}

// Passed to aa_audit by aa_audit_file, which has already narrowed request. The record therefore
// lists the bits being reported, which may be fewer than the caller asked for.
void file_audit_cb(struct audit_buffer *ab, void *va)
{
	auto *sa = static_cast<struct common_audit_data *>(va);
	struct aegis_audit_data *d = aad(sa);
	kuid_t fsuid = current_fsuid();

	if (d->fs.request & AA_AUDIT_FILE_MASK) {
		audit_log_format(ab, " requested_mask=");
		audit_file_mask(ab, d->fs.request);
	}
	if (d->fs.denied & AA_AUDIT_FILE_MASK) {
		audit_log_format(ab, " denied_mask=");
		audit_file_mask(ab, d->fs.denied);
	}
	if (d->fs.request & AA_AUDIT_FILE_MASK) {
		audit_log_format(ab, " fsuid=%d", from_kuid(&init_user_ns, fsuid));
		audit_log_format(ab, " ouid=%d", from_kuid(&init_user_ns, d->fs.ouid));
	}
	if (d->fs.target) {
		audit_log_format(ab, " target=");
		audit_log_untrustedstring(ab, d->fs.target);
	}
}

/* The compact 7-bit stream form to permission bits. */
u32 map_old_perms(u32 old)
{
	// The low four bits keep their places, and the higher ones are translated one by one. An old
	// value of 0x50 has no low bits and becomes AA_MAY_LINK | AA_EXEC_MMAP.
	u32 perm = old & 0xf;

	if (old & AA_MAY_READ)
		perm |= AA_MAY_META_READ;
	if (old & AA_MAY_WRITE)
		perm |= AA_MAY_CREATE | AA_MAY_DELETE | AA_MAY_META_WRITE | AA_MAY_CHMOD | AA_MAY_CHOWN;
	if (old & 0x10)
		perm |= AA_MAY_LINK;
	if (old & 0x20)
		perm |= AA_MAY_LOCK;
	if (old & 0x40)
		perm |= AA_EXEC_MMAP;
	return perm;
}

struct file_perms compute_perms(struct aa_dfa *dfa, unsigned int state, struct path_cond *cond)
{
	struct file_perms perms;

	// Each accept state carries two sets of permissions, one for the file's owner and one for
	// other users. The fsuid decides, so the same path can give one task different rights on
	// different files.
	if (uid_eq(current_fsuid(), cond->uid)) {
		perms.allow = map_old_perms(dfa_user_allow(dfa, state));
		perms.audit = map_old_perms(dfa_user_audit(dfa, state));
		perms.quiet = map_old_perms(dfa_user_quiet(dfa, state));
		perms.xindex = dfa_user_xindex(dfa, state);
	} else {
		perms.allow = map_old_perms(dfa_other_allow(dfa, state));
		perms.audit = map_old_perms(dfa_other_audit(dfa, state));
		perms.quiet = map_old_perms(dfa_other_quiet(dfa, state));
		perms.xindex = dfa_other_xindex(dfa, state);
	}
	// Added whatever the state accepts, so with an automaton present a request for this bit alone
	// is not denied.
	perms.allow |= AA_MAY_META_READ;
	perms.kill = 0;
	/* change_profile wasn't determined by ownership in the old mapping */
	if (aa_dfa_accept(dfa, state) & 0x80000000)
		perms.allow |= AA_MAY_CHANGE_PROFILE;
	if (aa_dfa_accept(dfa, state) & 0x40000000)
		perms.allow |= AA_MAY_ONEXEC;
	return perms;
}

inline bool is_deleted(struct dentry *dentry)
{
	// An unlinked name is not enough, because another hard link may keep the inode reachable. The
	// link count must be zero too.
	return d_unlinked(dentry) && d_backing_inode(dentry)->i_nlink == 0;
}

} // namespace

extern "C" {

// Turns a verdict into a record and the final return code. A success is logged for the bits marked
// for audit, a failure for the bits denied and not quieted. Callers must return this result in
// place of their own error, since complain mode can turn a refusal into 0.
int aa_audit_file(struct aa_profile *profile, struct file_perms *perms, gfp_t gfp, int op, u32 request,
		  const char *name, const char *target, kuid_t ouid, const char *info, int error)
{
	int type = AUDIT_AEGIS_AUTO;
	struct aegis_audit_data d = {};
	struct common_audit_data sa = {};

	sa.type = LSM_AUDIT_DATA_TASK;
	sa.u.tsk = nullptr;
	sa.aegis_audit_data = &d;
	d.op = op;
	d.fs.request = request;
	d.name = name;
	d.fs.target = target;
	d.fs.ouid = ouid;
	d.info = info;
	d.error = error;

	if (likely(!d.error)) {
		u32 mask = perms->audit;
		if (unlikely(AUDIT_MODE(profile) == AUDIT_ALL))
			mask = 0xffff;
		d.fs.request &= mask;
		if (likely(!d.fs.request))
			return 0;
		type = AUDIT_AEGIS_AUDIT;
	} else {
		// With r and w requested, r allowed and error set, w remains. If quiet covers w and the
		// audit mode respects it, nothing remains and the error goes back without a record.
		d.fs.request = d.fs.request & ~perms->allow;
		if (d.fs.request & perms->kill)
			type = AUDIT_AEGIS_KILL;
		if ((d.fs.request & perms->quiet) && AUDIT_MODE(profile) != AUDIT_NOQUIET &&
		    AUDIT_MODE(profile) != AUDIT_ALL)
			d.fs.request &= ~perms->quiet;
		if (!d.fs.request)
			return COMPLAIN_MODE(profile) ? 0 : d.error;
	}
	d.fs.denied = d.fs.request & ~perms->allow;
	return aa_audit(type, profile, gfp, &sa, file_audit_cb);
}

// The state reached is returned so that a caller can match the second name of a pair from it, as
// aa_path_link and aegis_bprm_set_creds do.
unsigned int aa_str_perms(struct aa_dfa *dfa, unsigned int start, const char *name, struct path_cond *cond,
			  struct file_perms *perms)
{
	unsigned int state;

	if (!dfa) {
		*perms = nullperms;
		return DFA_NOMATCH;
	}
	state = aa_dfa_match(dfa, start, name);
	*perms = compute_perms(dfa, state, cond);
	return state;
}

int aa_path_perm(int op, struct aa_profile *profile, const struct path *path, int flags, u32 request,
		 struct path_cond *cond)
{
	char *buffer = nullptr;
	struct file_perms perms = {};
	const char *name, *info = nullptr;
	int error;

	flags |= (int)profile->path_flags | (S_ISDIR(cond->mode) ? PATH_IS_DIR : 0);
	error = aa_path_name(path, flags, &buffer, &name, &info);
	if (error) {
		if (error == -ENOENT && is_deleted(path->dentry)) {
			/* an open file that was deleted stays usable */
			perms.allow = request;
			error = 0;
		}
	} else {
		aa_str_perms(profile->file.dfa, profile->file.start, name, cond, &perms);
		if (request & ~perms.allow)
			error = -EACCES;
	}
	error = aa_audit_file(profile, &perms, GFP_KERNEL, op, request, name, nullptr, cond->uid, info, error);
	// name may point into buffer, so the buffer has to last until the record is written.
	kfree(buffer);
	return error;
}

/* Whether a link's exec transition equals the target's (apart from X_UNSAFE). */
static bool xindex_is_subset(u32 link, u32 target)
{
	// An unsafe link to a target without that bit is refused, as running the link would skip the
	// scrubbing that the target's rule asks for. The reverse is stricter than the target and
	// passes.
	if (((link & ~AA_X_UNSAFE) != (target & ~AA_X_UNSAFE)) || ((link & AA_X_UNSAFE) && !(target & AA_X_UNSAFE)))
		return false;
	return true;
}

int aa_path_link(struct aa_profile *profile, struct dentry *old_dentry, const struct path *new_dir,
		 struct dentry *new_dentry)
{
	struct path link = { .mnt = new_dir->mnt, .dentry = new_dentry };
	// A hard link stays within one mount, so the mount of the new directory serves for the
	// target's path too.
	struct path target = { .mnt = new_dir->mnt, .dentry = old_dentry };
	struct inode *oinode = d_backing_inode(old_dentry);
	struct path_cond cond = { .uid = oinode->i_uid, .mode = oinode->i_mode };
	char *buffer = nullptr, *buffer2 = nullptr;
	const char *lname, *tname = nullptr, *info = nullptr;
	struct file_perms lperms = {}, perms;
	u32 request = AA_MAY_LINK;
	unsigned int state;
	int error;

	error = aa_path_name(&link, (int)profile->path_flags, &buffer, &lname, &info);
	if (error)
		goto audit;
	error = aa_path_name(&target, (int)profile->path_flags, &buffer2, &tname, &info);
	if (error)
		goto audit;

	// Set ahead of the tests, so that a jump to audit from here on is a refusal until done_tests
	// clears it.
	error = -EACCES;
	state = aa_str_perms(profile->file.dfa, profile->file.start, lname, &cond, &lperms);
	if (!(lperms.allow & AA_MAY_LINK))
		goto audit;

	/* the pair's second entry gives the audit masks */
	state = aa_dfa_null_transition(profile->file.dfa, state);
	aa_str_perms(profile->file.dfa, state, tname, &cond, &perms);
	lperms.audit = perms.audit;
	lperms.quiet = perms.quiet;
	lperms.kill = perms.kill;
	if (!(perms.allow & AA_MAY_LINK)) {
		info = "target restricted";
		goto audit;
	}
	if (!(perms.allow & AA_LINK_SUBSET))
		goto done_tests;

	/* the link may not grant more than the target has */
	aa_str_perms(profile->file.dfa, profile->file.start, tname, &cond, &perms);
	// If the link's name allows r and w but the target's allows r, request holds both while
	// lperms.allow keeps r and the link bit. w is left over and is reported as denied.
	request = lperms.allow & ~AA_MAY_LINK;
	lperms.allow &= perms.allow | AA_MAY_LINK;
	request |= AA_AUDIT_FILE_MASK & (lperms.allow & ~perms.allow);
	if (request & ~lperms.allow) {
		goto audit;
	} else if ((lperms.allow & AA_MAY_EXEC) && !xindex_is_subset(lperms.xindex, perms.xindex)) {
		// Moving exec from allow to request makes aa_audit_file report x as the denied bit.
		// Otherwise this refusal would leave nothing to log.
		lperms.allow &= ~AA_MAY_EXEC;
		request |= AA_MAY_EXEC;
		info = "link not subset of target";
		goto audit;
	}

done_tests:
	error = 0;
audit:
	error = aa_audit_file(profile, &lperms, GFP_KERNEL, OP_LINK, request, lname, tname, cond.uid, info, error);
	kfree(buffer);
	kfree(buffer2);
	return error;
}

int aa_file_perm(int op, struct aa_profile *profile, struct file *file, u32 request)
{
	struct inode *inode = file_inode(file);
	struct path_cond cond = { .uid = inode->i_uid, .mode = inode->i_mode };

	// The path is worked out from the open file at each check, so a file renamed since it was
	// opened is judged by its present name.
	return aa_path_perm(op, profile, &file->f_path, PATH_DELEGATE_DELETED, request, &cond);
}

void aa_free_domain_entries(struct aa_domain *domain)
{
	if (!domain || !domain->table)
		return;
	for (int i = 0; i < domain->size; i++)
		kzfree(domain->table[i]);
	kzfree(domain->table);
	// With the table pointer cleared, a second call returns at the first test and frees nothing
	// twice.
	domain->table = nullptr;
	domain->size = 0;
}

} // extern "C"
