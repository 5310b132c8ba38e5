/*
 * Aegis process attributes: reading a task's profile in its text form and
 * the change_hat / change_profile commands written by the task itself.
 */
#include "include/procattr.h"
#include "include/audit.h"
#include "include/context.h"
#include "include/domain.h"
#include "include/policy.h"
#include <varno/cred.h>
#include <varno/ctype.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

// Turns reads and writes of a task's attributes into profile text and domain changes. A read pins
// the task's credentials, picks the profile for the attribute and formats it into a new buffer. A
// write is accepted only from the task itself; it is split in place into a command and its
// arguments, then passed to the change_hat or change_profile path. The strings passed on point
// into that buffer, which is freed, if it was copied, after the command returns.
constexpr int MAX_HATS = 16;

/* Whitespace-trimmed start of args after the command's blank. */
char *skip_spaces_local(char *s)
{
	while (isspace(*s))
		s++;
	return s;
}

} // namespace

extern "C" {

// On success *string is a new buffer the caller must free, and the return value is its length
// without the NUL. On failure *string is not written.
int aa_getprocattr(struct aa_profile *profile, char **string)
{
	struct aa_namespace *current_ns = __aa_current_profile()->ns;
	struct aa_namespace *ns = profile->ns;
	const char *mode_str = aa_profile_mode_names[profile->mode];
	const char *ns_name;
	size_t len;

	if (!aa_ns_visible(current_ns, ns))
		return -EACCES;
	ns_name = aa_ns_name(current_ns, ns);
	// The extra counts match the formats below: 1 for the newline, 4 for ":" and "://", 3 for " ("
	// and ")". A 5-character name, 3-character namespace and 7-character mode need 6 + 7 + 10 = 23
	// bytes, plus the NUL added at kmalloc.
	len = strlen(profile->base.hname) + 1;
	if (*ns_name)
		len += strlen(ns_name) + 4;
	if (!unconfined(profile))
		len += strlen(mode_str) + 3;

	char *str = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (!str)
		return -ENOMEM;
	char *s = str;
	if (*ns_name)
		s += sprintf(s, ":%s://", ns_name);
	if (unconfined(profile))
		sprintf(s, "%s\n", profile->base.hname);
	else
		sprintf(s, "%s (%s)\n", profile->base.hname, mode_str);
	*string = str;
	return (int)strlen(str);
}

// Parses a hexadecimal token, '^', then hat names separated by NULs. size counts the bytes from
// args on and is what bounds the list, as the names contain the separators.
int aa_setprocattr_changehat(char *args, size_t size, int test)
{
	char *hat;
	unsigned long long token;
	const char *hats[MAX_HATS];
	int count = 0;
	char *end;

	token = simple_strtoull(args, &end, 16);
	if (end == args || *end != '^') {
		AA_ERROR("%s: Invalid input '%s'\n", "change_hat", args);
		return -EINVAL;
	}
	hat = end + 1;
	size -= (size_t)(hat - args);
	if (size == 0 || *hat == 0)
		hat = nullptr;
	// Either part may be missing, but not both: a token without a hat goes on with a count of 0.
	if (!hat && !token) {
		AA_ERROR("change_hat: Invalid input, NULL hat and NULL magic\n");
		return -EINVAL;
	}
	if (hat) {
		char *pos = hat;
		char *stop = hat + size;
		// Stops at the end of the input or when hats[] is full. For "web\0db" stop is 6 bytes on:
		// pos moves from 0 to 4, then to 7, giving two names. strnlen keeps the last one within
		// size.
		while (pos < stop && count < MAX_HATS) {
			hats[count++] = pos;
			pos += strnlen(pos, (size_t)(stop - pos)) + 1;
		}
	}
	AA_DEBUG("%s: Magic 0x%llx Hat '%s'\n", __func__, token, hat ? hat : nullptr);
	return aa_change_hat(hats, count, token, test);
}

int aa_setprocattr_changeprofile(char *fqname, bool onexec, int test)
{
	char *name, *ns_name;

	name = aa_split_fqname(fqname, &ns_name);
	return aa_change_profile(ns_name, name, onexec, test);
}

int aegis_getprocattr(struct task_struct *task, char *name, char **value)
{
	int error = -ENOENT;
	// The reference keeps cxt and the profiles it points to alive, so put_cred comes last.
	const struct cred *cred = get_task_cred(task);
	struct aa_task_cxt *cxt = cred_cxt(cred);
	struct aa_profile *profile = nullptr;

	// "prev" and "exec" with nothing set fall through to the last branch and give -EINVAL, just
	// like an unknown name.
	if (strcmp(name, "current") == 0)
		profile = aa_get_newest_profile(cxt->profile);
	else if (strcmp(name, "prev") == 0 && cxt->previous)
		profile = aa_get_newest_profile(cxt->previous);
	else if (strcmp(name, "exec") == 0 && cxt->onexec)
		profile = aa_get_newest_profile(cxt->onexec);
	else
		error = -EINVAL;

	if (profile)
		error = aa_getprocattr(profile, value);
	aa_put_profile(profile);
	put_cred(cred);
	return error;
}

int aegis_setprocattr(struct task_struct *task, char *name, void *value, size_t size)
{
	char *command, *largs = nullptr, *args = static_cast<char *>(value);
	size_t arg_size;
	int error;

	// Must come before the look at args[size - 1] below.
	if (size == 0)
		return -EINVAL;
	if (current != task)
		return -EACCES;

	// Input without a final NUL is copied with one added, as the string functions below need it.
	// Input that has one is edited in place, so value must be writable.
	if (args[size - 1] != '\0') {
		largs = static_cast<char *>(kmalloc(size + 1, GFP_KERNEL));
		if (!largs)
			return -ENOMEM;
		memcpy(largs, args, size);
		largs[size] = '\0';
		args = largs;
	}

	args = strim(args);
	command = strsep(&args, " ");
	// strsep sets args to null when there is no blank, meaning a command without arguments.
	if (!args) {
		error = -EINVAL;
		goto out;
	}
	args = skip_spaces_local(args);
	if (!*args) {
		error = -EINVAL;
		goto out;
	}
	// Bytes left from args to the end of the input, measured from whichever buffer is in use. For
	// "changehat 1f^web" without a NUL, size is 16 and args is at offset 10, leaving 6.
	arg_size = size - (size_t)(args - (largs ? largs : static_cast<char *>(value)));

	if (strcmp(name, "current") == 0) {
		// The perm commands take the same path as their change counterparts, with test set to 1.
		if (strcmp(command, "changehat") == 0)
			error = aa_setprocattr_changehat(args, arg_size, 0);
		else if (strcmp(command, "permhat") == 0)
			error = aa_setprocattr_changehat(args, arg_size, 1);
		else if (strcmp(command, "changeprofile") == 0)
			error = aa_setprocattr_changeprofile(args, false, 0);
		else if (strcmp(command, "permprofile") == 0)
			error = aa_setprocattr_changeprofile(args, false, 1);
		else
			goto fail;
	} else if (strcmp(name, "exec") == 0) {
		if (strcmp(command, "exec") == 0)
			error = aa_setprocattr_changeprofile(args, true, 0);
		else
			goto fail;
	} else {
		goto fail;
	}
	// Success reports the full input size, as a write that consumed everything.
	if (!error)
		error = (int)size;
out:
	kfree(largs);
	return error;

// Unknown attributes and commands are audited, with the attribute name as info, then leave through
// out so that the copy is freed.
fail:
	{
		struct aegis_audit_data d = {};
		struct common_audit_data sa = {};
		sa.type = LSM_AUDIT_DATA_NONE;
		sa.aegis_audit_data = &d;
		d.op = OP_SETPROCATTR;
		d.info = name;
		d.error = -EINVAL;
		d.profile = aa_current_profile();
		aa_audit_msg(AUDIT_AEGIS_DENIED, &sa, nullptr);
	}
	error = -EINVAL;
	goto out;
}

} // extern "C"
