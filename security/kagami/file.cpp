/*
 * File ACL entries (one path, two paths, a path with a number, device
 * nodes), their "file" policy lines, and the checks the file hooks call.
 */
#include "common.h"

#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/fcntl.h>
#include <varno/fs.h>
#include <varno/slab.h>
#include <varno/string.h>

extern "C" {

// Stores file permissions as bit masks in ACL entries and checks requests against them. A policy
// line enters at kagami_write_file, which turns operation names into bits and calls the update
// function for that kind of entry; this parses the operands into a temporary entry and has it
// merged into the list. A request enters at one of the permission functions, which resolves the
// paths under the read lock, fills r.param, searches the ACL and asks the supervisor. An
// operation's number is both its bit in the mask and its index in the tables here, so their order
// must agree.
const char *const kagami_path_keyword[KAGAMI_MAX_PATH_OPERATION] = {
	"execute", "read", "write", "append", "unlink", "getattr", "rmdir", "truncate", "symlink", "chroot", "unmount",
};

// Gives the category whose configured mode applies to an operation. Read, write and append share
// KAGAMI_MAC_FILE_OPEN, so one setting governs all three while the ACL still tells them apart.
const u8 kagami_p2mac[KAGAMI_MAX_PATH_OPERATION] = {
	KAGAMI_MAC_FILE_EXECUTE, KAGAMI_MAC_FILE_OPEN,	   KAGAMI_MAC_FILE_OPEN,    KAGAMI_MAC_FILE_OPEN,
	KAGAMI_MAC_FILE_UNLINK,	 KAGAMI_MAC_FILE_GETATTR,  KAGAMI_MAC_FILE_RMDIR,   KAGAMI_MAC_FILE_TRUNCATE,
	KAGAMI_MAC_FILE_SYMLINK, KAGAMI_MAC_FILE_CHROOT,   KAGAMI_MAC_FILE_UMOUNT,
};

const u8 kagami_pp2mac[KAGAMI_MAX_PATH2_OPERATION] = { KAGAMI_MAC_FILE_LINK, KAGAMI_MAC_FILE_RENAME,
						       KAGAMI_MAC_FILE_PIVOT_ROOT };

// Used for the mode lookup, for the keyword a policy line is matched against and for the keyword
// in printed entries and log lines.
const u8 kagami_pn2mac[KAGAMI_MAX_PATH_NUMBER_OPERATION] = {
	KAGAMI_MAC_FILE_CREATE, KAGAMI_MAC_FILE_MKDIR, KAGAMI_MAC_FILE_MKFIFO, KAGAMI_MAC_FILE_MKSOCK,
	KAGAMI_MAC_FILE_IOCTL,	KAGAMI_MAC_FILE_CHMOD, KAGAMI_MAC_FILE_CHOWN,  KAGAMI_MAC_FILE_CHGRP,
};

const u8 kagami_pnnn2mac[KAGAMI_MAX_MKDEV_OPERATION] = { KAGAMI_MAC_FILE_MKBLOCK, KAGAMI_MAC_FILE_MKCHAR };

} // extern "C"

namespace {

/* The radix a number of each path-number operation is logged in. */
const u8 pn_radix[KAGAMI_MAX_PATH_NUMBER_OPERATION] = {
	KAGAMI_VALUE_TYPE_OCTAL,       KAGAMI_VALUE_TYPE_OCTAL, KAGAMI_VALUE_TYPE_OCTAL,   KAGAMI_VALUE_TYPE_OCTAL,
	KAGAMI_VALUE_TYPE_HEXADECIMAL, KAGAMI_VALUE_TYPE_OCTAL, KAGAMI_VALUE_TYPE_DECIMAL, KAGAMI_VALUE_TYPE_DECIMAL,
};

// Gives a directory's name its closing slash, so that it compares equal to policy names written
// that way. A name that has one already stays unchanged. The path info is computed anew because
// the string has grown.
void add_slash(struct kagami_path_info *buf)
{
	if (buf->is_dir)
		return;
	/* The encoded names carry spare room for this. */
	strcat((char *)buf->name, "/");
	kagami_fill_path_info(buf);
}

// On success the caller owns buf->name and must kfree it. On failure the name is null, so freeing
// it does no harm.
bool get_realpath(struct kagami_path_info *buf, const struct path *path)
{
	buf->name = kagami_realpath_from_path(path);
	if (buf->name) {
		kagami_fill_path_info(buf);
		return true;
	}
	return false;
}

bool check_path_acl(struct kagami_request_info *r, const struct kagami_acl_info *ptr)
{
	const struct kagami_path_acl *acl = container_of(ptr, struct kagami_path_acl, head);

	if (acl->perm & (1 << r->param.path.operation)) {
		// Keeps the policy name that matched, not just the fact, because the exec path builds the
		// new domain's name from it.
		r->param.path.matched_path = kagami_compare_name_union(r->param.path.filename, &acl->name);
		return r->param.path.matched_path != nullptr;
	}
	return false;
}

bool check_path_number_acl(struct kagami_request_info *r, const struct kagami_acl_info *ptr)
{
	const struct kagami_path_number_acl *acl = container_of(ptr, struct kagami_path_number_acl, head);

	// The mask is tested first, so names and numbers are compared only for entries that cover this
	// operation.
	return (acl->perm & (1 << r->param.path_number.operation)) &&
	       kagami_compare_number_union(r->param.path_number.number, &acl->number) &&
	       kagami_compare_name_union(r->param.path_number.filename, &acl->name);
}

bool check_path2_acl(struct kagami_request_info *r, const struct kagami_acl_info *ptr)
{
	const struct kagami_path2_acl *acl = container_of(ptr, struct kagami_path2_acl, head);

	return (acl->perm & (1 << r->param.path2.operation)) &&
	       kagami_compare_name_union(r->param.path2.filename1, &acl->name1) &&
	       kagami_compare_name_union(r->param.path2.filename2, &acl->name2);
}

bool check_mkdev_acl(struct kagami_request_info *r, const struct kagami_acl_info *ptr)
{
	const struct kagami_mkdev_acl *acl = container_of(ptr, struct kagami_mkdev_acl, head);

	return (acl->perm & (1 << r->param.mkdev.operation)) &&
	       kagami_compare_number_union(r->param.mkdev.mode, &acl->mode) &&
	       kagami_compare_number_union(r->param.mkdev.major, &acl->major) &&
	       kagami_compare_number_union(r->param.mkdev.minor, &acl->minor) &&
	       kagami_compare_name_union(r->param.mkdev.filename, &acl->name);
}

// The mask is not compared. Two lines for the same name with different operations count as one
// entry, and merge_perm combines their bits.
bool same_path_acl(const struct kagami_acl_info *a, const struct kagami_acl_info *b)
{
	return kagami_same_name_union(&container_of(a, struct kagami_path_acl, head)->name,
				      &container_of(b, struct kagami_path_acl, head)->name);
}

bool same_path2_acl(const struct kagami_acl_info *a, const struct kagami_acl_info *b)
{
	const struct kagami_path2_acl *p1 = container_of(a, struct kagami_path2_acl, head);
	const struct kagami_path2_acl *p2 = container_of(b, struct kagami_path2_acl, head);

	return kagami_same_name_union(&p1->name1, &p2->name1) && kagami_same_name_union(&p1->name2, &p2->name2);
}

bool same_path_number_acl(const struct kagami_acl_info *a, const struct kagami_acl_info *b)
{
	const struct kagami_path_number_acl *p1 = container_of(a, struct kagami_path_number_acl, head);
	const struct kagami_path_number_acl *p2 = container_of(b, struct kagami_path_number_acl, head);

	return kagami_same_name_union(&p1->name, &p2->name) && kagami_same_number_union(&p1->number, &p2->number);
}

bool same_mkdev_acl(const struct kagami_acl_info *a, const struct kagami_acl_info *b)
{
	const struct kagami_mkdev_acl *p1 = container_of(a, struct kagami_mkdev_acl, head);
	const struct kagami_mkdev_acl *p2 = container_of(b, struct kagami_mkdev_acl, head);

	return kagami_same_name_union(&p1->name, &p2->name) && kagami_same_number_union(&p1->mode, &p2->mode) &&
	       kagami_same_number_union(&p1->major, &p2->major) && kagami_same_number_union(&p1->minor, &p2->minor);
}

/* Adding ORs the line's bits into the entry, deleting clears them; an entry with none left is deleted. */
template <typename Acl, typename Perm>
bool merge_perm(struct kagami_acl_info *a, struct kagami_acl_info *b, const bool is_delete)
{
	// Returns true when no bit is left, which tells the caller that the entry is deleted. Example:
	// the entry holds read and write, 6. Deleting write, 4, leaves 2 and returns false; deleting
	// read, 2, then leaves 0 and returns true.
	Perm *const perm = &container_of(a, Acl, head)->perm;
	Perm p = *perm;
	const Perm b_perm = container_of(b, Acl, head)->perm;

	if (is_delete)
		p &= ~b_perm;
	else
		p |= b_perm;
	*perm = p;
	return !p;
}

int update_path_acl(const u16 perm, struct kagami_acl_param *param)
{
	struct kagami_path_acl e = {};
	int error;

	e.head.type = KAGAMI_TYPE_PATH_ACL;
	e.perm = perm;
	if (!kagami_parse_name_union(param, &e.name))
		error = -EINVAL;
	else
		error = kagami_update_domain(&e.head, sizeof(e), param, same_path_acl,
					     merge_perm<struct kagami_path_acl, u16>);
	// Drops the references in the temporary entry on both paths. After a failed parse the union
	// holds whatever was set so far, or the zeros from its initialiser.
	kagami_put_name_union(&e.name);
	return error;
}

int update_path2_acl(const u8 perm, struct kagami_acl_param *param)
{
	struct kagami_path2_acl e = {};
	int error;

	e.head.type = KAGAMI_TYPE_PATH2_ACL;
	e.perm = perm;
	// The second operand is not parsed if the first fails. Its union is then still zeroed, which
	// is why both can be released below in either case.
	if (!kagami_parse_name_union(param, &e.name1) || !kagami_parse_name_union(param, &e.name2))
		error = -EINVAL;
	else
		error = kagami_update_domain(&e.head, sizeof(e), param, same_path2_acl,
					     merge_perm<struct kagami_path2_acl, u8>);
	kagami_put_name_union(&e.name1);
	kagami_put_name_union(&e.name2);
	return error;
}

int update_path_number_acl(const u8 perm, struct kagami_acl_param *param)
{
	struct kagami_path_number_acl e = {};
	int error;

	e.head.type = KAGAMI_TYPE_PATH_NUMBER_ACL;
	e.perm = perm;
	if (!kagami_parse_name_union(param, &e.name) || !kagami_parse_number_union(param, &e.number))
		error = -EINVAL;
	else
		error = kagami_update_domain(&e.head, sizeof(e), param, same_path_number_acl,
					     merge_perm<struct kagami_path_number_acl, u8>);
	kagami_put_name_union(&e.name);
	kagami_put_number_union(&e.number);
	return error;
}

int update_mkdev_acl(const u8 perm, struct kagami_acl_param *param)
{
	struct kagami_mkdev_acl e = {};
	int error;

	e.head.type = KAGAMI_TYPE_MKDEV_ACL;
	e.perm = perm;
	// The operands are read in the order name, mode, major, minor, which is also the order
	// print_entry writes them in. Changing one side alone would break reading back a saved policy.
	if (!kagami_parse_name_union(param, &e.name) || !kagami_parse_number_union(param, &e.mode) ||
	    !kagami_parse_number_union(param, &e.major) || !kagami_parse_number_union(param, &e.minor))
		error = -EINVAL;
	else
		error = kagami_update_domain(&e.head, sizeof(e), param, same_mkdev_acl,
					     merge_perm<struct kagami_mkdev_acl, u8>);
	kagami_put_name_union(&e.name);
	kagami_put_number_union(&e.mode);
	kagami_put_number_union(&e.major);
	kagami_put_number_union(&e.minor);
	return error;
}

/* Runs a check's ACL search and supervisor until the supervisor stops answering "retry". */
template <typename Audit>
int check_loop(struct kagami_request_info *r, bool (*check)(struct kagami_request_info *, const struct kagami_acl_info *),
	       Audit audit)
{
	int error;

	do {
		// The search is repeated on each round because the policy may have changed while the
		// supervisor was asking, and the audit needs the fresh result in r.
		kagami_check_acl(r, check);
		error = audit();
	} while (error == 1);
	return error;
}

} // namespace

extern "C" {

// Returns the name from the policy, not the requested one, or null if nothing matches.
// check_path_acl depends on this for its matched_path.
const struct kagami_path_info *kagami_compare_name_union(const struct kagami_path_info *name,
							 const struct kagami_name_union *ptr)
{
	if (ptr->group)
		return kagami_path_matches_group(name, ptr->group);
	if (kagami_path_matches_pattern(name, ptr->filename))
		return ptr->filename;
	return nullptr;
}

bool kagami_compare_number_union(const unsigned long value, const struct kagami_number_union *ptr)
{
	if (ptr->group)
		return kagami_number_matches_group(value, value, ptr->group);
	// Both ends belong to the range: with 0600 to 0644, the value 0640 matches and so does 0644
	// itself.
	return value >= ptr->values[0] && value <= ptr->values[1];
}

// Needs r set up with a domain and profile. The mode is looked up again for this operation and
// stays in r, where kagami_check_open_permission reads it after the call.
int kagami_path_permission(struct kagami_request_info *r, u8 operation, const struct kagami_path_info *filename)
{
	r->type = kagami_p2mac[operation];
	r->mode = kagami_get_mode(r->domain->ns, r->profile, r->type);
	if (r->mode == KAGAMI_CONFIG_DISABLED)
		return 0;
	r->param_type = KAGAMI_TYPE_PATH_ACL;
	r->param.path.filename = filename;
	r->param.path.operation = operation;
	return check_loop(r, check_path_acl, [&] {
		return kagami_supervisor(r, "file %s %s\n", kagami_path_keyword[operation], filename->name);
	});
}

// Unlike the other checks, this one does not loop on a retry but returns the 1 to
// kagami_find_next_domain, which first looks for an aggregator again. The ACL is searched even in
// disabled mode, because the matched name and the transition target are needed to choose the
// domain.
int kagami_execute_permission(struct kagami_request_info *r, const struct kagami_path_info *filename)
{
	r->type = KAGAMI_MAC_FILE_EXECUTE;
	r->mode = kagami_get_mode(r->domain->ns, r->profile, r->type);
	r->param_type = KAGAMI_TYPE_PATH_ACL;
	r->param.path.filename = filename;
	r->param.path.operation = KAGAMI_TYPE_EXECUTE;
	kagami_check_acl(r, check_path_acl);
	/* An entry whose name matched but whose condition did not leaves its name behind: no entry matched. */
	if (!r->granted)
		r->param.path.matched_path = nullptr;
	r->ee->transition = r->matched_acl && r->matched_acl->cond ? r->matched_acl->cond->transit : nullptr;
	if (r->mode == KAGAMI_CONFIG_DISABLED)
		return 0;
	return kagami_supervisor(r, "file %s %s\n", "execute", filename->name);
}

int kagami_check_open_permission(struct kagami_domain_info *domain, const struct path *path, const int flag)
{
	// Indexed by the low two bits of the open flags, with 4 for read and 2 for write: O_RDONLY, 0,
	// gives 4; O_WRONLY, 1, gives 2; O_RDWR, 2, gives 6, and so does 3.
	static const u8 acc_modes[4] = { 4, 2, 6, 6 };
	const u8 acc_mode = acc_modes[flag & 3];
	int error = 0;
	struct kagami_path_info buf;
	struct kagami_request_info r;
	struct kagami_obj_info obj = {};
	int idx;

	obj.path1 = *path;
	buf.name = nullptr;
	idx = kagami_read_lock();
	r.mode = KAGAMI_CONFIG_DISABLED;
	if (acc_mode && kagami_init_request_info(&r, domain, KAGAMI_MAC_FILE_OPEN) != KAGAMI_CONFIG_DISABLED) {
		if (!get_realpath(&buf, path)) {
			error = -ENOMEM;
			goto out;
		}
		r.obj = &obj;
		if (acc_mode & 4)
			error = kagami_path_permission(&r, KAGAMI_TYPE_READ, &buf);
		// Runs only if the read check passed. An append open asks for append in place of write, so
		// O_RDWR with O_APPEND needs read and append, but not write.
		if (!error && (acc_mode & 2))
			error = kagami_path_permission(&r, (flag & O_APPEND) ? KAGAMI_TYPE_APPEND : KAGAMI_TYPE_WRITE,
						       &buf);
	}
out:
	kfree(buf.name);
	kagami_read_unlock(idx);
	// Outside enforcing mode the checks still run, and with them the supervisor, but their result
	// does not block the open.
	if (r.mode != KAGAMI_CONFIG_ENFORCING)
		error = 0;
	return error;
}

int kagami_path_perm(const u8 operation, const struct path *path, const char *target)
{
	struct kagami_request_info r;
	struct kagami_obj_info obj = {};
	struct kagami_path_info buf;
	struct kagami_path_info symlink_target;
	bool is_enforce;
	int error;
	int idx;

	obj.path1 = *path;
	if (kagami_init_request_info(&r, nullptr, kagami_p2mac[operation]) == KAGAMI_CONFIG_DISABLED)
		return 0;
	// Taken before kagami_path_permission looks the mode up again, and it also covers failures
	// before that call, such as running out of memory.
	is_enforce = (r.mode == KAGAMI_CONFIG_ENFORCING);
	error = -ENOMEM;
	buf.name = nullptr;
	symlink_target.name = nullptr;
	idx = kagami_read_lock();
	if (!get_realpath(&buf, path))
		goto out;
	r.obj = &obj;
	switch (operation) {
	case KAGAMI_TYPE_RMDIR:
	case KAGAMI_TYPE_CHROOT:
		add_slash(&buf);
		break;
	case KAGAMI_TYPE_SYMLINK:
		// The target is the text given by the caller, not a resolved path. It travels along in
		// obj, while the ACL names and the log line concern the path of the link itself.
		symlink_target.name = kagami_encode(target);
		if (!symlink_target.name)
			goto out;
		kagami_fill_path_info(&symlink_target);
		obj.symlink_target = &symlink_target;
		break;
	}
	error = kagami_path_permission(&r, operation, &buf);
out:
	kfree(buf.name);
	kfree(symlink_target.name);
	kagami_read_unlock(idx);
	return is_enforce ? error : 0;
}

int kagami_path_number_perm(const u8 type, const struct path *path, unsigned long number)
{
	struct kagami_request_info r;
	struct kagami_obj_info obj = {};
	struct kagami_path_info buf;
	int error = -ENOMEM;
	int idx;

	obj.path1 = *path;
	// A path without a dentry has no name to check and is allowed, like a disabled category.
	if (kagami_init_request_info(&r, nullptr, kagami_pn2mac[type]) == KAGAMI_CONFIG_DISABLED || !path->dentry)
		return 0;
	idx = kagami_read_lock();
	if (!get_realpath(&buf, path))
		goto out;
	r.obj = &obj;
	if (type == KAGAMI_TYPE_MKDIR)
		add_slash(&buf);
	r.param_type = KAGAMI_TYPE_PATH_NUMBER_ACL;
	r.param.path_number.operation = type;
	r.param.path_number.filename = &buf;
	r.param.path_number.number = number;
	error = check_loop(&r, check_path_number_acl, [&] {
		// The number is formatted inside the audit, in the radix fitting the operation: a chmod
		// mode in octal, an ioctl command in hexadecimal, an owner in decimal.
		char buffer[64];

		kagami_print_ulong(buffer, sizeof(buffer), number, pn_radix[type]);
		return kagami_supervisor(&r, "file %s %s %s\n", kagami_mac_keywords[kagami_pn2mac[type]], buf.name,
					 buffer);
	});
	kfree(buf.name);
out:
	kagami_read_unlock(idx);
	if (r.mode != KAGAMI_CONFIG_ENFORCING)
		error = 0;
	return error;
}

int kagami_mkdev_perm(const u8 operation, const struct path *path, const unsigned int mode, unsigned int dev)
{
	struct kagami_request_info r;
	struct kagami_obj_info obj = {};
	struct kagami_path_info buf;
	int error = -ENOMEM;
	int idx;

	obj.path1 = *path;
	if (kagami_init_request_info(&r, nullptr, kagami_pnnn2mac[operation]) == KAGAMI_CONFIG_DISABLED)
		return 0;
	idx = kagami_read_lock();
	if (get_realpath(&buf, path)) {
		// The major number sits in bits 8 to 19, and the minor is split around it, with its low 8
		// bits at the bottom and the rest from bit 20 up. For 0x100801 the major is 8 and the
		// minor is 1 | 0x100, or 257.
		const unsigned int major = (dev & 0xfff00) >> 8;
		const unsigned int minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);

		r.obj = &obj;
		r.param_type = KAGAMI_TYPE_MKDEV_ACL;
		r.param.mkdev.filename = &buf;
		r.param.mkdev.operation = operation;
		r.param.mkdev.mode = mode;
		r.param.mkdev.major = major;
		r.param.mkdev.minor = minor;
		error = check_loop(&r, check_mkdev_acl, [&] {
			return kagami_supervisor(&r, "file %s %s 0%o %u %u\n",
						 kagami_mac_keywords[kagami_pnnn2mac[operation]], buf.name, mode & 07777,
						 major, minor);
		});
		kfree(buf.name);
	}
	kagami_read_unlock(idx);
	if (r.mode != KAGAMI_CONFIG_ENFORCING)
		error = 0;
	return error;
}

int kagami_path2_perm(const u8 operation, const struct path *path1, const struct path *path2)
{
	int error = -ENOMEM;
	struct kagami_path_info buf1;
	struct kagami_path_info buf2;
	struct kagami_request_info r;
	struct kagami_obj_info obj = {};
	int idx;

	obj.path1 = *path1;
	obj.path2 = *path2;
	if (kagami_init_request_info(&r, nullptr, kagami_pp2mac[operation]) == KAGAMI_CONFIG_DISABLED)
		return 0;
	// Both start as null because a failure on the first path skips the second lookup, yet both
	// names are freed at out.
	buf1.name = nullptr;
	buf2.name = nullptr;
	idx = kagami_read_lock();
	if (!get_realpath(&buf1, path1) || !get_realpath(&buf2, path2))
		goto out;
	switch (operation) {
	case KAGAMI_TYPE_RENAME:
	case KAGAMI_TYPE_LINK:
		// Only the first path is tested. When a directory is renamed, its new name stands for a
		// directory too, even if nothing exists there yet, so both names get the slash.
		if (!d_is_dir(path1->dentry))
			break;
		[[fallthrough]];
	case KAGAMI_TYPE_PIVOT_ROOT:
		add_slash(&buf1);
		add_slash(&buf2);
		break;
	}
	r.obj = &obj;
	r.param_type = KAGAMI_TYPE_PATH2_ACL;
	r.param.path2.operation = operation;
	r.param.path2.filename1 = &buf1;
	r.param.path2.filename2 = &buf2;
	error = check_loop(&r, check_path2_acl, [&] {
		return kagami_supervisor(&r, "file %s %s %s\n", kagami_mac_keywords[kagami_pp2mac[operation]], buf1.name,
					 buf2.name);
	});
out:
	kfree(buf1.name);
	kfree(buf2.name);
	kagami_read_unlock(idx);
	if (r.mode != KAGAMI_CONFIG_ENFORCING)
		error = 0;
	return error;
}

int kagami_write_file(struct kagami_acl_param *param)
{
	u16 perm = 0;
	u8 type;
	const char *operation = kagami_read_token(param);

	// Several operations may share one line: "read/write" sets bits 1 and 2, so perm becomes 6.
	// The families are tried in turn, and the first in which a name matches takes the whole line.
	for (type = 0; type < KAGAMI_MAX_PATH_OPERATION; type++)
		if (kagami_permstr(operation, kagami_path_keyword[type]))
			perm |= 1 << type;
	if (perm)
		return update_path_acl(perm, param);
	for (type = 0; type < KAGAMI_MAX_PATH2_OPERATION; type++)
		if (kagami_permstr(operation, kagami_mac_keywords[kagami_pp2mac[type]]))
			perm |= 1 << type;
	if (perm)
		return update_path2_acl(perm, param);
	for (type = 0; type < KAGAMI_MAX_PATH_NUMBER_OPERATION; type++)
		if (kagami_permstr(operation, kagami_mac_keywords[kagami_pn2mac[type]]))
			perm |= 1 << type;
	if (perm)
		return update_path_number_acl(perm, param);
	for (type = 0; type < KAGAMI_MAX_MKDEV_OPERATION; type++)
		if (kagami_permstr(operation, kagami_mac_keywords[kagami_pnnn2mac[type]]))
			perm |= 1 << type;
	if (perm)
		return update_mkdev_acl(perm, param);
	// Mount comes last and has no bit here; its operands are left to kagami_update_mount_acl. An
	// operation that no family knows ends in -EINVAL.
	if (kagami_permstr(operation, "mount"))
		return kagami_update_mount_acl(param);
	return -EINVAL;
}

} // extern "C"
