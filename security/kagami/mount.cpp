/*
 * Mount entries ("file mount" lines and the check on every mount request)
 * and environment entries ("misc env" lines, checked at exec for each
 * variable name the new program receives).
 */
#include "common.h"

#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

/* Propagation changes, as the mount call passes them. */
constexpr unsigned long MS_UNBINDABLE = 0x20000;
constexpr unsigned long MS_PRIVATE = 0x40000;
constexpr unsigned long MS_SLAVE = 0x80000;
constexpr unsigned long MS_SHARED = 0x100000;

// These strings double as identities: mount_acl compares their addresses, not their text. A caller
// that passes its own "--bind" as a file system type is therefore not taken for a bind mount.
const char *const mount_kind[] = {
	"--bind", "--move", "--remount", "--make-unbindable", "--make-private", "--make-slave", "--make-shared",
};

// Tells whether one entry covers the request. The device counts when need_dev is nonzero, which
// both -1 and 1 are.
bool check_mount_acl(struct kagami_request_info *r, const struct kagami_acl_info *ptr)
{
	const struct kagami_mount_acl *acl = container_of(ptr, struct kagami_mount_acl, head);

	return kagami_compare_number_union(r->param.mount.flags, &acl->flags) &&
	       kagami_compare_name_union(r->param.mount.type, &acl->fs_type) &&
	       kagami_compare_name_union(r->param.mount.dir, &acl->dir_name) &&
	       (!r->param.mount.need_dev || kagami_compare_name_union(r->param.mount.dev, &acl->dev_name));
}

// All four fields make up the identity of an entry, so there are no permission bits to merge and
// the update passes no merge function.
bool same_mount_acl(const struct kagami_acl_info *a, const struct kagami_acl_info *b)
{
	const struct kagami_mount_acl *p1 = container_of(a, struct kagami_mount_acl, head);
	const struct kagami_mount_acl *p2 = container_of(b, struct kagami_mount_acl, head);

	return kagami_same_name_union(&p1->dev_name, &p2->dev_name) &&
	       kagami_same_name_union(&p1->dir_name, &p2->dir_name) &&
	       kagami_same_name_union(&p1->fs_type, &p2->fs_type) && kagami_same_number_union(&p1->flags, &p2->flags);
}

// The name in the entry is a pattern, so one line can cover several variables.
bool check_env_acl(struct kagami_request_info *r, const struct kagami_acl_info *ptr)
{
	return kagami_path_matches_pattern(r->param.environ.name, container_of(ptr, struct kagami_env_acl, head)->env);
}

bool same_env_acl(const struct kagami_acl_info *a, const struct kagami_acl_info *b)
{
	return container_of(a, struct kagami_env_acl, head)->env == container_of(b, struct kagami_env_acl, head)->env;
}

// Turns the request into comparable names, then checks it against the entries. Whatever it
// acquires is released at out, which each failure passes through; the pointers start as null so
// that a partial run can be cleaned up.
int mount_acl(struct kagami_request_info *r, const char *dev_name, const struct path *dir, const char *type,
	      unsigned long flags)
{
	struct kagami_obj_info obj = {};
	struct path path = {};
	struct file_system_type *fstype = nullptr;
	const char *requested_type = nullptr;
	const char *requested_dir_name = nullptr;
	const char *requested_dev_name = nullptr;
	struct kagami_path_info rtype;
	struct kagami_path_info rdev;
	struct kagami_path_info rdir;
	int need_dev = 0;
	int error = -ENOMEM;

	r->obj = &obj;
	// Encoded first, since the type comes from the caller and ends up in a policy line, where
	// fields are separated by spaces.
	requested_type = kagami_encode(type);
	if (!requested_type)
		goto out;
	rtype.name = requested_type;
	kagami_fill_path_info(&rtype);
	// Borrowed from the caller, so it gets no path_put at the end, unlike path1.
	obj.path2 = *dir;
	requested_dir_name = kagami_realpath_from_path(dir);
	if (!requested_dir_name) {
		error = -ENOMEM;
		goto out;
	}
	rdir.name = requested_dir_name;
	kagami_fill_path_info(&rdir);
	if (type == mount_kind[2] || type == mount_kind[3] || type == mount_kind[4] || type == mount_kind[5] ||
	    type == mount_kind[6]) {
		/* the device is not compared */
	} else if (type == mount_kind[0] || type == mount_kind[1]) {
		// Bind and move take an existing path as source, which must resolve although no file
		// system type is looked up.
		need_dev = -1;
	} else {
		// Takes a reference on the file system type, returned by put_filesystem below.
		fstype = get_fs_type(type);
		if (!fstype) {
			error = -ENODEV;
			goto out;
		}
		if (fstype->fs_flags & FS_REQUIRES_DEV)
			need_dev = 1;
	}
	// A needed device is resolved, so the policy sees its real path and not a symbolic link to it.
	// Otherwise the text is used as given.
	if (need_dev) {
		if (!dev_name || kern_path(dev_name, LK_FOLLOW, &path)) {
			error = -ENOENT;
			goto out;
		}
		// From here on the path reference is owned by obj; the cleanup recognizes it by a non-null
		// dentry.
		obj.path1 = path;
		requested_dev_name = kagami_realpath_from_path(&path);
		if (!requested_dev_name) {
			error = -ENOENT;
			goto out;
		}
	} else {
		// Placeholder text keeps the logged line at four fields when there is no device.
		requested_dev_name = kagami_encode(dev_name ? dev_name : "<NULL>");
		if (!requested_dev_name) {
			error = -ENOMEM;
			goto out;
		}
	}
	rdev.name = requested_dev_name;
	kagami_fill_path_info(&rdev);
	r->param_type = KAGAMI_TYPE_MOUNT_ACL;
	r->param.mount.need_dev = need_dev;
	r->param.mount.dev = &rdev;
	r->param.mount.dir = &rdir;
	r->param.mount.type = &rtype;
	r->param.mount.flags = flags;
	// A result of 1 asks for another round, so the entries are searched again and may now include
	// a new one.
	do {
		kagami_check_acl(r, check_mount_acl);
		error = kagami_supervisor(r, "file mount %s %s %s 0x%lX\n", rdev.name, rdir.name, rtype.name, flags);
	} while (error == 1);
out:
	kfree(requested_dev_name);
	kfree(requested_dir_name);
	if (fstype)
		put_filesystem(fstype);
	kfree(requested_type);
	if (obj.path1.dentry)
		path_put(&obj.path1);
	return error;
}

} // namespace

extern "C" {

// Reduces the mount flags to one operation and the remaining bits, then checks them. For a
// recursive bind, 0x5000, the type becomes "--bind" and the flags 0x4000.
int kagami_mount_permission(const char *dev_name, const struct path *path, const char *type, unsigned long flags,
			    void *data_page)
{
	struct kagami_request_info r;
	int error;
	int idx;

	// Comes first, so a disabled profile skips the flag tests below as well.
	if (kagami_init_request_info(&r, nullptr, KAGAMI_MAC_FILE_MOUNT) == KAGAMI_CONFIG_DISABLED)
		return 0;
	// Must precede the flag tests: the old magic 0xC0ED0000 contains the bits of MS_PRIVATE and
	// MS_SLAVE, and would otherwise be refused as a conflicting propagation change.
	if ((flags & MS_MGC_MSK) == MS_MGC_VAL)
		flags &= ~MS_MGC_MSK;
	// The order decides when several bits are set. Remount with bind, 0x1020, is a remount whose
	// remaining flags, 0x1000, still show the bind bit to the policy.
	if (flags & MS_REMOUNT) {
		type = mount_kind[2];
		flags &= ~MS_REMOUNT;
	} else if (flags & MS_BIND) {
		type = mount_kind[0];
		flags &= ~MS_BIND;
	} else if (flags & MS_SHARED) {
		// Propagation types exclude one another, so a second one is refused before any policy
		// check.
		if (flags & (MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE))
			return -EINVAL;
		type = mount_kind[6];
		flags &= ~MS_SHARED;
	} else if (flags & MS_PRIVATE) {
		if (flags & (MS_SHARED | MS_SLAVE | MS_UNBINDABLE))
			return -EINVAL;
		type = mount_kind[4];
		flags &= ~MS_PRIVATE;
	} else if (flags & MS_SLAVE) {
		if (flags & (MS_SHARED | MS_PRIVATE | MS_UNBINDABLE))
			return -EINVAL;
		type = mount_kind[5];
		flags &= ~MS_SLAVE;
	} else if (flags & MS_UNBINDABLE) {
		if (flags & (MS_SHARED | MS_PRIVATE | MS_SLAVE))
			return -EINVAL;
		type = mount_kind[3];
		flags &= ~MS_UNBINDABLE;
	} else if (flags & MS_MOVE) {
		type = mount_kind[1];
		flags &= ~MS_MOVE;
	}
	// A null type cannot be encoded or looked up; this text goes through get_fs_type like any
	// other name.
	if (!type)
		type = "<NULL>";
	// Held across the whole check, since the entries are walked inside it.
	idx = kagami_read_lock();
	error = mount_acl(&r, dev_name, path, type, flags);
	kagami_read_unlock(idx);
	return error;
}

// Parses device, directory, type and flags in that order and stops at the first bad one. Fields
// not reached are still zero, so the puts at the end are harmless for them.
int kagami_update_mount_acl(struct kagami_acl_param *param)
{
	struct kagami_mount_acl e = {};
	int error;

	e.head.type = KAGAMI_TYPE_MOUNT_ACL;
	if (!kagami_parse_name_union(param, &e.dev_name) || !kagami_parse_name_union(param, &e.dir_name) ||
	    !kagami_parse_name_union(param, &e.fs_type) || !kagami_parse_number_union(param, &e.flags))
		error = -EINVAL;
	else
		error = kagami_update_domain(&e.head, sizeof(e), param, same_mount_acl, nullptr);
	kagami_put_name_union(&e.dev_name);
	kagami_put_name_union(&e.dir_name);
	kagami_put_name_union(&e.fs_type);
	kagami_put_number_union(&e.flags);
	return error;
}

// Checks one variable name, without its value. The caller must have initialized r; this sets just
// the parameters.
int kagami_env_perm(struct kagami_request_info *r, const char *env)
{
	struct kagami_path_info environ;
	int error;

	// A missing or empty name has nothing to match and passes.
	if (!env || !*env)
		return 0;
	environ.name = env;
	kagami_fill_path_info(&environ);
	r->param_type = KAGAMI_TYPE_ENV_ACL;
	r->param.environ.name = &environ;
	do {
		kagami_check_acl(r, check_env_acl);
		error = kagami_supervisor(r, "misc env %s\n", env);
	} while (error == 1);
	return error;
}

int kagami_write_misc(struct kagami_acl_param *param)
{
	struct kagami_env_acl e = {};
	const char *data;
	int error;

	if (!kagami_str_starts(&param->data, "env "))
		return -EINVAL;
	data = kagami_read_token(param);
	// Refuses an assignment: "env PATH" is accepted, "env PATH=/bin" is not, because the check at
	// exec sees names alone.
	if (!kagami_correct_word(data) || strchr(data, '='))
		return -EINVAL;
	e.head.type = KAGAMI_TYPE_ENV_ACL;
	e.env = kagami_get_name(data);
	if (!e.env)
		return -ENOMEM;
	// No merge function, as an entry either exists or does not.
	error = kagami_update_domain(&e.head, sizeof(e), param, same_env_acl, nullptr);
	kagami_put_name(e.env);
	return error;
}

} // extern "C"
