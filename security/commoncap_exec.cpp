/*
 * The capability rules at program execution: the new capability sets from
 * the caller's, the file's "security.capability" attribute and set-user-ID
 * root, and whether the new program must run in secure mode.
 */
#include <varno/audit.h>
#include <varno/binfmts.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/mount.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/string.h>
#include <varno/user_namespace.h>
#include <varno/xattr.h>

namespace {

constexpr u32 VFS_CAP_REVISION_MASK = 0xFF000000;
constexpr u32 VFS_CAP_FLAGS_EFFECTIVE = 0x000001;
constexpr u32 VFS_CAP_REVISION_1 = 0x01000000;
constexpr u32 VFS_CAP_REVISION_2 = 0x02000000;
constexpr size_t XATTR_CAPS_SZ_1 = 12;
constexpr size_t XATTR_CAPS_SZ_2 = sizeof(struct vfs_cap_data);
static_assert(XATTR_CAPS_SZ_2 == 20 && XATTR_CAPS_SZ_1 == offsetof(struct vfs_cap_data, data[1]));

/* Ambient capabilities must stay permitted and inheritable. */
bool ambient_invariant_ok(const struct cred *cred)
{
	return cap_issubset(cred->cap_ambient, cap_intersect(cred->cap_permitted, cred->cap_inheritable));
}

u32 le32_at(const u8 *p)
{
	return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
}

/* The permitted set from the file's sets; -EPERM when an effective program would miss some. */
int bprm_caps_from_vfs_caps(const struct cpu_vfs_cap_data *caps, struct cred *new_cred, bool *effective,
			    bool *has_cap)
{
	bool missing = false;

	*effective = (caps->magic_etc & VFS_CAP_FLAGS_EFFECTIVE) != 0;
	*has_cap = (caps->magic_etc & VFS_CAP_REVISION_MASK) != 0;

	for (int i = 0; i < _KERNEL_CAPABILITY_U32S; i++) {
		u32 permitted = caps->permitted.cap[i];
		u32 inheritable = caps->inheritable.cap[i];

		new_cred->cap_permitted.cap[i] = (new_cred->cap_bset.cap[i] & permitted) |
						 (new_cred->cap_inheritable.cap[i] & inheritable);
		if (permitted & ~new_cred->cap_permitted.cap[i])
			missing = true;
	}
	/* A program marked effective that cannot get all its capabilities must not run half-privileged. */
	return (missing && *effective) ? -EPERM : 0;
}

/* The file's capabilities into the new credentials (nothing when the file has none). */
int get_file_caps(struct varno_binprm *bprm, bool *effective, bool *has_cap)
{
	struct cpu_vfs_cap_data vcaps;

	bprm->cred->cap_permitted = CAP_EMPTY_SET;
	bprm->cap_effective = false;

	if (!file_caps_enabled)
		return 0;
	if (!mnt_may_suid(bprm->file->f_path.mnt))
		return 0;
	/* A file of a namespace the caller is not in (or below) confers nothing. */
	if (!current_in_userns(bprm->file->f_path.mnt->mnt_sb->s_user_ns))
		return 0;

	int rc = get_vfs_caps_from_disk(bprm->file->f_path.dentry, &vcaps);
	if (rc == -ENODATA)
		return 0;
	if (rc == -EINVAL)
		pr_notice("%s: get_vfs_caps_from_disk returned %d for %s\n", "get_file_caps", rc,
			  bprm->filename);
	if (!rc)
		rc = bprm_caps_from_vfs_caps(&vcaps, bprm->cred, effective, has_cap);
	if (rc)
		bprm->cred->cap_permitted = CAP_EMPTY_SET;
	return rc;
}

} // namespace

extern "C" {

int get_vfs_caps_from_disk(const struct dentry *dentry, struct cpu_vfs_cap_data *cpu_caps)
{
	struct inode *inode = d_backing_inode(dentry);
	struct vfs_cap_data stored;
	const u8 *raw = reinterpret_cast<const u8 *>(&stored);

	memset(cpu_caps, 0, sizeof(*cpu_caps));
	if (!inode)
		return -ENODATA;

	ssize_t size = __vfs_getxattr(const_cast<struct dentry *>(dentry), inode, XATTR_NAME_CAPS, &stored,
				      sizeof(stored));
	if (size == -ENODATA || size == -EOPNOTSUPP)
		return -ENODATA;
	if (size < 0)
		return (int)size;
	if ((size_t)size < sizeof(u32))
		return -EINVAL;

	cpu_caps->magic_etc = le32_at(raw + offsetof(struct vfs_cap_data, magic_etc));
	unsigned int words;
	switch (cpu_caps->magic_etc & VFS_CAP_REVISION_MASK) {
	case VFS_CAP_REVISION_1:
		if ((size_t)size != XATTR_CAPS_SZ_1)
			return -EINVAL;
		words = 1;
		break;
	case VFS_CAP_REVISION_2:
		if ((size_t)size != XATTR_CAPS_SZ_2)
			return -EINVAL;
		words = 2;
		break;
	default:
		return -EINVAL;
	}

	/* Words: permitted then inheritable, per capability word. */
	for (unsigned int i = 0; i < words; i++) {
		cpu_caps->permitted.cap[i] = le32_at(reinterpret_cast<const u8 *>(&stored.data[i].permitted));
		cpu_caps->inheritable.cap[i] = le32_at(reinterpret_cast<const u8 *>(&stored.data[i].inheritable));
	}
	cpu_caps->permitted.cap[1] &= CAP_LAST_U32_VALID_MASK;
	cpu_caps->inheritable.cap[1] &= CAP_LAST_U32_VALID_MASK;
	return 0;
}

int cap_bprm_set_creds(struct varno_binprm *bprm)
{
	const struct cred *old = current_cred();
	struct cred *new_cred = bprm->cred;
	bool effective = false, has_cap = false, is_setid;
	int ret;

	if (WARN_ON(!ambient_invariant_ok(old)))
		return -EPERM;

	ret = get_file_caps(bprm, &effective, &has_cap);
	if (ret < 0)
		return ret;

	kuid_t root_uid = make_kuid(new_cred->user_ns, 0);

	if (!(current->cred->securebits & SECBIT_NOROOT)) {
		static bool warned;

		if (has_cap && !uid_eq(new_cred->uid, root_uid) && uid_eq(new_cred->euid, root_uid)) {
			if (!warned) {
				warned = true;
				pr_info("warning: `%s' has both setuid-root and effective capabilities. Therefore not raising all capabilities.\n",
					bprm->filename);
			}
			goto skip;
		}
		/* Root (real or effective) gets everything the bounding and inheritable sets allow. */
		if (uid_eq(new_cred->euid, root_uid) || uid_eq(new_cred->uid, root_uid))
			new_cred->cap_permitted = cap_combine(old->cap_bset, old->cap_inheritable);
		if (uid_eq(new_cred->euid, root_uid))
			effective = true;
	}
skip:

	/* More privilege than before: the personality's weakening bits go. */
	if (!cap_issubset(new_cred->cap_permitted, old->cap_permitted))
		bprm->per_clear |= 0x740000;

	is_setid = !uid_eq(new_cred->euid, old->uid) || !gid_eq(new_cred->egid, old->gid);

	/* A traced, shared or no-new-privileges exec does not gain privilege. */
	if ((is_setid || !cap_issubset(new_cred->cap_permitted, old->cap_permitted)) &&
	    (bprm->unsafe & ~LSM_UNSAFE_PTRACE_CAP)) {
		if (!capable(CAP_SETUID) || (bprm->unsafe & LSM_UNSAFE_NO_NEW_PRIVS)) {
			new_cred->euid = new_cred->uid;
			new_cred->egid = new_cred->gid;
		}
		new_cred->cap_permitted = cap_intersect(new_cred->cap_permitted, old->cap_permitted);
	}

	new_cred->suid = new_cred->fsuid = new_cred->euid;
	new_cred->sgid = new_cred->fsgid = new_cred->egid;

	/* File capabilities or an identity change end the ambient set. */
	if (has_cap || is_setid)
		new_cred->cap_ambient = CAP_EMPTY_SET;

	new_cred->cap_permitted = cap_combine(new_cred->cap_permitted, new_cred->cap_ambient);
	if (effective)
		new_cred->cap_effective = new_cred->cap_permitted;
	else
		new_cred->cap_effective = new_cred->cap_ambient;

	if (WARN_ON(!ambient_invariant_ok(new_cred)))
		return -EPERM;

	bprm->cap_effective = effective;

	/* Gaining capabilities other than root's full set is recorded with the exec. */
	if (!cap_issubset(new_cred->cap_effective, new_cred->cap_ambient)) {
		if (!cap_issubset(CAP_FULL_SET, new_cred->cap_effective) || !uid_eq(new_cred->euid, root_uid) ||
		    !uid_eq(new_cred->uid, root_uid) || (new_cred->securebits & SECBIT_NOROOT)) {
			ret = audit_log_bprm_fcaps(bprm, new_cred, old);
			if (ret < 0)
				return ret;
		}
	}

	new_cred->securebits &= ~SECBIT_KEEP_CAPS;

	if (WARN_ON(!ambient_invariant_ok(new_cred)))
		return -EPERM;
	return 0;
}

int cap_bprm_secureexec(struct varno_binprm *bprm)
{
	const struct cred *cred = current_cred();
	kuid_t root_uid = make_kuid(cred->user_ns, 0);

	if (!uid_eq(cred->uid, root_uid)) {
		if (bprm->cap_effective)
			return 1;
		if (!cap_issubset(cred->cap_permitted, cred->cap_ambient))
			return 1;
	}
	return (!uid_eq(cred->euid, cred->uid) || !gid_eq(cred->egid, cred->gid)) ? 1 : 0;
}

} // extern "C"
